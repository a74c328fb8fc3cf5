// Dials a camera source the way a configure does (the TLS pinning handshake) under a context
// with a deadline, and prints how long it took and the error: "<milliseconds> <error text>".
// Started by tests inside a network namespace whose resolver never answers.
#include <chrono>
#include <cstdio>
#include <string>

#include "core/context.h"
#include "media/input_source.h"

int main(int argc, char** argv) {
  using namespace zederez;
  if (argc != 3) return 2;
  const auto deadline = std::chrono::milliseconds(std::stol(argv[2]));
  auto [ctx, cancel] = core::withTimeout(core::Context::background(), deadline);
  const auto start = std::chrono::steady_clock::now();
  auto pinned = media::pinCameraCertificate(ctx, argv[1]);
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - start);
  std::printf("%lld %s\n", static_cast<long long>(took.count()),
              pinned.ok() ? "ok" : pinned.error().text().c_str());
  return 0;
}

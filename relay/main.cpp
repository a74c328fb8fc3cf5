// zederez-relay CONFIG: the local media relay. Serves RTSP to readers and publishers, pulls
// cameras into paths, and takes path configuration through its control API. Paths live only in
// memory: a restart starts empty.
#include <cstdio>
#include <fstream>
#include <sstream>

#include "relay/log.h"
#include "relay/net.h"
#include "relay/relay.h"

using namespace zederez::relay;

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: zederez-relay CONFIG\n");
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  if (!in) {
    logError(std::string("cannot open configuration ") + argv[1]);
    return 1;
  }
  std::string text;
  constexpr size_t kMaxConfig = 1 << 20;
  text.resize(kMaxConfig + 1);
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  text.resize(static_cast<size_t>(in.gcount()));
  if (text.size() > kMaxConfig) {
    logError("configuration too large");
    return 1;
  }
  auto config = parseConfig(text);
  if (!config.ok()) {
    logError(config.error().text());
    return 1;
  }
  setLogLevel(config->logLevel);
  std::signal(SIGPIPE, SIG_IGN);

  asio::io_context io(1);
  Relay relay(io, std::move(*config));
  if (auto err = relay.start(); !err.ok()) {
    logError(err.text());
    return 1;
  }
  asio::signal_set signals(io, SIGTERM, SIGINT);
  signals.async_wait([&](const ErrorCode& ec, int) {
    if (ec) return;
    logInfo("relay: stopping");
    relay.stop();
    io.stop();
  });
  logInfo("relay: ready");
  io.run();
  return 0;
}

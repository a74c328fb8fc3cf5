// Workspace replies as the client sees them: the input is a status line, header lines and a blank
// line, then the body. Every reply ends in a value or an error; a failure status carries its
// Retry-After hint within 1 second to 1 hour.
#include <charconv>

#include "core/clock.h"
#include "core/context.h"
#include "core/text.h"
#include "fuzz_util.h"
#include "link/cloud.h"

using namespace zederez;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in = fuzz::text(data, size);
  core::HttpResponse reply;
  size_t eol = in.find('\n');
  std::string_view line = in.substr(0, eol);
  std::from_chars(line.data(), line.data() + line.size(), reply.status);
  in.remove_prefix(eol == std::string_view::npos ? in.size() : eol + 1);
  while (!in.empty()) {
    eol = in.find('\n');
    line = in.substr(0, eol);
    in.remove_prefix(eol == std::string_view::npos ? in.size() : eol + 1);
    if (line.empty()) break;
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    // Values arrive trimmed, as the HTTP client hands them on.
    reply.headers.push_back(
        {std::string(line.substr(0, colon)), core::trim(line.substr(colon + 1))});
  }
  reply.body = std::string(in);
  // A 429 or 503 makes the pairing poll wait on the clock; that wait is not the parser's.
  const bool waits = reply.status == 429 || reply.status == 503;

  core::FakeClock clock;
  link::CloudOptions options;
  options.origin = "http://127.0.0.1:1";
  options.clock = &clock;
  options.transport = [&](const core::Context&,
                          const core::HttpRequest&) -> core::Result<core::HttpResponse> {
    return reply;
  };
  link::Cloud cloud(options);
  core::Context ctx = core::Context::background(clock);

  auto checkError = [](const core::Error& err) {
    if (const auto* ce = core::as<link::CloudError>(err)) {
      FUZZ_CHECK(ce->retryAfter >= std::chrono::seconds(1) &&
                 ce->retryAfter <= std::chrono::hours(1));
    }
  };
  auto sync = cloud.sync(ctx, link::StatusReport{});
  if (!sync.ok()) checkError(sync.error());
  (void)cloud.serverNow();
  auto pair = cloud.pair(ctx, "Zederez", "key");
  if (!pair.ok()) checkError(pair.error());
  if (!waits) {
    auto status = cloud.pairStatus(ctx, "code", "secret");
    if (!status.ok()) checkError(status.error());
  }
  checkError(cloud.postTime(ctx));
  return 0;
}

// The workspace client: every request to the workspace is a JSON POST under `/api/` of the
// origin, through `Call`. It learns the workspace clock from every response and turns a status of
// 300 or more into a `CloudError` carrying the server's Retry-After hint.
//
//   link::Cloud cloud({.origin = "https://w.example", .vault = vault.get(), .locale = "en"});
//   auto sync = ZTRY(cloud.sync(ctx, report));          // expires already on the local clock
//   if (const link::CloudError* ce = core::as<link::CloudError>(err)) wait(ce->retryAfter);
//
// Shared by every task of one run attempt; thread-safe.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/http.h"
#include "core/result.h"
#include "diagnostics/diagnostic_reporter.h"
#include "link/clock.h"
#include "link/records.h"

namespace zederez::link {

class Vault;

inline constexpr const char* kDefaultAPIOrigin = "http://localhost:8789";
inline constexpr size_t kMaxReplyBytes = 2u << 20;  // longer replies are cut here

// Every transport failure (refused, DNS, TLS, time-out, cancellation); the cause is not kept.
extern const core::Error kCloudUnavailable;  // "cloud unavailable"
// A success status whose body does not decode.
extern const core::Error kInvalidCloudResponse;  // "invalid cloud response"

// Detail of a "cloud status %d" error.
struct CloudError {
  int status = 0;
  core::Duration retryAfter{0};  // 1 second to 1 hour
};
core::Error cloudStatusError(int status, core::Duration retryAfter);

// The wait a `Retry-After` value asks for, seen at `now`: delay-seconds greater than 0, or an
// HTTP date (IMF-fixdate, RFC 850, asctime); missing or unreadable: 10 seconds. Always clamped
// to 1 second – 1 hour.
core::Duration retryAfterWait(const std::string* header, core::WallTime now);

// Whether `text` can serve as the bearer credential or the Zederez's id: 1 to 4096 characters of
// the bearer token alphabet (letters, digits, "-._~+/", then optional "="). Anything else (a
// space, CR/LF, a quote, a non-ASCII byte) would change the headers or texts it is put into.
bool isPlainToken(std::string_view text);

using HttpTransport =
    std::function<core::Result<core::HttpResponse>(const core::Context&, const core::HttpRequest&)>;

struct PairReply {
  std::string code;
  std::string secret;
  std::string verificationUrl;
};

struct PairStatus {
  bool pending = false;
  std::string id;
  std::string credential;
};

struct CloudOptions {
  std::string origin = kDefaultAPIOrigin;
  Vault* vault = nullptr;     // source of the bearer credential; must outlive the client
  std::string locale = "en";  // Accept-Language
  core::Duration timeout = std::chrono::seconds(35);
  core::Clock* clock = nullptr;  // system clock when null
  HttpTransport transport;       // core::httpDo when empty
};

class Cloud final : public diagnostics::DiagnosticPoster {
 public:
  explicit Cloud(CloudOptions options);

  // POSTs `bodyJSON` to `path` under "/api/". With `decode`, a success body is handed to it and
  // any error it returns becomes kInvalidCloudResponse; without, the body is dropped.
  core::Error Call(const core::Context& ctx, std::string_view path, std::string bodyJSON,
                   const std::function<core::Error(std::string_view body)>& decode = nullptr);

  // `device/sync`: the reply with protocolVersion 3 and every command's `expires` on the local
  // clock; another protocol version is kInvalidCloudResponse.
  core::Result<Sync> sync(const core::Context& ctx, const StatusReport& report);
  // `device/time` with an empty object (only to learn the clock).
  core::Error postTime(const core::Context& ctx);
  core::Result<PairReply> pair(const core::Context& ctx, const std::string& name,
                               const std::string& publicKey);
  // One logical poll of `device/pair/status`: a 429 or 503 is waited out by its Retry-After and
  // posted again; the context's error when it ends during such a wait.
  core::Result<PairStatus> pairStatus(const core::Context& ctx, const std::string& code,
                                      const std::string& secret);
  // `device/commands/result` with an acknowledgement table already encoded.
  core::Error postCommandResult(const core::Context& ctx, std::string ackJSON);

  // diagnostics::DiagnosticPoster
  bool paired() override;
  core::Error postDiagnostic(const core::Context& ctx, const diagnostics::Diagnostic& d) override;

  core::WallTime serverNow() const;
  core::WallTime localTime(core::WallTime server) const { return clock_.localTime(server); }
  core::Duration offset() const { return clock_.offset(); }
  // `health` with every non-zero agentPatrolAt and lastFrame moved to the workspace clock.
  std::vector<CameraHealth> wireHealth(std::vector<CameraHealth> health) const;

  // Origin + "/api/" + path, the origin's trailing slashes removed.
  std::string address(std::string_view path) const;
  ClockOffset& clockOffset() { return clock_; }
  core::Clock& clock() const { return *wall_; }

 private:
  CloudOptions opt_;
  core::Clock* wall_;
  ClockOffset clock_;
};

// The learned offset of `cloud`; 0 when there is none.
inline core::Duration offset(const Cloud* cloud) {
  return cloud ? cloud->offset() : core::Duration{0};
}

}  // namespace zederez::link

/*
 * Sends JSON requests to the workspace and turns the replies into values or errors. The endpoint
 * methods go through Call, which adds the headers, caps the reply, learns the clock offset and
 * checks the status before it hands the body to the method's decode callback. The learned offset
 * then moves times between the local and the workspace clock. The date parsers serve
 * retryAfterWait, whose result travels inside the status error and paces the loop in pairStatus.
 */
#include "link/cloud.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <nlohmann/json.hpp>
#include <optional>

#include "core/json.h"
#include "core/text.h"
#include "link/records_json.h"
#include "link/vault.h"

namespace zederez::link {

const core::Error kCloudUnavailable = core::Error::New("cloud unavailable");
const core::Error kInvalidCloudResponse = core::Error::New("invalid cloud response");

namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;

constexpr core::Duration kDefaultRetry = 10s;
constexpr core::Duration kMinRetry = 1s;
constexpr core::Duration kMaxRetry = 1h;

// Stops the body read once the cap is passed; the reply is then used as cut.
const core::Error& bodyCut() {
  static const core::Error e = core::Error::New("reply cut at its size limit");
  return e;
}

constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
constexpr const char* kDays[] = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
constexpr const char* kLongDays[] = {"Monday", "Tuesday",  "Wednesday", "Thursday",
                                     "Friday", "Saturday", "Sunday"};

// A small cursor over one date text; every step fails the whole parse.
struct Scan {
  std::string_view s;
  // Moves only past text that matched or was checked to exist, so it never exceeds s.size();
  // substr would throw beyond that.
  size_t i = 0;
  // Once false it stays false, so a parser can chain its steps unchecked and ask done() at the
  // end. Values read before that mean nothing if done() is false.
  bool ok = true;

  bool lit(std::string_view t) {
    if (ok && s.substr(i, t.size()) == t) {
      i += t.size();
      return true;
    }
    ok = false;
    return false;
  }
  int digits(size_t n) {
    int v = 0;
    if (!ok || i + n > s.size()) return ok = false, 0;
    for (size_t k = 0; k < n; ++k) {
      char c = s[i + k];
      if (c < '0' || c > '9') return ok = false, 0;
      v = v * 10 + (c - '0');
    }
    i += n;
    return v;
  }
  int month() {
    for (int m = 0; m < 12; ++m) {
      if (ok && s.substr(i, 3) == kMonths[m]) {
        i += 3;
        return m + 1;
      }
    }
    ok = false;
    return 0;
  }
  // No name in either weekday table is the start of another, so the order of the names does not
  // matter.
  void oneOf(const char* const* names, size_t n) {
    for (size_t k = 0; k < n; ++k) {
      std::string_view name = names[k];
      if (ok && s.substr(i, name.size()) == name) {
        i += name.size();
        return;
      }
    }
    ok = false;
  }
  void clock(int& h, int& m, int& sec) {
    h = digits(2);
    lit(":");
    m = digits(2);
    lit(":");
    sec = digits(2);
  }
  // Text left over after the last step also fails the parse.
  bool done() const { return ok && i == s.size(); }
};

// In whole seconds: a four-digit year can lie far outside what the clock holds in nanoseconds.
std::optional<std::chrono::sys_seconds> civil(int y, int mon, int d, int h, int m, int s) {
  // Second 60 is allowed for a leap second: 23:59:60 becomes 00:00:00 of the next day. Negative
  // parts need no test because digits() cannot return them; dates such as 30 February fall to
  // ymd.ok().
  if (mon < 1 || mon > 12 || d < 1 || h > 23 || m > 59 || s > 60) return std::nullopt;
  using namespace std::chrono;
  year_month_day ymd{year(y), month(static_cast<unsigned>(mon)), day(static_cast<unsigned>(d))};
  if (!ymd.ok()) return std::nullopt;
  return sys_seconds(sys_days(ymd)) + hours(h) + minutes(m) + seconds(s);
}

// "Sun, 06 Nov 1994 08:49:37 GMT"
std::optional<std::chrono::sys_seconds> imfFixdate(std::string_view v) {
  Scan sc{v};
  sc.oneOf(kDays, 7);
  sc.lit(", ");
  int d = sc.digits(2);
  sc.lit(" ");
  int mon = sc.month();
  sc.lit(" ");
  int y = sc.digits(4);
  sc.lit(" ");
  int h, m, s;
  sc.clock(h, m, s);
  sc.lit(" GMT");
  if (!sc.done()) return std::nullopt;
  return civil(y, mon, d, h, m, s);
}

// "Sunday, 06-Nov-94 08:49:37 GMT"; a two-digit year more than 50 years ahead is in the past.
std::optional<std::chrono::sys_seconds> rfc850(std::string_view v, core::WallTime now) {
  Scan sc{v};
  sc.oneOf(kLongDays, 7);
  sc.lit(", ");
  int d = sc.digits(2);
  sc.lit("-");
  int mon = sc.month();
  sc.lit("-");
  int yy = sc.digits(2);
  sc.lit(" ");
  int h, m, s;
  sc.clock(h, m, s);
  sc.lit(" GMT");
  if (!sc.done()) return std::nullopt;
  using namespace std::chrono;
  const int nowYear = int(year_month_day(floor<days>(now)).year());
  // With 2026 as the current year, "94" first becomes 2094, which is past 2076 and so turns into
  // 1994, while "30" stays 2030.
  int y = nowYear / 100 * 100 + yy;
  if (y > nowYear + 50) y -= 100;
  return civil(y, mon, d, h, m, s);
}

// "Sun Nov  6 08:49:37 1994"
std::optional<std::chrono::sys_seconds> asctime(std::string_view v) {
  Scan sc{v};
  sc.oneOf(kDays, 7);
  sc.lit(" ");
  int mon = sc.month();
  sc.lit(" ");
  int d = 0;
  // This form pads a one-digit day with a blank: in "Nov  6" the first blank is already consumed
  // as the separator, the second is skipped here and one digit follows.
  if (sc.ok && sc.i < v.size() && v[sc.i] == ' ') {
    sc.i++;
    d = sc.digits(1);
  } else {
    d = sc.digits(2);
  }
  sc.lit(" ");
  int h, m, s;
  sc.clock(h, m, s);
  sc.lit(" ");
  int y = sc.digits(4);
  if (!sc.done()) return std::nullopt;
  return civil(y, mon, d, h, m, s);
}

}  // namespace

// The status and the wait travel as a CloudError detail, so a caller can read them with core::as
// instead of parsing the message.
core::Error cloudStatusError(int status, core::Duration retryAfter) {
  return core::Error::withDetail("cloud status " + std::to_string(status),
                                 CloudError{status, retryAfter});
}

// Reads the header as a count of seconds, or else tries the three date forms in turn. "120" gives
// two minutes; a missing header, "0" or unreadable text gives the default of ten seconds.
core::Duration retryAfterWait(const std::string* header, core::WallTime now) {
  core::Duration wait = kDefaultRetry;
  if (header) {
    const std::string v = core::trim(*header);
    const bool allDigits =
        !v.empty() && std::all_of(v.begin(), v.end(), [](char c) { return c >= '0' && c <= '9'; });
    if (allDigits) {
      uint64_t secs = 0;
      auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), secs);
      // A count too large for 64 bits is still a valid wish to wait long, so it gets the longest
      // wait, not the default.
      if (ec == std::errc::result_out_of_range) {
        wait = kMaxRetry;
      } else if (ec == std::errc() && secs > 0) {
        // The limit is tested on the plain count, before a huge number could overflow in the
        // conversion to core::Duration.
        wait = secs >= uint64_t(kMaxRetry / 1s) ? kMaxRetry
                                                : core::Duration(std::chrono::seconds(secs));
      }
    } else {
      std::optional<std::chrono::sys_seconds> at = imfFixdate(v);
      if (!at) at = rfc850(v, now);
      if (!at) at = asctime(v);
      if (at) {
        // Far dates are compared in seconds, where they cannot overflow; near ones exactly.
        const std::chrono::seconds ahead = *at - std::chrono::floor<std::chrono::seconds>(now);
        // Two hours lies beyond kMaxRetry, so the shortcut gives a far date the same result as the
        // clamp below, and the fraction lost by flooring cannot matter.
        constexpr std::chrono::seconds kFar = 2h;
        if (ahead > kFar) {
          wait = kMaxRetry;
        } else if (ahead < -kFar) {
          wait = kMinRetry;
        } else {
          wait = *at - now;
        }
      }
    }
  }
  // Also catches near dates: one 90 minutes ahead becomes an hour, one already past becomes a
  // second.
  return std::clamp(wait, kMinRetry, kMaxRetry);
}

// Accepts '=' only as a trailing run after at least one other character: "ab==" passes, "a=b" and
// "==" do not. Blanks, line breaks and non-ASCII bytes are refused.
bool isPlainToken(std::string_view text) {
  if (text.empty() || text.size() > 4096) return false;
  size_t end = text.size();
  while (end > 0 && text[end - 1] == '=') --end;
  if (end == 0) return false;
  for (char c : text.substr(0, end)) {
    const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!alnum && std::string_view("-._~+/").find(c) == std::string_view::npos) return false;
  }
  return true;
}

// wall_ is computed from opt_, so opt_ must be declared before wall_ in the class; members are
// initialised in declaration order. The moved-from parameter must not be read here.
Cloud::Cloud(CloudOptions options)
    : opt_(std::move(options)), wall_(opt_.clock ? opt_.clock : &core::systemClock()) {
  if (!opt_.transport) opt_.transport = core::httpDo;
}

// Slashes at the end of the origin are dropped and one is added back, so the path must be given
// without a leading slash.
std::string Cloud::address(std::string_view path) const {
  std::string_view origin = opt_.origin;
  while (!origin.empty() && origin.back() == '/') origin.remove_suffix(1);
  std::string out(origin);
  out += "/api/";
  out += path;
  return out;
}

core::WallTime Cloud::serverNow() const { return clock_.serverTime(wall_->now()); }

std::vector<CameraHealth> Cloud::wireHealth(std::vector<CameraHealth> health) const {
  // Read once, so the entries of one report are shifted by the same amount even if another
  // response changes the offset meanwhile. With +400 ms, a lastFrame of 1000 becomes 1400; a 0
  // stays 0 and does not turn into a time.
  const int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(offset()).count();
  for (auto& h : health) {
    if (h.agentPatrolAt != 0) h.agentPatrolAt += ms;
    if (h.lastFrame != 0) h.lastFrame += ms;
  }
  return health;
}

// Three kinds of failure come back: kCloudUnavailable when the transport fails, a CloudError for a
// status outside 200 to 299, and kInvalidCloudResponse when decode refuses the body. Without a
// decode callback the body is ignored.
core::Error Cloud::Call(const core::Context& ctx, std::string_view path, std::string bodyJSON,
                        const std::function<core::Error(std::string_view)>& decode) {
  core::HttpRequest req;
  req.method = "POST";
  req.url = address(path);
  req.headers = {{"Content-Type", "application/json"}, {"Accept-Language", opt_.locale}};
  if (opt_.vault) {
    // Asked for on each call, so a credential that appears after pairing is used from the next
    // request on. Until then requests go out without the Authorization header.
    if (std::string cred = opt_.vault->credential(); !cred.empty()) {
      req.headers.push_back({"Authorization", "Bearer " + cred});
    }
  }
  req.body = std::move(bodyJSON);
  req.timeout = opt_.timeout;
  // The transport's own limit is lifted because the callback below applies kMaxReplyBytes and
  // keeps what was read up to it.
  req.bodyLimit = SIZE_MAX;
  req.redirect = nullptr;  // a redirect is not followed: its status is an error

  core::HttpResponse head;
  std::string body;
  bool cut = false;
  req.onBody = [&](const core::HttpResponse& h, std::string_view chunk) -> core::Error {
    // Status 0 marks the first chunk. The head is saved now because a read stopped at the cap ends
    // in an error result, which has no response to take it from.
    if (head.status == 0) {
      head.status = h.status;
      head.headers = h.headers;
    }
    // Cannot wrap below zero, since no append goes past the cap. A body that fills the cap exactly
    // is not cut; one more byte makes it so.
    const size_t room = kMaxReplyBytes - body.size();
    body.append(chunk.substr(0, room));
    if (chunk.size() > room) {
      cut = true;
      return bodyCut();
    }
    return {};
  };

  const core::WallTime sentWall = wall_->now();
  const core::Instant sent = wall_->steadyNow();
  auto resp = opt_.transport(ctx, req);
  // The elapsed time comes from the steady clock, so a wall clock adjusted during the request
  // cannot distort the round trip used to learn the offset.
  const core::WallTime received = sentWall + (wall_->steadyNow() - sent);

  if (resp.ok()) {
    head.status = resp->status;
    head.headers = resp->headers;
    // Serves a transport that returns the body in the response without calling onBody; the same
    // cap applies.
    if (body.empty() && !resp->body.empty()) {
      body = resp->body.substr(0, kMaxReplyBytes);
    }
  } else if (!(cut && resp.error().sameAs(bodyCut()))) {
    return kCloudUnavailable;
  }

  // Done before the status check, so error replies teach the clock too, and before decode, so sync
  // converts expiries with the offset from its own response.
  if (const std::string* t = head.header("X-Zederez-Server-Time")) {
    clock_.learnClock(*t, sentWall, received);
  }

  if (head.status >= 300 || head.status < 200) {
    return cloudStatusError(head.status, retryAfterWait(head.header("Retry-After"), wall_->now()));
  }
  if (decode && !decode(body).ok()) return kInvalidCloudResponse;
  return {};
}

core::Result<Sync> Cloud::sync(const core::Context& ctx, const StatusReport& report) {
  Sync out;
  ZCHECK(Call(ctx, "device/sync", encodeStatusReport(report), [&](std::string_view body) {
    auto s = decodeSync(body);
    if (!s.ok()) return s.error();
    out = std::move(*s);
    // The local instant floored to its millisecond (expires - offset, rounded down), reckoned
    // in milliseconds so that no expiry the workspace sends can overflow.
    const int64_t ms = std::chrono::ceil<std::chrono::milliseconds>(offset()).count();
    // With an offset of 1.5 ms, ms is 2 and an expiry of 1000 becomes 998, the floor of 998.5. On
    // overflow the wrapped result is replaced by the nearest limit: the lowest value for a
    // positive offset, the highest for a negative one.
    for (auto& c : out.commands) {
      if (__builtin_sub_overflow(c.data.expires, ms, &c.data.expires)) {
        c.data.expires = ms > 0 ? INT64_MIN : INT64_MAX;
      }
    }
    return core::Error();
  }));
  return out;
}

// Sends an empty object and ignores the reply body; what remains of a call is the offset Call
// learns from the response header.
core::Error Cloud::postTime(const core::Context& ctx) { return Call(ctx, "device/time", "{}"); }

core::Result<PairReply> Cloud::pair(const core::Context& ctx, const std::string& name,
                                    const std::string& publicKey) {
  ojson body = ojson::object();
  body["name"] = name;
  body["publicKey"] = publicKey;
  PairReply out;
  // JSON exceptions are caught inside the callback so that they do not escape through Call. Call
  // reports any decode error as kInvalidCloudResponse, so the parser's own error does not reach
  // the caller.
  ZCHECK(Call(ctx, "device/pair", core::dumpJSON(body), [&](std::string_view b) -> core::Error {
    try {
      ojson j = ZTRY(core::parseOrderedJSON(b));
      if (!j.is_object()) return kInvalidCloudResponse;
      readField(j, "code", out.code);
      readField(j, "secret", out.secret);
      readField(j, "verificationUrl", out.verificationUrl);
      return {};
    } catch (const ojson::exception&) {
      return kInvalidCloudResponse;
    }
  }));
  return out;
}

core::Result<PairStatus> Cloud::pairStatus(const core::Context& ctx, const std::string& code,
                                           const std::string& secret) {
  ojson body = ojson::object();
  body["code"] = code;
  body["secret"] = secret;
  const std::string encoded = core::dumpJSON(body);
  // Only statuses 429 and 503 lead to another round, after the wait the server asked for. There is
  // no limit on rounds; the context ends the loop. A successful reply returns at once even if it
  // says pending, so asking again is up to the caller.
  for (;;) {
    PairStatus out;
    core::Error err =
        Call(ctx, "device/pair/status", encoded, [&](std::string_view b) -> core::Error {
          try {
            ojson j = ZTRY(core::parseOrderedJSON(b));
            if (!j.is_object()) return kInvalidCloudResponse;
            readField(j, "pending", out.pending);
            readField(j, "id", out.id);
            readField(j, "credential", out.credential);
            return {};
          } catch (const ojson::exception&) {
            return kInvalidCloudResponse;
          }
        });
    if (err.ok()) return out;
    // A transport failure or an undecodable reply carries no CloudError and is returned without a
    // retry.
    const CloudError* ce = core::as<CloudError>(err);
    if (!ce || (ce->status != 429 && ce->status != 503)) return err;
    if (!core::pause(ctx, ce->retryAfter)) return ctx.err();
  }
}

core::Error Cloud::postCommandResult(const core::Context& ctx, std::string ackJSON) {
  return Call(ctx, "device/commands/result", std::move(ackJSON));
}

// Reads the vault each time, so the answer follows a credential being stored or removed. Without a
// vault it is false.
bool Cloud::paired() { return opt_.vault && !opt_.vault->credential().empty(); }

core::Error Cloud::postDiagnostic(const core::Context& ctx, const diagnostics::Diagnostic& d) {
  return Call(ctx, "device/diagnostics", diagnostics::diagnosticJSON(d));
}

}  // namespace zederez::link

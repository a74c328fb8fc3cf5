/*
 * Runs the workspace as a local HTTP server: each request goes through handle and dispatch to the
 * device API, the control API or the web page. One mutex guards the state, and a second one puts
 * writes to the state file in order, so a slow disk does not hold the state's lock. Starting loads
 * the saved state before the server exists, because handlers use it from the first request on.
 */
#include "devcloud/devcloud.h"

#include <arpa/inet.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <optional>

#include "core/files.h"
#include "core/log.h"
#include "devcloud/api_util.h"
#include "devcloud/server.h"
#include "devcloud/state.h"
#include "devcloud/web_page.h"

namespace zederez::devcloud {

namespace {

// 4 MiB for a request body; the state file below may have up to 256 MiB.
constexpr size_t kBodyLimit = 4u << 20;
constexpr size_t kStateFileLimit = 256u << 20;

bool startsWith(std::string_view s, std::string_view prefix) {
  return s.substr(0, prefix.size()) == prefix;
}

// A file of the page for a GET; the page may load nothing from elsewhere.
std::optional<Reply> webFile(const Request& req) {
  // Other methods get nullopt, which dispatch turns into a 404.
  if (req.method != "GET" && req.method != "HEAD") return std::nullopt;
  for (const WebFile& f : webFiles()) {
    if (req.path != f.path) continue;
    Reply r{200, {}, std::string(f.body)};
    r.headers = {{"Content-Type", std::string(f.contentType)},
                 {"Cache-Control", "no-store"},
                 {"X-Content-Type-Options", "nosniff"},
                 {"Content-Security-Policy",
                  "default-src 'self'; connect-src 'self' blob:; img-src 'self' blob:; media-src "
                  "'self' blob:; "
                  "object-src 'none'; frame-ancestors 'none'"}};
    return r;
  }
  return std::nullopt;
}

}  // namespace

bool isLoopbackAddress(const std::string& host) {
  unsigned char buf[16];
  if (inet_pton(AF_INET, host.c_str(), buf) == 1) return buf[0] == 127;
  if (inet_pton(AF_INET6, host.c_str(), buf) == 1) {
    static const unsigned char kLoopback6[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    return std::equal(buf, buf + 16, kLoopback6);
  }
  return false;
}

struct Devcloud::Impl {
  DevcloudOptions options;
  core::Clock* clock = nullptr;
  std::string origin;

  std::mutex mu;
  State state;  // guarded by mu

  std::mutex saveMu;     // held while writing the state file; taken after mu is released
  uint64_t changes = 0;  // guarded by mu: generations of state worth saving
  uint64_t saved = 0;    // guarded by saveMu: the generation last written

  std::unique_ptr<HttpServer> server;  // last: stopped first

  // A skew of 5000 puts the workspace five seconds ahead of the clock.
  int64_t nowMs() const {
    auto since = clock->now().time_since_epoch();
    return std::chrono::duration_cast<std::chrono::milliseconds>(since).count() +
           options.clockSkewMs;
  }

  // The time is read once, so the handler and the time header agree.
  Reply handle(const Request& req) {
    int64_t now = nowMs();
    Reply reply = dispatch(req, now);
    reply.headers.emplace_back("X-Zederez-Server-Time", std::to_string(now));
    if (options.logRequests) {
      core::logLine("devcloud: " + req.method + " " + req.path + " " +
                    std::to_string(reply.status));
    }
    return reply;
  }

  Reply dispatch(const Request& req, int64_t now) {
    if (req.bodyTooLarge) return errorReply(413, "request body too large");
    std::string snapshot;
    uint64_t generation = 0;
    Reply reply;
    {
      std::lock_guard lock(mu);
      ApiContext api{state, now, origin};
      if (startsWith(req.path, "/api/")) {
        // Taken before the handler runs, so a request that meets a fault has no effect through the
        // device API. Control requests skip this and can still clear the faults.
        if (auto injected = takeFault(req.path)) return *injected;
        reply = handleDevice(api, req, std::string_view(req.path).substr(5));
      } else if (startsWith(req.path, "/control/")) {
        reply = handleControl(api, req, std::string_view(req.path).substr(9));
      } else if (auto page = webFile(req)) {
        return *page;
      } else {
        return errorReply(404, "not found");
      }
      if (!api.changed || options.stateFile.empty()) return reply;
      // Number and snapshot are taken under the same lock, so a higher generation is always a
      // later state.
      generation = ++changes;
      snapshot = dumpJSON(saveState(state));
    }
    // Runs after mu is released but before the reply goes back. A failed write is only logged; the
    // reply stays the same.
    save(generation, snapshot);
    return reply;
  }

  // The injected reply for this path, if a fault is armed for it. Caller holds mu.
  std::optional<Reply> takeFault(const std::string& path) {
    for (auto it = state.faults.begin(); it != state.faults.end(); ++it) {
      if (it->path != path) continue;
      Reply r = it->body ? Reply{it->status, {{"Content-Type", "application/json"}}, *it->body}
                         : errorReply(it->status, "injected fault");
      if (it->retryAfter) r.headers.emplace_back("Retry-After", *it->retryAfter);
      // With a count of 2, the first use leaves 1 and the second removes the fault. Erasing
      // invalidates `it`, so the reply is finished first and the loop is left at once.
      if (--it->remaining <= 0) state.faults.erase(it);
      return r;
    }
    return std::nullopt;
  }

  // Writes a snapshot unless a newer one has been written already.
  void save(uint64_t generation, const std::string& snapshot) {
    std::lock_guard lock(saveMu);
    // Requests can arrive here out of order. If generation 6 was written first, 5 is dropped,
    // since the later snapshot already includes its change.
    if (generation <= saved) return;
    if (auto err = core::writeFileAtomic(options.stateFile, snapshot, core::kSecretMode);
        !err.ok()) {
      core::logLine("devcloud: saving the state failed: " + err.text());
      // `saved` stays as it was; each snapshot holds the full state, so the next successful save
      // makes up for this one.
      return;
    }
    saved = generation;
  }

  // No path or no file means a start with an empty state. A file that cannot be read or parsed is
  // an error that stops the start, and `state` is assigned only after every check. No lock is
  // needed, as the server is not running yet.
  core::Error load() {
    if (options.stateFile.empty() || !core::exists(options.stateFile)) return {};
    auto text = core::readFile(options.stateFile, kStateFileLimit);
    if (!text.ok()) return text.error();
    // This local hides the member `saved`, the generation counter.
    auto saved = parseJson(*text);
    if (!saved) return core::Error::New("state file " + options.stateFile + " is not valid JSON");
    auto loaded = loadState(*saved);
    if (!loaded.ok()) return core::wrap(loaded.error(), "state file " + options.stateFile + ": %w");
    state = std::move(*loaded);
    return {};
  }
};

core::Result<std::unique_ptr<Devcloud>> Devcloud::start(const DevcloudOptions& options) {
  if (!isLoopbackAddress(options.host)) {
    return core::Error::New("devcloud listens on loopback addresses only, not " + options.host);
  }
  auto impl = std::make_unique<Impl>();
  impl->options = options;
  // The clock is borrowed, so one given by the caller must outlive the server.
  impl->clock = options.clock ? options.clock : &core::systemClock();
  ZCHECK(impl->load());
  // Moving the unique_ptr later does not move the Impl itself, so this pointer stays valid for the
  // handler.
  Impl* self = impl.get();
  auto server =
      HttpServer::start({.host = options.host, .port = options.port, .bodyLimit = kBodyLimit},
                        [self](const Request& req) { return self->handle(req); });
  if (!server.ok()) return server.error();
  impl->server = std::move(*server);
  std::string host =
      options.host.find(':') != std::string::npos ? "[" + options.host + "]" : options.host;
  {
    // The port is asked of the running server, so requests may already be coming in and the lock
    // is needed.
    std::lock_guard lock(impl->mu);
    impl->origin = "http://" + host + ":" + std::to_string(impl->server->port());
  }
  return std::unique_ptr<Devcloud>(new Devcloud(std::move(impl)));
}

Devcloud::Devcloud(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defined here because deleting Impl needs its full definition.
Devcloud::~Devcloud() = default;

uint16_t Devcloud::port() const { return impl_->server->port(); }
std::string Devcloud::origin() const { return impl_->origin; }

}  // namespace zederez::devcloud

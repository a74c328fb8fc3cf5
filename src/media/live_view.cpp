/*
 * Exchanges a viewer's WebRTC offer for the relay's answer and makes sure the relay session behind
 * it is deleted later. View posts the offer and, when the relay names a usable session address,
 * stores a session whose subscription fires when the command's lifetime or the time bound ends.
 * That callback only marks the session as due under the shared mutex; a single worker thread takes
 * due sessions off the list and sends the deletions. Destruction makes the worker take all
 * remaining sessions, then joins it.
 */
#include "media/live_view.h"

#include <condition_variable>
#include <list>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "core/encoding.h"
#include "core/http.h"
#include "core/text.h"
#include "media/input_source.h"
#include "media/relay_control.h"

namespace zederez::media {

const core::Error kLiveViewStart = core::Error::New("unable to start camera stream");

namespace {

// The name is pasted into a URL path, so only characters that need no escaping pass, and "." and
// ".." are refused as path steps. "cam-1" passes, "a/b" does not.
bool plainName(std::string_view s) {
  if (s.empty() || s == "." || s == "..") return false;
  for (char c : s) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '.' || c == '_' || c == '~';
    if (!ok) return false;
  }
  return true;
}

std::string effectivePort(const Url& u) {
  if (!u.port.empty()) return u.port;
  return u.scheme == "https" ? "443" : "80";
}

}  // namespace

// The later DELETE carries the stream password, so an address on another scheme, host or port
// yields "" and is never contacted.
std::string sameHostLocation(const std::string& base, const std::string& location) {
  auto b = parseUrl(base);
  if (!b.ok() || (b->scheme != "http" && b->scheme != "https")) return "";
  if (location.empty() || location.size() > 4096) return "";
  for (char c : location) {
    // The cast keeps bytes from 0x80 up from turning negative and being taken for control
    // characters.
    if (static_cast<unsigned char>(c) <= ' ' || c == 0x7f) return "";
  }
  std::string absolute;
  if (location.find("://") != std::string::npos) {
    absolute = location;
  } else if (location.rfind("//", 0) == 0) {
    absolute = b->scheme + ":" + location;
  } else {
    std::string path = location;
    if (path[0] != '/') {
      // A relative reference: beside the last segment of the base path.
      std::string dir = b->path.empty() ? "/" : b->path.substr(0, b->path.rfind('/') + 1);
      // With base path "/cam-1/whep" and location "abc", dir is "/cam-1/" and the result
      // "/cam-1/abc".
      path = dir + path;
    }
    absolute = b->scheme + "://" + b->hostPort() + path;
  }
  auto u = parseUrl(absolute);
  if (!u.ok() || u->scheme != b->scheme || u->hasUser) return "";
  if (!core::equalFold(u->host, b->host) || effectivePort(*u) != effectivePort(*b)) return "";
  return u->textWithoutUser();
}

struct LiveViews::State {
  struct Session {
    std::string url;  // "" when there is nothing to delete
    core::Cancel cancel;
    core::Subscription sub;
    bool due = false;  // guarded by State::mu
  };

  std::string origin, authorization;
  std::mutex mu;
  std::condition_variable cv;
  std::list<std::shared_ptr<Session>> sessions;  // guarded by mu
  bool stopping = false;                         // guarded by mu
  std::thread worker;

  void remove(const std::shared_ptr<Session>& s) const {
    // Runs on the background context because the session's own context has ended by now. Deletions
    // go out one after another, so each unresponsive one can hold up the worker, and the
    // destructor, for the request timeout.
    core::HttpRequest req{.method = "DELETE", .url = s->url};
    req.headers = {{"Authorization", authorization}};
    req.timeout = kViewRequestTimeout;
    req.bodyLimit = 4096;
    (void)core::httpDo(core::Context::background(), req);  // the relay may be gone: ignored
  }

  void run() {
    std::unique_lock lock(mu);
    for (;;) {
      cv.wait(lock, [&] {
        if (stopping) return true;
        for (const auto& s : sessions) {
          if (s->due) return true;
        }
        return false;
      });
      std::list<std::shared_ptr<Session>> due;
      for (auto it = sessions.begin(); it != sessions.end();) {
        if ((*it)->due || stopping) {
          due.push_back(std::move(*it));
          it = sessions.erase(it);
        } else {
          ++it;
        }
      }
      // Read under the same lock as the list: if stopping was set, this batch already holds every
      // session. If it is set later, the next wait returns at once.
      const bool last = stopping;
      lock.unlock();
      for (auto& s : due) {
        s->sub.reset();  // may wait for its callback, which takes mu: not held here
        remove(s);
      }
      due.clear();
      if (last) return;
      lock.lock();
    }
  }
};

LiveViews::LiveViews(std::string origin, std::string streamPassword)
    : s_(std::make_shared<State>()) {
  s_->origin = std::move(origin);
  s_->authorization =
      "Basic " + core::base64Encode(std::string(kRelayStreamUser) + ":" + streamPassword);
  s_->worker = std::thread([s = s_.get()] { s->run(); });
}

LiveViews::~LiveViews() {
  {
    // Setting the flag under mu keeps the worker from missing the wake-up between its test and its
    // sleep.
    std::lock_guard lock(s_->mu);
    s_->stopping = true;
    s_->cv.notify_all();
  }
  s_->worker.join();
}

size_t LiveViews::pending() const {
  std::lock_guard lock(s_->mu);
  // Sessions leave the list before their DELETE is sent, so 0 does not mean the requests have
  // finished.
  return s_->sessions.size();
}

core::Result<std::string> LiveViews::View(const core::Context& ctx, const core::Context& lifetime,
                                          const std::string& cameraId, const std::string& offer) {
  if (!plainName(cameraId)) return kRelayPathName;
  const std::string whep = s_->origin + "/" + cameraId + "/whep";
  core::HttpRequest req{.method = "POST", .url = whep};
  req.headers = {{"Authorization", s_->authorization}, {"Content-Type", "application/sdp"}};
  req.body = offer;
  req.timeout = kViewRequestTimeout;
  req.bodyLimit = kViewAnswerLimit;
  auto resp = core::httpDo(ctx, req);
  if (!resp.ok()) {
    // A cancelled or expired caller gets its own context error rather than the general start
    // failure.
    if (!ctx.err().ok()) return ctx.err();
    return kLiveViewStart;
  }
  if (resp->status != 201) {
    return core::Error::withDetail(
        "camera not ready or unsupported codec (media status " + std::to_string(resp->status) + ")",
        MediaStatus{resp->status});
  }

  std::string location;
  if (const std::string* h = resp->header("Location")) location = sameHostLocation(whep, *h);
  if (!location.empty()) {
    auto session = std::make_shared<State::Session>();
    session->url = location;
    // Derived from lifetime, not ctx, so the end of this one request does not end the view.
    auto [endCtx, endCancel] = core::withTimeout(lifetime, kViewSessionBound);
    session->cancel = std::move(endCancel);
    // The session owns the subscription and so its callback; a strong pointer here would be a
    // cycle that keeps the session alive.
    std::weak_ptr<State::Session> weak = session;
    State* s = s_.get();  // the worker, which outlives every subscription, belongs to s_
    session->sub = endCtx.onDone([s, weak] {
      std::lock_guard lock(s->mu);
      if (auto live = weak.lock()) live->due = true;
      s->cv.notify_all();
    });
    std::lock_guard lock(s_->mu);
    s_->sessions.push_back(std::move(session));
    // If the lifetime was already over, the callback ran before the session was in the list and
    // its wake-up found nothing; this one makes the worker look again.
    s_->cv.notify_all();
  }

  nlohmann::ordered_json out;
  out["sdp"] = resp->body;
  out["type"] = "answer";
  // Bytes in the answer that are not UTF-8 are replaced instead of making dump throw.
  return out.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace zederez::media

#include "media/snapshot.h"

#define GST_USE_UNSTABLE_API
#include <gst/gst.h>
#include <gst/sdp/sdp.h>
#include <gst/webrtc/webrtc.h>

#include <condition_variable>
#include <functional>
#include <list>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>
#include <utility>
#include <vector>

#include "core/text.h"

namespace zederez::media {

const core::Error kSnapshotUnavailable = core::Error::New("snapshot unavailable");
const core::Error kSnapshotSetupTimeout = core::Error::New("snapshot setup timed out");
const core::Error kSnapshotOffer = core::Error::New("invalid snapshot offer");

namespace {

const core::Error kWebRTCUnavailable = core::Error::New("WebRTC stack unavailable");
const core::Error kWebRTCNegotiation = core::Error::New("WebRTC negotiation failed");

void gstInit() {
  static std::once_flag once;
  std::call_once(once, [] { gst_init(nullptr, nullptr); });
}

// The text of one line's field `index` (blank-separated), or "".
std::string_view field(std::string_view line, size_t index) {
  size_t pos = 0;
  for (size_t i = 0;; ++i) {
    while (pos < line.size() && line[pos] == ' ') ++pos;
    size_t end = line.find(' ', pos);
    if (end == std::string_view::npos) end = line.size();
    if (i == index) return line.substr(pos, end - pos);
    if (end == line.size()) return {};
    pos = end;
  }
}

// Every local candidate of one media section ("candidate:..." as webrtcbin reports them) added
// to the description where the section lists none.
std::string withCandidates(const std::string& sdp,
                           const std::vector<std::pair<unsigned, std::string>>& candidates) {
  std::vector<std::string> sections(1);
  size_t pos = 0;
  while (pos < sdp.size()) {
    size_t end = sdp.find('\n', pos);
    end = end == std::string::npos ? sdp.size() : end + 1;
    std::string line = sdp.substr(pos, end - pos);
    if (line.rfind("m=", 0) == 0) sections.emplace_back();
    sections.back() += line;
    pos = end;
  }
  std::string out = sections[0];
  for (size_t i = 1; i < sections.size(); ++i) {
    std::string& s = sections[i];
    if (s.find("a=candidate:") == std::string::npos) {
      bool any = false;
      for (const auto& [mline, cand] : candidates) {
        if (mline != i - 1) continue;
        s += "a=" + cand + "\r\n";
        any = true;
      }
      if (any) s += "a=end-of-candidates\r\n";
    }
    out += s;
  }
  return out;
}

// One answered peer connection. Callbacks of webrtcbin reach it through weak references, so a
// callback that runs late finds it gone instead of freed.
struct Session {
  std::mutex mu;
  std::condition_variable cv;
  GstElement* pipe = nullptr;
  GstElement* webrtc = nullptr;
  GstWebRTCDataChannel* channel = nullptr;  // guarded by mu; a reference is held
  bool open = false;                        // guarded by mu
  bool channelClosed = false;               // guarded by mu
  bool gathered = false;                    // guarded by mu
  bool closed = false;                      // guarded by mu: no new channel is taken
  std::vector<std::pair<unsigned, std::string>> candidates;  // guarded by mu

  std::string jpeg;
  core::Cancel cancel;  // ends the session's task
  std::thread task;
  bool finished = false;  // guarded by the owner's lock

  void set(bool Session::*flag) {
    std::lock_guard lock(mu);
    this->*flag = true;
    cv.notify_all();
  }

  // Waits until `pred` holds (under mu) or `ctx` ends; true when `pred` holds.
  bool waitFor(const core::Context& ctx, const std::function<bool()>& pred) {
    core::Subscription sub = ctx.onDone([this] {
      std::lock_guard lock(mu);
      cv.notify_all();
    });
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return pred() || ctx.done(); });
    return pred();
  }

  // Closes the channel first (webrtcbin may otherwise still be sending on it), then the peer
  // connection. Called once, by the owner of the session.
  void teardown() {
    GstWebRTCDataChannel* ch = nullptr;
    {
      std::lock_guard lock(mu);
      closed = true;
      ch = std::exchange(channel, nullptr);
    }
    if (ch) {
      gst_webrtc_data_channel_close(ch);
      g_object_unref(ch);
    }
    if (pipe) {
      gst_element_set_state(pipe, GST_STATE_NULL);
      gst_object_unref(pipe);
      pipe = nullptr;
      webrtc = nullptr;
    }
  }
};

using WeakSession = std::weak_ptr<Session>;

gulong connectWeak(gpointer instance, const char* signal, GCallback cb,
                   const std::shared_ptr<Session>& s) {
  return g_signal_connect_data(
      instance, signal, cb, new WeakSession(s),
      [](gpointer data, GClosure*) { delete static_cast<WeakSession*>(data); }, GConnectFlags(0));
}

std::shared_ptr<Session> lockSession(gpointer data) {
  return static_cast<WeakSession*>(data)->lock();
}

void onChannelOpen(GstWebRTCDataChannel*, gpointer data) {
  if (auto s = lockSession(data)) s->set(&Session::open);
}

void onChannelClose(GstWebRTCDataChannel*, gpointer data) {
  if (auto s = lockSession(data)) s->set(&Session::channelClosed);
}

void onDataChannel(GstElement*, GstWebRTCDataChannel* ch, gpointer data) {
  auto s = lockSession(data);
  if (!s) return;
  {
    std::lock_guard lock(s->mu);
    if (s->channel || s->closed) return;  // the first channel carries the picture
    s->channel = GST_WEBRTC_DATA_CHANNEL(g_object_ref(ch));
  }
  connectWeak(ch, "on-open", G_CALLBACK(onChannelOpen), s);
  connectWeak(ch, "on-close", G_CALLBACK(onChannelClose), s);
  // The channel may have opened before the handler was connected.
  GstWebRTCDataChannelState state = GST_WEBRTC_DATA_CHANNEL_STATE_CONNECTING;
  g_object_get(ch, "ready-state", &state, nullptr);
  if (state == GST_WEBRTC_DATA_CHANNEL_STATE_OPEN) s->set(&Session::open);
}

void onGatheringState(GstElement* webrtc, GParamSpec*, gpointer data) {
  GstWebRTCICEGatheringState state = GST_WEBRTC_ICE_GATHERING_STATE_NEW;
  g_object_get(webrtc, "ice-gathering-state", &state, nullptr);
  if (state != GST_WEBRTC_ICE_GATHERING_STATE_COMPLETE) return;
  if (auto s = lockSession(data)) s->set(&Session::gathered);
}

void onCandidate(GstElement*, guint mline, gchar* candidate, gpointer data) {
  auto s = lockSession(data);
  if (!s || !candidate) return;
  std::lock_guard lock(s->mu);
  s->candidates.emplace_back(mline, candidate);
}

// Emits `signal` on webrtcbin with `arg` and a promise, waits for the reply (or the end of
// `ctx`) and hands the reply (possibly null) to `use`.
core::Error callPromise(const core::Context& ctx, GstElement* webrtc, const char* signal,
                        gpointer arg, const std::function<core::Error(const GstStructure*)>& use) {
  struct Waiter {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
  };
  auto waiter = std::make_shared<Waiter>();
  GstPromise* promise = gst_promise_new_with_change_func(
      [](GstPromise*, gpointer data) {
        auto& w = **static_cast<std::shared_ptr<Waiter>*>(data);
        std::lock_guard lock(w.mu);
        w.done = true;
        w.cv.notify_all();
      },
      new std::shared_ptr<Waiter>(waiter),
      [](gpointer data) { delete static_cast<std::shared_ptr<Waiter>*>(data); });
  if (arg) {
    g_signal_emit_by_name(webrtc, signal, arg, promise);
  } else {
    g_signal_emit_by_name(webrtc, signal, nullptr, promise);
  }
  {
    core::Subscription sub = ctx.onDone([waiter] {
      std::lock_guard lock(waiter->mu);
      waiter->cv.notify_all();
    });
    std::unique_lock lock(waiter->mu);
    waiter->cv.wait(lock, [&] { return waiter->done || ctx.done(); });
    if (!waiter->done) {
      lock.unlock();
      gst_promise_unref(promise);
      return ctx.err();
    }
  }
  core::Error err;
  if (gst_promise_wait(promise) != GST_PROMISE_RESULT_REPLIED) {
    err = kWebRTCNegotiation;
  } else {
    const GstStructure* reply = gst_promise_get_reply(promise);
    if (reply && gst_structure_has_field(reply, "error")) {
      err = kWebRTCNegotiation;
    } else {
      err = use(reply);
    }
  }
  gst_promise_unref(promise);
  return err;
}

core::Error setDescription(const core::Context& ctx, GstElement* webrtc, const char* signal,
                           GstWebRTCSessionDescription* desc) {
  return callPromise(ctx, webrtc, signal, desc, [](const GstStructure*) { return core::Error(); });
}

}  // namespace

std::string stripMDNSCandidates(std::string_view sdp) {
  std::string out;
  out.reserve(sdp.size());
  size_t pos = 0;
  while (pos < sdp.size()) {
    size_t end = sdp.find('\n', pos);
    end = end == std::string_view::npos ? sdp.size() : end + 1;
    std::string_view line = sdp.substr(pos, end - pos);
    pos = end;
    std::string_view bare = line;
    while (!bare.empty() && (bare.back() == '\n' || bare.back() == '\r')) bare.remove_suffix(1);
    if (bare.rfind("a=candidate:", 0) == 0) {
      // a=candidate:foundation component transport priority address port typ ...
      std::string address = core::toLower(field(bare, 4));
      if (address.size() > 6 && address.ends_with(".local")) continue;
    }
    out += line;
  }
  return out;
}

struct FrameSessions::State {
  std::mutex mu;
  std::list<std::shared_ptr<Session>> sessions;  // guarded by mu
  core::Context ctx = core::Context::background();
  core::Cancel cancel;

  // Joins the tasks of sessions that have ended.
  void reap() {
    std::list<std::shared_ptr<Session>> done;
    {
      std::lock_guard lock(mu);
      for (auto it = sessions.begin(); it != sessions.end();) {
        if ((*it)->finished) {
          done.push_back(std::move(*it));
          it = sessions.erase(it);
        } else {
          ++it;
        }
      }
    }
    for (auto& s : done) {
      if (s->task.joinable()) s->task.join();
    }
  }
};

FrameSessions::FrameSessions(core::Clock& clock) : s_(std::make_shared<State>()) {
  auto [ctx, cancel] = core::withCancel(core::Context::background(clock));
  s_->ctx = ctx;
  s_->cancel = std::move(cancel);
}

FrameSessions::~FrameSessions() {
  s_->cancel();
  std::list<std::shared_ptr<Session>> all;
  {
    std::lock_guard lock(s_->mu);
    all = std::move(s_->sessions);
  }
  for (auto& s : all) {
    if (s->task.joinable()) s->task.join();
  }
}

size_t FrameSessions::open() const {
  s_->reap();
  std::lock_guard lock(s_->mu);
  return s_->sessions.size();
}

namespace {

// Sends the picture as binary messages and then "done", pacing by the channel's buffered
// amount; stops silently at the first failure or when `ctx` ends.
void sendPicture(Session& s, const core::Context& ctx) {
  GstWebRTCDataChannel* ch = nullptr;
  {
    std::lock_guard lock(s.mu);
    if (!s.channel) return;
    ch = GST_WEBRTC_DATA_CHANNEL(g_object_ref(s.channel));
  }
  auto stopped = [&] {
    std::lock_guard lock(s.mu);
    return s.channelClosed || ctx.done();
  };
  bool ok = true;
  for (size_t off = 0; ok && off < s.jpeg.size(); off += kSnapshotMessage) {
    for (;;) {
      guint64 buffered = 0;
      g_object_get(ch, "buffered-amount", &buffered, nullptr);
      if (buffered <= kSnapshotBufferedLimit) break;
      if (!core::pause(ctx, kSnapshotBufferedPoll)) break;
    }
    if (stopped()) {
      ok = false;
      break;
    }
    const size_t n = std::min(kSnapshotMessage, s.jpeg.size() - off);
    GBytes* bytes = g_bytes_new(s.jpeg.data() + off, n);
    GError* error = nullptr;
    ok = gst_webrtc_data_channel_send_data_full(ch, bytes, &error);
    g_bytes_unref(bytes);
    g_clear_error(&error);
  }
  if (ok && !stopped()) {
    GError* error = nullptr;
    gst_webrtc_data_channel_send_string_full(ch, "done", &error);
    g_clear_error(&error);
  }
  g_object_unref(ch);
}

}  // namespace

core::Result<std::string> FrameSessions::frameAnswer(const core::Context& ctx,
                                                     const core::Context& lifetime,
                                                     std::string jpeg, const std::string& offer) {
  if (jpeg.empty() || jpeg.size() > kSnapshotMaxJPEG) return kSnapshotUnavailable;
  if (offer.empty() || offer.size() > kSnapshotMaxOffer) return kSnapshotOffer;
  ZCHECK(ctx.err());
  s_->reap();

  GstSDPMessage* sdp = nullptr;
  if (gst_sdp_message_new_from_text(stripMDNSCandidates(offer).c_str(), &sdp) != GST_SDP_OK) {
    if (sdp) gst_sdp_message_free(sdp);
    return kSnapshotOffer;
  }
  if (gst_sdp_message_medias_len(sdp) == 0) {
    gst_sdp_message_free(sdp);
    return kSnapshotOffer;
  }

  gstInit();
  auto session = std::make_shared<Session>();
  session->jpeg = std::move(jpeg);
  session->pipe = gst_pipeline_new(nullptr);
  session->webrtc = gst_element_factory_make("webrtcbin", nullptr);
  if (!session->pipe || !session->webrtc) {
    gst_sdp_message_free(sdp);
    if (session->webrtc) gst_object_unref(session->webrtc);
    session->webrtc = nullptr;
    session->teardown();
    return kWebRTCUnavailable;
  }
  // Nobody reads the pipeline's messages: drop them rather than let them pile up.
  GstBus* bus = gst_element_get_bus(session->pipe);
  gst_bus_set_flushing(bus, TRUE);
  gst_object_unref(bus);
  g_object_set(session->webrtc, "bundle-policy", GST_WEBRTC_BUNDLE_POLICY_MAX_BUNDLE, nullptr);
  gst_bin_add(GST_BIN(session->pipe), session->webrtc);
  connectWeak(session->webrtc, "on-data-channel", G_CALLBACK(onDataChannel), session);
  connectWeak(session->webrtc, "notify::ice-gathering-state", G_CALLBACK(onGatheringState),
              session);
  connectWeak(session->webrtc, "on-ice-candidate", G_CALLBACK(onCandidate), session);

  auto fail = [&](core::Error err) -> core::Result<std::string> {
    session->teardown();
    return err;
  };
  if (gst_element_set_state(session->pipe, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
    gst_sdp_message_free(sdp);
    return fail(kWebRTCUnavailable);
  }

  GstWebRTCSessionDescription* remote =
      gst_webrtc_session_description_new(GST_WEBRTC_SDP_TYPE_OFFER, sdp);
  core::Error err = setDescription(ctx, session->webrtc, "set-remote-description", remote);
  gst_webrtc_session_description_free(remote);
  if (!err.ok()) return fail(err);

  GstWebRTCSessionDescription* answer = nullptr;
  err = callPromise(
      ctx, session->webrtc, "create-answer", nullptr,
      [&](const GstStructure* reply) -> core::Error {
        if (!reply || !gst_structure_get(reply, "answer", GST_TYPE_WEBRTC_SESSION_DESCRIPTION,
                                         &answer, nullptr)) {
          return kWebRTCNegotiation;
        }
        return {};
      });
  if (!err.ok()) return fail(err);
  err = setDescription(ctx, session->webrtc, "set-local-description", answer);
  gst_webrtc_session_description_free(answer);
  if (!err.ok()) return fail(err);

  {
    auto [gatherCtx, gatherCancel] = core::withTimeout(ctx, kSnapshotGathering);
    if (!session->waitFor(gatherCtx, [&] { return session->gathered; })) {
      if (!ctx.err().ok()) return fail(ctx.err());
      return fail(kSnapshotSetupTimeout);
    }
  }

  GstWebRTCSessionDescription* local = nullptr;
  g_object_get(session->webrtc, "local-description", &local, nullptr);
  if (!local) return fail(kWebRTCNegotiation);
  gchar* text = gst_sdp_message_as_text(local->sdp);
  std::string answerSDP;
  {
    std::lock_guard lock(session->mu);
    answerSDP = withCandidates(text ? text : "", session->candidates);
  }
  g_free(text);
  gst_webrtc_session_description_free(local);

  // The session's own life: the command's lifetime, at most 60 seconds, and this owner's.
  auto [sessionCtx, sessionCancel] = core::withTimeout(s_->ctx, kSnapshotSessionLife);
  session->cancel = std::move(sessionCancel);
  {
    std::lock_guard lock(s_->mu);
    s_->sessions.push_back(session);
  }
  std::weak_ptr<State> owner = s_;
  session->task = std::thread([session, owner, sessionCtx = sessionCtx, lifetime] {
    core::Subscription endWithLifetime = lifetime.onDone([session] { session->cancel(); });
    const bool opened = session->waitFor(
        sessionCtx, [&] { return (session->open && session->channel) || session->channelClosed; });
    if (opened) {
      bool closedEarly = false;
      {
        std::lock_guard lock(session->mu);
        closedEarly = session->channelClosed;
      }
      if (!closedEarly) sendPicture(*session, sessionCtx);
      // Stay until the browser closes the channel, the lifetime ends or the minute passes.
      session->waitFor(sessionCtx, [&] { return session->channelClosed; });
    }
    endWithLifetime.reset();
    session->teardown();
    if (auto s = owner.lock()) {
      std::lock_guard lock(s->mu);
      session->finished = true;
    }
  });

  nlohmann::ordered_json out;
  out["type"] = "answer";
  out["sdp"] = answerSDP;
  return out.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace zederez::media

/*
 * Runs a webrtcbin pipeline as the offering side of a connection and collects what the answering
 * side sends: data channel messages and H.264 frames. GStreamer's own threads fire the callbacks,
 * which update the shared State under its mutex and notify, while the test thread sleeps on the
 * condition variable in offer() and the wait methods. The calls go in order: construct, offer(),
 * answer(), then wait. close() takes the pipeline down, but messages and frame counts stay
 * readable.
 */
#include "media/webrtc_peer.h"

#define GST_USE_UNSTABLE_API
#include <gst/gst.h>
#include <gst/sdp/sdp.h>
#include <gst/webrtc/webrtc.h>
#include <nice/agent.h>

#include <condition_variable>
#include <mutex>

namespace zederez::test {

// `mu` guards messages, videoFrames and gathered, which callbacks write. The three GStreamer
// pointers are used by the peer's own methods without the lock. `pipe` and `channel` are owned
// references; `webrtc` is borrowed from the pipeline that contains it.
struct OfferPeer::State {
  std::mutex mu;
  std::condition_variable cv;
  GstElement* pipe = nullptr;
  GstElement* webrtc = nullptr;
  GstWebRTCDataChannel* channel = nullptr;
  std::vector<PeerMessage> messages;
  size_t videoFrames = 0;
  bool gathered = false;

  void push(PeerMessage m) {
    std::lock_guard lock(mu);
    messages.push_back(std::move(m));
    cv.notify_all();
  }
};

namespace {

using Weak = std::weak_ptr<OfferPeer::State>;

// Each connection owns a heap-allocated weak pointer, deleted by GLib when the closure goes. A
// callback that fires after the peer is destroyed therefore finds an expired pointer, not freed
// State.
void connectWeak(gpointer instance, const char* signal, GCallback cb,
                 const std::shared_ptr<OfferPeer::State>& s) {
  g_signal_connect_data(
      instance, signal, cb, new Weak(s),
      [](gpointer d, GClosure*) { delete static_cast<Weak*>(d); }, GConnectFlags(0));
}

std::shared_ptr<OfferPeer::State> lockState(gpointer d) { return static_cast<Weak*>(d)->lock(); }

// Blocks until webrtcbin answers the promise. The reply belongs to the promise and dies with it,
// so the caller gets a copy to free. Null means either no reply or a reply without a structure.
GstStructure* callPromise(GstElement* webrtc, const char* signal, gpointer arg) {
  GstPromise* promise = gst_promise_new();
  g_signal_emit_by_name(webrtc, signal, arg, promise);
  GstStructure* out = nullptr;
  if (gst_promise_wait(promise) == GST_PROMISE_RESULT_REPLIED) {
    const GstStructure* reply = gst_promise_get_reply(promise);
    if (reply) out = gst_structure_copy(reply);
  }
  gst_promise_unref(promise);
  return out;
}

// Takes ownership of the reply. Null counts as success because webrtcbin answers an accepted
// description with no structure; a refusal carries an "error" field.
bool replyOk(GstStructure* reply) {
  const bool ok = !reply || !gst_structure_has_field(reply, "error");
  if (reply) gst_structure_free(reply);
  return ok;
}

void onPadAdded(GstElement* webrtc, GstPad* pad, gpointer d) {
  // Only source pads carry received media out of webrtcbin.
  if (GST_PAD_DIRECTION(pad) != GST_PAD_SRC) return;
  auto s = lockState(d);
  if (!s) return;
  // Depayload and parse: a frame counts once the parser has read the stream's parameter sets
  // (its caps then carry the picture size), so what arrives is whole H.264 a decoder can start on.
  GstElement* bin = gst_parse_bin_from_description(
      "rtph264depay ! h264parse ! video/x-h264,alignment=au ! fakesink name=sink "
      "signal-handoffs=true",
      TRUE, nullptr);
  if (!bin) return;
  GstElement* sink = gst_bin_get_by_name(GST_BIN(bin), "sink");
  connectWeak(sink, "handoff", G_CALLBACK(+[](GstElement*, GstBuffer*, GstPad* pad, gpointer dd) {
                GstCaps* caps = gst_pad_get_current_caps(pad);
                gint width = 0;
                if (caps) {
                  gst_structure_get_int(gst_caps_get_structure(caps, 0), "width", &width);
                  gst_caps_unref(caps);
                }
                // Missing caps or caps without a width leave 0 here, and the buffer is not
                // counted.
                if (width <= 0) return;
                if (auto st = lockState(dd)) {
                  std::lock_guard lock(st->mu);
                  ++st->videoFrames;
                  st->cv.notify_all();
                }
              }),
              s);
  gst_object_unref(sink);
  GstElement* pipe = GST_ELEMENT(gst_element_get_parent(webrtc));
  // The pipeline takes over the floating reference. The bin needs this parent before it can sync,
  // and it must be running before the link lets buffers in.
  gst_bin_add(GST_BIN(pipe), bin);
  gst_element_sync_state_with_parent(bin);
  GstPad* sinkPad = gst_element_get_static_pad(bin, "sink");
  gst_pad_link(pad, sinkPad);
  gst_object_unref(sinkPad);
  gst_object_unref(pipe);
}

}  // namespace

OfferPeer::OfferPeer(OfferPeerOptions options) : s_(std::make_shared<State>()) {
  static std::once_flag once;
  std::call_once(once, [] { gst_init(nullptr, nullptr); });
  s_->pipe = gst_pipeline_new(nullptr);
  s_->webrtc = gst_element_factory_make("webrtcbin", nullptr);
  g_object_set(s_->webrtc, "bundle-policy", GST_WEBRTC_BUNDLE_POLICY_MAX_BUNDLE, nullptr);
  gst_bin_add(GST_BIN(s_->pipe), s_->webrtc);
  // An explicit local address replaces libnice's interface discovery. It has to be set before
  // gathering, which set-local-description starts in offer().
  if (options.loopback) {
    GObject* ice = nullptr;
    g_object_get(s_->webrtc, "ice-agent", &ice, nullptr);
    NiceAgent* agent = nullptr;
    if (ice) g_object_get(ice, "agent", &agent, nullptr);
    if (agent) {
      NiceAddress addr;
      nice_address_init(&addr);
      nice_address_set_from_string(&addr, "127.0.0.1");
      nice_agent_add_local_address(agent, &addr);
      g_object_unref(agent);
    }
    if (ice) g_object_unref(ice);
  }
  // Nobody reads this bus; flushing makes it drop messages that would otherwise pile up.
  GstBus* bus = gst_element_get_bus(s_->pipe);
  gst_bus_set_flushing(bus, TRUE);
  gst_object_unref(bus);
  // Connected before negotiation can begin, so completion cannot be missed. The notification
  // carries no value, hence the property read.
  connectWeak(s_->webrtc, "notify::ice-gathering-state",
              G_CALLBACK(+[](GstElement* w, GParamSpec*, gpointer d) {
                GstWebRTCICEGatheringState st = GST_WEBRTC_ICE_GATHERING_STATE_NEW;
                g_object_get(w, "ice-gathering-state", &st, nullptr);
                if (st != GST_WEBRTC_ICE_GATHERING_STATE_COMPLETE) return;
                if (auto s = lockState(d)) {
                  std::lock_guard lock(s->mu);
                  s->gathered = true;
                  s->cv.notify_all();
                }
              }),
              s_);
  if (options.video) {
    // These caps become the video section of the offer, so the transceiver must exist before
    // offer(). Without (string), the caps parser would read packetization-mode as an integer.
    GstCaps* caps = gst_caps_from_string(
        "application/x-rtp,media=video,encoding-name=H264,payload=102,clock-rate=90000,"
        "packetization-mode=(string)1,profile-level-id=(string)42e01f");
    GstWebRTCRTPTransceiver* t = nullptr;
    g_signal_emit_by_name(s_->webrtc, "add-transceiver",
                          GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_RECVONLY, caps, &t);
    gst_caps_unref(caps);
    if (t) gst_object_unref(t);
    connectWeak(s_->webrtc, "pad-added", G_CALLBACK(onPadAdded), s_);
  }
  // webrtcbin creates data channels only after leaving the NULL state, so this precedes
  // create-data-channel.
  gst_element_set_state(s_->pipe, GST_STATE_PLAYING);
  if (options.dataChannel) {
    g_signal_emit_by_name(s_->webrtc, "create-data-channel", "frame", nullptr, &s_->channel);
    if (s_->channel) {
      connectWeak(s_->channel, "on-message-data",
                  G_CALLBACK(+[](GstWebRTCDataChannel*, GBytes* b, gpointer d) {
                    auto s = lockState(d);
                    if (!s || !b) return;
                    gsize n = 0;
                    const auto* p = static_cast<const char*>(g_bytes_get_data(b, &n));
                    // An empty GBytes may return a null pointer; it is stored as an empty message.
                    s->push({false, std::string(p ? p : "", n)});
                  }),
                  s_);
      connectWeak(s_->channel, "on-message-string",
                  G_CALLBACK(+[](GstWebRTCDataChannel*, gchar* str, gpointer d) {
                    if (auto s = lockState(d)) s->push({true, str ? str : ""});
                  }),
                  s_);
    }
  }
}

OfferPeer::~OfferPeer() { close(); }

// Can run twice, as when the destructor follows an explicit call: each pointer is cleared once
// released. `webrtc` needs no unref because the pipeline owned it. GStreamer requires the NULL
// state before the last reference goes.
void OfferPeer::close() {
  if (s_->channel) {
    gst_webrtc_data_channel_close(s_->channel);
    g_object_unref(s_->channel);
    s_->channel = nullptr;
  }
  if (s_->pipe) {
    gst_element_set_state(s_->pipe, GST_STATE_NULL);
    gst_object_unref(s_->pipe);
    s_->pipe = nullptr;
    s_->webrtc = nullptr;
  }
}

std::string OfferPeer::offer() {
  GstStructure* reply = callPromise(s_->webrtc, "create-offer", nullptr);
  GstWebRTCSessionDescription* offer = nullptr;
  if (!reply ||
      !gst_structure_get(reply, "offer", GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &offer, nullptr)) {
    if (reply) gst_structure_free(reply);
    return "";
  }
  gst_structure_free(reply);
  // Setting the local description starts candidate gathering, so the wait comes after it.
  const bool set = replyOk(callPromise(s_->webrtc, "set-local-description", offer));
  gst_webrtc_session_description_free(offer);
  if (!set) return "";
  {
    std::unique_lock lock(s_->mu);
    if (!s_->cv.wait_for(lock, std::chrono::seconds(15), [&] { return s_->gathered; })) return "";
  }
  // Read back from webrtcbin, since the description created above predates the gathered
  // candidates.
  GstWebRTCSessionDescription* local = nullptr;
  g_object_get(s_->webrtc, "local-description", &local, nullptr);
  if (!local) return "";
  gchar* text = gst_sdp_message_as_text(local->sdp);
  std::string out = text ? text : "";
  g_free(text);
  gst_webrtc_session_description_free(local);
  return out;
}

// Needs offer() first, as an answer only applies to a pending offer. `desc` takes ownership of
// `msg`, so freeing it releases both.
bool OfferPeer::answer(const std::string& sdp) {
  GstSDPMessage* msg = nullptr;
  if (gst_sdp_message_new_from_text(sdp.c_str(), &msg) != GST_SDP_OK) {
    if (msg) gst_sdp_message_free(msg);
    return false;
  }
  GstWebRTCSessionDescription* desc =
      gst_webrtc_session_description_new(GST_WEBRTC_SDP_TYPE_ANSWER, msg);
  const bool ok = replyOk(callPromise(s_->webrtc, "set-remote-description", desc));
  gst_webrtc_session_description_free(desc);
  return ok;
}

bool OfferPeer::waitText(const std::string& text, std::chrono::milliseconds limit) {
  std::unique_lock lock(s_->mu);
  // Rescans the whole list on each wake and removes nothing, so a message that came before the
  // call also matches.
  return s_->cv.wait_for(lock, limit, [&] {
    for (const PeerMessage& m : s_->messages) {
      if (m.text && m.data == text) return true;
    }
    return false;
  });
}

// Counts from the start of the connection, not from this call: after 5 frames, asking for 5
// returns at once.
bool OfferPeer::waitVideoFrames(size_t n, std::chrono::milliseconds limit) {
  std::unique_lock lock(s_->mu);
  return s_->cv.wait_for(lock, limit, [&] { return s_->videoFrames >= n; });
}

std::vector<PeerMessage> OfferPeer::messages() const {
  std::lock_guard lock(s_->mu);
  return s_->messages;
}

std::string OfferPeer::binary() const {
  std::lock_guard lock(s_->mu);
  std::string out;
  // Text messages in between are skipped: binary "ab", text "x", binary "c" gives "abc".
  for (const PeerMessage& m : s_->messages) {
    if (!m.text) out += m.data;
  }
  return out;
}

}  // namespace zederez::test

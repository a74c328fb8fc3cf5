/*
 * Sends one relayed H.264 stream to one WebRTC viewer, with a GStreamer pipeline per session.
 * start registers with the hub; once a stream is there, negotiate picks the track and payload
 * type, builds the pipeline and hands the offer to webrtcbin. Promise callbacks then follow in
 * turn: offer set, answer created, answer set; maybeAnswer passes the text on when ICE gathering
 * is complete as well. The callbacks share a Link and reach the session only through its post
 * function. answered subscribes to the stream, and packet feeds its RTP to appsrc until close.
 */
#include "relay/webrtc_session.h"

#define GST_USE_UNSTABLE_API
#include <gst/app/gstappsrc.h>
#include <gst/gst.h>
#include <gst/sdp/sdp.h>
#include <gst/webrtc/webrtc.h>
#include <nice/agent.h>

#include <mutex>

#include "relay/log.h"
#include "relay/sdp.h"

namespace zederez::relay {

namespace {

void gstInit() {
  static std::once_flag once;
  std::call_once(once, [] { gst_init(nullptr, nullptr); });
}

// The returned views point into text, which must outlive them. Empty lines are kept.
std::vector<std::string_view> lines(std::string_view text) {
  std::vector<std::string_view> out;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(pos, end - pos);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(line);
    pos = end + 1;
  }
  return out;
}

std::string_view field(std::string_view line, size_t index) {
  size_t pos = 0;
  for (size_t i = 0;; ++i) {
    while (pos < line.size() && line[pos] == ' ') ++pos;
    size_t end = line.find(' ', pos);
    if (end == std::string_view::npos) end = line.size();
    if (i == index) return line.substr(pos, end - pos);
    if (end >= line.size()) return {};
    pos = end;
  }
}

// RTP payload types have seven bits, hence the limit of 127. The length check comes first and
// keeps v from overflowing.
std::optional<int> payloadNumber(std::string_view s) {
  if (s.empty() || s.size() > 3) return std::nullopt;
  int v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  if (v > 127) return std::nullopt;
  return v;
}

bool equalsFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

// H.264 payload types of one media section with their fmtp parameters.
std::vector<std::pair<int, std::string>> h264Payloads(
    const std::vector<std::string_view>& section) {
  std::vector<std::pair<int, std::string>> out;
  for (std::string_view l : section) {
    if (l.rfind("a=rtpmap:", 0) != 0) continue;
    std::string_view rest = l.substr(9);
    auto pt = payloadNumber(field(rest, 0));
    std::string_view codec = field(rest, 1);
    if (!pt || codec.size() < 5 || !equalsFold(codec.substr(0, 5), "H264/")) continue;
    std::string fmtp;
    // The closing space matters: without it payload type 9 would also match the line of 96. If a
    // type has several fmtp lines, the last one counts.
    const std::string prefix = "a=fmtp:" + std::to_string(*pt) + " ";
    for (std::string_view f : section) {
      if (f.rfind(prefix, 0) == 0) fmtp = std::string(f.substr(prefix.size()));
    }
    out.emplace_back(*pt, fmtp);
  }
  return out;
}

// Looks a key up in "a=1;b=2" text, ignoring its letter case. The value starts after the first
// "=", so base64 padding survives: "sprop-parameter-sets=Z0I=,aM4=" gives "Z0I=,aM4=". A missing
// key and an empty value both return "".
std::string fmtpValue(std::string_view fmtp, std::string_view key) {
  size_t pos = 0;
  while (pos < fmtp.size()) {
    size_t end = fmtp.find(';', pos);
    if (end == std::string_view::npos) end = fmtp.size();
    std::string_view kv = fmtp.substr(pos, end - pos);
    while (!kv.empty() && kv.front() == ' ') kv.remove_prefix(1);
    size_t eq = kv.find('=');
    if (eq != std::string_view::npos && equalsFold(kv.substr(0, eq), key)) {
      return std::string(kv.substr(eq + 1));
    }
    pos = end + 1;
  }
  return "";
}

// A plain value for caps text: base64, hex and digits only.
bool capsSafe(std::string_view v) {
  for (char c : v) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                    c == '+' || c == '/' || c == '=' || c == ',';
    if (!ok) return false;
  }
  // An empty value is refused as well, so the caller leaves the field out instead of writing an
  // empty one.
  return !v.empty() && v.size() < 4096;
}

}  // namespace

std::optional<H264Track> findH264(std::string_view sdp) {
  auto parsed = parseSdp(sdp);
  if (!parsed.ok()) return std::nullopt;
  // The first video section with H.264 wins. Its index counts all media, so audio first and video
  // second gives track 1, the number that packet compares with.
  for (size_t i = 0; i < parsed->media.size(); ++i) {
    const auto& m = parsed->media[i];
    if (m.empty() || m[0].rfind("m=video ", 0) != 0) continue;
    std::vector<std::string_view> section(m.begin(), m.end());
    auto payloads = h264Payloads(section);
    if (payloads.empty()) continue;
    return H264Track{i, payloads[0].first, payloads[0].second};
  }
  return std::nullopt;
}

std::optional<int> offerH264Payload(std::string_view offer) {
  auto all = lines(offer);
  std::vector<std::string_view> section;
  bool inVideo = false;
  for (std::string_view l : all) {
    if (l.rfind("m=", 0) == 0) {
      // Only the first video section is considered; the next m= line ends it.
      if (inVideo) break;
      inVideo = l.rfind("m=video ", 0) == 0;
    }
    if (inVideo) section.push_back(l);
  }
  std::optional<int> best;
  int bestScore = 0;
  for (const auto& [pt, fmtp] : h264Payloads(section)) {
    // Mode 1 allows the fragmented and aggregated packets that the payloader makes. A missing
    // value means mode 0, which allows neither, so such a payload type is passed over.
    if (fmtpValue(fmtp, "packetization-mode") != "1") continue;
    const std::string profile = fmtpValue(fmtp, "profile-level-id");
    // Constrained baseline (42e0) is preferred, and the first offered wins a tie. With 102 as
    // 42001f and 108 as 42e01f, 102 scores 1 and is then replaced by 108 with 2.
    const int score = equalsFold(profile.substr(0, 4), "42e0") ? 2 : 1;
    if (score > bestScore) {
      best = pt;
      bestScore = score;
    }
  }
  return best;
}

std::string keepCandidates(std::string_view sdp, const std::vector<std::string>& allowed) {
  std::string out;
  size_t pos = 0;
  while (pos < sdp.size()) {
    size_t end = sdp.find('\n', pos);
    // The line break is part of the slice, so the lines that are kept come out byte for byte.
    end = end == std::string_view::npos ? sdp.size() : end + 1;
    std::string_view line = sdp.substr(pos, end - pos);
    pos = end;
    if (line.rfind("a=candidate:", 0) == 0) {
      std::string_view bare = line;
      while (!bare.empty() && (bare.back() == '\n' || bare.back() == '\r')) bare.remove_suffix(1);
      std::string_view address = field(bare, 4);
      bool ok = false;
      for (const std::string& a : allowed) ok = ok || address == a;
      // An empty list of allowed addresses therefore removes every candidate.
      if (!ok) continue;
    }
    out += line;
  }
  return out;
}

// What webrtcbin's callbacks hold: the way back to the I/O thread and the session, which they
// only touch there. `webrtc` stays valid while they run: the session stops the pipeline, which
// joins webrtcbin's threads, before releasing it.
struct Link {
  WebRTCSession::Post post;
  std::weak_ptr<WebRTCSession> session;
  std::vector<std::string> hosts;
  // Borrowed: the pipeline in Gst holds the reference.
  GstElement* webrtc = nullptr;
  std::mutex mu;
  std::vector<std::pair<unsigned, std::string>> candidates;  // guarded by mu
  // Lets one caller of maybeAnswer through, although the end of gathering and the setting of the
  // answer can both lead there.
  bool answered = false;                                     // guarded by mu
  bool negotiated = false;                                   // guarded by mu
};
using LinkRef = std::shared_ptr<Link>;

// Owns the pipeline and groups the callbacks given to GLib, which are static because GLib calls
// plain functions with a data pointer. That pointer is a heap-allocated LinkRef.
struct WebRTCSession::Gst {
  GstElement* pipe = nullptr;
  GstElement* src = nullptr;
  GstElement* webrtc = nullptr;
  LinkRef link;

  ~Gst() {
    if (!pipe) return;
    // GStreamer requires an element to be back in the NULL state before its last reference goes;
    // the change also stops the streaming threads.
    gst_element_set_state(pipe, GST_STATE_NULL);
    gst_object_unref(pipe);
  }

  // Each connection gets its own copy of the LinkRef, deleted when the handler is disconnected, so
  // the Link stays valid for as long as a handler can run.
  static void connect(gpointer instance, const char* signal, GCallback cb, const LinkRef& link) {
    g_signal_connect_data(
        instance, signal, cb, new LinkRef(link),
        [](gpointer d, GClosure*) { delete static_cast<LinkRef*>(d); }, GConnectFlags(0));
  }

  static GstPromise* promise(const LinkRef& link, GstPromiseChangeFunc fn) {
    return gst_promise_new_with_change_func(fn, new LinkRef(link),
                                            [](gpointer d) { delete static_cast<LinkRef*>(d); });
  }

  // The weak pointer is locked inside the posted function, not here. Otherwise the last reference
  // to the session could be dropped on a webrtcbin thread, and destroying the pipeline there would
  // make that thread wait for itself.
  static void toSession(const LinkRef& link, std::function<void(WebRTCSession&)> fn) {
    std::weak_ptr<WebRTCSession> weak = link->session;
    link->post([weak, fn = std::move(fn)] {
      if (auto s = weak.lock()) fn(*s);
    });
  }

  static void fail(const LinkRef& link, std::string reason) {
    toSession(link, [reason = std::move(reason)](WebRTCSession& s) { s.refuse({500, reason}); });
  }

  // A promise fails either by ending without a reply or by carrying an "error" field. A reply that
  // is null counts as success, since setting a description has nothing to return.
  static bool replyFailed(GstPromise* p) {
    if (gst_promise_wait(p) != GST_PROMISE_RESULT_REPLIED) return true;
    const GstStructure* reply = gst_promise_get_reply(p);
    return reply && gst_structure_has_field(reply, "error");
  }

  // Once the answer is set and every candidate gathered, the answer goes to the I/O thread.
  static void maybeAnswer(const LinkRef& link) {
    {
      // The local answer and the end of gathering can come in either order, from onLocalSet and
      // onGathering. Both call this function, and whichever finds the two conditions met goes on;
      // answered is set under the same lock, so the other one returns.
      std::lock_guard lock(link->mu);
      if (link->answered || !link->negotiated) return;
      GstWebRTCICEGatheringState state = GST_WEBRTC_ICE_GATHERING_STATE_NEW;
      g_object_get(link->webrtc, "ice-gathering-state", &state, nullptr);
      if (state != GST_WEBRTC_ICE_GATHERING_STATE_COMPLETE) return;
      link->answered = true;
    }
    GstWebRTCSessionDescription* local = nullptr;
    g_object_get(link->webrtc, "local-description", &local, nullptr);
    if (!local) {
      fail(link, "no local description");
      return;
    }
    gchar* text = gst_sdp_message_as_text(local->sdp);
    std::string sdp = text ? text : "";
    g_free(text);
    gst_webrtc_session_description_free(local);
    if (sdp.find("a=candidate:") == std::string::npos) {
      // Candidates go inline (no trickle ICE): into the first, bundled, section.
      std::string add;
      {
        std::lock_guard lock(link->mu);
        for (const auto& [mline, c] : link->candidates) {
          // The first section's transport carries all media with max-bundle, so candidates of
          // other sections are not needed.
          if (mline == 0) add += "a=" + c + "\r\n";
        }
      }
      if (!add.empty()) {
        add += "a=end-of-candidates\r\n";
        // The first section ends where the second "m=" line starts, and second + 1 skips the line
        // break found with it. With a single section the candidates go at the end of the text.
        size_t first = sdp.find("\nm=");
        size_t second = first == std::string::npos ? first : sdp.find("\nm=", first + 1);
        if (second == std::string::npos) {
          sdp += add;
        } else {
          sdp.insert(second + 1, add);
        }
      }
    }
    sdp = keepCandidates(sdp, link->hosts);
    toSession(link, [sdp = std::move(sdp)](WebRTCSession& s) { s.answered(sdp); });
  }

  static void onLocalSet(GstPromise* p, gpointer data) {
    const LinkRef& link = *static_cast<LinkRef*>(data);
    if (replyFailed(p)) {
      fail(link, "answer refused");
      return;
    }
    {
      std::lock_guard lock(link->mu);
      link->negotiated = true;
    }
    maybeAnswer(link);  // gathering may have completed already
  }

  static void onAnswerCreated(GstPromise* p, gpointer data) {
    const LinkRef& link = *static_cast<LinkRef*>(data);
    GstWebRTCSessionDescription* answer = nullptr;
    const GstStructure* reply =
        gst_promise_wait(p) == GST_PROMISE_RESULT_REPLIED ? gst_promise_get_reply(p) : nullptr;
    // gst_structure_get returns a copy of the description, so it is freed below once the signal
    // has been emitted.
    if (!reply || !gst_structure_get(reply, "answer", GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &answer,
                                     nullptr)) {
      fail(link, "no answer");
      return;
    }
    // Setting the local description is also what starts ICE gathering.
    g_signal_emit_by_name(link->webrtc, "set-local-description", answer, promise(link, onLocalSet));
    gst_webrtc_session_description_free(answer);
  }

  static void onRemoteSet(GstPromise* p, gpointer data) {
    const LinkRef& link = *static_cast<LinkRef*>(data);
    if (replyFailed(p)) {
      fail(link, "offer refused");
      return;
    }
    g_signal_emit_by_name(link->webrtc, "create-answer", nullptr, promise(link, onAnswerCreated));
  }

  static void onGathering(GstElement*, GParamSpec*, gpointer data) {
    maybeAnswer(*static_cast<LinkRef*>(data));
  }

  static void onCandidate(GstElement*, guint mline, gchar* candidate, gpointer data) {
    const LinkRef& link = *static_cast<LinkRef*>(data);
    if (!candidate) return;
    std::lock_guard lock(link->mu);
    // Copies the text, which belongs to the signal and is valid only during this call.
    link->candidates.emplace_back(mline, candidate);
  }

  // A viewer that went away (ICE checks unanswered, DTLS closed) ends its session.
  static void onConnectionState(GstElement* webrtc, GParamSpec*, gpointer data) {
    const LinkRef& link = *static_cast<LinkRef*>(data);
    GstWebRTCPeerConnectionState state = GST_WEBRTC_PEER_CONNECTION_STATE_NEW;
    g_object_get(webrtc, "connection-state", &state, nullptr);
    if (state == GST_WEBRTC_PEER_CONNECTION_STATE_FAILED ||
        state == GST_WEBRTC_PEER_CONNECTION_STATE_CLOSED) {
      toSession(link, [](WebRTCSession& s) { s.close(); });
    }
  }

  // One lost viewer can trigger this and onConnectionState; the second close returns at once
  // because closed_ is set.
  static void onIceState(GstElement* webrtc, GParamSpec*, gpointer data) {
    const LinkRef& link = *static_cast<LinkRef*>(data);
    GstWebRTCICEConnectionState state = GST_WEBRTC_ICE_CONNECTION_STATE_NEW;
    g_object_get(webrtc, "ice-connection-state", &state, nullptr);
    if (state == GST_WEBRTC_ICE_CONNECTION_STATE_FAILED ||
        state == GST_WEBRTC_ICE_CONNECTION_STATE_CLOSED) {
      toSession(link, [](WebRTCSession& s) { s.close(); });
    }
  }
};

namespace {

// The caps of the stream's H.264 RTP as they arrive from the camera or publisher.
std::string sourceCaps(const H264Track& t) {
  std::string caps = "application/x-rtp,media=video,clock-rate=90000,encoding-name=H264,payload=" +
                     std::to_string(t.payloadType);
  const std::string sprop = fmtpValue(t.fmtp, "sprop-parameter-sets");
  // Parameter sets with unexpected characters are left out, since a quote in them would end the
  // caps string early. The depayloader then depends on those sent in band.
  if (capsSafe(sprop)) caps += ",sprop-parameter-sets=(string)\"" + sprop + "\"";
  return caps;
}

std::string sendCaps(int pt) {
  return "application/x-rtp,media=video,encoding-name=H264,clock-rate=90000,payload=" +
         std::to_string(pt);
}

// Keeps commas, quotes and spaces from the offer out of the caps text, where they would start new
// fields.
bool hexOrDigits(std::string_view v) {
  if (v.empty() || v.size() > 16) return false;
  for (char c : v) {
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

// The codec of the answer: the offer's own H.264 parameters for the chosen payload type (webrtcbin
// matches them field by field). The browser decodes the stream's real profile regardless.
std::string preferenceCaps(std::string_view offer, int pt) {
  std::string caps = sendCaps(pt);
  std::string fmtp;
  const std::string prefix = "a=fmtp:" + std::to_string(pt) + " ";
  for (std::string_view l : lines(offer)) {
    if (l.rfind(prefix, 0) == 0) fmtp = std::string(l.substr(prefix.size()));
  }
  // A key that is absent or not plain hex is skipped. For payload type 108 with
  // "packetization-mode=1;profile-level-id=42e01f" the caps gain
  // ",packetization-mode=(string)1,profile-level-id=(string)42e01f".
  for (const char* key : {"packetization-mode", "profile-level-id", "level-asymmetry-allowed"}) {
    const std::string v = fmtpValue(fmtp, key);
    if (hexOrDigits(v)) caps += std::string(",") + key + "=(string)" + v;
  }
  return caps;
}

}  // namespace

WebRTCSession::WebRTCSession(Hub& hub, std::string path, std::string id, WebRTCSettings settings,
                             Post post)
    : hub_(hub),
      path_(std::move(path)),
      id_(std::move(id)),
      settings_(std::move(settings)),
      post_(std::move(post)) {}

WebRTCSession::~WebRTCSession() { close(); }

void WebRTCSession::start(const std::string& offer,
                          std::function<void(core::Result<std::string>, SessionRefusal)> done,
                          std::function<void()> onEnd) {
  // Stored before the hub is asked, because a refusal further down calls done before start
  // returns.
  done_ = std::move(done);
  onEnd_ = std::move(onEnd);
  offer_ = offer;
  std::shared_ptr<Stream> stream;
  switch (hub_.addReader(path_, this, &stream)) {
    case Hub::Lookup::NotFound:
    case Hub::Lookup::NoStream:
      // registered_ is still false here, so the close inside refuse does not ask the hub to remove
      // this reader.
      refuse({404, "no stream is available on path " + path_});
      return;
    case Hub::Lookup::Pending:
      registered_ = true;  // streamReady continues; the server bounds the wait
      return;
    case Hub::Lookup::Ready:
      registered_ = true;
      stream_ = std::move(stream);
      negotiate();
      return;
  }
}

void WebRTCSession::streamReady(std::shared_ptr<Stream> stream) {
  // A session that already has its stream ignores another one, so only one pipeline is built.
  if (closed_ || stream_) return;
  stream_ = std::move(stream);
  negotiate();
}

void WebRTCSession::streamGone() {
  // Cleared first, so that close does not call back into the hub about a stream that has ended.
  registered_ = false;
  subscribed_ = false;
  stream_.reset();
  if (!answeredOk_) {
    refuse({404, "stream ended"});
  } else {
    close();
  }
}

void WebRTCSession::packet(const Packet& p) {
  if (p.control || p.track != track_ || !gst_ || !p.data) return;
  // The buffer wraps the packet's bytes without copying them. This extra shared pointer keeps them
  // alive until GStreamer frees the buffer, which may happen on another thread; the buffer is
  // read-only because the same bytes can be shared with other holders.
  auto* keep = new std::shared_ptr<const std::string>(p.data);
  GstBuffer* buf = gst_buffer_new_wrapped_full(
      GST_MEMORY_FLAG_READONLY, const_cast<char*>((*keep)->data()), (*keep)->size(), 0,
      (*keep)->size(), keep,
      [](gpointer d) { delete static_cast<std::shared_ptr<const std::string>*>(d); });
  // Never blocks: a viewer that cannot keep up loses its oldest packets (leaky queue).
  gst_app_src_push_buffer(GST_APP_SRC(gst_->src), buf);
}

void WebRTCSession::negotiate() {
  auto track = findH264(stream_->description().sdp);
  if (!track) {
    refuse({400, "the stream's codec is not supported by WebRTC"});
    return;
  }
  track_ = track->track;
  auto pt = offerH264Payload(offer_);
  if (!pt) {
    refuse({400, "the offer has no H.264 codec"});
    return;
  }
  // Owned by this function until it is given to the session description at the end, so each early
  // return after the parse has to free it.
  GstSDPMessage* sdp = nullptr;
  if (gst_sdp_message_new_from_text(offer_.c_str(), &sdp) != GST_SDP_OK) {
    if (sdp) gst_sdp_message_free(sdp);
    refuse({400, "invalid offer"});
    return;
  }
  // mDNS candidates would make webrtcbin ask the network's resolver: dropped.
  for (guint m = 0; m < gst_sdp_message_medias_len(sdp); ++m) {
    GstSDPMedia* media = const_cast<GstSDPMedia*>(gst_sdp_message_get_media(sdp, m));
    // Runs backwards, because removing an attribute moves the later ones down by one.
    for (gint a = static_cast<gint>(gst_sdp_media_attributes_len(media)) - 1; a >= 0; --a) {
      const GstSDPAttribute* attr = gst_sdp_media_get_attribute(media, static_cast<guint>(a));
      if (!attr->key || std::string_view(attr->key) != "candidate" || !attr->value) continue;
      // The value lacks the "a=candidate:" prefix, but the foundation is still field 0, so the
      // address is field 4 as in keepCandidates.
      std::string_view address = field(attr->value, 4);
      if (address.size() > 6 && equalsFold(address.substr(address.size() - 6), ".local")) {
        gst_sdp_media_remove_attribute(media, static_cast<guint>(a));
      }
    }
  }

  gstInit();
  gst_ = std::make_unique<Gst>();
  auto link = std::make_shared<Link>();
  link->post = post_;
  // Empty unless a shared_ptr owns the session, in which case no callback would reach it; sessions
  // must be created with make_shared or the like.
  link->session = weak_from_this();
  link->hosts = settings_.hosts;
  gst_->link = link;

  GError* error = nullptr;
  // The RTP is unpacked and packed again instead of being forwarded, because the payload type, the
  // packet size and the parameter sets must suit this viewer. config-interval=-1 repeats the
  // parameter sets with every key frame, so a decoder can start at any of them. webrtcbin has no
  // link in this text; its pad is requested and linked further down.
  const std::string desc =
      "appsrc name=src is-live=true format=time do-timestamp=true max-bytes=4000000 "
      "leaky-type=downstream ! rtph264depay ! h264parse name=parse config-interval=-1 ! rtph264pay "
      "config-interval=-1 "
      "aggregate-mode=zero-latency mtu=1200 pt=" +
      std::to_string(*pt) +
      // The packets claim the profile the answer names (webrtcbin compares it as text); the
      // browser decodes the stream's real parameters, which travel in band.
      " ! capssetter join=true replace=false caps=\"" + preferenceCaps(offer_, *pt) +
      "\" ! capsfilter name=out caps=\"" + sendCaps(*pt) +
      "\" webrtcbin name=webrtc bundle-policy=max-bundle";
  logDebug("webrtc: pipeline " + desc);
  gst_->pipe = gst_parse_launch(desc.c_str(), &error);
  // gst_parse_launch can return a pipeline and an error together, and both cases count as failure.
  // A partial pipeline is released by ~Gst when refuse closes the session.
  if (!gst_->pipe || error) {
    if (error) logWarn(std::string("webrtc: pipeline: ") + error->message);
    g_clear_error(&error);
    gst_sdp_message_free(sdp);
    refuse({500, "WebRTC is not available"});
    return;
  }
  GstBus* bus = gst_element_get_bus(gst_->pipe);
  // The bus is not read anywhere here, so messages would pile up for as long as the session lives;
  // a flushing bus discards them.
  gst_bus_set_flushing(bus, TRUE);
  gst_object_unref(bus);
  // A viewer starts at a key frame (with its parameter sets in front): what comes before it
  // cannot be decoded and would only delay the picture.
  if (GstElement* parse = gst_bin_get_by_name(GST_BIN(gst_->pipe), "parse")) {
    GstPad* out = gst_element_get_static_pad(parse, "src");
    gst_pad_add_probe(
        out, GST_PAD_PROBE_TYPE_BUFFER,
        [](GstPad*, GstPadProbeInfo* info, gpointer) -> GstPadProbeReturn {
          GstBuffer* b = GST_PAD_PROBE_INFO_BUFFER(info);
          // Delta units are dropped until the first key frame arrives. REMOVE then lets that frame
          // pass and takes the probe away, so later frames are not inspected.
          if (GST_BUFFER_FLAG_IS_SET(b, GST_BUFFER_FLAG_DELTA_UNIT)) return GST_PAD_PROBE_DROP;
          return GST_PAD_PROBE_REMOVE;
        },
        nullptr, nullptr);
    gst_object_unref(out);
    gst_object_unref(parse);
  }
  gst_->src = gst_bin_get_by_name(GST_BIN(gst_->pipe), "src");
  {
    // Set here rather than in the description: its parameter sets are a quoted string.
    GstCaps* caps = gst_caps_from_string(sourceCaps(*track).c_str());
    if (caps) {
      g_object_set(gst_->src, "caps", caps, nullptr);
      gst_caps_unref(caps);
    }
  }
  gst_->webrtc = gst_bin_get_by_name(GST_BIN(gst_->pipe), "webrtc");
  gst_object_unref(gst_->src);     // the pipeline keeps them
  gst_object_unref(gst_->webrtc);  // alive until it is released
  link->webrtc = gst_->webrtc;

  // ICE: only the configured addresses, ports from the configured one upwards, keepalive checks
  // that notice a viewer that vanished.
  GObject* ice = nullptr;
  g_object_get(gst_->webrtc, "ice-agent", &ice, nullptr);
  if (ice) {
    // The range includes both ends: a first port of 8200 with a count of 100 gives 8200 to 8299. A
    // first port of 0 leaves the choice to the agent. Properties are looked up before use because
    // not every GStreamer version has them.
    if (settings_.firstPort != 0 &&
        g_object_class_find_property(G_OBJECT_GET_CLASS(ice), "min-rtp-port")) {
      g_object_set(ice, "min-rtp-port", guint(settings_.firstPort), "max-rtp-port",
                   guint(settings_.firstPort + settings_.portCount - 1), nullptr);
    }
    // UDP only: one port per viewer instead of two.
    if (g_object_class_find_property(G_OBJECT_GET_CLASS(ice), "ice-tcp")) {
      g_object_set(ice, "ice-tcp", FALSE, nullptr);
    }
    NiceAgent* agent = nullptr;
    if (g_object_class_find_property(G_OBJECT_GET_CLASS(ice), "agent")) {
      g_object_get(ice, "agent", &agent, nullptr);
    }
    if (agent) {
      for (const std::string& host : settings_.hosts) {
        NiceAddress addr;
        nice_address_init(&addr);
        if (nice_address_set_from_string(&addr, host.c_str())) {
          // Once libnice has been given local addresses it gathers on those alone, not on every
          // interface. Text that does not parse as an address is skipped.
          nice_agent_add_local_address(agent, &addr);
        }
      }
      g_object_set(agent, "keepalive-conncheck", TRUE, nullptr);
      g_object_unref(agent);
    }
    g_object_unref(ice);
  }

  // The sink pad, requested with its caps so that its transceiver has a kind and a codec the
  // offer's video section matches; it only sends.
  {
    GstCaps* caps = gst_caps_from_string(sendCaps(*pt).c_str());
    GstPadTemplate* templ =
        gst_element_class_get_pad_template(GST_ELEMENT_GET_CLASS(gst_->webrtc), "sink_%u");
    GstPad* sink = gst_element_request_pad(gst_->webrtc, templ, nullptr, caps);
    gst_caps_unref(caps);
    GstElement* out = gst_bin_get_by_name(GST_BIN(gst_->pipe), "out");
    GstPad* src = out ? gst_element_get_static_pad(out, "src") : nullptr;
    const bool linked = sink && src && gst_pad_link(src, sink) == GST_PAD_LINK_OK;
    GstWebRTCRTPTransceiver* trans = nullptr;
    if (sink) g_object_get(sink, "transceiver", &trans, nullptr);
    if (trans) {
      GstCaps* prefs = gst_caps_from_string(preferenceCaps(offer_, *pt).c_str());
      // Set before the offer is applied, because webrtcbin builds its answer from the
      // transceiver's direction and codec preferences.
      g_object_set(trans, "direction", GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_SENDONLY,
                   "codec-preferences", prefs, nullptr);
      if (prefs) gst_caps_unref(prefs);
      gst_object_unref(trans);
    }
    // These calls drop only the references taken in this block; the elements keep their pads, and
    // the link between the pads remains.
    if (src) gst_object_unref(src);
    if (out) gst_object_unref(out);
    if (sink) gst_object_unref(sink);
    if (!linked) {
      gst_sdp_message_free(sdp);
      refuse({500, "WebRTC is not available"});
      return;
    }
  }

  // Connected before the pipeline starts and the offer is applied, so that no candidate or state
  // change is missed.
  Gst::connect(gst_->webrtc, "notify::ice-gathering-state", G_CALLBACK(Gst::onGathering), link);
  Gst::connect(gst_->webrtc, "on-ice-candidate", G_CALLBACK(Gst::onCandidate), link);
  Gst::connect(gst_->webrtc, "notify::connection-state", G_CALLBACK(Gst::onConnectionState), link);
  Gst::connect(gst_->webrtc, "notify::ice-connection-state", G_CALLBACK(Gst::onIceState), link);

  // webrtcbin must have left the NULL state before it accepts a description, so this precedes the
  // offer.
  if (gst_element_set_state(gst_->pipe, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
    gst_sdp_message_free(sdp);
    refuse({500, "WebRTC is not available"});
    return;
  }
  // Takes over sdp, which is why it is not freed separately from here on.
  GstWebRTCSessionDescription* remote =
      gst_webrtc_session_description_new(GST_WEBRTC_SDP_TYPE_OFFER, sdp);
  g_signal_emit_by_name(gst_->webrtc, "set-remote-description", remote,
                        Gst::promise(link, Gst::onRemoteSet));
  gst_webrtc_session_description_free(remote);
}

void WebRTCSession::answered(std::string sdp) {
  // The session may have closed while this call was waiting in the I/O thread's queue.
  if (closed_ || answeredOk_) return;
  // Set before done runs: done may close the session at once, and close calls the end callback
  // only when this is true.
  answeredOk_ = true;
  if (stream_ && !subscribed_) {
    // Subscribing waits for the answer, so no packets are queued for a viewer whose negotiation
    // may still fail.
    stream_->subscribe(this);
    subscribed_ = true;
  }
  auto done = std::move(done_);
  done_ = nullptr;
  if (done) done(std::move(sdp), {});
}

void WebRTCSession::refuse(SessionRefusal r) {
  if (closed_) return;
  // Taken before close, which would otherwise report its own "session closed" with 500 in place of
  // this reason. After an answer done_ is already empty, and refuse just closes the session.
  auto done = std::move(done_);
  done_ = nullptr;
  const bool wasAnswered = answeredOk_;
  close();
  if (!wasAnswered && done) done(core::Error::New(r.reason), r);
}

void WebRTCSession::close() {
  if (closed_) return;
  // Set first, because the callbacks below can lead back into close.
  closed_ = true;
  if (registered_) {
    // The hub was given a plain pointer to this object, so it must let go of it before the object
    // is destroyed, and before the pipeline that packet writes to is gone.
    hub_.removeReader(path_, this);  // also unsubscribes
    registered_ = false;
  }
  subscribed_ = false;
  stream_.reset();
  // Waits for webrtcbin's threads to finish. Functions they have already posted still run later,
  // and find closed_ set or the session gone.
  gst_.reset();
  auto done = std::move(done_);
  done_ = nullptr;
  // Reached with a callback only when the session ends unanswered, for example when the server's
  // timer closes it; the viewer then gets the 500.
  if (done) done(core::Error::New("session closed"), {500, "session closed"});
  auto onEnd = std::move(onEnd_);
  onEnd_ = nullptr;
  // A session that was never answered has only its refusal to report, so the end callback is kept
  // for those that were.
  if (answeredOk_ && onEnd) onEnd();
}

}  // namespace zederez::relay

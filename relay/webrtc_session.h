// One WHEP viewer: a hub reader whose H.264 RTP is repacketised (never re-encoded) into a
// GStreamer webrtcbin that answers the browser's offer. GStreamer stays inside the .cpp.
//
// Threading: created, started, fed and closed on the relay's I/O thread. webrtcbin works on its
// own threads; what it reports comes back through `post`, which must queue the call onto the I/O
// thread (it may be called after close: the session then ignores it).
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "relay/hub.h"

namespace zederez::relay {

// The stream's H.264 track, as the camera or publisher describes it.
struct H264Track {
  size_t track = 0;
  int payloadType = 96;
  std::string fmtp;  // the track's a=fmtp parameters ("" when none)
};
// The first H.264 video track of a stream's description; none for other codecs.
std::optional<H264Track> findH264(std::string_view sdp);

// The offer's H.264 payload type a browser decodes best: packetization mode 1 and constrained
// baseline preferred, then any mode-1 H.264. None when the offer has no such codec.
std::optional<int> offerH264Payload(std::string_view offer);

// The answer without candidates whose address is not one of `allowed`.
std::string keepCandidates(std::string_view sdp, const std::vector<std::string>& allowed);

struct WebRTCSettings {
  uint16_t firstPort = 8189;       // ICE ports are taken from here upwards
  uint16_t portCount = 100;        // ... at most this many
  std::vector<std::string> hosts;  // addresses ICE listens on (loopback first)
};

// Why a session could not start: the HTTP status to answer and a short reason.
struct SessionRefusal {
  int status = 500;
  std::string reason;
};

class WebRTCSession : public Reader, public std::enable_shared_from_this<WebRTCSession> {
 public:
  using Post = std::function<void(std::function<void()>)>;
  WebRTCSession(Hub& hub, std::string path, std::string id, WebRTCSettings settings, Post post);
  ~WebRTCSession() override;

  // Registers on the path and answers `offer`; `done` runs on the I/O thread with the answer or
  // the refusal (a refused session has already closed itself). `onEnd` runs once when the
  // session ends for any reason after a successful answer.
  void start(const std::string& offer,
             std::function<void(core::Result<std::string>, SessionRefusal)> done,
             std::function<void()> onEnd);
  // Ends the session: leaves the hub, closes the connection. Idempotent.
  void close();

  const std::string& id() const { return id_; }
  const std::string& path() const { return path_; }
  bool closed() const { return closed_; }

  void streamReady(std::shared_ptr<Stream> stream) override;
  void streamGone() override;
  void packet(const Packet& p) override;

  struct Gst;

 private:
  void negotiate();
  void refuse(SessionRefusal r);
  void answered(std::string sdp);

  Hub& hub_;
  std::string path_, id_;
  WebRTCSettings settings_;
  Post post_;
  std::shared_ptr<Stream> stream_;
  bool registered_ = false;
  bool subscribed_ = false;
  bool closed_ = false;
  size_t track_ = 0;
  bool answeredOk_ = false;
  std::string offer_;
  std::function<void(core::Result<std::string>, SessionRefusal)> done_;
  std::function<void()> onEnd_;
  std::unique_ptr<Gst> gst_;
};

}  // namespace zederez::relay

// Live views: the browser's WebRTC offer goes to the relay's WHEP endpoint, and the relay streams
// the camera's video to the browser directly. This unit makes that request and ends the relay's
// session again (DELETE of its Location) when the command's lifetime ends or after 30 minutes.
//
//   media::LiveViews views(media::kRelayWHEPOrigin, relay->streamPassword());
//   auto answer = ZTRY(views.View(ctx, lifetime, "cam-1", offerSDP));
//   // answer: {"sdp":"v=0...","type":"answer"}
#pragma once

#include <memory>
#include <string>

#include "core/context.h"
#include "core/result.h"

namespace zederez::media {

extern const core::Error kLiveViewStart;  // "unable to start camera stream"
// "camera not ready or unsupported codec (media status %d)" carries this detail.
struct MediaStatus {
  int status = 0;
};

inline constexpr const char* kRelayWHEPOrigin = "http://127.0.0.1:18889";
inline constexpr size_t kViewAnswerLimit = 100000;
inline constexpr core::Duration kViewSessionBound = std::chrono::minutes(30);
inline constexpr core::Duration kViewRequestTimeout = std::chrono::seconds(12);

// The sessions of one relay. Thread-safe.
class LiveViews {
 public:
  // `origin` is the relay's WebRTC HTTP server; requests authenticate as "zederez-stream".
  LiveViews(std::string origin, std::string streamPassword);
  // Ends every session still open (its DELETE is sent) and joins the task that does so.
  ~LiveViews();
  LiveViews(const LiveViews&) = delete;
  LiveViews& operator=(const LiveViews&) = delete;

  // POSTs the offer to origin + "/" + camera id + "/whep". 201: the answer record, and the
  // session's Location is sent a DELETE when `lifetime` ends or 30 minutes pass, but only when it
  // resolves to the same host and port as the WHEP address. Another status: "camera not ready or
  // unsupported codec (media status %d)"; no answer at all: kLiveViewStart.
  core::Result<std::string> View(const core::Context& ctx, const core::Context& lifetime,
                                 const std::string& cameraId, const std::string& offer);

  // Sessions whose DELETE is still to come.
  size_t pending() const;

  struct State;

 private:
  std::shared_ptr<State> s_;
};

// The session address `location` (a Location header) resolved against `base` (an absolute
// http(s) URL); "" when it cannot be resolved or is not on the same host and port as `base`.
std::string sameHostLocation(const std::string& base, const std::string& location);

}  // namespace zederez::media

// One JPEG sent to a browser over a WebRTC data channel: the Zederez answers the browser's offer
// with its own peer connection (GStreamer webrtcbin), waits for the browser to open a data
// channel, and sends the picture in 16 KiB binary messages followed by the text "done".
//
//   media::FrameSessions sessions;                       // lives as long as the media manager
//   auto answer = ZTRY(sessions.frameAnswer(ctx, lifetime, jpeg, offerSDP));
//   // answer: {"type":"answer","sdp":"v=0..."} with every gathered candidate (no trickle ICE)
//
// The session outlives the call: it is closed when `lifetime` ends or 60 seconds after the
// answer, whichever comes first. Only host candidates are gathered (no STUN or TURN server).
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "core/context.h"
#include "core/result.h"

namespace zederez::media {

extern const core::Error kSnapshotUnavailable;   // "snapshot unavailable"
extern const core::Error kSnapshotSetupTimeout;  // "snapshot setup timed out"
extern const core::Error kSnapshotOffer;         // "invalid snapshot offer"

inline constexpr size_t kSnapshotMaxJPEG = 10u << 20;
inline constexpr size_t kSnapshotMessage = 16384;
inline constexpr uint64_t kSnapshotBufferedLimit = 256000;
inline constexpr core::Duration kSnapshotBufferedPoll = std::chrono::milliseconds(10);
inline constexpr core::Duration kSnapshotGathering = std::chrono::seconds(10);
inline constexpr core::Duration kSnapshotSessionLife = std::chrono::seconds(60);
// Offers are session descriptions of a few kilobytes; anything far larger is refused unparsed.
inline constexpr size_t kSnapshotMaxOffer = 64u << 10;

// The offer without its mDNS (".local") candidates: resolving them would ask the local network's
// multicast resolver, and the browser finds this side through the answer's host candidates.
std::string stripMDNSCandidates(std::string_view sdp);

// Every frame session answered by this object. Thread-safe.
class FrameSessions {
 public:
  // Session lives are measured on `clock`.
  explicit FrameSessions(core::Clock& clock = core::systemClock());
  // Closes every open session (data channel first, then the peer connection) and joins its task.
  ~FrameSessions();
  FrameSessions(const FrameSessions&) = delete;
  FrameSessions& operator=(const FrameSessions&) = delete;

  // Answers `offer` and sends `jpeg` over the first data channel the browser opens (any label).
  // An empty JPEG or one over 10 MiB is kSnapshotUnavailable before any peer connection exists.
  // Candidate gathering is bounded by 10 seconds (kSnapshotSetupTimeout) and by `ctx` (its error).
  // Returns the compact JSON record {"type":"answer","sdp":...}.
  core::Result<std::string> frameAnswer(const core::Context& ctx, const core::Context& lifetime,
                                        std::string jpeg, const std::string& offer);

  // Sessions whose peer connection still exists.
  size_t open() const;

  struct State;

 private:
  std::shared_ptr<State> s_;
};

}  // namespace zederez::media

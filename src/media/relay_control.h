// The media relay: one local relay process (MediaMTX, or any program that accepts the same
// configuration and control API) that holds the connection to each network camera and republishes
// it on loopback for the decoders. This unit starts and supervises it, writes its configuration
// and is the client of its control API.
//
//   auto relay = ZTRY(media::startMedia(runCtx, dataDir));   // ports, tools, config, readiness
//   media::MediaOptions o = media::mediaOptionsFromEnvironment();
//   o.ffmpeg = relay->ffmpeg();
//   o.relay = relay.get();
//   media::Media m(o);
//   ...
//   runCancel();             // the relay process is stopped and not restarted
//   relay->waitStopped();
//
// The relay program is MEDIAMTX_PATH, else "mediamtx" on the search path; ffmpeg is FFMPEG_PATH,
// else "ffmpeg".
#pragma once

#include <sys/types.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/result.h"
#include "media/input_source.h"
#include "media/media.h"
#include "platform/video_tools.h"

namespace zederez::media {

// Fixed local endpoints of the relay.
inline constexpr const char* kRelayRTSPAddress = "127.0.0.1:18554";
inline constexpr const char* kRelayAPIAddress = "127.0.0.1:19997";
inline constexpr const char* kRelayWebRTCAddress = "127.0.0.1:18889";
inline constexpr int kRelayICEPort = 18189;
inline constexpr const char* kRelayAPIUser = "zederez-api";
inline constexpr const char* kRelayStreamUser = "zederez-stream";
inline constexpr off_t kMediaLogLimit = 2 << 20;
inline constexpr int kReadinessAttempts = 30;
inline constexpr core::Duration kReadinessPause = std::chrono::milliseconds(200);
inline constexpr core::Duration kRelayAPITimeout = std::chrono::seconds(12);
inline constexpr core::Duration kRestartDelay = std::chrono::seconds(1);
inline constexpr core::Duration kRestartDelayMax = std::chrono::seconds(30);

using platform::kFfmpegMissing;             // "FFmpeg missing; install the Zederez media ..."
extern const core::Error kMediaMTXMissing;  // "MediaMTX missing; reinstall Zederez or ..."
extern const core::Error kMediaNotStarted;  // "MediaMTX did not start; inspect media.log"
extern const core::Error kRelayPathName;    // "invalid relay path name"

// A relay password: 32 random bytes as 64 lower-case hex digits.
std::string mediaSecret();

// The relay's whole configuration text. `hosts` are the additional WebRTC hosts, joined by ",".
std::string mediaConfigText(std::string_view hosts, std::string_view apiPassword,
                            std::string_view streamPassword);

// "127.0.0.1" followed by every private IPv4 address (10/8, 172.16/12, 192.168/16) of
// `interfaceAddresses` in their order, joined with ",". Other entries (IPv6, public, CGNAT,
// loopback, prefixes like "a/24" are read by their address) are left out.
std::string webrtcAdditionalHosts(const std::vector<std::string>& interfaceAddresses);

// Opens and at once closes a TCP listener on each "ip:port" in order; the first that cannot be
// opened gives "connector port %s is already in use; stop the other Zederez first".
core::Error checkPorts(const std::vector<std::string>& addresses);

// Replaces `path` with `text`, mode 0600 from before the first byte, through a temporary file
// in the same directory that is removed on every way out.
core::Error writeMediaConfig(const std::string& path, std::string_view text);

// A camera stream address a device reported: rtsp or rtsps with a host name and no fragment.
// Returns the URL's text, or "enter a valid rtsp:// or rtsps:// camera address" / "RTSP fragments
// are unsupported".
core::Result<std::string> validateRTSP(std::string_view address);

// "rtsp://zederez-stream:PASSWORD@127.0.0.1:18554/" + path (user information escaped as a URL's).
std::string relayStreamURL(std::string_view streamPassword, std::string_view path);

// The supervisor loop: waits for the current process (`waitCurrent`), then after 1 second starts
// a new one (`startNext`); a failed start is reported to `onRestartFailure` and retried after a
// delay doubled up to 30 seconds; a successful one resets the delay. Returns when `ctx` ends
// during a pause (the caller's `waitCurrent` must return once `ctx` has ended).
void keepRunning(const core::Context& ctx, const std::function<void()>& waitCurrent,
                 const std::function<core::Error()>& startNext,
                 const std::function<void(const core::Error&)>& onRestartFailure);

// What `startMedia` may be told instead of the fixed defaults (tests).
struct RelayOptions {
  std::vector<std::string> ports = {kRelayRTSPAddress, kRelayWebRTCAddress, kRelayAPIAddress};
  std::string apiOrigin = std::string("http://") + kRelayAPIAddress;
  // This computer's interface addresses; null lists the system's.
  InterfaceLister interfaces;
  // Restart failures ("media_restart"); null: the process's throttled runtime-failure log.
  std::function<void(const core::Error&)> onRestartFailure;
};

class MediaRelay;

// Starts the relay for `dataDir` under `ctx` (see the file comment). Fails, before anything is
// written, when a fixed port is busy or a tool is missing; fails with kMediaNotStarted when the
// relay does not answer within 30 probes. `ctx` bounds the relay's life.
core::Result<std::unique_ptr<MediaRelay>> startMedia(const core::Context& ctx,
                                                     const std::string& dataDir,
                                                     RelayOptions options = {});

// A running relay and its supervisor. Implements the relay side the media manager uses.
class MediaRelay final : public RelayControl {
 public:
  // Stops the relay (if still running), its supervisor and every test publisher, and joins them.
  ~MediaRelay() override;
  MediaRelay(const MediaRelay&) = delete;
  MediaRelay& operator=(const MediaRelay&) = delete;

  // One control-API request with Basic authentication as "zederez-api"; body JSON or "null".
  // A status of 300 or more gives "media configuration failed (%d)"; a transport failure is
  // returned as it came. Path names outside [A-Za-z0-9._~-] (and "." / "..") are refused with
  // kRelayPathName before anything is sent. Any task.
  core::Error api(const core::Context& ctx, const std::string& method, const std::string& path,
                  const std::optional<std::string>& body) override;
  std::string relayURL(const std::string& path) const override;
  // Called on the supervisor's task each time a replacement relay process (after a crash) answers
  // its control API, with the relay's context; not for the first process. The hook may call
  // `api`. Null removes it; setting waits for a call in progress, so after `nullptr` the previous
  // hook is never running.
  void onReplacementReady(std::function<void(const core::Context&)> hook);
  // Publishes the test pattern (or SIMULATOR_VIDEO_PATH, looped) into `url` with ffmpeg until
  // `streamCtx` ends or the relay is destroyed; restarted 1 second after it ends.
  void startTestPublisher(const core::Context& streamCtx, const std::string& url) override;

  // The ffmpeg program found at start.
  const std::string& ffmpeg() const;
  // The password of "zederez-stream" (readers, the publisher and live views).
  const std::string& streamPassword() const;
  // The relay program found at start.
  const std::string& program() const;
  // Process id of the current relay process (0 between processes).
  pid_t pid() const;
  // Blocks until the supervisor has ended (after the relay's context ended).
  void waitStopped();
  bool stopped() const;

  struct State;

 private:
  friend core::Result<std::unique_ptr<MediaRelay>> startMedia(const core::Context&,
                                                              const std::string&, RelayOptions);
  explicit MediaRelay(std::unique_ptr<State> s);
  std::unique_ptr<State> s_;
};

}  // namespace zederez::media

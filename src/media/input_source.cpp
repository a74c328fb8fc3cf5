/*
 * Turns a camera source string into an object that tells ffmpeg how to read that camera.
 * parseInputSource picks the kind from the text; network addresses pass through
 * parseNetworkSource, which moves a certificate pin from the URL fragment into its own field. An
 * RTSP source names its URL, a device source asks the media manager, and an HTTP source opens a
 * byte stream that pipeFeed copies into the decoder's standard input, where its ffmpeg options
 * expect it. The feed must be closed before its FeedPipe is destroyed, or the join waits until the
 * stream ends by itself.
 */
#include "media/input_source.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "core/json.h"
#include "core/process.h"
#include "core/text.h"
#include "diagnostics/diagnostics.h"

namespace zederez::media {

const core::Error kEndOfStream = core::Error::New("EOF");
const core::Error kRTSPSDirect =
    core::Error::New("RTSPS cameras are read through the verifying relay");

namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

bool lowerHex64(std::string_view s) {
  if (s.size() != 64) return false;
  for (char c : s) {
    if (!isDigit(c) && !(c >= 'a' && c <= 'f')) return false;
  }
  return true;
}

}  // namespace

// ---- network sources ----

core::Result<networkSource> parseNetworkSource(std::string_view text) {
  const core::Error& bad = diagnostics::kCameraAddress;
  // The explicit length 3 keeps the NUL in the set; read as a plain C string, the set would stop
  // before it.
  if (text.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos) return bad;
  auto parsed = parseUrl(text);
  if (!parsed.ok()) return bad;
  Url u = std::move(parsed).value();
  if (u.host.empty() || !u.opaque.empty()) return bad;
  if (u.scheme != "http" && u.scheme != "https" && u.scheme != "rtsp" && u.scheme != "rtsps") {
    return bad;
  }
  networkSource src{.u = std::move(u), .pin = ""};
  if (src.u.hasFragment && src.u.fragment.empty()) src.u.hasFragment = false;  // a bare "#"
  if (!src.u.hasFragment) return src;
  std::string_view frag = src.u.fragment;
  if (!frag.starts_with("tls-sha256=")) return bad;
  std::string pin;
  // 11 is the length of "tls-sha256=". Colons are dropped and letters lower-cased, so "AB:CD:..."
  // and "abcd..." give the same pin.
  for (char c : frag.substr(11)) {
    if (c != ':') pin += c;
  }
  pin = core::toLower(pin);
  // A pin on rtsp or http is refused: without TLS there is no certificate to compare it with.
  if (!lowerHex64(pin) || !src.secure()) return bad;
  // The URL keeps no fragment, so u.text() can go to ffmpeg and the relay as it is, and String()
  // adds the pin back.
  src.u.hasFragment = false;
  src.u.fragment.clear();
  src.pin = std::move(pin);
  return src;
}

core::Result<std::string> validateNetworkSource(std::string_view text) {
  return ZTRY(parseNetworkSource(text)).String();
}

std::string networkSource::String() const {
  std::string t = u.text();
  if (!pin.empty()) t += "#tls-sha256=" + pin;
  return t;
}

std::string networkSource::address() const {
  std::string port = u.port;
  if (port.empty()) {
    if (u.scheme == "rtsp") port = "554";
    if (u.scheme == "rtsps") port = "322";
    if (u.scheme == "http") port = "80";
    if (u.scheme == "https") port = "443";
  }
  // A colon in the host means IPv6, and brackets keep it apart from the port: rtsp with host
  // fe80::1 and no port gives "[fe80::1]:554".
  std::string host = u.host.find(':') != std::string::npos ? "[" + u.host + "]" : u.host;
  return host + ":" + port;
}

bool networkSource::secure() const { return u.scheme == "rtsps" || u.scheme == "https"; }
bool networkSource::http() const { return u.scheme == "http" || u.scheme == "https"; }

TLSSettings networkSource::tlsConfig() const {
  // The hook holds its own copies of host and pin, so it stays valid after this networkSource is
  // gone.
  std::string host = u.host, p = pin;
  return TLSSettings{.serverName = host, .verify = [host, p](const core::TlsPeer& peer) {
                       return verifyCamera(host, p, peer);
                     }};
}

core::Error networkSource::checkTLS(const core::Context& ctx) const {
  if (!secure()) return {};
  return handshake(ctx, tlsConfig());
}

// ---- input kinds ----

core::Result<std::vector<std::string>> rtspInput::Input(const core::Context&,
                                                        LocalCameraInputs*) const {
  // RelayConfig() still accepts such a source and passes the pin along as sourceFingerprint.
  if (src.u.scheme == "rtsps") return kRTSPSDirect;
  return std::vector<std::string>{"-rtsp_transport", "tcp", "-i", src.u.text()};
}

std::optional<RelayPathConfig> rtspInput::RelayConfig() const {
  RelayPathConfig c{{"source", src.u.text()}, {"rtspTransport", std::string("tcp")}};
  if (!src.pin.empty()) c["sourceFingerprint"] = src.pin;
  return c;
}

core::Result<FeedStream> mjpegInput::Feed(const core::Context& ctx) const {
  return src.openMJPEG(ctx);
}

core::Result<std::vector<std::string>> mjpegInput::Input(const core::Context&,
                                                         LocalCameraInputs*) const {
  // The stream from Feed() arrives on standard input, so pipe is the one protocol ffmpeg may open.
  // The minimal probing keeps it from holding frames back while it studies the stream, which is
  // why the format is named outright.
  return std::vector<std::string>{"-protocol_whitelist",
                                  "pipe",
                                  "-probesize",
                                  "32",
                                  "-analyzeduration",
                                  "0",
                                  "-fpsprobesize",
                                  "0",
                                  "-f",
                                  "mpjpeg",
                                  "-i",
                                  "pipe:0"};
}

// Stamps each frame with its wall-clock arrival. RTCTIME counts microseconds, so 2 seconds after
// the start with a time base of 1/25 the result is 2000000 / (0.04 * 1000000) = 50 ticks.
std::string mjpegInput::Prefilter() const { return "setpts=(RTCTIME-RTCSTART)/(TB*1000000)"; }

core::Result<std::vector<std::string>> deviceInput::Input(const core::Context& ctx,
                                                          LocalCameraInputs* media) const {
  if (media == nullptr) return diagnostics::kLocalCameraUnavailable;
  return media->localCameraInput(ctx, raw);
}

core::Result<std::vector<std::string>> mockInput::Input(const core::Context&,
                                                        LocalCameraInputs*) const {
  return std::vector<std::string>{"-f", "lavfi", "-i", "testsrc2=size=640x360"};
}

std::optional<RelayPathConfig> mockInput::RelayConfig() const {
  return RelayPathConfig{{"source", std::string("publisher")}};
}

core::Result<std::unique_ptr<InputSource>> parseInputSource(std::string_view text) {
  if (text == "mock") return std::unique_ptr<InputSource>(std::make_unique<mockInput>());
  if (text.starts_with("device-camera:")) {
    if (!lowerHex64(text.substr(14))) return diagnostics::kLocalCameraUnavailable;
    // The text is kept with its prefix, which localCameraInput expects and strips itself.
    return std::unique_ptr<InputSource>(std::make_unique<deviceInput>(std::string(text)));
  }
  networkSource src = ZTRY(parseNetworkSource(text));
  // parseNetworkSource lets through four schemes, so whatever is not http or https here is rtsp or
  // rtsps.
  if (src.http()) return std::unique_ptr<InputSource>(std::make_unique<mjpegInput>(src));
  return std::unique_ptr<InputSource>(std::make_unique<rtspInput>(src));
}

std::string relayConfigJSON(const RelayPathConfig& config) {
  nlohmann::json j = nlohmann::json::object();
  for (const auto& [k, v] : config) {
    if (const auto* s = std::get_if<std::string>(&v)) {
      j[k] = *s;
    } else {
      j[k] = std::get<bool>(v);
    }
  }
  // A camera's stream address may hold bytes that are not UTF-8.
  return core::dumpJSON(j);
}

core::Error cameraConnectionError(const core::Error& err) {
  if (err.ok()) return {};
  // List order decides when an error wraps several of these: a certificate problem is reported
  // ahead of a cancellation or timeout. The bare sentinel is returned, without the text of the
  // cause.
  for (const core::Error* s :
       {&diagnostics::kCameraCertificateChanged, &diagnostics::kCameraCertificateUntrusted,
        &diagnostics::kCameraDestinationBlocked, &diagnostics::kCameraRedirect, &core::kCancelled,
        &core::kDeadlineExceeded}) {
    if (core::is(err, *s)) return *s;
  }
  return diagnostics::kCameraUnavailable;
}

// ---- feeding the decoder ----

FeedPipe::FeedPipe(FeedPipe&&) noexcept = default;
FeedPipe& FeedPipe::operator=(FeedPipe&& other) noexcept {
  if (this != &other) {
    // Assigning over a running std::thread terminates the program, so the old copy is waited for
    // first.
    join();
    copier_ = std::move(other.copier_);
  }
  return *this;
}
FeedPipe::~FeedPipe() { join(); }
void FeedPipe::join() {
  if (copier_.joinable()) copier_.join();
}

core::Result<FeedPipe> pipeFeed(core::Process& decoder, ByteStream* feed) {
  // A decoder that exits while we write must give EPIPE, not end the program.
  static std::once_flag ignorePipe;
  // The setting holds for the whole process, not just for this thread.
  std::call_once(ignorePipe, [] { ::signal(SIGPIPE, SIG_IGN); });
  if (decoder.stdinFd() < 0) return core::Error::New("decoder has no standard input");
  // Duplicated before closeStdin() below closes the original. Close-on-exec matters: a child
  // process started later would otherwise inherit the write end, and the decoder would never see
  // its input end.
  int fd = ::fcntl(decoder.stdinFd(), F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return core::sysError("dup", errno);
  // Our copy is the only writer from now on: closing it is what ends the decoder's input.
  decoder.closeStdin();
  FeedPipe p;
  // The thread owns fd and closes it on both ways out, but only borrows feed, which must live
  // until the join.
  p.copier_ = std::thread([fd, feed] {
    std::string buf(32 << 10, '\0');
    for (;;) {
      auto n = feed->read(buf.data(), buf.size());
      // End of stream and failure both simply end the copy; neither is reported from here.
      if (!n.ok() || *n == 0) break;
      size_t off = 0;
      while (off < *n) {
        // A write may take only part of the data: if 4096 of 32768 bytes go out, the next round
        // sends the other 28672.
        ssize_t w = ::write(fd, buf.data() + off, *n - off);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) {
          ::close(fd);
          return;
        }
        off += static_cast<size_t>(w);
      }
    }
    ::close(fd);
  });
  return p;
}

}  // namespace zederez::media

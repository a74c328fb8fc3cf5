// Camera sources: the one source string a camera reaches us with, turned into an `InputSource`
// that knows how to hand the camera to ffmpeg, plus the safety rules for network cameras
// (accepted addresses, forbidden destinations of HTTP cameras, TLS trust and pinning).
//
//   auto src = ZTRY(media::parseInputSource("http://u:p@10.0.0.9/video"));
//   auto args = ZTRY(src->Input(ctx, &mediaManager));   // ffmpeg's input options
//   auto feed = ZTRY(src->Feed(ctx));                   // the MJPEG body, or null
//
// Sources are immutable values; any task may parse one anew.
#pragma once

#include <sys/socket.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include "core/context.h"
#include "core/http.h"
#include "core/result.h"
#include "core/url.h"

namespace zederez::core {
class Process;
}

namespace zederez::media {

// Reached the end of a byte stream (not a failure of its own; readers return it at the end).
extern const core::Error kEndOfStream;  // "EOF"
// Internal: an RTSPS camera may only be decoded through the relay, which verifies it.
extern const core::Error kRTSPSDirect;  // "RTSPS cameras are read through the verifying relay"

// Camera addresses are core URLs.
using core::parseUrl;
using core::Url;

// A byte stream read by one task and closed by its owner. `read` returns the count read, or
// kEndOfStream at the end, or the failure; it may block until data arrives. `close` may be called
// from another task while a `read` blocks (that read then fails); it is idempotent.
class ByteStream {
 public:
  virtual ~ByteStream() = default;
  virtual core::Result<size_t> read(char* buf, size_t n) = 0;
  virtual void close() = 0;
};
using FeedStream = std::unique_ptr<ByteStream>;

// TLS client settings for a camera: the server name to ask for and the hook that replaces the
// library's chain verification (it sees the presented chain, leaf first, in DER).
struct TLSSettings {
  std::string serverName;
  std::function<core::Error(const core::TlsPeer& peer)> verify;
};

// A parsed network camera address.
struct networkSource {
  Url u;            // never has a fragment
  std::string pin;  // "" or 64 lower-case hex digits (only for rtsps/https)

  // The URL text, then "#tls-sha256=" and the pin when one is set.
  std::string String() const;
  // "host:port" for dialling, the scheme's default port filled in, IPv6 hosts in brackets.
  std::string address() const;
  bool secure() const;  // rtsps, https
  bool http() const;    // http, https
  // Server name = host name; verification by `verifyCamera(host, pin, chain)`.
  TLSSettings tlsConfig() const;
  // Dials address() (10-second dial limit; HTTP(S) cameras through the destination guard), runs
  // the TLS handshake with `tls`, closes. The error is the first of certificate changed, not
  // trusted, destination blocked, redirect, cancelled, deadline exceeded that it wraps; anything
  // else is kCameraUnavailable.
  core::Error handshake(const core::Context& ctx, const TLSSettings& tls) const;
  // `handshake` with tlsConfig() for a secure address; ok for the others.
  core::Error checkTLS(const core::Context& ctx) const;
  // Opens the multipart MJPEG stream (mjpeg.cpp). The caller closes the returned stream.
  core::Result<FeedStream> openMJPEG(const core::Context& ctx) const;
};

// What a device source needs from the media manager: the ffmpeg input of a capture device.
class LocalCameraInputs {
 public:
  virtual ~LocalCameraInputs() = default;
  virtual core::Result<std::vector<std::string>> localCameraInput(const core::Context& ctx,
                                                                  const std::string& source) = 0;
};

// A relay path configuration: text keys to text or boolean values, sent as a JSON object.
using RelayConfigValue = std::variant<std::string, bool>;
using RelayPathConfig = std::map<std::string, RelayConfigValue>;
// The compact JSON object of a path configuration.
std::string relayConfigJSON(const RelayPathConfig& config);

// One camera source. The five operations of every kind.
class InputSource {
 public:
  virtual ~InputSource() = default;
  // The byte stream to write into the decoder's standard input, or null (only MJPEG has one).
  virtual core::Result<FeedStream> Feed(const core::Context& ctx) const = 0;
  // A physical capture device of this computer: one reader at a time, software decoding.
  virtual bool Hardware() const = 0;
  // ffmpeg's input options that describe and name the input. `media` may be null.
  virtual core::Result<std::vector<std::string>> Input(const core::Context& ctx,
                                                       LocalCameraInputs* media) const = 0;
  // A video filter that must run before ours, or "".
  virtual std::string Prefilter() const = 0;
  // The relay path configuration, or none when the source is not read through the relay.
  virtual std::optional<RelayPathConfig> RelayConfig() const = 0;
};

// Base of the kinds without a feed.
class directInput : public InputSource {
 public:
  core::Result<FeedStream> Feed(const core::Context&) const override { return FeedStream(); }
  std::string Prefilter() const override { return ""; }
};

class rtspInput final : public directInput {
 public:
  explicit rtspInput(networkSource src) : src(std::move(src)) {}
  bool Hardware() const override { return false; }
  core::Result<std::vector<std::string>> Input(const core::Context& ctx,
                                               LocalCameraInputs* media) const override;
  std::optional<RelayPathConfig> RelayConfig() const override;
  networkSource src;
};

class mjpegInput final : public InputSource {
 public:
  explicit mjpegInput(networkSource src) : src(std::move(src)) {}
  core::Result<FeedStream> Feed(const core::Context& ctx) const override;
  bool Hardware() const override { return false; }
  core::Result<std::vector<std::string>> Input(const core::Context& ctx,
                                               LocalCameraInputs* media) const override;
  std::string Prefilter() const override;
  std::optional<RelayPathConfig> RelayConfig() const override { return std::nullopt; }
  networkSource src;
};

class deviceInput final : public directInput {
 public:
  explicit deviceInput(std::string raw) : raw(std::move(raw)) {}
  bool Hardware() const override { return true; }
  core::Result<std::vector<std::string>> Input(const core::Context& ctx,
                                               LocalCameraInputs* media) const override;
  std::optional<RelayPathConfig> RelayConfig() const override { return std::nullopt; }
  std::string raw;
};

class mockInput final : public directInput {
 public:
  bool Hardware() const override { return false; }
  core::Result<std::vector<std::string>> Input(const core::Context& ctx,
                                               LocalCameraInputs* media) const override;
  std::optional<RelayPathConfig> RelayConfig() const override;
};

// "mock", "device-camera:<64 hex>", rtsp(s) or http(s) URLs. Errors: kLocalCameraUnavailable
// for a malformed device source, kCameraAddress for everything else.
core::Result<std::unique_ptr<InputSource>> parseInputSource(std::string_view text);
// The URL and pin of a network camera address, or kCameraAddress.
core::Result<networkSource> parseNetworkSource(std::string_view text);
// parseNetworkSource, then its String(): the normalised text.
core::Result<std::string> validateNetworkSource(std::string_view text);

// Lower-case hex SHA-256 of a certificate's DER bytes.
std::string certificatePin(std::string_view certDER);
// Accepts the chain when its leaf matches `pin` (compared in constant time) or, without a pin,
// when the system roots trust it for `serverName` (the rest of the chain as intermediates).
// Errors: kCameraCertificateUntrusted, kCameraCertificateChanged.
core::Error verifyCamera(const std::string& serverName, const std::string& pin,
                         const core::TlsPeer& peer);
// Trust on first use: for an unpinned secure address whose certificate the system does not
// trust, returns the address with the pin of the certificate presented now; otherwise the
// normalised address.
core::Result<std::string> pinCameraCertificate(const core::Context& ctx, std::string_view text);

// The destination guard of HTTP(S) cameras: `address` is "ip:port" ("[v6]:port" for IPv6) after
// resolution. Refuses loopback, unspecified, multicast, link-local and this computer's own
// interface addresses (and anything when the interfaces cannot be listed) with
// kCameraDestinationBlocked.
core::Error guardInputDestination(std::string_view network, std::string_view address);
// The same for a socket address (the HTTP client's per-connection hook).
core::Error guardSockaddr(const sockaddr* addr, socklen_t len);

// This computer's interface addresses (numeric, IPv4 or IPv6 without zone). Replaceable for
// tests; the default reads getifaddrs.
using InterfaceLister = std::function<core::Result<std::vector<std::string>>()>;
core::Result<std::vector<std::string>> systemInterfaceAddresses();
// Installs `lister` (null restores the system's) and returns the previous one.
InterfaceLister setInterfaceLister(InterfaceLister lister);

// Copies `feed` into the decoder's standard input on a task of its own until the feed ends or
// fails, then closes that input. The returned handle joins the task when destroyed (so the
// caller closes the feed first: that ends the copy). The caller closes the feed on every way
// out.
class FeedPipe {
 public:
  FeedPipe() = default;
  FeedPipe(FeedPipe&&) noexcept;
  FeedPipe& operator=(FeedPipe&&) noexcept;
  ~FeedPipe();
  void join();

 private:
  friend core::Result<FeedPipe> pipeFeed(core::Process& decoder, ByteStream* feed);
  std::thread copier_;
};
core::Result<FeedPipe> pipeFeed(core::Process& decoder, ByteStream* feed);

// Maps a failure of a camera connection to the error callers see: the first camera sentinel or
// context error it wraps, else kCameraUnavailable (wrapping the cause).
core::Error cameraConnectionError(const core::Error& err);

}  // namespace zederez::media

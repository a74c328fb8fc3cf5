/*
 * Builds the hub, the authenticator and whichever servers the configuration enables, all on one
 * I/O context. start() adds the configured paths first, then opens RTSP, RTSPS, WebRTC and the API
 * in that order; streams pass between the servers and the camera sources through the hub. stop()
 * shuts the servers before it empties the hub, and the destructor calls it too.
 */
#include "relay/relay.h"

#include "relay/api_server.h"
#include "relay/auth.h"
#include "relay/hub.h"
#include "relay/log.h"
#include "relay/net.h"
#include "relay/rtsp_server.h"
#include "relay/rtsp_source.h"
#include "relay/webrtc_server.h"

namespace zederez::relay {

// Declaration order matters: auth is built from the config member, and the servers, declared last,
// are destroyed before the hub, auth and tls they refer to.
struct Relay::Impl {
  Impl(asio::io_context& io, Config c)
      : io(io),
        config(std::move(c)),
        auth(config.users),
        hub([&io](const std::string& path, const PathConf& conf, SourceEvents ev) {
          return makeRtspSource(io, path, conf, std::move(ev));
        }),
        tls(asio::ssl::context::tls_server) {}

  asio::io_context& io;
  Config config;
  Authenticator auth;
  Hub hub;
  asio::ssl::context tls;
  std::unique_ptr<RtspServer> rtsp;
  std::unique_ptr<RtspServer> rtsps;
  std::unique_ptr<ApiServer> api;
  std::unique_ptr<WebRTCServer> webrtc;
};

Relay::Relay(asio::io_context& io, Config config)
    : impl_(std::make_unique<Impl>(io, std::move(config))) {}

Relay::~Relay() { stop(); }

core::Error Relay::start() {
  Impl& r = *impl_;
  for (const auto& [name, conf] : r.config.paths) ZCHECK(r.hub.addPath(name, conf));
  size_t queue = r.config.writeQueueSize;
  // "strict" opens only RTSPS, "no" only plain RTSP, and any other value both.
  if (r.config.rtsp && r.config.rtspEncryption != "strict") {
    r.rtsp = std::make_unique<RtspServer>(r.io, r.hub, r.auth, queue);
    ZCHECK(r.rtsp->listen(r.config.rtspAddress));
  }
  if (r.config.rtsp && r.config.rtspEncryption != "no") {
    ErrorCode ec;
    r.tls.use_certificate_chain_file(r.config.serverCert, ec);
    if (ec) return core::Error::New("cannot load the RTSPS certificate " + r.config.serverCert);
    r.tls.use_private_key_file(r.config.serverKey, asio::ssl::context::pem, ec);
    if (ec) return core::Error::New("cannot load the RTSPS key " + r.config.serverKey);
    r.rtsps = std::make_unique<RtspServer>(r.io, r.hub, r.auth, queue, &r.tls);
    ZCHECK(r.rtsps->listen(r.config.rtspsAddress));
  }
  if (r.config.webrtc) {
    WebRTCSettings s;
    s.firstPort = r.config.webrtcLocalUDPAddress.port;
    s.hosts = iceHosts(r.config.webrtcAdditionalHosts);
    r.webrtc = std::make_unique<WebRTCServer>(r.io, r.hub, r.auth, std::move(s));
    ZCHECK(r.webrtc->listen(r.config.webrtcAddress));
  }
  if (r.config.api) {
    r.api = std::make_unique<ApiServer>(r.io, r.hub, r.auth);
    // The API listener also serves the WebRTC routes, so the WebRTC server must exist by now.
    if (r.webrtc) r.api->setExtraRoutes(webrtcRoutes(*r.webrtc));
    ZCHECK(r.api->listen(r.config.apiAddress));
  }
  return {};
}

void Relay::stop() {
  Impl& r = *impl_;
  if (r.api) r.api->stop();
  if (r.webrtc) r.webrtc->stop();
  if (r.rtsp) r.rtsp->stop();
  if (r.rtsps) r.rtsps->stop();
  // list() returns copies, so deletePath can change the map during the loop.
  for (const PathInfo& p : r.hub.list()) r.hub.deletePath(p.name);
}

}  // namespace zederez::relay

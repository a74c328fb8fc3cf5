// The WHEP server: live views of relay paths for WebRTC viewers. POST /{path}/whep with an SDP
// offer (Basic credentials of a user that may read the path) answers 201 with the SDP answer and
// the session's Location; DELETE of that Location ends the session. Viewers of one path share its
// one stream in the hub. Runs on the relay's I/O thread.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "relay/api_server.h"
#include "relay/auth.h"
#include "relay/hub.h"
#include "relay/webrtc_session.h"

namespace boost::asio {
class io_context;
}

namespace zederez::relay {

// One live session as the control API lists it.
struct WebRTCSessionInfo {
  std::string id;
  std::string path;
};

class WebRTCServer {
 public:
  WebRTCServer(boost::asio::io_context& io, Hub& hub, const Authenticator& auth,
               WebRTCSettings settings);
  ~WebRTCServer();
  core::Error listen(const Endpoint& at);
  uint16_t port() const;
  // Stops accepting and ends every session.
  void stop();
  std::vector<WebRTCSessionInfo> sessions() const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

// The control API's listing of live sessions: GET /v3/webrtcsessions/list.
std::function<std::optional<ApiReply>(std::string_view, std::string_view)> webrtcRoutes(
    const WebRTCServer& server);

// The addresses ICE uses: loopback, then each additional host that is an IP address of its own.
std::vector<std::string> iceHosts(const std::vector<std::string>& additional);

}  // namespace zederez::relay

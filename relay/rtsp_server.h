// The RTSP (or RTSPS) listener: accepts connections and runs one RtspSession for each.
#pragma once

#include <memory>
#include <set>

#include "relay/auth.h"
#include "relay/hub.h"
#include "relay/net.h"

namespace zederez::relay {

class RtspSession;

class RtspServer {
 public:
  // `tls` (owned by the caller, outliving the server) makes it an RTSPS server.
  RtspServer(asio::io_context& io, Hub& hub, const Authenticator& auth, size_t queueLimit,
             asio::ssl::context* tls = nullptr);
  ~RtspServer();

  // Binds and starts accepting; the error names the address.
  core::Error listen(const Endpoint& at);
  uint16_t port() const;
  // Stops accepting and closes every session.
  void stop();

 private:
  void accept();

  Hub& hub_;
  const Authenticator& auth_;
  size_t queueLimit_;
  asio::ssl::context* tls_;
  tcp::acceptor acceptor_;
  asio::steady_timer retry_;
  std::set<std::shared_ptr<RtspSession>> sessions_;
  bool stopped_ = false;
};

// Opens a listening acceptor on `at`; shared by the RTSP and API servers.
core::Error listenOn(tcp::acceptor& acceptor, const Endpoint& at);

}  // namespace zederez::relay

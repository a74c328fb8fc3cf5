/*
 * Opens listening sockets and turns each accepted connection into an RtspSession over plain TCP,
 * or over TLS when a context was given. listen() starts a chain in which each accept handler
 * starts the next accept. The server's set holds a reference to each session until the session
 * reports itself done or stop() closes it.
 */
#include "relay/rtsp_server.h"

#include "relay/log.h"
#include "relay/rtsp_session.h"

namespace zederez::relay {

core::Error listenOn(tcp::acceptor& acceptor, const Endpoint& at) {
  ErrorCode ec;
  asio::ip::address addr = at.host.empty() ? asio::ip::address(asio::ip::address_v6::any())
                                           : asio::ip::make_address(at.host, ec);
  // Built before the address error is checked so that the message can quote it; "::1" with port
  // 8554 reads "[::1]:8554".
  std::string name = (at.host.find(':') != std::string::npos ? "[" + at.host + "]" : at.host) +
                     ":" + std::to_string(at.port);
  if (ec) return core::Error::New("invalid address " + name);
  tcp::endpoint ep(addr, at.port);
  acceptor.open(ep.protocol(), ec);
  // With no host the socket is IPv6, and this lets it take IPv4 clients too.
  if (!ec && at.host.empty()) acceptor.set_option(asio::ip::v6_only(false), ec);
  // Must precede bind; it lets a restarted relay bind while old connections linger in TIME_WAIT.
  if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor.bind(ep, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return core::Error::New("listen on " + name + ": " + ec.message());
  return {};
}

RtspServer::RtspServer(asio::io_context& io, Hub& hub, const Authenticator& auth, size_t queueLimit,
                       asio::ssl::context* tls)
    : hub_(hub), auth_(auth), queueLimit_(queueLimit), tls_(tls), acceptor_(io), retry_(io) {}

RtspServer::~RtspServer() { stop(); }

core::Error RtspServer::listen(const Endpoint& at) {
  ZCHECK(listenOn(acceptor_, at));
  accept();
  return {};
}

// Reports the port actually bound, which matters when port 0 let the system choose.
uint16_t RtspServer::port() const {
  ErrorCode ec;
  return acceptor_.local_endpoint(ec).port();
}

void RtspServer::accept() {
  acceptor_.async_accept([this](const ErrorCode& ec, tcp::socket socket) {
    if (stopped_) return;
    if (!ec) {
      std::unique_ptr<NetStream> s;
      if (tls_) {
        s = std::make_unique<TlsStream>(std::move(socket), *tls_);
      } else {
        s = std::make_unique<TcpStream>(std::move(socket));
      }
      auto session = std::make_shared<RtspSession>(
          std::move(s), hub_, auth_, queueLimit_, [this](RtspSession* done) {
            for (auto it = sessions_.begin(); it != sessions_.end(); ++it) {
              if (it->get() == done) {
                sessions_.erase(it);
                break;
              }
            }
          });
      sessions_.insert(session);
      session->start();
    } else if (ec == asio::error::operation_aborted) {
      return;
    } else {
      // Out of descriptors and the like: retry shortly instead of spinning.
      logWarn("rtsp: accept failed: " + ec.message());
      retry_.expires_after(std::chrono::milliseconds(200));
      retry_.async_wait([this](const ErrorCode& e) {
        if (!e && !stopped_) accept();
      });
      return;
    }
    // Rearmed only here or by the retry timer, so one accept is pending at a time.
    accept();
  });
}

void RtspServer::stop() {
  if (stopped_) return;
  stopped_ = true;
  ErrorCode ec;
  acceptor_.close(ec);
  retry_.cancel(ec);
  // Iterates over a copy because closing a session may run its done callback, which erases from
  // sessions_.
  auto sessions = sessions_;
  for (const auto& s : sessions) s->close();
  sessions_.clear();
}

}  // namespace zederez::relay

/*
 * Answers WHEP requests over HTTP and keeps the table of live WebRTC sessions. accept makes one
 * WhepConnection per socket, which reads a request, checks it with the authenticator, and starts a
 * session for a POST or closes one for a DELETE. A new session sits in the connection's pending_
 * until its answer arrives and then moves to the server's map, so it can outlive the connection
 * that asked for it. Asynchronous handlers keep the connection and Impl alive through shared
 * pointers, and stopped tells the accept and write handlers not to carry on.
 */
#include "relay/webrtc_server.h"

#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <map>
#include <nlohmann/json.hpp>
#include <set>

#include "core/random.h"
#include "relay/log.h"
#include "relay/net.h"
#include "relay/rtsp_server.h"

namespace zederez::relay {

namespace beast = boost::beast;
namespace http = beast::http;
using json = nlohmann::json;

namespace {

constexpr size_t kMaxOffer = 64 * 1024;
constexpr size_t kMaxHeader = 8 * 1024;
constexpr auto kRequestTimeout = std::chrono::seconds(10);
// A session that has not produced its answer by then is refused (a path whose on-demand camera
// never comes, a negotiation that stalls).
constexpr auto kAnswerTimeout = std::chrono::seconds(10);

// "/{path}/whep" or "/{path}/whep/{id}".
struct WhepTarget {
  std::string path;
  std::string id;  // empty for the POST target
};
std::optional<WhepTarget> parseTarget(std::string_view target) {
  // Without a query find returns npos, and substr then keeps the whole target.
  target = target.substr(0, target.find('?'));
  if (target.size() < 2 || target[0] != '/') return std::nullopt;
  target.remove_prefix(1);
  size_t slash = target.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  WhepTarget t{std::string(target.substr(0, slash)), ""};
  std::string_view rest = target.substr(slash + 1);
  // The path name ends at the first slash, so it is a single segment: "/cam/whep/ab" gives {"cam",
  // "ab"}, while "/a/b/whep" leaves "b/whep" here and is refused below.
  if (rest == "whep") return validPathName(t.path) ? std::optional(t) : std::nullopt;
  if (rest.rfind("whep/", 0) != 0) return std::nullopt;
  t.id = std::string(rest.substr(5));
  if (t.id.empty() || t.id.size() > 64 || !validPathName(t.path)) return std::nullopt;
  return t;
}

}  // namespace

std::vector<std::string> iceHosts(const std::vector<std::string>& additional) {
  std::vector<std::string> out = {"127.0.0.1"};
  for (const std::string& h : additional) {
    ErrorCode ec;
    auto addr = asio::ip::make_address(h, ec);
    if (ec || !addr.is_v4()) continue;  // host names and IPv6 are not listened on
    if (std::find(out.begin(), out.end(), h) == out.end()) out.push_back(h);
  }
  return out;
}

class WhepConnection;

struct WebRTCServer::Impl : std::enable_shared_from_this<WebRTCServer::Impl> {
  Impl(asio::io_context& io, Hub& h, const Authenticator& a, WebRTCSettings s)
      : io(io), acceptor(io), retry(io), hub(h), auth(a), settings(std::move(s)) {}
  void accept();

  asio::io_context& io;
  tcp::acceptor acceptor;
  asio::steady_timer retry;
  // A reference, like io and auth: all three must outlive this object, which pending handlers can
  // keep alive after the WebRTCServer itself is gone.
  Hub& hub;
  const Authenticator& auth;
  WebRTCSettings settings;
  std::set<std::shared_ptr<WhepConnection>> connections;
  // Holds answered sessions only; one that is still negotiating is in its connection's pending_.
  std::map<std::string, std::shared_ptr<WebRTCSession>> sessions;  // by id
  bool stopped = false;
};

class WhepConnection : public std::enable_shared_from_this<WhepConnection> {
 public:
  WhepConnection(tcp::socket s, std::shared_ptr<WebRTCServer::Impl> server)
      : stream_(std::move(s)), server_(std::move(server)), peer_(peerAddress(stream_.socket())) {}

  void read() {
    // A parser serves one message, so each request gets a new one. buffer_ is kept, because it may
    // already hold the first bytes of the next request.
    parser_.emplace();
    parser_->header_limit(kMaxHeader);
    parser_->body_limit(kMaxOffer);
    stream_.expires_after(kRequestTimeout);
    http::async_read(
        stream_, buffer_, *parser_,
        [self = shared_from_this()](beast::error_code ec, size_t) { self->onRead(ec); });
  }

  void close() {
    beast::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ec);
    stream_.close();
  }

 private:
  void onRead(beast::error_code ec) {
    if (ec) {
      // These three mean that the peer left, the socket was closed here, or the deadline passed,
      // so there is nobody to answer. Any other error gets a 400 and ends the connection, since
      // the start of a next request could not be found after a malformed one.
      if (ec != http::error::end_of_stream && ec != asio::error::operation_aborted &&
          ec != beast::error::timeout) {
        reply(400, "bad request", false);
        return;
      }
      finish();
      return;
    }
    const auto& req = parser_->get();
    keepAlive_ = req.keep_alive();
    const std::string rawTarget(req.target());
    auto target = parseTarget(rawTarget);
    if (!target) {
      reply(404, "not found");
      return;
    }
    std::string authorization(req[http::field::authorization]);
    std::string method(req.method_string());
    // Comes before the method and session checks, so a client that may not read the path gets the
    // same 401 whether or not the session id exists.
    if (!server_->auth.allow({method, rawTarget, authorization}, "", peer_, Action::Read,
                             target->path)) {
      // A first request without credentials is the normal way to obtain the challenge, so only
      // rejected credentials are logged.
      if (!authorization.empty()) logWarn("webrtc: authentication failed for " + peer_);
      reply(401, "authentication error", keepAlive_, true);
      return;
    }
    if (target->id.empty()) {
      if (req.method() != http::verb::post) {
        reply(405, "method not allowed");
        return;
      }
      std::string type(req[http::field::content_type]);
      if (type.rfind("application/sdp", 0) != 0) {
        reply(415, "the offer must be application/sdp");
        return;
      }
      startSession(target->path, req.body());
      return;
    }
    if (req.method() != http::verb::delete_) {
      reply(405, "method not allowed");
      return;
    }
    auto it = server_->sessions.find(target->id);
    // Access was checked for the path in the target, so an id that belongs to another path is
    // answered as unknown.
    if (it == server_->sessions.end() || it->second->path() != target->path) {
      reply(404, "session not found");
      return;
    }
    auto session = it->second;
    // Out of the map before close, which runs the end callback; that callback's own erase then
    // finds nothing to remove.
    server_->sessions.erase(it);
    session->close();
    reply(200, "");
  }

  void startSession(const std::string& path, const std::string& offer) {
    const std::string id = core::newUUID();
    asio::io_context& io = server_->io;
    auto session = std::make_shared<WebRTCSession>(
        server_->hub, path, id, server_->settings,
        [&io](std::function<void()> fn) { asio::post(io, std::move(fn)); });
    auto timer = std::make_shared<asio::steady_timer>(io);
    timer->expires_after(kAnswerTimeout);
    std::weak_ptr<WebRTCSession> weak = session;
    // Closing an unanswered session runs its answer callback with an error, and that sends the
    // refusal. The timer holds the session weakly, so it does not prolong its life.
    timer->async_wait([weak](const ErrorCode& ec) {
      if (ec) return;
      if (auto s = weak.lock()) s->close();
    });
    // Set before start, which may call the answer callback before it returns, for example when the
    // path has no stream; the callback clears it again.
    pending_ = session;
    std::weak_ptr<WebRTCServer::Impl> server = server_;
    // The answer callback holds both the connection and the session. The session in turn holds the
    // callback, and breaks that cycle by moving it out before calling it.
    session->start(
        offer,
        [self = shared_from_this(), session, timer, path, id](core::Result<std::string> answer,
                                                              SessionRefusal refusal) {
          timer->cancel();
          self->pending_.reset();
          if (!answer.ok()) {
            logInfo("webrtc: session refused on path " + path + ": " + refusal.reason);
            self->reply(refusal.status, refusal.reason);
            return;
          }
          // stop has already emptied the map, so a session added now would miss its close.
          if (self->server_->stopped) {
            session->close();
            self->reply(503, "relay stopping");
            return;
          }
          self->server_->sessions[id] = session;
          logInfo("webrtc: session " + id + " opened on path " + path);
          self->replyAnswer(*answer, "/" + path + "/whep/" + id);
        },
        [server, id] {
          // A strong pointer here would make a cycle: the server's map owns the session, and the
          // session owns this callback.
          if (auto s = server.lock()) s->sessions.erase(id);
          logInfo("webrtc: session " + id + " closed");
        });
  }

  void replyAnswer(const std::string& sdp, const std::string& location) {
    auto res = std::make_shared<http::response<http::string_body>>(http::status::created, 11);
    res->set(http::field::server, "zederez-relay");
    res->set(http::field::content_type, "application/sdp");
    res->set(http::field::location, location);
    res->body() = sdp;
    send(res);
  }

  void reply(int status, const std::string& text, bool keepAlive = true, bool challenge = false) {
    // Can only switch keep-alive off: the default argument does not override a client that asked
    // to close.
    keepAlive_ = keepAlive_ && keepAlive;
    auto res =
        std::make_shared<http::response<http::string_body>>(static_cast<http::status>(status), 11);
    res->set(http::field::server, "zederez-relay");
    if (challenge) res->set(http::field::www_authenticate, "Basic realm=\"relay\"");
    if (!text.empty()) {
      res->set(http::field::content_type, "application/json");
      res->body() = json{{"error", text}}.dump();
    }
    send(res);
  }

  void send(const std::shared_ptr<http::response<http::string_body>>& res) {
    res->keep_alive(keepAlive_);
    res->prepare_payload();
    // res is captured because the write refers to its body until it completes. Reading resumes
    // only after that, so a connection handles one request at a time.
    http::async_write(stream_, *res,
                      [self = shared_from_this(), res](beast::error_code ec, size_t) {
                        if (ec || !self->keepAlive_ || self->server_->stopped) {
                          self->finish();
                          return;
                        }
                        self->read();
                      });
  }

  void finish() {
    close();
    if (auto s = pending_) {
      // Cleared before the close, whose answer callback resets the same member; s keeps the
      // session alive meanwhile.
      pending_.reset();
      s->close();
    }
    // Drops the set's reference. The handler that called finish still holds one, so the object
    // lasts until that handler returns.
    server_->connections.erase(shared_from_this());
  }

  beast::tcp_stream stream_;
  beast::flat_buffer buffer_{kMaxHeader + kMaxOffer};
  std::optional<http::request_parser<http::string_body>> parser_;
  std::shared_ptr<WebRTCServer::Impl> server_;
  std::shared_ptr<WebRTCSession> pending_;  // the session being answered
  std::string peer_;
  bool keepAlive_ = true;
};

void WebRTCServer::Impl::accept() {
  acceptor.async_accept([self = shared_from_this()](const ErrorCode& ec, tcp::socket socket) {
    if (self->stopped || ec == asio::error::operation_aborted) return;
    if (!ec) {
      auto c = std::make_shared<WhepConnection>(std::move(socket), self);
      self->connections.insert(c);
      c->read();
      self->accept();
      return;
    }
    // Other errors, such as running out of file descriptors, can persist; the pause keeps the I/O
    // thread from spinning on them.
    self->retry.expires_after(std::chrono::milliseconds(200));
    self->retry.async_wait([self](const ErrorCode& e) {
      if (!e && !self->stopped) self->accept();
    });
  });
}

WebRTCServer::WebRTCServer(asio::io_context& io, Hub& hub, const Authenticator& auth,
                           WebRTCSettings settings)
    : impl_(std::make_shared<Impl>(io, hub, auth, std::move(settings))) {}

WebRTCServer::~WebRTCServer() { stop(); }

core::Error WebRTCServer::listen(const Endpoint& at) {
  ZCHECK(listenOn(impl_->acceptor, at));
  impl_->accept();
  return {};
}

uint16_t WebRTCServer::port() const {
  ErrorCode ec;
  // 0 when the acceptor is not open, because a failed lookup returns an empty endpoint.
  return impl_->acceptor.local_endpoint(ec).port();
}

void WebRTCServer::stop() {
  if (impl_->stopped) return;
  impl_->stopped = true;
  ErrorCode ec;
  impl_->acceptor.close(ec);
  impl_->retry.cancel(ec);
  auto connections = impl_->connections;
  for (const auto& c : connections) c->close();
  impl_->connections.clear();
  // Taken out of the map first: each close runs an end callback that erases from impl_->sessions,
  // which would otherwise change the map under this loop.
  auto sessions = std::move(impl_->sessions);
  impl_->sessions.clear();
  for (auto& [id, s] : sessions) s->close();
}

std::function<std::optional<ApiReply>(std::string_view, std::string_view)> webrtcRoutes(
    const WebRTCServer& server) {
  // Captures the server by reference, so the server must outlive the returned function. An empty
  // result means the path is not one this route handles.
  return [&server](std::string_view method, std::string_view path) -> std::optional<ApiReply> {
    if (path != "/v3/webrtcsessions/list") return std::nullopt;
    if (method != "GET") return ApiReply{405, json{{"error", "method not allowed"}}.dump()};
    json items = json::array();
    for (const WebRTCSessionInfo& s : server.sessions()) {
      items.push_back({{"id", s.id}, {"path", s.path}, {"state", "read"}});
    }
    return ApiReply{200,
                    json{{"pageCount", 1}, {"itemCount", items.size()}, {"items", items}}.dump()};
  };
}

std::vector<WebRTCSessionInfo> WebRTCServer::sessions() const {
  std::vector<WebRTCSessionInfo> out;
  for (const auto& [id, s] : impl_->sessions) out.push_back({id, s->path()});
  return out;
}

}  // namespace zederez::relay

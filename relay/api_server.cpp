/*
 * Serves a small JSON API over HTTP that lists the hub's paths and reads, adds or deletes their
 * configuration. After listen, an accept loop turns each connection into a session, which reads a
 * request, checks its credentials, offers it to the extra routes, falls back to handleApi, writes
 * the reply and reads again while the connection is kept alive. Server and sessions share one
 * Impl, which refers to the hub and authenticator without owning them, so both must outlive it.
 * Nothing here takes a lock, so handlers and calls to ApiServer must not run at the same time.
 */
#include "relay/api_server.h"

#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <nlohmann/json.hpp>
#include <set>

#include "core/json.h"
#include "relay/log.h"
#include "relay/net.h"
#include "relay/rtsp_server.h"
#include "relay/url.h"

namespace zederez::relay {

namespace beast = boost::beast;
namespace http = beast::http;
using json = nlohmann::json;

namespace {

constexpr size_t kMaxBody = 64 * 1024;
constexpr size_t kMaxHeader = 8 * 1024;
// Set when a read begins and not renewed for the reply, so it bounds the idle wait, the request
// and its answer together.
constexpr auto kRequestTimeout = std::chrono::seconds(10);

ApiReply errorReply(int status, const std::string& text) {
  return {status, core::dumpJSON(json{{"error", text}})};
}

// The source as the API shows it: never the camera's password.
std::string shownSource(const std::string& source) {
  auto url = parseUrl(source);
  if (!url.ok() || !url->hasUserInfo) return source;
  auto sep = source.find("://");
  auto at = source.find('@', sep + 3);
  std::string info = source.substr(sep + 3, at - sep - 3);
  // User info "user:pw" is cut to "user"; one without a colon holds no password and leaves the
  // source as it is.
  auto colon = info.find(':');
  if (colon == std::string::npos) return source;
  return source.substr(0, sep + 3) + info.substr(0, colon) + source.substr(at);
}

json confJson(const std::string& name, const PathConf& c) {
  json j{{"name", name},
         {"source", shownSource(c.source)},
         {"rtspTransport", c.rtspTransport},
         {"sourceOnDemand", c.sourceOnDemand}};
  if (!c.sourceFingerprint.empty()) j["sourceFingerprint"] = c.sourceFingerprint;
  return j;
}

// Collects and checks all fields in a local conf before touching the hub, so a body refused here
// changes nothing. Unknown fields are refused too, which exposes misspelt names.
ApiReply addPath(Hub& hub, const std::string& name, std::string_view body) {
  if (!validPathName(name)) return errorReply(400, "invalid path name");
  // With exceptions turned off, bad JSON comes back as a discarded value.
  json j = json::parse(body, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return errorReply(400, "body must be a JSON object");
  PathConf conf;
  for (const auto& [key, value] : j.items()) {
    if (key == "source" || key == "rtspTransport" || key == "sourceFingerprint") {
      if (!value.is_string()) return errorReply(400, key + " must be a string");
      std::string v = value.get<std::string>();
      if (key == "source") conf.source = v;
      if (key == "rtspTransport") conf.rtspTransport = v;
      if (key == "sourceFingerprint") conf.sourceFingerprint = v;
    } else if (key == "sourceOnDemand") {
      if (!value.is_boolean()) return errorReply(400, "sourceOnDemand must be a boolean");
      conf.sourceOnDemand = value.get<bool>();
    } else {
      return errorReply(400, "unknown field " + key);
    }
  }
  if (!j.contains("source")) return errorReply(400, "source is required");
  if (core::Error e = hub.addPath(name, conf); !e.ok()) return errorReply(400, e.text());
  logInfo("api: path " + name + " added");
  return {200, ""};
}

}  // namespace

ApiReply handleApi(Hub& hub, std::string_view method, std::string_view target,
                   std::string_view body) {
  std::string path(target.substr(0, target.find('?')));
  // Returns what follows the prefix, or none: the path /v3/config/paths/get/cam1 gives cam1. The
  // query string is already cut off.
  auto after = [&](std::string_view prefix) -> std::optional<std::string> {
    if (path.rfind(prefix, 0) != 0) return std::nullopt;
    return path.substr(prefix.size());
  };
  if (path == "/v3/paths/list") {
    if (method != "GET") return errorReply(405, "method not allowed");
    json items = json::array();
    for (const PathInfo& p : hub.list()) {
      json readers = json::array();
      // The hub gives only a number, so 3 readers become three equal objects.
      for (size_t i = 0; i < p.readers; ++i) readers.push_back({{"type", "rtspSession"}});
      json source = nullptr;
      if (!p.sourceType.empty()) source = {{"type", p.sourceType}, {"id", ""}};
      items.push_back({{"name", p.name},
                       {"confName", p.name},
                       {"source", source},
                       {"ready", p.ready},
                       {"tracks", json::array()},
                       {"bytesReceived", p.bytesReceived},
                       {"bytesSent", p.bytesSent},
                       {"readers", readers}});
    }
    // The whole list is one page, whatever the query asks for.
    return {200,
            core::dumpJSON(json{{"pageCount", 1}, {"itemCount", items.size()}, {"items", items}})};
  }
  if (auto name = after("/v3/config/paths/add/")) {
    if (method != "POST") return errorReply(405, "method not allowed");
    return addPath(hub, *name, body);
  }
  if (auto name = after("/v3/config/paths/get/")) {
    if (method != "GET") return errorReply(405, "method not allowed");
    auto conf = hub.pathConf(*name);
    if (!conf) return errorReply(404, "path configuration not found");
    return {200, core::dumpJSON(confJson(*name, *conf))};
  }
  if (auto name = after("/v3/config/paths/delete/")) {
    if (method != "DELETE") return errorReply(405, "method not allowed");
    if (!hub.deletePath(*name)) return errorReply(404, "path configuration not found");
    logInfo("api: path " + *name + " deleted");
    return {200, ""};
  }
  return errorReply(404, "not found");
}

class ApiSession;

// Held by shared_ptr so that handlers still pending after ApiServer is destroyed find valid state.
struct ApiServer::Impl : std::enable_shared_from_this<ApiServer::Impl> {
  Impl(asio::io_context& io, Hub& h, const Authenticator& a)
      : acceptor(io), retry(io), hub(h), auth(a) {}
  void accept();

  tcp::acceptor acceptor;
  asio::steady_timer retry;
  Hub& hub;
  const Authenticator& auth;
  std::set<std::shared_ptr<ApiSession>> sessions;
  std::function<std::optional<ApiReply>(std::string_view, std::string_view)> extra;
  bool stopped = false;
};

class ApiSession : public std::enable_shared_from_this<ApiSession> {
 public:
  // peer_ is read from the socket inside stream_, so stream_ must stay declared before it.
  ApiSession(tcp::socket s, std::shared_ptr<ApiServer::Impl> server)
      : stream_(std::move(s)), server_(std::move(server)), peer_(peerAddress(stream_.socket())) {}

  void read() {
    // A Beast parser serves one message, so each request gets a new one. buffer_ stays, as it may
    // already hold the start of the next request.
    parser_.emplace();
    parser_->header_limit(kMaxHeader);
    parser_->body_limit(kMaxBody);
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
    if (ec == http::error::end_of_stream || ec) {
      // A connection closed between requests, a timeout or our own close() ends the session
      // without an answer.
      if (ec && ec != http::error::end_of_stream && ec != asio::error::operation_aborted &&
          ec != beast::error::timeout) {
        // Oversized or malformed requests get an answer, then the connection ends.
        reply(400, core::dumpJSON(json{{"error", "bad request"}}), false);
        return;
      }
      finish();
      return;
    }
    const auto& req = parser_->get();
    std::string authorization(req[http::field::authorization]);
    std::string method(req.method_string());
    std::string target(req.target());
    // Checked before routing, so a caller without access gets 401 for unknown paths too.
    if (!server_->auth.allow({method, target, authorization}, "", peer_, Action::Api, "")) {
      // A first request without credentials is the normal start of HTTP authentication, so only
      // credentials that fail are logged.
      if (!authorization.empty()) logWarn("api: authentication failed for " + peer_);
      reply(401, core::dumpJSON(json{{"error", "authentication error"}}), req.keep_alive(), true);
      return;
    }
    std::optional<ApiReply> extra;
    // Extra routes come first and can take over a built-in path; none passes the request on to
    // handleApi.
    if (server_->extra) extra = server_->extra(method, target.substr(0, target.find('?')));
    ApiReply r = extra ? *extra : handleApi(server_->hub, method, target, req.body());
    reply(r.status, r.body, req.keep_alive());
  }

  void reply(int status, std::string body, bool keepAlive, bool challenge = false) {
    // The completion handler holds the response, because async_write needs it alive until the
    // write ends.
    auto res =
        std::make_shared<http::response<http::string_body>>(static_cast<http::status>(status), 11);
    res->set(http::field::server, "zederez-relay");
    if (!body.empty()) res->set(http::field::content_type, "application/json");
    if (challenge) res->set(http::field::www_authenticate, "Basic realm=\"relay\"");
    res->body() = std::move(body);
    res->keep_alive(keepAlive);
    res->prepare_payload();
    http::async_write(stream_, *res,
                      [self = shared_from_this(), res, keepAlive](beast::error_code ec, size_t) {
                        if (ec || !keepAlive) {
                          self->finish();
                          return;
                        }
                        // The next request is read only after this reply is written, so replies
                        // keep their order.
                        self->read();
                      });
  }

  void finish() {
    close();
    // Finds nothing when stop() has already emptied the set.
    auto it = server_->sessions.find(shared_from_this());
    if (it != server_->sessions.end()) server_->sessions.erase(it);
  }

  beast::tcp_stream stream_;
  beast::flat_buffer buffer_{kMaxHeader + kMaxBody};
  std::optional<http::request_parser<http::string_body>> parser_;
  std::shared_ptr<ApiServer::Impl> server_;
  std::string peer_;
};

void ApiServer::Impl::accept() {
  acceptor.async_accept([self = shared_from_this()](const ErrorCode& ec, tcp::socket socket) {
    // A connection accepted just as stop() ran is dropped here, not added to the emptied set.
    if (self->stopped || ec == asio::error::operation_aborted) return;
    if (!ec) {
      auto s = std::make_shared<ApiSession>(std::move(socket), self);
      self->sessions.insert(s);
      s->read();
      self->accept();
      return;
    }
    // Out of descriptors and the like: retry shortly instead of spinning.
    self->retry.expires_after(std::chrono::milliseconds(200));
    self->retry.async_wait([self](const ErrorCode& e) {
      if (!e && !self->stopped) self->accept();
    });
  });
}

ApiServer::ApiServer(asio::io_context& io, Hub& hub, const Authenticator& auth)
    : impl_(std::make_shared<Impl>(io, hub, auth)) {}

ApiServer::~ApiServer() { stop(); }

core::Error ApiServer::listen(const Endpoint& at) {
  ZCHECK(listenOn(impl_->acceptor, at));
  impl_->accept();
  return {};
}

void ApiServer::setExtraRoutes(
    std::function<std::optional<ApiReply>(std::string_view, std::string_view)> routes) {
  impl_->extra = std::move(routes);
}

uint16_t ApiServer::port() const {
  // Gives the port the system chose when listening on port 0; without an open socket the result is
  // 0.
  ErrorCode ec;
  return impl_->acceptor.local_endpoint(ec).port();
}

// A second call does nothing, so the destructor may follow an explicit stop().
void ApiServer::stop() {
  if (impl_->stopped) return;
  impl_->stopped = true;
  ErrorCode ec;
  impl_->acceptor.close(ec);
  impl_->retry.cancel(ec);
  auto sessions = impl_->sessions;
  for (const auto& s : sessions) s->close();
  // Breaks the ownership cycle, as sessions hold Impl and Impl holds sessions. Handlers cancelled
  // by close() still own their session until they have run.
  impl_->sessions.clear();
}

}  // namespace zederez::relay

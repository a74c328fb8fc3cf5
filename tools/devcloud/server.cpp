/*
 * Serves HTTP/1 with Boost.Beast and passes each request, stripped of library types, to one
 * Handler. HttpServer::start binds, queues the first accept and starts threads that all run the
 * same io_context. Each accepted socket becomes a Session on its own strand, so its callbacks
 * never overlap and its fields need no lock, while the handler may run for several sessions at
 * once. A session loops through header, body, handler and reply until the connection ends. An
 * oversized body also goes to the handler, but its connection is drained and closed after the
 * answer.
 */
#include "devcloud/server.h"

#include <boost/asio/dispatch.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/version.hpp>
#include <chrono>
#include <exception>
#include <optional>
#include <thread>
#include <vector>

#include "core/text.h"

namespace zederez::devcloud {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

constexpr auto kIdleTimeout = std::chrono::seconds(60);
constexpr size_t kHeaderLimit = 64u << 10;
// After refusing an oversized body, read and drop at most this much so that the client sees the
// answer instead of a reset connection.
constexpr size_t kDrainLimit = 16u << 20;
constexpr auto kDrainTimeout = std::chrono::seconds(5);

std::string_view view(beast::string_view s) { return {s.data(), s.size()}; }

// Each pending operation holds a shared_ptr to the session, which keeps it alive; once none is
// pending, it is destroyed. It must therefore be created through make_shared before run() is
// called.
class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(tcp::socket socket, std::shared_ptr<const Handler> handler, size_t bodyLimit)
      : stream_(std::move(socket)), handler_(std::move(handler)), bodyLimit_(bodyLimit) {}

  void run() {
    asio::dispatch(stream_.get_executor(),
                   beast::bind_front_handler(&Session::readHeader, shared_from_this()));
  }

 private:
  void readHeader() {
    // A parser handles one message, so each request gets a new one. buffer_ is kept, as it may
    // already hold the start of the next request.
    parser_.emplace();
    parser_->header_limit(kHeaderLimit);
    parser_->body_limit(bodyLimit_);
    stream_.expires_after(kIdleTimeout);
    http::async_read_header(stream_, buffer_, *parser_,
                            beast::bind_front_handler(&Session::onHeader, shared_from_this()));
  }

  void onHeader(beast::error_code ec, size_t) {
    // A declared length beyond the limit already fails the header read.
    if (ec == http::error::body_limit) return refuseBody();
    if (ec) return close();  // end of stream, time-out or a malformed request
    auto& head = parser_->get();
    auto length = parser_->content_length();
    if (length && *length > bodyLimit_) return refuseBody();
    // Such a client waits for this interim answer before it sends the body. The length test comes
    // first, so a body declared too large is refused instead of invited.
    if (beast::iequals(head[http::field::expect], "100-continue")) {
      auto cont = std::make_shared<http::response<http::empty_body>>(http::status::continue_,
                                                                     head.version());
      http::async_write(stream_, *cont,
                        [self = shared_from_this(), cont](beast::error_code wec, size_t) {
                          if (wec) return self->close();
                          self->readBody();
                        });
      return;
    }
    readBody();
  }

  void readBody() {
    stream_.expires_after(kIdleTimeout);
    http::async_read(stream_, buffer_, *parser_,
                     beast::bind_front_handler(&Session::onBody, shared_from_this()));
  }

  void onBody(beast::error_code ec, size_t) {
    // A chunked body declares no length, so passing the limit shows only while it is being read.
    if (ec == http::error::body_limit) return refuseBody();
    if (ec) return close();
    Request req = requestHead();
    req.body = std::move(parser_->get().body());
    respond(req, parser_->get().keep_alive());
  }

  Request requestHead() const {
    const auto& head = parser_->get();
    Request req;
    req.method = std::string(view(head.method_string()));
    std::string target(view(head.target()));
    // Without a '?' find returns npos and substr keeps the whole target; "/api/device/sync?x=1"
    // becomes "/api/device/sync".
    req.path = target.substr(0, target.find('?'));
    for (const auto& field : head) {
      req.headers.emplace_back(core::toLower(view(field.name_string())),
                               std::string(view(field.value())));
    }
    return req;
  }

  void refuseBody() {
    Request req = requestHead();
    req.bodyTooLarge = true;
    draining_ = true;
    // The connection cannot be reused: the unread rest of the body would be taken for the next
    // request.
    respond(req, false);
  }

  // Calls the handler on the server thread and writes its reply. The response is held by a
  // shared_ptr in the callback because async_write keeps only a reference to it.
  void respond(const Request& req, bool keepAlive) {
    Reply reply;
    try {
      reply = (*handler_)(req);
    } catch (const std::exception&) {
      reply = Reply{500, {{"Content-Type", "application/json"}}, R"({"error":"internal error"})"};
    }
    auto res = std::make_shared<http::response<http::string_body>>();
    res->version(parser_->get().version());
    res->result(static_cast<unsigned>(reply.status));
    res->set(http::field::server, "devcloud");
    // set replaces a field of the same name, so a reply may override Server, and of two equal
    // names the last one stays.
    for (auto& [name, value] : reply.headers) res->set(name, value);
    res->body() = std::move(reply.body);
    res->keep_alive(keepAlive);
    // Derives Content-Length from the body, so it must come after the body is set.
    res->prepare_payload();
    stream_.expires_after(kIdleTimeout);
    http::async_write(stream_, *res,
                      [self = shared_from_this(), res, keepAlive](beast::error_code ec, size_t) {
                        if (ec) return self->close();
                        if (self->draining_) return self->drain();
                        if (!keepAlive) return self->close();
                        self->readHeader();
                      });
  }

  // Half-closes and swallows what the client still sends, then closes.
  void drain() {
    beast::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
    // Set once for the whole drain and not renewed in drainOne, so a client that sends slowly is
    // cut off after five seconds in total.
    stream_.expires_after(kDrainTimeout);
    drainBuf_.resize(64u << 10);
    drainOne();
  }
  void drainOne() {
    stream_.async_read_some(asio::buffer(drainBuf_),
                            [self = shared_from_this()](beast::error_code ec, size_t n) {
                              self->drained_ += n;
                              if (ec || self->drained_ > kDrainLimit) return self->close();
                              self->drainOne();
                            });
  }

  void close() {
    beast::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
    stream_.close();
  }

  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  std::shared_ptr<const Handler> handler_;
  size_t bodyLimit_;
  std::optional<http::request_parser<http::string_body>> parser_;
  bool draining_ = false;
  std::vector<char> drainBuf_;
  size_t drained_ = 0;
};

}  // namespace

struct HttpServer::Impl {
  asio::io_context ioc;
  tcp::acceptor acceptor{ioc};
  std::shared_ptr<const Handler> handler;
  size_t bodyLimit = 0;
  std::vector<std::thread> threads;

  void accept() {
    acceptor.async_accept(asio::make_strand(ioc), [this](beast::error_code ec, tcp::socket s) {
      // Cancelling ends the loop. After another error no session is made, but accepting goes on.
      if (ec == asio::error::operation_aborted) return;
      if (!ec) std::make_shared<Session>(std::move(s), handler, bodyLimit)->run();
      accept();
    });
  }

  // Stops the io_context before joining, since the threads return only when run() does. They must
  // be gone before the members they use are destroyed.
  ~Impl() {
    ioc.stop();
    for (auto& t : threads) t.join();
  }
};

core::Result<std::unique_ptr<HttpServer>> HttpServer::start(const ServerOptions& options,
                                                            Handler handler) {
  auto impl = std::make_unique<Impl>();
  impl->handler = std::make_shared<const Handler>(std::move(handler));
  impl->bodyLimit = options.bodyLimit;
  beast::error_code ec;
  auto address = asio::ip::make_address(options.host, ec);
  if (ec) return core::Error::New("invalid listen address " + options.host);
  tcp::endpoint endpoint(address, options.port);
  impl->acceptor.open(endpoint.protocol(), ec);
  if (!ec) impl->acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) impl->acceptor.bind(endpoint, ec);
  if (!ec) impl->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    return core::Error::New("listen on " + options.host + ":" + std::to_string(options.port) +
                            ": " + ec.message());
  }
  // Must come before the threads start: with no work queued, run() would return at once and the
  // threads would end.
  impl->accept();
  int n = options.threads < 1 ? 1 : options.threads;
  for (int i = 0; i < n; ++i)
    impl->threads.emplace_back([io = &impl->ioc] {
      // A handler that throws must not take the whole server down with it.
      for (;;) {
        try {
          // Returns once the context is stopped. After an exception run() may be called again
          // without a restart, so the loop just resumes it.
          io->run();
          return;
        } catch (const std::exception&) {
        }
      }
    });
  return std::unique_ptr<HttpServer>(new HttpServer(std::move(impl)));
}

HttpServer::HttpServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
HttpServer::~HttpServer() = default;

// Asks the socket, so the answer is the port really bound even when options.port was 0.
uint16_t HttpServer::port() const { return impl_->acceptor.local_endpoint().port(); }

}  // namespace zederez::devcloud

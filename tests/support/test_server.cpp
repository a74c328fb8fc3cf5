/*
 * Serves HTTP/1.1 over blocking Asio sockets, with one thread accepting and one more per
 * connection. A connection thread loops over parsing a request, recording it, calling the handler
 * and answering, until either side ends it. The mutex mu guards the state the threads share: stop
 * flags, live descriptors, the connection list and the recorded requests. stop() sets the flag and
 * shuts the sockets down under that mutex, which unblocks the threads so they can be joined.
 */
#include "test_server.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/socket.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <condition_variable>
#include <list>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

namespace zederez::test {

namespace net = boost::asio;
namespace http = boost::beast::http;
using tcp = net::ip::tcp;

std::string TestRequest::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    // The sizes must match first because strncasecmp looks at k.size() characters only: without
    // the check, a header "Host" would match the name "Hostname".
    if (k.size() == name.size() && strncasecmp(k.data(), name.data(), k.size()) == 0) return v;
  }
  return "";
}

struct TestServer::Impl {
  TestServerOptions options;
  TestHandler handler;
  net::io_context io;
  std::unique_ptr<net::ssl::context> ssl;
  tcp::acceptor acceptor{io};
  int port = 0;
  std::thread acceptThread;

  struct Conn {
    std::thread thread;
    bool finished = false;  // guarded by mu
  };

  mutable std::mutex mu;
  std::condition_variable stopCv;     // signalled once stopping is set
  bool stopping = false;              // guarded by mu
  bool stopped = false;               // guarded by mu
  std::set<int> openFds;              // guarded by mu: live connection sockets, for shutdown
  // A list keeps its elements in place, and each connection thread holds a reference to its own
  // Conn while others are added or erased and while stop() swaps the list out.
  std::list<Conn> conns;              // guarded by mu
  std::vector<TestRequest> requests;  // guarded by mu
  size_t accepted = 0;                // guarded by mu

  bool isStopping() const {
    std::lock_guard lock(mu);
    return stopping;
  }

  // Waits `d`; false when the server began stopping.
  bool sleepFor(std::chrono::milliseconds d) {
    std::unique_lock lock(mu);
    // wait_for returns the predicate's value, so a stop that came before the wait also ends it at
    // once.
    return !stopCv.wait_for(lock, d, [&] { return stopping; });
  }

  void acceptLoop() {
    for (;;) {
      tcp::socket sock(io);
      boost::system::error_code ec;
      acceptor.accept(sock, ec);
      // Taken only after accept returns, so stop() can get the lock while accept blocks. stopping
      // is tested before ec because the shutdown itself makes accept fail.
      std::lock_guard lock(mu);
      if (stopping) return;
      if (ec) continue;
      // Reap connections that have ended so threads do not pile up in long tests.
      for (auto it = conns.begin(); it != conns.end();) {
        if (it->finished) {
          // finished is set under mu as the thread's last step, so this join cannot wait for a
          // thread that still needs the lock held here.
          it->thread.join();
          it = conns.erase(it);
        } else {
          ++it;
        }
      }
      ::fcntl(sock.native_handle(), F_SETFD, FD_CLOEXEC);
      int number = static_cast<int>(++accepted);
      openFds.insert(sock.native_handle());
      Conn& c = conns.emplace_back();
      // The new thread cannot mark itself finished before c.thread is assigned, because that takes
      // mu, which this loop still holds.
      c.thread = std::thread([this, &c, number, s = std::move(sock)]() mutable {
        runConnection(std::move(s), number);
        std::lock_guard lock(mu);
        c.finished = true;
      });
    }
  }

  void runConnection(tcp::socket sock, int number) {
    // Read now, since sock is empty once it has been moved into the TLS stream.
    int fd = sock.native_handle();
    if (ssl) {
      net::ssl::stream<tcp::socket> stream(std::move(sock), *ssl);
      boost::system::error_code ec;
      stream.handshake(net::ssl::stream_base::server, ec);
      if (!ec) serve(stream, number);
      forget(fd);
      // The socket closes with `stream` after the descriptor left openFds.
    } else {
      serve(sock, number);
      forget(fd);
    }
  }

  // Must run while the socket is still open. After the close the kernel may give the same number
  // to another file, and stop() would shut that one down.
  void forget(int fd) {
    std::lock_guard lock(mu);
    openFds.erase(fd);
  }

  // Connects a streaming callback to the socket. A failed send sticks: later writes return false
  // without trying again, and serve() leaves out the final chunk.
  class Writer final : public ChunkWriter {
   public:
    Writer(Impl& impl, std::function<bool(std::string_view)> send)
        : impl_(impl), send_(std::move(send)) {}
    bool write(std::string_view chunk) override {
      if (failed_ || impl_.isStopping()) return false;
      if (chunk.empty()) return true;  // an empty chunk would end the body
      failed_ = !send_(chunk);
      return !failed_;
    }
    bool sleep(std::chrono::milliseconds d) override { return impl_.sleepFor(d); }
    bool stopping() const override { return impl_.isStopping(); }
    bool failed() const { return failed_; }

   private:
    Impl& impl_;
    std::function<bool(std::string_view)> send_;
    bool failed_ = false;
  };

  template <class Stream>
  void serve(Stream& s, int number) {
    // Lives across requests, because a read may already pull in bytes of the next request, which
    // the following pass parses first.
    boost::beast::flat_buffer buf;
    for (;;) {
      boost::system::error_code ec;
      http::request_parser<http::string_body> parser;
      // 256u << 20 is 268435456 bytes; a longer body makes the read fail and ends the connection.
      parser.body_limit(256u << 20);
      http::read_header(s, buf, parser, ec);
      if (ec) return;
      auto expect = parser.get()[http::field::expect];
      // Such a client may hold its body back until it sees this interim reply, so the reply has to
      // go out between reading the head and reading the body.
      if (boost::beast::iequals(expect, "100-continue")) {
        static const char kContinue[] = "HTTP/1.1 100 Continue\r\n\r\n";
        net::write(s, net::buffer(kContinue, sizeof(kContinue) - 1), ec);
        if (ec) return;
      }
      if (!parser.is_done()) http::read(s, buf, parser, ec);
      if (ec) return;
      const auto& req = parser.get();

      TestRequest tr;
      tr.method = std::string(req.method_string());
      tr.target = std::string(req.target());
      for (const auto& f : req) tr.headers.emplace_back(f.name_string(), f.value());
      tr.body = req.body();
      tr.connection = number;
      {
        std::lock_guard lock(mu);
        // Recorded before the handler runs, so a client that has its answer finds its request in
        // requests().
        requests.push_back(tr);
      }
      TestResponse resp = handler(tr);
      if (resp.delay.count() > 0 && !sleepFor(resp.delay)) return;
      if (resp.closeWithoutAnswer || isStopping()) return;
      if (!resp.raw.empty()) {
        net::write(s, net::buffer(resp.raw), ec);
        return;
      }
      bool keepAlive = req.keep_alive();
      if (resp.stream) {
        http::response<http::empty_body> head;
        head.version(11);
        head.result(static_cast<unsigned>(resp.status));
        for (const auto& [k, v] : resp.headers) head.insert(k, v);
        head.chunked(true);
        head.keep_alive(keepAlive);
        http::response_serializer<http::empty_body> sr(head);
        http::write_header(s, sr, ec);
        if (ec) return;
        // The serializer sent only the head; from here each piece is framed as a chunk by hand.
        Writer w(*this, [&](std::string_view chunk) {
          boost::system::error_code wec;
          net::write(s, http::make_chunk(net::buffer(chunk.data(), chunk.size())), wec);
          return !wec;
        });
        resp.stream(w);
        // Returning without the last chunk lets the client see a cut-off body instead of a
        // complete one.
        if (w.failed() || isStopping()) return;
        net::write(s, http::make_chunk_last(), ec);
        if (ec) return;
      } else {
        http::response<http::string_body> res;
        res.version(11);
        res.result(static_cast<unsigned>(resp.status));
        bool hasLength = false;
        for (const auto& [k, v] : resp.headers) {
          res.insert(k, v);
          if (strcasecmp(k.c_str(), "Content-Length") == 0 ||
              strcasecmp(k.c_str(), "Transfer-Encoding") == 0) {
            hasLength = true;
          }
        }
        res.body() = std::move(resp.body);
        res.keep_alive(keepAlive);
        // prepare_payload would replace a Content-Length or Transfer-Encoding given by the
        // handler, so a handler can announce a length that differs from the body.
        if (!hasLength) res.prepare_payload();
        if (req.method() == http::verb::head) {
          // The head says how long the body would be; none follows.
          http::response_serializer<http::string_body> sr(res);
          http::write_header(s, sr, ec);
        } else {
          http::write(s, res, ec);
        }
        if (ec) return;
      }
      if (!keepAlive) return;
    }
  }
};

// A bad certificate, address or bind is rethrown as std::runtime_error before the accept thread
// exists, so there is nothing to join on failure.
TestServer::TestServer(const TestServerOptions& options, TestHandler handler)
    : impl_(std::make_unique<Impl>()) {
  impl_->options = options;
  impl_->handler = std::move(handler);
  try {
    if (options.tls) {
      impl_->ssl = std::make_unique<net::ssl::context>(net::ssl::context::tls_server);
      impl_->ssl->use_certificate_chain(net::buffer(options.certPem));
      impl_->ssl->use_private_key(net::buffer(options.keyPem), net::ssl::context::pem);
    }
    tcp::endpoint ep(net::ip::make_address(options.address), 0);
    impl_->acceptor.open(ep.protocol());
    ::fcntl(impl_->acceptor.native_handle(), F_SETFD, FD_CLOEXEC);
    impl_->acceptor.bind(ep);
    impl_->acceptor.listen(128);
    impl_->port = impl_->acceptor.local_endpoint().port();
  } catch (const std::exception& e) {
    throw std::runtime_error(std::string("test server: ") + e.what());
  }
  impl_->acceptThread = std::thread([impl = impl_.get()] { impl->acceptLoop(); });
}

TestServer::~TestServer() { stop(); }

// The order matters. The flag and the shutdowns share one lock, so a connection accepted meanwhile
// is either in openFds already or meets stopping. Once the accept thread is joined, conns can no
// longer grow. The connection threads are then joined without mu, which they need in order to
// finish. A second call returns at once.
void TestServer::stop() {
  std::list<Impl::Conn> conns;
  {
    std::lock_guard lock(impl_->mu);
    if (impl_->stopped) return;
    impl_->stopped = true;
    impl_->stopping = true;
    // Wakes the blocked accept and every blocked read or write.
    ::shutdown(impl_->acceptor.native_handle(), SHUT_RDWR);
    for (int fd : impl_->openFds) ::shutdown(fd, SHUT_RDWR);
  }
  impl_->stopCv.notify_all();
  impl_->acceptThread.join();
  {
    std::lock_guard lock(impl_->mu);
    conns.swap(impl_->conns);
  }
  for (auto& c : conns) c.thread.join();
  boost::system::error_code ec;
  impl_->acceptor.close(ec);
}

int TestServer::port() const { return impl_->port; }

std::string TestServer::url() const {
  std::string host = impl_->options.address;
  // An IPv6 address is put in brackets to keep its colons apart from the one before the port.
  if (host.find(':') != std::string::npos) host = "[" + host + "]";
  return std::string(impl_->options.tls ? "https://" : "http://") + host + ":" +
         std::to_string(impl_->port);
}

std::vector<TestRequest> TestServer::requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->requests;
}

size_t TestServer::connections() const {
  std::lock_guard lock(impl_->mu);
  return impl_->accepted;
}

}  // namespace zederez::test

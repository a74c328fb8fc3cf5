// A byte stream over plain TCP or TLS, so RTSP sessions and the camera client are written once
// for both. Internal to the relay (it carries Asio and OpenSSL headers).
#pragma once

#include <limits.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <cerrno>
#include <functional>
#include <memory>
#include <string>
#include <utility>  // before Asio: its awaitable header relies on std::exchange
#include <vector>

namespace zederez::relay {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using ErrorCode = boost::system::error_code;

// The peer's address as text ("" when unknown); an IPv4 peer on a dual-stack socket reads as IPv4.
inline std::string peerAddress(const tcp::socket& s) {
  ErrorCode ec;
  auto ep = s.remote_endpoint(ec);
  if (ec) return "";
  auto a = ep.address();
  if (a.is_v6() && a.to_v6().is_v4_mapped()) {
    return asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6()).to_string();
  }
  return a.to_string();
}

class NetStream {
 public:
  using Handler = std::function<void(const ErrorCode&, size_t)>;
  virtual ~NetStream() = default;
  virtual void readSome(asio::mutable_buffer buf, Handler h) = 0;
  virtual void write(const std::vector<asio::const_buffer>& bufs, Handler h) = 0;
  // Closes the connection at once; pending operations finish with an error.
  virtual void close() = 0;
  virtual tcp::socket& socket() = 0;
  virtual asio::awaitable<size_t> coReadSome(asio::mutable_buffer buf) = 0;
  virtual asio::awaitable<void> coWrite(asio::const_buffer buf) = 0;
};

class TcpStream : public NetStream {
 public:
  explicit TcpStream(tcp::socket s) : socket_(std::move(s)) {}
  void readSome(asio::mutable_buffer buf, Handler h) override {
    socket_.async_read_some(buf, std::move(h));
  }
  // Writes every buffer, up to IOV_MAX of them in one sendmsg (asio's async_write takes at most
  // 16 buffers or 64 KiB a call), waiting for the socket to take more when it is full. The
  // buffers must stay valid until `h` runs; `h` never runs inside this call. One write at a time.
  void write(const std::vector<asio::const_buffer>& bufs, Handler h) override {
    iov_.clear();
    for (const auto& b : bufs) {
      if (b.size() > 0) iov_.push_back({const_cast<void*>(b.data()), b.size()});
    }
    next_ = 0;
    written_ = 0;
    handler_ = std::move(h);
    ErrorCode ec;
    if (!socket_.native_non_blocking()) socket_.native_non_blocking(true, ec);
    if (ec) return finish(ec);
    sendMore();
  }
  void close() override {
    ErrorCode ec;
    socket_.shutdown(tcp::socket::shutdown_both, ec);
    socket_.close(ec);
  }
  tcp::socket& socket() override { return socket_; }
  asio::awaitable<size_t> coReadSome(asio::mutable_buffer buf) override {
    co_return co_await socket_.async_read_some(buf, asio::use_awaitable);
  }
  asio::awaitable<void> coWrite(asio::const_buffer buf) override {
    co_await asio::async_write(socket_, buf, asio::use_awaitable);
  }

 private:
  void sendMore() {
    while (next_ < iov_.size()) {
      msghdr msg{};
      msg.msg_iov = iov_.data() + next_;
      msg.msg_iovlen = std::min<size_t>(iov_.size() - next_, IOV_MAX);
      const ssize_t n = ::sendmsg(socket_.native_handle(), &msg, MSG_NOSIGNAL);
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
          // The handler (which holds the session, and so this stream) keeps `this` alive.
          socket_.async_wait(tcp::socket::wait_write, [this](const ErrorCode& ec) {
            if (ec) return finish(ec);
            sendMore();
          });
          return;
        }
        return finish(ErrorCode(errno, boost::system::system_category()));
      }
      written_ += static_cast<size_t>(n);
      for (size_t left = static_cast<size_t>(n); left > 0;) {
        iovec& v = iov_[next_];
        if (left >= v.iov_len) {
          left -= v.iov_len;
          ++next_;
        } else {
          v.iov_base = static_cast<char*>(v.iov_base) + left;
          v.iov_len -= left;
          left = 0;
        }
      }
    }
    finish({});
  }
  // Runs the handler from the executor, never from inside write().
  void finish(const ErrorCode& ec) {
    asio::post(socket_.get_executor(),
               [h = std::move(handler_), ec, n = written_]() mutable { h(ec, n); });
  }

  tcp::socket socket_;
  std::vector<iovec> iov_;
  size_t next_ = 0, written_ = 0;
  Handler handler_;
};

class TlsStream : public NetStream {
 public:
  TlsStream(tcp::socket s, asio::ssl::context& ctx) : stream_(std::move(s), ctx) {}
  asio::ssl::stream<tcp::socket>& tls() { return stream_; }
  void readSome(asio::mutable_buffer buf, Handler h) override {
    stream_.async_read_some(buf, std::move(h));
  }
  // The buffers are laid out together first: TLS writes one buffer a record, and packets are
  // far smaller than a record.
  void write(const std::vector<asio::const_buffer>& bufs, Handler h) override {
    gathered_.clear();
    for (const auto& b : bufs) gathered_.append(static_cast<const char*>(b.data()), b.size());
    asio::async_write(stream_, asio::buffer(gathered_), std::move(h));
  }
  void close() override {
    ErrorCode ec;
    stream_.lowest_layer().shutdown(tcp::socket::shutdown_both, ec);
    stream_.lowest_layer().close(ec);
  }
  tcp::socket& socket() override { return stream_.next_layer(); }
  asio::awaitable<size_t> coReadSome(asio::mutable_buffer buf) override {
    co_return co_await stream_.async_read_some(buf, asio::use_awaitable);
  }
  asio::awaitable<void> coWrite(asio::const_buffer buf) override {
    co_await asio::async_write(stream_, buf, asio::use_awaitable);
  }

 private:
  asio::ssl::stream<tcp::socket> stream_;
  std::string gathered_;
};

}  // namespace zederez::relay

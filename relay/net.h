// A byte stream over plain TCP or TLS, so RTSP sessions and the camera client are written once
// for both. Internal to the relay (it carries Asio and OpenSSL headers).
#pragma once

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <functional>
#include <memory>
#include <utility>  // before Asio: its awaitable header relies on std::exchange
#include <vector>

namespace zederez::relay {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using ErrorCode = boost::system::error_code;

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
  void write(const std::vector<asio::const_buffer>& bufs, Handler h) override {
    asio::async_write(socket_, bufs, std::move(h));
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
  tcp::socket socket_;
};

class TlsStream : public NetStream {
 public:
  TlsStream(tcp::socket s, asio::ssl::context& ctx) : stream_(std::move(s), ctx) {}
  asio::ssl::stream<tcp::socket>& tls() { return stream_; }
  void readSome(asio::mutable_buffer buf, Handler h) override {
    stream_.async_read_some(buf, std::move(h));
  }
  void write(const std::vector<asio::const_buffer>& bufs, Handler h) override {
    asio::async_write(stream_, bufs, std::move(h));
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
};

}  // namespace zederez::relay

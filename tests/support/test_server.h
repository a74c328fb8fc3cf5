// A threaded HTTP/1.1 server on loopback for tests: plain or TLS, port 0, one thread per
// connection, keep-alive, every request recorded.
//
//   test::TestServer server([](const test::TestRequest& req) {
//     if (req.target == "/api/device/time") return test::TestResponse{.body = "{}"};
//     return test::TestResponse{.status = 404};
//   });
//   auto resp = core::httpDo(ctx, {.url = server.url() + "/api/device/time"});
//   EXPECT_EQ(server.requests().size(), 1u);
//
// A streamed (chunked) response:
//
//   test::TestResponse r;
//   r.stream = [](test::ChunkWriter& w) {
//     while (w.write("frame\n")) if (!w.sleep(std::chrono::milliseconds(20))) break;
//   };
//
// The handler runs on the connection's thread, possibly several at once: guard shared state.
// Destroying the server closes the listener and every connection and joins every thread.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zederez::test {

struct TestRequest {
  std::string method{};
  std::string target{};  // as sent: path and query
  std::vector<std::pair<std::string, std::string>> headers{};
  std::string body{};
  int connection = 0;  // 1-based number of the connection it came on
  // First header with this name (any letter case); "" when missing.
  std::string header(std::string_view name) const;
};

// Given to a streaming response: writes chunks until the client goes away or the server stops.
class ChunkWriter {
 public:
  virtual ~ChunkWriter() = default;
  // Sends one chunk; false when the client is gone or the server is stopping.
  virtual bool write(std::string_view chunk) = 0;
  // Waits up to `d`; false when the server is stopping (return then).
  virtual bool sleep(std::chrono::milliseconds d) = 0;
  virtual bool stopping() const = 0;
};

struct TestResponse {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers{};
  std::string body{};
  // When set, the body is sent chunked by this callback (`body` is ignored); the response ends
  // when it returns.
  std::function<void(ChunkWriter&)> stream{};
  // Waits this long before answering (ended early when the server stops).
  std::chrono::milliseconds delay{0};
  // Closes the connection without answering.
  bool closeWithoutAnswer = false;
  // When not empty, these bytes are written as the whole reply, then the connection closes.
  std::string raw{};
};

using TestHandler = std::function<TestResponse(const TestRequest&)>;

struct TestServerOptions {
  std::string address = "127.0.0.1";
  bool tls = false;
  std::string certPem{};  // server certificate (chain allowed), PEM; required with tls
  std::string keyPem{};
};

class TestServer {
 public:
  // Starts listening on `options.address`, port 0. Throws std::runtime_error when it cannot.
  explicit TestServer(TestHandler handler) : TestServer(TestServerOptions{}, std::move(handler)) {}
  TestServer(const TestServerOptions& options, TestHandler handler);
  ~TestServer();
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  int port() const;
  // "http://127.0.0.1:PORT" or "https://...", without a trailing slash.
  std::string url() const;
  // Copies of every request received so far, in arrival order.
  std::vector<TestRequest> requests() const;
  size_t connections() const;  // connections accepted so far
  // Closes the listener and every connection and joins the threads (the destructor does this).
  void stop();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace zederez::test

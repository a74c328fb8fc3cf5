// A small blocking RTSP client over TCP for the relay's tests and load program: raw requests,
// interleaved frames both ways, Basic credentials.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "core/encoding.h"
#include "relay/auth.h"
#include "relay/rtsp_message.h"

namespace zederez::relay::testing {

class RtspClient {
 public:
  RtspClient() = default;
  RtspClient(const RtspClient&) = delete;
  RtspClient& operator=(const RtspClient&) = delete;
  ~RtspClient() { close(); }

  // Connects to 127.0.0.1:port; `recvBuffer` > 0 shrinks the receive buffer first (slow readers).
  bool connect(int port, int recvBuffer = 0) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return false;
    if (recvBuffer > 0) setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &recvBuffer, sizeof recvBuffer);
    int one = 1;
    setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  void setBasic(const std::string& user, const std::string& pass) {
    authorization_ = "Basic " + core::base64Encode(user + ":" + pass);
  }

  bool sendAll(std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

  // Sends a request and waits (up to `timeout`) for its response, skipping frames.
  std::optional<RtspMessage> request(const std::string& method, const std::string& uri,
                                     std::vector<std::pair<std::string, std::string>> headers = {},
                                     const std::string& body = "",
                                     std::chrono::milliseconds timeout = std::chrono::seconds(15)) {
    if (!authorization_.empty()) headers.emplace_back("Authorization", authorization_);
    if (!session_.empty()) headers.emplace_back("Session", session_);
    if (!body.empty()) headers.emplace_back("Content-Type", "application/sdp");
    if (!sendAll(formatRequest(method, uri, ++cseq_, headers, body))) return std::nullopt;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      auto kind = parser_.next();
      if (kind == RtspParser::Kind::Error) return std::nullopt;
      if (kind == RtspParser::Kind::Message && parser_.message().response) {
        RtspMessage m = parser_.message();
        std::string s = m.header("Session");
        if (!s.empty()) session_ = s.substr(0, s.find(';'));
        return m;
      }
      if (kind != RtspParser::Kind::NeedMore) continue;
      if (!fill(deadline)) return std::nullopt;
    }
  }

  // The next interleaved frame, or nullopt on close / time-out.
  std::optional<InterleavedFrame> readFrame(std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      auto kind = parser_.next();
      if (kind == RtspParser::Kind::Error) return std::nullopt;
      if (kind == RtspParser::Kind::Frame) return parser_.frame();
      if (kind != RtspParser::Kind::NeedMore) continue;
      if (!fill(deadline)) return std::nullopt;
    }
  }

  // True when the peer closed the connection within `timeout` (data before the end is skipped).
  bool closedWithin(std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    char buf[65536];
    for (;;) {
      int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                      deadline - std::chrono::steady_clock::now())
                                      .count());
      if (left <= 0) return false;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, left) <= 0) continue;
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) return true;
    }
  }

  bool sendFrame(uint8_t channel, std::string_view payload) {
    auto h = frameHeader(channel, payload.size());
    std::string out(h.begin(), h.end());
    out += payload;
    return sendAll(out);
  }

  int fd() const { return fd_; }

 private:
  bool fill(std::chrono::steady_clock::time_point deadline) {
    int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                    deadline - std::chrono::steady_clock::now())
                                    .count());
    if (left <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, left) <= 0) return false;
    char* buf = parser_.prepare(65536);
    ssize_t n = ::recv(fd_, buf, 65536, 0);
    if (n <= 0) return false;
    parser_.commit(static_cast<size_t>(n));
    return true;
  }

  int fd_ = -1;
  unsigned cseq_ = 0;
  std::string authorization_;
  std::string session_;
  RtspParser parser_;
};

// A one-track description for raw publishers.
inline std::string testSdp() {
  return "v=0\r\no=- 0 0 IN IP4 127.0.0.1\r\ns=test\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n"
         "m=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\na=control:streamid=0\r\n";
}

// Publishes a one-track stream on `path`; false when any step is refused.
inline bool startPublishing(RtspClient& c, int port, const std::string& path) {
  std::string url = "rtsp://127.0.0.1:" + std::to_string(port) + "/" + path;
  auto a = c.request("ANNOUNCE", url, {}, testSdp());
  if (!a || a->status != 200) return false;
  auto s = c.request("SETUP", url + "/streamid=0",
                     {{"Transport", "RTP/AVP/TCP;unicast;interleaved=0-1;mode=record"}});
  if (!s || s->status != 200) return false;
  auto r = c.request("RECORD", url);
  return r && r->status == 200;
}

// Reads `path` (DESCRIBE, SETUP of track 0, PLAY); the status of the first refused step, or 200.
inline int startReading(RtspClient& c, int port, const std::string& path) {
  std::string url = "rtsp://127.0.0.1:" + std::to_string(port) + "/" + path;
  auto d = c.request("DESCRIBE", url, {{"Accept", "application/sdp"}});
  if (!d) return -1;
  if (d->status != 200) return d->status;
  auto s = c.request("SETUP", url + "/trackID=0",
                     {{"Transport", "RTP/AVP/TCP;unicast;interleaved=0-1"}});
  if (!s) return -1;
  if (s->status != 200) return s->status;
  auto p = c.request("PLAY", url);
  if (!p) return -1;
  return p->status;
}

}  // namespace zederez::relay::testing

// RTSP/1.0 messages and interleaved binary frames on one TCP byte stream, parsed incrementally
// with bounded sizes. Used by both the relay's server sessions and its camera client.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zederez::relay {

struct RtspMessage {
  bool response = false;
  std::string method;  // requests
  std::string uri;
  int status = 0;  // responses
  std::string reason;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // First header of this name (any letter case), or "".
  std::string header(std::string_view name) const;
  // Every header of this name, in order.
  std::vector<std::string> headers_named(std::string_view name) const;
};

// One '$'-framed packet: the channel byte and the payload (shared, so a relayed packet is never
// copied per reader).
struct InterleavedFrame {
  uint8_t channel = 0;
  std::shared_ptr<const std::string> data;
};

inline constexpr size_t kMaxHeadBytes = 16 * 1024;
inline constexpr size_t kMaxBodyBytes = 64 * 1024;
inline constexpr size_t kMaxHeaders = 64;

class RtspParser {
 public:
  enum class Kind { NeedMore, Message, Frame, Error };

  // Space to read into (at least `n` bytes); call commit with what was actually read.
  char* prepare(size_t n);
  void commit(size_t n);
  // Appends bytes (tests and small inputs).
  void feed(std::string_view bytes);

  // The next item; the message or frame is stored in `message()` / `frame()`. After Error the
  // connection must be closed (the error text is in `error()`).
  Kind next();
  RtspMessage& message() { return message_; }
  InterleavedFrame& frame() { return frame_; }
  const std::string& error() const { return error_; }

 private:
  Kind fail(std::string text);

  std::string buf_;
  size_t begin_ = 0;  // first unparsed byte
  size_t end_ = 0;    // end of valid data
  RtspMessage message_;
  InterleavedFrame frame_;
  std::string error_;
};

// The text of a response: status line, CSeq (when given), the headers and the body with its
// Content-Length.
std::string formatResponse(int status, std::string_view cseq,
                           const std::vector<std::pair<std::string, std::string>>& headers,
                           std::string_view body = {});
std::string formatRequest(std::string_view method, std::string_view uri, unsigned cseq,
                          const std::vector<std::pair<std::string, std::string>>& headers,
                          std::string_view body = {});
std::string_view reasonPhrase(int status);

// The header of an interleaved frame for `size` payload bytes on `channel`.
inline std::array<uint8_t, 4> frameHeader(uint8_t channel, size_t size);

}  // namespace zederez::relay

#include <array>

namespace zederez::relay {
inline std::array<uint8_t, 4> frameHeader(uint8_t channel, size_t size) {
  return {'$', channel, static_cast<uint8_t>(size >> 8), static_cast<uint8_t>(size & 0xff)};
}
}  // namespace zederez::relay

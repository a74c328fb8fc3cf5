/*
 * Turns a TCP byte stream into RTSP messages and interleaved frames, and builds outgoing requests
 * and responses. Bytes enter through prepare() and commit(), or through feed(); next() is then
 * called until it returns NeedMore, since one read can hold several items. The unparsed bytes lie
 * between begin_ and end_, and next() moves begin_ only past a complete item. A malformed or
 * oversized message leaves an error that stays.
 */
#include "relay/rtsp_message.h"

#include <cctype>
#include <cstring>

#include "core/text.h"

namespace zederez::relay {

namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Accepts 1 to 32 capitals or underscores: "GET_PARAMETER" passes, "Play" does not.
bool validToken(std::string_view s) {
  if (s.empty() || s.size() > 32) return false;
  for (char c : s) {
    if (!std::isupper(static_cast<unsigned char>(c)) && c != '_') return false;
  }
  return true;
}

}  // namespace

std::string RtspMessage::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (core::equalFold(k, name)) return v;
  }
  return "";
}

std::vector<std::string> RtspMessage::headers_named(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : headers) {
    if (core::equalFold(k, name)) out.push_back(v);
  }
  return out;
}

// Makes room by moving the unparsed bytes to the front before growing the buffer. With 100 bytes,
// begin_ 60 and end_ 90, the 30 unparsed bytes move to 0 and 70 are free. Pointers from an earlier
// call may be invalid afterwards.
char* RtspParser::prepare(size_t n) {
  if (begin_ == end_) {
    begin_ = end_ = 0;
  } else if (begin_ > 0 && (begin_ > buf_.size() / 2 || buf_.size() - end_ < n)) {
    std::memmove(buf_.data(), buf_.data() + begin_, end_ - begin_);
    end_ -= begin_;
    begin_ = 0;
  }
  if (buf_.size() - end_ < n) buf_.resize(end_ + n);
  return buf_.data() + end_;
}

void RtspParser::commit(size_t n) { end_ += n; }

void RtspParser::feed(std::string_view bytes) {
  std::memcpy(prepare(bytes.size()), bytes.data(), bytes.size());
  commit(bytes.size());
}

RtspParser::Kind RtspParser::fail(std::string text) {
  error_ = std::move(text);
  return Kind::Error;
}

RtspParser::Kind RtspParser::next() {
  // An error is final: after a bad message the start of the next one is unknown.
  if (!error_.empty()) return Kind::Error;
  size_t avail = end_ - begin_;
  const char* p = buf_.data() + begin_;
  if (avail == 0) return Kind::NeedMore;
  if (p[0] == '$') {
    if (avail < 4) return Kind::NeedMore;
    // The length is big-endian and excludes the 4-byte header: bytes 0x05 0xDC mean 1500, so 1504
    // bytes must be there.
    size_t len = (static_cast<uint8_t>(p[2]) << 8) | static_cast<uint8_t>(p[3]);
    if (avail < 4 + len) return Kind::NeedMore;
    frame_.channel = static_cast<uint8_t>(p[1]);
    // The payload gets its own string because prepare() may later move or overwrite the buffer.
    frame_.data = std::make_shared<const std::string>(p + 4, len);
    begin_ += 4 + len;
    return Kind::Frame;
  }
  std::string_view view(p, avail);
  size_t headEnd = view.find("\r\n\r\n");
  if (headEnd == std::string_view::npos) {
    // Without this limit a peer that never ends its head would make the buffer grow without bound.
    if (avail > kMaxHeadBytes) return fail("message head too large");
    return Kind::NeedMore;
  }
  // A head that arrives complete in one read skips the check above, so it is measured here, blank
  // line included.
  if (headEnd + 4 > kMaxHeadBytes) return fail("message head too large");
  std::string_view head = view.substr(0, headEnd);
  RtspMessage m;
  size_t lineEnd = head.find("\r\n");
  std::string_view first = head.substr(0, lineEnd);
  if (first.substr(0, 5) == "RTSP/") {
    // "RTSP/1.0 200 OK"
    if (first.substr(0, 9) != "RTSP/1.0 " || first.size() < 12) return fail("bad status line");
    // The code is characters 9 to 11. The length check allows exactly 12, as in "RTSP/1.0 200",
    // which leaves the reason empty.
    std::string_view code = first.substr(9, 3);
    for (char c : code) {
      if (!std::isdigit(static_cast<unsigned char>(c))) return fail("bad status line");
    }
    m.response = true;
    m.status = std::stoi(std::string(code));
    m.reason = std::string(trim(first.substr(12)));
  } else {
    auto s1 = first.find(' ');
    auto s2 = s1 == std::string_view::npos ? s1 : first.find(' ', s1 + 1);
    // A URI containing a space fails here, as the text after the second space is then no longer
    // just the version.
    if (s2 == std::string_view::npos || first.substr(s2 + 1) != "RTSP/1.0") {
      return fail("bad request line");
    }
    m.method = std::string(first.substr(0, s1));
    m.uri = std::string(first.substr(s1 + 1, s2 - s1 - 1));
    if (!validToken(m.method) || m.uri.empty()) return fail("bad request line");
    // Lines are split only at CR LF, so a lone CR or LF could otherwise end up inside the URI.
    for (char c : m.uri) {
      if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) return fail("bad request line");
    }
  }
  size_t pos = lineEnd == std::string_view::npos ? head.size() : lineEnd + 2;
  while (pos < head.size()) {
    size_t e = head.find("\r\n", pos);
    // The last header has no CR LF of its own, since head stops before the blank line; pos then
    // passes the end and the loop finishes.
    if (e == std::string_view::npos) e = head.size();
    std::string_view line = head.substr(pos, e - pos);
    pos = e + 2;
    auto colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) return fail("bad header line");
    std::string_view name = line.substr(0, colon);
    // Refusing blanks in the name also rejects folded headers, whose continuation lines start with
    // a space or tab.
    for (char c : name) {
      if (c == ' ' || c == '\t' || static_cast<unsigned char>(c) < 0x21) {
        return fail("bad header line");
      }
    }
    for (char c : line) {
      if ((static_cast<unsigned char>(c) < 0x20 && c != '\t') || c == 0x7f) {
        return fail("bad header line");
      }
    }
    if (m.headers.size() >= kMaxHeaders) return fail("too many headers");
    m.headers.emplace_back(std::string(name), std::string(trim(line.substr(colon + 1))));
  }
  size_t bodyLen = 0;
  std::string cl = m.header("Content-Length");
  if (!cl.empty()) {
    // Six digits at most keep stoul from overflowing. 65536 is accepted, 65537 is too large, and
    // 1000000 or "+5" is malformed.
    if (cl.size() > 6 || cl.find_first_not_of("0123456789") != std::string::npos) {
      return fail("bad Content-Length");
    }
    bodyLen = std::stoul(cl);
    if (bodyLen > kMaxBodyBytes) return fail("body too large");
  }
  // Nothing has been consumed yet, so the next call parses the same head again once more of the
  // body has arrived.
  if (avail < headEnd + 4 + bodyLen) return Kind::NeedMore;
  m.body.assign(p + headEnd + 4, bodyLen);
  begin_ += headEnd + 4 + bodyLen;
  // Replaces the previous message, so the caller must be done with that one before calling next()
  // again.
  message_ = std::move(m);
  return Kind::Message;
}

std::string_view reasonPhrase(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 454:
      return "Session Not Found";
    case 455:
      return "Method Not Valid in This State";
    case 459:
      return "Aggregate Operation Not Allowed";
    case 461:
      return "Unsupported Transport";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 503:
      return "Service Unavailable";
    default:
      return "Error";
  }
}

// Content-Length is added here for a non-empty body, so callers must not put it in `headers` as
// well.
std::string formatResponse(int status, std::string_view cseq,
                           const std::vector<std::pair<std::string, std::string>>& headers,
                           std::string_view body) {
  std::string out =
      "RTSP/1.0 " + std::to_string(status) + " " + std::string(reasonPhrase(status)) + "\r\n";
  if (!cseq.empty()) out += "CSeq: " + std::string(cseq) + "\r\n";
  for (const auto& [k, v] : headers) out += k + ": " + v + "\r\n";
  if (!body.empty()) out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  out += "\r\n";
  out += body;
  return out;
}

std::string formatRequest(std::string_view method, std::string_view uri, unsigned cseq,
                          const std::vector<std::pair<std::string, std::string>>& headers,
                          std::string_view body) {
  std::string out = std::string(method) + " " + std::string(uri) +
                    " RTSP/1.0\r\nCSeq: " + std::to_string(cseq) + "\r\n";
  for (const auto& [k, v] : headers) out += k + ": " + v + "\r\n";
  if (!body.empty()) out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  out += "\r\n";
  out += body;
  return out;
}

}  // namespace zederez::relay

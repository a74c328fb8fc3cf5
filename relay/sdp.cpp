/*
 * Splits a session description into its session lines and one group of lines per media, taking the
 * a=control values out on the way, and writes it back with the relay's own controls. The parser
 * keeps media and controls the same length, so an index names the same section in both; serveSdp
 * numbers its tracks by that index.
 */
#include "relay/sdp.h"

namespace zederez::relay {

core::Result<Sdp> parseSdp(std::string_view text) {
  if (text.size() > 64 * 1024) return core::Error::New("description too large");
  Sdp sdp;
  size_t pos = 0;
  bool first = true;
  while (pos < text.size()) {
    size_t e = text.find('\n', pos);
    if (e == std::string_view::npos) e = text.size();
    std::string line(text.substr(pos, e - pos));
    pos = e + 1;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) continue;
    if (line.size() < 2 || line[1] != '=') return core::Error::New("bad description line");
    // Tab is the one control character let through. A stray carriage return inside a line is
    // refused here, so a stored line cannot bring a line break of its own into what serveSdp
    // writes.
    for (char c : line) {
      if (static_cast<unsigned char>(c) < 0x20 && c != '\t') {
        return core::Error::New("bad description line");
      }
    }
    if (first) {
      if (line != "v=0") return core::Error::New("description must start with v=0");
      first = false;
    }
    bool isControl = line.rfind("a=control:", 0) == 0;
    if (line[0] == 'm') {
      if (sdp.media.size() >= 64) return core::Error::New("too many media");
      sdp.media.push_back({line});
      // Added with its section, so controls.back() below belongs to the section being read, and
      // stays "" when that has no control.
      sdp.controls.emplace_back();
    } else if (sdp.media.empty()) {
      if (isControl) {
        sdp.sessionControl = line.substr(10);
      } else {
        sdp.session.push_back(line);
      }
    } else if (isControl) {
      sdp.controls.back() = line.substr(10);
    } else {
      sdp.media.back().push_back(line);
    }
  }
  if (sdp.media.empty()) return core::Error::New("description has no media");
  return sdp;
}

std::string serveSdp(const Sdp& sdp) {
  std::string out;
  for (const auto& l : sdp.session) out += l + "\r\n";
  out += "a=control:*\r\n";
  for (size_t i = 0; i < sdp.media.size(); ++i) {
    for (const auto& l : sdp.media[i]) out += l + "\r\n";
    out += "a=control:trackID=" + std::to_string(i) + "\r\n";
  }
  return out;
}

std::string resolveControl(std::string_view base, std::string_view control) {
  if (control.find("://") != std::string_view::npos) return std::string(control);
  std::string b(base);
  if (control.empty() || control == "*") return b;
  if (control.front() == '/') {
    // Relative to the authority.
    auto sep = b.find("://");
    auto slash = sep == std::string::npos ? std::string::npos : b.find('/', sep + 3);
    return (slash == std::string::npos ? b : b.substr(0, slash)) + std::string(control);
  }
  if (b.empty() || b.back() != '/') b += '/';
  return b + std::string(control);
}

}  // namespace zederez::relay

// URLs as the program reads them: camera addresses, the workspace origin, the relay's sources.
//
//   auto u = ZTRY(core::parseUrl("rtsp://admin:s%40cret@10.0.0.5:554/live?x=1"));
//   u.host;               // "10.0.0.5"
//   u.password;           // "s@cret" (decoded)
//   u.textWithoutUser();  // "rtsp://10.0.0.5:554/live?x=1"
#pragma once

#include <string>
#include <string_view>

#include "core/result.h"

namespace zederez::core {

// A parsed URL: the parts our camera addresses use, kept in their raw (escaped) form except the
// user information, which is decoded.
struct Url {
  std::string scheme;  // lower case
  bool hasUser = false;
  std::string user, password;  // decoded
  bool hasPassword = false;
  std::string host;  // host name without brackets or port ("fd00::7" for an IPv6 literal)
  std::string port;  // "" when absent
  std::string path;  // raw, "" or beginning with "/"
  bool hasQuery = false;
  std::string query;  // raw, without "?"
  bool hasFragment = false;
  std::string fragment;  // raw, without "#"
  std::string opaque;    // "scheme:opaque" forms (no "//"); such URLs are refused as cameras

  // The URL's text (user information re-escaped).
  std::string text() const;
  // The same without user information.
  std::string textWithoutUser() const;
  // Host and port as written: "cam:8080", "[fd00::7]", "cam".
  std::string hostPort() const;
  // Path and query for a request line ("/" when the path is empty).
  std::string requestURI() const;
};

// Parses an absolute or scheme-relative URL. Errors carry no part of the text.
core::Result<Url> parseUrl(std::string_view text);

}  // namespace zederez::core

// rtsp:// and rtsps:// addresses as the relay reads them: camera sources and request targets.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/result.h"

namespace zederez::relay {

struct Url {
  std::string scheme;  // "rtsp" or "rtsps"
  std::string user;    // percent-decoded user information
  std::string pass;
  bool hasUserInfo = false;
  std::string host;  // without brackets for IPv6
  uint16_t port = 0;
  std::string pathAndQuery;  // from the first "/" (or empty)

  // The address without user information (what is sent on the wire and logged).
  std::string withoutUserInfo() const;
};

// Parses an rtsp/rtsps URL with a non-empty host; the port defaults to 554 / 322.
core::Result<Url> parseUrl(std::string_view text);

// The path name a request target addresses and the rest after it: for
// "rtsp://h:1/cam/trackID=1?x" gives {"cam", "trackID=1"}. Absolute targets and bare paths
// ("/cam") are both accepted.
struct Target {
  std::string path;
  std::string rest;
};
Target splitTarget(std::string_view target);

}  // namespace zederez::relay

// The relay's configuration: the YAML text it is started with. Unknown keys are ignored; the keys
// it knows are checked strictly, so a typo in a value fails the start instead of being guessed.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace zederez::relay {

// An address block; IPv4 is kept as IPv4-mapped IPv6 so one comparison serves both.
struct Cidr {
  std::array<uint8_t, 16> addr{};
  int prefix = 128;
};
// Parses "127.0.0.1", "10.0.0.0/8", "::1", "fd00::/8".
std::optional<Cidr> parseCidr(std::string_view text);
// True when the textual address `ip` lies in `block`.
bool cidrContains(const Cidr& block, std::string_view ip);

enum class Action { Read, Publish, Api };

struct Permission {
  Action action = Action::Read;
  std::string path;  // empty: every path
};

struct User {
  std::string user;
  std::string pass;
  std::vector<Cidr> ips;  // empty: any address
  std::vector<Permission> permissions;
};

// What a path relays: "publisher" (a client publishes into it) or an rtsp:// / rtsps:// camera.
struct PathConf {
  std::string source = "publisher";
  std::string rtspTransport = "tcp";
  std::string sourceFingerprint;  // 64 hex digits, only for rtsps
  bool sourceOnDemand = false;

  bool isPublisher() const { return source == "publisher"; }
};

struct Endpoint {
  std::string host;  // empty: every interface
  uint16_t port = 0;
};
// Parses "127.0.0.1:18554", ":18189", "[::1]:8554".
std::optional<Endpoint> parseEndpoint(std::string_view text);

enum class LogLevel { Error, Warn, Info, Debug };

struct Config {
  LogLevel logLevel = LogLevel::Info;
  size_t writeQueueSize = 512;  // packets queued per reader before it is dropped
  bool rtsp = true;
  Endpoint rtspAddress{"", 8554};
  // RTSPS: "no", "optional" (both servers) or "strict" (RTSPS only).
  std::string rtspEncryption = "no";
  Endpoint rtspsAddress{"", 8322};
  std::string serverKey;  // PEM file paths, required with encryption
  std::string serverCert;
  bool api = false;
  Endpoint apiAddress{"127.0.0.1", 9997};
  // WebRTC (WHEP) live views: the HTTP server, the first local ICE port, and the addresses ICE
  // listens on and announces besides loopback. Served only when webrtcAddress is configured (a
  // relay of tests that never asked for it opens no such ports).
  bool webrtc = false;
  Endpoint webrtcAddress{"", 8889};
  Endpoint webrtcLocalUDPAddress{"", 8189};
  std::vector<std::string> webrtcAdditionalHosts;
  std::vector<User> users;
  std::map<std::string, PathConf> paths;  // static paths from the file
};

// Parses the configuration text; errors name the offending key.
core::Result<Config> parseConfig(std::string_view text);

// A path name the relay serves: 1-128 characters of letters, digits, "_", "-", "." and "~",
// not "." or "..".
bool validPathName(std::string_view name);

// Checks a path configuration (source scheme and host, transport, pin format, on-demand only for
// camera sources).
core::Error validatePathConf(const PathConf& conf);

}  // namespace zederez::relay

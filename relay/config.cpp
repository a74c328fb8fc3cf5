/*
 * Turns the YAML text into a Config and holds the checks for addresses, endpoints, path names and
 * path settings, some of which the hub and the authenticator use too. parseConfig() loads the text
 * and passes the root to parseConfigNode(), which starts from the defaults, overrides them with
 * the keys present and stops at the first error. Wrong syntax or a value of the wrong type makes
 * the YAML library throw; parseConfig() turns that into an error, so the helpers under it convert
 * values without handling exceptions themselves.
 */
#include "relay/config.h"

#include <arpa/inet.h>
#include <yaml-cpp/yaml.h>

#include <cstring>

#include "relay/url.h"

namespace zederez::relay {

std::optional<Cidr> parseCidr(std::string_view text) {
  std::string addr(text);
  // -1 stands for "no slash", which keeps it distinct from an explicit /0.
  int prefix = -1;
  if (auto slash = addr.find('/'); slash != std::string::npos) {
    std::string p = addr.substr(slash + 1);
    addr.resize(slash);
    // At most three characters, digits only: this refuses signs and keeps std::stoi from throwing.
    if (p.empty() || p.size() > 3 || p.find_first_not_of("0123456789") != std::string::npos) {
      return std::nullopt;
    }
    prefix = std::stoi(p);
  }
  Cidr c;
  in_addr v4;
  in6_addr v6;
  if (inet_pton(AF_INET, addr.c_str(), &v4) == 1) {
    if (prefix > 32) return std::nullopt;
    c.addr[10] = c.addr[11] = 0xff;
    std::memcpy(&c.addr[12], &v4, 4);
    c.prefix = prefix < 0 ? 128 : 96 + prefix;
  } else if (inet_pton(AF_INET6, addr.c_str(), &v6) == 1) {
    if (prefix > 128) return std::nullopt;
    std::memcpy(c.addr.data(), &v6, 16);
    c.prefix = prefix < 0 ? 128 : prefix;
  } else {
    return std::nullopt;
  }
  return c;
}

// `ip` must denote one address; text that does not parse, or a wider block, is in no block at all.
bool cidrContains(const Cidr& block, std::string_view ip) {
  auto addr = parseCidr(ip);
  if (!addr || addr->prefix != 128) return false;
  int bits = block.prefix;
  for (int i = 0; i < 16 && bits > 0; ++i, bits -= 8) {
    uint8_t mask = bits >= 8 ? 0xff : static_cast<uint8_t>(0xff << (8 - bits));
    if ((addr->addr[i] & mask) != (block.addr[i] & mask)) return false;
  }
  return true;
}

std::optional<Endpoint> parseEndpoint(std::string_view text) {
  // The last colon separates the port, because an IPv6 host contains colons of its own.
  auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string host(text.substr(0, colon));
  std::string_view port = text.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  // Five digits at most always fit an int, so std::stoi cannot throw; the range check after it
  // refuses 0 and values such as 99999.
  if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != port.npos) {
    return std::nullopt;
  }
  int p = std::stoi(std::string(port));
  if (p < 1 || p > 65535) return std::nullopt;
  if (!host.empty()) {
    auto c = parseCidr(host);
    if (!c || c->prefix != 128) return std::nullopt;
  }
  return Endpoint{host, static_cast<uint16_t>(p)};
}

// "." and ".." are refused by name because each of their characters would pass the loop. The loop
// tests bytes, so letters outside ASCII fail.
bool validPathName(std::string_view name) {
  if (name.empty() || name.size() > 128 || name == "." || name == "..") return false;
  for (char ch : name) {
    bool ok = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') ||
              ch == '_' || ch == '-' || ch == '.' || ch == '~';
    if (!ok) return false;
  }
  return true;
}

core::Error validatePathConf(const PathConf& conf) {
  if (conf.rtspTransport != "tcp" && conf.rtspTransport != "automatic") {
    return core::Error::New("rtspTransport must be tcp");
  }
  // A publisher path opens no connection, so settings that describe one are errors here, and the
  // source is not parsed as a URL.
  if (conf.isPublisher()) {
    if (conf.sourceOnDemand) return core::Error::New("sourceOnDemand needs a camera source");
    if (!conf.sourceFingerprint.empty()) {
      return core::Error::New("sourceFingerprint needs an rtsps source");
    }
    return {};
  }
  auto url = parseUrl(conf.source);
  if (!url.ok()) return core::wrap(url.error(), "source: %w");
  if (!conf.sourceFingerprint.empty()) {
    if (url->scheme != "rtsps") return core::Error::New("sourceFingerprint needs an rtsps source");
    if (conf.sourceFingerprint.size() != 64 ||
        conf.sourceFingerprint.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) {
      return core::Error::New("sourceFingerprint must be 64 hexadecimal digits");
    }
  }
  return {};
}

namespace {

// Has two kinds of error: one with empty text tells parseConfigNode() to skip the permission, one
// with text stops the parse. A new error here therefore needs a text unless it is meant to be
// skipped.
core::Result<Action> parseAction(const std::string& a) {
  if (a == "read") return Action::Read;
  if (a == "publish") return Action::Publish;
  if (a == "api") return Action::Api;
  // Actions this relay has no use for (playback, metrics, pprof) grant nothing here.
  if (a == "playback" || a == "metrics" || a == "pprof") return core::Error::New("");
  return core::Error::New("unknown permission action \"" + a + "\"");
}

// The fallback serves only a missing key; a value that is present but malformed is an error.
core::Result<Endpoint> endpointKey(const YAML::Node& root, const char* key, Endpoint fallback) {
  if (!root[key]) return fallback;
  auto e = parseEndpoint(root[key].as<std::string>());
  if (!e) return core::Error::New(std::string("invalid ") + key);
  return *e;
}

// An entry with no value, such as "cam1:", keeps the defaults and becomes a publisher path.
// Validation waits until all keys are read, because its rules compare one setting with another.
core::Result<PathConf> pathConfFromYaml(const YAML::Node& n) {
  PathConf c;
  if (n.IsNull()) return c;
  if (!n.IsMap()) return core::Error::New("path entry must be a map");
  if (n["source"]) c.source = n["source"].as<std::string>();
  if (n["rtspTransport"]) c.rtspTransport = n["rtspTransport"].as<std::string>();
  if (n["sourceFingerprint"]) c.sourceFingerprint = n["sourceFingerprint"].as<std::string>();
  if (n["sourceOnDemand"]) c.sourceOnDemand = n["sourceOnDemand"].as<bool>();
  ZCHECK(validatePathConf(c));
  return c;
}

core::Result<Config> parseConfigNode(const YAML::Node& root) {
  Config cfg;
  // Empty text loads as a null node and gives the default configuration.
  if (root.IsNull()) return cfg;
  if (!root.IsMap()) return core::Error::New("configuration must be a map");
  if (root["logLevel"]) {
    std::string l = root["logLevel"].as<std::string>();
    if (l == "error")
      cfg.logLevel = LogLevel::Error;
    else if (l == "warn")
      cfg.logLevel = LogLevel::Warn;
    else if (l == "info")
      cfg.logLevel = LogLevel::Info;
    else if (l == "debug")
      cfg.logLevel = LogLevel::Debug;
    else
      return core::Error::New("invalid logLevel");
  }
  if (root["writeQueueSize"]) {
    int q = root["writeQueueSize"].as<int>();
    // The shift binds tighter than the comparison, so the accepted range is 1 to 1048576.
    if (q < 1 || q > 1 << 20) return core::Error::New("invalid writeQueueSize");
    cfg.writeQueueSize = static_cast<size_t>(q);
  }
  if (root["rtsp"]) cfg.rtsp = root["rtsp"].as<bool>();
  cfg.rtspAddress = ZTRY(endpointKey(root, "rtspAddress", cfg.rtspAddress));
  cfg.rtspsAddress = ZTRY(endpointKey(root, "rtspsAddress", cfg.rtspsAddress));
  cfg.apiAddress = ZTRY(endpointKey(root, "apiAddress", cfg.apiAddress));
  if (root["api"]) cfg.api = root["api"].as<bool>();
  cfg.webrtc = static_cast<bool>(root["webrtcAddress"]);
  // This key can only switch WebRTC off: "webrtc: true" without webrtcAddress still leaves it
  // false.
  if (root["webrtc"]) cfg.webrtc = cfg.webrtc && root["webrtc"].as<bool>();
  cfg.webrtcAddress = ZTRY(endpointKey(root, "webrtcAddress", cfg.webrtcAddress));
  // Port 0 (any free port) is allowed for ICE.
  if (root["webrtcLocalUDPAddress"] &&
      root["webrtcLocalUDPAddress"].as<std::string>().ends_with(":0")) {
    // parseEndpoint() accepts ports from 1 up, so port 0 needs this branch of its own.
    cfg.webrtcLocalUDPAddress.port = 0;
  } else {
    cfg.webrtcLocalUDPAddress =
        ZTRY(endpointKey(root, "webrtcLocalUDPAddress", cfg.webrtcLocalUDPAddress));
  }
  if (const YAML::Node hosts = root["webrtcAdditionalHosts"]) {
    if (!hosts.IsSequence()) return core::Error::New("webrtcAdditionalHosts must be a list");
    for (const auto& h : hosts) cfg.webrtcAdditionalHosts.push_back(h.as<std::string>());
  }
  if (const YAML::Node t = root["rtspTransports"]) {
    // Other transports in the list are ignored as long as tcp is among them; leaving the whole key
    // out is accepted.
    bool tcp = false;
    for (const auto& p : t) tcp = tcp || p.as<std::string>() == "tcp";
    if (!tcp) return core::Error::New("rtspTransports must include tcp: no other is served");
  }
  // Both spellings are read in this order, so "encryption" wins over "rtspEncryption" when both
  // are set. The key and certificate loops below work the same way.
  for (const char* key : {"rtspEncryption", "encryption"}) {
    if (!root[key]) continue;
    std::string e = root[key].as<std::string>();
    if (e == "false") e = "no";  // YAML reads a bare no as a boolean
    if (e != "no" && e != "optional" && e != "strict") {
      return core::Error::New(std::string("invalid ") + key);
    }
    cfg.rtspEncryption = e;
  }
  for (const char* key : {"rtspServerKey", "serverKey"}) {
    if (root[key]) cfg.serverKey = root[key].as<std::string>();
  }
  for (const char* key : {"rtspServerCert", "serverCert"}) {
    if (root[key]) cfg.serverCert = root[key].as<std::string>();
  }
  // Must come after the three loops above, which settle these values. It checks only that the
  // paths are given; the files are not opened here.
  if (cfg.rtspEncryption != "no" && (cfg.serverKey.empty() || cfg.serverCert.empty())) {
    return core::Error::New("RTSPS needs rtspServerKey and rtspServerCert");
  }
  if (root["authMethod"] && root["authMethod"].as<std::string>() != "internal") {
    return core::Error::New("only authMethod internal is supported");
  }
  // Without this key the user list stays empty, and an Authenticator built from an empty list
  // admits nobody.
  if (const YAML::Node users = root["authInternalUsers"]) {
    if (!users.IsSequence()) return core::Error::New("authInternalUsers must be a list");
    for (const auto& u : users) {
      User user;
      if (!u.IsMap() || !u["user"]) return core::Error::New("authInternalUsers entry needs user");
      user.user = u["user"].as<std::string>();
      if (u["pass"]) user.pass = u["pass"].as<std::string>();
      if (const YAML::Node ips = u["ips"]) {
        for (const auto& ip : ips) {
          auto c = parseCidr(ip.as<std::string>());
          if (!c) return core::Error::New("invalid address in ips of user " + user.user);
          user.ips.push_back(*c);
        }
      }
      if (const YAML::Node perms = u["permissions"]) {
        for (const auto& p : perms) {
          if (!p.IsMap() || !p["action"]) return core::Error::New("permission needs an action");
          auto a = parseAction(p["action"].as<std::string>());
          if (!a.ok()) {
            // Empty text marks an action that is known but unused: the permission is dropped and
            // the user is kept.
            if (a.error().text().empty()) continue;
            return a.error();
          }
          // A permission without a path gets "", which means every path.
          Permission perm{*a, p["path"] ? p["path"].as<std::string>() : ""};
          user.permissions.push_back(std::move(perm));
        }
      }
      cfg.users.push_back(std::move(user));
    }
  }
  if (const YAML::Node paths = root["paths"]) {
    if (!paths.IsMap()) return core::Error::New("paths must be a map");
    for (const auto& entry : paths) {
      std::string name = entry.first.as<std::string>();
      if (!validPathName(name)) return core::Error::New("invalid path name \"" + name + "\"");
      auto conf = pathConfFromYaml(entry.second);
      if (!conf.ok()) return core::wrap(conf.error(), "path " + name + ": %w");
      cfg.paths[name] = *conf;
    }
  }
  return cfg;
}

}  // namespace

// YAML::Load reports bad syntax and as<T>() a failed conversion by throwing; both derive from
// YAML::Exception and end here as an ordinary error.
core::Result<Config> parseConfig(std::string_view text) {
  try {
    return parseConfigNode(YAML::Load(std::string(text)));
  } catch (const YAML::Exception& e) {
    return core::Error::New(std::string("configuration: ") + e.what());
  }
}

}  // namespace zederez::relay

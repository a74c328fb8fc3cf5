#include "relay/url.h"

#include "core/text.h"

namespace zederez::relay {

namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

core::Result<std::string> percentDecode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    if (i + 2 >= s.size()) return core::Error::New("bad percent escape");
    int h = hexValue(s[i + 1]), l = hexValue(s[i + 2]);
    if (h < 0 || l < 0) return core::Error::New("bad percent escape");
    out += static_cast<char>(h * 16 + l);
    i += 2;
  }
  return out;
}

}  // namespace

std::string Url::withoutUserInfo() const {
  std::string h = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  return scheme + "://" + h + ":" + std::to_string(port) + pathAndQuery;
}

core::Result<Url> parseUrl(std::string_view text) {
  Url u;
  auto sep = text.find("://");
  if (sep == std::string_view::npos) return core::Error::New("not an rtsp:// or rtsps:// URL");
  u.scheme = std::string(text.substr(0, sep));
  u.scheme = core::toLower(u.scheme);
  if (u.scheme != "rtsp" && u.scheme != "rtsps") {
    return core::Error::New("not an rtsp:// or rtsps:// URL");
  }
  if (text.size() > 4096) return core::Error::New("URL too long");
  for (char c : text) {
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) {
      return core::Error::New("URL has control characters or spaces");
    }
  }
  std::string_view rest = text.substr(sep + 3);
  size_t end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, end);
  if (end != std::string_view::npos) {
    std::string_view tail = rest.substr(end);
    if (tail.find('#') != std::string_view::npos) return core::Error::New("URL has a fragment");
    u.pathAndQuery = std::string(tail);
    if (u.pathAndQuery[0] == '?') u.pathAndQuery = "/" + u.pathAndQuery;
  }
  if (auto at = authority.rfind('@'); at != std::string_view::npos) {
    std::string_view info = authority.substr(0, at);
    authority = authority.substr(at + 1);
    u.hasUserInfo = true;
    auto colon = info.find(':');
    auto user = percentDecode(info.substr(0, colon));
    if (!user.ok()) return user.error();
    u.user = *user;
    if (colon != std::string_view::npos) {
      auto pass = percentDecode(info.substr(colon + 1));
      if (!pass.ok()) return pass.error();
      u.pass = *pass;
    }
  }
  std::string_view portText;
  if (!authority.empty() && authority[0] == '[') {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return core::Error::New("bad IPv6 host");
    u.host = std::string(authority.substr(1, close - 1));
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return core::Error::New("bad host");
      portText = after.substr(1);
    }
  } else {
    auto colon = authority.find(':');
    u.host = std::string(authority.substr(0, colon));
    if (colon != std::string_view::npos) portText = authority.substr(colon + 1);
  }
  if (u.host.empty()) return core::Error::New("URL has no host");
  u.port = u.scheme == "rtsps" ? 322 : 554;
  if (!portText.empty()) {
    if (portText.size() > 5 || portText.find_first_not_of("0123456789") != portText.npos) {
      return core::Error::New("bad port");
    }
    int p = std::stoi(std::string(portText));
    if (p < 1 || p > 65535) return core::Error::New("bad port");
    u.port = static_cast<uint16_t>(p);
  }
  return u;
}

Target splitTarget(std::string_view target) {
  if (auto q = target.find('?'); q != std::string_view::npos) target = target.substr(0, q);
  if (auto sep = target.find("://"); sep != std::string_view::npos) {
    target = target.substr(sep + 3);
    auto slash = target.find('/');
    target = slash == std::string_view::npos ? std::string_view() : target.substr(slash);
  }
  while (!target.empty() && target.front() == '/') target.remove_prefix(1);
  while (!target.empty() && target.back() == '/') target.remove_suffix(1);
  auto slash = target.find('/');
  if (slash == std::string_view::npos) return {std::string(target), ""};
  return {std::string(target.substr(0, slash)), std::string(target.substr(slash + 1))};
}

}  // namespace zederez::relay

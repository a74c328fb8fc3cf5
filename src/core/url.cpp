#include "core/url.h"

#include "core/text.h"

namespace zederez::core {

namespace {

const Error kBadUrl = Error::New("invalid URL");

bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isHex(char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
int hexValue(char c) {
  if (isDigit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

Result<std::string> percentDecode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    if (i + 2 >= s.size() || !isHex(s[i + 1]) || !isHex(s[i + 2])) return kBadUrl;
    out += static_cast<char>(hexValue(s[i + 1]) * 16 + hexValue(s[i + 2]));
    i += 2;
  }
  return out;
}

// Escapes user information: unreserved characters and sub-delimiters stay, the rest is %XX.
std::string escapeUserInfo(std::string_view s, bool password) {
  static const char* kHex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    bool keep =
        isAlpha(static_cast<char>(c)) || isDigit(static_cast<char>(c)) ||
        std::string_view("-._~!$&'()*+,;=").find(static_cast<char>(c)) != std::string_view::npos ||
        (password && c == ':');
    if (keep) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

bool validHostChars(std::string_view h) {
  for (char c : h) {
    auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u == 0x7f) return false;
    if (std::string_view("/?#@[]\\<>\"^`{|}").find(c) != std::string_view::npos) return false;
  }
  return true;
}

}  // namespace

Result<Url> parseUrl(std::string_view text) {
  for (char c : text) {
    auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) return kBadUrl;
  }
  Url u;
  std::string_view rest = text;
  if (size_t hash = rest.find('#'); hash != std::string_view::npos) {
    u.hasFragment = true;
    u.fragment = std::string(rest.substr(hash + 1));
    rest = rest.substr(0, hash);
  }
  // Scheme.
  size_t colon = rest.find(':');
  if (colon == std::string_view::npos || colon == 0 || !isAlpha(rest[0])) return kBadUrl;
  for (size_t i = 1; i < colon; ++i) {
    char c = rest[i];
    if (!isAlpha(c) && !isDigit(c) && c != '+' && c != '-' && c != '.') return kBadUrl;
  }
  u.scheme = toLower(rest.substr(0, colon));
  rest = rest.substr(colon + 1);
  if (size_t q = rest.find('?'); q != std::string_view::npos) {
    u.hasQuery = true;
    u.query = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  if (!rest.starts_with("//")) {
    if (!rest.empty() && rest[0] != '/') {
      u.opaque = std::string(rest);
      return u;
    }
    u.path = std::string(rest);
    return u;
  }
  rest = rest.substr(2);
  size_t slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  if (slash != std::string_view::npos) u.path = std::string(rest.substr(slash));
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
    std::string_view info = authority.substr(0, at);
    authority = authority.substr(at + 1);
    u.hasUser = true;
    std::string_view user = info, pass;
    if (size_t c = info.find(':'); c != std::string_view::npos) {
      user = info.substr(0, c);
      pass = info.substr(c + 1);
      u.hasPassword = true;
    }
    u.user = ZTRY(percentDecode(user));
    u.password = ZTRY(percentDecode(pass));
  }
  std::string_view portPart;
  if (authority.starts_with("[")) {
    size_t close = authority.find(']');
    if (close == std::string_view::npos) return kBadUrl;
    u.host = std::string(authority.substr(1, close - 1));
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return kBadUrl;
      portPart = after.substr(1);
    }
    if (u.host.find(':') == std::string::npos) return kBadUrl;
    for (char c : u.host) {
      if (!isHex(c) && c != ':' && c != '.' && c != '%') return kBadUrl;
    }
  } else {
    std::string_view host = authority;
    if (size_t c = authority.rfind(':'); c != std::string_view::npos) {
      host = authority.substr(0, c);
      portPart = authority.substr(c + 1);
    }
    if (host.find(':') != std::string_view::npos) return kBadUrl;
    if (!validHostChars(host)) return kBadUrl;
    u.host = std::string(host);
  }
  for (char c : portPart) {
    if (!isDigit(c)) return kBadUrl;
  }
  if (portPart.size() > 5 || (!portPart.empty() && std::stoi(std::string(portPart)) > 65535)) {
    return kBadUrl;
  }
  u.port = std::string(portPart);
  return u;
}

std::string Url::hostPort() const {
  std::string h = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  if (!port.empty()) h += ":" + port;
  return h;
}

std::string Url::textWithoutUser() const {
  if (!opaque.empty()) return scheme + ":" + opaque + (hasQuery ? "?" + query : "");
  std::string t = scheme + "://" + hostPort() + path;
  if (hasQuery) t += "?" + query;
  return t;
}

std::string Url::text() const {
  if (!hasUser || !opaque.empty()) return textWithoutUser();
  std::string info = escapeUserInfo(user, false);
  if (hasPassword) info += ":" + escapeUserInfo(password, true);
  std::string t = scheme + "://" + info + "@" + hostPort() + path;
  if (hasQuery) t += "?" + query;
  return t;
}

std::string Url::requestURI() const {
  std::string r = path.empty() ? "/" : path;
  if (hasQuery) r += "?" + query;
  return r;
}

}  // namespace zederez::core

/*
 * Reads rtsp and rtsps addresses, and cuts request targets into a path name and a rest. parseUrl
 * checks scheme, length and characters itself before core::parseUrl splits the text, then fills in
 * the default port; withoutUserInfo joins the parts again with the port written out.
 */
#include "relay/url.h"

#include "core/text.h"
#include "core/url.h"

namespace zederez::relay {

std::string Url::withoutUserInfo() const {
  // The host is stored without brackets, so an IPv6 one gets them back to keep its colons apart
  // from the port's: "::1" with 554 gives "[::1]:554".
  std::string h = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  return scheme + "://" + h + ":" + std::to_string(port) + pathAndQuery;
}

core::Result<Url> parseUrl(std::string_view text) {
  auto sep = text.find("://");
  if (sep == std::string_view::npos) return core::Error::New("not an rtsp:// or rtsps:// URL");
  const std::string scheme = core::toLower(text.substr(0, sep));
  if (scheme != "rtsp" && scheme != "rtsps") {
    return core::Error::New("not an rtsp:// or rtsps:// URL");
  }
  if (text.size() > 4096) return core::Error::New("URL too long");
  for (char c : text) {
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) {
      return core::Error::New("URL has control characters or spaces");
    }
  }
  if (text.find('#') != std::string_view::npos) return core::Error::New("URL has a fragment");
  // The same reading of an address as the Zederez's, so both name the same host and port.
  auto parsed = core::parseUrl(text);
  if (!parsed.ok()) return core::Error::New("invalid URL");
  if (parsed->host.empty() || !parsed->opaque.empty()) return core::Error::New("URL has no host");
  Url u;
  u.scheme = parsed->scheme;
  u.hasUserInfo = parsed->hasUser;
  u.user = parsed->user;
  u.pass = parsed->password;
  u.host = parsed->host;
  u.pathAndQuery = parsed->path;
  if (parsed->hasQuery) u.pathAndQuery += "?" + parsed->query;
  if (!u.pathAndQuery.empty() && u.pathAndQuery[0] == '?') u.pathAndQuery = "/" + u.pathAndQuery;
  u.port = u.scheme == "rtsps" ? 322 : 554;
  if (!parsed->port.empty()) {
    int p = std::stoi(parsed->port);  // at most five digits, checked by the parser
    if (p < 1) return core::Error::New("bad port");
    u.port = static_cast<uint16_t>(p);
  }
  return u;
}

Target splitTarget(std::string_view target) {
  // The query goes first, so that a "://" or a slash inside it is not taken for part of the
  // address.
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

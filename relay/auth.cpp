/*
 * Checks the credentials of incoming requests against the configured users, and builds the
 * Authorization value that answers a server's challenges. allow() chooses Basic or Digest by the
 * header's first word, turns either into a test of one user, and runs that test in a shared loop
 * which also applies the user's addresses and permissions. Both directions read Digest headers
 * through authParams() and param(). The nonce sent with challenges() has to be handed to allow()
 * when the client answers, because the expected digest is computed over it.
 */
#include "relay/auth.h"

#include "core/digest.h"
#include "core/encoding.h"
#include "core/random.h"
#include "core/text.h"

namespace zederez::relay {

namespace {

// Longest Basic credentials (encoded) looked at; anything longer is refused unread.
constexpr size_t kMaxBasicCredentials = 8192;

// The first match wins when a name repeats. A missing parameter and an empty one both give "", so
// callers cannot tell them apart. `key` must be lower case, as authParams() stores it.
std::string param(const std::vector<std::pair<std::string, std::string>>& ps,
                  std::string_view key) {
  for (const auto& [k, v] : ps) {
    if (k == key) return v;
  }
  return "";
}

// `word` must be lower case. The size test keeps value[word.size()] in range and guarantees the
// separating space, so callers may cut off word plus space without a check of their own.
bool startsWithWord(std::string_view value, std::string_view word) {
  return value.size() > word.size() && core::toLower(value.substr(0, word.size())) == word &&
         value[word.size()] == ' ';
}

// A path permission matches by exact name or, when empty, every path; for the api action the path
// is not looked at. A user without permissions is granted nothing.
bool permits(const User& u, Action action, std::string_view path) {
  for (const Permission& p : u.permissions) {
    if (p.action != action) continue;
    if (p.path.empty() || action == Action::Api || p.path == path) return true;
  }
  return false;
}

bool addressAllowed(const User& u, std::string_view peerIp) {
  if (u.ips.empty()) return true;
  for (const Cidr& c : u.ips) {
    if (cidrContains(c, peerIp)) return true;
  }
  return false;
}

}  // namespace

bool Authenticator::allow(const AuthRequest& req, std::string_view nonce, std::string_view peerIp,
                          Action action, std::string_view path) const {
  std::string_view value = req.authorization;
  while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
  // For each user, `matches` says whether the presented secret fits; every user is tried so
  // the time taken does not depend on which name was given.
  auto check = [&](auto&& matches) {
    bool found = false;
    for (const User& u : users_) {
      // Runs before the other tests and outside their short circuit, so it is done for each user
      // even after a hit. Entries may share a name and password; one entry has to pass all three
      // tests by itself.
      bool ok = matches(u);
      if (ok && !found && addressAllowed(u, peerIp) && permits(u, action, path)) found = true;
    }
    return found;
  };
  if (startsWithWord(value, "basic")) {
    std::string_view enc = value.substr(6);
    while (!enc.empty() && enc.front() == ' ') enc.remove_prefix(1);
    while (!enc.empty() && enc.back() == ' ') enc.remove_suffix(1);
    if (enc.size() > kMaxBasicCredentials) return false;
    auto credentials = core::base64Decode(enc);
    if (!credentials.ok()) return false;
    const std::string& decoded = *credentials;
    // Splits at the first colon, so a password may contain colons: "a:b:c" is user "a" with
    // password "b:c".
    auto colon = decoded.find(':');
    if (colon == std::string::npos) return false;
    std::string user = decoded.substr(0, colon), pass = decoded.substr(colon + 1);
    return check([&](const User& u) {
      // Both comparisons are finished before they are combined; joined directly with &&, a wrong
      // name would skip the password comparison and answer sooner.
      bool userOk = core::constantTimeEqual(u.user, user);
      bool passOk = core::constantTimeEqual(u.pass, pass);
      return userOk && passOk;
    });
  }
  if (startsWithWord(value, "digest")) {
    if (nonce.empty()) return false;
    auto ps = authParams(value.substr(7));
    std::string user = param(ps, "username");
    std::string algorithm = core::toLower(param(ps, "algorithm"));
    // A missing algorithm means MD5 in HTTP Digest.
    if (algorithm != "" && algorithm != "md5") return false;
    if (param(ps, "realm") != kRealm || !core::constantTimeEqual(param(ps, "nonce"), nonce)) {
      return false;
    }
    if (param(ps, "uri") != req.uri) return false;
    std::string qop = param(ps, "qop");
    if (!qop.empty() && qop != "auth") return false;
    std::string response = core::toLower(param(ps, "response"));
    // Built from the request's own method and target, so a response computed for another method or
    // target does not match.
    std::string ha2 = core::md5Hex(std::string(req.method) + ":" + std::string(req.uri));
    return check([&](const User& u) {
      std::string ha1 = core::md5Hex(u.user + ":" + std::string(kRealm) + ":" + u.pass);
      // Without qop the digest covers only ha1, nonce and ha2; with qop=auth the client's nc and
      // cnonce are mixed in exactly as it sent them.
      std::string expect =
          qop.empty() ? core::md5Hex(ha1 + ":" + std::string(nonce) + ":" + ha2)
                      : core::md5Hex(ha1 + ":" + std::string(nonce) + ":" + param(ps, "nc") + ":" +
                                     param(ps, "cnonce") + ":" + qop + ":" + ha2);
      bool userOk = core::constantTimeEqual(u.user, user);
      bool respOk = core::constantTimeEqual(expect, response);
      return userOk && respOk;
    });
  }
  return false;
}

std::vector<std::string> challenges(std::string_view nonce) {
  return {"Digest realm=\"" + std::string(kRealm) + "\", nonce=\"" + std::string(nonce) + "\"",
          "Basic realm=\"" + std::string(kRealm) + "\""};
}

// Walks the text once, one key=value pair per round: `Realm="a, b", qop=auth` gives ("realm", "a,
// b") and ("qop", "auth"). Commas inside quotes belong to the value. Parsing ends at 32 pairs or
// when no '=' is left, and the pairs found so far are returned.
std::vector<std::pair<std::string, std::string>> authParams(std::string_view v) {
  std::vector<std::pair<std::string, std::string>> out;
  size_t i = 0;
  while (i < v.size() && out.size() < 32) {
    while (i < v.size() && (v[i] == ' ' || v[i] == ',')) ++i;
    size_t eq = v.find('=', i);
    if (eq == std::string_view::npos) break;
    std::string key = core::toLower(v.substr(i, eq - i));
    while (!key.empty() && key.back() == ' ') key.pop_back();
    i = eq + 1;
    while (i < v.size() && v[i] == ' ') ++i;
    std::string value;
    if (i < v.size() && v[i] == '"') {
      ++i;
      while (i < v.size() && v[i] != '"') {
        // A backslash makes the next character literal, so \" does not end the value; a backslash
        // at the very end is kept as itself.
        if (v[i] == '\\' && i + 1 < v.size()) ++i;
        value += v[i++];
      }
      // Steps over the closing quote. If the quote was never closed, i ends one past the size,
      // which the loop conditions tolerate.
      ++i;
    } else {
      while (i < v.size() && v[i] != ',') value += v[i++];
      while (!value.empty() && value.back() == ' ') value.pop_back();
    }
    out.emplace_back(std::move(key), std::move(value));
  }
  return out;
}

std::string answerChallenge(const std::vector<std::string>& www, std::string_view user,
                            std::string_view pass, std::string_view method, std::string_view uri,
                            unsigned nc) {
  for (const std::string& c : www) {
    if (!startsWithWord(c, "digest")) continue;
    auto ps = authParams(std::string_view(c).substr(7));
    std::string realm = param(ps, "realm"), nonce = param(ps, "nonce");
    std::string algorithm = core::toLower(param(ps, "algorithm"));
    if (nonce.empty() || (algorithm != "" && algorithm != "md5")) continue;
    std::string qops = param(ps, "qop");
    bool qopAuth = false;
    // Looks for "auth" as a whole list item: "auth-int, auth" yields "auth-int", then "auth" after
    // trimming. An empty list runs one round and leaves qopAuth false, which selects the older
    // form without qop.
    for (size_t s = 0; s <= qops.size();) {
      size_t e = qops.find(',', s);
      if (e == std::string::npos) e = qops.size();
      std::string q = qops.substr(s, e - s);
      while (!q.empty() && q.front() == ' ') q.erase(0, 1);
      while (!q.empty() && q.back() == ' ') q.pop_back();
      if (q == "auth") qopAuth = true;
      s = e + 1;
    }
    if (!qops.empty() && !qopAuth) continue;
    std::string ha1 = core::md5Hex(std::string(user) + ":" + realm + ":" + std::string(pass));
    std::string ha2 = core::md5Hex(std::string(method) + ":" + std::string(uri));
    std::string out = "Digest username=\"" + std::string(user) + "\", realm=\"" + realm +
                      "\", nonce=\"" + nonce + "\", uri=\"" + std::string(uri) + "\"";
    if (qopAuth) {
      char ncText[9];
      // Eight hex digits and the terminator fill the nine bytes; nc 1 becomes "00000001". The same
      // text must go into the header and the hash.
      std::snprintf(ncText, sizeof ncText, "%08x", nc);
      std::string cnonce = core::randomHex(8);
      out += ", qop=auth, nc=" + std::string(ncText) + ", cnonce=\"" + cnonce + "\"";
      out += ", response=\"" +
             core::md5Hex(ha1 + ":" + nonce + ":" + ncText + ":" + cnonce + ":auth:" + ha2) + "\"";
    } else {
      out += ", response=\"" + core::md5Hex(ha1 + ":" + nonce + ":" + ha2) + "\"";
    }
    std::string opaque = param(ps, "opaque");
    if (!opaque.empty()) out += ", opaque=\"" + opaque + "\"";
    return out;
  }
  for (const std::string& c : www) {
    // Reached only when no Digest challenge was usable. Unlike startsWithWord(), this also takes a
    // bare "Basic" without parameters.
    if (core::toLower(std::string_view(c).substr(0, 5)) == "basic") {
      return "Basic " + core::base64Encode(std::string(user) + ":" + std::string(pass));
    }
  }
  return "";
}

}  // namespace zederez::relay

// Authentication of relay clients (Basic and Digest against the configured users, their allowed
// addresses and permissions) and the client side used when pulling from cameras.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "relay/config.h"

namespace zederez::relay {

// What a request presents: its method and target (Digest covers both) and its Authorization
// header ("" when none).
struct AuthRequest {
  std::string_view method;
  std::string_view uri;
  std::string_view authorization;
};

inline constexpr std::string_view kRealm = "relay";

class Authenticator {
 public:
  explicit Authenticator(std::vector<User> users) : users_(std::move(users)) {}

  // True when the request's credentials name a user whose password matches, whose address list
  // admits `peerIp` and who holds `action` on `path` (any path for the api action). `nonce` is
  // the Digest nonce this connection offered (Digest is refused when empty). Secrets are compared
  // in constant time.
  bool allow(const AuthRequest& req, std::string_view nonce, std::string_view peerIp, Action action,
             std::string_view path) const;

 private:
  std::vector<User> users_;
};

// WWW-Authenticate values for a 401: Digest with `nonce` first, then Basic.
std::vector<std::string> challenges(std::string_view nonce);

// The Authorization value answering one of `wwwAuthenticate` (Digest preferred over Basic) for
// `user`/`pass`; empty when no challenge is usable. `nc` counts Digest uses of the nonce.
std::string answerChallenge(const std::vector<std::string>& wwwAuthenticate, std::string_view user,
                            std::string_view pass, std::string_view method, std::string_view uri,
                            unsigned nc);

// Parameters of a "Digest k=v, k="v"" or similar header value, keys lower-cased.
std::vector<std::pair<std::string, std::string>> authParams(std::string_view value);

}  // namespace zederez::relay

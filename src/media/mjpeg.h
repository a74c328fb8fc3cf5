// Multipart MJPEG over HTTP(S) with Basic and Digest authentication. `networkSource::openMJPEG`
// (declared in input_source.h) opens the stream; these are its answers to challenges.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace zederez::media {

struct Credentials {
  std::string user;
  std::string password;
};

// The Authorization value answering the first usable challenge among the WWW-Authenticate
// `values` (Digest preferred over Basic whatever the order), or "" when none is usable.
// Without credentials the user name and password are empty.
std::string answerChallenge(const std::vector<std::string>& values,
                            const std::optional<Credentials>& credentials, const std::string& uri);

// A Digest answer for GET `uri`, or "" when the challenge cannot be answered (unknown
// algorithm, no nonce, only auth-int offered, line breaks in the echoed values).
std::string digestAuthorization(const std::map<std::string, std::string>& params,
                                const std::string& user, const std::string& password,
                                const std::string& uri);

// The parameters of a Digest challenge: keys lower-cased, quoted values unescaped, later keys
// overwriting earlier ones.
std::map<std::string, std::string> parseDigestParams(const std::string& text);

}  // namespace zederez::media

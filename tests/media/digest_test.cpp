// Answers to Basic and Digest challenges, checked against digests computed here independently.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <map>

#include "media/mjpeg.h"

namespace zederez::media {
namespace {

// Lowercase hex digest of `s` under `md`, the text form in which Digest hashes are both sent and
// fed into the next hash. EVP_Digest reports the real length in `n`, so one helper serves MD5 (32
// characters) and SHA-256 (64).
std::string H(const EVP_MD* md, const std::string& s) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(s.data(), s.size(), out, &n, md, nullptr);
  static const char* k = "0123456789abcdef";
  std::string hex;
  for (unsigned i = 0; i < n; ++i) {
    hex += k[out[i] >> 4];
    hex += k[out[i] & 15];
  }
  return hex;
}

// key -> value of an Authorization header we produced (values unquoted, escapes removed).
std::map<std::string, std::string> fields(const std::string& header) {
  std::map<std::string, std::string> out;
  // A header with no space, such as an empty answer, gives npos here, skips the loop and yields an
  // empty map.
  size_t i = header.find(' ');  // after "Digest"
  while (i != std::string::npos && i < header.size()) {
    while (i < header.size() && (header[i] == ' ' || header[i] == ',')) ++i;
    size_t eq = header.find('=', i);
    if (eq == std::string::npos) break;
    std::string key = header.substr(i, eq - i), value;
    i = eq + 1;
    // Quoted values may contain commas, so they run to the closing quote, with a backslash passing
    // the next character through as is. Bare values such as qop=auth end at the comma.
    if (i < header.size() && header[i] == '"') {
      for (++i; i < header.size() && header[i] != '"'; ++i) {
        if (header[i] == '\\') ++i;
        value += header[i];
      }
      ++i;
    } else {
      while (i < header.size() && header[i] != ',') value += header[i++];
    }
    out[key] = value;
  }
  return out;
}

const Credentials kCreds{"Mufasa", "Circle Of Life"};

TEST(Digest, DigestWinsOverBasicAndAnswersQopAuth) {
  // Basic is listed first, so picking Digest can't be a matter of position.
  std::vector<std::string> challenges = {
      "Basic realm=\"cam\"",
      "Digest realm=\"testrealm@host.com\", qop=\"auth,auth-int\", "
      "nonce=\"dcd98b7102dd2f0e8b11d0f600bfb0c093\", opaque=\"5ccc069c403ebaf9f0171e9517f40e41\""};
  std::string a = answerChallenge(challenges, kCreds, "/dir/index.html");
  // The literal prefix also pins the field order. It stops at the response, whose value changes
  // with the random client nonce.
  ASSERT_TRUE(
      a.starts_with("Digest username=\"Mufasa\", realm=\"testrealm@host.com\", "
                    "nonce=\"dcd98b7102dd2f0e8b11d0f600bfb0c093\", "
                    "uri=\"/dir/index.html\", response=\""))
      << a;
  auto f = fields(a);
  EXPECT_EQ(f["qop"], "auth");
  EXPECT_EQ(f["nc"], "00000001");
  ASSERT_EQ(f["cnonce"].size(), 16u);
  EXPECT_EQ(f["opaque"], "5ccc069c403ebaf9f0171e9517f40e41");
  EXPECT_EQ(f.count("algorithm"), 0u);  // not offered, not sent
  std::string ha1 = H(EVP_md5(), "Mufasa:testrealm@host.com:Circle Of Life");
  std::string ha2 = H(EVP_md5(), "GET:/dir/index.html");
  // The client nonce is read back from the answer, as the expected hash can't be known beforehand.
  // With qop the hashed text is HA1:nonce:nc:cnonce:qop:HA2.
  EXPECT_EQ(f["response"], H(EVP_md5(), ha1 + ":dcd98b7102dd2f0e8b11d0f600bfb0c093:00000001:" +
                                            f["cnonce"] + ":auth:" + ha2));
  // Fresh client nonces.
  EXPECT_NE(fields(answerChallenge(challenges, kCreds, "/dir/index.html"))["cnonce"], f["cnonce"]);
}

TEST(Digest, SessionVariantsAndSHA256) {
  // `sess` and `qop` select which hash formula the expected value uses. The mixed-case "md5-SESS"
  // checks that the algorithm name is matched without regard to case.
  struct Case {
    const char* algorithm;
    const EVP_MD* md;
    bool sess;
    bool qop;
  } cases[] = {
      {"MD5-sess", EVP_md5(), true, false},   {"md5-SESS", EVP_md5(), true, true},
      {"SHA-256", EVP_sha256(), false, true}, {"SHA-256-sess", EVP_sha256(), true, false},
      {"MD5", EVP_md5(), false, false},
  };
  for (const Case& c : cases) {
    std::map<std::string, std::string> p = {
        {"realm", "cam"}, {"nonce", "n0"}, {"algorithm", c.algorithm}};
    if (c.qop) p["qop"] = "auth";
    std::string a = digestAuthorization(p, "u", "p", "/video?x=1");
    ASSERT_FALSE(a.empty()) << c.algorithm;
    auto f = fields(a);
    std::string upper = c.algorithm;
    for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    // The algorithm is sent back in upper case, so "SHA-256-sess" returns as SHA-256-SESS. It ends
    // the header here because no opaque was given.
    EXPECT_TRUE(a.ends_with(", algorithm=" + upper)) << a;
    std::string ha1 = H(c.md, "u:cam:p");
    if (c.sess) {
      ASSERT_EQ(f.count("cnonce"), 1u) << a;
      // Session variants hash the nonce and client nonce into HA1, so the client nonce must be
      // sent even when no qop was offered.
      ha1 = H(c.md, ha1 + ":n0:" + f["cnonce"]);
    } else if (!c.qop) {
      EXPECT_EQ(f.count("cnonce"), 0u) << a;
    }
    std::string ha2 = H(c.md, "GET:/video?x=1");
    // Without qop the older, shorter form applies: HA1:nonce:HA2, with no counter or client nonce.
    std::string want = c.qop ? H(c.md, ha1 + ":n0:00000001:" + f["cnonce"] + ":auth:" + ha2)
                             : H(c.md, ha1 + ":n0:" + ha2);
    EXPECT_EQ(f["response"], want) << c.algorithm;
  }
}

TEST(Digest, UnanswerableChallenges) {
  std::map<std::string, std::string> base = {{"realm", "cam"}, {"nonce", "n"}};
  // Copies `base`, which is answerable by itself, so each case below differs from a good challenge
  // in one parameter.
  auto with = [&](std::string k, std::string v) {
    auto p = base;
    p[k] = v;
    return p;
  };
  EXPECT_EQ(digestAuthorization(with("algorithm", "SHA-512-256"), "u", "p", "/"), "");
  EXPECT_EQ(digestAuthorization(with("algorithm", "sess"), "u", "p", "/"), "");
  EXPECT_EQ(digestAuthorization(with("qop", "auth-int"), "u", "p", "/"), "");
  // An empty qop is refused, whereas an absent one selects the form without qop.
  EXPECT_EQ(digestAuthorization(with("qop", ""), "u", "p", "/"), "");
  EXPECT_EQ(digestAuthorization({{"realm", "cam"}}, "u", "p", "/"), "");
  // Realm, nonce, opaque and user name are all echoed into the header, where a line break would
  // start a new header line.
  EXPECT_EQ(digestAuthorization(with("realm", "a\r\nX-Evil: 1"), "u", "p", "/"), "");
  EXPECT_EQ(digestAuthorization(with("nonce", "a\nb"), "u", "p", "/"), "");
  EXPECT_EQ(digestAuthorization(with("opaque", "a\rb"), "u", "p", "/"), "");
  EXPECT_EQ(digestAuthorization(base, "u\n", "p", "/"), "");
  EXPECT_NE(digestAuthorization(with("qop", " auth-int , auth "), "u", "p", "/"), "");
  // Unanswerable Digest and nothing else: no answer; Basic offered as well: Basic.
  std::vector<std::string> onlyDigest = {"Digest realm=\"r\", nonce=\"n\", algorithm=SHA-512-256"};
  EXPECT_EQ(answerChallenge(onlyDigest, Credentials{"u", "p"}, "/"), "");
  onlyDigest.push_back("Digest realm=\"r\", nonce=\"n\", qop=\"auth-int\"");
  EXPECT_EQ(answerChallenge(onlyDigest, Credentials{"u", "p"}, "/"), "");
  onlyDigest.push_back("  bAsIc realm=\"r\"");
  // The two Digest entries are still in the list. The Basic scheme is recognised despite its
  // leading spaces and odd case, and dTpw is base64 of "u:p".
  EXPECT_EQ(answerChallenge(onlyDigest, Credentials{"u", "p"}, "/"), "Basic dTpw");
  // Missing credentials count as an empty user and password: Og== is base64 of ":".
  EXPECT_EQ(answerChallenge({"Basic"}, std::nullopt, "/"), "Basic Og==");
  EXPECT_EQ(answerChallenge({"Bearer realm=x", "NTLM"}, Credentials{"u", "p"}, "/"), "");
}

// Quotes and backslashes each gain one backslash on output, so the realm r\"x is written as
// r\\\"x.
TEST(Digest, QuotingOfEchoedValues) {
  std::string a = digestAuthorization({{"realm", "r\\\"x"}, {"nonce", "n"}, {"opaque", "o\"p"}},
                                      "a\"b\\c", "p", "/v\"x");
  EXPECT_TRUE(a.starts_with(R"(Digest username="a\"b\\c", realm="r\\\"x", nonce="n", uri="/v\"x")"))
      << a;
  EXPECT_TRUE(a.ends_with(R"(, opaque="o\"p")")) << a;
}

TEST(Digest, ChallengeParameters) {
  auto p = parseDigestParams(
      R"(Realm="a \"q\" \\ \n", nonce = "x,y" , qop=auth, NONCE="z", stale=FALSE,)"
      R"( opaque="unclosed)");
  EXPECT_EQ(p["realm"], R"(a "q" \ \n)");
  EXPECT_EQ(p["nonce"], "z");  // later keys overwrite earlier ones
  EXPECT_EQ(p["qop"], "auth");
  EXPECT_EQ(p["stale"], "FALSE");
  EXPECT_EQ(p["opaque"], "\"unclosed");  // not a quoted value: read bare
  // Pairs with an empty key or no value after the equals sign leave no entry.
  EXPECT_TRUE(parseDigestParams("=== , ,= x=").empty());
  // A long hostile value neither crashes nor loses its key.
  std::string big = "nonce=\"" + std::string(1 << 20, '\\') + "\"";
  EXPECT_EQ(parseDigestParams(big).count("nonce"), 1u);
}

}  // namespace
}  // namespace zederez::media

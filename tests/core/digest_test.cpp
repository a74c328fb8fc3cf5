#include "core/digest.h"

#include <gtest/gtest.h>

#include <string>

#include "core/encoding.h"

namespace zederez::core {
namespace {

TEST(Digest, KnownValues) {
  struct Case {
    std::string in;
    std::string sha256;
    std::string md5;
  } cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855",
       "d41d8cd98f00b204e9800998ecf8427e"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad",
       "900150983cd24fb0d6963f7d28e17f72"},
      // HTTP Digest's worked example (HA1 of RFC 2617).
      {"Mufasa:testrealm@host.com:Circle Of Life",
       "3ba6cd94661c5ef34598040c868f13b8775df29109986be50ad35ae537dd3aa4",
       "939e7578ed9e3c518a452acee763bce9"},
      // Bytes past a NUL count.
      {std::string("a\0b", 3), "59b271ae1bbcb1d31d41929817f4b16fb439eb4f31520b5ad1d5ce98920a7138",
       "70350f6027bce3713f6b76473084309b"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(sha256Hex(c.in), c.sha256) << c.in;
    EXPECT_EQ(md5Hex(c.in), c.md5) << c.in;
    EXPECT_EQ(sha256(c.in).size(), 32u);
    EXPECT_EQ(hexEncode(sha256(c.in)), sha256Hex(c.in));
  }
}

TEST(Digest, ConstantTimeEqualIsPlainEquality) {
  struct Case {
    std::string a, b;
    bool equal;
  } cases[] = {
      {"secret", "secret", true},
      {"", "", true},
      {std::string("a\0b", 3), std::string("a\0b", 3), true},
      {"secret", "secreT", false},
      {"secret", "secret2", false},  // a prefix is not equal
      {"", "x", false},
      {std::string("a\0b", 3), std::string("a\0c", 3), false},  // past a NUL
      {std::string("a\0", 2), "a", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(constantTimeEqual(c.a, c.b), c.equal) << c.a.size() << "/" << c.b.size();
    EXPECT_EQ(constantTimeEqual(c.b, c.a), c.equal);
  }
}

}  // namespace
}  // namespace zederez::core

#include "core/encoding.h"

#include <gtest/gtest.h>

#include <string>

namespace zederez::core {
namespace {

TEST(Encoding, Base64KnownValues) {
  struct Case {
    std::string bytes;
    std::string standard;
    std::string url;
  } cases[] = {
      // The RFC 4648 test vectors: every length of the last group.
      {"", "", ""},
      {"f", "Zg==", "Zg"},
      {"fo", "Zm8=", "Zm8"},
      {"foo", "Zm9v", "Zm9v"},
      {"foob", "Zm9vYg==", "Zm9vYg"},
      {"fooba", "Zm9vYmE=", "Zm9vYmE"},
      {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
      {"hello!?", "aGVsbG8hPw==", "aGVsbG8hPw"},
      // High bytes and NUL, and the two letters where the alphabets differ.
      {std::string("\0\xff\x10", 3), "AP8Q", "AP8Q"},
      {"\xfb\xff\xbf", "+/+/", "-_-_"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(base64Encode(c.bytes), c.standard);
    EXPECT_EQ(base64URLEncode(c.bytes), c.url);
    auto back = base64Decode(c.standard);
    ASSERT_TRUE(back.ok()) << c.standard;
    EXPECT_EQ(*back, c.bytes) << c.standard;
  }
  std::string all;
  for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
  for (size_t n = 0; n <= all.size(); n += 37) {
    auto back = base64Decode(base64Encode(all.substr(0, n)));
    ASSERT_TRUE(back.ok()) << n;
    EXPECT_EQ(*back, all.substr(0, n));
  }
}

TEST(Encoding, Base64DecodingIsStrict) {
  for (const char* bad : {
           "YQ", "YQ=", "aGVsbG8hPw=",                        // length not a multiple of four
           "aGVs*G8h", "Y Q=", "YWJj\n", "Zm9v\r\n", "-_-_",  // outside the standard alphabet
           "aG==bG8h", "YQ==YQ==", "Zg=a",                    // padding before the end
           "a===", "Y===", "====",                            // more padding than a group allows
           "aGVsbG8hPx==", "Zh==", "Zm9=",                    // non-zero bits after the data
       }) {
    EXPECT_FALSE(base64Decode(bad).ok()) << bad;
  }
}

TEST(Encoding, HexIsLowerCaseTwoDigitsAByte) {
  EXPECT_EQ(hexEncode(""), "");
  EXPECT_EQ(hexEncode(std::string("\0\x01\x7f\x80\xab\xff", 6)), "00017f80abff");
  EXPECT_EQ(hexEncode("Az"), "417a");
}

}  // namespace
}  // namespace zederez::core

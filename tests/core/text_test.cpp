/*
 * Pins down the text helpers with tables of inputs and exact results: counting and cutting UTF-8
 * by characters or UTF-16 units, validating it, and converting times to and from text. Most time
 * cases are built around one instant, 1767323045 seconds or 2026-01-02 03:04:05 UTC, so
 * formatting, parsing and log stamps can be compared with each other. The log stamp depends on the
 * process's time zone, which its test changes and has libc read again.
 */
#include "core/text.h"

#include <gtest/gtest.h>
#include <time.h>

#include "support/scoped_env.h"

using namespace std::chrono_literals;

namespace zederez::core {
namespace {

// `nanos` counts forward even from a negative second: at(-1, 500000000) is half a second before
// the epoch, not one and a half.
WallTime at(int64_t seconds, int64_t nanos = 0) {
  return WallTime(std::chrono::duration_cast<WallTime::duration>(std::chrono::seconds(seconds) +
                                                                 std::chrono::nanoseconds(nanos)));
}

// Counts and cut positions are in characters, not bytes. A cut beyond the end, such as 5 on a
// three-character string, returns the whole string.
TEST(Text, UTF8CountAndCut) {
  struct Case {
    std::string in;
    size_t count;
    size_t cutAt;
    std::string cut;
  } cases[] = {
      {"", 0, 3, ""},
      {"abc", 3, 2, "ab"},
      {"żółw", 4, 2, "żó"},  // two-byte letters are never split
      {"a😀b", 3, 2, "a😀"},   // four-byte sequence counts once
      {"\xff\xfe"
       "a",
       3, 1, "\xff"},              // each invalid byte is one
      {"\xe2\x82", 2, 1, "\xe2"},  // a truncated sequence is two invalid bytes
      {"日本語", 3, 5, "日本語"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(utf8Count(c.in), c.count) << c.in;
    EXPECT_EQ(utf8Cut(c.in, c.cutAt), c.cut) << c.in;
  }
}

// "a😀b" is 1 + 2 + 1 = 4 units. A cut at 2 would fall inside the pair, so the result is just "a",
// one unit short of what was asked for.
TEST(Text, UTF16CutNeverSplitsASurrogatePair) {
  struct Case {
    std::string in;
    size_t units;
    size_t cutAt;
    std::string cut;
  } cases[] = {
      {"a😀b", 4, 1, "a"},     {"a😀b", 4, 2, "a"},  // the pair needs two units: left out whole
      {"a😀b", 4, 3, "a😀"},    {"😀😀", 4, 3, "😀"},
      {"żółw", 4, 3, "żół"},  // BMP letters take one unit each
      {"€", 1, 1, "€"},       {"abc", 3, 0, ""},
      {"abc", 3, 600, "abc"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(utf16Count(c.in), c.units) << c.in;
    EXPECT_EQ(utf16Cut(c.in, c.cutAt), c.cut) << c.in << " at " << c.cutAt;
  }
}

TEST(Text, ValidUTF8RejectsMalformedSequences) {
  EXPECT_TRUE(validUTF8("zażółć 😀"));
  EXPECT_TRUE(validUTF8(""));
  // In turn: an overlong form, an encoded surrogate, a value above U+10FFFF, a truncated sequence,
  // a lone continuation byte and a byte UTF-8 never uses.
  for (std::string bad :
       {"\xc0\x80", "\xed\xa0\x80", "\xf4\x90\x80\x80", "\xe2\x82", "\x80", "a\xffz"}) {
    // PrintToString escapes the bytes, which would otherwise garble the failure message.
    EXPECT_FALSE(validUTF8(bad)) << testing::PrintToString(bad);
  }
}

// The fraction is as long as it needs to be: 120 ms gives ".12", a single nanosecond takes nine
// digits, and a whole second has no dot.
TEST(Text, FormatRFC3339DropsTrailingZeros) {
  struct Case {
    WallTime t;
    std::string want;
  } cases[] = {
      {at(1767323045), "2026-01-02T03:04:05Z"},
      {at(1767323045, 123000000), "2026-01-02T03:04:05.123Z"},
      {at(1767323045, 120000000), "2026-01-02T03:04:05.12Z"},
      {at(1767323045, 1), "2026-01-02T03:04:05.000000001Z"},
      {at(1767323045, 999999999), "2026-01-02T03:04:05.999999999Z"},
      {at(0), "1970-01-01T00:00:00Z"},
      {at(-1, 500000000), "1969-12-31T23:59:59.5Z"},
      {at(951782400), "2000-02-29T00:00:00Z"},
  };
  for (const auto& c : cases) EXPECT_EQ(formatRFC3339(c.t), c.want);
}

// An offset is subtracted to reach UTC: 22:34:05 at -04:30 is 03:04:05 on the next day. Digits
// after the ninth are dropped, and lower-case t and z are accepted.
TEST(Text, ParseRFC3339) {
  struct Case {
    std::string in;
    WallTime want;
  } cases[] = {
      {"2026-01-02T03:04:05Z", at(1767323045)},
      {"2026-01-02T03:04:05.5Z", at(1767323045, 500000000)},
      {"2026-01-02T05:04:05+02:00", at(1767323045)},
      {"2026-01-01T22:34:05-04:30", at(1767323045)},
      {"2026-01-02t03:04:05.000000001z", at(1767323045, 1)},
      {"2026-01-02T03:04:05.1234567891Z", at(1767323045, 123456789)},
      {"2000-02-29T00:00:00Z", at(951782400)},
  };
  for (const auto& c : cases) {
    auto r = parseRFC3339(c.in);
    ASSERT_TRUE(r.ok()) << c.in;
    EXPECT_EQ(*r, c.want) << c.in;
  }
  // Fields are checked against the calendar, so 30 February and 29 February 2025 fail instead of
  // rolling over into March.
  for (std::string bad :
       {"", "2026-01-02T03:04:05", "2026-01-02 03:04:05Z", "2026-02-30T00:00:00Z",
        "2025-02-29T00:00:00Z", "2026-13-01T00:00:00Z", "2026-01-02T24:00:00Z",
        "2026-01-02T03:60:00Z", "2026-01-02T03:04:05.Z", "2026-01-02T03:04:05+0200",
        "2026-01-02T03:04:05Zjunk", "26-01-02T03:04:05Z",
        // Outside what the clock holds in nanoseconds.
        "3026-01-02T03:04:05.120Z", "9999-12-31T23:59:59Z", "1000-01-01T00:00:00Z"}) {
    EXPECT_FALSE(parseRFC3339(bad).ok()) << bad;
  }
}

// The fractions need nine, one and three digits, so dropping trailing zeros must not change the
// value read back.
TEST(Text, RFC3339RoundTrip) {
  for (WallTime t : {at(1767323045, 42), at(1, 100000000), at(4102444799, 999000000)}) {
    auto back = parseRFC3339(formatRFC3339(t));
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(*back, t);
  }
}

TEST(Text, UnixMillisFloorsBeforeTheEpoch) {
  // 123.999999 ms becomes 123: the rest is cut off, not rounded.
  EXPECT_EQ(unixMillis(at(1767323045, 123999999)), 1767323045123);
  EXPECT_EQ(unixMillis(at(-1, 999999999)), -1);  // 1 ns before the epoch is millisecond -1
  EXPECT_EQ(fromUnixMillis(1767323045123), at(1767323045, 123000000));
}

TEST(Text, LogStampIsLocalTime) {
  // POSIX zone strings count hours west of UTC as positive, so -2 means east.
  test::ScopedEnv tz("TZ", "ZZZ-2");  // two hours east of UTC
  tzset();
  // The 900 ms are dropped, not rounded up to the next second.
  EXPECT_EQ(logStamp(at(1767323045, 900000000)), "2026/01/02 05:04:05");
  {
    test::ScopedEnv utc("TZ", "UTC");
    tzset();
    EXPECT_EQ(logStamp(at(1767323045)), "2026/01/02 03:04:05");
  }
  // The inner setting has gone out of scope, so libc is made to read TZ again.
  tzset();
}

TEST(Text, CaseAndSpace) {
  EXPECT_EQ(toLower("Content-TYPE 1"), "content-type 1");
  EXPECT_TRUE(equalFold("X-Zederez-Server-Time", "x-zederez-server-time"));
  EXPECT_FALSE(equalFold("abc", "abd"));
  // A shorter string is not equal just because it matches as far as it goes.
  EXPECT_FALSE(equalFold("abc", "ab"));
  EXPECT_EQ(trim(" \t value \r\n"), "value");
  // A string of nothing but white space trims to empty.
  EXPECT_EQ(trim(" \n "), "");
  EXPECT_EQ(trim("a b"), "a b");
}

}  // namespace
}  // namespace zederez::core

/*
 * Measures and cuts UTF-8 text, converts times to and from RFC 3339, and offers ASCII-only case
 * and trim helpers. Counting, cutting and validating all step through the text with decode, which
 * moves at least one byte on any input, so their loops end even on broken text and a cut never
 * splits a valid sequence. Formatting and parsing both treat a time as whole seconds since 1970
 * plus a non-negative nanosecond part.
 */
#include "core/text.h"

#include <time.h>

#include <cstdio>
#include <limits>

namespace zederez::core {

namespace {

// Decodes one sequence at `s[i]`: its length in bytes and code point, or length 1 and -1 for a
// byte that does not start a valid sequence (overlong forms, surrogates and values past U+10FFFF
// are invalid).
struct Decoded {
  size_t len;
  int32_t cp;
};

Decoded decode(std::string_view s, size_t i) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[i + k]); };
  unsigned char c = b(0);
  if (c < 0x80) return {1, c};
  size_t n;
  int32_t cp;
  int32_t min;
  // C0 and C1 could only begin overlong forms, and leads above F4 would pass U+10FFFF, so the
  // ranges leave them out.
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2, cp = c & 0x1F, min = 0x80;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3, cp = c & 0x0F, min = 0x800;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4, cp = c & 0x07, min = 0x10000;
  } else {
    return {1, -1};
  }
  // Must come before the loop, which reads up to b(n - 1); a sequence cut off by the end of the
  // text counts as bad bytes, one at a time.
  if (i + n > s.size()) return {1, -1};
  for (size_t k = 1; k < n; ++k) {
    if ((b(k) & 0xC0) != 0x80) return {1, -1};
    // Each continuation byte adds six bits: E2 82 AC goes 0x2, 0x82, 0x20AC.
    cp = (cp << 6) | (b(k) & 0x3F);
  }
  // E0 80 80 has a well-formed shape but gives 0, below the 3-byte minimum 0x800, and is refused
  // here.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {1, -1};
  return {n, cp};
}

bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Days since 1970-01-01 of a proleptic Gregorian date.
int64_t daysFromCivil(int64_t y, unsigned m, unsigned d) {
  // January and February count as the end of the previous year, which puts the leap day last. For
  // 1970-01-01 this gives y 1969, era 4, yoe 369, doy 306 and doe 135080; 4 * 146097 + 135080 -
  // 719468 is 0.
  y -= m <= 2;
  // Rounds down for negative years too, so yoe stays within 0 to 399: y = -1 gives era -1 and yoe
  // 399.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

bool leap(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

}  // namespace

size_t utf8Count(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size(); i += decode(s, i).len) ++n;
  return n;
}

std::string_view utf8Cut(std::string_view s, size_t n) {
  size_t i = 0;
  for (size_t k = 0; k < n && i < s.size(); ++k) i += decode(s, i).len;
  return s.substr(0, i);
}

size_t utf16Count(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size();) {
    Decoded d = decode(s, i);
    // Code points from U+10000 need a surrogate pair; a bad byte has cp -1 and counts as one unit.
    n += d.cp >= 0x10000 ? 2 : 1;
    i += d.len;
  }
  return n;
}

std::string_view utf16Cut(std::string_view s, size_t n) {
  size_t units = 0;
  size_t i = 0;
  while (i < s.size()) {
    Decoded d = decode(s, i);
    size_t u = d.cp >= 0x10000 ? 2 : 1;
    // A pair that would straddle the limit is left out whole, so the result may be one unit short
    // of n.
    if (units + u > n) break;
    units += u;
    i += d.len;
  }
  return s.substr(0, i);
}

bool validUTF8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    Decoded d = decode(s, i);
    if (d.cp < 0) return false;
    i += d.len;
  }
  return true;
}

namespace {

// Both forms: UTC with "Z", or the local zone's offset ("Z" when it is zero).
std::string formatRFC3339In(WallTime t, bool local) {
  using namespace std::chrono;
  auto ns = duration_cast<nanoseconds>(t.time_since_epoch()).count();
  int64_t secs = ns / 1'000'000'000;
  int64_t frac = ns % 1'000'000'000;
  // Division truncates toward zero, so one nanosecond before 1970 arrives as 0 s and -1 ns; it
  // becomes -1 s and 999999999 ns.
  if (frac < 0) {
    frac += 1'000'000'000;
    --secs;
  }
  time_t tt = static_cast<time_t>(secs);
  struct tm tm {};
  if (local) {
    localtime_r(&tt, &tm);
  } else {
    gmtime_r(&tt, &tm);
  }
  char buf[64];
  int len = std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", tm.tm_year + 1900,
                          tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  std::string out(buf, static_cast<size_t>(len));
  // A half second is padded to "500000000" and then trimmed to ".5".
  if (frac != 0) {
    char digits[16];
    std::snprintf(digits, sizeof digits, "%09lld", static_cast<long long>(frac));
    std::string d(digits);
    while (!d.empty() && d.back() == '0') d.pop_back();
    out.append(".").append(d);
  }
  const long off = local ? tm.tm_gmtoff : 0;
  if (off == 0) {
    out.push_back('Z');
    return out;
  }
  char zone[40];
  // The sign is written apart, so the divisions see a positive number: -12600 gives "-03:30".
  const long a = off < 0 ? -off : off;
  std::snprintf(zone, sizeof zone, "%c%02ld:%02ld", off < 0 ? '-' : '+', a / 3600, (a / 60) % 60);
  return out + zone;
}

}  // namespace

std::string formatRFC3339(WallTime t) { return formatRFC3339In(t, false); }

std::string localRFC3339(WallTime t) {
  // The epoch value, which is also a default WallTime, is written as year 1; formatRFC3339 has no
  // such case.
  if (t == WallTime{}) return "0001-01-01T00:00:00Z";
  return formatRFC3339In(t, true);
}

Result<WallTime> parseRFC3339(std::string_view s) {
  const Error bad = Error::New("invalid RFC 3339 time");
  size_t i = 0;
  // Takes exactly `width` digits and moves `i` only on success.
  auto num = [&](size_t width, int64_t& v) {
    if (i + width > s.size()) return false;
    v = 0;
    for (size_t k = 0; k < width; ++k) {
      char c = s[i + k];
      if (c < '0' || c > '9') return false;
      v = v * 10 + (c - '0');
    }
    i += width;
    return true;
  };
  auto lit = [&](char c) {
    if (i < s.size() && (s[i] == c || (c == 'T' && s[i] == 't') || (c == 'Z' && s[i] == 'z'))) {
      ++i;
      return true;
    }
    return false;
  };
  int64_t y, mo, d, h, mi, se;
  if (!num(4, y) || !lit('-') || !num(2, mo) || !lit('-') || !num(2, d) || !lit('T') ||
      !num(2, h) || !lit(':') || !num(2, mi) || !lit(':') || !num(2, se)) {
    return bad;
  }
  static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // The month must be checked before it indexes kDays. A leap second, written as 60, is refused.
  if (mo < 1 || mo > 12 || d < 1 || h > 23 || mi > 59 || se > 59) return bad;
  if (d > kDays[mo - 1] + (mo == 2 && leap(y) ? 1 : 0)) return bad;
  int64_t nanos = 0;
  if (i < s.size() && s[i] == '.') {
    ++i;
    size_t digits = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      // Digits past nanoseconds are read and dropped.
      if (digits < 9) nanos = nanos * 10 + (s[i] - '0');
      ++digits;
      ++i;
    }
    if (digits == 0) return bad;
    // Scales a short fraction up to nanoseconds: ".5" reads as 5 and is multiplied by ten eight
    // times.
    for (size_t k = digits; k < 9; ++k) nanos *= 10;
  }
  int64_t offset = 0;
  if (lit('Z')) {
  } else if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    int sign = s[i] == '-' ? -1 : 1;
    ++i;
    int64_t oh, om;
    if (!num(2, oh) || !lit(':') || !num(2, om) || oh > 23 || om > 59) return bad;
    offset = sign * (oh * 3600 + om * 60);
  } else {
    return bad;
  }
  // Anything left after the zone fails the whole text.
  if (i != s.size()) return bad;
  // The offset is subtracted to reach UTC: 12:00 at +02:00 is 10:00Z.
  int64_t secs = daysFromCivil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d)) * 86400 +
                 h * 3600 + mi * 60 + se - offset;
  // The clock counts nanoseconds in 64 bits (years 1678 to 2262); later or earlier times do not
  // fit.
  constexpr int64_t kMaxSeconds = std::numeric_limits<int64_t>::max() / 1000000000 - 1;
  // Checked before the conversion, which could overflow; the spare second in kMaxSeconds leaves
  // room for the fraction.
  if (secs > kMaxSeconds || secs < -kMaxSeconds) return bad;
  return WallTime(std::chrono::duration_cast<WallTime::duration>(std::chrono::seconds(secs) +
                                                                 std::chrono::nanoseconds(nanos)));
}

int64_t unixMillis(WallTime t) {
  // Rounds down, so one nanosecond before 1970 is -1, not 0.
  return std::chrono::floor<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

WallTime fromUnixMillis(int64_t ms) {
  return WallTime(std::chrono::duration_cast<WallTime::duration>(std::chrono::milliseconds(ms)));
}

std::string logStamp(WallTime t) {
  time_t tt = std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(t));
  struct tm tm {};
  localtime_r(&tt, &tm);
  char buf[64];
  size_t n = strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S", &tm);
  return std::string(buf, n);
}

std::string toLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = lower(c);
  return out;
}

bool equalFold(std::string_view a, std::string_view b) {
  // ASCII folding never changes a length, so different sizes cannot match. Bytes outside A to Z
  // must be equal as they are.
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

std::string trim(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && isSpace(s[b])) ++b;
  while (e > b && isSpace(s[e - 1])) --e;
  return std::string(s.substr(b, e - b));
}

}  // namespace zederez::core

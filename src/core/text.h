// Text helpers shared by every unit: UTF-8 and UTF-16 lengths and cuts, RFC 3339 times, the
// standard log-line time stamp.
//
//   std::string_view shown = core::utf16Cut(reply, 600);   // never splits a surrogate pair
//   std::string at = core::formatRFC3339(clock.now());    // "2026-01-02T03:04:05.12Z"
//   auto t = ZTRY(core::parseRFC3339("2026-01-02T05:04:05+02:00"));
//
// Letter case and white space are ASCII only (toLower, equalFold, trim).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/clock.h"
#include "core/result.h"

namespace zederez::core {

// Number of code points in valid-or-not UTF-8 (each invalid byte counts as one).
size_t utf8Count(std::string_view s);
// The longest prefix of at most `n` code points (never splits a sequence).
std::string_view utf8Cut(std::string_view s, size_t n);
// Code units the text needs in UTF-16.
size_t utf16Count(std::string_view s);
// The longest prefix that fits in `n` UTF-16 code units (never splits a surrogate pair).
std::string_view utf16Cut(std::string_view s, size_t n);
bool validUTF8(std::string_view s);

// "2026-01-02T03:04:05.123Z": UTC, up to nine fractional digits, trailing zeros (and the dot)
// dropped.
std::string formatRFC3339(WallTime t);
// The same in the local zone with its offset ("+02:30", "Z" for UTC); the zero time (no frame)
// is "0001-01-01T00:00:00Z".
std::string localRFC3339(WallTime t);
Result<WallTime> parseRFC3339(std::string_view s);

// Unix milliseconds and back.
int64_t unixMillis(WallTime t);
WallTime fromUnixMillis(int64_t ms);

// "2026/01/02 03:04:05" in local time: the prefix of every log line.
std::string logStamp(WallTime t);

std::string toLower(std::string_view s);
bool equalFold(std::string_view a, std::string_view b);
std::string trim(std::string_view s);

}  // namespace zederez::core

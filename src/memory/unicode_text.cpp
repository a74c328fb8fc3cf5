/*
 * Lower-cases UTF-8 text and cuts it into runs of letters and numbers. Lower-casing decodes one
 * code point, maps it through the C library's table and encodes it again, and the equality test
 * compares two such results. Splitting goes through PCRE2 instead and shares nothing with that
 * path. Malformed bytes raise no error in either: lower-casing copies them, and splitting treats
 * them as breaks between runs.
 */
#include "memory/unicode_text.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <locale.h>
#include <pcre2.h>
#include <wctype.h>

#include <cstdint>
#include <memory>

namespace zederez::memory {
namespace {

// Decodes one UTF-8 sequence at `s[i]`; returns its length, 0 when invalid.
size_t decode(std::string_view s, size_t i, char32_t& cp) {
  const auto b = static_cast<unsigned char>(s[i]);
  size_t n = 0;
  if (b < 0x80) {
    cp = b;
    return 1;
  } else if ((b & 0xE0) == 0xC0) {
    cp = b & 0x1F, n = 2;
  } else if ((b & 0xF0) == 0xE0) {
    cp = b & 0x0F, n = 3;
  } else if ((b & 0xF8) == 0xF0) {
    cp = b & 0x07, n = 4;
  } else {
    return 0;
  }
  // A sequence cut off by the end of the text is invalid; without this test the loop would read
  // past the view.
  if (i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    const auto c = static_cast<unsigned char>(s[i + k]);
    if ((c & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (c & 0x3F);
  }
  // The smallest code point that needs n bytes, indexed by n, which refuses overlong forms: E0 80
  // AF decodes to 0x2F, below 0x800. Surrogates and values above 0x10FFFF are refused too.
  static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < kMin[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return n;
}

void encode(char32_t cp, std::string& out) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// The C library's Unicode case tables, independent of the process locale.
locale_t utf8Locale() {
  static locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  return loc;
}

struct Pattern {
  pcre2_code* code = nullptr;
  Pattern() {
    int err = 0;
    PCRE2_SIZE off = 0;
    static constexpr char kRuns[] = "[\\p{L}\\p{N}]+";
    // UCP and UTF make the classes work on code points, and MATCH_INVALID_UTF lets the subject
    // hold malformed bytes, which no match can span.
    code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(kRuns), PCRE2_ZERO_TERMINATED,
                         PCRE2_UTF | PCRE2_UCP | PCRE2_MATCH_INVALID_UTF, &err, &off, nullptr);
    // The result is ignored because pcre2_match falls back to the interpreter when there is no JIT
    // code.
    if (code) (void)pcre2_jit_compile(code, PCRE2_JIT_COMPLETE);
  }
};

}  // namespace

std::string unicodeLower(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  locale_t loc = utf8Locale();
  for (size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      out.push_back(b >= 'A' && b <= 'Z' ? static_cast<char>(b + 32) : static_cast<char>(b));
      ++i;
      continue;
    }
    char32_t cp = 0;
    const size_t n = decode(s, i, cp);
    if (n == 0) {
      // Only one byte is skipped, so a valid sequence right after a stray byte is still decoded.
      out.push_back(s[i]);
      ++i;
      continue;
    }
    // Without the locale, non-ASCII letters stay as they are. With it, C3 89 (U+00C9) becomes
    // U+00E9, encoded as C3 A9.
    const wint_t low = loc ? towlower_l(static_cast<wint_t>(cp), loc) : static_cast<wint_t>(cp);
    encode(static_cast<char32_t>(low), out);
    i += n;
  }
  return out;
}

bool unicodeEqualFold(std::string_view a, std::string_view b) {
  return unicodeLower(a) == unicodeLower(b);
}

std::vector<std::string> letterNumberRuns(std::string_view s) {
  // Compiled once and only read afterwards; the match data, which each match writes to, is made
  // per call.
  static const Pattern pattern;
  std::vector<std::string> runs;
  if (!pattern.code || s.empty()) return runs;
  std::unique_ptr<pcre2_match_data, decltype(&pcre2_match_data_free)> md(
      pcre2_match_data_create_from_pattern(pattern.code, nullptr), pcre2_match_data_free);
  if (!md) return runs;
  const auto* subject = reinterpret_cast<PCRE2_SPTR>(s.data());
  PCRE2_SIZE at = 0;
  while (at < s.size()) {
    const int rc = pcre2_match(pattern.code, subject, s.size(), at, 0, md.get(), nullptr);
    if (rc < 0) break;
    const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(md.get());
    if (ov[1] <= ov[0]) break;  // the pattern never matches empty; guard anyway
    runs.emplace_back(s.substr(ov[0], ov[1] - ov[0]));
    // Resumes where the last run ended: "Gate 12b" gives "Gate" from 0 to 4, then "12b" from 5 to
    // 8.
    at = ov[1];
  }
  return runs;
}

}  // namespace zederez::memory

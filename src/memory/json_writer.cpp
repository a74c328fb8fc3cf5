/*
 * Writes JSON token by token into one string and places the commas itself. Names, values and
 * opening brackets first pass through separate(), which decides from the open container's flag and
 * afterKey_ whether a comma is due. Correct nesting is the caller's duty: each begin needs its
 * end, and each key exactly one value.
 */
#include "memory/json_writer.h"

#include <charconv>

namespace zederez::memory {
namespace {

// Length of the valid UTF-8 sequence at `s[i]`, 0 when the bytes there are not one.
size_t sequenceLength(std::string_view s, size_t i) {
  const auto b = static_cast<unsigned char>(s[i]);
  size_t n;
  char32_t cp;
  // 0x80 to 0xBF only continue a sequence, and 0xC0 and 0xC1 could only start overlong forms.
  if (b < 0xC2) return 0;
  if (b < 0xE0) {
    n = 2, cp = b & 0x1F;
  } else if (b < 0xF0) {
    n = 3, cp = b & 0x0F;
  } else if (b < 0xF5) {
    n = 4, cp = b & 0x07;
  } else {
    return 0;
  }
  if (i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    const auto c = static_cast<unsigned char>(s[i + k]);
    if ((c & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (c & 0x3F);
  }
  // Refuses surrogates, values past U+10FFFF and overlong forms: E0 80 80 decodes to 0, below
  // 0x800, so it is not valid.
  if ((n == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) ||
      (n == 4 && (cp < 0x10000 || cp > 0x10FFFF))) {
    return 0;
  }
  return n;
}

}  // namespace

// Bytes that need no change are gathered as a run and copied in one append when an escape or the
// end comes. A bad byte is replaced alone: C3 28 gives U+FFFD and then "(".
void appendJSONString(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  size_t run = 0;  // start of the bytes copied as they are
  for (size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b >= 0x20 && b < 0x80 && b != '"' && b != '\\') {
      ++i;
      continue;
    }
    size_t n = 1;
    if (b >= 0x80) {
      n = sequenceLength(s, i);
      if (n > 0) {
        i += n;
        continue;
      }
    }
    out.append(s.data() + run, i - run);
    switch (b) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (b < 0x20) {
          out += "\\u00";
          out.push_back(kHex[b >> 4]);
          out.push_back(kHex[b & 15]);
        } else {
          out += "\xEF\xBF\xBD";  // a byte that starts no valid UTF-8 sequence
        }
    }
    i += 1;
    run = i;
  }
  out.append(s.data() + run, s.size() - run);
  out.push_back('"');
}

// In {"a":1,"b":2} the key "a" finds the container fresh, the 1 uses up afterKey_, and "b" gets
// the comma.
void JsonWriter::separate() {
  if (afterKey_) {
    afterKey_ = false;
    return;
  }
  if (!first_.empty()) {
    if (!first_.back()) out_.push_back(',');
    first_.back() = false;
  }
}

JsonWriter& JsonWriter::open(char c) {
  // Must come before the push, so that the comma is judged by the parent container.
  separate();
  out_.push_back(c);
  first_.push_back(true);
  return *this;
}

JsonWriter& JsonWriter::close(char c) {
  out_.push_back(c);
  first_.pop_back();
  return *this;
}

JsonWriter& JsonWriter::key(std::string_view name) {
  separate();
  appendJSONString(out_, name);
  out_.push_back(':');
  afterKey_ = true;
  return *this;
}

JsonWriter& JsonWriter::value(std::string_view text) {
  separate();
  appendJSONString(out_, text);
  return *this;
}

JsonWriter& JsonWriter::value(int64_t n) {
  separate();
  // The longest 64-bit values take 20 characters, so the conversion always fits.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, n);
  out_.append(buf, r.ptr);
  return *this;
}

JsonWriter& JsonWriter::value(uint64_t n) {
  separate();
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, n);
  out_.append(buf, r.ptr);
  return *this;
}

JsonWriter& JsonWriter::value(bool b) {
  separate();
  out_ += b ? "true" : "false";
  return *this;
}

}  // namespace zederez::memory

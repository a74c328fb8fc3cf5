#include "core/json.h"

namespace zederez::core {

int jsonDepth(std::string_view text, int limit) {
  int depth = 0;
  int deepest = 0;
  bool inString = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (inString) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        inString = false;
      }
      continue;
    }
    switch (c) {
      case '"':
        inString = true;
        break;
      case '[':
      case '{':
        if (++depth > deepest) {
          deepest = depth;
          if (deepest > limit) return limit + 1;
        }
        break;
      case ']':
      case '}':
        if (depth > 0) --depth;
        break;
      default:
        break;
    }
  }
  return deepest;
}

namespace {

const Error kInvalidJSON = Error::New("invalid JSON");
const Error kTooDeep = Error::New("JSON nested too deeply");

template <class J>
Result<J> parseAs(std::string_view text) {
  // Checked before parsing: a deep document is never built, so nothing recursive meets it.
  if (jsonDepth(text) > kMaxJSONDepth) return kTooDeep;
  J doc = J::parse(text, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded()) return kInvalidJSON;
  return doc;
}

}  // namespace

Result<nlohmann::json> parseJSON(std::string_view text) { return parseAs<nlohmann::json>(text); }

Result<nlohmann::ordered_json> parseOrderedJSON(std::string_view text) {
  return parseAs<nlohmann::ordered_json>(text);
}

std::string dumpJSON(const nlohmann::json& j) {
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string dumpJSON(const nlohmann::ordered_json& j) {
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace zederez::core

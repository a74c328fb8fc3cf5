/*
 * Builds the JSON replies and parses the request bodies that the handlers share. Text goes through
 * a depth scan first and the parser second, so a body that is too deep, malformed or not an object
 * comes back as nullopt or as a 400 reply, not as a parser exception.
 */
#include "devcloud/api_util.h"

#include <exception>

namespace zederez::devcloud {

Reply jsonReply(int status, const Json& body) {
  Reply r;
  r.status = status;
  r.headers.emplace_back("Content-Type", "application/json");
  r.headers.emplace_back("Cache-Control", "no-store");
  r.body = dumpJSON(body);
  return r;
}

Reply errorReply(int status, std::string_view message) {
  return jsonReply(status, Json{{"error", std::string(message)}});
}

namespace {

// Nesting deeper than this is refused before parsing: writing such a value out again would
// recurse once per level.
constexpr int kMaxDepth = 64;

// Scans once, without recursion. Brackets inside strings do not count; 65 opening brackets in a
// row fail at the 65th. Unbalanced text may pass and is left to the parser.
bool nestingWithinLimit(std::string_view text) {
  int depth = 0;
  bool inString = false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (inString) {
      // Skipping the escaped character keeps \" from ending the string.
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        inString = false;
      }
    } else if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      if (++depth > kMaxDepth) return false;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return true;
}

}  // namespace

std::optional<Json> parseJson(std::string_view text) {
  if (!nestingWithinLimit(text)) return std::nullopt;
  Json value = Json::parse(text, nullptr, /*allow_exceptions=*/false, /*ignore_comments=*/false);
  // With exceptions off, the parser reports bad text as a discarded value.
  if (value.is_discarded()) return std::nullopt;
  return value;
}

std::optional<Json> parseObjectBody(const Request& req, Reply& refusal) {
  auto value = parseJson(req.body);
  if (!value) {
    refusal = errorReply(400, "body is not valid JSON");
    return std::nullopt;
  }
  if (!value->is_object()) {
    refusal = errorReply(400, "body must be a JSON object");
    return std::nullopt;
  }
  return value;
}

bool onlyMembers(const Json& object, std::initializer_list<std::string_view> allowed) {
  for (const auto& item : object.items()) {
    bool known = false;
    for (auto name : allowed) known = known || item.key() == name;
    if (!known) return false;
  }
  return true;
}

}  // namespace zederez::devcloud

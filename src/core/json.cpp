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

Result<nlohmann::ordered_json> parseOrderedJSONPruned(
    std::string_view text,
    const std::function<void(const std::vector<std::string>& path)>& tooDeep) {
  using Json = nlohmann::ordered_json;
  using Event = Json::parse_event_t;
  // Per nesting level: whether the container there is an array, the next element's index, and
  // the key (or index) of the member being read. The parser's callback depth is the number of
  // containers around the event, so no end events are needed to keep this in step.
  struct Level {
    bool array = false;
    size_t next = 0;
    std::string key;
  };
  std::vector<Level> levels;
  std::vector<std::string> path;
  auto element = [&](size_t depth) {  // a value starts at `depth`: its place in its parent
    if (depth == 0 || depth > levels.size()) return;
    Level& parent = levels[depth - 1];
    if (parent.array) parent.key = std::to_string(parent.next++);
  };
  auto callback = [&](int d, Event event, Json& parsed) -> bool {
    const size_t depth = static_cast<size_t>(d);
    switch (event) {
      case Event::object_start:
      case Event::array_start:
        element(depth);
        if (d >= kMaxJSONDepth) {
          if (depth <= levels.size()) {  // the first level too deep, not its insides
            path.clear();
            for (size_t i = 0; i < depth; ++i) path.push_back(levels[i].key);
            if (tooDeep) tooDeep(path);
          }
          return false;
        }
        levels.resize(depth);
        levels.push_back(Level{.array = event == Event::array_start, .next = 0, .key = {}});
        return true;
      case Event::key:
        if (depth >= 1 && depth <= levels.size() && parsed.is_string()) {
          levels[depth - 1].key = parsed.get<std::string>();
        }
        return true;
      case Event::value:
        element(depth);
        return true;
      default:
        return true;
    }
  };
  Json doc = Json::parse(text, callback, /*allow_exceptions=*/false);
  if (doc.is_discarded()) return kInvalidJSON;
  return doc;
}

std::string dumpJSON(const nlohmann::json& j) {
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string dumpJSON(const nlohmann::ordered_json& j) {
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace zederez::core

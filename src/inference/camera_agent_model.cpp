/*
 * Turns an instruction, a user text and camera frames into one chat-completions call to the local
 * model runtime and returns the model's final text. The instruction is matched against a table to
 * find the request kind, which decides the worked examples, response format and temperature of the
 * body. A call takes its queue place first, then a shared hold on the runtime mutex, and keeps
 * both until the answer is read. If the loaded profile does not match, the runtime is started
 * under the exclusive hold before the shared one is taken again. Calls share their state through
 * localModels: the preparation flags, the loaded profile and that mutex.
 */
#include "inference/camera_agent_model.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <utility>

#include "core/json.h"
#include "core/text.h"
#include "inference/instructions.h"
#include "models/local_models_files.h"

namespace zederez::inference {

using core::Error;
using core::Result;
using json = nlohmann::ordered_json;

// Returned while blockInference is set, either by a preparation or by a failed start in
// lockAgentRuntime.
const Error kAgentHardwareUnavailable = Error::New("Agent hardware is unavailable");
// Returned when the runtime's last known status is anything but 200.
const Error kLocalAgentUnavailable = Error::New("local agent unavailable");
// Returned when a 200 reply cannot be used: malformed JSON, a finish reason other than "stop", or
// no text left after the thinking part.
const Error kIncompleteLocalAnswer = Error::New("incomplete local answer");

namespace {

// Bounds both the bytes kept of a 200 reply and the bytes let through and dropped for other
// statuses.
constexpr size_t kAnswerLimit = 32768;

// One worked example: the user text and the assistant's reply.
struct example {
  // Views of string literals, so they stay valid for the whole run; replacedMessages copies them
  // into the body.
  std::string_view user, assistant;
};

// The user side is bare text here, unlike the other example tables, whose user side is a JSON
// object. The last example quotes an alert phrase inside a question, so it maps to "answer" and
// not to "save".
constexpr std::array<example, 8> kChatIntentExamples = {{
    {"Is there smoke in the kitchen right now?", R"({"mode":"answer"})"},
    {"I'd appreciate a heads-up whenever you see smoke in the kitchen.", R"({"mode":"save"})"},
    {"Is the dock empty? In future, tell me whenever a van blocks the exit.", R"({"mode":"both"})"},
    {"Can your product detect vehicles at night?", R"({"mode":"answer"})"},
    {"After midnight, an open gate is something I want to hear about.", R"({"mode":"save"})"},
    {"Do you remember that delivery last Tuesday? Which entrance did they use?",
     R"({"mode":"answer"})"},
    {"Going forward let me know when the lights go out. Also, are they on right now?",
     R"({"mode":"both"})"},
    {"What does the phrase 'alert me when the gate opens' mean?", R"({"mode":"answer"})"},
}};

// The user side has the "candidates" key that responseFormat reads to build the enum, so a renamed
// key must change in both places. The third example leaves out the destination the user ruled out:
// "email" and "push" are offered and only "push" is returned.
constexpr std::array<example, 3> kActionRequestExamples = {{
    {R"({"instruction":"Send an SMS if someone enters.","candidates":["sms"]})",
     R"({"requests":["sms"]})"},
    {R"({"instruction":"Let me know when someone is at the door.","candidates":["unlisted destination"]})",
     R"({"requests":[]})"},
    {R"({"instruction":"Do not email me; send a push when a delivery arrives.","candidates":["email","push"]})",
     R"({"requests":["push"]})"},
}};

// The scope is a camera's name, not its id, because responseFormat puts the names into the scope
// enum. The first example keeps the question's own word "samochód" beside the English terms.
constexpr std::array<example, 3> kJournalQueryExamples = {{
    {R"({"question":"Czy wczoraj na podjeździe pojawił się samochód?","cameras":{"1":"Podjazd","2":"Biuro"}})",
     R"({"period":"yesterday","scope":"Podjazd","terms":["car","vehicle","samochód"]})"},
    {R"({"question":"Was there a bird by the office entrance a week ago?","cameras":{"1":"Office entrance","2":"Garden"}})",
     R"({"period":"week_ago","scope":"Office entrance","terms":["bird","birds"]})"},
    {R"({"question":"What is happening right now?","cameras":{"1":"Entry"}})",
     R"({"period":"live","scope":"all","terms":[]})"},
}};

// The basis is either a fixed word or a key of "requests", such as "request_1"; the schema offers
// exactly these keys. The first example shows that evidence of absence does not count as a match.
constexpr std::array<example, 2> kWatcherDispositionExamples = {{
    {R"({"camera":"Dock","requests":{"request_1":"Tell me when a truck arrives at the dock."},"evidence":"There is no truck. The dock is empty."})",
     R"({"basis":"ordinary"})"},
    {R"({"camera":"Dock","requests":{"request_1":"Tell me when a truck arrives at the dock."},"evidence":"A truck drives onto the dock."})",
     R"({"basis":"request_1"})"},
}};

// Interval numbers start at 1, which leaves 0 free for "no interval fits", as in the second
// example. Both replies omit offsetSeconds, which the schema does not require.
constexpr std::array<example, 2> kWatchClipExamples = {{
    {R"({"camera":"Office","instructions":["Alert me when someone uses the printer."],"intervals":[{"index":1,"Labels":["chair"]},{"index":2,"Labels":["person"],"Motion":4}]})",
     R"({"index":2})"},
    {R"({"camera":"Office","instructions":["Ignore the chairs. Tell me when someone uses the printer."],"intervals":[{"index":1,"Labels":["chair"],"Motion":0}]})",
     R"({"index":0})"},
}};

struct kindEntry {
  // The instruction is held by address, so its text is read when a lookup runs and not when the
  // table is built.
  requestKind kind;
  const std::string_view* instruction;
  std::string_view name;
};

// One row for each kind that has an instruction of its own; plain has none and is what the lookups
// fall back to. The array size must equal the number of rows: a spare slot would hold a null
// instruction pointer, which recogniseRequestKind dereferences.
const std::array<kindEntry, 14>& kindTable() {
  static const std::array<kindEntry, 14> table = {{
      {requestKind::chatIntent, &kChatIntentInstruction, "chat_intent"},
      {requestKind::clauseCopy, &kClauseCopyInstruction, "clause_copy"},
      {requestKind::excerptUse, &kVetoInstruction, "excerpt_use"},
      {requestKind::actionRequests, &kDeliveryInstruction, "action_requests"},
      {requestKind::agentDecision, &kDecisionInstruction, "agent_decision"},
      {requestKind::journalQuery, &kJournalQueryInstruction, "journal_query"},
      {requestKind::visibleSubject, &kVisibilityInstruction, "visible_subject"},
      {requestKind::requestSupported, &kRequestSupportedInstruction, "request_supported"},
      {requestKind::watcherDisposition, &kWatcherDispositionInstruction, "watcher_disposition"},
      {requestKind::watchClip, &kWatchClipInstruction, "watch_clip"},
      {requestKind::chooseCamera, &kCameraChoiceInstruction, "choose_camera"},
      {requestKind::searchPlan, &kSearchPlanInstruction, "search_plan"},
      {requestKind::verifySavedRequest, &kSavedRequestInstruction, "verify_saved_request"},
      {requestKind::verify, &kVerificationInstruction, "verify"},
  }};
  return table;
}

json stringType() { return {{"type", "string"}}; }
json booleanType() { return {{"type", "boolean"}}; }
json enumType(const std::vector<std::string>& values) {
  return {{"type", "string"}, {"enum", values}};
}
// Both ends are allowed values.
json integerRange(int64_t min, int64_t max) {
  return {{"type", "integer"}, {"minimum", min}, {"maximum", max}};
}

// The one object-schema shape the Agent sends.
json objectSchema(json properties, const std::vector<std::string>& required) {
  // A property left out of `required` stays optional, as offsetSeconds does for watchClip; a
  // property not listed at all is forbidden.
  return {{"type", "object"},
          {"properties", std::move(properties)},
          {"required", required},
          {"additionalProperties", false}};
}

json schemaFormat(std::string_view name, json schema) {
  return {{"type", "json_schema"},
          {"json_schema", {{"name", std::string(name)}, {"schema", std::move(schema)}}}};
}

// Parses the user text of a schema-building kind as a JSON object.
Result<nlohmann::json> userObject(std::string_view userText) {
  // Parsed into plain nlohmann::json, whose objects iterate in key order, not into the
  // insertion-ordered `json` used for the body.
  auto j = ZTRY(core::parseJSON(userText));
  if (!j.is_object()) return Error::New("user text is not a JSON object");
  return j;
}

// A member that must be absent or of the given shape; absent reads as empty.
Result<std::vector<std::string>> stringList(const nlohmann::json& obj, const char* key) {
  std::vector<std::string> out;
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return out;
  if (!it->is_array()) return Error::New(std::string("user text: ") + key + " is not a list");
  for (const auto& v : *it) {
    // One entry of the wrong type fails the whole list, so the caller never builds an enum from
    // part of it.
    if (!v.is_string()) return Error::New(std::string("user text: ") + key + " holds a non-text");
    out.push_back(v.get<std::string>());
  }
  return out;
}

// The result points into `obj`, or to a shared empty object when the member is absent or null, so
// callers must keep the parsed object alive while they use it.
Result<const nlohmann::json*> objectMember(const nlohmann::json& obj, const char* key) {
  static const nlohmann::json empty = nlohmann::json::object();
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return &empty;
  if (!it->is_object()) return Error::New(std::string("user text: ") + key + " is not an object");
  return &*it;
}

// The response format of `kind` (null for none), built from the user text where needed.
Result<json> responseFormat(requestKind kind, std::string_view name, std::string_view userText) {
  // Kinds whose schema depends on the user text fail here when that text is not a JSON object of
  // the expected shape, and agentRequestBody then builds no body.
  switch (kind) {
    case requestKind::chatIntent:
      return schemaFormat(name,
                          objectSchema({{"mode", enumType({"answer", "save", "both"})}}, {"mode"}));
    case requestKind::excerptUse:
      return schemaFormat(name, objectSchema({{"veto", booleanType()}}, {"veto"}));
    case requestKind::actionRequests: {
      auto user = ZTRY(userObject(userText));
      auto candidates = ZTRY(stringList(user, "candidates"));
      // The enum confines the reply to the destinations offered in this very request, and maxItems
      // to four entries.
      json requests = {{"type", "array"}, {"items", enumType(candidates)}, {"maxItems", 4}};
      return schemaFormat(name, objectSchema({{"requests", requests}}, {"requests"}));
    }
    case requestKind::agentDecision:
      return schemaFormat(
          name,
          objectSchema({{"verificationQuestion", stringType()},
                        {"decision", enumType({"quiet", "message", "push"})},
                        {"topic", enumType({"fire", "water", "fall", "collision", "violence",
                                            "damage", "access", "user_request", "other"})},
                        {"summary", stringType()},
                        {"ruleNumber", integerRange(0, 20)}},
                       {"verificationQuestion", "decision", "topic", "summary", "ruleNumber"}));
    case requestKind::journalQuery: {
      auto user = ZTRY(userObject(userText));
      const nlohmann::json* cameras = ZTRY(objectMember(user, "cameras"));
      // These fixed words come on top of the camera names. For cameras "Office entrance" and
      // "Garden" the sorted enum is Garden, Office entrance, all, multiple, unavailable, since
      // capitals sort before small letters.
      std::vector<std::string> scope = {"all", "multiple", "unavailable"};
      for (const auto& [id, cam] : cameras->items()) {
        if (!cam.is_string()) return Error::New("user text: a camera name is not a text");
        scope.push_back(cam.get<std::string>());
      }
      std::sort(scope.begin(), scope.end());  // byte order; duplicates kept
      json terms = {{"type", "array"}, {"items", stringType()}};
      return schemaFormat(name, objectSchema({{"scope", enumType(scope)},
                                              {"period", enumType({"live", "today", "yesterday",
                                                                   "week_ago", "custom", "any"})},
                                              {"terms", terms}},
                                             {"scope", "period", "terms"}));
    }
    case requestKind::visibleSubject:
      return schemaFormat(name, objectSchema({{"visible", booleanType()}}, {"visible"}));
    case requestKind::requestSupported:
      return schemaFormat(name, objectSchema({{"met", booleanType()}}, {"met"}));
    case requestKind::watcherDisposition: {
      auto user = ZTRY(userObject(userText));
      const nlohmann::json* requests = ZTRY(objectMember(user, "requests"));
      std::vector<std::string> basis = {"ordinary", "danger"};
      // Only the keys are offered, not the request texts. With one request "request_1" the sorted
      // enum is danger, ordinary, request_1.
      for (const auto& [key, text] : requests->items()) basis.push_back(key);
      std::sort(basis.begin(), basis.end());
      return schemaFormat(name, objectSchema({{"basis", enumType(basis)}}, {"basis"}));
    }
    case requestKind::watchClip: {
      auto user = ZTRY(userObject(userText));
      size_t intervals = 0;
      if (auto it = user.find("intervals"); it != user.end() && !it->is_null()) {
        if (!it->is_array()) return Error::New("user text: intervals is not a list");
        intervals = it->size();
      }
      // The upper bound follows the list length: two intervals allow 0, 1 and 2, while an absent
      // or empty list allows only 0.
      return schemaFormat(name,
                          objectSchema({{"index", integerRange(0, static_cast<int64_t>(intervals))},
                                        {"offsetSeconds", integerRange(-1800, 1800)}},
                                       {"index"}));
    }
    case requestKind::chooseCamera:
    case requestKind::searchPlan:
      // Asks for some JSON object without fixing its members, so the shape is left to the
      // instruction.
      return json{{"type", "json_object"}};
    case requestKind::verifySavedRequest:
      return schemaFormat(name,
                          objectSchema({{"conditionMet", enumType({"yes", "no", "uncertain"})},
                                        {"evidence", stringType()},
                                        {"urgent", booleanType()}},
                                       {"conditionMet", "evidence", "urgent"}));
    case requestKind::verify: {
      auto user = ZTRY(userObject(userText));
      std::string source;
      if (auto it = user.find("source"); it != user.end() && !it->is_null()) {
        if (!it->is_string()) return Error::New("user text: source is not a text");
        source = it->get<std::string>();
      }
      const nlohmann::json* saved = ZTRY(objectMember(user, "savedRequests"));
      std::vector<std::string> keys;
      for (const auto& [key, text] : saved->items()) keys.push_back(key);
      std::sort(keys.begin(), keys.end());
      std::vector<std::string> bases = {"none"};
      // Offered only for this source. With "autonomous" and a saved "request_1" the enum is none,
      // independent_concern, request_1; with another source the middle one is missing.
      if (source == "autonomous") bases.emplace_back("independent_concern");
      bases.insert(bases.end(), keys.begin(), keys.end());
      return schemaFormat(name,
                          objectSchema({{"evidence", stringType()},
                                        {"basis", enumType(bases)},
                                        {"conditionMet", enumType({"yes", "no", "uncertain"})},
                                        {"urgent", booleanType()}},
                                       {"evidence", "conditionMet", "basis", "urgent"}));
    }
    case requestKind::plain:
    case requestKind::clauseCopy:
      break;
  }
  // A null value tells agentRequestBody to leave response_format out altogether.
  return json();
}

// Builds system text, then each example as a user and assistant turn, then the real user text
// last. It takes no frames, so kinds that come through here send text alone and leave the splice
// list empty.
template <size_t N>
json replacedMessages(std::string_view instruction, const std::array<example, N>& examples,
                      std::string_view userText) {
  json messages = json::array();
  messages.push_back({{"role", "system"}, {"content", std::string(instruction)}});
  for (const auto& e : examples) {
    messages.push_back({{"role", "user"}, {"content", std::string(e.user)}});
    messages.push_back({{"role", "assistant"}, {"content", std::string(e.assistant)}});
  }
  messages.push_back({{"role", "user"}, {"content", std::string(userText)}});
  return messages;
}

// The frames' Base64 texts are large and need no JSON escaping, so the body holds a marker for
// each and the text is spliced into the encoded body. The marker is plain ASCII without anything
// the encoder escapes, and it occurs in neither the instruction nor the user text (every other
// text of a default-message body is fixed or made from those two), so it appears in the encoded
// body exactly where it was put.
std::string markerBase(std::string_view instruction, std::string_view userText) {
  // Each round adds one more '@' in front until neither text contains the result. If the user text
  // holds "@zederez-frame-", the next try is "@@zederez-frame-". The loop ends because a base
  // longer than both texts cannot occur in them.
  for (size_t extra = 0;; ++extra) {
    std::string base(extra, '@');  // built by appending (GCC 12 misreads inserts at -O3)
    base += "@zederez-frame-";
    if (instruction.find(base) == std::string_view::npos &&
        userText.find(base) == std::string_view::npos) {
      return base;
    }
  }
}
std::string frameMarker(const std::string& base, size_t i) {
  // The closing '@' keeps one index from matching the start of another: without it the marker of
  // frame 1 would also be found in that of frame 10.
  return base + std::to_string(i) + "@";
}

// Whether `s` can stand in the encoded body as it is: no byte the encoder would escape or check
// (quotes, backslashes, control bytes, non-ASCII). Base64 text always can. Eight bytes at a time:
// for "any byte of the word is zero / below n" the classic bit tests are exact.
bool spliceSafe(std::string_view s) {
  // kOnes has 0x01 in every byte and kHigh 0x80, so multiplying kOnes by a character repeats that
  // character across the word.
  constexpr uint64_t kOnes = ~uint64_t{0} / 255, kHigh = kOnes * 0x80;
  auto hasZero = [&](uint64_t v) { return (v - kOnes) & ~v & kHigh; };
  auto hasLess = [&](uint64_t v, uint64_t n) { return (v - kOnes * n) & ~v & kHigh; };
  uint64_t bad = 0;
  size_t i = 0;
  for (; i + 8 <= s.size(); i += 8) {
    uint64_t w;
    // Copying avoids an unaligned or aliasing read. Byte order does not matter, as each test only
    // asks whether some byte matches.
    std::memcpy(&w, s.data() + i, 8);
    // XOR with a repeated character turns each equal byte into zero, so the zero test finds quotes
    // and backslashes. For a quote, 0x22 ^ 0x22 is 0. Results are gathered in `bad` without
    // leaving the loop early.
    bad |=
        (w & kHigh) | hasLess(w, 0x20) | hasZero(w ^ (kOnes * '"')) | hasZero(w ^ (kOnes * '\\'));
  }
  // Handles the last bytes that do not fill a word: a text of 20 bytes leaves 4 for this loop.
  for (; i < s.size(); ++i) {
    const auto c = static_cast<uint8_t>(s[i]);
    bad |= (c < 0x20) | (c >= 0x80) | (c == '"') | (c == '\\');
  }
  return bad == 0;
}

// Builds one system message and one user message whose parts are the user text, then a time label
// and an image for each frame. `spliced` receives, in ascending order, the frames represented by a
// marker; spliceFrames relies on that order.
json defaultMessages(std::string_view instruction, std::string_view userText,
                     const std::vector<UploadFrame>& frames, const std::string& marker,
                     std::vector<size_t>& spliced) {
  json parts = json::array();
  parts.push_back({{"type", "text"}, {"text", std::string(userText)}});
  for (size_t i = 0; i < frames.size(); ++i) {
    const auto& f = frames[i];
    std::string url = "data:image/jpeg;base64,";
    // An empty marker turns splicing off, which is how agentRequestBody asks for its second, fully
    // encoded attempt.
    if (!marker.empty() && spliceSafe(f.JPEG)) {
      url += frameMarker(marker, i);
      spliced.push_back(i);
    } else {
      url += f.JPEG;  // the encoder escapes it like any text
    }
    parts.push_back({{"type", "text"}, {"text", frameTimeLabel(f)}});
    parts.push_back({{"type", "image_url"}, {"image_url", {{"url", std::move(url)}}}});
  }
  return json::array({{{"role", "system"}, {"content", std::string(instruction)}},
                      {{"role", "user"}, {"content", std::move(parts)}}});
}

// The encoded body with each marker replaced by its frame's text; none when the markers do not
// occur exactly once each (a text decoded from the user's JSON could spell one).
std::optional<std::string> spliceFrames(const std::string& encoded,
                                        const std::vector<UploadFrame>& frames,
                                        const std::string& marker,
                                        const std::vector<size_t>& spliced) {
  size_t occurrences = 0;
  for (size_t at = encoded.find(marker); at != std::string::npos;
       at = encoded.find(marker, at + marker.size())) {
    ++occurrences;
  }
  // Counts the common base, so a stray copy in any other text is noticed even if its index matches
  // no frame. A mismatch gives up instead of guessing which copy is the real one.
  if (occurrences != spliced.size()) return std::nullopt;
  size_t total = encoded.size();
  // The marker lengths are not subtracted, so the reserve is slightly larger than needed and the
  // appends cause no further allocation.
  for (size_t i : spliced) total += frames[i].JPEG.size();
  std::string out;
  out.reserve(total);
  size_t from = 0;
  for (size_t i : spliced) {
    const std::string mark = frameMarker(marker, i);
    // The search resumes behind the previous marker and runs over `encoded`, never over inserted
    // frame text. This works because markers stand in the body in the same order as in `spliced`.
    const size_t at = encoded.find(mark, from);
    if (at == std::string::npos) return std::nullopt;
    out.append(encoded, from, at - from);
    out += frames[i].JPEG;
    from = at + mark.size();
  }
  out.append(encoded, from, std::string::npos);
  return out;
}

// Lists the kinds sent with temperature 0. A kind missing here, such as verify or agentDecision,
// keeps the 0.1 set in agentRequestBody.
bool zeroTemperature(requestKind kind) {
  switch (kind) {
    case requestKind::chatIntent:
    case requestKind::clauseCopy:
    case requestKind::excerptUse:
    case requestKind::actionRequests:
    case requestKind::journalQuery:
    case requestKind::requestSupported:
    case requestKind::watcherDisposition:
    case requestKind::watchClip:
    case requestKind::verifySavedRequest:
      return true;
    default:
      return false;
  }
}

}  // namespace

// Adds the zone offset to the instant and then formats it as if it were UTC, which yields the
// local wall clock. A frame at 12:00:00.000 UTC with offset 330 ends in "T17:30:00.000+05:30".
std::string frameTimeLabel(const UploadFrame& frame) {
  using namespace std::chrono;
  const auto shifted = frame.At + minutes(frame.ZoneOffsetMinutes);
  const auto ms = floor<milliseconds>(shifted.time_since_epoch()).count();
  // Rounds down for instants before 1970 too, so the milliseconds stay within 0 to 999. For ms =
  // -1 the division gives second -1 and the remainder is 999.
  const std::time_t secs = static_cast<std::time_t>(ms >= 0 ? ms / 1000 : (ms - 999) / 1000);
  const int millis = static_cast<int>(ms - static_cast<int64_t>(secs) * 1000);
  std::tm tm{};
  ::gmtime_r(&secs, &tm);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03d", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, millis);
  std::string out = buf;
  if (frame.ZoneOffsetMinutes == 0) return out + "Z";
  // Hours and minutes come from the magnitude, and the sign is printed on its own: -210 gives 3
  // and 30, written "-03:30".
  const int off = frame.ZoneOffsetMinutes < 0 ? -frame.ZoneOffsetMinutes : frame.ZoneOffsetMinutes;
  std::snprintf(buf, sizeof buf, "%c%02d:%02d", frame.ZoneOffsetMinutes < 0 ? '-' : '+', off / 60,
                off % 60);
  return out + buf;
}

Result<std::string> agentFinalText(std::string_view content) {
  constexpr std::string_view kClose = "</think>";
  // Cuts after the last closing tag, so several thinking blocks are dropped together:
  // "<think>a</think> Yes" becomes "Yes".
  if (size_t at = content.rfind(kClose); at != std::string_view::npos) {
    content = content.substr(at + kClose.size());
  }
  std::string text = core::trim(content);
  // An opening tag still present here was never closed after that point, so the text is thinking
  // and not an answer.
  if (text.empty() || text.find("<think>") != std::string::npos) return kIncompleteLocalAnswer;
  return text;
}

requestKind recogniseRequestKind(std::string_view instruction) {
  for (const auto& e : kindTable()) {
    // Needs an exact match. An instruction that differs by one space counts as plain and gets no
    // examples, no response format and temperature 0.1.
    if (instruction == *e.instruction) return e.kind;
  }
  return requestKind::plain;
}

std::string_view requestKindName(requestKind kind) {
  for (const auto& e : kindTable()) {
    if (e.kind == kind) return e.name;
  }
  return "plain";
}

Result<std::string> agentRequestBody(int role, std::string_view instruction,
                                     std::string_view userText,
                                     const std::vector<UploadFrame>& frames) {
  const requestKind kind = recogniseRequestKind(instruction);
  // Built once, before encoding, so unusable user text is refused early and both encoding attempts
  // share the same format.
  json format = ZTRY(responseFormat(kind, requestKindName(kind), userText));
  // With an empty marker every frame text goes through the encoder.
  auto encode = [&](const std::string& marker, std::vector<size_t>& spliced) {
    // `role` goes out as the slot number; agentCompletion uses the same role to take its queue
    // place.
    json body = {{"model", models::kLocalModelID},
                 {"id_slot", role},
                 {"messages", json::array()},
                 {"temperature", 0.1},
                 {"max_tokens", 512},
                 {"top_k", 50},
                 {"repeat_penalty", 1.1},
                 {"reasoning_budget_tokens", 96}};
    switch (kind) {
      case requestKind::chatIntent:
        body["messages"] = replacedMessages(instruction, kChatIntentExamples, userText);
        break;
      case requestKind::actionRequests:
        body["messages"] = replacedMessages(instruction, kActionRequestExamples, userText);
        break;
      case requestKind::journalQuery:
        body["messages"] = replacedMessages(instruction, kJournalQueryExamples, userText);
        break;
      case requestKind::watcherDisposition:
        body["messages"] = replacedMessages(instruction, kWatcherDispositionExamples, userText);
        break;
      case requestKind::watchClip:
        body["messages"] = replacedMessages(instruction, kWatchClipExamples, userText);
        break;
      default:
        body["messages"] = defaultMessages(instruction, userText, frames, marker, spliced);
    }
    if (zeroTemperature(kind)) body["temperature"] = 0;
    // Copied and not moved, because this lambda may run a second time.
    if (!format.is_null()) body["response_format"] = format;
    // Invalid UTF-8 in a text is replaced rather than refused, as the model sees text anyway.
    return core::dumpJSON(body);
  };
  std::vector<size_t> spliced;  // frames whose text is put in after encoding
  // Without frames there is nothing to splice, so the search for a free marker is skipped.
  const std::string marker = frames.empty() ? std::string() : markerBase(instruction, userText);
  std::string encoded = encode(marker, spliced);
  // Nothing was replaced by a marker, so the encoded body is already complete.
  if (spliced.empty()) return encoded;
  if (auto whole = spliceFrames(encoded, frames, marker, spliced)) return std::move(*whole);
  std::vector<size_t> none;
  // The markers were ambiguous, so the body is encoded again with every frame text written out in
  // full. This costs more time but needs no markers.
  return encode("", none);
}

Result<std::string> readAgentAnswer(std::string_view body) {
  // One JSON value from the front (whatever follows it is not read), with the program's bound on
  // nesting checked before anything is parsed.
  if (core::jsonDepth(body) > core::kMaxJSONDepth) return kIncompleteLocalAnswer;
  nlohmann::json answer;
  try {
    // Stream extraction stops after the first value, whereas a whole-text parse would refuse
    // trailing bytes. A body cut off in the middle of that value throws and counts as incomplete.
    std::istringstream in{std::string(body)};
    in >> answer;
  } catch (const nlohmann::json::exception&) {
    return kIncompleteLocalAnswer;
  }
  if (!answer.is_object()) return kIncompleteLocalAnswer;
  auto choices = answer.find("choices");
  // Exactly one choice is accepted; with several there would be no rule for picking one.
  if (choices == answer.end() || !choices->is_array() || choices->size() != 1) {
    return kIncompleteLocalAnswer;
  }
  const auto& choice = (*choices)[0];
  if (!choice.is_object()) return kIncompleteLocalAnswer;
  auto finish = choice.find("finish_reason");
  // Any other reason means the text may be cut short. A reply that runs into max_tokens reports
  // "length" and is refused even if its text looks whole.
  if (finish == choice.end() || !finish->is_string() || *finish != "stop") {
    return kIncompleteLocalAnswer;
  }
  auto message = choice.find("message");
  if (message == choice.end() || !message->is_object()) return kIncompleteLocalAnswer;
  auto content = message->find("content");
  if (content == message->end() || !content->is_string()) return kIncompleteLocalAnswer;
  const std::string& text = content->get_ref<const std::string&>();
  if (core::trim(text).empty()) return kIncompleteLocalAnswer;
  return agentFinalText(text);
}

// Describes the runtime that should be loaded now. It is rebuilt from the current state on every
// use, so a changed backend or model path makes lockAgentRuntime see a mismatch and start the
// runtime again. A path that cannot be obtained becomes empty, and an unset backend counts as
// "cpu".
models::localProfile agentProfile(models::localModels& lm) {
  std::string backend = lm.prepState().agentBackend;
  return models::localProfile{.ID = models::kLocalModelID,
                              .Model = lm.modelFilePath(models::kLocalModelID, 0).valueOr(""),
                              .Projector = lm.modelFilePath(models::kLocalModelID, 1).valueOr(""),
                              .Backend = backend.empty() ? "cpu" : backend,
                              .Managed = true,
                              .ProbeMs = 0};
}

// Returns a shared hold on runtimeMu with the wanted runtime loaded and running. Many requests can
// hold it at once, while a preparation or a start needs the mutex alone and so waits for them.
// Each round either returns or tries a start and checks everything again.
Result<std::shared_lock<std::shared_mutex>> lockAgentRuntime(models::localModels& lm,
                                                             const core::Context& ctx) {
  for (;;) {
    // Checked before waiting too: during a preparation requests fail at once.
    if (lm.prepState().blockInference) return kAgentHardwareUnavailable;
    std::shared_lock shared(lm.runtimeMu());
    // Checked again because a preparation may have begun, or failed and left inference blocked,
    // while this thread waited for the lock.
    if (lm.prepState().blockInference) return kAgentHardwareUnavailable;
    if (Error e = ctx.err(); !e.ok()) return e;
    if (Error e = lm.lifetime().err(); !e.ok()) return e;
    const models::localProfile profile = agentProfile(lm);
    // All three must hold: the right profile is loaded, it was loaded with the context size wanted
    // now, and the process is still alive.
    if (lm.loadedProfile() == profile && lm.contextFor(profile.ID) == lm.loadedContext() &&
        lm.running()) {
      return shared;
    }
    // A std::shared_mutex cannot be upgraded; taking it exclusively while this thread still holds
    // it shared would be undefined behaviour, typically a deadlock.
    shared.unlock();

    Error failure;
    {
      std::unique_lock exclusive(lm.runtimeMu());
      // The wait for the exclusive lock can be long, so a request cancelled meanwhile must not
      // start a runtime.
      if (Error e = ctx.err(); !e.ok()) {
        failure = e;
      } else if (Error e = lm.lifetime().err(); !e.ok()) {
        failure = e;
      } else if (!lm.prepState().blockInference) {
        // The profile is read again under the exclusive lock, as it may have changed since the
        // shared check. If inference was blocked meanwhile, this step is skipped, `failure` stays
        // empty and the next round returns kAgentHardwareUnavailable.
        failure = lm.start(ctx, agentProfile(lm));
        const auto end = lm.processEnd();
        // Taken after the start, so that a start which failed because its caller gave up can be
        // told from one the computer could not manage.
        const bool callerEnded = ctx.done();
        lm.updatePrepState([&](models::localPrepState& s) {
          if (failure.ok()) {
            s.activeProcess = end;
          } else if (!callerEnded) {
            // A genuine failure blocks later requests, so they fail at once instead of each
            // repeating a failing start. A cancelled caller leaves both flags alone.
            s.needsSetup = true;
            s.blockInference = true;
          }
        });
      }
    }
    // Success does not return here: an exclusive hold cannot be turned into a shared one, so the
    // loop takes a new shared lock and repeats the checks, since other threads may get in between.
    if (!failure.ok()) return failure;
  }
}

// Sends one request and reads its reply. agentCompletion calls it while holding the lock from
// lockAgentRuntime, which keeps the runtime from being replaced during the transfer.
Result<std::string> requestAgentCompletion(models::localModels& lm, const core::Context& ctx,
                                           std::string_view instruction, std::string_view userText,
                                           const std::vector<UploadFrame>& frames) {
  const std::string body = ZTRY(agentRequestBody(agentRole(ctx), instruction, userText, frames));
  core::HttpRequest req;
  req.method = "POST";
  req.url = lm.endpoint() + "/v1/chat/completions";
  req.headers = {{"Authorization", "Bearer " + lm.key()}, {"Content-Type", "application/json"}};
  req.body = body;
  // Only the first 32768 bytes are read; the transfer stops there.
  static const Error kEnough = Error::New("answer read");
  std::string answer;
  size_t ignored = 0;
  int status = 0;
  req.onBody = [&](const core::HttpResponse& head, std::string_view chunk) -> Error {
    // A redirect's own body may pass through here before the redirect is refused; bodies of
    // other statuses are not kept.
    status = head.status;
    // Keeps only what still fits: with 32760 bytes held, a chunk of 100 adds 8 and the transfer
    // ends. The subtraction cannot wrap, because `answer` never grows past the limit.
    if (status == 200) {
      answer.append(chunk.substr(0, std::min(chunk.size(), kAnswerLimit - answer.size())));
    } else {
      ignored += chunk.size();
    }
    return answer.size() >= kAnswerLimit || ignored >= kAnswerLimit ? kEnough : Error();
  };
  auto resp = models::localRuntimeHttp(ctx, req);
  if (!resp.ok()) {
    // After a deliberate stop there is no response object, so `status` keeps the value the
    // callback stored last.
    if (!core::is(resp.error(), kEnough)) return resp.error();
  } else {
    status = resp->status;
  }
  if (status != 200) return kLocalAgentUnavailable;
  return readAgentAnswer(answer);
}

// Runs one request from start to end. The locals are destroyed in reverse order, so the runtime
// lock goes first, then the queue place, and the lifetime subscription before the `cancel` it
// refers to.
Result<std::string> agentCompletion(models::localModels& lm, const core::Context& ctx,
                                    std::string_view instruction, std::string_view userText,
                                    const std::vector<UploadFrame>& frames) {
  // Named references, not a structured binding: clang 14 cannot capture bindings in lambdas.
  auto derived = core::withCancel(ctx);
  const core::Context& rctx = derived.first;
  core::Cancel& cancel = derived.second;
  // Ties the request to the instance as well as to its caller: when the instance's lifetime ends,
  // rctx is cancelled, and with it the waiting and the transfer.
  auto lifeSub = lm.lifetime().onDone([&cancel] { cancel(); });
  // The queue comes before the lock, so a request waiting for its turn holds no shared lock and
  // cannot delay a preparation.
  auto place = lm.queue().acquire(rctx, agentRole(rctx));
  if (!place.ok()) return place.error();
  auto lock = lockAgentRuntime(lm, rctx);
  if (!lock.ok()) return lock.error();
  return requestAgentCompletion(lm, rctx, instruction, userText, frames);
}

agentInference localAgentInference(std::shared_ptr<models::localModels> lm) {
  // The returned function owns a share of the instance, which therefore lives at least as long as
  // any copy of that function.
  return [lm = std::move(lm)](const core::Context& ctx, std::string_view instruction,
                              std::string_view userText, const std::vector<UploadFrame>& frames) {
    return agentCompletion(*lm, ctx, instruction, userText, frames);
  };
}

agentInference zederezAgentInference(const std::string& dataDir) {
  return localAgentInference(models::zederezLocalModels(dataDir));
}

}  // namespace zederez::inference

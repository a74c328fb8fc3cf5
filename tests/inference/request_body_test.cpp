// Request bodies of the Agent's model requests: the instruction catalogue, the recognised kinds
// with their golden bodies, the default messages with frames, and the answer checks.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "core/text.h"
#include "inference/camera_agent_model.h"
#include "inference/instructions.h"

namespace zederez::inference {
namespace {

using json = nlohmann::json;

// Every recognised instruction, with its first words and its length in bytes.
struct catalogued {
  const std::string_view* text;
  // The comparison covers exactly this many bytes, so the entry can be any length as long as it is
  // a true prefix of the instruction.
  std::string_view begins;
  // Counted in bytes, not characters. An edit that changes an instruction's length has to change
  // this number as well, so a wording change cannot slip through unnoticed when it alters the
  // size.
  size_t bytes;
  requestKind kind;
};
// Built on the first call and then shared by reference, so both catalogue tests walk the same
// rows. A new recognised kind needs a row here and an entry in goldens(); nothing compares the two
// lists with each other.
const std::vector<catalogued>& catalogue() {
  static const std::vector<catalogued> c = {
      {&kChatIntentInstruction, "Classify the whole user's message.", 519, requestKind::chatIntent},
      {&kClauseCopyInstruction,
       "Copy the exact complete standing instruction from the user's message", 187,
       requestKind::clauseCopy},
      {&kVetoInstruction,
       "In the full message, is the selected clause an actual standing instruction", 337,
       requestKind::excerptUse},
      {&kDeliveryInstruction, "Choose how the user asks the Agent to deliver future alerts.", 400,
       requestKind::actionRequests},
      {&kDecisionInstruction, "You watch a camera for the user.", 1309, requestKind::agentDecision},
      {&kJournalQueryInstruction, "Extract three fields from the user question.", 504,
       requestKind::journalQuery},
      {&kVisibilityInstruction,
       "Does the independent observation explicitly describe the main subject", 314,
       requestKind::visibleSubject},
      {&kRequestSupportedInstruction, "Read the camera report.", 314,
       requestKind::requestSupported},
      {&kWatcherDispositionInstruction, "Classify only the facts in the final visual evidence.",
       415, requestKind::watcherDisposition},
      {&kWatchClipInstruction, "Choose one recorded interval to inspect visually.", 604,
       requestKind::watchClip},
      {&kCameraChoiceInstruction, "Select one camera for a closer look", 147,
       requestKind::chooseCamera},
      {&kSearchPlanInstruction, "Resolve the supplied search plan for the question.", 278,
       requestKind::searchPlan},
      {&kSavedRequestInstruction, "Look at the timestamped clip from this camera.", 378,
       requestKind::verifySavedRequest},
      {&kVerificationInstruction,
       "Answer questionsToVerify using the timestamped images from the named camera.", 1095,
       requestKind::verify},
  };
  return c;
}

TEST(InstructionCatalogue, EveryTextHasItsLengthAndIsRecognised) {
  for (const auto& c : catalogue()) {
    SCOPED_TRACE(std::string(c.begins));
    EXPECT_EQ(c.text->size(), c.bytes);
    EXPECT_EQ(c.text->substr(0, c.begins.size()), c.begins);
    // Ties the text to its kind, so two rows with swapped kinds fail here even though their
    // lengths and opening words are right.
    EXPECT_EQ(recogniseRequestKind(*c.text), c.kind);
  }
  // Texts that are sent as plain requests.
  EXPECT_EQ(kObservationInstruction.size(), 230u);
  EXPECT_EQ(kGeneralAnswerInstruction.size(), 419u);
  // The default-constructed view at the end covers an empty instruction, which has to fall through
  // to plain like unlisted text.
  for (std::string_view plain : {kObservationInstruction, kGeneralAnswerInstruction,
                                 kProbeInstruction, std::string_view()}) {
    EXPECT_EQ(recogniseRequestKind(plain), requestKind::plain);
  }
  // The cut positions follow the language name: "English" is one letter longer than "Polish",
  // hence 26 against 25. The pair also shows that the exact tag "pl" selects Polish, while the
  // regional "pl-PL" gets English.
  EXPECT_EQ(journalAnswerInstruction("pl").substr(0, 25), "Reply in Polish in one sh");
  EXPECT_EQ(journalAnswerInstruction("pl-PL").substr(0, 26), "Reply in English in one sh");
}

// Recognition has to depend on the whole text. Each instruction is altered in three small ways,
// and each variant must lose its kind's examples, schema and temperature and be sent as an
// ordinary request.
TEST(InstructionCatalogue, OneByteOffIsPlain) {
  for (const auto& c : catalogue()) {
    SCOPED_TRACE(std::string(c.begins));
    std::string text(*c.text);
    std::string changed = text;
    // Flipping the lowest bit always gives a different byte and keeps the length, for example 'e'
    // (0x65) becomes 'd' (0x64). In the 519-byte chat intent text this hits index 259, far from
    // the opening words, so a check of length and prefix alone would not notice.
    changed[changed.size() / 2] ^= 0x01;
    // One byte short or one space long: a prefix match would accept the longer text, and so would
    // a comparison that trims whitespace.
    std::string shorter = text.substr(0, text.size() - 1);
    std::string longer = text + " ";
    for (const std::string& t : {changed, shorter, longer}) {
      EXPECT_EQ(recogniseRequestKind(t), requestKind::plain);
      // The user text is valid input for the delivery kind. If the altered delivery text were
      // still recognised, the body would carry a schema built from "sms" and the checks below
      // would fail.
      auto body = agentRequestBody(0, t, R"({"candidates":["sms"]})", {});
      ASSERT_TRUE(body.ok()) << body.error().text();
      json j = json::parse(*body);
      // The type is checked before the value because get<double>() would also convert an integer.
      EXPECT_TRUE(j["temperature"].is_number_float());
      EXPECT_EQ(j["temperature"].get<double>(), 0.1);
      EXPECT_FALSE(j.contains("response_format"));
      // Just the system and user messages. A body that still carried the chat intent examples
      // would have 18: one system message, eight question and answer pairs, and the user's own.
      EXPECT_EQ(j["messages"].size(), 2u);
    }
  }
}

// The fields every body has, with the kind's temperature and messages.
json common(int role, json messages, json temperature) {
  // The comparison covers the whole object, so a field added to or dropped from the real body
  // fails every golden until it is changed here. The role is sent unchanged as id_slot. Key order
  // plays no part, because nlohmann::json objects compare by key.
  return {{"model", "lfm3-vl-2b"}, {"id_slot", role},
          {"messages", messages},  {"temperature", temperature},
          {"max_tokens", 512},     {"top_k", 50},
          {"repeat_penalty", 1.1}, {"reasoning_budget_tokens", 96}};
}
json defaults(std::string_view instruction, std::string_view user) {
  // The user content is a list of parts, here a single text part. Frames are appended to this
  // list, which is why the kinds with default messages can carry images.
  return json::array({{{"role", "system"}, {"content", instruction}},
                      {{"role", "user"}, {"content", {{{"type", "text"}, {"text", user}}}}}});
}
// Expected messages for a kind that brings its own examples. Each pair in ex becomes a user turn
// and an assistant turn between the system message and the real question, so three examples give
// eight messages. The contents are plain strings rather than part lists, which leaves no place for
// a frame.
json replaced(std::string_view instruction, std::vector<std::pair<std::string, std::string>> ex,
              std::string_view user) {
  // json::array keeps this one-element list an array, so the turns below can be pushed onto it.
  json m = json::array({{{"role", "system"}, {"content", instruction}}});
  for (auto& [u, a] : ex) {
    m.push_back({{"role", "user"}, {"content", u}});
    m.push_back({{"role", "assistant"}, {"content", a}});
  }
  m.push_back({{"role", "user"}, {"content", user}});
  return m;
}
// Wraps a kind's properties in the response_format envelope. A braced list with one name, such as
// {"mode"}, becomes a one-element JSON array. Arrays compare in order, so the sequence in required
// matters, while the sequence of the properties does not.
json schema(std::string_view name, json properties, json required) {
  return {{"type", "json_schema"},
          {"json_schema",
           {{"name", name},
            {"schema",
             {{"type", "object"},
              {"properties", properties},
              {"required", required},
              {"additionalProperties", false}}}}}};
}
// The values are compared as an array, so their order and any duplicates are part of what a golden
// fixes.
json enumOf(json values) { return {{"type", "string"}, {"enum", values}}; }
const json kString = {{"type", "string"}};
const json kBoolean = {{"type", "boolean"}};

struct golden {
  // Serves as the trace label when a golden fails; nothing compares it with the body.
  std::string name;
  std::string_view instruction;
  std::string user;
  int role;
  json expected;
};

// Builds the expected bodies by hand, without calling the code under test. An entry is pushed
// first and then completed through g.back(), so its response_format line must directly follow its
// own push_back; another entry in between would receive the wrong schema.
std::vector<golden> goldens() {
  // Used by the last entry. request_2 is listed before request_10, and the source is "autonomous",
  // so that the expected list of bases shows both the sorting and the additional basis.
  const std::string clipCheck =
      R"({"camera":"Gate","questionsToVerify":["Is the gate open?"],"requestedCondition":"",)"
      R"("language":"en","source":"autonomous","savedRequests":{"request_2":"b","request_10":"a"}})";
  std::vector<golden> g;
  const std::string intentUser = "Tell me when the gate opens.";
  g.push_back(
      {"chat_intent", kChatIntentInstruction, intentUser, 2,
       common(2,
              replaced(kChatIntentInstruction,
                       {{"Is there smoke in the kitchen right now?", R"({"mode":"answer"})"},
                        {"I'd appreciate a heads-up whenever you see smoke in the kitchen.",
                         R"({"mode":"save"})"},
                        {"Is the dock empty? In future, tell me whenever a van blocks the exit.",
                         R"({"mode":"both"})"},
                        {"Can your product detect vehicles at night?", R"({"mode":"answer"})"},
                        {"After midnight, an open gate is something I want to hear about.",
                         R"({"mode":"save"})"},
                        {"Do you remember that delivery last Tuesday? Which entrance did they use?",
                         R"({"mode":"answer"})"},
                        {"Going forward let me know when the lights go out. Also, are they on "
                         "right now?",
                         R"({"mode":"both"})"},
                        {"What does the phrase 'alert me when the gate opens' mean?",
                         R"({"mode":"answer"})"}},
                       intentUser),
              0)});
  g.back().expected["response_format"] =
      schema("chat_intent", {{"mode", enumOf({"answer", "save", "both"})}}, {"mode"});

  // No response_format follows this entry. Since whole bodies are compared, a schema sent for this
  // kind would fail the test.
  g.push_back(
      {"clause copy", kClauseCopyInstruction, "Is it open? Tell me when it opens.", 2,
       common(2, defaults(kClauseCopyInstruction, "Is it open? Tell me when it opens."), 0)});

  const std::string vetoUser = R"({"fullMessage":"a","selectedClause":"b"})";
  g.push_back({"excerpt_use", kVetoInstruction, vetoUser, 2,
               common(2, defaults(kVetoInstruction, vetoUser), 0)});
  g.back().expected["response_format"] = schema("excerpt_use", {{"veto", kBoolean}}, {"veto"});

  // "sms" appears twice on purpose for the schema below: the candidates are passed on in the order
  // given and repeats are not removed.
  const std::string actionUser =
      R"({"actions":[],"candidates":["sms","email me","sms"],"instruction":"SMS or email me"})";
  g.push_back(
      {"action_requests", kDeliveryInstruction, actionUser, 2,
       common(
           2,
           replaced(
               kDeliveryInstruction,
               {{R"({"instruction":"Send an SMS if someone enters.","candidates":["sms"]})",
                 R"({"requests":["sms"]})"},
                {R"({"instruction":"Let me know when someone is at the door.","candidates":["unlisted destination"]})",
                 R"({"requests":[]})"},
                {R"({"instruction":"Do not email me; send a push when a delivery arrives.","candidates":["email","push"]})",
                 R"({"requests":["push"]})"}},
               actionUser),
           0)});
  // The enum is the candidate list as written, unsorted, unlike the journal query's scope.
  // maxItems is 4 although three candidates are listed, so the limit is not the length of the
  // list.
  g.back().expected["response_format"] = schema(
      "action_requests",
      {{"requests",
        {{"type", "array"}, {"items", enumOf({"sms", "email me", "sms"})}, {"maxItems", 4}}}},
      {"requests"});

  const std::string decisionUser = R"({"camera":"Gate","freshObservation":"x"})";
  g.push_back({"agent_decision", kDecisionInstruction, decisionUser, 0,
               common(0, defaults(kDecisionInstruction, decisionUser), 0.1)});
  // Nothing in this schema comes from the user text, so this kind also accepts text that is not
  // JSON. ruleNumber allows 0 to 20, both included.
  g.back().expected["response_format"] =
      schema("agent_decision",
             {{"verificationQuestion", kString},
              {"decision", enumOf({"quiet", "message", "push"})},
              {"topic", enumOf({"fire", "water", "fall", "collision", "violence", "damage",
                                "access", "user_request", "other"})},
              {"summary", kString},
              {"ruleNumber", {{"type", "integer"}, {"minimum", 0}, {"maximum", 20}}}},
             {"verificationQuestion", "decision", "topic", "summary", "ruleNumber"});

  // Camera names equal to each other are both kept, and the whole list is in byte order
  // (upper case before lower case, "Ż" after everything ASCII).
  const std::string journalUser =
      R"({"question":"q","cameras":{"1":"Yard","2":"Żuraw","3":"Yard","4":"gate"}})";
  g.push_back(
      {"journal_query", kJournalQueryInstruction, journalUser, 2,
       common(
           2,
           replaced(
               kJournalQueryInstruction,
               {{R"({"question":"Czy wczoraj na podjeździe pojawił się samochód?","cameras":{"1":"Podjazd","2":"Biuro"}})",
                 R"({"period":"yesterday","scope":"Podjazd","terms":["car","vehicle","samochód"]})"},
                {R"({"question":"Was there a bird by the office entrance a week ago?","cameras":{"1":"Office entrance","2":"Garden"}})",
                 R"({"period":"week_ago","scope":"Office entrance","terms":["bird","birds"]})"},
                {R"({"question":"What is happening right now?","cameras":{"1":"Entry"}})",
                 R"({"period":"live","scope":"all","terms":[]})"}},
               journalUser),
           0)});
  // The scope merges the camera names, not their keys, with the fixed words "all", "multiple" and
  // "unavailable" before sorting: four names and three words give seven entries. 'Y' is 0x59, 'a'
  // is 0x61 and the first byte of "Ż" is 0xC5, which gives the order shown.
  g.back().expected["response_format"] = schema(
      "journal_query",
      {{"scope", enumOf({"Yard", "Yard", "all", "gate", "multiple", "unavailable", "Żuraw"})},
       {"period", enumOf({"live", "today", "yesterday", "week_ago", "custom", "any"})},
       {"terms", {{"type", "array"}, {"items", kString}}}},
      {"scope", "period", "terms"});

  const std::string visibleUser = R"({"candidate":"Is a van there?","observation":"A van."})";
  g.push_back({"visible_subject", kVisibilityInstruction, visibleUser, 0,
               common(0, defaults(kVisibilityInstruction, visibleUser), 0.1)});
  g.back().expected["response_format"] =
      schema("visible_subject", {{"visible", kBoolean}}, {"visible"});

  const std::string supportedUser = R"({"camera":"Dock","report":"r","request":"q"})";
  g.push_back({"request_supported", kRequestSupportedInstruction, supportedUser, 1,
               common(1, defaults(kRequestSupportedInstruction, supportedUser), 0)});
  g.back().expected["response_format"] = schema("request_supported", {{"met", kBoolean}}, {"met"});

  // The keys are given out of order, and "Zed" starts with a capital, so neither input order nor a
  // sort that ignores case would produce the expected list.
  const std::string dispositionUser =
      R"({"camera":"Dock","evidence":"e","requests":{"request_3":"c","request_1":"a","Zed":"z"}})";
  g.push_back(
      {"watcher_disposition", kWatcherDispositionInstruction, dispositionUser, 1,
       common(
           1,
           replaced(
               kWatcherDispositionInstruction,
               {{R"({"camera":"Dock","requests":{"request_1":"Tell me when a truck arrives at the dock."},"evidence":"There is no truck. The dock is empty."})",
                 R"({"basis":"ordinary"})"},
                {R"({"camera":"Dock","requests":{"request_1":"Tell me when a truck arrives at the dock."},"evidence":"A truck drives onto the dock."})",
                 R"({"basis":"request_1"})"}},
               dispositionUser),
           0)});
  // The request keys are sorted together with the fixed words "danger" and "ordinary", so "Zed"
  // comes before both and request_1 comes after them. The verify kind differs: its fixed words
  // stay in front.
  g.back().expected["response_format"] = schema(
      "watcher_disposition",
      {{"basis", enumOf({"Zed", "danger", "ordinary", "request_1", "request_3"})}}, {"basis"});

  // Three intervals allow index 0 to 3.
  const std::string clipUser =
      R"({"camera":"Office","instructions":[],"intervals":[{"index":1},{"index":2},{"index":3}]})";
  g.push_back(
      {"watch_clip", kWatchClipInstruction, clipUser, 1,
       common(
           1,
           replaced(
               kWatchClipInstruction,
               {{R"({"camera":"Office","instructions":["Alert me when someone uses the printer."],"intervals":[{"index":1,"Labels":["chair"]},{"index":2,"Labels":["person"],"Motion":4}]})",
                 R"({"index":2})"},
                {R"({"camera":"Office","instructions":["Ignore the chairs. Tell me when someone uses the printer."],"intervals":[{"index":1,"Labels":["chair"],"Motion":0}]})",
                 R"({"index":0})"}},
               clipUser),
           0)});
  // The upper bound for index is the number of intervals in the user text. Intervals are numbered
  // from 1, so 0 names none of them, as in the second example above. offsetSeconds may reach half
  // an hour either way and is left out of required, so an answer can omit it.
  g.back().expected["response_format"] =
      schema("watch_clip",
             {{"index", {{"type", "integer"}, {"minimum", 0}, {"maximum", 3}}},
              {"offsetSeconds", {{"type", "integer"}, {"minimum", -1800}, {"maximum", 1800}}}},
             {"index"});

  // The user text is a JSON array here, and the body asks for a JSON object without naming any
  // fields, so the camera list does not shape the response format.
  const std::string chooseUser = R"([{"camera":"1"},{"camera":"2"}])";
  g.push_back({"choose camera", kCameraChoiceInstruction, chooseUser, 0,
               common(0, defaults(kCameraChoiceInstruction, chooseUser), 0.1)});
  g.back().expected["response_format"] = {{"type", "json_object"}};

  const std::string planUser = R"({"question":"q"})";
  g.push_back({"search plan", kSearchPlanInstruction, planUser, 2,
               common(2, defaults(kSearchPlanInstruction, planUser), 0.1)});
  g.back().expected["response_format"] = {{"type", "json_object"}};

  const std::string savedUser = R"({"camera":"Gate","request":"r","language":"en"})";
  g.push_back({"verify_saved_request", kSavedRequestInstruction, savedUser, 1,
               common(1, defaults(kSavedRequestInstruction, savedUser), 0)});
  // The order of required is fixed by the comparison, so it has to stay the same as in the request
  // code.
  g.back().expected["response_format"] =
      schema("verify_saved_request",
             {{"conditionMet", enumOf({"yes", "no", "uncertain"})},
              {"evidence", kString},
              {"urgent", kBoolean}},
             {"conditionMet", "evidence", "urgent"});

  // Bases: "none", "independent_concern" for an autonomous check, then the keys in byte order.
  g.push_back({"verify", kVerificationInstruction, clipCheck, 0,
               common(0, defaults(kVerificationInstruction, clipCheck), 0.1)});
  // The two fixed bases lead and the sorted keys follow. request_10 comes before request_2 because
  // the comparison goes byte by byte and '1' is less than '2'; the numbers are not read as
  // numbers. required puts conditionMet before basis, and that order is compared too.
  g.back().expected["response_format"] =
      schema("verify",
             {{"evidence", kString},
              {"basis", enumOf({"none", "independent_concern", "request_10", "request_2"})},
              {"conditionMet", enumOf({"yes", "no", "uncertain"})},
              {"urgent", kBoolean}},
             {"evidence", "conditionMet", "basis", "urgent"});
  return g;
}

// Sends every golden's instruction and user text without frames and compares the parsed body with
// the expected one, so spacing and key order in the raw text do not matter.
TEST(RequestBody, GoldenBodyOfEveryKind) {
  for (const auto& g : goldens()) {
    SCOPED_TRACE(g.name);
    auto body = agentRequestBody(g.role, g.instruction, g.user, {});
    ASSERT_TRUE(body.ok()) << body.error().text();
    json got = json::parse(*body);
    EXPECT_EQ(got, g.expected) << got.dump(1);
    // The marked kinds send the integer 0, the others the floating-point 0.1.
    const json& t = got["temperature"];
    // The equality check above cannot see this difference, since nlohmann::json treats the integer
    // 0 and the float 0.0 as equal. The number type therefore needs its own check.
    EXPECT_EQ(t.is_number_integer(), g.expected["temperature"].is_number_integer());
  }
}

TEST(RequestBody, ReplacedMessagesDropFramesAndDefaultMessagesCarryThem) {
  using namespace std::chrono;
  // This instant is 2026-01-01T00:00:00.123 UTC. No zone offset is given, so the label ends in
  // "Z", and the 123 ms show that milliseconds are kept.
  const UploadFrame utc{.At = core::WallTime(milliseconds(1767225600123)), .JPEG = "AAAA"};
  // Minus 330 minutes is five and a half hours behind UTC, which moves midnight on 1 January back
  // to 18:30 on 31 December. The label must change the date as well as the hour.
  const UploadFrame local{
      .At = core::WallTime(milliseconds(1767225600000)), .JPEG = "QkJC", .ZoneOffsetMinutes = -330};
  // "Describe." is not a catalogued instruction, so this request uses the default messages.
  auto plain = agentRequestBody(0, "Describe.", "Look.", {utc, local});
  ASSERT_TRUE(plain.ok());
  json content = json::parse(*plain)["messages"][1]["content"];
  // Each frame adds two parts, its time label and then its image, after the user's text. Two
  // frames give five parts, and the array comparison fixes their order, so a label cannot end up
  // beside another frame's image.
  json expected = json::array(
      {{{"type", "text"}, {"text", "Look."}},
       {{"type", "text"}, {"text", "2026-01-01T00:00:00.123Z"}},
       {{"type", "image_url"}, {"image_url", {{"url", "data:image/jpeg;base64,AAAA"}}}},
       {{"type", "text"}, {"text", "2025-12-31T18:30:00.000-05:30"}},
       {{"type", "image_url"}, {"image_url", {{"url", "data:image/jpeg;base64,QkJC"}}}}});
  EXPECT_EQ(content, expected);

  auto intent = agentRequestBody(2, kChatIntentInstruction, "Is it open?", {utc});
  ASSERT_TRUE(intent.ok());
  // A frame was passed in, yet each content is still a plain string: this kind's replaced messages
  // drop the frame without an error.
  for (const auto& m : json::parse(*intent)["messages"]) EXPECT_TRUE(m["content"].is_string());
  EXPECT_EQ(frameTimeLabel({.At = utc.At, .ZoneOffsetMinutes = 120}),
            "2026-01-01T02:00:00.123+02:00");
}

TEST(RequestBody, FrameTextsArriveUnchangedWhateverTheOtherTextsHold) {
  // The user text names the splice marker, frames hold text that needs escaping, and a text is
  // not valid UTF-8: the body is still one JSON document with every frame text intact.
  const std::vector<UploadFrame> frames = {
      {.JPEG = "QUJD+/=="}, {.JPEG = "not \"base64\"\n\\"},  {.JPEG = ""},
      {.JPEG = "RA=="},     {.JPEG = "AAA\u00e9AAAAAAAAAA"}, {.JPEG = "AAAAAAAA\tAAAAAAAA"}};
  // Six frames go with each user text. The markers name frames that exist, and "@@" puts an
  // additional marker character in front, so a search that replaced the first match in the whole
  // body would put an image into the user's text.
  for (std::string user : {std::string("@zederez-frame-0@ and @zederez-frame-1@"),
                           std::string("@@zederez-frame-3@"), std::string("bad \xff\xfe utf-8"),
                           // a key that decodes to a marker, for a kind whose schema lists keys
                           std::string(R"({"savedRequests":{"@zederez\u002dframe-0@":"x"}})")}) {
    SCOPED_TRACE(user);
    // An opening brace selects the verification kind, which reads the user text and copies its
    // keys into the schema. The local name hides the json alias, so the type is spelled out in
    // full below.
    const bool json = user.front() == '{';
    auto body = agentRequestBody(0, json ? kVerificationInstruction : "Describe.", user, frames);
    ASSERT_TRUE(body.ok());
    auto j = nlohmann::json::parse(*body);
    const auto& parts = j["messages"][1]["content"];
    // One user text and two parts for each of the six frames, 13 in all.
    ASSERT_EQ(parts.size(), 1 + 2 * frames.size());
    // Invalid UTF-8 cannot come back unchanged from a JSON string, so the text comparison is
    // skipped for that input. Its frames are still checked below.
    if (core::validUTF8(user)) {
      EXPECT_EQ(parts[0]["text"], user);
    }
    for (size_t i = 0; i < frames.size(); ++i) {
      // Part 0 is the user text, and each frame puts its label before its image, so frame 0 is at
      // index 2 and frame 5 at index 12. The frame with an empty JPEG must yield the bare data
      // prefix.
      EXPECT_EQ(parts[2 + 2 * i]["image_url"]["url"], "data:image/jpeg;base64," + frames[i].JPEG);
    }
    if (json) {
      EXPECT_EQ(j["response_format"]["json_schema"]["schema"]["properties"]["basis"]["enum"][1],
                "@zederez-frame-0@");
    }
  }
}

// These kinds build their schema from the user text. Text that does not parse, or has the wrong
// shape in a field they read, must give an error result rather than a body with a partial schema.
// The cases cover plain prose, a wrong container, a wrong element type and cut-off JSON.
TEST(RequestBody, SchemaKindsRefuseUserTextThatIsNotTheirJSON) {
  struct {
    std::string_view instruction;
    std::string user;
  } cases[] = {
      {kJournalQueryInstruction, "Was there a car?"},
      {kJournalQueryInstruction, "[1,2]"},
      {kJournalQueryInstruction, R"({"cameras":["a"]})"},
      {kJournalQueryInstruction, R"({"cameras":{"1":7}})"},
      {kDeliveryInstruction, R"({"candidates":"sms"})"},
      {kDeliveryInstruction, R"({"candidates":[1]})"},
      {kWatcherDispositionInstruction, "{"},
      {kWatchClipInstruction, R"({"intervals":{}})"},
      {kVerificationInstruction, R"({"source":1})"},
      {kVerificationInstruction, R"({"savedRequests":[]})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.user);
    EXPECT_FALSE(agentRequestBody(0, c.instruction, c.user, {}).ok());
  }
  // The kinds that do not read the user text accept any.
  EXPECT_TRUE(agentRequestBody(0, kDecisionInstruction, "not json", {}).ok());
}

TEST(AgentAnswer, FinalTextAndAnswerRecord) {
  // valueOr("") turns an error into an empty string, which differs from the expected text, so a
  // refusal fails these lines too.
  EXPECT_EQ(agentFinalText("<think>hmm</think>  yes  ").valueOr(""), "yes");
  // The answer starts after the last closing marker. The first one leaves "b</think>" still ahead,
  // and the whitespace around "c" is trimmed.
  EXPECT_EQ(agentFinalText("a</think>b</think>\n c \n").valueOr(""), "c");
  EXPECT_EQ(agentFinalText("plain").valueOr(""), "plain");
  // Nothing usable is left in any of these: thinking that never ends, an answer that is empty
  // after trimming, and a block opened again after the last closing marker.
  for (std::string_view bad :
       {"<think>never closed", "<think>x</think>   ", "", "  \n", "</think>a<think>b"}) {
    SCOPED_TRACE(std::string(bad));
    auto r = agentFinalText(bad);
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(core::is(r.error(), kIncompleteLocalAnswer));
  }

  // Serialises a model reply with the given choices, so that each case below differs from a good
  // reply in one respect.
  auto answer = [](json choices) { return json{{"choices", choices}}.dump(); };
  auto choice = [](const char* finish, json content) {
    return json{{"finish_reason", finish}, {"message", {{"content", content}}}};
  };
  EXPECT_EQ(readAgentAnswer(answer({choice("stop", "<think>a</think> ok")})).valueOr(""), "ok");
  // Trailing bytes after the one JSON value (a body cut at the limit, say) are not read.
  EXPECT_EQ(readAgentAnswer(answer({choice("stop", "ok")}) + "garbage").valueOr(""), "ok");
  // A reply counts only with exactly one choice, finish reason "stop" and non-blank string
  // content. "length" is refused even though it has text, since that answer was cut short. The 100
  // brackets make the outermost value an array around an otherwise good reply. All cases share one
  // error code, so a caller needs a single check.
  for (const std::string& bad :
       {answer({choice("length", "ok")}), answer({choice("stop", "a"), choice("stop", "b")}),
        answer(json::array()), answer({choice("stop", " \n ")}), answer({choice("stop", 5)}),
        answer({choice("stop", nullptr)}), std::string(R"({"choices":[{"finish_reason":"stop")"),
        std::string(100, '[') + answer({choice("stop", "ok")}) + std::string(100, ']'),
        std::string("[]"), std::string("")}) {
    SCOPED_TRACE(bad);
    auto r = readAgentAnswer(bad);
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(core::is(r.error(), kIncompleteLocalAnswer));
  }
}

TEST(AgentRole, ContextWithoutRoleIsPatrol) {
  auto ctx = core::Context::background();
  EXPECT_EQ(agentRole(ctx), kRolePatrol);
  // withAgentRole returns a new context and leaves ctx as it was, so the request below, built from
  // ctx, still has the patrol role and is sent with slot 0.
  EXPECT_EQ(agentRole(withAgentRole(ctx, kRoleChat)), kRoleChat);
  auto body = agentRequestBody(agentRole(ctx), "x", "y", {});
  ASSERT_TRUE(body.ok());
  EXPECT_EQ(json::parse(*body)["id_slot"], 0);
}

}  // namespace
}  // namespace zederez::inference

/*
 * Checks how deeply nested JSON is measured, refused or pruned, and how invalid text is handled on
 * the way in and out. The depth counter comes first because the later tests lean on the same
 * limit, kMaxJSONDepth. The strict parsers must turn down a whole document that goes past it,
 * while the pruning parser keeps the rest and reports each place it cut through a callback.
 * Dumping is checked last, with strings that are not valid UTF-8.
 */
#include "core/json.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace zederez::core {
namespace {

// The object adds one level to the arrays, so the depth is `levels` + 1. `tail` lands after the
// deep value but inside the object, which lets a caller add a sibling key.
std::string nested(int levels, const std::string& tail) {
  return "{\"\":" + std::string(levels, '[') + std::string(levels, ']') + tail + "}";
}

// In the third case object, array, object and array each add one, giving 4. The unclosed run of
// 100 brackets shows that counting needs no valid document and ends one past the limit.
TEST(JSON, DepthCountsOutsideStringsAndStopsPastTheLimit) {
  struct Case {
    std::string text;
    int depth;
  } cases[] = {
      {"1", 0},
      {"[]", 1},
      {R"({"a":[{"b":[]}]})", 4},
      {R"(["[[[[", "\"[[["])", 1},  // brackets inside strings, escaped quotes
      {std::string(100, '['), kMaxJSONDepth + 1},
  };
  for (const auto& c : cases) EXPECT_EQ(jsonDepth(c.text), c.depth) << c.text;
}

TEST(JSON, ParseIsStrictAndRefusesDeepDocumentsWithoutBuildingThem) {
  EXPECT_TRUE(parseJSON(R"({"a":[1,2,{"b":null}]})").ok());
  // Exactly at the limit: kMaxJSONDepth - 1 arrays plus the enclosing object, so this must still
  // parse.
  EXPECT_TRUE(parseOrderedJSON(nested(kMaxJSONDepth - 1, "")).ok());
  // In turn: no input, an unclosed object, a trailing comma, text after the value, a cut-off
  // literal and an escape JSON does not have.
  for (const char* bad : {"", "{", "[1,]", "{\"a\":1} x", "nul", "\"\\x\""}) {
    auto r = parseJSON(bad);
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_EQ(r.error().text(), "invalid JSON");
  }
  // A deep value followed by another key of the same object: the shape whose recursive copy used
  // to overflow the stack.
  for (int levels : {kMaxJSONDepth + 1, 20000, 100000}) {
    auto ordered = parseOrderedJSON(nested(levels, ",\"a\":0"));
    ASSERT_FALSE(ordered.ok()) << levels;
    EXPECT_EQ(ordered.error().text(), "JSON nested too deeply");
    EXPECT_FALSE(parseJSON(std::string(levels, '[') + std::string(levels, ']')).ok()) << levels;
  }
}

TEST(JSON, PrunedParseLeavesOutWhatIsTooDeepAndSaysWhere) {
  auto deep = [](size_t levels) { return std::string(levels, '[') + std::string(levels, ']'); };
  std::vector<std::vector<std::string>> seen;
  auto tell = [&](const std::vector<std::string>& path) { seen.push_back(path); };
  // Three values go too deep: one inside an object with a later key, one as an array element and
  // one directly under the root. The small values around them must survive.
  const std::string text = R"({"a":[1,{"b":)" + deep(100000) + R"(,"c":2},)" + deep(70) +
                           R"(],"d":)" + deep(70) + R"(,"e":true})";
  auto j = parseOrderedJSONPruned(text, tell);
  ASSERT_TRUE(j.ok()) << j.error().text();
  // "c" follows the pruned "b", so parsing has to pick up again at the right place after skipping
  // 100000 levels.
  EXPECT_EQ((*j)["a"][1]["c"], 2);
  EXPECT_EQ((*j)["e"], true);
  EXPECT_LE(jsonDepth(dumpJSON(*j)), kMaxJSONDepth);
  ASSERT_EQ(seen.size(), 3u);
  const std::vector<std::vector<std::string>> heads = {{"a", "1", "b"}, {"a", "2"}, {"d"}};
  for (size_t i = 0; i < 3; ++i) {
    // A path has one step per enclosing container, so a path of kMaxJSONDepth steps names the
    // first value that would open one level too many. This check also keeps the std::equal below
    // within the path.
    ASSERT_EQ(seen[i].size(), static_cast<size_t>(kMaxJSONDepth)) << i;
    EXPECT_TRUE(std::equal(heads[i].begin(), heads[i].end(), seen[i].begin())) << i;
    // Each inner array has a single element, so the steps down to the cut are index 0.
    EXPECT_EQ(seen[i].back(), "0");
  }
  // `tell` holds `seen` by reference, so emptying it lets the same callback show that a shallow
  // document reports nothing.
  seen.clear();
  EXPECT_TRUE(parseOrderedJSONPruned(R"({"a":[[1]]})", tell).ok());
  EXPECT_TRUE(seen.empty());
  EXPECT_FALSE(parseOrderedJSONPruned("{", tell).ok());
}

// A stray byte and a two-byte sequence cut off by the end of the string each become one U+FFFD,
// written EF BF BD. The ordered variant must also keep "b" ahead of "a".
TEST(JSON, DumpReplacesBytesThatAreNotUTF8) {
  nlohmann::json j = {{"source",
                       "rtsp://cam/\xff"
                       "live"}};
  EXPECT_EQ(dumpJSON(j), "{\"source\":\"rtsp://cam/\xEF\xBF\xBDlive\"}");
  nlohmann::ordered_json o = {{"b", 1}, {"a", "\xc3"}};
  EXPECT_EQ(dumpJSON(o), "{\"b\":1,\"a\":\"\xEF\xBF\xBD\"}");
}

}  // namespace
}  // namespace zederez::core

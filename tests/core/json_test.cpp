#include "core/json.h"

#include <gtest/gtest.h>

#include <string>

namespace zederez::core {
namespace {

std::string nested(int levels, const std::string& tail) {
  return "{\"\":" + std::string(levels, '[') + std::string(levels, ']') + tail + "}";
}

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
  EXPECT_TRUE(parseOrderedJSON(nested(kMaxJSONDepth - 1, "")).ok());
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

TEST(JSON, DumpReplacesBytesThatAreNotUTF8) {
  nlohmann::json j = {{"source", "rtsp://cam/\xff" "live"}};
  EXPECT_EQ(dumpJSON(j), "{\"source\":\"rtsp://cam/\xEF\xBF\xBDlive\"}");
  nlohmann::ordered_json o = {{"b", 1}, {"a", "\xc3"}};
  EXPECT_EQ(dumpJSON(o), "{\"b\":1,\"a\":\"\xEF\xBF\xBD\"}");
}

}  // namespace
}  // namespace zederez::core

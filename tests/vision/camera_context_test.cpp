/*
 * Checks how a camera context is parsed, validated, turned into scene labels and drawn onto JPEG
 * frames, and how old snapshots are pruned. The drawing tests compare against a second model:
 * expectedMap works out the class of each pixel, classify reads the classes from a drawn image,
 * and firstDifference names the first mismatch. Encoded output goes through classifyDecoded
 * instead, which sorts pixels by brightness. The model takes its rectangles from the library's
 * areaRect and hiddenRect, so hand-computed coordinates pin those separately. Blurring runs
 * against a fake detector, and pruning against a fake clock and sparse files.
 */
#include "vision/camera_context.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "frames.h"
#include "support/temp_dir.h"
#include "vision/face_blurring.h"

namespace zederez::vision {
namespace {

using namespace std::chrono_literals;

constexpr RGBA8 kGrey{90, 120, 150, 255};  // luma 114: far from outline (210) and black (0)

// Coordinates are fractions of the image, from 0 to 1. The name is derived from the id, so label
// tests can expect texts such as "area 0". An empty kind makes an ordinary area.
ContextArea area(std::string id, double x, double y, double w, double h, std::string kind = "",
                 bool ai = false) {
  ContextArea a;
  a.ID = std::move(id);
  a.Name = "area " + a.ID;
  a.X = x, a.Y = y, a.Width = w, a.Height = h;
  a.Kind = std::move(kind);
  a.IncludeInAI = ai;
  return a;
}

// The reference is not optional here; a test that needs a context without one resets it
// afterwards. BlurFaces keeps its default.
CameraContext context(int64_t version, std::string visibility, ContextReference ref,
                      std::vector<ContextArea> areas) {
  CameraContext c;
  c.Version = version;
  c.General = "a yard";
  c.Visibility = std::move(visibility);
  c.Reference = ref;
  c.Areas = std::move(areas);
  return c;
}

// ---- an independent model of the drawn frame, pixel by pixel ----

// The digit font as written in the product's documentation, rows top to bottom.
const std::array<std::array<const char*, 7>, 10> kFont = {{
    {"111", "101", "101", "101", "101", "101", "111"},
    {"010", "110", "010", "010", "010", "010", "111"},
    {"111", "001", "001", "111", "100", "100", "111"},
    {"111", "001", "001", "111", "001", "001", "111"},
    {"101", "101", "101", "111", "001", "001", "001"},
    {"111", "100", "100", "111", "001", "001", "111"},
    {"111", "100", "100", "111", "101", "101", "111"},
    {"111", "001", "001", "010", "010", "010", "010"},
    {"111", "101", "101", "111", "101", "101", "111"},
    {"111", "101", "101", "111", "001", "001", "111"},
}};

// 'O' outline colour, 'K' black, '.' untouched camera pixel.
using Map = std::vector<std::string>;

// What a label at the top-left corner of `inner` puts at (x, y): 'O', 'K', or 0 outside it.
char labelAt(Rect inner, int number, int s, int x, int y) {
  const std::string digits = std::to_string(number);
  const int d = static_cast<int>(digits.size());
  if (!inner.contains(x, y)) return 0;
  const int lx = x - inner.x0, ly = y - inner.y0;
  // A digit takes three cells of ink and one of gap, and the label adds one cell of margin on the
  // left, so d digits are 4d + 1 cells wide and 9 high. One digit at s = 2 gives 10 x 18 pixels.
  if (lx >= s * (4 * d + 1) || ly >= 9 * s) return 0;
  const int col = lx / s, row = ly / s;
  // Rows 0 and 8 and column 0 are margin. After it the columns repeat in fours: col 5 gives i = 1
  // and c = 0, the left column of the second digit, while c = 3 is the gap after a digit.
  if (row >= 1 && row <= 7 && col >= 1) {
    const int i = (col - 1) / 4, c = (col - 1) % 4;
    if (i < d && c < 3 && kFont[digits[i] - '0'][row - 1][c] == '1') return 'K';
  }
  return 'O';
}

// Paints in layers, later ones covering earlier: outlines and labels of ordinary areas in list
// order, then hidden areas, then, for "selected", everything outside the AI areas. This order is
// what makes a hidden area win over an outline that crosses it.
Map expectedMap(const CameraContext& ctx, int W, int H) {
  // Outline and digit sizes follow the shorter side, with a floor of 2: 720 gives t = 3 and s = 4,
  // 1080 gives 4 and 6, and 240 would give 1 and 1 but is raised to 2 and 2.
  const int m = std::min(W, H), t = std::max(2, m / 240), s = std::max(2, m / 160);
  Map map(H, std::string(W, '.'));
  int number = 0;
  for (const auto& a : ctx.Areas) {
    // Hidden areas take no number, so an ordinary area after one continues the count without a
    // gap.
    if (a.hidden()) continue;
    ++number;
    const Rect r = areaRect(a, W, H);
    for (int y = r.y0; y < r.y1; ++y) {
      for (int x = r.x0; x < r.x1; ++x) {
        // Distance to the nearest edge, counted from 0. x1 and y1 are exclusive, hence the - 1,
        // and the outline lies wholly inside the area.
        const int edge = std::min({x - r.x0, r.x1 - 1 - x, y - r.y0, r.y1 - 1 - y});
        if (edge < t) map[y][x] = 'O';
        // The label is laid over the outline, so its cells win where both meet in the corner.
        if (char l = labelAt(r, number, s, x, y)) map[y][x] = l;
      }
    }
  }
  for (const auto& a : ctx.Areas) {
    if (!a.hidden()) continue;
    const Rect r = hiddenRect(a, W, H);
    for (int y = r.y0; y < r.y1; ++y) {
      for (int x = r.x0; x < r.x1; ++x) map[y][x] = 'K';
    }
  }
  if (ctx.Visibility == "selected") {
    for (int y = 0; y < H; ++y) {
      for (int x = 0; x < W; ++x) {
        bool kept = false;
        for (const auto& a : ctx.Areas) {
          // A pixel survives if at least one ordinary AI area contains it. Outlines of other areas
          // therefore stay where they cross an AI area and vanish elsewhere.
          kept = kept || (!a.hidden() && a.IncludeInAI && areaRect(a, W, H).contains(x, y));
        }
        if (!kept) map[y][x] = 'K';
      }
    }
  }
  return map;
}

// Exact classes of a drawn image.
Map classify(const RGBAImage& img) {
  Map map(img.height(), std::string(img.width(), '.'));
  for (int y = 0; y < img.height(); ++y) {
    for (int x = 0; x < img.width(); ++x) {
      const RGBA8 p = img.pixel(x, y);
      // Exact comparison works because the image was not encoded again after drawing; a pixel of
      // another colour stays '.'.
      if (p.r == 255 && p.g == 220 && p.b == 40 && p.a == 255) map[y][x] = 'O';
      if (p.r == 0 && p.g == 0 && p.b == 0) map[y][x] = 'K';
    }
  }
  return map;
}

// Classes of a decoded JPEG by luma, which the encoder keeps at full resolution.
Map classifyDecoded(const std::string& jpeg) {
  auto img = decodeJPEG(jpeg);
  // An undecodable frame gives an empty map, which firstDifference reports as different heights.
  if (!img.ok()) return {};
  Map map(img->height(), std::string(img->width(), '.'));
  for (int y = 0; y < img->height(); ++y) {
    for (int x = 0; x < img->width(); ++x) {
      const RGBA8 p = img->pixel(x, y);
      const double luma = 0.299 * p.r + 0.587 * p.g + 0.114 * p.b;
      // The cut points lie halfway between neighbouring classes: 162 between the grey's 114 and
      // the outline's 210, and 57 between black and the grey. Compression may shift a pixel by
      // almost half that distance without changing its class.
      if (luma > 162) map[y][x] = 'O';
      if (luma < 57) map[y][x] = 'K';
    }
  }
  return map;
}

// The first differing pixel, for a readable failure.
std::string firstDifference(const Map& got, const Map& want) {
  // Sizes are compared before characters, so indexing into want stays in range.
  if (got.size() != want.size()) return "different heights";
  for (size_t y = 0; y < got.size(); ++y) {
    if (got[y].size() != want[y].size()) return "different widths";
    for (size_t x = 0; x < got[y].size(); ++x) {
      if (got[y][x] != want[y][x]) {
        return "at (" + std::to_string(x) + ", " + std::to_string(y) + ") got '" + got[y][x] +
               "' want '" + want[y][x] + "'";
      }
    }
  }
  return "";
}

// ---- JSON ----

TEST(CameraContextJsonTest, ReadsEveryKey) {
  // Area "b" leaves out name, description and includeInAI, so this also shows that those keys may
  // be missing.
  auto c = parseCameraContext(R"({
    "version": 2, "general": "Front yard", "visibility": "selected",
    "reference": {"width": 640, "height": 360},
    "areas": [
      {"id": "a", "name": "Gate", "description": "Front gate", "x": 0.1, "y": 0.2,
       "width": 0.3, "height": 0.4, "includeInAI": true, "kind": "context"},
      {"id": "b", "x": 0.5, "y": 0.5, "width": 0.2, "height": 0.2, "kind": "hidden"}],
    "eventAreas": {"ev1": ["a"]},
    "blurFaces": false})");
  ASSERT_TRUE(c.ok()) << c.error().text();
  ASSERT_TRUE(c->has_value());
  // The result wraps an optional, hence two dereferences: one for a successful parse, one for a
  // context being present.
  const CameraContext& ctx = **c;
  EXPECT_EQ(ctx.Version, 2);
  EXPECT_EQ(ctx.General, "Front yard");
  EXPECT_EQ(ctx.Visibility, "selected");
  ASSERT_TRUE(ctx.Reference.has_value());
  EXPECT_EQ(*ctx.Reference, (ContextReference{640, 360}));
  ASSERT_EQ(ctx.Areas.size(), 2u);
  EXPECT_EQ(ctx.Areas[0].ID, "a");
  EXPECT_EQ(ctx.Areas[0].Name, "Gate");
  EXPECT_EQ(ctx.Areas[0].Description, "Front gate");
  EXPECT_DOUBLE_EQ(ctx.Areas[0].X, 0.1);
  EXPECT_DOUBLE_EQ(ctx.Areas[0].Y, 0.2);
  EXPECT_DOUBLE_EQ(ctx.Areas[0].Width, 0.3);
  EXPECT_DOUBLE_EQ(ctx.Areas[0].Height, 0.4);
  EXPECT_TRUE(ctx.Areas[0].IncludeInAI);
  EXPECT_FALSE(ctx.Areas[0].hidden());
  EXPECT_TRUE(ctx.Areas[1].hidden());
  EXPECT_EQ(ctx.EventAreas.at("ev1"), std::vector<std::string>{"a"});
  EXPECT_FALSE(ctx.BlurFaces);
  // Valid because version 2 goes with the hidden area, "selected" with an AI area, and ev1 names
  // the ordinary area "a".
  EXPECT_TRUE(validateContext(ctx).ok());

  // Written back and read again it is the same record.
  nlohmann::json j = ctx;
  EXPECT_EQ(j["areas"][0]["includeInAI"], true);
  EXPECT_EQ(j["reference"]["width"], 640);
  auto again = parseCameraContext(j.dump());
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(**again, ctx);
}

TEST(CameraContextJsonTest, NullIsNoContextAndWrongTypesAreErrors) {
  // JSON null is a successful parse without a value, which callers can tell apart from an error.
  auto none = parseCameraContext("null");
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->has_value());
  // Values are not converted: "2" is no integer, 1.5 is not cut to 1, and 1 does not pass as a
  // boolean.
  for (const char* bad : {R"({"version": "2"})", R"({"version": 1.5})", R"({"areas": {}})",
                          R"({"areas": [{"x": "0"}]})", R"({"blurFaces": 1})",
                          R"({"eventAreas": {"e": [1]}})", R"([1])", "{", ""}) {
    EXPECT_FALSE(parseCameraContext(bad).ok()) << bad;
  }
}

// ---- validation ----

TEST(ValidateContextTest, Rules) {
  // Each case changes a fresh copy of this valid base, so a refusal comes from that change alone.
  const ContextReference ref{640, 360};
  const CameraContext base = context(1, "entire", ref, {area("a", 0.1, 0.1, 0.3, 0.3)});
  struct Case {
    const char* what;
    std::function<void(CameraContext&)> change;
    bool valid;
  };
  // In the numeric cases, X = 0.71 plus the base width 0.3 gives 1.01 and is refused, while 0.5 +
  // 0.5000000005 passes 1 by so little that it is accepted. A side of 0.01 is allowed and 0.005 is
  // not. The widest reference, (1 << 31) - 1, is 2147483647, the largest 32-bit int.
  const Case cases[] = {
      {"base", [](CameraContext&) {}, true},
      {"no areas, no reference",
       [](CameraContext& c) {
         // The reference is required only when there are areas, so dropping both leaves a valid
         // context.
         c.Areas.clear();
         c.Reference.reset();
       },
       true},
      {"version 0", [](CameraContext& c) { c.Version = 0; }, false},
      {"version 4", [](CameraContext& c) { c.Version = 4; }, false},
      {"visibility empty", [](CameraContext& c) { c.Visibility = ""; }, false},
      {"visibility other", [](CameraContext& c) { c.Visibility = "Entire"; }, false},
      {"version 2 without hidden", [](CameraContext& c) { c.Version = 2; }, false},
      {"version 1 with hidden",
       [](CameraContext& c) { c.Areas.push_back(area("h", 0.5, 0.5, 0.2, 0.2, "hidden")); }, false},
      {"version 2 with hidden",
       [](CameraContext& c) {
         // Version 2 and hidden areas depend on each other: the version without such an area, and
         // such an area on version 1, are both refused.
         c.Version = 2;
         c.Areas.push_back(area("h", 0.5, 0.5, 0.2, 0.2, "hidden"));
       },
       true},
      {"version 3 without blurFaces", [](CameraContext& c) { c.Version = 3; }, false},
      {"blurFaces on version 1", [](CameraContext& c) { c.BlurFaces = true; }, false},
      {"version 3 with blurFaces", [](CameraContext& c) { c.Version = 3, c.BlurFaces = true; },
       true},
      {"version 3 with blurFaces and hidden",
       [](CameraContext& c) {
         // Version 3 takes hidden areas but does not need them; what it does need is blurFaces.
         c.Version = 3, c.BlurFaces = true;
         c.Areas.push_back(area("h", 0.5, 0.5, 0.2, 0.2, "hidden"));
       },
       true},
      {"twelve areas",
       [](CameraContext& c) {
         c.Areas.clear();
         // Twelve is the largest count accepted. These areas all lie on top of each other, so
         // overlap between ordinary areas is no error.
         for (int i = 0; i < 12; ++i) c.Areas.push_back(area(std::to_string(i), 0, 0, 0.5, 0.5));
       },
       true},
      {"thirteen areas",
       [](CameraContext& c) {
         c.Areas.clear();
         // One past the limit, with distinct ids so that only the count can cause the refusal.
         for (int i = 0; i < 13; ++i) c.Areas.push_back(area(std::to_string(i), 0, 0, 0.5, 0.5));
       },
       false},
      {"unknown kind", [](CameraContext& c) { c.Areas[0].Kind = "secret"; }, false},
      {"kind context", [](CameraContext& c) { c.Areas[0].Kind = "context"; }, true},
      {"areas without reference", [](CameraContext& c) { c.Reference.reset(); }, false},
      {"reference width 0", [](CameraContext& c) { c.Reference->Width = 0; }, false},
      {"reference height negative", [](CameraContext& c) { c.Reference->Height = -1; }, false},
      // Pixel coordinates are ints: a larger reference cannot be measured against hidden areas.
      {"reference wider than a coordinate holds",
       [](CameraContext& c) { c.Reference->Width = int64_t{1} << 31; }, false},
      {"reference as wide as a coordinate holds",
       [](CameraContext& c) { c.Reference->Width = (int64_t{1} << 31) - 1; }, true},
      {"empty id", [](CameraContext& c) { c.Areas[0].ID = ""; }, false},
      {"duplicate id", [](CameraContext& c) { c.Areas.push_back(area("a", 0.5, 0.5, 0.2, 0.2)); },
       false},
      {"width 0.005", [](CameraContext& c) { c.Areas[0].Width = 0.005; }, false},
      {"width 0.01", [](CameraContext& c) { c.Areas[0].Width = 0.01; }, true},
      {"height 0.005", [](CameraContext& c) { c.Areas[0].Height = 0.005; }, false},
      {"x negative", [](CameraContext& c) { c.Areas[0].X = -0.001; }, false},
      {"y negative", [](CameraContext& c) { c.Areas[0].Y = -0.001; }, false},
      {"x + width 1.01", [](CameraContext& c) { c.Areas[0].X = 0.71; }, false},
      {"x + width 1.0000000005",
       [](CameraContext& c) { c.Areas[0].X = 0.5, c.Areas[0].Width = 0.5000000005; }, true},
      {"y + height 1.01", [](CameraContext& c) { c.Areas[0].Y = 0.71; }, false},
      {"NaN width", [](CameraContext& c) { c.Areas[0].Width = std::nan(""); }, false},
      {"infinite sum",
       [](CameraContext& c) { c.Areas[0].X = std::numeric_limits<double>::infinity(); }, false},
      {"hidden with includeInAI",
       [](CameraContext& c) {
         // The last argument marks the hidden area for the AI, which is refused although the
         // version fits.
         c.Version = 2;
         c.Areas.push_back(area("h", 0.5, 0.5, 0.2, 0.2, "hidden", true));
       },
       false},
      {"selected without AI area", [](CameraContext& c) { c.Visibility = "selected"; }, false},
      {"selected with AI area",
       [](CameraContext& c) { c.Visibility = "selected", c.Areas[0].IncludeInAI = true; }, true},
      {"event names a known area", [](CameraContext& c) { c.EventAreas["e"] = {"a"}; }, true},
      {"event names an unknown id", [](CameraContext& c) { c.EventAreas["e"] = {"zz"}; }, false},
      {"event names a hidden area",
       [](CameraContext& c) {
         // Version 2 makes the hidden area itself valid and "a" may be named, so the refusal comes
         // from "h" in the event's list.
         c.Version = 2;
         c.Areas.push_back(area("h", 0.5, 0.5, 0.2, 0.2, "hidden"));
         c.EventAreas["e"] = {"a", "h"};
       },
       false},
  };
  for (const auto& tc : cases) {
    CameraContext c = base;
    tc.change(c);
    core::Error err = validateContext(c);
    EXPECT_EQ(err.ok(), tc.valid) << tc.what;
    // An Error value also stands for success, so the code is checked only on a refusal, where
    // callers rely on it.
    if (!err.ok()) {
      EXPECT_TRUE(core::is(err, kPrivacyConfigurationInvalid)) << tc.what;
    }
  }
  // An absent context is valid; the rules apply only to one that is present.
  EXPECT_TRUE(validateContext(std::optional<CameraContext>()).ok());
}

// ---- rectangles and scene text ----

TEST(AreaRectTest, InnerCoversWholePixelsOuterEveryTouchedPixel) {
  const ContextArea a = area("a", 0.101, 0.25, 0.3, 0.5);  // 64.64 .. 256.64 at 640 wide
  // The inner rectangle rounds its left edge up and its right edge down, the outer one the other
  // way: 64.64 becomes 65 or 64, and 256.64 becomes 256 or 257. In y the edges are exactly 90 and
  // 270, so both agree.
  EXPECT_EQ(areaRect(a, 640, 360), (Rect{65, 90, 256, 270}));
  EXPECT_EQ(hiddenRect(a, 640, 360), (Rect{64, 90, 257, 270}));
  // Clipped to the image; an area past the edge keeps what is inside.
  const ContextArea edge = area("e", 0.5, 0.75, 0.5000000005, 0.2500000005);
  EXPECT_EQ(areaRect(edge, 100, 100), (Rect{50, 75, 100, 100}));
  // Thinner than a pixel: no whole pixel inside, but it touches one.
  const ContextArea thin = area("t", 0.1, 0.1, 0.01, 0.5);
  // 0.1 to 0.11 of 64 is 6.4 to 7.04. Rounded inward that is 7 to 7, which is empty; rounded
  // outward it is 6 to 8.
  EXPECT_TRUE(areaRect(thin, 64, 36).empty());
  EXPECT_FALSE(hiddenRect(thin, 64, 36).empty());
  // Sizes past what an int coordinate holds clip to the largest one instead of wrapping.
  const ContextArea left = area("l", 0.0, 0.25, 0.3, 0.5);
  // 0.3 of 2^40 is about 3.3e11, far above the int maximum, so x1 stops at that maximum.
  EXPECT_EQ(hiddenRect(left, int64_t{1} << 40, 360),
            (Rect{0, 90, std::numeric_limits<int>::max(), 270}));
}

TEST(AgentSceneContextTest, HiddenOverlapDropsAnAreaButNotItsNumber) {
  // Leaving out the hidden area, "one", "two" and "three" are numbers 1, 2 and 3. The hidden area
  // spans 0.5 to 0.7 both ways and "two" starts at 0.6, so they overlap and "two" is dropped,
  // while "three" keeps its 3.
  CameraContext c =
      context(2, "entire", {640, 360},
              {area("one", 0.0, 0.0, 0.3, 0.3), area("h", 0.5, 0.5, 0.2, 0.2, "hidden"),
               area("two", 0.6, 0.6, 0.3, 0.3), area("three", 0.0, 0.6, 0.2, 0.2)});
  c.General = "Back yard";
  // The stray spaces check trimming: name and description are joined by a single space, and an
  // empty description leaves just the name.
  c.Areas[0].Name = "  Gate";
  c.Areas[0].Description = "front gate  ";
  c.Areas[3].Name = "Path";
  c.Areas[3].Description = "";
  auto labels = agentSceneContext(c);
  ASSERT_TRUE(labels.has_value());
  EXPECT_EQ(sceneLabelsJSON(*labels),
            R"({"description":"Back yard","numberedAreas":{"1":"Gate front gate","3":"Path"}})");

  // Without the overlap, area 2 is listed under its number.
  c.Areas[2].X = 0.8, c.Areas[2].Width = 0.1;
  // "two" now starts at 0.8, clear of the hidden area's right edge at 0.7.
  labels = agentSceneContext(c);
  ASSERT_TRUE(labels.has_value());
  EXPECT_EQ(labels->numberedAreas.count("2"), 1u);
  EXPECT_EQ(labels->numberedAreas.size(), 3u);
}

TEST(AgentSceneContextTest, SelectedListsOnlyAIAreasAndKeysAreInByteOrder) {
  std::vector<ContextArea> areas;
  // Index 4 is the one area not meant for the AI; numbers start at 1, so it is area 5.
  for (int i = 0; i < 12; ++i) areas.push_back(area(std::to_string(i), 0, 0, 0.5, 0.5, "", i != 4));
  CameraContext c = context(1, "selected", {640, 360}, areas);
  auto labels = agentSceneContext(c);
  ASSERT_TRUE(labels.has_value());
  EXPECT_EQ(labels->numberedAreas.count("5"), 0u);  // area 5 is not for the AI
  const std::string json = sceneLabelsJSON(*labels);
  // The keys are strings sorted by their bytes, not by value, so "10", "11" and "12" come before
  // "2".
  EXPECT_NE(json.find(R"("1":"area 0","10":"area 9","11":"area 10","12":"area 11","2":"area 1")"),
            std::string::npos)
      << json;
  // The first space after the key "12" must be the one inside "area 11", four characters in, so
  // none stands between key and value.
  EXPECT_EQ(json.find(' ', json.find("\"12\"")), json.find("area 11") + 4);  // compact

  // Neither a missing context nor an unknown visibility yields labels.
  EXPECT_FALSE(agentSceneContext(std::nullopt).has_value());
  c.Visibility = "nope";
  EXPECT_FALSE(agentSceneContext(c).has_value());
}

TEST(AgentSceneContextTest, TextThatIsNotUTF8IsWrittenWithReplacementCharacters) {
  CameraContext c = context(1, "entire", {640, 360}, {area("a", 0.1, 0.1, 0.3, 0.3)});
  // The byte ff cannot occur in UTF-8, and c3 opens a two-byte sequence that is cut off here. Each
  // becomes U+FFFD, written as the bytes ef bf bd.
  c.General = "Yard \xff";
  c.Areas[0].Name = "Gate\xc3";
  c.Areas[0].Description = "";
  auto labels = agentSceneContext(c);
  ASSERT_TRUE(labels.has_value());
  std::string json;
  ASSERT_NO_THROW(json = sceneLabelsJSON(*labels));
  EXPECT_EQ(
      json,
      "{\"description\":\"Yard \xef\xbf\xbd\",\"numberedAreas\":{\"1\":\"Gate\xef\xbf\xbd\"}}");

  // Also when a caller places them in its own request and writes that out.
  nlohmann::json request;
  // The conversion to JSON must already replace the bad bytes, because a plain dump() throws on
  // text that is not UTF-8.
  request["sceneLabels"] = *labels;
  std::string body;
  ASSERT_NO_THROW(body = request.dump());
  EXPECT_EQ(body, "{\"sceneLabels\":" + json + "}");
}

// ---- drawing ----

TEST(DrawAreaNumberTest, EveryDigitGlyphAtScaleTwo) {
  // Ten digits at scale 2 take 2 * (4 * 10 + 1) = 82 pixels across and 18 down. The rectangle is
  // 97 x 25, so nothing is clipped.
  RGBAImage img = test::solidImage(100, 30, kGrey);
  const Rect inner{3, 5, 100, 30};
  drawAreaNumber(img, inner, 1234567890, 2);
  Map want(30, std::string(100, '.'));
  for (int y = 0; y < 30; ++y) {
    for (int x = 0; x < 100; ++x) {
      if (char l = labelAt(inner, 1234567890, 2, x, y)) want[y][x] = l;
    }
  }
  EXPECT_EQ(firstDifference(classify(img), want), "");
  // Spot checks straight from the font: the top bar of "1" is its middle cell only, and "0" has
  // a hollow middle column.
  EXPECT_EQ(img.pixel(3 + 2 * 1, 5 + 2 * 1), kOutlineColor);        // 1: row 0, column 0 is blank
  EXPECT_EQ(img.pixel(3 + 2 * 2, 5 + 2 * 1), kBlack);               // 1: row 0, column 1 is ink
  // The tenth digit starts at cell 1 + 4 * 9 = 37, which makes 38 its middle column.
  EXPECT_EQ(img.pixel(3 + 2 * 38, 5 + 2 * 4), kOutlineColor);       // 0 (10th digit): middle blank
  EXPECT_EQ(img.pixel(3 + 2 * 37, 5 + 2 * 4), kBlack);              // 0: left column ink
  EXPECT_EQ(img.pixel(3 + 2 * 41 - 1, 5 + 18 - 1), kOutlineColor);  // box corner
  EXPECT_EQ(img.pixel(3 + 2 * 41, 5), kGrey);                       // just outside the box
}

TEST(DrawAreaNumberTest, LabelIsClippedToTheArea) {
  RGBAImage img = test::solidImage(40, 40, kGrey);
  drawAreaNumber(img, Rect{10, 10, 16, 14}, 7, 2);  // smaller than the 10 x 18 label
  for (int y = 0; y < 40; ++y) {
    for (int x = 0; x < 40; ++x) {
      const bool inside = x >= 10 && x < 16 && y >= 10 && y < 14;
      if (!inside) {
        ASSERT_EQ(img.pixel(x, y), kGrey) << x << "," << y;
      }
    }
  }
  // (12, 12) is one cell of 2 pixels in from the corner both ways, the first cell after the
  // margin.
  EXPECT_EQ(img.pixel(12, 12), kBlack);  // "7": top row ink
}

struct GoldenCase {
  const char* what;
  int W, H;
  CameraContext ctx;
  int thickness, scale;
};

std::vector<GoldenCase> goldenCases() {
  std::vector<GoldenCase> cases;
  // Ordinary, hidden over area 1's outline and label corner, ordinary: numbers 1 and 2.
  cases.push_back(
      {"1280x720 entire", 1280, 720,
       context(2, "entire", {640, 360},
               {area("a", 0.25, 0.25, 0.5, 0.5), area("h", 0.2, 0.2, 0.06, 0.1, "hidden"),
                area("b", 0.8, 0.1, 0.15, 0.8)}),
       3, 4});
  // The hidden area runs from 0.55 to 0.75 across, so it cuts both the right edge of "a" at 0.6
  // and the left edge of "b" at 0.65.
  cases.push_back({"320x240 entire", 320, 240,
                   context(2, "entire", {320, 240},
                           {area("a", 0.1, 0.1, 0.5, 0.5), area("h", 0.55, 0.3, 0.2, 0.2, "hidden"),
                            area("b", 0.65, 0.05, 0.3, 0.9)}),
                   2, 2});
  // "selected": area a for the AI, b not; b's outline must vanish.
  CameraContext sel =
      context(1, "selected", {320, 240},
              {area("a", 0.1, 0.1, 0.5, 0.5, "", true), area("b", 0.4, 0.4, 0.5, 0.5)});
  cases.push_back({"320x240 selected", 320, 240, sel, 2, 2});
  // Twelve areas at 320 x 240: labels 1 to 12 use every digit.
  std::vector<ContextArea> grid;
  for (int i = 0; i < 12; ++i) {
    // i % 4 picks the column and i / 4 the row: i = 7 lands at x = 0.75, y = 1/3. Each area is
    // slightly smaller than its 0.25 by 1/3 cell, so neighbours do not touch.
    grid.push_back(area(std::to_string(i), (i % 4) * 0.25, (i / 4) * (1.0 / 3), 0.24, 0.3));
  }
  cases.push_back(
      {"320x240 twelve labels", 320, 240, context(1, "entire", {640, 480}, grid), 2, 2});
  return cases;
}

TEST(SanitizeContextFrameTest, GoldenPixels) {
  for (const auto& gc : goldenCases()) {
    SCOPED_TRACE(gc.what);
    // An invalid context would be refused before drawing, so the case data is checked first.
    ASSERT_TRUE(validateContext(gc.ctx).ok());
    const std::string jpeg = test::solidJpeg(gc.W, gc.H, kGrey);
    // sanitizeContextFrame returns the drawn image itself, which can be compared exactly.
    // contextFrame returns JPEG bytes, which need the comparison by brightness.
    auto img = sanitizeContextFrame(jpeg, gc.ctx);
    ASSERT_TRUE(img.ok()) << img.error().text();
    EXPECT_EQ(img->bounds(), (Rect{0, 0, gc.W, gc.H}));
    EXPECT_EQ(firstDifference(classify(*img), expectedMap(gc.ctx, gc.W, gc.H)), "");

    // The frame that leaves contextFrame decodes to the same picture.
    auto out = contextFrame(jpeg, gc.ctx);
    ASSERT_TRUE(out.ok()) << out.error().text();
    EXPECT_EQ(firstDifference(classifyDecoded(*out), expectedMap(gc.ctx, gc.W, gc.H)), "");
  }
}

TEST(SanitizeContextFrameTest, ThicknessAndScaleByHand) {
  // 1280 x 720: outline 3 pixels, digits at scale 4. Area from (320, 180) to (960, 540).
  const CameraContext c = context(1, "entire", {640, 360}, {area("a", 0.25, 0.25, 0.5, 0.5)});
  const std::string jpeg = test::solidJpeg(1280, 720, kGrey);
  auto img = sanitizeContextFrame(jpeg, c);
  ASSERT_TRUE(img.ok());
  const RGBA8 camera = decodeJPEG(jpeg)->pixel(0, 0);  // what the camera pixel decodes to
  const int y = 400;                                   // below the label
  // The left outline is columns 320 to 322, three pixels from 0.25 * 1280 inward, with camera
  // picture directly on both sides.
  EXPECT_EQ(img->pixel(319, y), camera);
  EXPECT_EQ(img->pixel(320, y), kOutlineColor);
  EXPECT_EQ(img->pixel(322, y), kOutlineColor);
  EXPECT_EQ(img->pixel(323, y), camera);
  // The right edge 960 is exclusive, so its three outline columns are 957 to 959.
  EXPECT_EQ(img->pixel(956, y), camera);
  EXPECT_EQ(img->pixel(957, y), kOutlineColor);
  EXPECT_EQ(img->pixel(959, y), kOutlineColor);
  EXPECT_EQ(img->pixel(960, y), camera);
  // The bottom edge is 540, so the outline begins at row 537 and row 536 is still picture.
  EXPECT_EQ(img->pixel(600, 537), kOutlineColor);
  EXPECT_EQ(img->pixel(600, 536), camera);
  // Label "1": 4 * 5 = 20 wide, 36 high; the ink of "1" starts at cell (2, 1).
  EXPECT_EQ(img->pixel(339, 215), kOutlineColor);
  EXPECT_EQ(img->pixel(340, 215), camera);
  EXPECT_EQ(img->pixel(339, 216), camera);
  // At scale 4, cell (2, 1) begins 8 pixels right and 4 down. One pixel to the left or above is
  // still label background.
  EXPECT_EQ(img->pixel(320 + 8, 180 + 4), kBlack);
  EXPECT_EQ(img->pixel(320 + 7, 180 + 4), kOutlineColor);
  EXPECT_EQ(img->pixel(320 + 8, 180 + 3), kOutlineColor);

  // 320 x 240: outline 2, scale 2. Area from (80, 60) to (240, 180).
  auto small = sanitizeContextFrame(test::solidJpeg(320, 240, kGrey),
                                    context(1, "entire", {320, 240}, c.Areas));
  ASSERT_TRUE(small.ok());
  const RGBA8 smallCamera = decodeJPEG(test::solidJpeg(320, 240, kGrey))->pixel(0, 0);
  EXPECT_EQ(small->pixel(81, 120), kOutlineColor);
  EXPECT_EQ(small->pixel(82, 120), smallCamera);
  // Last label pixel: 80 + 10 - 1 = 89 across and 60 + 18 - 1 = 77 down.
  EXPECT_EQ(small->pixel(89, 77), kOutlineColor);  // label 10 x 18
  EXPECT_EQ(small->pixel(90, 77), smallCamera);
  EXPECT_EQ(small->pixel(89, 78), smallCamera);

  // 1920 x 1080: outline 4, scale 6. Area from (480, 270) to (1440, 810).
  const std::string hd = test::solidJpeg(1920, 1080, kGrey);
  auto big = sanitizeContextFrame(hd, context(1, "entire", {1920, 1080}, c.Areas));
  ASSERT_TRUE(big.ok());
  const RGBA8 bigCamera = decodeJPEG(hd)->pixel(0, 0);
  EXPECT_EQ(big->pixel(483, 600), kOutlineColor);
  EXPECT_EQ(big->pixel(484, 600), bigCamera);
  // At scale 6 the label is 5 * 6 = 30 by 9 * 6 = 54, so it ends at 480 + 29 = 509 and 270 + 53 =
  // 323.
  EXPECT_EQ(big->pixel(509, 323), kOutlineColor);  // label 30 x 54
  EXPECT_EQ(big->pixel(510, 323), bigCamera);
  EXPECT_EQ(big->pixel(509, 324), bigCamera);
}

TEST(SanitizeContextFrameTest, HiddenAreaCoversOverlappingOutline) {
  // The hidden area straddles area 1's left edge and label.
  const CameraContext c =
      context(2, "entire", {320, 240},
              {area("a", 0.25, 0.25, 0.5, 0.5), area("h", 0.1875, 0.1875, 0.125, 0.25, "hidden")});
  auto img = sanitizeContextFrame(test::solidJpeg(320, 240, kGrey), c);
  ASSERT_TRUE(img.ok());
  const Rect h = hiddenRect(c.Areas[1], 320, 240);
  // Across, 0.1875 and 0.3125 of 320 are 60 and 100; down, 0.1875 and 0.4375 of 240 are 45 and
  // 105. Area 1 starts at (80, 60), so its corner and its 10 x 18 label are fully covered.
  EXPECT_EQ(h, (Rect{60, 45, 100, 105}));
  for (int y = h.y0; y < h.y1; ++y) {
    for (int x = h.x0; x < h.x1; ++x) ASSERT_EQ(img->pixel(x, y), kBlack) << x << "," << y;
  }
  EXPECT_EQ(img->pixel(100, 60), kOutlineColor);  // the outline goes on past the hidden area
  EXPECT_EQ(img->pixel(80, 110), kOutlineColor);  // and below it
}

TEST(SanitizeContextFrameTest, SelectedBlacksEverythingOutsideSelectedAreas) {
  const CameraContext c = context(1, "selected", {320, 240},
                                  {area("a", 0.1, 0.1, 0.4, 0.4, "", true),
                                   area("b", 0.6, 0.6, 0.3, 0.3), area("c", 0.3, 0.3, 0.3, 0.3)});
  const RGBAImage src = test::solidImage(320, 240, kGrey);
  auto img = sanitizeContextFrame(test::jpegOf(src), c);
  ASSERT_TRUE(img.ok());
  // Only "a" is for the AI, so columns 32 to 159 and rows 24 to 119 are all that may stay visible.
  const Rect keep = areaRect(c.Areas[0], 320, 240);
  int kept = 0;
  for (int y = 0; y < 240; ++y) {
    for (int x = 0; x < 320; ++x) {
      const RGBA8 p = img->pixel(x, y);
      if (!keep.contains(x, y)) {
        ASSERT_TRUE(p.r == 0 && p.g == 0 && p.b == 0) << x << "," << y;
      } else if (!(p == kOutlineColor) && !(p == kBlack)) {
        // Outline and label pixels are left out, so this counts camera picture only.
        ++kept;
      }
    }
  }
  EXPECT_GT(kept, keep.width() * keep.height() / 2);  // the camera picture is still there
  // Area c overlaps a; its outline inside a is part of the drawn picture and is kept.
  const Rect cr = areaRect(c.Areas[2], 320, 240);
  // Area c starts at (96, 72), inside "a". Going 20 pixels along its top edge clears its label,
  // which is 10 pixels wide at this size.
  EXPECT_EQ(img->pixel(cr.x0 + 20, cr.y0), kOutlineColor);
  EXPECT_TRUE(keep.contains(cr.x0 + 20, cr.y0));
}

TEST(SanitizeContextFrameTest, AspectMustMatchTheReference) {
  const ContextArea a = area("a", 0.25, 0.25, 0.5, 0.5);
  struct Case {
    int W, H;
    ContextReference ref;
    bool ok;
  } cases[] = {
      {1280, 720, {640, 480}, false},                                 // 33 % off
      {1280, 720, {640, 360}, true},  {1280, 725, {640, 360}, true},  // 0.7 % off
      {1280, 735, {640, 360}, false},                                 // 2.04 % off
      {640, 480, {640, 480}, true},
  };
  for (const auto& tc : cases) {
    // The area is the same in each case, so only the ratio decides. 1280 / 725 is 1.766 against
    // the reference's 1.778 and passes; 1280 / 735 is 1.741 and is refused.
    const CameraContext c = context(1, "entire", tc.ref, {a});
    auto out = prepareCaptureFrame(test::solidJpeg(tc.W, tc.H, kGrey), c);
    EXPECT_EQ(out.ok(), tc.ok) << tc.W << "x" << tc.H << " vs " << tc.ref.Width << "x"
                               << tc.ref.Height;
    if (!out.ok()) {
      EXPECT_TRUE(core::is(out.error(), kPrivacyConfigurationInvalid));
    }
  }
  // Accepted frames draw the areas at the image's own scale: 0.25 of 1280 is 320, not 160.
  auto img = sanitizeContextFrame(test::solidJpeg(1280, 720, kGrey),
                                  context(1, "entire", {640, 360}, {a}));
  ASSERT_TRUE(img.ok());
  EXPECT_EQ(img->pixel(320, 400), kOutlineColor);
  EXPECT_EQ(img->pixel(160, 200), decodeJPEG(test::solidJpeg(1280, 720, kGrey))->pixel(0, 0));
  EXPECT_EQ(img->pixel(959, 400), kOutlineColor);
}

TEST(PrepareCaptureFrameTest, WithoutAreasTheBytesPassUnchanged) {
  // Trailing bytes would not survive a decode and re-encode.
  const std::string jpeg = test::solidJpeg(64, 36, kGrey) + std::string("\0tail", 5);
  // The 0 x 0 reference only fills the helper's parameter and is dropped straight away.
  CameraContext c = context(1, "entire", {0, 0}, {});
  c.Reference.reset();
  for (const std::optional<CameraContext>& ctx :
       {std::optional<CameraContext>(c), std::optional<CameraContext>()}) {
    auto out = contextFrame(jpeg, ctx);
    ASSERT_TRUE(out.ok());
    EXPECT_EQ(*out, jpeg);
  }
  // Not even decoded: any bytes pass.
  auto junk = contextFrame("not a jpeg", c);
  ASSERT_TRUE(junk.ok());
  EXPECT_EQ(*junk, "not a jpeg");
  // An invalid context gives nothing, areas or not.
  c.Version = 2;
  auto bad = contextFrame(jpeg, c);
  ASSERT_FALSE(bad.ok());
  EXPECT_TRUE(core::is(bad.error(), kPrivacyConfigurationInvalid));
}

TEST(PrepareCaptureFrameTest, EveryFailureIsPrivacyConfigurationInvalid) {
  const CameraContext ok = context(1, "entire", {64, 36}, {area("a", 0.25, 0.25, 0.5, 0.5)});
  CameraContext thin = ok;
  // 0.1 to 0.11 of 64 is 6.4 to 7.04. A width of 0.01 passes validation, so this can only be
  // refused once the frame size is known.
  thin.Areas[0] = area("a", 0.1, 0.1, 0.01, 0.5);  // no whole pixel at 64 x 36
  const std::string good = test::solidJpeg(64, 36, kGrey);
  // 8192 x 2000 is 16384000 pixels, so that case is a readable JPEG with a matching reference that
  // fails on size alone.
  struct Case {
    const char* what;
    std::string jpeg;
    CameraContext ctx;
  } cases[] = {
      {"not a jpeg", "not a jpeg", ok},
      {"truncated", good.substr(0, good.size() / 2), ok},
      {"area without a whole pixel", good, thin},
      {"over 16 million pixels", test::jpegOf(RGBAImage(Rect{0, 0, 8192, 2000}), 30),
       context(1, "entire", {8192, 2000}, {area("a", 0.25, 0.25, 0.5, 0.5)})},
  };
  for (const auto& tc : cases) {
    auto out = contextFrame(tc.jpeg, tc.ctx);
    ASSERT_FALSE(out.ok()) << tc.what;
    EXPECT_TRUE(core::is(out.error(), kPrivacyConfigurationInvalid)) << tc.what;
    // Both entry points must refuse, the one that returns JPEG bytes and the one that returns the
    // drawn image.
    EXPECT_FALSE(sanitizeContextFrame(tc.jpeg, tc.ctx).ok()) << tc.what;
  }
  // The control: the good frame with the good context passes, so each refusal came from the case's
  // own flaw.
  ASSERT_TRUE(contextFrame(good, ok).ok());
}

TEST(ContextFrameTest, ConcurrentFramesOfDifferentSizesDoNotMix) {
  // Buffers are reused per thread; frames of several sizes from several threads at once must
  // each come out as they do alone.
  const CameraContext c =
      context(2, "entire", {640, 360},
              {area("a", 0.25, 0.25, 0.5, 0.5), area("h", 0.0, 0.0, 0.2, 0.2, "hidden")});
  const std::string small = test::solidJpeg(320, 180, kGrey);
  const std::string large = test::solidJpeg(1280, 720, {200, 60, 60, 255});
  // Made on one thread before the others start. The results are compared byte for byte, which
  // relies on encoding the same input to the same bytes.
  const std::string wantSmall = *contextFrame(small, c);
  const std::string wantLarge = *contextFrame(large, c);
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 12; ++i) {
        // Adding t staggers the threads: at i = 0, threads 0 and 2 take the large frame while 1
        // and 3 take the small one. Each thread then alternates, so its reused buffers must change
        // size on every pass.
        const bool big = (i + t) % 2 == 0;
        auto out = contextFrame(big ? large : small, c);
        if (!out.ok() || *out != (big ? wantLarge : wantSmall)) ++wrong;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
}

// ---- face blurring seam ----

class FakeBlurring final : public FaceBlurring {
 public:
  core::Result<std::string> blurFacesFrame(std::string_view jpeg) override {
    // Kept before the outcome is decided, so a test can see what arrived even when the fake fails.
    seen = std::string(jpeg);
    if (fail) return *fail;
    return std::string("blurred");
  }
  std::string seen;
  std::optional<core::Error> fail;
};

TEST(ContextFrameTest, BlurringFailsClosedUntilADetectorIsInstalled) {
  CameraContext c = context(3, "entire", {64, 36}, {});
  c.BlurFaces = true;
  const std::string jpeg = test::solidJpeg(64, 36, kGrey);
  auto out = contextFrame(jpeg, c);
  ASSERT_FALSE(out.ok());
  EXPECT_TRUE(core::is(out.error(), kFaceBlurringUnavailable));
  EXPECT_EQ(out.error().text(), "Face blurring unavailable");

  auto fake = std::make_shared<FakeBlurring>();
  setFaceBlurring(fake);
  out = contextFrame(jpeg, c);
  // The installed detector is shared by later calls, so it is removed before an assertion can
  // leave the test early.
  setFaceBlurring(nullptr);
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(*out, "blurred");
  // With no areas to draw, the detector gets the original bytes, not a re-encoded frame.
  EXPECT_EQ(fake->seen, jpeg);
  EXPECT_FALSE(contextFrame(jpeg, c).ok());  // default again
}

TEST(ContextFrameTest, BlurringSeesTheMaskedFrameAndItsErrorsStayClosed) {
  // The hidden area covers the left half, columns 0 to 31 of 64, so column 5 must arrive dark and
  // column 50 bright.
  CameraContext c = context(3, "entire", {64, 36}, {area("h", 0, 0, 0.5, 1, "hidden")});
  c.BlurFaces = true;
  const std::string jpeg = test::solidJpeg(64, 36, {250, 250, 250, 255});
  FakeBlurring fake;
  // This overload takes the detector as an argument, so nothing has to be installed or reset.
  auto out = contextFrame(jpeg, c, fake);
  ASSERT_TRUE(out.ok());
  auto seen = decodeJPEG(fake.seen);
  ASSERT_TRUE(seen.ok());
  // Limits instead of exact colours, because the masked frame was encoded as JPEG again before the
  // detector saw it.
  EXPECT_LT(seen->pixel(5, 5).r, 20);  // hidden before any face search
  EXPECT_GT(seen->pixel(50, 5).r, 230);

  fake.fail = core::Error::New("detector exploded");
  out = contextFrame(jpeg, c, fake);
  ASSERT_FALSE(out.ok());
  EXPECT_TRUE(core::is(out.error(), kFaceBlurringUnavailable));
  // The detector's own message must not reach the caller, who gets the fixed error instead.
  EXPECT_EQ(out.error().text().find("exploded"), std::string::npos);
}

// ---- snapshots ----

class PruneSnapshotsTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(std::filesystem::create_directory(snapshots)); }

  // A sparse file of `size` bytes modified `age` before the fake clock's now.
  void file(const std::string& name, int64_t size, core::Duration age) {
    const std::string path = snapshots + "/" + name;
    { std::ofstream(path, std::ios::binary); }
    // truncate lengthens the empty file without writing data, so on file systems with sparse files
    // hundreds of MiB take almost no space.
    ASSERT_EQ(::truncate(path.c_str(), size), 0);
    const auto t = clock.now() - age;
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch());
    // utimensat takes the access time first and the modification time second; both get the same
    // value, split into whole seconds and the nanoseconds left over.
    struct timespec times[2];
    times[0].tv_sec = times[1].tv_sec = ns.count() / 1'000'000'000;
    times[0].tv_nsec = times[1].tv_nsec = ns.count() % 1'000'000'000;
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  }
  bool has(const std::string& name) { return std::filesystem::exists(snapshots + "/" + name); }

  // Must be declared before snapshots, whose initializer calls dir.path(); members are initialized
  // in declaration order.
  test::TempDir dir{"vision-prune"};
  std::string snapshots = dir.path() + "/snapshots";
  core::FakeClock clock;
};

TEST_F(PruneSnapshotsTest, SnapshotsOlderThanSevenDaysGo) {
  // One second either side of the limit of 604800 seconds: 604801 goes and 604799 stays.
  file("expired.jpg", 10, 7 * 24h + 1s);
  file("week.jpg", 10, 7 * 24h - 1s);
  file("old-other.png", 10, 30 * 24h);  // not a snapshot
  file("old.JPG", 10, 30 * 24h);        // not ".jpg"
  ASSERT_TRUE(std::filesystem::create_directory(snapshots + "/dir.jpg"));
  // 3000 hours is 125 days. file() makes regular files only, so the directory gets its old time
  // here.
  std::filesystem::last_write_time(snapshots + "/dir.jpg",
                                   std::filesystem::file_time_type::clock::now() - 3000h);
  pruneSnapshots(dir.path(), clock);
  EXPECT_FALSE(has("expired.jpg"));
  EXPECT_TRUE(has("week.jpg"));
  EXPECT_TRUE(has("old-other.png"));
  EXPECT_TRUE(has("old.JPG"));
  EXPECT_TRUE(has("dir.jpg"));
}

TEST_F(PruneSnapshotsTest, OldestGoUntilOneGibibyteIsLeft) {
  constexpr int64_t MiB = 1 << 20;
  file("b.jpg", 400 * MiB, 4h);
  // Created after b.jpg although it is older, so the order of creation would pick the wrong file.
  file("a.jpg", 400 * MiB, 5h);  // oldest
  file("c.jpg", 400 * MiB, 3h);
  file("big.png", 900 * MiB, 6h);  // not counted
  // The .jpg files add up to 1200 MiB against a limit of 1024. Counting big.png would make 2100
  // MiB and cost b.jpg as well.
  pruneSnapshots(dir.path(), clock);
  EXPECT_FALSE(has("a.jpg"));  // 1200 MiB was over; 800 MiB is not
  EXPECT_TRUE(has("b.jpg"));
  EXPECT_TRUE(has("c.jpg"));
  EXPECT_TRUE(has("big.png"));
}

TEST_F(PruneSnapshotsTest, ExactlyOneGibibyteStays) {
  // 512 << 20 is 536870912 bytes, and two such files are exactly 1 GiB, so the limit itself is
  // still allowed.
  file("a.jpg", 512 << 20, 2h);
  file("b.jpg", 512 << 20, 1h);
  pruneSnapshots(dir.path(), clock);
  EXPECT_TRUE(has("a.jpg"));
  EXPECT_TRUE(has("b.jpg"));
  // One byte more passes the limit, and the oldest file goes as a whole, leaving 512 MiB and one
  // byte.
  file("c.jpg", 1, 0s);
  pruneSnapshots(dir.path(), clock);
  EXPECT_FALSE(has("a.jpg"));
  EXPECT_TRUE(has("b.jpg"));
  EXPECT_TRUE(has("c.jpg"));
}

TEST_F(PruneSnapshotsTest, MissingFolderIsNothing) {
  test::TempDir empty{"vision-prune-empty"};
  // Here only the snapshots folder is missing, in the next call its parent too. Neither call may
  // throw or create the folder.
  pruneSnapshots(empty.path(), clock);
  pruneSnapshots(empty.path() + "/nowhere", clock);
  EXPECT_FALSE(std::filesystem::exists(empty.path() + "/snapshots"));
}

}  // namespace
}  // namespace zederez::vision

/*
 * Reads, writes and checks a camera's privacy context, and applies it to JPEG frames and to the
 * text labels for the agent. A capture goes through contextFrame: the context is validated, the
 * JPEG header checked, outlines, numbers and black areas drawn, the picture encoded again, and
 * faces blurred last. The drawing code is shared by two canvases, one for RGBA pixels and one for
 * Y'CbCr planes. agentSceneContext counts areas the same way as the drawing does, so a label's
 * number matches the painted one. A separate routine prunes the snapshots folder by age and total
 * size.
 */
#include "vision/camera_context.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>
#include <nlohmann/json.hpp>
#include <set>

#include "core/files.h"
#include "core/json.h"
#include "core/text.h"
#include "vision/face_blurring.h"

namespace zederez::vision {

// Shared by validation, the frame checks, decoding and encoding, so a caller can't tell from it
// which step refused the frame.
const core::Error kPrivacyConfigurationInvalid = core::Error::New("Privacy configuration invalid");

// ---- JSON ----

namespace {

// Members are read strictly by type (an integer member must hold an integer); absent or null
// members keep their defaults.
template <class J>
const J* member(const J& j, const char* key) {
  // A non-object is an error and not an absent member; otherwise a list entry such as 5 would be
  // read as an area full of defaults.
  if (!j.is_object()) {
    throw J::type_error::create(302, std::string("expected an object for ") + key, &j);
  }
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return nullptr;
  // The pointer refers into `j` itself, so it is good only while that document lives unchanged.
  return &*it;
}

template <class J>
void readInt(const J& j, const char* key, int64_t& out) {
  const J* v = member(j, key);
  if (!v) return;
  // Refuses 3.0 as well as "3": the JSON library keeps a number written with a fraction as
  // floating point, and nothing is rounded here.
  if (!v->is_number_integer()) {
    throw J::type_error::create(302, std::string(key) + " must be an integer", v);
  }
  out = v->template get<int64_t>();
}

template <class J>
void readNumber(const J& j, const char* key, double& out) {
  const J* v = member(j, key);
  if (!v) return;
  // Integers pass too, so an `x` written as 0 instead of 0.0 is accepted.
  if (!v->is_number()) throw J::type_error::create(302, std::string(key) + " must be a number", v);
  out = v->template get<double>();
}

template <class J>
void readString(const J& j, const char* key, std::string& out) {
  const J* v = member(j, key);
  if (!v) return;
  if (!v->is_string()) throw J::type_error::create(302, std::string(key) + " must be a string", v);
  out = v->template get<std::string>();
}

template <class J>
void readBool(const J& j, const char* key, bool& out) {
  const J* v = member(j, key);
  if (!v) return;
  if (!v->is_boolean()) {
    throw J::type_error::create(302, std::string(key) + " must be a boolean", v);
  }
  out = v->template get<bool>();
}

// The converters are templates because `nlohmann::json` and `nlohmann::ordered_json` are distinct
// types; the overloads after this block bind each converter to both.
template <class J>
void referenceToJSON(J& j, const ContextReference& r) {
  j = J::object();
  j["width"] = r.Width;
  j["height"] = r.Height;
}

template <class J>
void referenceFromJSON(const J& j, ContextReference& r) {
  r = {};
  readInt(j, "width", r.Width);
  readInt(j, "height", r.Height);
}

template <class J>
void areaToJSON(J& j, const ContextArea& a) {
  j = J::object();
  j["id"] = a.ID;
  j["name"] = a.Name;
  j["description"] = a.Description;
  j["x"] = a.X;
  j["y"] = a.Y;
  j["width"] = a.Width;
  j["height"] = a.Height;
  j["includeInAI"] = a.IncludeInAI;
  j["kind"] = a.Kind;
}

template <class J>
void areaFromJSON(const J& j, ContextArea& a) {
  a = {};
  readString(j, "id", a.ID);
  readString(j, "name", a.Name);
  readString(j, "description", a.Description);
  readNumber(j, "x", a.X);
  readNumber(j, "y", a.Y);
  readNumber(j, "width", a.Width);
  readNumber(j, "height", a.Height);
  readBool(j, "includeInAI", a.IncludeInAI);
  readString(j, "kind", a.Kind);
}

template <class J>
void contextToJSON(J& j, const CameraContext& c) {
  j = J::object();
  j["version"] = c.Version;
  j["general"] = c.General;
  j["visibility"] = c.Visibility;
  // `reference` and `eventAreas` are left out when unset or empty, while `areas` is written even
  // as an empty list.
  if (c.Reference) {
    J r;
    referenceToJSON(r, *c.Reference);
    j["reference"] = std::move(r);
  }
  J areas = J::array();
  for (const auto& a : c.Areas) {
    J one;
    areaToJSON(one, a);
    areas.push_back(std::move(one));
  }
  j["areas"] = std::move(areas);
  if (!c.EventAreas.empty()) {
    J events = J::object();
    for (const auto& [id, list] : c.EventAreas) events[id] = list;
    j["eventAreas"] = std::move(events);
  }
  j["blurFaces"] = c.BlurFaces;
}

template <class J>
void contextFromJSON(const J& j, CameraContext& c) {
  // The reset matters for a reused object: areas are appended below, so without it the old ones
  // would stay in front of the new ones.
  c = {};
  readInt(j, "version", c.Version);
  readString(j, "general", c.General);
  readString(j, "visibility", c.Visibility);
  if (const J* r = member(j, "reference")) {
    ContextReference ref;
    referenceFromJSON(*r, ref);
    c.Reference = ref;
  }
  if (const J* areas = member(j, "areas")) {
    if (!areas->is_array()) throw J::type_error::create(302, "areas must be a list", areas);
    for (const auto& one : *areas) {
      ContextArea a;
      areaFromJSON(one, a);
      c.Areas.push_back(std::move(a));
    }
  }
  if (const J* events = member(j, "eventAreas")) {
    if (!events->is_object())
      throw J::type_error::create(302, "eventAreas must be a table", events);
    for (auto it = events->begin(); it != events->end(); ++it) {
      std::vector<std::string> ids;
      // A null list counts as an empty one: {"a": null} stores the key "a" with no ids, so the
      // event keeps its entry.
      if (!it->is_null()) {
        if (!it->is_array()) throw J::type_error::create(302, "event areas must be a list", &*it);
        for (const auto& id : *it) {
          if (!id.is_string()) throw J::type_error::create(302, "area ids must be text", &id);
          ids.push_back(id.template get<std::string>());
        }
      }
      c.EventAreas[it.key()] = std::move(ids);
    }
  }
  readBool(j, "blurFaces", c.BlurFaces);
}

}  // namespace

// The JSON library finds these overloads through the namespace of their argument types, so they
// have to stay in the namespace of the structs.
void to_json(nlohmann::json& j, const ContextReference& r) { referenceToJSON(j, r); }
void from_json(const nlohmann::json& j, ContextReference& r) { referenceFromJSON(j, r); }
void to_json(nlohmann::json& j, const ContextArea& a) { areaToJSON(j, a); }
void from_json(const nlohmann::json& j, ContextArea& a) { areaFromJSON(j, a); }
void to_json(nlohmann::json& j, const CameraContext& c) { contextToJSON(j, c); }
void from_json(const nlohmann::json& j, CameraContext& c) { contextFromJSON(j, c); }
void to_json(nlohmann::ordered_json& j, const ContextReference& r) { referenceToJSON(j, r); }
void from_json(const nlohmann::ordered_json& j, ContextReference& r) { referenceFromJSON(j, r); }
void to_json(nlohmann::ordered_json& j, const ContextArea& a) { areaToJSON(j, a); }
void from_json(const nlohmann::ordered_json& j, ContextArea& a) { areaFromJSON(j, a); }
void to_json(nlohmann::ordered_json& j, const CameraContext& c) { contextToJSON(j, c); }
void from_json(const nlohmann::ordered_json& j, CameraContext& c) { contextFromJSON(j, c); }

// Checks only JSON syntax and member types; ranges and versions are left to validateContext. A
// JSON null is an ok result holding no context, which differs from an error. The type errors
// thrown by the readers above are caught here and become an ordinary error carrying their message.
core::Result<std::optional<CameraContext>> parseCameraContext(std::string_view text) {
  auto parsed = core::parseJSON(text);
  if (!parsed.ok()) return core::Error::New("camera context: " + parsed.error().text());
  try {
    const nlohmann::json& j = *parsed;
    if (j.is_null()) return std::optional<CameraContext>();
    CameraContext c;
    contextFromJSON(j, c);
    return std::optional<CameraContext>(std::move(c));
  } catch (const nlohmann::json::exception& e) {
    return core::Error::New(std::string("camera context: ") + e.what());
  }
}

// ---- validation ----

core::Error validateContext(const std::optional<CameraContext>& context) {
  // Having no context is valid; prepareCaptureFrame then passes the frame on unchanged.
  if (!context) return {};
  return validateContext(*context);
}

// Accepts a context only when the checks below all hold; the drawing code relies on them, for
// instance on the limit of 12 areas and on the reference being present whenever there are areas.
core::Error validateContext(const CameraContext& c) {
  const core::Error& bad = kPrivacyConfigurationInvalid;
  if (c.Version < 1 || c.Version > 3) return bad;
  if (c.Visibility != "entire" && c.Visibility != "selected") return bad;
  if (c.Areas.size() > 12) return bad;
  bool anyHidden = false;
  for (const auto& a : c.Areas) {
    if (a.Kind != "" && a.Kind != "context" && a.Kind != "hidden") return bad;
    anyHidden = anyHidden || a.hidden();
  }
  // The version must match the features in use: 3 exactly when faces are blurred, otherwise 2
  // exactly when some area is hidden, otherwise 1. So version 1 with a hidden area is refused,
  // while version 3 is accepted with or without one.
  if (c.BlurFaces != (c.Version == 3)) return bad;
  if (!c.BlurFaces && (c.Version == 2) != anyHidden) return bad;
  // Areas are fractions of the frame, and the reference size gives the aspect ratio they were
  // drawn for. A context without areas may omit it.
  if (!c.Areas.empty() && (!c.Reference || c.Reference->Width <= 0 || c.Reference->Height <= 0)) {
    return bad;
  }
  // Areas are measured in int pixel coordinates of the reference.
  constexpr int64_t kMaxCoord = std::numeric_limits<int>::max();
  if (!c.Areas.empty() && (c.Reference->Width > kMaxCoord || c.Reference->Height > kMaxCoord)) {
    return bad;
  }
  constexpr double kEdge = 1.000000001;  // rounding slack of editors that store x + width as 1
  std::set<std::string_view> ids;
  bool anySelected = false;
  for (const auto& a : c.Areas) {
    // Ids must be unique because event lists refer to areas by id. The set holds views into
    // `c.Areas`, which stays unchanged during this call.
    if (a.ID.empty() || !ids.insert(a.ID).second) return bad;
    // Written so that NaN fails every comparison.
    if (!(a.Width >= 0.01) || !(a.Height >= 0.01) || !(a.X >= 0) || !(a.Y >= 0)) return bad;
    // A sum a hair above 1 cannot reach past the frame later, as the rectangle functions clip each
    // edge to the frame size.
    if (!(a.X + a.Width <= kEdge) || !(a.Y + a.Height <= kEdge)) return bad;
    if (!std::isfinite(a.X + a.Y + a.Width + a.Height)) return bad;
    if (a.hidden() && a.IncludeInAI) return bad;
    anySelected = anySelected || (!a.hidden() && a.IncludeInAI);
  }
  // With nothing selected, drawContext would have no rectangle to keep and would black the whole
  // frame.
  if (c.Visibility == "selected" && !anySelected) return bad;
  for (const auto& [event, list] : c.EventAreas) {
    for (const auto& id : list) {
      auto it = std::find_if(c.Areas.begin(), c.Areas.end(),
                             [&](const ContextArea& a) { return a.ID == id; });
      // An event may name a visible area that is not included for the AI, but neither an unknown
      // id nor a hidden area.
      if (it == c.Areas.end() || it->hidden()) return bad;
    }
  }
  return {};
}

// ---- rectangles ----

namespace {

// A pixel coordinate clipped to 0..limit; NaN counts as 0.
int coord(double v, int64_t limit) {
  // The limit is cut to the int range and `v` is compared before it is cast, because converting a
  // double that does not fit into an int is undefined behaviour.
  limit = std::min<int64_t>(limit, std::numeric_limits<int>::max());
  if (!(v > 0)) return 0;
  if (v >= static_cast<double>(limit)) return static_cast<int>(limit);
  return static_cast<int>(v);
}

// Clipping is monotonic, so clipping before ordering the corners gives the same rectangle as
// ordering then clipping.
Rect orderedRect(double l, double t, double r, double b, int64_t w, int64_t h) {
  int x0 = coord(l, w), x1 = coord(r, w), y0 = coord(t, h), y1 = coord(b, h);
  if (x0 > x1) std::swap(x0, x1);
  if (y0 > y1) std::swap(y0, y1);
  Rect out{x0, y0, x1, y1};
  return out.empty() ? Rect{} : out;
}

}  // namespace

// Rounds inwards, so the rectangle holds only pixels that lie wholly inside the area. With X 0.1,
// Width 0.25 and a frame 64 pixels wide, the edges 6.4 and 22.4 become 7 and 22.
Rect areaRect(const ContextArea& a, int64_t w, int64_t h) {
  const double W = static_cast<double>(w), H = static_cast<double>(h);
  return orderedRect(std::ceil(a.X * W), std::ceil(a.Y * H), std::floor((a.X + a.Width) * W),
                     std::floor((a.Y + a.Height) * H), w, h);
}

Rect hiddenRect(const ContextArea& a, int64_t w, int64_t h) {
  const double W = static_cast<double>(w), H = static_cast<double>(h);
  return orderedRect(std::floor(a.X * W), std::floor(a.Y * H), std::ceil((a.X + a.Width) * W),
                     std::ceil((a.Y + a.Height) * H), w, h);
}

// ---- scene labels ----

namespace {

// Names come from users: bytes that are not UTF-8 become U+FFFD, so no later dump of a request
// holding the labels can fail on them.
std::string validText(const std::string& s) {
  // Valid text is returned as it is; for other text the dump puts in the replacement characters
  // and the parse removes the JSON quoting again.
  if (core::validUTF8(s)) return s;
  const std::string quoted = core::dumpJSON(nlohmann::json(s));
  return nlohmann::json::parse(quoted).get<std::string>();
}

}  // namespace

void to_json(nlohmann::json& j, const SceneLabels& s) {
  j = nlohmann::json::object();
  j["description"] = validText(s.description);
  nlohmann::json areas = nlohmann::json::object();  // byte order of the decimal keys
  for (const auto& [number, text] : s.numberedAreas) areas[number] = validText(text);
  j["numberedAreas"] = std::move(areas);
}

std::string sceneLabelsJSON(const SceneLabels& s) { return core::dumpJSON(nlohmann::json(s)); }

// Builds the text that goes with a drawn frame. A missing or invalid context gives no labels at
// all, and hidden areas are neither named nor counted.
std::optional<SceneLabels> agentSceneContext(const std::optional<CameraContext>& context) {
  if (!context || !validateContext(*context).ok()) return std::nullopt;
  const CameraContext& c = *context;
  SceneLabels out;
  out.description = c.General;
  const int64_t W = c.Reference ? c.Reference->Width : 0;
  const int64_t H = c.Reference ? c.Reference->Height : 0;
  int number = 0;
  for (const auto& a : c.Areas) {
    if (a.hidden()) continue;
    // Counted before the selection test, in step with drawContext, which numbers each visible
    // area. With a hidden area, one not included and one included under "selected", the only label
    // has number 2, like the number drawn there.
    ++number;
    if (c.Visibility != "entire" && !a.IncludeInAI) continue;
    const Rect inner = areaRect(a, W, H);
    bool covered = false;
    for (const auto& h : c.Areas) {
      if (!h.hidden()) continue;
      const Rect outer = hiddenRect(h, W, H);
      // Any overlap with a hidden area, even by one pixel, drops the label, so the text does not
      // describe a place that is partly blacked out. Both rectangles are measured at the reference
      // size, not at the size of a particular frame.
      if (!inner.empty() && !outer.empty() && !inner.intersect(outer).empty()) covered = true;
    }
    if (covered) continue;
    // Trimming removes the joining space when the name or the description is empty.
    out.numberedAreas[std::to_string(number)] = core::trim(a.Name + " " + a.Description);
  }
  return out;
}

// ---- drawing ----

namespace {

// Rows from top to bottom, bit 2 = left column.
constexpr std::array<std::array<uint8_t, 7>, 10> kDigits = {{
    {0b111, 0b101, 0b101, 0b101, 0b101, 0b101, 0b111},
    {0b010, 0b110, 0b010, 0b010, 0b010, 0b010, 0b111},
    {0b111, 0b001, 0b001, 0b111, 0b100, 0b100, 0b111},
    {0b111, 0b001, 0b001, 0b111, 0b001, 0b001, 0b111},
    {0b101, 0b101, 0b101, 0b111, 0b001, 0b001, 0b001},
    {0b111, 0b100, 0b100, 0b111, 0b001, 0b001, 0b111},
    {0b111, 0b100, 0b100, 0b111, 0b101, 0b101, 0b111},
    {0b111, 0b001, 0b001, 0b010, 0b010, 0b010, 0b010},
    {0b111, 0b101, 0b101, 0b111, 0b101, 0b101, 0b111},
    {0b111, 0b101, 0b101, 0b111, 0b001, 0b001, 0b111},
}};

// Where the drawing goes: RGBA pixels as decoded, or the JPEG's own Y'CbCr planes.
class RGBACanvas {
 public:
  explicit RGBACanvas(RGBAImage& img) : img_(img) {}
  void fill(Rect r, RGBA8 c) { img_.fill(r, c); }

  // Everything outside the union of `keep` becomes transparent black, as if the kept rectangles
  // had been copied into a new image. Row by row, so no second frame is needed.
  void blackOutside(const std::vector<Rect>& keep) {
    const Rect b = img_.bounds();
    for (int y = b.y0; y < b.y1; ++y) {
      uint8_t* row = img_.at(b.x0, y);
      forEachGap(keep, b, y, [&](int from, int to) {
        std::memset(row + static_cast<size_t>(from - b.x0) * 4, 0,
                    static_cast<size_t>(to - from) * 4);
      });
    }
  }

  // Calls gap(from, to) for each run of row y of `b` outside every rectangle of `keep`.
  template <class F>
  static void forEachGap(const std::vector<Rect>& keep, Rect b, int y, F&& gap) {
    // A fixed array avoids an allocation for each row. Valid contexts have at most 12 areas, so 16
    // places are enough; a rectangle beyond that would be treated as not kept and blacked.
    std::array<std::pair<int, int>, 16> spans;
    size_t n = 0;
    for (const Rect& r : keep) {
      if (y >= r.y0 && y < r.y1 && n < spans.size()) spans[n++] = {r.x0, r.x1};
    }
    // Sorted by left edge so that one sweep finds the gaps. For a row 0..100 with spans 10..30,
    // 20..50 and 50..60, the gaps are 0..10 and 60..100.
    std::sort(spans.begin(), spans.begin() + n);
    int x = b.x0;
    for (size_t i = 0; i < n; ++i) {
      if (spans[i].first > x) gap(x, std::min(spans[i].first, b.x1));
      // The maximum keeps `x` from moving back when a span lies inside an earlier one, which would
      // otherwise report kept pixels as a gap.
      x = std::max(x, spans[i].second);
    }
    if (x < b.x1) gap(x, b.x1);
  }

 private:
  RGBAImage& img_;
};

// Full-range Y'CbCr of a colour, rounded like the JPEG encoder's own conversion.
struct YCbCr8 {
  uint8_t y, cb, cr;
};
// Works in fixed point with 16 fraction bits: the weights are scaled by 65536 and `half` rounds
// the result. Pure red gives a `cr` sum of 16777215, which shifts down to 255; without the -1 it
// would reach 256 and depend on the clamp.
constexpr YCbCr8 toYCbCr(RGBA8 c) {
  const int32_t r = c.r, g = c.g, b = c.b;
  const int32_t half = 1 << 15;
  auto clamp8 = [](int32_t v) { return static_cast<uint8_t>(v < 0 ? 0 : v > 255 ? 255 : v); };
  return {clamp8((19595 * r + 38470 * g + 7471 * b + half) >> 16),
          clamp8((-11059 * r - 21709 * g + 32768 * b + (128 << 16) + half - 1) >> 16),
          clamp8((32768 * r - 27439 * g - 5329 * b + (128 << 16) + half - 1) >> 16)};
}

// Drawing on Y'CbCr planes with origin (0, 0). Luma is drawn pixel for pixel; a chroma sample
// takes the colour of any drawn pixel it covers, so nothing of a covered pixel's own colour
// survives in it.
class PlanesCanvas {
 public:
  // Stores the chroma subsampling as shifts: `x >> hs_` and `y >> vs_` give the chroma sample that
  // covers a pixel. In 4:2:0 one sample covers 2 by 2 pixels, in 4:1:1 it covers 4 by 1.
  explicit PlanesCanvas(YCbCrImage& img) : img_(img) {
    switch (img.subsample()) {
      case Subsample::k444:
        break;
      case Subsample::k422:
        hs_ = 1;
        break;
      case Subsample::k420:
        hs_ = vs_ = 1;
        break;
      case Subsample::k440:
        vs_ = 1;
        break;
      case Subsample::k411:
        hs_ = 2;
        break;
    }
  }

  void fill(Rect r, RGBA8 colour) {
    r = r.intersect(img_.bounds());
    if (r.empty()) return;
    const YCbCr8 c = toYCbCr(colour);
    for (int y = r.y0; y < r.y1; ++y) {
      std::memset(img_.y() + img_.yOffset(r.x0, y), c.y, static_cast<size_t>(r.width()));
    }
    // The end is taken from the last drawn pixel, so a partly covered sample is included. In 4:2:0
    // the columns 3..5 (x0 3, x1 6) give samples 1 and 2, which also recolours column 2.
    const int cx0 = r.x0 >> hs_, cx1 = ((r.x1 - 1) >> hs_) + 1;
    const int cy0 = r.y0 >> vs_, cy1 = ((r.y1 - 1) >> vs_) + 1;
    for (int cy = cy0; cy < cy1; ++cy) {
      const size_t at = static_cast<size_t>(cy) * img_.cStride() + cx0;
      std::memset(img_.cb() + at, c.cb, static_cast<size_t>(cx1 - cx0));
      std::memset(img_.cr() + at, c.cr, static_cast<size_t>(cx1 - cx0));
    }
  }

  // Luma outside the union of `keep` becomes black; a chroma sample stays only when every pixel
  // it covers is kept, so no colour of a blacked pixel leaks through a shared sample.
  void blackOutside(const std::vector<Rect>& keep) {
    const Rect b = img_.bounds();
    const int W = b.width();
    mask_.resize(static_cast<size_t>(W));
    // Goes by chroma row and handles the luma rows it covers together, since the mask has to
    // collect the gaps of all of them before a sample can be judged.
    for (int cy = 0; cy < img_.cHeight(); ++cy) {
      std::fill(mask_.begin(), mask_.end(), uint8_t{1});
      // The upper bound is cut to the frame because the last chroma row of an image with an odd
      // height covers fewer luma rows.
      for (int y = cy << vs_; y < std::min(b.y1, (cy + 1) << vs_); ++y) {
        uint8_t* row = img_.y() + img_.yOffset(0, y);
        RGBACanvas::forEachGap(keep, b, y, [&](int from, int to) {
          std::memset(row + from, 0, static_cast<size_t>(to - from));
          std::memset(mask_.data() + from, 0, static_cast<size_t>(to - from));
        });
      }
      uint8_t* cb = img_.cb() + static_cast<size_t>(cy) * img_.cStride();
      uint8_t* cr = img_.cr() + static_cast<size_t>(cy) * img_.cStride();
      for (int cx = 0; cx < img_.cStride(); ++cx) {
        bool kept = true;
        for (int x = cx << hs_; x < std::min(W, (cx + 1) << hs_); ++x) kept = kept && mask_[x];
        // 128 is neutral chroma, which together with luma 0 makes black. Chroma columns past the
        // last pixel cover nothing, so `kept` stays true and they are left alone.
        if (!kept) cb[cx] = cr[cx] = 128;
      }
    }
  }

 private:
  YCbCrImage& img_;
  int hs_ = 0, vs_ = 0;
  std::vector<uint8_t> mask_;
};

// Draws `t` nested frames, each one pixel thick, growing inwards so the outline stays within the
// area. A small area is simply filled: with a width of 6 and `t` 4, the fourth frame is empty and
// the loop stops.
template <class Canvas>
void drawOutline(Canvas& img, Rect r, int t) {
  for (int k = 0; k < t; ++k) {
    const Rect f{r.x0 + k, r.y0 + k, r.x1 - k, r.y1 - k};
    if (f.empty()) break;
    img.fill({f.x0, f.y0, f.x1, f.y0 + 1}, kOutlineColor);
    img.fill({f.x0, f.y1 - 1, f.x1, f.y1}, kOutlineColor);
    img.fill({f.x0, f.y0, f.x0 + 1, f.y1}, kOutlineColor);
    img.fill({f.x1 - 1, f.y0, f.x1, f.y1}, kOutlineColor);
  }
}

// Paints a number in the area's top left corner as black 3 by 7 digits on a box in the outline
// colour, with `s` pixels per dot. A digit takes 4 dots across with its gap, plus one for the left
// margin: number 12 at `s` 2 has a box of 18 by 18 pixels. The box is clipped to the area, so a
// small area shows a cropped number.
template <class Canvas>
void drawNumber(Canvas& img, Rect inner, int number, int s) {
  // A minus sign would index outside the digit table.
  if (number < 0) return;
  const std::string digits = std::to_string(number);
  const int d = static_cast<int>(digits.size());
  const int x0 = inner.x0, y0 = inner.y0;
  const Rect box = Rect{x0, y0, x0 + s * (4 * d + 1), y0 + 9 * s}.intersect(inner);
  if (box.empty()) return;
  img.fill(box, kOutlineColor);
  for (int i = 0; i < d; ++i) {
    const auto& glyph = kDigits[digits[i] - '0'];
    for (int r = 0; r < 7; ++r) {
      for (int c = 0; c < 3; ++c) {
        // 4 >> c walks the bits 4, 2, 1, which are the columns from left to right.
        if (!(glyph[r] & (4 >> c))) continue;
        const Rect cell{x0 + s * (4 * i + c + 1), y0 + s * (r + 1), x0 + s * (4 * i + c + 2),
                        y0 + s * (r + 2)};
        img.fill(cell.intersect(box), kBlack);
      }
    }
  }
}

// The frame's size when it suits the context (reference, aspect, every area a whole pixel);
// checked before paying for a decode.
core::Result<Rect> frameBounds(std::string_view jpeg, const CameraContext& c) {
  const core::Error& bad = kPrivacyConfigurationInvalid;
  if (!c.Reference || c.Reference->Width <= 0 || c.Reference->Height <= 0) return bad;
  auto head = readJpegHeader(jpeg);
  if (!head.ok()) return bad;
  const int W = head->width, H = head->height;
  // Multiplied in 64 bits so that the pixel count cannot overflow before it is compared.
  if (W < 1 || W > kMaxJpegSide || H < 1 || H > kMaxJpegSide ||
      static_cast<int64_t>(W) * H > kMaxJpegPixels) {
    return bad;
  }
  const double aspect = (static_cast<double>(W) / H) /
                        (static_cast<double>(c.Reference->Width) / c.Reference->Height);
  // Areas are fractions, so a frame of another size fits but one of another shape would shift
  // them. For a 1920x1080 reference, 640x360 has ratio 1 and passes, while 640x480 has ratio 0.75
  // and is refused. The negated test also refuses NaN.
  if (!(std::fabs(aspect - 1) <= 0.02)) return bad;
  for (const auto& a : c.Areas) {
    // Checked at the size of this frame, since an area that fits the reference can vanish in a
    // small one: X 0.5 and Width 0.01 at 64 pixels give the edges 32 and 32. Drawing nothing for
    // it would leave a label without its number.
    if (areaRect(a, W, H).empty()) return bad;
  }
  return Rect{0, 0, W, H};
}

// Outlines and numbers, then hidden areas, then (for "selected") everything outside the areas
// for the AI.
template <class Canvas>
void drawContext(Canvas& img, const CameraContext& c, int W, int H) {
  // Line thickness and digit size follow the shorter side, with a minimum of 2. A 1920x1080 frame
  // gets an outline of 4 pixels and digit dots of 6 pixels.
  const int m = std::min(W, H);
  const int t = std::max(2, m / 240);
  const int s = std::max(2, m / 160);
  int number = 0;
  for (const auto& a : c.Areas) {
    if (a.hidden()) continue;
    const Rect inner = areaRect(a, W, H);
    drawOutline(img, inner, t);
    // Increased for each visible area, included or not; agentSceneContext has to count in the same
    // way.
    drawNumber(img, inner, ++number, s);
  }
  // After the outlines, so hidden areas also cover outlines and numbers reaching into them.
  for (const auto& a : c.Areas) {
    if (a.hidden()) img.fill(hiddenRect(a, W, H), kBlack);
  }
  // Runs last and only adds black, so a hidden area overlapping a kept one stays black.
  if (c.Visibility == "selected") {
    std::vector<Rect> keep;
    for (const auto& a : c.Areas) {
      if (!a.hidden() && a.IncludeInAI) keep.push_back(areaRect(a, W, H));
    }
    img.blackOutside(keep);
  }
}

}  // namespace

void drawAreaNumber(RGBAImage& img, Rect inner, int number, int s) {
  RGBACanvas canvas(img);
  drawNumber(canvas, inner, number, s);
}

// Does not validate the context itself; the callers in this file do that first. After an error
// `img` may hold an unmasked or partly written picture and must not be used.
core::Error sanitizeContextFrameInto(std::string_view jpeg, const CameraContext& c,
                                     RGBAImage& img) {
  const core::Error& bad = kPrivacyConfigurationInvalid;
  auto bounds = frameBounds(jpeg, c);
  if (!bounds.ok()) return bounds.error();
  const int W = bounds->width(), H = bounds->height();
  if (!decodeJPEGInto(jpeg, img).ok()) return bad;
  // The rectangles were checked against the size in the header, so the decoded picture has to have
  // that same size before anything is drawn.
  if (img.width() != W || img.height() != H) return bad;
  RGBACanvas canvas(img);
  drawContext(canvas, c, W, H);
  return {};
}

core::Result<RGBAImage> sanitizeContextFrame(std::string_view jpeg, const CameraContext& c) {
  // A context without areas is refused here, whereas prepareCaptureFrame returns such a frame as
  // it came.
  if (!validateContext(c).ok() || c.Areas.empty()) return kPrivacyConfigurationInvalid;
  RGBAImage img;
  ZCHECK(sanitizeContextFrameInto(jpeg, c, img));
  return img;
}

core::Result<std::string> prepareCaptureFrame(std::string_view jpeg,
                                              const std::optional<CameraContext>& context) {
  if (!validateContext(context).ok()) return kPrivacyConfigurationInvalid;
  // Without areas there is nothing to draw, so the original bytes are returned without decoding or
  // encoding again.
  if (!context || context->Areas.empty()) return std::string(jpeg);
  const CameraContext& c = *context;
  auto bounds = frameBounds(jpeg, c);
  if (!bounds.ok()) return bounds.error();
  const int W = bounds->width(), H = bounds->height();
  // Frame buffers are kept per thread: frames flow through here twice a second per camera, and
  // fresh buffers cost page faults on every frame. Unusually large frames do not keep theirs.
  constexpr int64_t kKeepPixels = int64_t{1920} * 1080 * 2;
  // The limit is 4147200 pixels: 2560x1440 keeps its buffers for the next frame, 3840x2160 gives
  // them back below.
  const bool keep = static_cast<int64_t>(W) * H <= kKeepPixels;
  // Drawn on the JPEG's own planes: no colour conversion or chroma resampling either way.
  thread_local DecodedPlanes planes;
  if (!decodeJPEGPlanesInto(jpeg, planes).ok()) {
    planes = DecodedPlanes();
    return kPrivacyConfigurationInvalid;
  }
  // Starts as a failure, so only a successful encode can turn it into a picture.
  core::Result<std::string> out = kPrivacyConfigurationInvalid;
  if (auto* ycc = std::get_if<YCbCrImage>(&planes)) {
    if (ycc->bounds() != *bounds) return kPrivacyConfigurationInvalid;
    PlanesCanvas canvas(*ycc);
    drawContext(canvas, c, W, H);
    out = encodeJPEG(*ycc, 85);
  } else {
    // A grey frame gets coloured outlines: drawn in RGBA.
    thread_local RGBAImage scratch;
    // Decodes the JPEG a second time, into RGBA, because grey planes have no chroma to hold the
    // outline colour.
    core::Error err = sanitizeContextFrameInto(jpeg, c, scratch);
    if (err.ok()) out = encodeJPEG(scratch, 85);
    if (!keep) scratch = RGBAImage();
  }
  if (!keep) planes = DecodedPlanes();
  if (!out.ok()) return kPrivacyConfigurationInvalid;
  return out;
}

core::Result<std::string> contextFrame(std::string_view jpeg,
                                       const std::optional<CameraContext>& context) {
  return contextFrame(jpeg, context, *faceBlurring());
}

core::Result<std::string> contextFrame(std::string_view jpeg,
                                       const std::optional<CameraContext>& context,
                                       FaceBlurring& blurring) {
  // Masking comes before blurring, so the blurring code receives a picture in which hidden areas
  // are already black.
  std::string prepared = ZTRY(prepareCaptureFrame(jpeg, context));
  if (!context || !context->BlurFaces) return prepared;
  auto blurred = blurring.blurFacesFrame(prepared);
  if (!blurred.ok()) {
    // An implementation that fails with anything else still fails closed with the same error.
    if (!core::is(blurred.error(), kFaceBlurringUnavailable)) return kFaceBlurringUnavailable;
    return blurred.error();
  }
  // An empty result counts as a failure. On no path does a context with BlurFaces set hand back
  // the unblurred `prepared` frame.
  if (blurred->empty()) return kFaceBlurringUnavailable;
  return blurred;
}

// ---- snapshots ----

void pruneSnapshots(const std::string& dataDir, const core::Clock& clock) {
  const std::string dir = core::joinPath(dataDir, "snapshots");
  DIR* d = ::opendir(dir.c_str());
  if (!d) return;
  struct Entry {
    std::string name;
    int64_t mtimeNs;
    int64_t size;
  };
  // Names are collected first and removed after the folder is closed, so it does not change
  // through these removals while it is being read.
  std::vector<Entry> files;
  const int fd = ::dirfd(d);
  while (dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (name.size() < 4 || name.substr(name.size() - 4) != ".jpg") continue;
    struct stat st;
    // Not following links: only regular files in the folder itself are ours to remove.
    if (::fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
    files.push_back({std::string(name),
                     static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec,
                     static_cast<int64_t>(st.st_size)});
  }
  ::closedir(d);

  const int64_t nowNs =
      std::chrono::duration_cast<std::chrono::nanoseconds>(clock.now().time_since_epoch()).count();
  constexpr int64_t kMaxAgeNs = int64_t{7} * 24 * 3600 * 1'000'000'000;
  constexpr int64_t kMaxTotal = int64_t{1} << 30;
  std::vector<Entry> kept;
  for (auto& f : files) {
    // A file dated in the future has a negative age and is kept.
    if (nowNs - f.mtimeNs > kMaxAgeNs) {
      (void)core::removeFile(core::joinPath(dir, f.name));
    } else {
      kept.push_back(std::move(f));
    }
  }
  // Oldest first, since the size pass removes from the front. Files with equal times stay in the
  // order in which the folder listed them.
  std::stable_sort(kept.begin(), kept.end(),
                   [](const Entry& a, const Entry& b) { return a.mtimeNs < b.mtimeNs; });
  int64_t total = 0;
  for (const auto& f : kept) total += f.size;
  for (const auto& f : kept) {
    // Stops as soon as the rest fits in 1 GiB. With three files of 500 MiB, the total of 1500
    // falls to 1000 after the oldest is removed, and the other two stay.
    if (total <= kMaxTotal) break;
    // A file that could not be removed still counts in the total, so the loop goes on to the next
    // newer one to make room.
    if (core::removeFile(core::joinPath(dir, f.name)).ok()) total -= f.size;
  }
}

}  // namespace zederez::vision

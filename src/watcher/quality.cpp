/*
 * Works out one frame's quality flags, folds them into running summaries, and turns both into JSON
 * and back. A frame is judged by comparing its JPEG bytes with the previous ones and by sampling
 * its pixels on a fixed grid. The JSON work sits in templates, so the json and ordered_json
 * overloads share one body for each direction.
 */
#include "watcher/quality.h"

#include <algorithm>
#include <nlohmann/json.hpp>

namespace zederez::watcher {

void watchQualitySummary::add(const watchQuality& q) {
  if (q.Repeat) ++Repeats;
  if (q.NearlyBlack) ++NearlyBlack;
  if (q.NearlyWhite) ++NearlyWhite;
  LongestGapMS = std::max(LongestGapMS, q.GapMS);
}

// Counts add up and the gap is a maximum, so merging partial summaries in whatever order equals
// adding their frames one by one.
void watchQualitySummary::merge(const watchQualitySummary& o) {
  Repeats += o.Repeats;
  NearlyBlack += o.NearlyBlack;
  NearlyWhite += o.NearlyWhite;
  LongestGapMS = std::max(LongestGapMS, o.LongestGapMS);
}

namespace {

// Starts from an empty object, so a default quality is written as {} and not as null.
template <class J>
void qualityTo(J& j, const watchQuality& q) {
  j = J::object();
  if (q.Repeat) j["Repeat"] = true;
  if (q.NearlyBlack) j["NearlyBlack"] = true;
  if (q.NearlyWhite) j["NearlyWhite"] = true;
  if (q.GapMS != 0) j["GapMS"] = q.GapMS;
}

// Leaves `out` untouched when the member is absent or null, so callers reset the struct first. A
// float such as 1.0 is refused for an integer field.
template <class J, class T>
void readField(const J& j, const char* key, T& out) {
  // find() on a non-object gives end(), which would pass for an absent member, so the type is
  // checked first.
  if (!j.is_object()) throw J::type_error::create(302, "expected an object", &j);
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return;
  if constexpr (std::is_same_v<T, bool>) {
    if (!it->is_boolean())
      throw J::type_error::create(302, std::string(key) + " must be a boolean", &*it);
  } else {
    if (!it->is_number_integer()) {
      throw J::type_error::create(302, std::string(key) + " must be an integer", &*it);
    }
  }
  out = it->template get<T>();
}

template <class J>
void qualityFrom(const J& j, watchQuality& q) {
  q = {};
  readField(j, "Repeat", q.Repeat);
  readField(j, "NearlyBlack", q.NearlyBlack);
  readField(j, "NearlyWhite", q.NearlyWhite);
  readField(j, "GapMS", q.GapMS);
}

template <class J>
void summaryTo(J& j, const watchQualitySummary& s) {
  j = J::object();
  if (s.Repeats != 0) j["Repeats"] = s.Repeats;
  if (s.NearlyBlack != 0) j["NearlyBlack"] = s.NearlyBlack;
  if (s.NearlyWhite != 0) j["NearlyWhite"] = s.NearlyWhite;
  if (s.LongestGapMS != 0) j["LongestGapMS"] = s.LongestGapMS;
}

template <class J>
void summaryFrom(const J& j, watchQualitySummary& s) {
  s = {};
  readField(j, "Repeats", s.Repeats);
  readField(j, "NearlyBlack", s.NearlyBlack);
  readField(j, "NearlyWhite", s.NearlyWhite);
  readField(j, "LongestGapMS", s.LongestGapMS);
}

}  // namespace

void to_json(nlohmann::json& j, const watchQuality& q) { qualityTo(j, q); }
void from_json(const nlohmann::json& j, watchQuality& q) { qualityFrom(j, q); }
void to_json(nlohmann::ordered_json& j, const watchQuality& q) { qualityTo(j, q); }
void from_json(const nlohmann::ordered_json& j, watchQuality& q) { qualityFrom(j, q); }
void to_json(nlohmann::json& j, const watchQualitySummary& s) { summaryTo(j, s); }
void from_json(const nlohmann::json& j, watchQualitySummary& s) { summaryFrom(j, s); }
void to_json(nlohmann::ordered_json& j, const watchQualitySummary& s) { summaryTo(j, s); }
void from_json(const nlohmann::ordered_json& j, watchQualitySummary& s) { summaryFrom(j, s); }

watchQuality watcherQuality(const vision::ImageRef& img, std::string_view jpeg,
                            std::string_view previousJpeg, core::Duration gap) {
  watchQuality q;
  q.Repeat = !previousJpeg.empty() && jpeg == previousJpeg;
  if (!previousJpeg.empty() && gap > std::chrono::seconds(2)) {
    q.GapMS = std::chrono::duration_cast<std::chrono::milliseconds>(gap).count();
  }
  const vision::Rect b = img.bounds();
  int dark = 0, bright = 0;
  auto count = [&](auto sample) {
    for (int row = 0; row < 12; ++row) {
      // The product is 64-bit so that it cannot overflow int. For a height of 360, row 11 gives
      // 360 * 11 / 12 = 330, still inside the image.
      const int y = b.y0 + static_cast<int>(static_cast<int64_t>(b.height()) * row / 12);
      for (int col = 0; col < 16; ++col) {
        const int x = b.x0 + static_cast<int>(static_cast<int64_t>(b.width()) * col / 16);
        const vision::RGB16 p = sample(x, y);
        // The limits are 8-bit values times 257: 247 * 257 = 63479 and 8 * 257 = 2056. Pure red is
        // neither bright (lowest channel 0) nor dark (highest channel full).
        if (std::min({p.r, p.g, p.b}) > 63479) ++bright;
        if (std::max({p.r, p.g, p.b}) < 2056) ++dark;
      }
    }
  };
  if (b.empty()) {
    count([](int, int) { return vision::RGB16{}; });  // outside every image is black
  } else {
    vision::withSampler(img, count);
  }
  // At least 188 of the 192 points must agree, so up to 4 may differ.
  q.NearlyBlack = dark > 187;
  q.NearlyWhite = bright > 187;
  return q;
}

}  // namespace zederez::watcher

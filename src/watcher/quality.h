// Frame quality: repeated frames, nearly black or white pictures, and gaps in a camera's stream;
// and the per-hint summary of those flags.
#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <string_view>

#include "core/clock.h"
#include "vision/image.h"

namespace zederez::watcher {

// One frame's quality. JSON members "Repeat", "NearlyBlack", "NearlyWhite", "GapMS", each left
// out when false or 0.
struct watchQuality {
  bool Repeat = false;
  bool NearlyBlack = false;
  bool NearlyWhite = false;
  int64_t GapMS = 0;
  bool operator==(const watchQuality&) const = default;
};

// Counts over the frames of one hint. JSON members "Repeats", "NearlyBlack", "NearlyWhite",
// "LongestGapMS", each left out when 0.
struct watchQualitySummary {
  int64_t Repeats = 0;
  int64_t NearlyBlack = 0;
  int64_t NearlyWhite = 0;
  int64_t LongestGapMS = 0;

  // Counts each true flag; raises LongestGapMS to the frame's gap when larger.
  void add(const watchQuality& q);
  // Adds the counts of `o`; keeps the larger longest gap.
  void merge(const watchQualitySummary& o);
  bool operator==(const watchQualitySummary&) const = default;
};

// JSON forms (members in field order for ordered_json). from_json throws nlohmann exceptions on
// wrong types; absent members are 0.
void to_json(nlohmann::json& j, const watchQuality& q);
void from_json(const nlohmann::json& j, watchQuality& q);
void to_json(nlohmann::ordered_json& j, const watchQuality& q);
void from_json(const nlohmann::ordered_json& j, watchQuality& q);
void to_json(nlohmann::json& j, const watchQualitySummary& s);
void from_json(const nlohmann::json& j, watchQualitySummary& s);
void to_json(nlohmann::ordered_json& j, const watchQualitySummary& s);
void from_json(const nlohmann::ordered_json& j, watchQualitySummary& s);

// The quality of one decoded frame: Repeat when `previousJpeg` is not empty and equals `jpeg`;
// GapMS the gap in whole milliseconds when there was a previous frame and the gap exceeds 2
// seconds; NearlyBlack / NearlyWhite when more than 187 of 16 x 12 sample points are dark (every
// channel below 8-bit 8) / bright (every channel 8-bit 248 or more).
watchQuality watcherQuality(const vision::ImageRef& img, std::string_view jpeg,
                            std::string_view previousJpeg, core::Duration gap);

}  // namespace zederez::watcher

// How a camera is observed: how long, how often, how large. Part of the camera record.
#pragma once

#include <cstdint>
#include <string>

#include "core/error.h"

namespace zederez::media {

extern const core::Error kInvalidObservation;  // "Invalid observation settings"

struct ObservationSettings {
  int64_t DurationSeconds = 0;  // "durationSeconds"; 0 marks the whole record as unset
  double FPS = 0;               // "fps"
  int64_t MaxEdge = 0;          // "maxEdge"; 0: no scaling

  // The unset record (DurationSeconds 0) becomes 20 s, 1 fps, 640 px; others are unchanged.
  ObservationSettings withDefaults() const;
  // 5..60 s, FPS one of 0.25, 0.5, 1, 2, MaxEdge one of 0, 320, 640, 960, 1280.
  bool valid() const;
  // withDefaults(), then kInvalidObservation unless valid.
  core::Error normalise(ObservationSettings& out) const;
  // ffmpeg's video filter: never below 1 fps, scaled down (never up) to the edge, even sides.
  std::string filter() const;

  bool operator==(const ObservationSettings&) const = default;
};

}  // namespace zederez::media

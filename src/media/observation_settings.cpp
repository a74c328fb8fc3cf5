/*
 * Turns a stored observation record into one that can be acted on, and into a filter string for
 * ffmpeg. normalise fills in the defaults, checks the result and hands it out; filter applies the
 * same defaults on its own, so a change to them has to be made in both places.
 */
#include "media/observation_settings.h"

#include <algorithm>
#include <cstdio>

namespace zederez::media {

const core::Error kInvalidObservation = core::Error::New("Invalid observation settings");

ObservationSettings ObservationSettings::withDefaults() const {
  if (DurationSeconds != 0) return *this;
  return ObservationSettings{.DurationSeconds = 20, .FPS = 1, .MaxEdge = 640};
}

bool ObservationSettings::valid() const {
  if (DurationSeconds < 5 || DurationSeconds > 60) return false;
  // Comparing doubles exactly works because the four rates are powers of two, which a double holds
  // without rounding.
  if (FPS != 0.25 && FPS != 0.5 && FPS != 1 && FPS != 2) return false;
  return MaxEdge == 0 || MaxEdge == 320 || MaxEdge == 640 || MaxEdge == 960 || MaxEdge == 1280;
}

core::Error ObservationSettings::normalise(ObservationSettings& out) const {
  ObservationSettings s = withDefaults();
  if (!s.valid()) return kInvalidObservation;
  // out is written after the check has passed, so a failed call leaves the caller's value as it
  // was.
  out = s;
  return {};
}

std::string ObservationSettings::filter() const {
  bool unset = DurationSeconds == 0;
  // Rates of 0.25 and 0.5 become fps=1, while 2 stays fps=2.
  double fps = unset ? 1 : std::max(1.0, FPS);
  int64_t edge = unset ? 640 : MaxEdge;
  char buf[256];
  std::snprintf(buf, sizeof buf, "fps=%g", fps);
  std::string f = buf;
  if (edge > 0) {
    std::snprintf(buf, sizeof buf,
                  ",scale=w='min(iw,%lld)':h='min(ih,%lld)':force_original_aspect_ratio=decrease:"
                  "force_divisible_by=2",
                  static_cast<long long>(edge), static_cast<long long>(edge));
    f += buf;
  }
  return f;
}

}  // namespace zederez::media

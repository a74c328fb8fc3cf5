// The offset between the local clock and the workspace clock, learned from the
// `X-Zederez-Server-Time` header (Unix milliseconds) of every workspace response.
#pragma once

#include <cstdint>
#include <string_view>

#include "core/clock.h"
#include "core/thread_annotations.h"

namespace zederez::link {

// Earliest server time believed: 2020-01-01T00:00:00Z.
inline constexpr int64_t kServerTimeFloorMs = 1577836800000;
// Latest server time believed: 2200-01-01T00:00:00Z, well inside what the clock can hold.
inline constexpr int64_t kServerTimeCeilingMs = 7258118400000;
inline constexpr core::Duration kMaxClockRoundTrip = std::chrono::seconds(10);

class ClockOffset {
 public:
  // Learns from one response sent at `sent` and received at `received` (local wall times). The
  // header is ignored when it is not a base-10 integer, lies before 2020 or after 2200 (later
  // times would overflow the clock), or the round trip took longer than 10 seconds; otherwise
  // the offset becomes server time minus the midpoint.
  // True when the offset was replaced.
  bool learnClock(std::string_view header, core::WallTime sent, core::WallTime received);

  // Workspace clock minus local clock; 0 until learned.
  core::Duration offset() const;
  // The local time `local` on the workspace clock.
  core::WallTime serverTime(core::WallTime local) const { return local + offset(); }
  // A workspace time on the local clock.
  core::WallTime localTime(core::WallTime server) const { return server - offset(); }

 private:
  mutable core::SharedMutex mu_;
  core::Duration offset_ ZEDEREZ_GUARDED_BY(mu_){0};
};

}  // namespace zederez::link

/*
 * Keeps one clock offset under a reader-writer lock; learnClock finishes its checks before
 * locking, so a refused header leaves the earlier offset in force.
 */
#include "link/clock.h"

#include <charconv>

#include "core/thread_annotations.h"

namespace zederez::link {

bool ClockOffset::learnClock(std::string_view header, core::WallTime sent,
                             core::WallTime received) {
  int64_t ms = 0;
  const char* end = header.data() + header.size();
  if (header.empty()) return false;
  auto [p, ec] = std::from_chars(header.data(), end, ms, 10);
  if (ec != std::errc() || p != end) return false;
  if (ms < kServerTimeFloorMs || ms > kServerTimeCeilingMs) return false;
  const core::Duration rtt = received - sent;
  if (rtt > kMaxClockRoundTrip) return false;
  const core::WallTime mid = sent + rtt / 2;
  const core::WallTime server{std::chrono::milliseconds(ms)};
  core::WriterLock lock(mu_);
  // Sent at 1000 ms and received at 1200 ms, the midpoint is 1100; a server time of 1500 gives
  // +400 ms.
  offset_ = std::chrono::duration_cast<core::Duration>(server - mid);
  return true;
}

core::Duration ClockOffset::offset() const {
  core::ReaderLock lock(mu_);
  return offset_;
}

}  // namespace zederez::link

// Keeping the computer from idle sleep while cameras are monitored. On Linux an assertion is a
// `systemd-inhibit --what=idle` child process holding logind's idle inhibitor; it ends with its
// release, with this process (it reads its standard input until we close it) or when killed.
//
//   auto power = platform::newIdleInhibitor();
//   auto id = power->acquire();        // "sleep prevention unavailable (...)" without logind
//   ...
//   (void)power->release(*id);
#pragma once

#include <cstdint>
#include <memory>

#include "core/result.h"

namespace zederez::platform {

class PowerAssertion {
 public:
  virtual ~PowerAssertion() = default;
  // Takes one idle-sleep assertion; its id, or an error when the system offers none.
  virtual core::Result<uint32_t> acquire() = 0;
  // Gives up the assertion `id`; an unknown id is an error.
  virtual core::Error release(uint32_t id) = 0;
};

// The logind idle inhibitor through `systemd-inhibit` (found on the program search path).
// Assertions still held are released by the destructor.
std::unique_ptr<PowerAssertion> newIdleInhibitor();

}  // namespace zederez::platform

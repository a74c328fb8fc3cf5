// Counts heap allocations of the calling thread, through a replaced global operator new linked
// into the test binary.
#pragma once

#include <cstddef>

namespace zederez::test {

// Allocations made by this thread since it started.
size_t allocationCount();

}  // namespace zederez::test

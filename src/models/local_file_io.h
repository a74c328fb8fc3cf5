// What the download and extraction units of the local model runtime share.
#pragma once

#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <string>

#include "core/error.h"
#include "core/files.h"

namespace zederez::models::fileio {

// Read, write and download buffers.
inline constexpr size_t kBlock = 1u << 20;

}  // namespace zederez::models::fileio

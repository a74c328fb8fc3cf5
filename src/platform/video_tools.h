// Where the video programs are: ffmpeg from FFMPEG_PATH (else "ffmpeg" along the search path) and
// ffprobe beside it. The media relay, the decoders and the local model runtime all find ffmpeg
// through this one look-up, so a value that works for one works for all.
//
//   std::string ffmpeg = ZTRY(platform::ffmpegExecutable());   // absolute path
//   std::string dir = ZTRY(platform::localVideoTools());       // holds ffmpeg and ffprobe
#pragma once

#include <string>

#include "core/result.h"

namespace zederez::platform {

// "FFmpeg missing; install the Zederez media dependencies or configure FFMPEG_PATH"
extern const core::Error kFfmpegMissing;
// "local video requires FFmpeg and ffprobe together"
extern const core::Error kLocalVideoTools;

// FFMPEG_PATH when set and not empty, else "ffmpeg"; not looked up.
std::string ffmpegProgram();

// ffmpegProgram() looked up as an executable (a bare name along the search path, a name with a
// slash as it is) and made absolute. A name that finds nothing, or a file without the execute
// bit, is kFfmpegMissing (wrapped with what was looked for).
core::Result<std::string> ffmpegExecutable();

// The directory of ffmpegExecutable() when it also holds "ffprobe" with the same file extension
// as the ffmpeg file (usually none); the look-up's error, else kLocalVideoTools.
core::Result<std::string> localVideoTools();

}  // namespace zederez::platform

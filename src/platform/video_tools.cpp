/*
 * Finds ffmpeg and checks that ffprobe lies beside it. Each step builds on the one before: the
 * configured name, its look-up as an absolute path, then the directory of that path. Nothing is
 * cached, so each call reads the environment and the file system again.
 */
#include "platform/video_tools.h"

#include <sys/stat.h>

#include <cstdlib>

#include "core/files.h"
#include "core/process.h"

namespace zederez::platform {

const core::Error kFfmpegMissing = core::Error::New(
    "FFmpeg missing; install the Zederez media dependencies or configure FFMPEG_PATH");
const core::Error kLocalVideoTools =
    core::Error::New("local video requires FFmpeg and ffprobe together");

std::string ffmpegProgram() {
  const char* p = std::getenv("FFMPEG_PATH");
  // A variable that is set but empty counts as unset.
  return p && *p ? p : "ffmpeg";
}

core::Result<std::string> ffmpegExecutable() {
  const std::string name = ffmpegProgram();
  std::optional<std::string> found = core::lookPath(name);
  if (!found) {
    // FFMPEG_PATH set to plain "ffmpeg" is reported like the default, as only the name is
    // compared.
    const bool fromEnv = name != "ffmpeg";
    return core::wrap(kFfmpegMissing, fromEnv ? "FFMPEG_PATH names no executable file: %w"
                                              : "no executable ffmpeg on the search path: %w");
  }
  return core::absPath(*found);
}

core::Result<std::string> localVideoTools() {
  const std::string ffmpeg = ZTRY(ffmpegExecutable());
  const std::string dir = core::dirName(ffmpeg);
  const std::string base = core::baseName(ffmpeg);
  std::string ext;
  // For "ffmpeg.exe" ext is ".exe" and the probe is "ffprobe.exe"; a dot in first place starts no
  // extension.
  if (size_t dot = base.rfind('.'); dot != std::string::npos && dot > 0) ext = base.substr(dot);
  struct stat st {};
  const std::string probe = core::joinPath(dir, "ffprobe" + ext);
  // stat follows symbolic links, so a link to a regular file is accepted.
  if (::stat(probe.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return kLocalVideoTools;
  return dir;
}

}  // namespace zederez::platform

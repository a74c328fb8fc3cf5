// The one look-up of ffmpeg and ffprobe: FFMPEG_PATH as a path or a bare name on the search path,
// the execute bit, and ffprobe beside ffmpeg with the same extension.
#include "platform/video_tools.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "core/files.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace zederez::platform {
namespace {

// The temporary stream is closed at the end of its statement, so the content is on file before the
// mode is set. The chmod is needed because a newly created file has no execute bit.
void writeFile(const std::string& path, mode_t mode) {
  std::ofstream(path) << "#!/bin/sh\nexit 0\n";
  ASSERT_EQ(::chmod(path.c_str(), mode), 0);
}

TEST(VideoTools, LookUpCases) {
  test::TempDir dir("zederez-video-tools");
  const std::string bin = dir.file("bin");
  ASSERT_TRUE(core::makeDirs(bin).ok());
  writeFile(bin + "/ffmpeg", 0755);
  writeFile(bin + "/ffprobe", 0755);
  ASSERT_TRUE(core::makeDirs(dir.file("lonely")).ok());
  // This folder has an ffmpeg without extension but an ffprobe with one, so the pair does not
  // match.
  writeFile(dir.file("lonely/ffmpeg"), 0755);
  writeFile(dir.file("lonely/ffprobe.exe"), 0755);
  ASSERT_TRUE(core::makeDirs(dir.file("exe")).ok());
  writeFile(dir.file("exe/ffmpeg.exe"), 0755);
  writeFile(dir.file("exe/ffprobe.exe"), 0755);
  ASSERT_TRUE(core::makeDirs(dir.file("plain")).ok());
  // Both names are right here, but ffmpeg lacks the execute bit, so the look-up must fail on
  // ffmpeg itself.
  writeFile(dir.file("plain/ffmpeg"), 0644);
  writeFile(dir.file("plain/ffprobe"), 0755);

  struct Case {
    const char* name;
    // No value leaves FFMPEG_PATH unset, while "" sets it to an empty string; the cases expect the
    // same result from both.
    std::optional<std::string> ffmpegPath;
    std::string searchPath;
    std::string wantDir;      // "" when the look-up fails
    bool ffmpegFound = true;  // false: kFfmpegMissing, else kLocalVideoTools on failure
  };
  // Several failing cases keep the complete bin folder on the search path. A look-up that fell
  // back to it after a bad FFMPEG_PATH would succeed and fail the test. The directory case matters
  // because a folder normally carries execute bits too.
  const std::vector<Case> cases = {
      {"a full path", bin + "/ffmpeg", "/nonexistent", bin},
      {"a bare name along the search path", "ffmpeg", "/nonexistent:" + bin, bin},
      {"unset: ffmpeg along the search path", std::nullopt, bin, bin},
      {"empty counts as unset", "", bin, bin},
      {"the same extension", dir.file("exe/ffmpeg.exe"), "/nonexistent", dir.file("exe")},
      {"ffprobe of another extension", dir.file("lonely/ffmpeg"), bin, "", true},
      {"a file without the execute bit", dir.file("plain/ffmpeg"), bin, "", false},
      {"a directory", bin, bin, "", false},
      {"a bare name found nowhere", "ffmpeg", "/nonexistent", "", false},
      {"a path that does not exist", dir.file("missing/ffmpeg"), bin, "", false},
  };
  for (const Case& c : cases) {
    test::ScopedEnv ff("FFMPEG_PATH", c.ffmpegPath);
    test::ScopedEnv path("PATH", c.searchPath);
    auto got = localVideoTools();
    if (!c.wantDir.empty()) {
      ASSERT_TRUE(got.ok()) << c.name << ": " << got.error().text();
      EXPECT_EQ(*got, c.wantDir) << c.name;
      auto ffmpeg = ffmpegExecutable();
      ASSERT_TRUE(ffmpeg.ok()) << c.name;
      // Both look-ups must agree: the folder reported for the pair is the one that holds the
      // ffmpeg found alone.
      EXPECT_EQ(core::dirName(*ffmpeg), c.wantDir) << c.name;
      continue;
    }
    ASSERT_FALSE(got.ok()) << c.name;
    if (c.ffmpegFound) {
      EXPECT_TRUE(got.error().sameAs(kLocalVideoTools)) << c.name << ": " << got.error().text();
    } else {
      EXPECT_TRUE(core::is(got.error(), kFfmpegMissing)) << c.name << ": " << got.error().text();
      // With ffmpeg itself missing, the single look-up has to fail as well as the look-up of the
      // pair.
      EXPECT_FALSE(ffmpegExecutable().ok()) << c.name;
    }
  }
}

TEST(VideoTools, RefusalSaysWhatWasLookedFor) {
  test::TempDir dir("zederez-video-tools");
  writeFile(dir.file("ffmpeg"), 0644);
  {
    // The inner block keeps this setting apart from the second half, which needs the variable
    // unset.
    test::ScopedEnv ff("FFMPEG_PATH", dir.file("ffmpeg"));
    EXPECT_EQ(ffmpegExecutable().error().text(),
              "FFMPEG_PATH names no executable file: FFmpeg missing; install the Zederez media "
              "dependencies or configure FFMPEG_PATH");
  }
  test::ScopedEnv ff("FFMPEG_PATH", std::nullopt);
  // The search path holds an ffmpeg without the execute bit, so a matching name is not enough, and
  // the message names the search path where the first one named the variable.
  test::ScopedEnv path("PATH", dir.path());
  EXPECT_EQ(ffmpegExecutable().error().text(),
            "no executable ffmpeg on the search path: FFmpeg missing; install the Zederez media "
            "dependencies or configure FFMPEG_PATH");
}

}  // namespace
}  // namespace zederez::platform

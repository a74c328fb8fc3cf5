// Decoding a camera into a trickle of small JPEG images: the ffmpeg argument vector, the choice of
// hardware decoder, the splitter of ffmpeg's output, and the per-stream decoding task with its
// attempt loop and stall watchdog.
#pragma once

#include <atomic>
#include <functional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/clock.h"
#include "core/context.h"
#include "core/result.h"
#include "media/input_source.h"
#include "media/observation_settings.h"

namespace zederez::media {

extern const core::Error kOversizedImage;  // "oversized image"
constexpr size_t kMaxImageBytes = 10u << 20;

// The hardware decoder for the FFMPEG_HWACCEL `setting` ("" means software) on `os` ("linux",
// "darwin", "windows"), given whether /dev/dri/renderD128 exists.
std::string decoderBackend(std::string_view setting, std::string_view os, bool renderNode);

// ffmpeg's arguments (without the program) for decoding `input` into JPEGs on standard output.
std::vector<std::string> decodeArgs(const std::vector<std::string>& input,
                                    const std::string& prefilter, const std::string& decoder,
                                    const ObservationSettings& settings);

// Splits a byte stream into JPEG images (FF D8 ... FF D9) and hands each to `store`. Bytes before
// a start marker are dropped. Returns the reader's error when reading ends (kEndOfStream at the
// end), or kOversizedImage once an unfinished image passes 10 MiB.
using ReadFn = std::function<core::Result<size_t>(char* buf, size_t n)>;
core::Error readJPEGs(const ReadFn& read, const std::function<void(std::string&& jpeg)>& store);

// A reader over a file descriptor (EOF gives kEndOfStream).
ReadFn fdReader(int fd);

// One running camera. Created by the media manager; its decoding task fills the frame store.
struct Stream {
  ObservationSettings observation;  // after defaults
  std::string source;               // as passed to Ensure
  core::Cancel cancel;              // stops the stream's tasks and processes
  std::thread task;                 // the decoding task; joined by stop()

  // Swaps in a new image (the write lock is held only for the swap).
  void store(std::string&& jpeg, core::WallTime at, const std::string& decoder);
  // A copy of the newest image and its time when it is strictly later than `after`; otherwise
  // no bytes and the newest image's time (zero when none).
  std::pair<std::string, core::WallTime> frameAfter(core::WallTime after) const;
  core::WallTime frameTime() const;
  std::string decoderName() const;
  // Cancels and joins the decoding task.
  void stop();
  ~Stream() { stop(); }

 private:
  mutable std::shared_mutex mu_;
  std::string frame_;    // guarded by mu_
  std::string decoder_;  // guarded by mu_
  core::WallTime at_{};  // guarded by mu_
};

// What the decoding task needs from its surroundings.
struct DecodeEnv {
  std::string ffmpeg = "ffmpeg";
  std::string hwaccel;  // FFMPEG_HWACCEL
  std::string os = "linux";
  bool renderNode = false;
  LocalCameraInputs* media = nullptr;
};

// The decoding task of one stream: restarts ffmpeg until `ctx` ends (2 s apart; at once, in
// software, after a hardware decoder failed), each attempt watched for stalls (15 s without a
// new image after the first, 20 s before it).
void decodeStream(const core::Context& ctx, Stream& stream, const std::string& source,
                  const DecodeEnv& env);

}  // namespace zederez::media

// Cameras attached to this computer: the listing with stable identifiers, and the ffmpeg input of
// one of them with a capture mode it supports.
//
//   auto devices = std::make_shared<media::LocalCameraDevices>();   // /sys/class/video4linux
//   media::attachLocalCameras(options, devices);                    // before Media is made
//   auto list = ZTRY(devices->LocalCameras(ctx));                   // [{ID, Name, input}]
//   auto args = ZTRY(devices->localCameraInput(ctx, "device-camera:" + list[0].ID));
//   // {"-f", "v4l2", "-input_format", "mjpeg", "-video_size", "1280x720", "-framerate", "30",
//   //  "-i", "/dev/video0"}
//
// On Linux the devices are the V4L2 video capture nodes; a camera's identifier is the SHA-256 of
// the name the kernel reports, so it survives restarts, re-plugging and renumbered nodes. Two
// devices of one name cannot be told apart and are both left out. The text parsers of the macOS
// capture listing and mode probe are here too. Every failure a user can meet is
// kLocalCameraUnavailable ("Zederez camera unavailable. ...").
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/result.h"

namespace zederez::media {

struct MediaOptions;

struct LocalCamera {
  std::string ID;     // 64 lower-case hex digits: SHA-256 of the identifier source
  std::string Name;   // for display
  std::string input;  // ffmpeg's name of the device: "/dev/video0", or "0:none" on macOS
};

// ID = SHA-256 hex of `idSource`.
LocalCamera localCamera(std::string name, std::string_view idSource, std::string input);

// The devices of ffmpeg's AVFoundation listing (`os` "darwin"; any other system lists nothing):
// the lines between "AVFoundation video devices:" and "AVFoundation audio devices:" that hold
// "[index] name", without screen-capture devices and without every name that occurs twice.
std::vector<LocalCamera> parseLocalCameras(std::string_view os, std::string_view text);

// The first mode "WxH@[min max]fps" of ffmpeg's AVFoundation probe whose maximum rate is above 0
// and at most 240: {"-video_size", "WxH", "-framerate", max as printed}; else
// kLocalCameraUnavailable.
core::Result<std::vector<std::string>> appleCaptureMode(std::string_view probe);

// ---- The V4L2 device layer (Linux), small enough for a fake.

inline constexpr uint32_t kV4L2CapVideoCapture = 0x00000001;
inline constexpr uint32_t kV4L2CapMetaCapture = 0x00800000;
inline constexpr uint32_t kV4L2CapStreaming = 0x04000000;
inline constexpr uint32_t kV4L2CapDeviceCaps = 0x80000000;

// A four-character pixel format code as the kernel packs it ("MJPG", "YUYV").
constexpr uint32_t fourcc(const char (&c)[5]) {
  return static_cast<uint32_t>(static_cast<unsigned char>(c[0])) |
         static_cast<uint32_t>(static_cast<unsigned char>(c[1])) << 8 |
         static_cast<uint32_t>(static_cast<unsigned char>(c[2])) << 16 |
         static_cast<uint32_t>(static_cast<unsigned char>(c[3])) << 24;
}

struct V4L2Caps {
  std::string card;
  uint32_t capabilities = 0;  // of the whole physical device
  uint32_t deviceCaps = 0;    // of this node; valid when capabilities has kV4L2CapDeviceCaps
};

// One answer of VIDIOC_ENUM_FRAMESIZES: a discrete size (min == max, step 0), or a stepwise or
// continuous range.
struct V4L2FrameSize {
  uint32_t minWidth = 0, maxWidth = 0, stepWidth = 0;
  uint32_t minHeight = 0, maxHeight = 0, stepHeight = 0;
};

// A frame interval in seconds as numerator / denominator.
struct V4L2Fraction {
  uint32_t num = 0, den = 0;
};
// One answer of VIDIOC_ENUM_FRAMEINTERVALS: discrete (min == max) or a range.
struct V4L2FrameInterval {
  V4L2Fraction min, max;
};

// An open device node. The enumerations take an index as the ioctls do and return none past
// the end (or on any failure).
class V4L2Device {
 public:
  virtual ~V4L2Device() = default;
  virtual core::Result<V4L2Caps> queryCap() = 0;
  virtual std::optional<uint32_t> enumFormat(uint32_t index) = 0;
  virtual std::optional<V4L2FrameSize> enumFrameSize(uint32_t pixelFormat, uint32_t index) = 0;
  virtual std::optional<V4L2FrameInterval> enumFrameInterval(uint32_t pixelFormat, uint32_t width,
                                                             uint32_t height, uint32_t index) = 0;
};

// Opens a device node; a failure to open is a path error with the errno (EACCES when the user
// may not use the node).
using V4L2Opener =
    std::function<core::Result<std::unique_ptr<V4L2Device>>(const std::string& path)>;
// The kernel's devices: open(2) read-write, non-blocking, close-on-exec; a character device only.
core::Result<std::unique_ptr<V4L2Device>> openV4L2Device(const std::string& path);

// True when the node itself captures video by streaming (metadata nodes do not).
bool capturesVideo(const V4L2Caps& caps);

// A capture mode: ffmpeg's -input_format name, the size and the frame rate as text ("30",
// "30000/1001").
struct V4L2Mode {
  std::string inputFormat;
  uint32_t width = 0, height = 0;
  std::string rate;
};
// The best mode of the device: MJPEG or YUYV before the other formats ffmpeg reads, then the
// largest picture up to 1920x1080, then the highest rate above 0 and at most 240, then MJPEG
// before YUYV. None when no format, size and rate fit.
std::optional<V4L2Mode> chooseV4L2Mode(V4L2Device& device);

struct V4L2Options {
  std::string sysfsRoot = "/sys/class/video4linux";
  std::string devDir = "/dev";
  V4L2Opener open = openV4L2Device;
};

// The capture devices of this computer, over the V4L2 layer of `options`. Const methods may be
// called from any task at once; each call opens its own descriptors.
class LocalCameraDevices {
 public:
  explicit LocalCameraDevices(V4L2Options options = {});

  // The capture nodes named "video<N>" under the sysfs root, ordered by name. A missing root is
  // an empty list. Fails with kLocalCameraUnavailable when the root cannot be read, when the
  // context ends, or when nothing was listed because a node could not be opened for lack of
  // permission (so the user sees a problem rather than an empty list).
  core::Result<std::vector<LocalCamera>> LocalCameras(const core::Context& ctx) const;

  // ffmpeg's input for "device-camera:<ID>": the device with that ID and its best mode, as
  // "-f", "v4l2", "-input_format", F, "-video_size", "WxH", "-framerate", R, "-i", node.
  // Any failure is kLocalCameraUnavailable.
  core::Result<std::vector<std::string>> localCameraInput(const core::Context& ctx,
                                                          const std::string& source) const;

 private:
  V4L2Options options_;
};

// Points the media manager's capture-device hooks (listing and input) at `devices`.
void attachLocalCameras(MediaOptions& options, std::shared_ptr<const LocalCameraDevices> devices);

}  // namespace zederez::media

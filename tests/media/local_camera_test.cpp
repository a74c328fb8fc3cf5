// Capture devices: the V4L2 listing against a sysfs tree and fake nodes (metadata nodes, name
// clashes, renumbering, permissions), the choice of a capture mode, the macOS listing and probe
// texts, and a device camera decoded through the media manager.
#include "media/local_camera.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "core/digest.h"
#include "diagnostics/diagnostics.h"
#include "fake_ffmpeg.h"
#include "fake_v4l2.h"
#include "media/media.h"

namespace zederez::media {
namespace {

using namespace std::chrono_literals;
using testing::captureNode;
using testing::discrete;
using testing::FakeFormat;
using testing::FakeNode;
using testing::FakeSize;
using testing::FakeV4L2;
using testing::metadataNode;
using Args = std::vector<std::string>;

// SHA-256 of the names, as the workspace has stored them.
const std::string kC920 = "HD Pro Webcam C920";
// The ids are written out instead of computed, so a change in how they are derived fails here.
// Such a change would leave every stored device-camera source pointing at no device.
const std::string kC920ID = "86a58694c6808f8644184443415b314470ae64fed80a7616abf81573b26c1336";
const std::string kBuiltIn = "Integrated Camera: Integrated C";
const std::string kBuiltInID = "fdaad653787d4e3174bef71c73b54666ac9f35450ca8d8e17d5aeecebedb5fea";

// Leaves the input out, because node numbers may change between listings while id and name must
// not.
std::vector<std::pair<std::string, std::string>> idsAndNames(const std::vector<LocalCamera>& l) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const LocalCamera& c : l) out.emplace_back(c.ID, c.Name);
  return out;
}

bool isLocalCameraError(const core::Error& e) {
  return core::is(e, diagnostics::kLocalCameraUnavailable);
}

TEST(LocalCameraListing, CaptureNodesListOnceByNameAndSurviveRenumbering) {
  // The webcam's metadata node carries the same name as its capture node. It has to be dropped
  // before names are compared, or the webcam would look like two devices of one name and be left
  // out.
  FakeV4L2 v4l2({captureNode("video0", kC920), metadataNode("video1", kC920),
                 captureNode("video2", kBuiltIn)});
  LocalCameraDevices devices(v4l2.options());
  auto ctx = core::Context::background();

  auto first = devices.LocalCameras(ctx);
  ASSERT_TRUE(first.ok()) << first.error().text();
  ASSERT_EQ(first->size(), 2u);
  EXPECT_EQ(idsAndNames(*first), (std::vector<std::pair<std::string, std::string>>{
                                     {kC920ID, kC920}, {kBuiltInID, kBuiltIn}}));
  // The order does not come from node numbers: in the second listing the webcam is still first
  // although it sits on video5 and the built-in camera on video4.
  EXPECT_EQ((*first)[0].input, "/dev/video0");
  EXPECT_EQ((*first)[1].input, "/dev/video2");
  EXPECT_EQ(v4l2.opens("/dev/v4l-subdev0"), 0) << "only video nodes are opened";

  // Plugged in the other way round after a restart: new node numbers, the same cameras.
  v4l2.set({captureNode("video4", kBuiltIn), captureNode("video5", kC920),
            metadataNode("video6", kC920)});
  auto second = devices.LocalCameras(ctx);
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(idsAndNames(*second), idsAndNames(*first));
  EXPECT_EQ((*second)[0].input, "/dev/video5");
  EXPECT_EQ((*second)[1].input, "/dev/video4");
  // The camera that the workspace stored follows its device to the new node.
  auto input = devices.localCameraInput(ctx, "device-camera:" + kC920ID);
  ASSERT_TRUE(input.ok());
  // The node is the last argument, right after -i.
  EXPECT_EQ(input->back(), "/dev/video5");
}

TEST(LocalCameraListing, TwoDevicesOfOneNameAreBothLeftOut) {
  // The id is derived from the name alone, so two webcams of one model would share it and a stored
  // source could open either one. Both are dropped, each with its metadata node, and the built-in
  // camera is unaffected.
  FakeV4L2 v4l2({captureNode("video0", kC920), metadataNode("video1", kC920),
                 captureNode("video2", kC920), metadataNode("video3", kC920),
                 captureNode("video4", kBuiltIn)});
  LocalCameraDevices devices(v4l2.options());
  auto ctx = core::Context::background();
  auto list = devices.LocalCameras(ctx);
  ASSERT_TRUE(list.ok());
  EXPECT_EQ(idsAndNames(*list),
            (std::vector<std::pair<std::string, std::string>>{{kBuiltInID, kBuiltIn}}));
  // Resolving a source follows the same rule as listing: an ambiguous name fails instead of
  // picking the first match.
  EXPECT_TRUE(
      isLocalCameraError(devices.localCameraInput(ctx, "device-camera:" + kC920ID).error()));
}

TEST(LocalCameraListing, PermissionsAndMissingDevices) {
  auto ctx = core::Context::background();
  {
    // No V4L2 devices at all (no sysfs class): an empty list, not an error.
    V4L2Options missing;
    missing.sysfsRoot = "/nonexistent/video4linux";
    LocalCameraDevices none(missing);
    auto list = none.LocalCameras(ctx);
    ASSERT_TRUE(list.ok());
    EXPECT_TRUE(list->empty());
  }
  FakeNode denied = captureNode("video0", kC920);
  // The fake node fails to open with EACCES, which the two blocks below use first alone and then
  // beside a readable node.
  denied.openErrno = EACCES;
  {
    // Every node refused: the user is not in group "video"; say so instead of listing nothing.
    FakeV4L2 v4l2({denied});
    LocalCameraDevices devices(v4l2.options());
    auto list = devices.LocalCameras(ctx);
    ASSERT_FALSE(list.ok());
    EXPECT_TRUE(isLocalCameraError(list.error()));
  }
  {
    // One node refused, another listed: the list.
    FakeV4L2 v4l2({denied, captureNode("video2", kBuiltIn)});
    LocalCameraDevices devices(v4l2.options());
    auto list = devices.LocalCameras(ctx);
    ASSERT_TRUE(list.ok());
    EXPECT_EQ(idsAndNames(*list),
              (std::vector<std::pair<std::string, std::string>>{{kBuiltInID, kBuiltIn}}));
  }
  {
    // A node that vanished between sysfs and /dev is skipped; a cancelled listing fails.
    FakeNode gone = captureNode("video0", kC920);
    // ENOENT differs from EACCES in its outcome: even when the only node has vanished, the result
    // is an empty list and not an error.
    gone.openErrno = ENOENT;
    FakeV4L2 v4l2({gone});
    LocalCameraDevices devices(v4l2.options());
    auto list = devices.LocalCameras(ctx);
    ASSERT_TRUE(list.ok());
    EXPECT_TRUE(list->empty());
    // The context is cancelled before the call. The same devices have just given an empty list, so
    // the error can only come from the cancellation.
    auto [cancelled, cancel] = core::withCancel(ctx);
    cancel();
    EXPECT_TRUE(isLocalCameraError(devices.LocalCameras(cancelled).error()));
  }
}

TEST(LocalCameraInput, SourcesThatNameNoUsableDeviceFail) {
  FakeNode noModes = captureNode("video2", kBuiltIn);
  // GREY replaces the default formats, so this node captures video but offers no mode that can be
  // chosen.
  noModes.formats = {{fourcc("GREY"), {discrete(640, 480, {{1, 30}})}}};
  FakeV4L2 v4l2({captureNode("video0", kC920), metadataNode("video1", kC920), noModes});
  LocalCameraDevices devices(v4l2.options());
  auto ctx = core::Context::background();
  // Shows first that the webcam's source works with these devices, so the failures below come from
  // the source text or from the device it names.
  ASSERT_TRUE(devices.localCameraInput(ctx, "device-camera:" + kC920ID).ok());
  // A source is the exact prefix followed by 64 lower-case hex digits of an attached device with a
  // usable mode. Each entry breaks one of these conditions, and all of them must give the same
  // local-camera error.
  for (const std::string& source : {
           "device-camera:" + kBuiltInID,            // no format ffmpeg is asked to read
           "device-camera:" + std::string(64, 'a'),  // not attached
           "device-camera:" + kC920ID.substr(1),     // 63 digits
           "device-camera:" + std::string(64, 'A'),  // upper case
           "device-camera:" + kC920ID + "0",         // 65 digits
           "device:" + kC920ID,                      // another prefix
           std::string("/dev/video0"),
       }) {
    auto r = devices.localCameraInput(ctx, source);
    ASSERT_FALSE(r.ok()) << source;
    EXPECT_TRUE(isLocalCameraError(r.error())) << source;
  }
}

// Compares the chosen mode for many format lists. Picture size within 1920x1080 decides first,
// then the frame rate, then MJPEG before YUYV; other formats count only when neither of those two
// is offered.
TEST(LocalCameraInput, ModeChoice) {
  const uint32_t mjpg = fourcc("MJPG"), yuyv = fourcc("YUYV");
  // Intervals are seconds per frame as a fraction, so the rate is the inverse: {1, 30} is 30
  // frames per second and {1001, 30000} becomes 30000/1001. A range of sizes is written as
  // minimum, maximum and step for the width, then the same for the height.
  struct Case {
    const char* name;
    std::vector<FakeFormat> formats;
    std::string want;  // "format WxH rate", or "" for none
  };
  // Two cases worked through. Widths from 100 in steps of 300 reach 1900 (100 + 6 * 300) before
  // passing 1920, and heights from 50 in steps of 100 reach 1050 (50 + 10 * 100) before passing
  // 1080, so the result is 1900x1050. In the skipped-rates case the intervals 1/300, 0/30 and 1/0
  // leave 1920x1080 without a rate, so 1280x720 at exactly 240 wins. A discrete rate above 240 is
  // dropped, while a continuous range that goes beyond it is capped at 240.
  const std::vector<Case> cases = {
      {"largest size up to 1920x1080 wins",
       {{mjpg,
         {discrete(640, 480, {{1, 30}}), discrete(1920, 1080, {{1, 30}, {1, 24}, {1, 5}}),
          discrete(2304, 1536, {{1, 2}}), discrete(1280, 720, {{1, 60}})}},
        {yuyv, {discrete(640, 480, {{1, 30}})}}},
       "mjpeg 1920x1080 30"},
      {"a larger YUYV picture beats a faster smaller MJPEG one",
       {{mjpg, {discrete(1280, 720, {{1, 60}})}}, {yuyv, {discrete(1920, 1080, {{1, 5}})}}},
       "yuyv422 1920x1080 5"},
      {"same size: the faster rate",
       {{yuyv, {discrete(1280, 720, {{1, 10}})}}, {mjpg, {discrete(1280, 720, {{1, 30}})}}},
       "mjpeg 1280x720 30"},
      {"same size and rate: MJPEG before YUYV",
       {{yuyv, {discrete(1280, 720, {{1, 30}})}}, {mjpg, {discrete(1280, 720, {{1, 30}})}}},
       "mjpeg 1280x720 30"},
      {"rates above 240 and empty fractions are skipped",
       {{mjpg,
         {discrete(1920, 1080, {{1, 300}, {0, 30}, {1, 0}}), discrete(1280, 720, {{1, 240}})}}},
       "mjpeg 1280x720 240"},
      {"a fractional rate stays exact",
       {{yuyv, {discrete(640, 480, {{1001, 30000}, {2, 15}})}}},
       "yuyv422 640x480 30000/1001"},
      {"an interval of 2/15 s is 15/2 frames per second",
       {{yuyv, {discrete(640, 480, {{2, 15}})}}},
       "yuyv422 640x480 15/2"},
      {"stepwise sizes: the largest step inside the bound; a range over 240 asks for 240",
       {{mjpg, {FakeSize{{16, 4096, 16, 16, 2160, 8}, {{{1, 1000}, {1, 1}}}}}}},
       "mjpeg 1920x1080 240"},
      {"stepwise sizes off the grid round down",
       {{yuyv, {FakeSize{{100, 3000, 300, 50, 1200, 100}, {{{1, 30}, {1, 1}}}}}}},
       "yuyv422 1900x1050 30"},
      {"a size with no interval is no mode",
       {{mjpg, {discrete(1920, 1080, {})}}, {yuyv, {discrete(320, 240, {{1, 30}})}}},
       "yuyv422 320x240 30"},
      {"the other formats only without MJPEG and YUYV",
       {{fourcc("NV12"), {discrete(1920, 1080, {{1, 30}})}},
        {yuyv, {discrete(320, 240, {{1, 15}})}}},
       "yuyv422 320x240 15"},
      {"H.264 alone", {{fourcc("H264"), {discrete(1920, 1080, {{1, 30}})}}}, "h264 1920x1080 30"},
      {"only sizes above the bound", {{mjpg, {discrete(3840, 2160, {{1, 30}})}}}, ""},
      {"an unknown format", {{fourcc("GREY"), {discrete(640, 480, {{1, 30}})}}}, ""},
      {"no formats", {}, ""},
  };
  for (const Case& c : cases) {
    FakeNode n = captureNode("video0", kC920);
    n.formats = c.formats;
    testing::FakeV4L2Device dev(n);
    std::optional<V4L2Mode> m = chooseV4L2Mode(dev);
    // Joins the mode into one string, with the empty string for no mode, so a failure prints both
    // sides in readable form.
    const std::string got = m ? m->inputFormat + " " + std::to_string(m->width) + "x" +
                                    std::to_string(m->height) + " " + m->rate
                              : "";
    EXPECT_EQ(got, c.want) << c.name;
  }
}

TEST(LocalCameraInput, ArgumentsNameTheModeAndTheNode) {
  FakeNode n = captureNode("video3", kC920);
  // YUYV comes first in the device's own order, yet the larger MJPG picture must be taken, so the
  // arguments show the chosen mode and not the first one.
  n.formats = {{fourcc("YUYV"), {discrete(640, 480, {{1, 30}})}},
               {fourcc("MJPG"), {discrete(1920, 1080, {{1, 30}})}}};
  FakeV4L2 v4l2({n});
  LocalCameraDevices devices(v4l2.options());
  auto args = devices.localCameraInput(core::Context::background(), "device-camera:" + kC920ID);
  ASSERT_TRUE(args.ok());
  // The order matters to ffmpeg: input options apply to the next -i, so format, size and rate have
  // to stand before the node.
  EXPECT_EQ(*args, (Args{"-f", "v4l2", "-input_format", "mjpeg", "-video_size", "1920x1080",
                         "-framerate", "30", "-i", "/dev/video3"}));
}

TEST(LocalCameraCaps, TheNodeCapabilitiesDecide) {
  struct Case {
    uint32_t capabilities, deviceCaps;
    bool want;
  };
  // When the device-caps bit is set, the node's own capabilities decide and those of the whole
  // device are ignored. That is how a webcam's metadata node is told apart from its capture node,
  // since both report the same device capabilities. The last case has capture on the device but
  // only streaming on the node, so it is refused.
  const std::vector<Case> cases = {
      {testing::kUVCCapabilities, testing::kUVCCaptureNode, true},
      {testing::kUVCCapabilities, testing::kUVCMetadataNode, false},
      // Without per-node capabilities the device's own count.
      {kV4L2CapVideoCapture | kV4L2CapStreaming, 0, true},
      {kV4L2CapVideoCapture, 0, false},  // no streaming I/O, which ffmpeg needs
      {kV4L2CapDeviceCaps | kV4L2CapVideoCapture | kV4L2CapStreaming, kV4L2CapStreaming, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(capturesVideo(V4L2Caps{"x", c.capabilities, c.deviceCaps}), c.want)
        << std::hex << c.capabilities << " " << c.deviceCaps;
  }
}

// ---- macOS texts

std::vector<std::tuple<std::string, std::string, std::string>> listed(std::string_view text) {
  // Turns each camera into a tuple of id, name and input, so whole listings can be compared and
  // printed by the test framework.
  std::vector<std::tuple<std::string, std::string, std::string>> out;
  for (const LocalCamera& c : parseLocalCameras("darwin", text)) {
    out.emplace_back(c.ID, c.Name, c.input);
  }
  return out;
}

TEST(AppleListing, Cases) {
  using Listed = std::vector<std::tuple<std::string, std::string, std::string>>;
  // Builds an expected entry, with the id computed from the name just as for Linux devices. In the
  // input, the part before the colon is the video index and none asks for no audio device.
  auto dev = [](const std::string& name, const std::string& input) {
    return std::tuple{core::sha256Hex(name), name, input};
  };
  // ffmpeg puts its own bracketed prefix on every line, so the device index is in the second pair
  // of brackets and not the first.
  const std::string header = "[AVFoundation indev @ 0x7f8b1c004080] AVFoundation video devices:\n";
  const std::string audio =
      "[AVFoundation indev @ 0x7f8b1c004080] AVFoundation audio devices:\n"
      "[AVFoundation indev @ 0x7f8b1c004080] [0] MacBook Pro Microphone\n";
  struct Case {
    const char* name;
    std::string text;
    Listed want;
  };
  // The input keeps ffmpeg's index, not the position in the result: with the screen at index 1
  // skipped, the USB camera is still 2:none. Lines count only between the video and the audio
  // header, which keeps the microphone at index 0 from being taken for a camera.
  const std::vector<Case> cases = {
      {"screen capture is skipped",
       header +
           "[AVFoundation indev @ 0x7f8b1c004080] [0] Built-in Camera\n"
           "[AVFoundation indev @ 0x7f8b1c004080] [1] Capture screen 0\n"
           "[AVFoundation indev @ 0x7f8b1c004080] [2] USB Camera\n" +
           audio + "dummy: Input/output error\n",
       {dev("Built-in Camera", "0:none"), dev("USB Camera", "2:none")}},
      {"the logging prefix is skipped",
       header + "[AVFoundation indev @ 0x7fa] [0] Desk Camera\n",
       {dev("Desk Camera", "0:none")}},
      {"two devices of one name are both left out",
       header + "[x] [0] USB Camera\n[x] [1] Desk Camera\n[x] [2] USB Camera\n",
       {dev("Desk Camera", "1:none")}},
      {"before the video header and after the audio header are no cameras",
       "[x] [5] Early Camera\n" + header + "[x] [0] Desk Camera\n" + audio +
           "[x] [3] Late Camera\n",
       {dev("Desk Camera", "0:none")}},
      {"carriage returns and spaces around a line",
       header + "  [x] [7] Desk Camera  \r\n",
       {dev("Desk Camera", "7:none")}},
      {"no name after the index", header + "[x] [0] \n[x] [1]\n[x] [a] Letters\n", {}},
      {"nothing listed", "", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(listed(c.text), c.want) << c.name;
  // The platform name gates the parser: text that gives a camera for darwin gives nothing for
  // linux.
  EXPECT_TRUE(parseLocalCameras("linux", header + "[x] [0] Desk Camera\n").empty());
  EXPECT_EQ(localCamera("Desk Camera", "Desk Camera", "0:none").ID, core::sha256Hex("Desk Camera"));
}

TEST(AppleProbe, Cases) {
  // ffmpeg lists the supported modes when it refuses a rate, so the probe reads them out of an
  // error message. This opening part also contains a number in parentheses, which must not be
  // taken for a mode.
  const std::string prefix =
      "[avfoundation @ 0x7f9] Selected framerate (0.000000) is not supported "
      "by the device.\n[avfoundation @ 0x7f9] Supported modes:\n";
  struct Case {
    const char* name;
    std::string text;
    Args want;  // empty: the local-camera error
  };
  // The first usable mode in the text wins, even if a later one is larger. Its rate is the upper
  // end of the range, passed on exactly as written: [1.000000 30.000000] gives 30.000000, and .5
  // stays .5. An upper end of 0, one above 240 or one that is no number moves the search to the
  // next mode. The broken case has a space before fps in one mode and no height in the other, so
  // neither matches.
  const std::vector<Case> cases = {
      {"the first mode",
       prefix + "[avfoundation @ 0x7f9]   1280x720@[1.000000 30.000000]fps\n"
                "[avfoundation @ 0x7f9]   640x480@[1.000000 30.000000]fps\n",
       {"-video_size", "1280x720", "-framerate", "30.000000"}},
      {"a maximum of 0 is skipped",
       prefix + "  1920x1080@[0.000000 0.000000]fps\n  640x480@[15.000000 15.000000]fps\n",
       {"-video_size", "640x480", "-framerate", "15.000000"}},
      {"above 240 is skipped; 240 itself is allowed",
       "320x240@[1.000000 240.000001]fps 160x120@[1.000000 240]fps",
       {"-video_size", "160x120", "-framerate", "240"}},
      {"a rate that is no number is skipped",
       "1280x720@[1.0 3.0.0]fps 800x600@[1.0 .5]fps",
       {"-video_size", "800x600", "-framerate", ".5"}},
      {"no modes", prefix + "Input/output error\n", {}},
      {"a broken mode", "1280x720@[1.000000 30.000000] fps 640x@[1 2]fps", {}},
  };
  for (const Case& c : cases) {
    auto r = appleCaptureMode(c.text);
    // No usable mode is an error and not an empty argument list, which would start ffmpeg without
    // a size or rate.
    if (c.want.empty()) {
      ASSERT_FALSE(r.ok()) << c.name;
      EXPECT_TRUE(isLocalCameraError(r.error())) << c.name;
    } else {
      ASSERT_TRUE(r.ok()) << c.name;
      EXPECT_EQ(*r, c.want) << c.name;
    }
  }
}

// ---- through the media manager

TEST(DeviceCamera, StreamsFramesFromItsNodeAndHoldsTheDevice) {
  // The fake ffmpeg keeps producing frames until it is stopped, so cam-1 still holds the device
  // when the second camera asks for it.
  testing::FakeFfmpeg ff(testing::FakeFfmpeg::emitForever());
  FakeV4L2 v4l2({captureNode("video0", kC920), metadataNode("video1", kC920)});
  MediaOptions o;
  o.ffmpeg = ff.path();
  // The hooks go into the options, so this has to come before the options are moved into the
  // manager.
  attachLocalCameras(o, std::make_shared<LocalCameraDevices>(v4l2.options()));
  Media media(std::move(o));
  auto ctx = core::Context::background();

  auto list = media.LocalCameras(ctx);
  ASSERT_TRUE(list.ok());
  ASSERT_EQ(list->size(), 1u);
  // The source is built from the id that the manager lists, so listing and opening are tested as
  // one path.
  const std::string source = "device-camera:" + list->front().ID;
  auto record = [](const char* id) {
    CameraRecord r;
    r.id = id;
    r.source = "device";
    r.enabled = true;
    return r;
  };
  const CameraRecord cam = record("cam-1");
  ASSERT_TRUE(media.Ensure(ctx, cam, source).ok());
  // Ensure can return before the process has started; waiting for the first run makes its
  // arguments available.
  ASSERT_TRUE(ff.awaitRuns(1));
  const Args argv = ff.argv(1);
  const Args want = {"-f",          "v4l2",       "-input_format", "mjpeg",
                     "-video_size", "1280x720",   "-framerate",    "30",
                     "-i",          "/dev/video0"};
  // Looks for the whole input sequence as one unbroken run, so other arguments may come before or
  // after it but not in between.
  EXPECT_NE(std::search(argv.begin(), argv.end(), want.begin(), want.end()), argv.end());
  EXPECT_EQ(std::find(argv.begin(), argv.end(), "-hwaccel"), argv.end()) << "software decoding";

  std::string jpeg;
  // A frame is empty until the first one has been decoded; this waits up to about 5 seconds (500
  // rounds of 10 ms).
  for (int i = 0; i < 500 && jpeg.empty(); ++i) {
    jpeg = media.Frame("cam-1").first;
    if (jpeg.empty()) std::this_thread::sleep_for(10ms);
  }
  // The size is that of the fake program's own picture, so it does not match the 1280x720 asked
  // for above.
  EXPECT_EQ(testing::jpegSize(jpeg), (std::pair{64, 48}));

  // The device is busy while cam-1 reads it: another camera and the editor are refused.
  const CameraRecord second = record("cam-2");
  EXPECT_TRUE(isLocalCameraError(media.Ensure(ctx, second, source)));
  EXPECT_TRUE(isLocalCameraError(media.EditorFrame(ctx, source).error()));
  // Counted before cam-1 is released, so the wait below can only be met by a new process, the one
  // started for cam-2.
  const int runs = ff.runs();
  // Once cam-1 lets go, cam-2 may have it.
  media.ForgetCamera("cam-1");
  ASSERT_TRUE(media.Ensure(ctx, second, source).ok());
  EXPECT_TRUE(ff.awaitRuns(runs + 1));
}

TEST(DeviceCamera, WithoutTheHooksDevicesAreUnavailable) {
  // Without attachLocalCameras the options have no device hooks. Listing and opening must then
  // report the local-camera error and not crash or return an empty list.
  Media media(MediaOptions{});
  auto ctx = core::Context::background();
  EXPECT_TRUE(isLocalCameraError(media.LocalCameras(ctx).error()));
  EXPECT_TRUE(isLocalCameraError(media.localCameraInput(ctx, "device-camera:" + kC920ID).error()));
}

}  // namespace
}  // namespace zederez::media

// Decoding: observation settings, ffmpeg's arguments, the hardware table, the JPEG splitter, the
// decoding task's attempts and watchdog, and the media manager's stream table.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <mutex>
#include <random>

#include "core/log.h"
#include "core/process.h"
#include "core/text.h"
#include "diagnostics/diagnostics.h"
#include "fake_ffmpeg.h"
#include "media/media.h"
#include "media/media_decode.h"
#include "support/certs.h"
#include "support/test_server.h"

namespace zederez::media {
namespace {

using namespace std::chrono_literals;
using testing::FakeFfmpeg;
using testing::makeJPEG;
using Args = std::vector<std::string>;

MediaOptions options(const std::string& ffmpeg, RelayControl* relay = nullptr) {
  MediaOptions o;
  o.ffmpeg = ffmpeg;
  o.relay = relay;
  return o;
}

DecodeEnv decodeEnv(std::string hwaccel, std::string os, LocalCameraInputs* media = nullptr) {
  DecodeEnv e;
  e.hwaccel = std::move(hwaccel);
  e.os = std::move(os);
  e.media = media;
  return e;
}

const std::string kScale640 =
    "scale=w='min(iw,640)':h='min(ih,640)':force_original_aspect_ratio=decrease:"
    "force_divisible_by=2";

TEST(Observation, DefaultsValidationAndFilter) {
  ObservationSettings unset;
  EXPECT_EQ(unset.filter(), "fps=1," + kScale640);
  ObservationSettings s;
  ASSERT_TRUE(unset.normalise(s).ok());
  EXPECT_EQ(s, (ObservationSettings{20, 1, 640}));

  struct Case {
    ObservationSettings in;
    bool valid;
    const char* filter;
  } cases[] = {
      {{5, 0.25, 320}, true, "fps=1,scale=w='min(iw,320)':h='min(ih,320)'"},
      {{60, 0.5, 1280}, true, "fps=1,scale=w='min(iw,1280)'"},
      {{30, 2, 0}, true, "fps=2"},
      {{30, 1, 960}, true, "fps=1,scale=w='min(iw,960)'"},
      {{30, 1.5, 640}, false, ""},
      {{30, 1, 800}, false, ""},
      {{4, 1, 640}, false, ""},
      {{61, 1, 640}, false, ""},
      {{-1, 1, 640}, false, ""},
      {{20, 0, 640}, false, ""},
  };
  for (const Case& c : cases) {
    ObservationSettings out;
    core::Error err = c.in.normalise(out);
    EXPECT_EQ(err.ok(), c.valid) << c.in.DurationSeconds << " " << c.in.FPS << " " << c.in.MaxEdge;
    if (!c.valid) {
      EXPECT_TRUE(err.sameAs(kInvalidObservation));
    } else {
      EXPECT_TRUE(out.filter().starts_with(c.filter)) << out.filter();
    }
  }
  EXPECT_EQ((ObservationSettings{30, 2, 0}).filter(), "fps=2");
}

TEST(DecodeArgs, ExactVectors) {
  auto ctx = core::Context::background();
  // An RTSP camera, read from the relay, unset settings, software decoding.
  auto rtsp = parseInputSource("rtsp://zederez-stream:pw@127.0.0.1:18554/cam-1");
  ASSERT_TRUE(rtsp.ok());
  EXPECT_EQ(
      decodeArgs(*(*rtsp)->Input(ctx, nullptr), (*rtsp)->Prefilter(), "", ObservationSettings{}),
      (Args{"-hide_banner", "-loglevel", "error", "-rtsp_transport", "tcp", "-i",
            "rtsp://zederez-stream:pw@127.0.0.1:18554/cam-1", "-an", "-vf", "fps=1," + kScale640,
            "-q:v", "6", "-f", "image2pipe", "-vcodec", "mjpeg", "pipe:1"}));
  // An MJPEG camera with FPS 2 and MaxEdge 0: no credentials anywhere in the vector.
  auto mjpeg = parseInputSource("http://admin:secret@10.0.0.9/video");
  ASSERT_TRUE(mjpeg.ok());
  Args mj = decodeArgs(*(*mjpeg)->Input(ctx, nullptr), (*mjpeg)->Prefilter(), "",
                       ObservationSettings{30, 2, 0});
  EXPECT_EQ(mj, (Args{"-hide_banner",
                      "-loglevel",
                      "error",
                      "-protocol_whitelist",
                      "pipe",
                      "-probesize",
                      "32",
                      "-analyzeduration",
                      "0",
                      "-fpsprobesize",
                      "0",
                      "-f",
                      "mpjpeg",
                      "-i",
                      "pipe:0",
                      "-an",
                      "-vf",
                      "setpts=(RTCTIME-RTCSTART)/(TB*1000000),fps=2",
                      "-q:v",
                      "6",
                      "-f",
                      "image2pipe",
                      "-vcodec",
                      "mjpeg",
                      "pipe:1"}));
  // Hardware decoders come right after the log options.
  Args hw = decodeArgs({"-i", "x"}, "", "vaapi", ObservationSettings{30, 2, 0});
  EXPECT_EQ(
      Args(hw.begin() + 3, hw.begin() + 10),
      (Args{"-xerror", "-hwaccel", "vaapi", "-hwaccel_device", "/dev/dri/renderD128", "-i", "x"}));
  Args cuda = decodeArgs({"-i", "x"}, "", "cuda", ObservationSettings{30, 2, 0});
  EXPECT_EQ(Args(cuda.begin() + 3, cuda.begin() + 8),
            (Args{"-xerror", "-hwaccel", "cuda", "-i", "x"}));
}

TEST(DecoderBackend, Table) {
  struct Case {
    const char* setting;
    const char* os;
    bool render;
    const char* want;
  } cases[] = {
      {"", "darwin", true, ""},
      {"none", "darwin", true, ""},
      {"software", "linux", true, ""},
      {"nvdec", "linux", true, ""},
      {" AUTO ", "darwin", false, "videotoolbox"},
      {"auto", "windows", false, "d3d11va"},
      {"auto", "linux", true, "vaapi"},
      {"auto", "linux", false, ""},
      {"auto", "freebsd", true, ""},
      {"videotoolbox", "darwin", false, "videotoolbox"},
      {"VideoToolbox", "linux", true, ""},
      {"cuda", "linux", false, "cuda"},
      {"QSV", "darwin", false, "qsv"},
      {"vaapi", "linux", false, "vaapi"},
      {"d3d11va", "linux", false, "d3d11va"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(decoderBackend(c.setting, c.os, c.render), c.want)
        << "'" << c.setting << "' " << c.os << " " << c.render;
  }
}

// ---- readJPEGs ----

// Serves `data` in pieces of the given sizes (cycled), then kEndOfStream.
ReadFn pieces(const std::string& data, std::vector<size_t> sizes) {
  auto pos = std::make_shared<size_t>(0);
  auto turn = std::make_shared<size_t>(0);
  return [data, sizes, pos, turn](char* buf, size_t n) -> core::Result<size_t> {
    if (*pos >= data.size()) return kEndOfStream;
    size_t want = std::min({n, sizes[(*turn)++ % sizes.size()], data.size() - *pos});
    std::memcpy(buf, data.data() + *pos, want);
    *pos += want;
    return want;
  };
}

TEST(ReadJPEGs, SplitsAtEveryBytePosition) {
  std::string a = makeJPEG(16, 16, 1), b = makeJPEG(24, 8, 2);
  std::string stream = std::string("garbage\xff\x00\xff", 10) + a + "\r\n--frame\r\n\xff" + b;
  // Every split point of the stream into two reads, one of them at every byte of both markers.
  for (size_t cut = 1; cut < stream.size(); ++cut) {
    std::vector<std::string> got;
    core::Error err = readJPEGs(pieces(stream, {cut, stream.size()}),
                                [&](std::string&& j) { got.push_back(std::move(j)); });
    EXPECT_TRUE(err.sameAs(kEndOfStream));
    ASSERT_EQ(got.size(), 2u) << "cut " << cut;
    EXPECT_EQ(got[0], a) << "cut " << cut;
    EXPECT_EQ(got[1], b) << "cut " << cut;
  }
  // One byte at a time.
  std::vector<std::string> got;
  (void)readJPEGs(pieces(stream, {1}), [&](std::string&& j) { got.push_back(j); });
  EXPECT_EQ(got, (std::vector<std::string>{a, b}));
  // Random piece sizes over many images.
  std::mt19937 rng(7);
  std::string many;
  std::vector<std::string> want;
  for (int i = 0; i < 20; ++i) {
    want.push_back(makeJPEG(8 + i, 8, i));
    many += "--b\r\n" + want.back();
  }
  std::vector<size_t> sizes;
  for (int i = 0; i < 50; ++i) sizes.push_back(1 + rng() % 700);
  got.clear();
  (void)readJPEGs(pieces(many, sizes), [&](std::string&& j) { got.push_back(j); });
  EXPECT_EQ(got, want);
}

TEST(ReadJPEGs, ReaderErrorsAndUnfinishedImages) {
  core::Error boom = core::Error::New("boom");
  int calls = 0;
  std::string a = makeJPEG(8, 8);
  std::vector<std::string> got;
  core::Error err = readJPEGs(
      [&](char* buf, size_t) -> core::Result<size_t> {
        if (calls++ == 0) {
          std::memcpy(buf, a.data(), a.size());
          return a.size();
        }
        return boom;
      },
      [&](std::string&& j) { got.push_back(j); });
  EXPECT_TRUE(err.sameAs(boom));
  EXPECT_EQ(got.size(), 1u);
  // A start marker that never ends gives nothing.
  got.clear();
  err = readJPEGs(pieces(std::string("\xff\xd8\xff\xd8 no end", 12), {5}),
                  [&](std::string&& j) { got.push_back(j); });
  EXPECT_TRUE(err.sameAs(kEndOfStream));
  EXPECT_TRUE(got.empty());
}

TEST(ReadJPEGs, OversizedImageFailsWithoutGrowing) {
  size_t served = 0;
  size_t largest = 0;
  core::Error err = readJPEGs(
      [&](char* buf, size_t n) -> core::Result<size_t> {
        largest = std::max(largest, n);
        std::memset(buf, 0x11, n);
        if (served == 0) {
          buf[0] = '\xff';
          buf[1] = '\xd8';
        }
        served += n;
        if (served > (64u << 20)) return kEndOfStream;  // never reached when bounded
        return n;
      },
      [](std::string&&) { FAIL() << "no image expected"; });
  EXPECT_TRUE(err.sameAs(kOversizedImage));
  EXPECT_GT(served, kMaxImageBytes);
  EXPECT_LE(served, kMaxImageBytes + largest);
  // Garbage without any start marker is never kept, however long.
  served = 0;
  err = readJPEGs(
      [&](char* buf, size_t n) -> core::Result<size_t> {
        if (served > (24u << 20)) return kEndOfStream;
        std::memset(buf, 0x22, n);
        served += n;
        return n;
      },
      [](std::string&&) {});
  EXPECT_TRUE(err.sameAs(kEndOfStream));
}

// ---- the decoding task ----

class DecodeTask : public ::testing::Test {
 protected:
  void start(const FakeFfmpeg& ff, const std::string& source, DecodeEnv env = {}) {
    env.ffmpeg = ff.path();
    env_ = env;
    stream.observation = ObservationSettings{}.withDefaults();
    auto [sctx, cancel] = core::withCancel(root);
    stream.cancel = std::move(cancel);
    stream.task =
        std::thread([this, sctx = sctx, source] { decodeStream(sctx, stream, source, env_); });
  }
  // Moves the fake clock one second at a time, letting the tasks run in between.
  void advance(int seconds) {
    for (int i = 0; i < seconds; ++i) {
      clock.advance(1s);
      std::this_thread::sleep_for(15ms);
    }
  }
  // Moves the fake clock a second at a time until `cond` holds; false after `maxSeconds`.
  bool advanceUntil(const std::function<bool()>& cond, int maxSeconds) {
    for (int i = 0; i <= maxSeconds; ++i) {
      for (int spin = 0; spin < 5; ++spin) {
        if (cond()) return true;
        std::this_thread::sleep_for(10ms);
      }
      clock.advance(1s);
    }
    return cond();
  }
  bool awaitFrame(std::chrono::milliseconds limit = 10s) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (stream.frameTime() == core::WallTime{}) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(10ms);
    }
    return true;
  }
  void TearDown() override { stream.stop(); }

  core::FakeClock clock;
  core::Context root = core::Context::background(clock);
  DecodeEnv env_;
  Stream stream;
};

TEST_F(DecodeTask, StoresFramesAndRestartsAnEndedDecoderAfterTwoSeconds) {
  FakeFfmpeg ff("cat \"$DIR/frame.jpg\"; exit 0");
  start(ff, "mock");
  ASSERT_TRUE(awaitFrame());
  auto [jpeg, at] = stream.frameAfter(core::WallTime{});
  EXPECT_EQ(jpeg, makeJPEG(64, 48));
  EXPECT_EQ(at, clock.now());
  EXPECT_EQ(stream.decoderName(), "software");
  ASSERT_TRUE(clock.awaitTimers(1));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(ff.runs(), 1);  // waiting out the 2-second pause
  EXPECT_TRUE(advanceUntil([&] { return ff.runs() >= 2; }, 5));
  EXPECT_EQ(ff.argv(1), (Args{"-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i",
                              "testsrc2=size=640x360", "-an", "-vf", "fps=1," + kScale640, "-q:v",
                              "6", "-f", "image2pipe", "-vcodec", "mjpeg", "pipe:1"}));
}

TEST_F(DecodeTask, WatchdogRestartsAStreamThatStopsSending) {
  FakeFfmpeg ff(FakeFfmpeg::emitOnceThenStall());
  start(ff, "mock");
  ASSERT_TRUE(awaitFrame());
  advance(14);
  EXPECT_EQ(ff.runs(), 1);
  // Past 15 s of silence, then the 2-second pause.
  EXPECT_TRUE(advanceUntil([&] { return ff.runs() >= 2; }, 30));
}

TEST_F(DecodeTask, WatchdogWaitsTwentySecondsForTheFirstFrame) {
  FakeFfmpeg ff(FakeFfmpeg::stallSilently());
  start(ff, "mock");
  ASSERT_TRUE(ff.awaitRuns(1));
  advance(19);
  EXPECT_EQ(ff.runs(), 1);
  EXPECT_TRUE(advanceUntil([&] { return ff.runs() >= 2; }, 30));
}

TEST_F(DecodeTask, FailingHardwareDecoderFallsBackToSoftwareAtOnce) {
  std::mutex mu;
  std::vector<std::string> lines;
  core::setLogSink([&](std::string_view l) {
    std::lock_guard lock(mu);
    lines.emplace_back(l);
  });
  FakeFfmpeg ff(FakeFfmpeg::failAtOnce());
  start(ff, "mock", decodeEnv("auto", "darwin"));
  EXPECT_TRUE(ff.awaitRuns(2));  // no pause between the two
  stream.stop();
  core::setLogSink(nullptr);
  Args first = ff.argv(1), second = ff.argv(2);
  EXPECT_EQ(Args(first.begin() + 3, first.begin() + 6),
            (Args{"-xerror", "-hwaccel", "videotoolbox"}));
  EXPECT_EQ(std::count(second.begin(), second.end(), "-hwaccel"), 0);
  EXPECT_EQ(second[3], "-f");
  std::lock_guard lock(mu);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].find("Zederez decoder: videotoolbox unavailable or interrupted; using "
                            "software") != std::string::npos)
      << lines[0];
}

TEST_F(DecodeTask, HardwareSourcesDecodeInSoftwareAndSetupFailuresRetry) {
  FakeFfmpeg ff(FakeFfmpeg::emitForever());
  std::atomic<int> asked{0};
  MediaOptions o = options(ff.path());
  o.localCameraInput = [&](const core::Context&, const std::string&) {
    if (asked++ == 0) return core::Result<Args>(diagnostics::kLocalCameraUnavailable);
    return core::Result<Args>(Args{"-f", "v4l2", "-i", "/dev/video7"});
  };
  Media devices(o);
  start(ff, "device-camera:" + std::string(64, 'a'), decodeEnv("cuda", "linux", &devices));
  auto end = std::chrono::steady_clock::now() + 5s;
  while (asked == 0 && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(5ms);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(ff.runs(), 0);  // the device was not available: pause and try again
  ASSERT_TRUE(advanceUntil([&] { return ff.runs() >= 1; }, 10));
  ASSERT_TRUE(awaitFrame());
  EXPECT_EQ(stream.decoderName(), "software");
  Args a = ff.argv(1);
  EXPECT_EQ(std::count(a.begin(), a.end(), "-hwaccel"), 0);
  EXPECT_EQ(Args(a.begin() + 3, a.begin() + 7), (Args{"-f", "v4l2", "-i", "/dev/video7"}));
}

// ---- the media manager ----

struct FakeRelay : RelayControl {
  std::mutex mu;
  std::vector<std::string> calls;  // guarded by mu
  bool missingPath = false;
  core::Error api(const core::Context&, const std::string& method, const std::string& path,
                  const std::optional<std::string>& body) override {
    std::lock_guard lock(mu);
    calls.push_back(method + " " + path + (body ? " " + *body : ""));
    if (method == "GET" && missingPath) return core::Error::New("media configuration failed (404)");
    return {};
  }
  std::string relayURL(const std::string& path) const override {
    return "rtsp://zederez-stream:pw@127.0.0.1:18554/" + path;
  }
  void startTestPublisher(const core::Context&, const std::string& url) override {
    std::lock_guard lock(mu);
    calls.push_back("publish " + url);
  }
  std::vector<std::string> take() {
    std::lock_guard lock(mu);
    return std::exchange(calls, {});
  }
};

class MediaManager : public ::testing::Test {
 protected:
  CameraRecord camera(std::string id, std::string kind = "network") {
    return CameraRecord{.id = std::move(id),
                        .revision = 3,
                        .integration = "",
                        .source = kind,
                        .enabled = true,
                        .observation = {}};
  }
  core::Context ctx = core::Context::background();
  FakeFfmpeg ff{FakeFfmpeg::emitForever()};
  FakeRelay relay;
  Media media{options(ff.path(), &relay)};
};

TEST_F(MediaManager, RelayedCameraDecodesFromTheRelayWithTheExactArguments) {
  const std::string src = "rtsp://admin:secret@10.0.0.5/live";
  ASSERT_TRUE(media.Ensure(ctx, camera("cam-1"), src).ok());
  EXPECT_EQ(relay.take(),
            (Args{"DELETE /v3/config/paths/delete/cam-1",
                  R"(POST /v3/config/paths/add/cam-1 {"rtspTransport":"tcp","source":")" + src +
                      R"("})"}));
  ASSERT_TRUE(ff.awaitRuns(1));
  EXPECT_EQ(ff.argv(1), (Args{"-hide_banner", "-loglevel", "error", "-rtsp_transport", "tcp", "-i",
                              "rtsp://zederez-stream:pw@127.0.0.1:18554/cam-1", "-an", "-vf",
                              "fps=1," + kScale640, "-q:v", "6", "-f", "image2pipe", "-vcodec",
                              "mjpeg", "pipe:1"}));

  // The same again: one decoder; the path is probed and, once lost, added again.
  ASSERT_TRUE(media.Ensure(ctx, camera("cam-1"), src).ok());
  EXPECT_EQ(relay.take(), (Args{"GET /v3/config/paths/get/cam-1"}));
  relay.missingPath = true;
  ASSERT_TRUE(media.Ensure(ctx, camera("cam-1"), src).ok());
  auto calls = relay.take();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_TRUE(calls[1].starts_with("POST /v3/config/paths/add/cam-1 "));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(ff.runs(), 1);

  // Only MaxEdge changes: the decoder restarts.
  auto changed = camera("cam-1");
  changed.observation = {20, 1, 320};
  ASSERT_TRUE(media.Ensure(ctx, changed, src).ok());
  ASSERT_TRUE(ff.awaitRuns(2));
  EXPECT_NE(std::find(ff.argv(2).begin(), ff.argv(2).end(),
                      "fps=1,scale=w='min(iw,320)':h='min(ih,320)':force_original_aspect_ratio="
                      "decrease:force_divisible_by=2"),
            ff.argv(2).end());

  media.Reconcile({});
  EXPECT_EQ(relay.take().back(), "DELETE /v3/config/paths/delete/cam-1");
  EXPECT_EQ(media.FrameTime("cam-1"), core::WallTime{});
}

TEST_F(MediaManager, RestoringAfterARelayRestartAddsTheMissingPathsOfRunningStreams) {
  const std::string src = "rtsp://admin:secret@10.0.0.5/live";
  ASSERT_TRUE(media.Ensure(ctx, camera("cam-1"), src).ok());
  ASSERT_TRUE(ff.awaitRuns(1));
  relay.take();

  relay.missingPath = true;  // a replacement relay knows no path
  media.RestoreRelayPaths(ctx);
  EXPECT_EQ(relay.take(),
            (Args{"GET /v3/config/paths/get/cam-1",
                  R"(POST /v3/config/paths/add/cam-1 {"rtspTransport":"tcp","source":")" + src +
                      R"("})"}))
      << "with the stream's own configuration";
  relay.missingPath = false;
  media.RestoreRelayPaths(ctx);
  EXPECT_EQ(relay.take(), (Args{"GET /v3/config/paths/get/cam-1"})) << "a path still there stays";
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(ff.runs(), 1) << "the decoder kept running";
}

TEST_F(MediaManager, FramesAfterATime) {
  FakeFfmpeg once(FakeFfmpeg::emitOnceThenStall());
  Media media{options(once.path(), &relay)};
  auto [none, zero] = media.Frame("nobody");
  EXPECT_TRUE(none.empty());
  EXPECT_EQ(zero, core::WallTime{});
  ASSERT_TRUE(media.Ensure(ctx, camera("cam-1", "mock"), "mock").ok());
  EXPECT_EQ(relay.take().back(), "publish rtsp://zederez-stream:pw@127.0.0.1:18554/cam-1");
  auto end = std::chrono::steady_clock::now() + 10s;
  while (media.FrameTime("cam-1") == core::WallTime{} && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(10ms);
  }
  auto [jpeg, at] = media.Frame("cam-1");
  ASSERT_FALSE(jpeg.empty());
  EXPECT_EQ(jpeg, makeJPEG(64, 48));
  EXPECT_EQ(at, media.FrameTime("cam-1"));
  // Strictly later only: asking with the newest time gives no bytes and that time.
  auto [noBytes, t] = media.FrameAfter("cam-1", at);
  EXPECT_TRUE(noBytes.empty());
  EXPECT_EQ(t, at);
  auto [copy, t2] = media.FrameAfter("cam-1", at - 1ms);
  EXPECT_EQ(copy, jpeg);
  EXPECT_EQ(t2, at);
  EXPECT_EQ(media.FrameDecoder("cam-1"), "software");

  struct Stamps : PatrolStamps {
    std::optional<PatrolStamp> lastPatrol(const std::string& id) const override {
      if (id == "cam-1") return PatrolStamp{3, core::fromUnixMillis(1767225600123), 7};
      if (id == "cam-2") return PatrolStamp{2, core::fromUnixMillis(1767225600999), 9};
      return std::nullopt;
    }
  } stamps;
  auto off = camera("cam-3");
  off.enabled = false;
  auto health = media.cameraHealth({camera("cam-2"), off, camera("cam-1")}, &stamps);
  ASSERT_EQ(health.size(), 2u);
  EXPECT_EQ(health[0].cameraId, "cam-2");
  EXPECT_EQ(health[0].lastFrame, 0);
  EXPECT_EQ(health[0].agentPatrolAt, 0);  // stamp of another revision
  EXPECT_EQ(health[0].contextRevision, 3);
  EXPECT_EQ(health[1].cameraId, "cam-1");
  EXPECT_GT(health[1].lastFrame, 0);
  EXPECT_EQ(health[1].agentPatrolAt, 1767225600123);
  EXPECT_EQ(health[1].agentEpoch, 7);
  EXPECT_EQ(health[1].error, "");
}

TEST_F(MediaManager, EnsureRefusals) {
  auto integrated = camera("cam-1");
  integrated.integration = "vendor";
  EXPECT_TRUE(media.Ensure(ctx, integrated, "mock").sameAs(kIntegrationUnavailable));

  auto bad = camera("cam-1");
  bad.observation = {20, 1.5, 640};
  EXPECT_TRUE(media.Ensure(ctx, bad, "mock").sameAs(kInvalidObservation));
  EXPECT_TRUE(media.Ensure(ctx, camera("cam-1"), "ftp://x/").sameAs(diagnostics::kCameraAddress));

  const std::string dev = "device-camera:" + std::string(64, 'd');
  // Kind and source must agree (device source exactly for a "device" camera).
  EXPECT_TRUE(media.Ensure(ctx, camera("cam-1"), dev).sameAs(diagnostics::kLocalCameraUnavailable));
  EXPECT_TRUE(media.Ensure(ctx, camera("cam-1", "device"), "rtsp://10.0.0.5/x")
                  .sameAs(diagnostics::kLocalCameraUnavailable));
  // One reader per capture device.
  ASSERT_TRUE(media.Ensure(ctx, camera("cam-1", "device"), dev).ok());
  EXPECT_TRUE(media.Ensure(ctx, camera("cam-2", "device"), dev)
                  .sameAs(diagnostics::kLocalCameraUnavailable));
  EXPECT_TRUE(media.Ensure(ctx, camera("cam-1", "device"), dev).ok());  // itself: fine
  // A mismatch on a running camera stops its stream.
  EXPECT_FALSE(media.Ensure(ctx, camera("cam-1", "network"), dev).ok());
  EXPECT_TRUE(media.Ensure(ctx, camera("cam-2", "device"), dev).ok());
  media.ForgetCamera("cam-2");
  EXPECT_TRUE(media.Ensure(ctx, camera("cam-1", "device"), dev).ok());

  Media noRelay(options(ff.path()));
  EXPECT_TRUE(noRelay.Ensure(ctx, camera("cam-1"), "rtsp://10.0.0.5/x").sameAs(kRelayUnavailable));
}

TEST_F(MediaManager, EditorFrameReadsNetworkCamerasThroughATemporaryRelayPath) {
  FakeFfmpeg one("cat \"$DIR/frame.jpg\"; exit 0");
  Media media{options(one.path(), &relay)};
  auto jpeg = media.EditorFrame(ctx, "rtsp://admin:secret@10.0.0.5/live");
  ASSERT_TRUE(jpeg.ok()) << jpeg.error().text();
  EXPECT_EQ(*jpeg, makeJPEG(64, 48));
  auto calls = relay.take();
  ASSERT_EQ(calls.size(), 2u);
  const std::string add = "POST /v3/config/paths/add/preview_";
  ASSERT_TRUE(calls[0].starts_with(add));
  std::string name = calls[0].substr(add.size() - 8, 8 + 36);
  EXPECT_TRUE(calls[0].ends_with(
      R"( {"rtspTransport":"tcp","source":"rtsp://admin:secret@10.0.0.5/live","sourceOnDemand":true})"));
  EXPECT_EQ(calls[1], "DELETE /v3/config/paths/delete/" + name);
  Args argv = one.argv(1);
  EXPECT_EQ(argv,
            (Args{"-hide_banner", "-loglevel", "error", "-rtsp_transport", "tcp", "-i",
                  "rtsp://zederez-stream:pw@127.0.0.1:18554/" + name, "-an", "-frames:v", "1",
                  "-vf", "scale=640:640:force_original_aspect_ratio=decrease:force_divisible_by=2",
                  "-q:v", "6", "-f", "image2pipe", "-vcodec", "mjpeg", "pipe:1"}));
  for (const auto& a : argv) EXPECT_EQ(a.find("secret"), std::string::npos);

  // The path is removed on failures too.
  FakeFfmpeg fails(FakeFfmpeg::failAtOnce());
  Media failing{options(fails.path(), &relay)};
  EXPECT_TRUE(failing.EditorFrame(ctx, "rtsp://10.0.0.5/live")
                  .error()
                  .sameAs(diagnostics::kCameraUnavailable));
  calls = relay.take();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_TRUE(calls[1].starts_with("DELETE /v3/config/paths/delete/preview_"));
}

TEST_F(MediaManager, EditorFrameChecksRTSPSCertificatesBeforeTheRelay) {
  auto cert = test::makeSelfSigned({.dnsNames = {"localhost"}, .ipAddresses = {"127.0.0.1"}});
  test::TestServer camera(
      test::TestServerOptions{
          .address = "127.0.0.1", .tls = true, .certPem = cert.certPem, .keyPem = cert.keyPem},
      [](const test::TestRequest&) { return test::TestResponse{}; });
  FakeFfmpeg one("cat \"$DIR/frame.jpg\"; exit 0");
  Media media{options(one.path(), &relay)};
  const std::string addr = "rtsps://127.0.0.1:" + std::to_string(camera.port()) + "/cam";
  ASSERT_TRUE(media.EditorFrame(ctx, addr + "#tls-sha256=" + cert.sha256Hex()).ok());
  auto calls = relay.take();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_NE(
      calls[0].find(R"("sourceFingerprint":")" + cert.sha256Hex() + R"(","sourceOnDemand":true)"),
      std::string::npos);
  auto changed = media.EditorFrame(ctx, addr + "#tls-sha256=" + std::string(64, 'a'));
  ASSERT_FALSE(changed.ok());
  EXPECT_TRUE(changed.error().sameAs(diagnostics::kCameraCertificateChanged));
  auto untrusted = media.EditorFrame(ctx, addr);
  ASSERT_FALSE(untrusted.ok());
  EXPECT_TRUE(untrusted.error().sameAs(diagnostics::kCameraCertificateUntrusted));
  EXPECT_TRUE(relay.take().empty());
}

// ---- single frames, with the real ffmpeg ----

TEST(EditorFrame, TestPatternGivesOneBoundedJPEG) {
  if (!core::lookPath(ffmpegProgram())) GTEST_SKIP() << "ffmpeg is not installed";
  Media media(options(ffmpegProgram()));
  auto ctx = core::Context::background();
  auto jpeg = media.EditorFrame(ctx, "mock");
  ASSERT_TRUE(jpeg.ok()) << jpeg.error().text();
  auto [w, h] = testing::jpegSize(*jpeg);
  EXPECT_EQ(w, 640);
  EXPECT_EQ(h, 360);
  EXPECT_TRUE(jpeg->ends_with("\xff\xd9"));

  auto missing = media.EditorFrame(ctx, "device-camera:" + std::string(64, 'e'));
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(missing.error().sameAs(diagnostics::kLocalCameraUnavailable));
}

TEST(EditorFrame, FailingDecoderGivesTheUnavailableError) {
  FakeFfmpeg ff(FakeFfmpeg::failAtOnce());
  Media media(options(ff.path()));
  auto r = media.EditorFrame(core::Context::background(), "mock");
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().sameAs(diagnostics::kCameraUnavailable));
  FakeFfmpeg empty("exit 0");
  Media media2(options(empty.path()));
  EXPECT_TRUE(media2.EditorFrame(core::Context::background(), "mock")
                  .error()
                  .sameAs(diagnostics::kCameraUnavailable));
}

}  // namespace
}  // namespace zederez::media

// MJPEG cameras on test hosts: authentication, refusals, redirects, pinning, and decoding with
// the real ffmpeg.
#include "camera_host.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>

#include "core/files.h"
#include "core/log.h"
#include "core/text.h"
#include "diagnostics/diagnostics.h"
#include "fake_ffmpeg.h"
#include "media/media.h"
#include "media/mjpeg.h"
#include "support/test_server.h"

namespace zederez::media {
namespace {

using namespace std::chrono_literals;
using testing::CameraProcess;
using Args = std::vector<std::string>;

// Reads from the stream until `n` bytes came or it ends.
std::string readSome(ByteStream& s, size_t n) {
  std::string out;
  char buf[8192];
  while (out.size() < n) {
    auto r = s.read(buf, sizeof buf);
    if (!r.ok()) break;
    out.append(buf, *r);
  }
  return out;
}

core::Error openError(const std::string& url) {
  auto src = parseNetworkSource(url);
  if (!src.ok()) return src.error();
  auto feed = src->openMJPEG(core::Context::background());
  if (feed.ok()) {
    (*feed)->close();
    return {};
  }
  return feed.error();
}

TEST(CameraHost, AuthenticatedStreamsOpen) {
  ZEDEREZ_NEED_TEST_HOST(host);
  struct Case {
    Args flags;
    const char* answered;
  } cases[] = {
      {{"--auth", "digest", "--algorithm", "MD5", "--qop", "auth"}, "digest"},
      {{"--auth", "digest", "--algorithm", "SHA-256", "--qop", "auth"}, "digest"},
      {{"--auth", "digest", "--algorithm", "MD5-sess", "--qop", "none"}, "digest"},
      {{"--auth", "digest", "--algorithm", "MD5", "--qop", "none"}, "digest"},
      {{"--auth", "digest", "--also-basic"}, "digest"},
      {{"--auth", "basic"}, "basic"},
  };
  for (const Case& c : cases) {
    Args flags = c.flags;
    flags.insert(flags.end(), {"--user", "cam user", "--pass", "pa:ss\"w"});
    CameraProcess cam(*host, flags);
    std::string url = cam.url("cam%20user:pa%3Ass%22w") + "/video?profile=1";
    auto src = parseNetworkSource(url);
    ASSERT_TRUE(src.ok());
    auto feed = src->openMJPEG(core::Context::background());
    ASSERT_TRUE(feed.ok()) << c.flags[1] << " " << feed.error().text();
    std::string bytes = readSome(**feed, 20000);
    (*feed)->close();
    EXPECT_NE(bytes.find("--frame\r\nContent-Type: image/jpeg"), std::string::npos);
    EXPECT_NE(bytes.find("\xff\xd8"), std::string::npos);
    EXPECT_EQ(cam.requests(), (Args{"GET /video?profile=1 auth=none",
                                    std::string("GET /video?profile=1 auth=") + c.answered}))
        << c.flags[1] << " " << c.flags.size();
  }
}

TEST(CameraHost, CredentialRefusals) {
  ZEDEREZ_NEED_TEST_HOST(host);
  {
    CameraProcess cam(*host, {"--auth", "digest"});
    // Wrong password: one answer, a second 401, the credentials error.
    core::Error err = openError(cam.url("u:wrong") + "/video");
    EXPECT_TRUE(err.sameAs(diagnostics::kCameraCredentials)) << err.text();
    EXPECT_EQ(diagnostics::diagnosticCode(err), "camera_credentials");
    EXPECT_EQ(cam.requests(), (Args{"GET /video auth=none", "GET /video auth=bad"}));
    // No credentials in the address: refused at once.
    EXPECT_TRUE(openError(cam.url() + "/video").sameAs(diagnostics::kCameraCredentials));
    EXPECT_EQ(cam.requests().size(), 3u);
  }
  {
    // Only auth-int offered: cannot be answered, no second request.
    CameraProcess cam(*host, {"--auth", "digest", "--qop", "auth-int"});
    EXPECT_TRUE(openError(cam.url("u:p") + "/video").sameAs(diagnostics::kCameraCredentials));
    EXPECT_EQ(cam.requests(), (Args{"GET /video auth=none"}));
  }
  {
    CameraProcess cam(*host, {"--content-type", "image/jpeg"});
    core::Error err = openError(cam.url() + "/video");
    EXPECT_TRUE(err.sameAs(diagnostics::kCameraNotMJPEG)) << err.text();
    EXPECT_EQ(err.text(), "This address is not a multipart MJPEG stream.");
    EXPECT_TRUE(openError(cam.url() + "/missing").sameAs(diagnostics::kCameraUnavailable));
  }
}

TEST(CameraHost, Redirects) {
  ZEDEREZ_NEED_TEST_HOST(host);
  {
    CameraProcess cam(*host, {"--redirects", "3"});
    EXPECT_TRUE(openError(cam.url() + "/video").ok());
    EXPECT_EQ(cam.requests(), (Args{"GET /video auth=none", "GET /video/hop1 auth=none",
                                    "GET /video/hop2 auth=none", "GET /video/hop3 auth=none"}));
  }
  {
    CameraProcess cam(*host, {"--redirects", "4"});
    EXPECT_TRUE(openError(cam.url() + "/video").sameAs(diagnostics::kCameraRedirect));
    EXPECT_EQ(cam.requests().size(), 4u);  // the fourth redirect is not followed
  }
  {
    // Digest then a same-host redirect: the answer is computed for the final address.
    CameraProcess cam(*host, {"--redirects", "1", "--auth", "digest"});
    EXPECT_TRUE(openError(cam.url("u:p") + "/video").ok());
    EXPECT_EQ(cam.requests(), (Args{"GET /video auth=none", "GET /video/hop1 auth=none",
                                    "GET /video/hop1 auth=digest"}));
  }
  CameraProcess target(*host, {});
  for (const std::string& to :
       {"http://" + host->localAddress() + ":" + std::to_string(target.port()) + "/video",
        target.url("", "https") + "/video",
        "http://u:p@" + host->address() + ":" + std::to_string(target.port()) + "/video"}) {
    CameraProcess cam(*host, {"--redirect-to", to});
    core::Error err = openError(cam.url() + "/video");
    EXPECT_TRUE(err.sameAs(diagnostics::kCameraRedirect)) << err.text();
    EXPECT_EQ(cam.requests().size(), 1u);
  }
  EXPECT_TRUE(target.requests().empty());

  // A fragment in the new address does not make a same-host redirect another place.
  std::unique_ptr<test::TestServer> fragmented;
  std::string location;
  host->inside([&] {
    fragmented = std::make_unique<test::TestServer>(
        test::TestServerOptions{
            .address = host->address(), .tls = false, .certPem = "", .keyPem = ""},
        [&](const test::TestRequest& r) {
          if (r.target == "/video") {
            return test::TestResponse{.status = 302, .headers = {{"Location", location}}};
          }
          return test::TestResponse{
              .status = 200,
              .headers = {{"Content-Type", "multipart/x-mixed-replace; boundary=b"}},
              .body = "--b\r\n\r\n"};
        });
  });
  const std::string base = "http://" + host->address() + ":" + std::to_string(fragmented->port());
  for (const std::string& to :
       {std::string("/mjpeg#part"), base + "/mjpeg#tls-sha256=" + std::string(64, 'a')}) {
    location = to;
    core::Error err = openError(base + "/video");
    EXPECT_TRUE(err.ok()) << to << ": " << err.text();
  }
  fragmented->stop();
}

TEST(CameraHost, DestinationsOnThisComputerAreRefusedBeforeAnyRequest) {
  ZEDEREZ_NEED_TEST_HOST(host);
  // A server on our own end of the link: an address of this computer.
  test::TestServer own(
      test::TestServerOptions{
          .address = host->localAddress(), .tls = false, .certPem = "", .keyPem = ""},
      [](const test::TestRequest&) { return test::TestResponse{}; });
  std::string port = std::to_string(own.port());
  for (const std::string& url :
       {"http://u:p@" + host->localAddress() + ":" + port + "/video",
        "http://127.0.0.1:" + port + "/video", "http://localhost:" + port + "/video",
        "http://[::ffff:127.0.0.1]:" + port + "/video", "http://169.254.10.10:" + port + "/v"}) {
    core::Error err = openError(url);
    EXPECT_TRUE(err.sameAs(diagnostics::kCameraDestinationBlocked)) << err.text();
  }
  EXPECT_EQ(own.connections(), 0u);
  // The same server moved onto the test host is reachable.
  std::unique_ptr<test::TestServer> there;
  host->inside([&] {
    there = std::make_unique<test::TestServer>(
        test::TestServerOptions{
            .address = host->address(), .tls = false, .certPem = "", .keyPem = ""},
        [](const test::TestRequest&) {
          return test::TestResponse{
              .status = 200,
              .headers = {{"Content-Type", "multipart/x-mixed-replace;boundary=\"b\""}},
              .body = "--b\r\n\r\n"};
        });
  });
  EXPECT_TRUE(
      openError("http://" + host->address() + ":" + std::to_string(there->port()) + "/").ok());
  EXPECT_EQ(there->requests().size(), 1u);
  EXPECT_EQ(there->requests()[0].header("Accept-Encoding"), "");
}

TEST(CameraHost, SilentCameraFailsAfterFifteenSecondsOfWaitingForHeaders) {
  ZEDEREZ_NEED_TEST_HOST(host);
  std::unique_ptr<test::TestServer> silent;
  host->inside([&] {
    silent = std::make_unique<test::TestServer>(
        test::TestServerOptions{
            .address = host->address(), .tls = false, .certPem = "", .keyPem = ""},
        [](const test::TestRequest&) { return test::TestResponse{.delay = 600s}; });
  });
  core::FakeClock clock;
  auto ctx = core::Context::background(clock);
  auto src = parseNetworkSource("http://" + host->address() + ":" + std::to_string(silent->port()) +
                                "/video");
  std::atomic<bool> done{false};
  core::Error err;
  std::thread opener([&] {
    auto feed = src->openMJPEG(ctx);
    if (!feed.ok()) err = feed.error();
    done = true;
  });
  auto waitRequest = std::chrono::steady_clock::now() + 10s;
  while (silent->requests().empty() && std::chrono::steady_clock::now() < waitRequest) {
    std::this_thread::sleep_for(10ms);
  }
  for (int s = 0; s < 14; ++s) {
    clock.advance(1s);
    std::this_thread::sleep_for(5ms);
  }
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(done);
  clock.advance(2s);
  opener.join();
  EXPECT_TRUE(err.sameAs(diagnostics::kCameraUnavailable)) << err.text();
  silent->stop();
}

// The fifteen seconds end with the head: a camera that answers at once and sends its first frame
// later opens, and one that answers with a single JPEG is told apart at once.
TEST(CameraHost, HeaderLimitEndsWhenTheHeadArrivesNotTheFirstFrame) {
  ZEDEREZ_NEED_TEST_HOST(host);
  std::atomic<bool> release{false};
  std::unique_ptr<test::TestServer> late;
  host->inside([&] {
    late = std::make_unique<test::TestServer>(
        test::TestServerOptions{.address = host->address()}, [&](const test::TestRequest& r) {
          test::TestResponse resp;
          resp.headers = {{"Content-Type", r.target == "/jpeg"
                                               ? "image/jpeg"
                                               : "multipart/x-mixed-replace; boundary=frame"}};
          resp.stream = [&](test::ChunkWriter& w) {
            while (!release && w.sleep(10ms)) {
            }
            w.write("--frame\r\nContent-Type: image/jpeg\r\n\r\nJPEG\r\n");
          };
          return resp;
        });
  });
  const std::string base = "http://" + host->address() + ":" + std::to_string(late->port());
  for (const std::string path : {"/video", "/jpeg"}) {
    SCOPED_TRACE(path);
    core::FakeClock clock;
    auto ctx = core::Context::background(clock);
    auto src = parseNetworkSource(base + path);
    ASSERT_TRUE(src.ok());
    std::atomic<bool> done{false};
    core::Result<FeedStream> feed = core::Error::New("not opened");
    std::thread opener([&] {
      feed = src->openMJPEG(ctx);
      done = true;
    });
    // The head is out; the first frame comes 17 s later.
    auto waitRequest = std::chrono::steady_clock::now() + 10s;
    while (late->requests().size() < (path == "/video" ? 1u : 2u) &&
           std::chrono::steady_clock::now() < waitRequest) {
      std::this_thread::sleep_for(10ms);
    }
    std::this_thread::sleep_for(200ms);
    clock.advance(17s);
    opener.join();
    if (path == "/video") {
      ASSERT_TRUE(feed.ok()) << feed.error().text();
      release = true;
      EXPECT_NE(readSome(**feed, 40).find("JPEG"), std::string::npos);
      (*feed)->close();
    } else {
      ASSERT_FALSE(feed.ok());
      EXPECT_TRUE(feed.error().sameAs(diagnostics::kCameraNotMJPEG)) << feed.error().text();
    }
  }
  late->stop();
}

// A resolver that never answers: the name look-up of the camera dialer ends with the caller's
// deadline (as the context's error), not with the resolver's own time-outs.
TEST(CameraHost, NameLookUpEndsWithTheCallersDeadline) {
  if (std::string why = test::netnsUnavailableReason(); !why.empty()) GTEST_SKIP() << why;
  auto net = test::TestNetwork::create(1);
  ASSERT_TRUE(net.ok()) << net.error().text();
  // The DNS server on the host reads queries and answers none.
  int silent = -1;
  (*net)->host(0).inside([&] {
    silent = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(53);
    inet_pton(AF_INET, (*net)->hostAddress(0).c_str(), &a.sin_addr);
    ASSERT_EQ(::bind(silent, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  });
  ASSERT_GE(silent, 0);
  // Processes of the client namespace see /etc/netns/NAME/resolv.conf as /etc/resolv.conf.
  const std::string etc = "/etc/netns/" + (*net)->client().name();
  ASSERT_TRUE(core::makeDirs(etc, 0755).ok());
  struct Cleanup {
    std::string etc;
    int fd;
    ~Cleanup() {
      (void)core::removeAll(etc);
      ::close(fd);
    }
  } cleanup{etc, silent};
  ASSERT_TRUE(core::writeFileAtomic(
                  etc + "/resolv.conf",
                  "nameserver " + (*net)->hostAddress(0) + "\noptions timeout:5 attempts:3\n", 0644)
                  .ok());

  auto out =
      (*net)->client().run(core::Context::background(),
                           {DIAL_PROBE_PATH, "rtsps://camera.zederez-test:322/live", "2000"});
  ASSERT_TRUE(out.ok()) << out.error().text();
  const std::string line = core::trim(out->out);
  const size_t space = line.find(' ');
  ASSERT_NE(space, std::string::npos) << line;
  EXPECT_EQ(line.substr(space + 1), core::kDeadlineExceeded.text());
  EXPECT_LT(std::stol(line.substr(0, space)), 3000) << "held past the deadline: " << line;
  char query[512];
  EXPECT_GT(::recv(silent, query, sizeof query, MSG_DONTWAIT), 0) << "the resolver was not asked";
}

TEST(CameraHost, HTTPSCameraIsPinnedOnFirstUse) {
  ZEDEREZ_NEED_TEST_HOST(host);
  auto ctx = core::Context::background();
  std::string pinned;
  {
    CameraProcess cam(*host, {"--tls", "--auth", "digest"}, 8443);
    std::string url = cam.url("u:p", "https") + "/video";
    EXPECT_TRUE(openError(url).sameAs(diagnostics::kCameraCertificateUntrusted));
    auto p = pinCameraCertificate(ctx, url);
    ASSERT_TRUE(p.ok()) << p.error().text();
    pinned = *p;
    ASSERT_TRUE(pinned.starts_with(url + "#tls-sha256="));
    EXPECT_EQ(pinned.size(), url.size() + 12 + 64);
    EXPECT_TRUE(openError(pinned).ok());
  }
  // Restarted with a new self-signed certificate on the same address.
  CameraProcess cam(*host, {"--tls", "--auth", "digest"}, 8443);
  core::Error err = openError(pinned);
  EXPECT_TRUE(err.sameAs(diagnostics::kCameraCertificateChanged)) << err.text();
  EXPECT_EQ(diagnostics::diagnosticCode(err), "camera_certificate_changed");
  EXPECT_TRUE(
      parseNetworkSource(pinned)->checkTLS(ctx).sameAs(diagnostics::kCameraCertificateChanged));
}

// ---- decoding with the real ffmpeg ----

class CameraDecode : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!core::lookPath(ffmpegProgram())) GTEST_SKIP() << "ffmpeg is not installed";
    core::setLogSink([this](std::string_view l) {
      std::lock_guard lock(mu_);
      log_ += l;
    });
  }
  void TearDown() override { core::setLogSink(nullptr); }
  std::string log() {
    std::lock_guard lock(mu_);
    return log_;
  }
  // A wrapper that records the arguments and runs the real ffmpeg.
  testing::FakeFfmpeg recorder{"exec '" + *core::lookPath(ffmpegProgram()) + "' \"$@\""};

 private:
  std::mutex mu_;
  std::string log_;
};

TEST_F(CameraDecode, DigestCameraDecodesToBoundedJPEGsAboutOnceASecond) {
  ZEDEREZ_NEED_TEST_HOST(host);
  const std::string password = "Vq7-secret-Xz";
  CameraProcess cam(*host, {"--auth", "digest", "--user", "u", "--pass", password, "--fps", "6",
                            "--size", "1280x720"});
  MediaOptions o;
  o.ffmpeg = recorder.path();
  Media media(o);
  auto ctx = core::Context::background();
  CameraRecord rec{.id = "cam-1",
                   .revision = 1,
                   .integration = "",
                   .source = "network",
                   .enabled = true,
                   .observation = {}};
  const std::string source = cam.url("u:" + password) + "/video";
  ASSERT_TRUE(media.Ensure(ctx, rec, source).ok());

  std::vector<core::WallTime> times;
  core::WallTime seen{};
  auto end = std::chrono::steady_clock::now() + 20s;
  while (times.size() < 4 && std::chrono::steady_clock::now() < end) {
    auto [jpeg, at] = media.FrameAfter("cam-1", seen);
    if (!jpeg.empty()) {
      auto [w, h] = testing::jpegSize(jpeg);
      EXPECT_EQ(w, 640);
      EXPECT_EQ(h, 360);
      times.push_back(at);
      seen = at;
    }
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_EQ(times.size(), 4u) << "frames did not keep coming";
  // One frame per second from a 6-frame-per-second camera (loose: scheduling varies).
  auto span = times.back() - times.front();
  EXPECT_GT(span, 1500ms);
  EXPECT_LT(span, 6s);

  Args argv = recorder.argv(1);
  EXPECT_EQ(Args(argv.begin() + 3, argv.begin() + 15),
            (Args{"-protocol_whitelist", "pipe", "-probesize", "32", "-analyzeduration", "0",
                  "-fpsprobesize", "0", "-f", "mpjpeg", "-i", "pipe:0"}));
  for (const auto& a : argv) EXPECT_EQ(a.find(password), std::string::npos);
  EXPECT_EQ(log().find(password), std::string::npos);
  auto health = media.cameraHealth({rec}, nullptr);
  ASSERT_EQ(health.size(), 1u);
  EXPECT_EQ(health[0].lastFrame, core::unixMillis(media.FrameTime("cam-1")));

  // A single frame of the same camera, while it is not running.
  media.Reconcile({});
  auto one = media.EditorFrame(ctx, source);
  ASSERT_TRUE(one.ok()) << one.error().text();
  EXPECT_EQ(testing::jpegSize(*one), (std::pair<int, int>{640, 360}));
  auto refused = media.EditorFrame(ctx, cam.url("u:wrong") + "/video");
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(refused.error().sameAs(diagnostics::kCameraCredentials));
}

TEST_F(CameraDecode, TwoFramesPerSecondUnscaled) {
  ZEDEREZ_NEED_TEST_HOST(host);
  CameraProcess cam(*host, {"--fps", "8", "--size", "320x240"});
  MediaOptions o;
  o.ffmpeg = recorder.path();
  Media media(o);
  CameraRecord rec{.id = "cam-2",
                   .revision = 1,
                   .integration = "custom",
                   .source = "network",
                   .enabled = true,
                   .observation = {30, 2, 0}};
  ASSERT_TRUE(media.Ensure(core::Context::background(), rec, cam.url() + "/video").ok());
  ASSERT_TRUE(recorder.awaitRuns(1));
  EXPECT_EQ(recorder.argv(1), (Args{"-hide_banner",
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
  auto end = std::chrono::steady_clock::now() + 15s;
  std::string jpeg;
  while (jpeg.empty() && std::chrono::steady_clock::now() < end) {
    jpeg = media.Frame("cam-2").first;
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(testing::jpegSize(jpeg), (std::pair<int, int>{320, 240}));
}

}  // namespace
}  // namespace zederez::media

// The relay binary end to end on loopback: ffmpeg publishing and reading, a second relay pulling
// over RTSP and RTSPS, the control API over HTTP, on-demand paths, slow readers, signals.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "core/context.h"
#include "core/encoding.h"
#include "core/http.h"
#include "core/process.h"
#include "core/random.h"
#include "relay/auth.h"
#include "rtsp_test_client.h"
#include "support/certs.h"
#include "support/ports.h"
#include "support/temp_dir.h"

namespace zederez::relay {
namespace {

using namespace std::chrono_literals;
using testing::RtspClient;

core::Context bg() { return core::Context::background(); }

// What a test may vary in a relay's setup. streamIps is the YAML list of addresses the
// zederez-stream user may come from. extraYaml is pasted in as whole lines and must end with a
// newline, since the next key follows it directly.
struct RelayOptions {
  std::string streamIps = "[127.0.0.1]";
  std::string extraYaml{};
  int writeQueueSize = 2048;
  std::map<std::string, std::string> env{};
};

// One running relay with a fresh configuration on free ports.
class RelayProc {
 public:
  // Ports and passwords are picked per instance, so several relays can run side by side in one
  // test, and a password found in a log can be traced to its relay.
  explicit RelayProc(const RelayOptions& o = {})
      : rtspPort(test::freePort()),
        apiPort(test::freePort()),
        apiPass(core::randomHex(16)),
        streamPass(core::randomHex(16)) {
    // The stream is a temporary that closes at the end of the statement, so the file is complete
    // before launch() starts the relay on it. Three users are set up: one for the control API, one
    // that may read and publish, and a viewer that may read but not publish.
    std::ofstream(dir.file("relay.yml"))
        << "logLevel: info\nwriteQueueSize: " << o.writeQueueSize
        << "\nrtspAddress: 127.0.0.1:" << rtspPort
        << "\nrtspTransports: [tcp]\nrtmp: no\nhls: no\nsrt: no\nmoq: no\napi: yes\n"
        << "apiAddress: 127.0.0.1:" << apiPort << "\nwebrtcAddress: 127.0.0.1:" << test::freePort()
        << "\nwebrtcLocalUDPAddress: :0\nwebrtcLocalTCPAddress: :0\n"
        << "webrtcAdditionalHosts: [127.0.0.1]\npaths: {}\n"
        << o.extraYaml << "authMethod: internal\nauthInternalUsers:\n"
        << "  - user: zederez-api\n    pass: " << apiPass
        << "\n    ips: [127.0.0.1]\n    permissions:\n      - action: api\n"
        << "  - user: zederez-stream\n    pass: " << streamPass << "\n    ips: " << o.streamIps
        << "\n    permissions:\n      - action: read\n      - action: publish\n"
        << "  - user: viewer\n    pass: viewerpw\n    permissions:\n      - action: read\n";
    // Kept as a member because restart() launches again and must pass the same environment.
    env_ = o.env;
    launch();
  }
  // Kills the relay outright and starts it again with the same configuration file.
  void restart() {
    // SIGKILL cannot be caught, so the relay gets no chance to close its connections. The wait
    // makes sure the old process is gone before the new one asks for the same ports.
    proc->kill(SIGKILL);
    proc->wait();
    proc.reset();
    launch();
  }
  ~RelayProc() {
    // proc is empty if a restart failed between dropping the old process and storing the new one.
    if (proc) {
      proc->kill(SIGTERM);
      proc->wait();
    }
  }

  // Sends one request with Basic credentials. The password is optional because a default argument
  // cannot name the member apiPass: leaving it out means the right password, while an empty string
  // is sent as it is.
  core::Result<core::HttpResponse> api(const std::string& method, const std::string& path,
                                       const std::string& body = "null",
                                       const std::string& user = "zederez-api",
                                       std::optional<std::string> pass = std::nullopt) {
    core::HttpRequest req{.method = method,
                          .url = "http://127.0.0.1:" + std::to_string(apiPort) + path};
    req.headers = {
        {"Content-Type", "application/json"},
        {"Authorization", "Basic " + core::base64Encode(user + ":" + pass.value_or(apiPass))}};
    req.body = body;
    req.timeout = 5s;
    return core::httpDo(bg(), req);
  }
  int addPath(const std::string& name, const std::string& json) {
    auto r = api("POST", "/v3/config/paths/add/" + name, json);
    // -1 stands for no HTTP answer at all, so it differs from any status a test expects.
    return r.ok() ? r->status : -1;
  }
  // An empty pass selects the relay's own stream password; tests of refusals hand in a wrong one.
  std::string url(const std::string& path, const std::string& pass = "") const {
    return "rtsp://zederez-stream:" + (pass.empty() ? streamPass : pass) +
           "@127.0.0.1:" + std::to_string(rtspPort) + "/" + path;
  }
  // The reader count and readiness of a path in the list ({-1, false} when not listed).
  std::pair<int, bool> readers(const std::string& path) {
    auto r = api("GET", "/v3/paths/list");
    if (!r.ok() || r->status != 200) return {-1, false};
    // Parsing without exceptions gives a discarded value on bad JSON, which is then treated like a
    // path that is not listed.
    auto j = nlohmann::json::parse(r->body, nullptr, false);
    if (j.is_discarded() || !j.contains("items")) return {-1, false};
    for (const auto& item : j["items"]) {
      if (item.value("name", "") == path) {
        return {static_cast<int>(item["readers"].size()), item.value("ready", false)};
      }
    }
    return {-1, false};
  }
  // The log is opened for appending, so after restart() this returns the output of both processes.
  std::string log() const {
    std::ifstream in(dir.file("relay.log"));
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  test::TempDir dir{"relay-test"};
  int rtspPort, apiPort;
  std::string apiPass, streamPass;
  std::optional<core::Process> proc;

 private:
  void launch() {
    core::ProcessSpec spec{.argv = {ZEDEREZ_RELAY_BIN, dir.file("relay.yml")}};
    spec.extraEnv = env_;
    spec.stderrMode = core::Stdio::File;
    spec.stderrFile = dir.file("relay.log");
    // Without append, a restart would wipe what the first process had logged.
    spec.append = true;
    auto p = core::Process::start(bg(), spec);
    if (!p.ok()) throw std::runtime_error("relay did not start");
    proc.emplace(std::move(*p));
    // Up to 100 attempts with 50 ms between them, so about 5 seconds of pauses. A 200 shows more
    // than an open port: the configuration was read and the API user is accepted.
    for (int i = 0; i < 100; ++i) {
      auto r = api("GET", "/v3/paths/list");
      if (r.ok() && r->status == 200) return;
      (void)core::pause(bg(), 50ms);
    }
    throw std::runtime_error("relay API never answered");
  }
  std::map<std::string, std::string> env_;
};

// Polls `cond` every 50 ms for up to `limit`.
template <class F>
bool eventually(F cond, std::chrono::milliseconds limit = 10s) {
  for (auto end = std::chrono::steady_clock::now() + limit;
       std::chrono::steady_clock::now() < end;) {
    if (cond()) return true;
    (void)core::pause(bg(), 50ms);
  }
  // One last look after the deadline, so a condition that became true during the final pause still
  // counts.
  return cond();
}

// ffmpeg publishing a small H.264 test pattern until destroyed.
// With `audio`, a second (AAC) track rides along.
core::Process publish(const std::string& url, bool audio = false) {
  // The -re option paces the source at its own 10 frames a second, like a live camera; without it
  // ffmpeg would send as fast as it can encode.
  core::ProcessSpec spec{.argv = {"ffmpeg", "-hide_banner", "-loglevel", "error", "-re", "-f",
                                  "lavfi", "-i", "testsrc=size=320x240:rate=10"}};
  // The second input has to come before the output options. The trailing -c:a aac is already one
  // of those, so this block sits between the video input and the video encoder settings.
  if (audio) {
    for (const char* a :
         {"-re", "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=8000", "-c:a", "aac"}) {
      spec.argv.emplace_back(a);
    }
  }
  // A key frame at least every 5 frames, half a second at this rate, lets a reader that joins late
  // start decoding soon.
  for (const char* a : {"-c:v", "libx264", "-preset", "ultrafast", "-tune", "zerolatency", "-g",
                        "5", "-f", "rtsp", "-rtsp_transport", "tcp"}) {
    spec.argv.emplace_back(a);
  }
  // ffmpeg takes the last argument as the output, so the address is added after all options.
  spec.argv.push_back(url);
  auto p = core::Process::start(bg(), spec);
  if (!p.ok()) throw std::runtime_error("ffmpeg did not start");
  return std::move(*p);
}

// Images and exit status are kept apart, since ffmpeg can deliver pictures and still end with an
// error. If the run itself gives no result, the defaults stay: no images, not ok.
struct Decoded {
  int images = 0;
  bool ok = false;
  std::string err;
};

// Reads `frames` images from `url` with ffmpeg, giving up after `limit`.
Decoded decode(const std::string& url, int frames, std::chrono::seconds limit = 15s) {
  auto [ctx, cancel] = core::withTimeout(bg(), limit);
  // ffmpeg writes the pictures as JPEG files back to back on its standard output, captured up to
  // 16 MiB.
  auto out =
      core::runCapture(ctx,
                       {.argv = {"ffmpeg", "-hide_banner", "-loglevel", "error", "-rtsp_transport",
                                 "tcp", "-i", url, "-an", "-frames:v", std::to_string(frames), "-f",
                                 "image2pipe", "-vcodec", "mjpeg", "pipe:1"}},
                       16 << 20);
  Decoded d;
  if (!out.ok()) return d;
  d.ok = out->status.ok();
  d.err = out->err;
  // Each JPEG begins with the bytes FF D8 FF, so counting that sequence counts the pictures. The
  // search resumes 3 bytes on, past the marker just found.
  for (size_t i = 0; (i = out->out.find("\xff\xd8\xff", i)) != std::string::npos; i += 3) {
    ++d.images;
  }
  return d;
}

// A publisher path on `relay` with ffmpeg publishing into it, ready to read.
core::Process publishedPath(RelayProc& relay, const std::string& name, bool audio = false) {
  // The configuration starts with no paths, so the path has to be added before ffmpeg can publish
  // to it.
  EXPECT_EQ(relay.addPath(name, R"({"source":"publisher","rtspTransport":"tcp"})"), 200);
  core::Process p = publish(relay.url(name), audio);
  EXPECT_TRUE(eventually([&] { return relay.readers(name).second; })) << "publisher never came";
  // The caller has to hold on to the returned process: the stream ends when it is destroyed.
  return p;
}

TEST(RelayProcess, PublishedStreamReachesReadersUnchanged) {
  RelayProc relay;
  core::Process pub = publishedPath(relay, "mock", true);
  Decoded d = decode(relay.url("mock"), 3);
  EXPECT_TRUE(d.ok);
  EXPECT_GE(d.images, 3);
  // Forwarded as published: both tracks, still H.264 at the publisher's size, and AAC.
  auto probe = core::runCapture(
      bg(),
      {.argv = {"ffprobe", "-v", "error", "-rtsp_transport", "tcp", "-show_entries",
                "stream=codec_name,width,height", "-of", "csv=p=0", relay.url("mock")}},
      1 << 16);
  ASSERT_TRUE(probe.ok());
  // The columns are codec, width and height, and the size is the one publish() asks its test
  // source for, so a stream scaled on the way would not match.
  EXPECT_NE(probe->out.find("h264,320,240\n"), std::string::npos);
  EXPECT_NE(probe->out.find("aac"), std::string::npos);
  // A user limited to read can read but not publish.
  RtspClient c;
  ASSERT_TRUE(c.connect(relay.rtspPort));
  c.setBasic("viewer", "viewerpw");
  EXPECT_EQ(testing::startReading(c, relay.rtspPort, "mock"), 200);
  auto f = c.readFrame(5s);
  ASSERT_TRUE(f);
  // Channel 0 carries the media packets of the first track; 12 bytes is the length of the fixed
  // RTP header.
  EXPECT_EQ(f->channel, 0);
  ASSERT_GE(f->data->size(), 12u);
  EXPECT_EQ(static_cast<uint8_t>((*f->data)[0]) >> 6, 2);  // RTP version 2
  RtspClient p;
  ASSERT_TRUE(p.connect(relay.rtspPort));
  p.setBasic("viewer", "viewerpw");
  auto a = p.request("ANNOUNCE", "rtsp://127.0.0.1/mock", {}, testing::testSdp());
  ASSERT_TRUE(a);
  // The same credentials were accepted for reading just before, so this 401 comes from the missing
  // publish permission and not from the password.
  EXPECT_EQ(a->status, 401);
}

TEST(RelayProcess, ZederezTestPublisherAndSingleFrameGrab) {
  RelayProc relay;
  ASSERT_EQ(relay.addPath("mock", R"({"source":"publisher","rtspTransport":"tcp"})"), 200);
  // The test publisher's arguments exactly as the Zederez runs them.
  auto pub = core::Process::start(bg(), {.argv = {"ffmpeg",
                                                  "-hide_banner",
                                                  "-loglevel",
                                                  "error",
                                                  "-re",
                                                  "-f",
                                                  "lavfi",
                                                  "-i",
                                                  "testsrc2=size=960x540:rate=15",
                                                  "-an",
                                                  "-vf",
                                                  "fps=15,scale=960:-2",
                                                  "-c:v",
                                                  "libx264",
                                                  "-preset",
                                                  "ultrafast",
                                                  "-tune",
                                                  "zerolatency",
                                                  "-profile:v",
                                                  "baseline",
                                                  "-bf",
                                                  "0",
                                                  "-pix_fmt",
                                                  "yuv420p",
                                                  "-g",
                                                  "15",
                                                  "-f",
                                                  "rtsp",
                                                  "-rtsp_transport",
                                                  "tcp",
                                                  relay.url("mock")}});
  ASSERT_TRUE(pub.ok());
  ASSERT_TRUE(eventually([&] { return relay.readers("mock").second; }));
  // The single-frame grab: exactly one JPEG and exit status 0.
  auto [ctx, cancel] = core::withTimeout(bg(), 15s);
  auto grab = core::runCapture(
      ctx,
      {.argv = {"ffmpeg",
                "-hide_banner",
                "-loglevel",
                "error",
                "-rtsp_transport",
                "tcp",
                "-i",
                relay.url("mock"),
                "-an",
                "-frames:v",
                "1",
                "-vf",
                "scale=640:640:force_original_aspect_ratio=decrease:force_divisible_by=2",
                "-q:v",
                "6",
                "-f",
                "image2pipe",
                "-vcodec",
                "mjpeg",
                "pipe:1"}},
      16 << 20);
  ASSERT_TRUE(grab.ok());
  EXPECT_TRUE(grab->status.ok());
  const std::string& jpeg = grab->out;
  // Checked first because the size minus 2 below would wrap around on an empty output.
  ASSERT_GT(jpeg.size(), 4u);
  EXPECT_EQ(jpeg.substr(0, 2), "\xff\xd8");
  EXPECT_EQ(jpeg.substr(jpeg.size() - 2), "\xff\xd9");
  // Starts at offset 2 to skip the picture's own opening marker; another start found later would
  // mean a second picture.
  EXPECT_EQ(jpeg.find("\xff\xd8\xff", 2), std::string::npos);
}

TEST(RelayProcess, WrongPasswordOrForbiddenAddressGets401AndNoData) {
  RelayProc open;
  // zederez-stream may only come from 10.0.0.0/8 here, so loopback is a forbidden address.
  RelayProc fenced({.streamIps = "[10.0.0.0/8]"});
  // The fenced relay gets a path but no publisher, because its address rule would turn away the
  // publishing ffmpeg on loopback as well.
  core::Process pub1 = publishedPath(open, "cam");
  ASSERT_EQ(fenced.addPath("cam", R"({"source":"publisher"})"), 200);

  Decoded wrong = decode(open.url("cam", "not-the-password"), 1);
  EXPECT_FALSE(wrong.ok);
  EXPECT_EQ(wrong.images, 0);
  EXPECT_NE(wrong.err.find("401"), std::string::npos);

  struct Case {
    RelayProc* relay;
    std::string user, pass;
  };
  // Four reasons for refusal: a wrong password, a valid user without read permission, an unknown
  // user, and the right password from a forbidden address. All must look the same to the client.
  const Case cases[] = {{&open, "zederez-stream", "wrong"},
                        {&open, "zederez-api", open.apiPass},  // no read permission
                        {&open, "nobody", ""},
                        {&fenced, "zederez-stream", fenced.streamPass}};
  for (const Case& c : cases) {
    RtspClient client;
    ASSERT_TRUE(client.connect(c.relay->rtspPort));
    client.setBasic(c.user, c.pass);
    auto d = client.request("DESCRIBE", "rtsp://127.0.0.1/cam");
    ASSERT_TRUE(d);
    EXPECT_EQ(d->status, 401) << c.user;
    // A refusal must not carry a description of the stream, but it must carry the challenge that
    // tells a client how to log in.
    EXPECT_TRUE(d->body.empty());
    EXPECT_FALSE(d->headers_named("WWW-Authenticate").empty());
    // SETUP is sent although DESCRIBE was refused, to show that skipping ahead in the sequence
    // does not get round the login.
    auto s = client.request("SETUP", "rtsp://127.0.0.1/cam/trackID=0",
                            {{"Transport", "RTP/AVP/TCP;unicast;interleaved=0-1"}});
    ASSERT_TRUE(s);
    EXPECT_EQ(s->status, 401) << c.user;
    EXPECT_FALSE(client.readFrame(300ms)) << "data after a refusal";
  }
  // The control API refuses the stream user and missing credentials alike.
  auto asStream = open.api("GET", "/v3/paths/list", "null", "zederez-stream", open.streamPass);
  // This password is right for its user, so the 401 shows that stream permissions do not open the
  // control API.
  ASSERT_TRUE(asStream.ok());
  EXPECT_EQ(asStream->status, 401);
  auto badPass = open.api("GET", "/v3/paths/list", "null", "zederez-api", "x");
  ASSERT_TRUE(badPass.ok());
  EXPECT_EQ(badPass->status, 401);
  // By now both passwords have been sent to the relay, in accepted and in refused requests, and
  // neither may turn up in its log.
  EXPECT_EQ(open.log().find(open.streamPass), std::string::npos);
  EXPECT_EQ(open.log().find(open.apiPass), std::string::npos);
}

TEST(RelayProcess, ControlApiOverHttp) {
  RelayProc relay;
  // The source address need not answer: adding a path reports on the configuration, not on the
  // connection.
  EXPECT_EQ(
      relay.addPath("cam-1", R"({"source":"rtsp://u:p@127.0.0.1:1/x","rtspTransport":"tcp"})"),
      200);
  // A name already taken is an error and does not replace the existing path. An unknown key and
  // broken JSON are refused as well.
  EXPECT_EQ(relay.addPath("cam-1", R"({"source":"publisher"})"), 400);
  EXPECT_EQ(relay.addPath("cam-2", R"({"source":"publisher","extra":true})"), 400);
  EXPECT_EQ(relay.addPath("cam-2", "{not json"), 400);
  auto get = relay.api("GET", "/v3/config/paths/get/cam-1");
  ASSERT_TRUE(get.ok());
  EXPECT_EQ(get->status, 200);
  auto j = nlohmann::json::parse(get->body, nullptr, false);
  EXPECT_EQ(j.value("rtspTransport", ""), "tcp");
  // The two refused requests must not have left a half-made cam-2 behind.
  auto missing = relay.api("GET", "/v3/config/paths/get/cam-2");
  ASSERT_TRUE(missing.ok());
  EXPECT_EQ(missing->status, 404);
  // Listed with no readers and not ready, which differs from the -1 that readers() gives once the
  // path is deleted.
  EXPECT_EQ(relay.readers("cam-1"), std::make_pair(0, false));
  auto del = relay.api("DELETE", "/v3/config/paths/delete/cam-1");
  ASSERT_TRUE(del.ok());
  EXPECT_EQ(del->status, 200);
  EXPECT_EQ(relay.readers("cam-1").first, -1);
  auto again = relay.api("DELETE", "/v3/config/paths/delete/cam-1");
  ASSERT_TRUE(again.ok());
  // A repeated delete finds nothing and says so with 404.
  EXPECT_EQ(again->status, 404);
}

TEST(RelayProcess, ReadersOfEmptyPathsAreAnsweredAtOnce) {
  RelayProc relay;
  ASSERT_EQ(relay.addPath("idle", R"({"source":"publisher"})"), 200);
  // The port was free a moment ago and nothing is started on it, so connections to it are expected
  // to be refused.
  int deadPort = test::freePort();
  ASSERT_EQ(relay.addPath("down", R"({"source":"rtsp://127.0.0.1:)" + std::to_string(deadPort) +
                                      R"(/x","rtspTransport":"tcp"})"),
            200);
  struct Case {
    std::string path;
    int status;
  };
  // 404 means the path is not configured. 503 means it is, but there is no stream: no publisher
  // has come, or the source cannot be reached.
  for (const Case& c : {Case{"nothing", 404}, Case{"idle", 503}, Case{"down", 503}}) {
    RtspClient client;
    ASSERT_TRUE(client.connect(relay.rtspPort));
    client.setBasic("zederez-stream", relay.streamPass);
    EXPECT_EQ(testing::startReading(client, relay.rtspPort, c.path), c.status) << c.path;
  }
  // ffmpeg gives up instead of hanging (the bound here is the test's own limit).
  Decoded d = decode(relay.url("idle"), 1, 10s);
  EXPECT_FALSE(d.ok);
  EXPECT_NE(d.err.find("503"), std::string::npos);
}

TEST(RelayProcess, PullsAnotherRelayWithCredentials) {
  RelayProc camera, relay;
  core::Process pub = publishedPath(camera, "cam");
  // The source is the camera relay's own address with user and password in it, so the pulling
  // relay must log in there as a reader. The second path differs just in its password.
  ASSERT_EQ(
      relay.addPath("good", R"({"source":")" + camera.url("cam") + R"(","rtspTransport":"tcp"})"),
      200);
  ASSERT_EQ(relay.addPath("bad", R"({"source":")" + camera.url("cam", "wrong") +
                                     R"(","rtspTransport":"tcp"})"),
            200);
  Decoded d = decode(relay.url("good"), 3);
  EXPECT_TRUE(d.ok);
  EXPECT_GE(d.images, 3);
  EXPECT_TRUE(relay.readers("good").second);
  EXPECT_FALSE(relay.readers("bad").second);
  // The camera saw exactly one reader: the good pull, not the refused one.
  EXPECT_EQ(camera.readers("cam").first, 1);
  // The camera goes away and comes back: the relay reconnects by itself.
  pub.kill();
  // Waits for ffmpeg to be gone, so the camera's stream has really ended before the next check.
  pub.wait();
  EXPECT_TRUE(eventually([&] { return !relay.readers("good").second; }));
  core::Process pub2 = publish(camera.url("cam"));
  // A longer limit than usual, since the pulling relay has to notice the new stream through its
  // own reconnect attempts.
  EXPECT_TRUE(eventually([&] { return relay.readers("good").second; }, 15s));
  EXPECT_GE(decode(relay.url("good"), 2).images, 2);
  // The source address holds the camera's password, so neither connecting, failing nor
  // reconnecting may write it to the log.
  EXPECT_EQ(relay.log().find(camera.streamPass), std::string::npos);
}

// A camera relay serving RTSPS with the given certificate, and a publisher into it.
struct TlsCamera {
  // The initialisers run in the order the members are declared: the key folder and the port must
  // exist before the relay's configuration mentions them, and the relay must run before anything
  // can publish to it.
  explicit TlsCamera(const test::TestCert& cert)
      : tlsPort(test::freePort()),
        relay({.extraYaml =
                   "rtspEncryption: optional\nrtspsAddress: 127.0.0.1:" + std::to_string(tlsPort) +
                   "\nrtspServerKey: " + cert.writeKey(keyDir.file("key.pem")) +
                   "\nrtspServerCert: " + cert.writeCert(keyDir.file("cert.pem")) + "\n"}),
        pub(publishedPath(relay, "cam")) {}
  // The host is left to the caller, so a test can reach the same server under a name its
  // certificate does not cover.
  std::string source(const std::string& host) const {
    return "rtsps://zederez-stream:" + relay.streamPass + "@" + host + ":" +
           std::to_string(tlsPort) + "/cam";
  }
  // Keep this member order. Destruction runs in reverse, so the publisher ends before its relay,
  // and the key folder outlives both.
  test::TempDir keyDir{"relay-keys"};
  int tlsPort;
  RelayProc relay;
  core::Process pub;
};

TEST(RelayProcess, RtspsSelfSignedCameraNeedsTheRightPin) {
  auto cert = test::makeSelfSigned({.ipAddresses = {"127.0.0.1"}});
  TlsCamera camera(cert);
  RelayProc relay;
  // Builds the path's JSON; an empty pin leaves the sourceFingerprint key out altogether, which
  // differs from sending an empty one.
  auto path = [&](const std::string& pin) {
    std::string j = R"({"source":")" + camera.source("127.0.0.1") + R"(","rtspTransport":"tcp")";
    if (!pin.empty()) j += R"(,"sourceFingerprint":")" + pin + "\"";
    return j + "}";
  };
  // The pin is sent in upper case to show that the comparison does not depend on the case of the
  // hex digits.
  std::string upperPin = cert.sha256Hex();
  for (char& c : upperPin) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // Made with the same address but as a separate certificate, so the fingerprint is the thing that
  // differs.
  std::string wrongPin = test::makeSelfSigned({.ipAddresses = {"127.0.0.1"}}).sha256Hex();
  ASSERT_EQ(relay.addPath("pinned", path(upperPin)), 200);
  ASSERT_EQ(relay.addPath("wrongpin", path(wrongPin)), 200);
  ASSERT_EQ(relay.addPath("nopin", path("")), 200);  // self-signed: not in the system roots
  Decoded d = decode(relay.url("pinned"), 3);
  EXPECT_TRUE(d.ok);
  EXPECT_GE(d.images, 3);
  (void)core::pause(bg(), 500ms);
  EXPECT_FALSE(relay.readers("wrongpin").second);
  EXPECT_FALSE(relay.readers("nopin").second);
  // Three paths point at this camera, and one reader means that just the pinned one got through to
  // the stream.
  EXPECT_EQ(camera.relay.readers("cam").first, 1);
}

TEST(RelayProcess, RtspsWithoutPinChecksRootsAndHostName) {
  test::TempDir dir("relay-ca");
  auto ca = test::makeCA();
  auto leaf = test::makeLeaf(ca, {.dnsNames = {"camera.test"}, .ipAddresses = {"127.0.0.1"}});
  TlsCamera camera(leaf);
  // SSL_CERT_FILE names the test's own CA as a trusted root for this relay, so the certificate
  // chain can be verified without a pin.
  RelayProc relay({.env = {{"SSL_CERT_FILE", ca.writeCert(dir.file("ca.pem"))}}});
  ASSERT_EQ(relay.addPath("byip", R"({"source":")" + camera.source("127.0.0.1") + R"("})"), 200);
  // "localhost" reaches the same server, but the certificate does not name it.
  ASSERT_EQ(relay.addPath("byname", R"({"source":")" + camera.source("localhost") + R"("})"), 200);
  Decoded d = decode(relay.url("byip"), 2);
  EXPECT_TRUE(d.ok);
  EXPECT_GE(d.images, 2);
  (void)core::pause(bg(), 500ms);
  EXPECT_FALSE(relay.readers("byname").second);
  // One reader: the path by address is connected, while the one by name was refused despite the
  // trusted CA.
  EXPECT_EQ(camera.relay.readers("cam").first, 1);
}

TEST(RelayProcess, OnDemandPathConnectsOnlyWhileRead) {
  RelayProc camera, relay;
  core::Process pub = publishedPath(camera, "cam");
  // With sourceOnDemand the relay may connect to the camera just while someone reads the path, so
  // the camera's reader count shows when it does.
  ASSERT_EQ(relay.addPath("preview_x", R"({"source":")" + camera.url("cam") +
                                           R"(","rtspTransport":"tcp","sourceOnDemand":true})"),
            200);
  (void)core::pause(bg(), 300ms);
  EXPECT_EQ(camera.readers("cam").first, 0) << "connected without a reader";
  std::atomic<int> images{0};
  // 25 pictures at 10 a second take about 2.5 seconds, long enough for the 50 ms polling below to
  // see the camera connection while it is open.
  std::thread reader([&] { images = decode(relay.url("preview_x"), 25).images; });
  EXPECT_TRUE(eventually([&] { return camera.readers("cam").first == 1; }));
  // The thread must have finished before its picture count is read, and its end is also what makes
  // the last reader leave.
  reader.join();
  EXPECT_GE(images.load(), 25);
  EXPECT_TRUE(eventually([&] { return camera.readers("cam").first == 0; }, 5s))
      << "camera connection kept after the last reader left";
  EXPECT_FALSE(relay.readers("preview_x").second);
}

TEST(RelayProcess, SlowReaderIsDroppedNotTheStream) {
  // A queue of 256 in place of the usual 2048 makes a reader that falls behind hit the limit
  // sooner.
  RelayProc relay({.writeQueueSize = 256});
  ASSERT_EQ(relay.addPath("load", R"({"source":"publisher"})"), 200);
  RtspClient pub, slow, fast;
  ASSERT_TRUE(pub.connect(relay.rtspPort));
  pub.setBasic("zederez-stream", relay.streamPass);
  // Publishing has to start first: readers of a path without a stream would get 503.
  ASSERT_TRUE(testing::startPublishing(pub, relay.rtspPort, "load"));
  ASSERT_TRUE(slow.connect(relay.rtspPort, 4096));
  slow.setBasic("zederez-stream", relay.streamPass);
  ASSERT_EQ(testing::startReading(slow, relay.rtspPort, "load"), 200);
  ASSERT_TRUE(fast.connect(relay.rtspPort));
  fast.setBasic("zederez-stream", relay.streamPass);
  ASSERT_EQ(testing::startReading(fast, relay.rtspPort, "load"), 200);

  std::atomic<long> received{0};
  std::atomic<bool> done{false};
  // Keeps the fast reader's queue empty. Each read gives up after 200 ms, so the thread notices
  // the done flag even when no data comes.
  std::thread drain([&] {
    while (!done) {
      if (fast.readFrame(200ms)) ++received;
    }
  });
  std::string packet(1000, 'p');
  // 0x80 is RTP version 2 with no padding, extension or extra sources, so the filler passes as a
  // media packet.
  packet[0] = static_cast<char>(0x80);
  // About 160 Mbit/s: far more than the slow reader takes, well within what the fast one does.
  for (int ms = 0; ms < 750; ++ms) {
    // 750 rounds of 20 packets are 15,000 packets, or 15 MB, against a queue setting of 256.
    for (int i = 0; i < 20; ++i) ASSERT_TRUE(pub.sendFrame(0, packet));
    (void)core::pause(bg(), 1ms);
  }
  EXPECT_TRUE(slow.closedWithin(10s)) << "a reader that never reads was kept";
  // The count is taken after the slow reader has gone; more frames arriving at the fast one show
  // that dropping a reader left the others alone.
  long before = received;
  for (int i = 0; i < 200; ++i) ASSERT_TRUE(pub.sendFrame(0, packet));
  EXPECT_TRUE(eventually([&] { return received > before; }, 5s));
  // Has to be set before the join, or the draining thread would never leave its loop.
  done = true;
  drain.join();
  EXPECT_TRUE(relay.readers("load").second);
  EXPECT_EQ(relay.readers("load").first, 1);
}

TEST(RelayProcess, HostileInputGetsErrorsNotACrash) {
  RelayProc relay;
  ASSERT_EQ(relay.addPath("cam", R"({"source":"publisher"})"), 200);
  // Put into the requests that must get past the login, so that they are judged by their actual
  // defect and not answered with 401.
  std::string auth =
      "Authorization: Basic " + core::base64Encode("zederez-stream:" + relay.streamPass);
  struct Case {
    std::string bytes;
    int status;  // expected answer, 0 when the relay may just close
  };
  std::string noise;
  // A fixed formula instead of a random source, so a failure can be repeated: the first two bytes
  // are 13 and 252 on each run.
  for (int i = 0; i < 5000; ++i) noise += static_cast<char>((i * 7919 + 13) & 0xff);
  // The cases go from broken syntax to requests that are well formed but out of place, such as
  // PLAY before any SETUP. The frame case gives its length, 12, because the text holds zero bytes,
  // and the literal is split so that "abcd" is not read as part of the hex escape. Its second
  // frame announces 65535 bytes, more than the 5000 bytes of noise that follow, so it stays
  // incomplete.
  const Case cases[] = {
      {"OPTIONS * RTSP/1.0\r\n\r\n", 400},  // no CSeq
      {"FLY rtsp://h/cam RTSP/1.0\r\nCSeq: 1\r\n\r\n", 501},
      {"OPTIONS * RTSP/1.0\r\nCSeq: 1\r\nX: " + std::string(20000, 'a') + "\r\n\r\n", 400},
      {"ANNOUNCE rtsp://h/cam RTSP/1.0\r\nCSeq: 1\r\nContent-Length: 999999\r\n\r\n", 400},
      {"ANNOUNCE rtsp://h/cam RTSP/1.0\r\nCSeq: 1\r\n" + auth +
           "\r\nContent-Length: 5\r\n\r\nv=0\r\n",
       400},  // no media
      {"SETUP rtsp://h/cam/trackID=0 RTSP/1.0\r\nCSeq: 1\r\n" + auth +
           "\r\nTransport: RTP/AVP;unicast;client_port=5000-5001\r\n\r\n",
       461},
      {"PLAY rtsp://h/cam RTSP/1.0\r\nCSeq: 1\r\n" + auth + "\r\n\r\n", 455},
      {"RECORD rtsp://h/cam RTSP/1.0\r\nCSeq: 1\r\n" + auth + "\r\n\r\n", 455},
      {"PLAY rtsp://h/cam RTSP/1.0\r\nCSeq: 1\r\nSession: guessed\r\n\r\n", 454},
      {"DESCRIBE rtsp://h/../../etc RTSP/1.0\r\nCSeq: 1\r\n" + auth + "\r\n\r\n", 404},
      {std::string("$\x00\x00\x04"
                   "abcd$\x01\xff\xff",
                   12) +
           noise,
       0},  // frames, no session
      {noise, 0},
  };
  for (const Case& c : cases) {
    RtspClient raw;
    ASSERT_TRUE(raw.connect(relay.rtspPort));
    // Sent as raw bytes, because these requests must reach the relay exactly as written.
    raw.sendAll(c.bytes);
    if (c.status != 0) {
      // Read the status line the relay answers with.
      char buf[256] = {};
      pollfd p{raw.fd(), POLLIN, 0};
      // The limit of 5 seconds turns a missing answer into a failure where recv alone would block.
      ASSERT_GT(::poll(&p, 1, 5000), 0);
      ssize_t n = ::recv(raw.fd(), buf, sizeof buf - 1, 0);
      ASSERT_GT(n, 12);
      // "RTSP/1.0 " and a three-digit status make exactly 12 characters, so the reason text after
      // them is not compared.
      EXPECT_EQ(std::string(buf, 12), "RTSP/1.0 " + std::to_string(c.status))
          << c.bytes.substr(0, 40);
    }
  }
  // The control API with oversized and malformed requests.
  for (const std::string& req : std::vector<std::string>{
           "POST /v3/config/paths/add/x HTTP/1.1\r\nHost: a\r\nContent-Length: 900000\r\n\r\n",
           "GET /v3/paths/list HTTP/1.1\r\nHost: a\r\n" + std::string(20000, 'x') + "\r\n\r\n",
           std::string("\x16\x03\x01\x02\x00\x01", 6) + noise}) {
    RtspClient raw;
    ASSERT_TRUE(raw.connect(relay.apiPort));
    raw.sendAll(req);
    // The relay must hang up by itself. The first request announces 900000 bytes of body and sends
    // none, so waiting for them would keep the connection open.
    EXPECT_TRUE(raw.closedWithin(5s));
  }
  // poll() has no value while the process is still running.
  EXPECT_FALSE(relay.proc->poll()) << "the relay died";
  RtspClient ok;
  ASSERT_TRUE(ok.connect(relay.rtspPort));
  // A new connection must still be served, and OPTIONS is answered without credentials.
  auto o = ok.request("OPTIONS", "rtsp://127.0.0.1/cam");
  ASSERT_TRUE(o);
  EXPECT_EQ(o->status, 200);
  // The refused ANNOUNCE and RECORD requests must not have made the path ready or left a reader on
  // it.
  EXPECT_EQ(relay.readers("cam"), std::make_pair(0, false));
}

TEST(RelayProcess, KilledRelayRestartsOnItsPortsWithNoPaths) {
  RelayProc relay;
  core::Process pub = publishedPath(relay, "cam");
  RtspClient reader;
  ASSERT_TRUE(reader.connect(relay.rtspPort));
  reader.setBasic("zederez-stream", relay.streamPass);
  ASSERT_EQ(testing::startReading(reader, relay.rtspPort, "cam"), 200);
  // Killed with connections open, the new process must still get the same ports at once.
  relay.restart();
  // Paths added through the API are not kept across a restart; the configuration file still says
  // that there are none.
  EXPECT_EQ(relay.readers("cam").first, -1);
  auto get = relay.api("GET", "/v3/config/paths/get/cam");
  ASSERT_TRUE(get.ok());
  EXPECT_EQ(get->status, 404);  // the probe that makes the Zederez add the path again
  // The same name can be added again and published to with the old password, since the file with
  // the credentials has not changed.
  core::Process pub2 = publishedPath(relay, "cam");
  EXPECT_GE(decode(relay.url("cam"), 2).images, 2);
}

TEST(RelayProcess, ExitsCleanlyOnSigterm) {
  auto relay = std::make_unique<RelayProc>();
  core::Process pub = publishedPath(*relay, "cam");
  RtspClient reader;
  ASSERT_TRUE(reader.connect(relay->rtspPort));
  reader.setBasic("zederez-stream", relay->streamPass);
  // A publisher and a reader are both connected at this point, so the relay has live sessions to
  // close when the signal comes.
  ASSERT_EQ(testing::startReading(reader, relay->rtspPort, "cam"), 200);
  relay->proc->kill(SIGTERM);
  core::ExitStatus st = relay->proc->wait();
  // Code 0 with no signal means that the relay caught SIGTERM and ended by itself; the default
  // action would show up as death by signal.
  EXPECT_EQ(st.code, 0);
  EXPECT_EQ(st.signal, 0);
  // The reader has to see its connection closed and not be left waiting.
  EXPECT_TRUE(reader.closedWithin(2s));
}

TEST(RelayProcess, RefusesBadConfigurationAndBusyPorts) {
  test::TempDir dir("relay-bad");
  std::ofstream(dir.file("bad.yml")) << "rtspTransports: [udp]\n";
  auto bad = core::runCapture(bg(), {.argv = {ZEDEREZ_RELAY_BIN, dir.file("bad.yml")}}, 1 << 16);
  ASSERT_TRUE(bad.ok());
  EXPECT_EQ(bad->status.code, 1);
  // The message must name the setting at fault, so that the user can find it in the file.
  EXPECT_NE(bad->err.find("rtspTransports"), std::string::npos);

  RelayProc first;
  // The first relay still holds this port, so the second must give up with exit code 1 and name
  // the address it could not take.
  std::ofstream(dir.file("clash.yml")) << "rtspAddress: 127.0.0.1:" << first.rtspPort << "\n";
  auto clash =
      core::runCapture(bg(), {.argv = {ZEDEREZ_RELAY_BIN, dir.file("clash.yml")}}, 1 << 16);
  ASSERT_TRUE(clash.ok());
  EXPECT_EQ(clash->status.code, 1);
  EXPECT_NE(clash->err.find("127.0.0.1:" + std::to_string(first.rtspPort)), std::string::npos);
}

}  // namespace
}  // namespace zederez::relay

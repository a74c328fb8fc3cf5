// The relay side of the media manager: configuration text, port check, configuration file mode,
// the supervisor's back-off, the control-API client, and a supervised stand-in relay program.
#include "media/relay_control.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <fstream>
#include <mutex>
#include <thread>

#include "core/clock.h"
#include "core/files.h"
#include "core/log.h"
#include "fake_ffmpeg.h"
#include "support/ports.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "support/test_server.h"

namespace zederez::media {
namespace {

using namespace std::chrono_literals;

// A loopback listener held for the test's life.
class Listener {
 public:
  explicit Listener(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ok_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 && ::listen(fd_, 1) == 0;
  }
  ~Listener() { ::close(fd_); }
  bool ok() const { return ok_; }

 private:
  int fd_ = -1;
  bool ok_ = false;
};

std::vector<std::string> listDir(const std::string& dir) {
  std::vector<std::string> out;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (dirent* e = ::readdir(d)) {
      std::string n = e->d_name;
      if (n != "." && n != "..") out.push_back(n);
    }
    ::closedir(d);
  }
  std::sort(out.begin(), out.end());
  return out;
}

bool hex64(const std::string& s) {
  return s.size() == 64 && std::all_of(s.begin(), s.end(), [](char c) {
           return std::isdigit(c) || (c >= 'a' && c <= 'f');
         });
}

mode_t modeOf(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0;
}

TEST(MediaConfig, TextIsExactlyTheRelayConfiguration) {
  const std::string want =
      "logLevel: warn\n"
      "writeQueueSize: 2048\n"
      "rtspAddress: 127.0.0.1:18554\n"
      "rtspTransports: [tcp]\n"
      "rtmp: no\n"
      "hls: no\n"
      "srt: no\n"
      "moq: no\n"
      "api: yes\n"
      "apiAddress: 127.0.0.1:19997\n"
      "webrtcAddress: 127.0.0.1:18889\n"
      "webrtcLocalUDPAddress: :18189\n"
      "webrtcLocalTCPAddress: :18189\n"
      "webrtcAdditionalHosts: [127.0.0.1,192.168.1.20]\n"
      "paths: {}\n"
      "authMethod: internal\n"
      "authInternalUsers:\n"
      "  - user: zederez-api\n"
      "    pass: AAA\n"
      "    ips: [127.0.0.1]\n"
      "    permissions:\n"
      "      - action: api\n"
      "  - user: zederez-stream\n"
      "    pass: SSS\n"
      "    ips: [127.0.0.1]\n"
      "    permissions:\n"
      "      - action: read\n"
      "      - action: publish\n";
  EXPECT_EQ(mediaConfigText("127.0.0.1,192.168.1.20", "AAA", "SSS"), want);
}

TEST(MediaConfig, AdditionalHostsArePrivateIPv4InSystemOrder) {
  struct Case {
    std::vector<std::string> addrs;
    std::string want;
  } cases[] = {
      {{"192.168.1.20", "100.64.0.5"}, "127.0.0.1,192.168.1.20"},
      {{}, "127.0.0.1"},
      {{"127.0.0.1", "::1", "fd00::7", "fe80::1"}, "127.0.0.1"},
      {{"172.31.255.1", "10.0.0.1", "192.168.0.9"}, "127.0.0.1,172.31.255.1,10.0.0.1,192.168.0.9"},
      {{"172.15.0.1", "172.32.0.1", "192.169.0.1", "11.0.0.1", "8.8.8.8"}, "127.0.0.1"},
      {{"172.16.0.1", "10.255.255.255"}, "127.0.0.1,172.16.0.1,10.255.255.255"},
      {{"10.1.2.3/8", "not an address", ""}, "127.0.0.1,10.1.2.3"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(webrtcAdditionalHosts(c.addrs), c.want) << ::testing::PrintToString(c.addrs);
  }
}

TEST(MediaConfig, SecretsAreFresh64HexDigits) {
  std::string a = mediaSecret(), b = mediaSecret();
  EXPECT_TRUE(hex64(a));
  EXPECT_TRUE(hex64(b));
  EXPECT_NE(a, b);
}

TEST(MediaConfig, RelayURLCarriesTheStreamUser) {
  EXPECT_EQ(relayStreamURL("ab12", "cam-1"), "rtsp://zederez-stream:ab12@127.0.0.1:18554/cam-1");
  EXPECT_EQ(relayStreamURL("ab12", "preview_0f8f"),
            "rtsp://zederez-stream:ab12@127.0.0.1:18554/preview_0f8f");
  // Whatever a name holds, it stays one path segment of that address.
  auto u = parseUrl(relayStreamURL("p:w@", "a/b?c#d"));
  ASSERT_TRUE(u.ok());
  EXPECT_EQ(u->user, "zederez-stream");
  EXPECT_EQ(u->password, "p:w@");
  EXPECT_EQ(u->hostPort(), "127.0.0.1:18554");
  EXPECT_FALSE(u->hasQuery);
  EXPECT_FALSE(u->hasFragment);
  EXPECT_EQ(u->path.find('/', 1), std::string::npos);
}

TEST(MediaConfig, ValidateRTSP) {
  struct Case {
    std::string in;
    std::string want;  // the result, or the error text
    bool ok;
  } cases[] = {
      {"rtsp://cam.local:554/stream1", "rtsp://cam.local:554/stream1", true},
      {"RTSPS://10.0.0.5/live?ch=1", "rtsps://10.0.0.5/live?ch=1", true},
      {"rtsp://user:p%40ss@cam/s", "rtsp://user:p%40ss@cam/s", true},
      {"http://cam/stream", "enter a valid rtsp:// or rtsps:// camera address", false},
      {"rtsp:///stream", "enter a valid rtsp:// or rtsps:// camera address", false},
      {"rtsp:cam/stream", "enter a valid rtsp:// or rtsps:// camera address", false},
      {"", "enter a valid rtsp:// or rtsps:// camera address", false},
      {"/only/a/path", "enter a valid rtsp:// or rtsps:// camera address", false},
      {"rtsp://cam/stream#frag", "RTSP fragments are unsupported", false},
  };
  for (const Case& c : cases) {
    auto r = validateRTSP(c.in);
    ASSERT_EQ(r.ok(), c.ok) << c.in;
    EXPECT_EQ(r.ok() ? *r : r.error().text(), c.want) << c.in;
  }
}

TEST(MediaPorts, FirstBusyAddressInOrderIsNamed) {
  std::vector<std::string> addrs;
  std::vector<int> ports;
  for (int i = 0; i < 3; ++i) {
    ports.push_back(test::freePort());
    addrs.push_back("127.0.0.1:" + std::to_string(ports.back()));
  }
  EXPECT_TRUE(checkPorts(addrs).ok()) << "all free";
  {
    Listener second(ports[1]), third(ports[2]);
    ASSERT_TRUE(second.ok() && third.ok());
    core::Error err = checkPorts(addrs);
    EXPECT_EQ(err.text(),
              "connector port " + addrs[1] + " is already in use; stop the other Zederez first");
  }
  {
    Listener first(ports[0]), third(ports[2]);
    ASSERT_TRUE(first.ok() && third.ok());
    EXPECT_NE(checkPorts(addrs).text().find(addrs[0]), std::string::npos);
  }
  EXPECT_TRUE(checkPorts(addrs).ok()) << "the check itself leaves nothing listening";
}

TEST(MediaConfigFile, NeverWiderThanOwnerAndOldFileSurvivesAFailedWrite) {
  test::TempDir dir;
  const std::string path = dir.file("mediamtx.yml");
  ASSERT_TRUE(core::writeFileAtomic(path, "old: yes\n", 0644).ok());
  ASSERT_EQ(modeOf(path), 0644u);

  std::vector<mode_t> seen;
  core::setFileFaults({.hook = [&](std::string_view step, const std::string&) -> core::Error {
    for (const std::string& n : listDir(dir.path())) seen.push_back(modeOf(dir.file(n)));
    if (step == "write") return core::Error::New("disk full");
    return {};
  }});
  EXPECT_FALSE(writeMediaConfig(path, mediaConfigText("127.0.0.1", "a", "b")).ok());
  core::setFileFaults({});
  EXPECT_EQ(listDir(dir.path()), std::vector<std::string>{"mediamtx.yml"}) << "no temporary file";
  auto kept = core::readFile(path);
  ASSERT_TRUE(kept.ok());
  EXPECT_EQ(*kept, "old: yes\n");
  // While the new text was being written, the temporary file already was owner-only.
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(std::count(seen.begin(), seen.end(), 0600u), 1);

  ASSERT_TRUE(writeMediaConfig(path, "new: yes\n").ok());
  EXPECT_EQ(modeOf(path), 0600u);
  EXPECT_EQ(*core::readFile(path), "new: yes\n");
  EXPECT_EQ(listDir(dir.path()), std::vector<std::string>{"mediamtx.yml"});
}

// The supervisor's timing on a fake clock: restarts 1 s after an exit, failed starts retried
// after 2, 4, 8, 16, 30, 30 s, and the delay back at 1 s after a success.
TEST(KeepRunning, BacksOffDoublingToThirtySecondsAndResetsAfterASuccess) {
  core::FakeClock clock;
  auto [ctx, cancel] = core::withCancel(core::Context::background(clock));
  const core::Instant t0 = clock.steadyNow();
  std::mutex mu;
  std::vector<double> starts;  // seconds after t0, guarded by mu
  int failures = 0;            // guarded by mu
  int waits = 0;               // only the supervisor task
  const core::Error startErr = core::Error::New("exec relay: no such file");
  std::thread t([&, ctx = ctx] {
    keepRunning(
        ctx,
        [&] {
          // The first two processes exit at once; the third runs until the end.
          if (++waits >= 3) ctx.wait();
        },
        [&]() -> core::Error {
          std::lock_guard lock(mu);
          starts.push_back(std::chrono::duration<double>(clock.steadyNow() - t0).count());
          return starts.size() <= 7 ? startErr : core::Error();
        },
        [&](const core::Error& err) {
          std::lock_guard lock(mu);
          EXPECT_TRUE(err.sameAs(startErr));
          ++failures;
        });
  });
  for (int i = 0; i < 2000; ++i) {
    {
      std::lock_guard lock(mu);
      if (starts.size() >= 9) break;
    }
    // Step only while the supervisor pauses; between pauses it is starting something.
    if (clock.awaitTimers(1, 10ms)) clock.advance(1s);
  }
  // A last, long stretch: nothing more is started while the third process runs.
  clock.advance(300s);
  cancel();
  t.join();
  std::lock_guard lock(mu);
  EXPECT_EQ(starts, (std::vector<double>{1, 3, 7, 15, 31, 61, 91, 121, 122}));
  EXPECT_EQ(failures, 7);
}

TEST(KeepRunning, EndsWhenTheContextEndsDuringThePause) {
  core::FakeClock clock;
  auto [ctx, cancel] = core::withCancel(core::Context::background(clock));
  std::atomic<int> starts{0};
  std::thread t([&, ctx = ctx] {
    keepRunning(
        ctx, [] {},
        [&] {
          ++starts;
          return core::Error();
        },
        [](const core::Error&) {});
  });
  ASSERT_TRUE(clock.awaitTimers(1));
  cancel();
  t.join();
  EXPECT_EQ(starts.load(), 0);
}

std::string base64(std::string_view s) {
  std::string out(4 * ((s.size() + 2) / 3), '\0');
  int n =
      EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                      reinterpret_cast<const unsigned char*>(s.data()), static_cast<int>(s.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

// The `pass:` values of the configuration file: API user first, then the stream user.
std::vector<std::string> passwords(const std::string& config) {
  std::vector<std::string> out;
  const std::string mark = "\n    pass: ";
  for (size_t at = config.find(mark); at != std::string::npos; at = config.find(mark, at + 1)) {
    size_t start = at + mark.size();
    out.push_back(config.substr(start, config.find('\n', start) - start));
  }
  return out;
}

bool alive(pid_t pid) { return pid > 0 && ::kill(pid, 0) == 0; }

// Never pid 0 or less: that would signal this test's whole process group.
void killRelay(pid_t pid) {
  ASSERT_GT(pid, 0);
  ::kill(pid, SIGKILL);
}

// A stand-in relay: a script that records each start and keeps running (or exits) as told, with
// the control API played by a test server.
class SupervisedRelay : public ::testing::Test {
 protected:
  void SetUp() override {
    writeScript("echo \"started $$\" ; echo \"warning on stderr\" >&2 ; exec sleep 1000");
    options_.ports = {"127.0.0.1:" + std::to_string(test::freePort())};
    options_.apiOrigin = api_.url();
    options_.interfaces = [] {
      return core::Result<std::vector<std::string>>(
          std::vector<std::string>{"192.168.7.7", "100.64.0.5"});
    };
    options_.onRestartFailure = [this](const core::Error& err) {
      std::lock_guard lock(mu_);
      restartFailures_.push_back(err.text());
    };
  }

  void writeScript(const std::string& body) {
    std::string script = "#!/bin/sh\necho \"$1\" >> '" + dir_.file("runs") + "'\n" + body + "\n";
    ASSERT_TRUE(core::writeFileAtomic(dir_.file("relay.sh"), script, 0755).ok());
  }
  int runs() const {
    std::ifstream in(dir_.file("runs"));
    int n = 0;
    for (std::string line; std::getline(in, line);) ++n;
    return n;
  }
  // Real time, up to 10 s.
  template <class F>
  static bool eventually(F ready) {
    for (int i = 0; i < 1000; ++i) {
      if (ready()) return true;
      std::this_thread::sleep_for(10ms);
    }
    return ready();
  }

  core::Result<std::unique_ptr<MediaRelay>> start(const core::Context& ctx) {
    return startMedia(ctx, data_.path(), options_);
  }

  test::TempDir dir_;
  test::TempDir data_;
  std::mutex mu_;
  std::vector<test::TestRequest> requests_;   // guarded by mu_
  std::vector<std::string> restartFailures_;  // guarded by mu_
  std::atomic<int> apiStatus_{200};
  test::TestServer api_{[this](const test::TestRequest& r) {
    std::lock_guard lock(mu_);
    requests_.push_back(r);
    int status = apiStatus_.load();
    return test::TestResponse{.status = status, .body = status == 204 ? "" : "{}"};
  }};
  test::ScopedEnv mtx_{"MEDIAMTX_PATH", dir_.file("relay.sh")};
  test::ScopedEnv ffmpeg_{"FFMPEG_PATH", "/bin/true"};
  RelayOptions options_;
};

TEST_F(SupervisedRelay, StartsWithTheConfigurationAndAuthenticatesToTheAPI) {
  // A configuration write cut short by a kill left a copy with the old passwords.
  const std::string stale = data_.file(".mediamtx.yml.tmp-Zx9Yw8");
  ASSERT_TRUE(core::writeFileAtomic(stale, "pass: old", 0600).ok());
  auto [ctx, cancel] = core::withCancel(core::Context::background());
  auto relay = start(ctx);
  ASSERT_TRUE(relay.ok()) << relay.error().text();
  EXPECT_FALSE(core::exists(stale));
  EXPECT_EQ((*relay)->program(), dir_.file("relay.sh"));
  EXPECT_EQ((*relay)->ffmpeg(), "/bin/true");

  const std::string config = data_.file("mediamtx.yml");
  EXPECT_EQ(modeOf(config), 0600u);
  auto text = core::readFile(config);
  ASSERT_TRUE(text.ok());
  std::vector<std::string> pw = passwords(*text);
  ASSERT_EQ(pw.size(), 2u);
  EXPECT_TRUE(hex64(pw[0]));
  EXPECT_TRUE(hex64(pw[1]));
  EXPECT_NE(pw[0], pw[1]);
  EXPECT_EQ(*text, mediaConfigText("127.0.0.1,192.168.7.7", pw[0], pw[1]));
  EXPECT_EQ((*relay)->relayURL("cam-1"), relayStreamURL(pw[1], "cam-1"));

  // The relay got the configuration path as its only argument; its outputs reach media.log.
  ASSERT_TRUE(eventually([&] { return runs() == 1; }));
  std::ifstream runsFile(dir_.file("runs"));
  std::string arg;
  std::getline(runsFile, arg);
  EXPECT_EQ(arg, config);
  EXPECT_TRUE(eventually([&] {
    auto log = core::readFile(data_.file("media.log"));
    return log.ok() && log->find("started ") != std::string::npos &&
           log->find("warning on stderr") != std::string::npos;
  }));
  EXPECT_EQ(modeOf(data_.file("media.log")), 0600u);

  // Readiness and every later call: Basic as zederez-api, JSON content type, "null" without body.
  ASSERT_TRUE((*relay)->api(ctx, "POST", "/v3/config/paths/add/cam-1", R"({"source":"x"})").ok());
  ASSERT_TRUE((*relay)->api(ctx, "DELETE", "/v3/config/paths/delete/cam-1", std::nullopt).ok());
  {
    std::lock_guard lock(mu_);
    ASSERT_EQ(requests_.size(), 3u);
    EXPECT_EQ(requests_[0].method, "GET");
    EXPECT_EQ(requests_[0].target, "/v3/paths/list");
    EXPECT_EQ(requests_[2].method, "DELETE");
    EXPECT_EQ(requests_[2].body, "null");
    for (const auto& r : requests_) {
      EXPECT_TRUE(r.header("Authorization") == "Basic " + base64("zederez-api:" + pw[0]));
      EXPECT_EQ(r.header("Content-Type"), "application/json");
    }
    EXPECT_EQ(requests_[1].target, "/v3/config/paths/add/cam-1");
    EXPECT_EQ(requests_[1].body, R"({"source":"x"})");
  }

  pid_t pid = (*relay)->pid();
  EXPECT_TRUE(alive(pid));
  cancel();
  (*relay)->waitStopped();
  EXPECT_FALSE(alive(pid)) << "the relay ends with its context";
  EXPECT_EQ(runs(), 1) << "and is not restarted";
}

// The relay dies with the task that started its process: that must be the supervisor, not the
// caller of startMedia, whose task may end long before the relay should.
TEST_F(SupervisedRelay, RelayOutlivesTheTaskThatStartedIt) {
  core::FakeClock clock;  // no restart can happen unless the test moves time
  auto ctx = core::Context::background(clock);
  std::unique_ptr<MediaRelay> relay;
  std::thread starter([&] {
    auto r = start(ctx);
    if (r.ok()) relay = std::move(*r);
  });
  starter.join();
  ASSERT_TRUE(relay);
  pid_t pid = relay->pid();
  ASSERT_TRUE(eventually([&] { return runs() == 1; }));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(relay->pid(), pid) << "the relay ended with the starting task";
  EXPECT_TRUE(alive(pid));
}

TEST_F(SupervisedRelay, APIStatusesAndRefusedPathNames) {
  auto ctx = core::Context::background();
  auto relay = start(ctx);
  ASSERT_TRUE(relay.ok()) << relay.error().text();
  apiStatus_ = 404;
  EXPECT_EQ((*relay)->api(ctx, "GET", "/v3/config/paths/get/cam", std::nullopt).text(),
            "media configuration failed (404)");
  apiStatus_ = 302;
  EXPECT_EQ((*relay)->api(ctx, "GET", "/v3/config/paths/get/cam", std::nullopt).text(),
            "media configuration failed (302)");
  apiStatus_ = 204;
  EXPECT_TRUE((*relay)->api(ctx, "DELETE", "/v3/config/paths/delete/cam", std::nullopt).ok());

  size_t before;
  {
    std::lock_guard lock(mu_);
    before = requests_.size();
  }
  for (const char* path : {"/v3/config/paths/add/../../v3/paths/list", "/v3/config/paths/add/a?b",
                           "/v3/config/paths/add/a b", "/v3/config/paths/add/", "/v3//x"}) {
    EXPECT_TRUE(is((*relay)->api(ctx, "POST", path, "{}"), kRelayPathName)) << path;
  }
  std::lock_guard lock(mu_);
  EXPECT_EQ(requests_.size(), before) << "nothing was sent for a refused name";
}

TEST_F(SupervisedRelay, KilledRelayIsReplacedAfterOneSecondAndNeverTwice) {
  core::FakeClock clock;
  auto [ctx, cancel] = core::withCancel(core::Context::background(clock));
  auto relay = start(ctx);
  ASSERT_TRUE(relay.ok()) << relay.error().text();
  std::vector<pid_t> pids = {(*relay)->pid()};
  ASSERT_TRUE(eventually([&] { return runs() == 1; }));
  for (int round = 0; round < 3; ++round) {
    ASSERT_TRUE(alive(pids.back()));
    ASSERT_NO_FATAL_FAILURE(killRelay(pids.back()));
    ASSERT_TRUE(clock.awaitTimers(1)) << "the supervisor pauses before restarting";
    EXPECT_EQ(runs(), round + 1) << "not restarted before the second has passed";
    EXPECT_EQ((*relay)->pid(), 0);
    clock.advance(1s);
    ASSERT_TRUE(eventually([&] { return (*relay)->pid() != 0; }));
    pids.push_back((*relay)->pid());
    EXPECT_TRUE(eventually([&] { return runs() == round + 2; })) << runs();
    for (size_t i = 0; i + 1 < pids.size(); ++i) {
      EXPECT_FALSE(alive(pids[i])) << "an earlier relay still runs";
    }
  }
  // A program that cannot start any more: the failure is reported, retried after 2 s.
  ASSERT_TRUE(core::removeFile(dir_.file("relay.sh")).ok());
  ASSERT_NO_FATAL_FAILURE(killRelay(pids.back()));
  ASSERT_TRUE(clock.awaitTimers(1));
  clock.advance(1s);
  ASSERT_TRUE(clock.awaitTimers(1));
  {
    std::lock_guard lock(mu_);
    EXPECT_EQ(restartFailures_.size(), 1u);
  }
  writeScript("exec sleep 1000");
  clock.advance(1s);
  ASSERT_TRUE(clock.awaitTimers(1));
  EXPECT_EQ((*relay)->pid(), 0) << "retried only after twice the delay";
  clock.advance(1s);
  ASSERT_TRUE(eventually([&] { return (*relay)->pid() != 0; }));
  EXPECT_TRUE(eventually([&] { return runs() == 5; })) << runs();

  pid_t last = (*relay)->pid();
  cancel();
  (*relay)->waitStopped();
  EXPECT_FALSE(alive(last));
}

// The hook that puts the running cameras' paths back runs once per replacement, once it answers.
TEST_F(SupervisedRelay, EachReplacementThatAnswersCallsTheReadyHook) {
  core::FakeClock clock;
  auto [ctx, cancel] = core::withCancel(core::Context::background(clock));
  auto relay = start(ctx);
  ASSERT_TRUE(relay.ok()) << relay.error().text();
  std::atomic<int> calls{0};
  std::atomic<pid_t> seenPid{0};
  (*relay)->onReplacementReady([&](const core::Context& c) {
    EXPECT_FALSE(c.done());
    // The hook talks to the new relay.
    EXPECT_TRUE((*relay)->api(c, "POST", "/v3/config/paths/add/cam-1", "{}").ok());
    seenPid = (*relay)->pid();
    ++calls;
  });
  ASSERT_TRUE(eventually([&] { return runs() == 1; }));
  EXPECT_EQ(calls.load(), 0) << "not for the first relay";

  for (int round = 1; round <= 2; ++round) {
    const pid_t old = (*relay)->pid();
    ASSERT_NO_FATAL_FAILURE(killRelay(old));
    ASSERT_TRUE(clock.awaitTimers(1));
    clock.advance(1s);
    ASSERT_TRUE(eventually([&] { return calls.load() == round; })) << round;
    EXPECT_NE(seenPid.load(), old);
    EXPECT_EQ(seenPid.load(), (*relay)->pid());
  }
  {
    std::lock_guard lock(mu_);
    EXPECT_EQ(requests_.back().target, "/v3/config/paths/add/cam-1");
  }

  // Cleared, it is not called again.
  (*relay)->onReplacementReady(nullptr);
  ASSERT_NO_FATAL_FAILURE(killRelay((*relay)->pid()));
  ASSERT_TRUE(clock.awaitTimers(1));
  clock.advance(1s);
  ASSERT_TRUE(eventually([&] { return runs() == 4; }));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(calls.load(), 2);
  cancel();
  (*relay)->waitStopped();
}

TEST_F(SupervisedRelay, FailedRestartIsLoggedUnderMediaRestart) {
  options_.onRestartFailure = nullptr;
  std::mutex logMu;
  std::vector<std::string> lines;  // guarded by logMu
  core::setLogSink([&](std::string_view line) {
    std::lock_guard lock(logMu);
    lines.emplace_back(line);
  });
  struct SinkReset {
    ~SinkReset() { core::setLogSink(nullptr); }
  } sinkReset;
  core::FakeClock clock;
  auto [ctx, cancel] = core::withCancel(core::Context::background(clock));
  auto relay = start(ctx);
  ASSERT_TRUE(relay.ok()) << relay.error().text();
  // Once it has recorded its run, the shell has read the script and it may go.
  ASSERT_TRUE(eventually([&] { return runs() == 1; }));
  ASSERT_TRUE(core::removeFile(dir_.file("relay.sh")).ok());
  ASSERT_NO_FATAL_FAILURE(killRelay((*relay)->pid()));
  ASSERT_TRUE(clock.awaitTimers(1));
  clock.advance(1s);
  ASSERT_TRUE(clock.awaitTimers(1));
  cancel();
  (*relay)->waitStopped();
  std::lock_guard lock(logMu);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("media_restart: "), std::string::npos) << lines[0];
}

TEST_F(SupervisedRelay, RelayThatNeverAnswersFailsAfterThirtyProbesAndIsStopped) {
  apiStatus_ = 503;
  core::FakeClock clock;
  auto ctx = core::Context::background(clock);
  core::Result<std::unique_ptr<MediaRelay>> result = core::Error::New("not run");
  std::thread t([&] { result = start(ctx); });
  // Each 200 ms pause between probes.
  for (int i = 0; i < 29; ++i) {
    ASSERT_TRUE(clock.awaitTimers(1));
    clock.advance(200ms);
  }
  t.join();
  ASSERT_FALSE(result.ok());
  EXPECT_TRUE(is(result.error(), kMediaNotStarted));
  {
    std::lock_guard lock(mu_);
    EXPECT_EQ(requests_.size(), 30u);
  }
  // The process was stopped on the way out: no script shell remains.
  std::ifstream log(data_.file("media.log"));
  std::string line;
  std::getline(log, line);
  ASSERT_EQ(line.rfind("started ", 0), 0u) << line;
  EXPECT_FALSE(alive(std::stoi(line.substr(8))));
}

TEST_F(SupervisedRelay, MissingToolsAreNamedBeforeAnythingIsWritten) {
  {
    test::ScopedEnv ff("FFMPEG_PATH", dir_.file("no-ffmpeg"));
    EXPECT_TRUE(is(start(core::Context::background()).error(), kFfmpegMissing));
  }
  {
    test::ScopedEnv mtx("MEDIAMTX_PATH", dir_.file("no-mediamtx"));
    EXPECT_EQ(start(core::Context::background()).error().text(),
              "MediaMTX missing; reinstall Zederez or configure MEDIAMTX_PATH");
  }
  EXPECT_TRUE(listDir(data_.path()).empty());
  Listener busy(std::stoi(options_.ports[0].substr(10)));
  ASSERT_TRUE(busy.ok());
  EXPECT_NE(start(core::Context::background()).error().text().find(options_.ports[0]),
            std::string::npos);
  EXPECT_TRUE(listDir(data_.path()).empty());
}

// The test publisher: exact ffmpeg arguments, restarted 1 s after it ends, gone with its stream.
TEST_F(SupervisedRelay, TestPublisherArgumentsAndRestarts) {
  testing::FakeFfmpeg ff(testing::FakeFfmpeg::failAtOnce());
  test::ScopedEnv ffPath("FFMPEG_PATH", ff.path());
  test::ScopedEnv video("SIMULATOR_VIDEO_PATH", std::nullopt);
  core::FakeClock clock;
  auto ctx = core::Context::background(clock);
  auto relay = start(ctx);
  ASSERT_TRUE(relay.ok()) << relay.error().text();
  const std::string url = (*relay)->relayURL("cam-1");
  const std::vector<std::string> tail = {"-an",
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
                                         url};
  std::vector<std::string> pattern = {
      "-hide_banner", "-loglevel", "error", "-re",
      "-f",           "lavfi",     "-i",    "testsrc2=size=960x540:rate=15"};
  pattern.insert(pattern.end(), tail.begin(), tail.end());

  auto [sctx, scancel] = core::withCancel(ctx);
  (*relay)->startTestPublisher(sctx, url);
  ASSERT_TRUE(ff.awaitRuns(1));
  EXPECT_EQ(ff.argv(1), pattern);
  ASSERT_TRUE(clock.awaitTimers(1));
  EXPECT_EQ(ff.runs(), 1);
  clock.advance(1s);
  ASSERT_TRUE(ff.awaitRuns(2));
  scancel();
  ASSERT_TRUE(eventually([&] { return clock.pendingTimers() == 0; }));
  clock.advance(10s);
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(ff.runs(), 2) << "a cancelled stream publishes no more";

  test::ScopedEnv file("SIMULATOR_VIDEO_PATH", "/videos/street.mp4");
  auto [s2, cancel2] = core::withCancel(ctx);
  (*relay)->startTestPublisher(s2, url);
  ASSERT_TRUE(ff.awaitRuns(3));
  std::vector<std::string> looped = {"-hide_banner", "-loglevel", "error", "-re",
                                     "-stream_loop", "-1",        "-i",    "/videos/street.mp4"};
  looped.insert(looped.end(), tail.begin(), tail.end());
  EXPECT_EQ(ff.argv(3), looped);
  // The relay going away stops the publisher too (joined in its destructor).
  relay->reset();
  clock.advance(10s);
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(ff.runs(), 3);
}

}  // namespace
}  // namespace zederez::media

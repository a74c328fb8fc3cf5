// The launcher in this process with a stand-in run attempt: start-up stages and their alert, the
// single instance, the control socket, the retry texts and the pairing hook.
#include "desktop/launcher.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "core/files.h"
#include "diagnostics/diagnostics.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace zederez::desktop {
namespace {

using namespace std::chrono_literals;

// Gives the permission bits alone, without the file type. A path that cannot be examined gives 0,
// which no check here expects, so a missing file fails the comparison.
mode_t modeOf(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 0777 : 0;
}

class FakeAlerts final : public platform::Alerts {
 public:
  // The list belongs to the fixture, because the launcher owns and destroys the alert object. It
  // has no lock: the test that reads it calls launch() on its own thread and looks after the
  // return.
  explicit FakeAlerts(std::vector<platform::Alert>* shown) : shown_(shown) {}
  void show(const core::Context&, const platform::Alert& a) override { shown_->push_back(a); }
  bool ask(const core::Context&, const platform::Alert&) override { return false; }

 private:
  std::vector<platform::Alert>* shown_;
};

TEST(Startup, MessageNamesTheInnermostStageAndTheCode) {
  core::Error inner =
      startupError(kStageTools, core::Error::New("bundled mediamtx is not executable"));
  // Two stages are nested, data around tools. The message names the inner one, where the failure
  // arose, while text() lists both with the outer one first.
  core::Error outer = startupError(kStageData, inner);
  const std::string msg = startupMessage(outer);
  // rfind with position 0 can match only at the start, so this tests a prefix without searching
  // the whole text.
  EXPECT_EQ(msg.rfind("Check bundled media tools failed.\n\n", 0), 0u) << msg;
  EXPECT_NE(
      msg.find(std::string("Contact ") + kSupportContact + " with diagnostic code " +
               diagnostics::diagnosticCode(outer) + ". Do not send passwords or camera addresses."),
      std::string::npos)
      << msg;
  // An error that carries no stage falls back to the general "Open Zederez" wording.
  EXPECT_EQ(startupMessage(core::Error::New("x")).rfind("Open Zederez failed.", 0), 0u);
  EXPECT_EQ(
      outer.text(),
      "Open local Zederez data: Check bundled media tools: bundled mediamtx is not executable");
}

TEST(Startup, RetryTexts) {
  struct Case {
    core::Error err;
    std::string text;
    core::Duration wait;
  };
  // The first error is wrapped, so it has to be recognised through the wrapping and not by its
  // text. An error of no special kind gets the general text and the 30 s wait.
  const std::vector<Case> cases = {
      {core::wrap(diagnostics::kPairingAgain, "sync: %w"), "Getting a new pairing code", 0s},
      {diagnostics::kZederezRemoved,
       "This Zederez was removed from its workspace. Pairing again shortly.", 30s},
      {core::Error::New("status 503"), "Unable to connect. Check Keychain access and your network.",
       30s},
  };
  for (const auto& c : cases) {
    retryState r = desktopRetryState(c.err);
    EXPECT_EQ(r.text, c.text);
    EXPECT_EQ(r.wait, c.wait) << c.text;
  }
}

TEST(Startup, Locations) {
  test::TempDir dir;
  {
    test::ScopedEnv xdg("XDG_DATA_HOME", dir.file("xdg"));
    // ".env.local" and ".data" are replaced: the data goes below XDG_DATA_HOME and the settings
    // file is looked for beside the resources. Other values are respected, as "my.env" and "D"
    // show below, with "D" made absolute.
    auto loc = locateDesktop(".env.local", ".data", "/opt/z/bin/zederez");
    ASSERT_TRUE(loc.ok());
    EXPECT_EQ(loc->dataDir, dir.file("xdg/corvanta/zederez"));
    EXPECT_EQ(loc->resources, "/opt/z/bin") << "no installed share/zederez: the build tree";
    EXPECT_EQ(loc->envFile, "/opt/z/bin/zederez.env");
  }
  {
    test::ScopedEnv xdg("XDG_DATA_HOME", std::nullopt);
    test::ScopedEnv home("HOME", dir.path());
    // Creates the installed layout, with share/zederez next to bin. For p/bin/zederez the
    // resources are then found in p/share/zederez and not in the directory of the executable.
    ASSERT_TRUE(core::makeDirs(dir.file("p/share/zederez")).ok());
    auto loc = locateDesktop("my.env", "D", dir.file("p/bin/zederez"));
    ASSERT_TRUE(loc.ok());
    EXPECT_EQ(loc->resources, dir.file("p/share/zederez"));
    EXPECT_EQ(loc->envFile, "my.env") << "a given -env is passed on unchanged";
    EXPECT_EQ(loc->dataDir, core::absPath("D"));
    // valueOr turns a failed lookup into an empty result, so the comparison fails with a message
    // and no absent value is read.
    EXPECT_EQ(locateDesktop("x", ".data", "/z").valueOr({}).dataDir,
              dir.file(".local/share/corvanta/zederez"));
  }
  EXPECT_FALSE(locateDesktop("x", "y", "zederez").ok()) << "no absolute executable path";
}

TEST(Startup, MediaToolsChecked) {
  test::TempDir dir;
  ASSERT_TRUE(core::writeFileAtomic(dir.file("plain"), "x", 0644).ok());
  ASSERT_TRUE(core::writeFileAtomic(dir.file("tool"), "#!/bin/sh\n", 0755).ok());
  struct Case {
    std::string ffmpeg, relay, error;
  };
  // In each failing case one tool is good and the other bad, so the message must name the right
  // one. A directory is refused with the same text as a file without execute permission.
  const std::vector<Case> cases = {
      {dir.file("tool"), dir.file("missing"), "bundled mediamtx unavailable: stat "},
      {dir.file("tool"), dir.file("plain"), "bundled mediamtx is not executable"},
      {dir.file("tool"), dir.path(), "bundled mediamtx is not executable"},
      {dir.file("missing"), dir.file("tool"), "bundled ffmpeg unavailable: stat "},
      {dir.file("tool"), dir.file("tool"), ""},
  };
  for (const auto& c : cases) {
    test::ScopedEnv f("FFMPEG_PATH", c.ffmpeg), m("MEDIAMTX_PATH", c.relay);
    core::Error err = checkMediaTools("/opt/z/bin/zederez");
    if (c.error.empty()) {
      EXPECT_TRUE(err.ok()) << err.text();
      EXPECT_EQ(std::getenv("MEDIAMTX_PATH"), c.relay);
    } else {
      // Only the beginning is compared, because the rest of a stat message holds the temporary
      // path and the system's own wording.
      EXPECT_EQ(err.text().substr(0, c.error.size()), c.error);
    }
  }
}

// A launcher running in this process with a stand-in attempt.
class LauncherTest : public ::testing::Test {
 protected:
  // The variables are replaced by members, so they hold for the whole test and are put back with
  // the fixture. /bin/true stands for both tools because it is an executable file, which is what
  // the check asks for.
  LauncherTest()
      : noDisplay_("DISPLAY", std::nullopt),
        noWayland_("WAYLAND_DISPLAY", std::nullopt),
        ffmpeg_("FFMPEG_PATH", "/bin/true"),
        relay_("MEDIAMTX_PATH", "/bin/true"),
        noBrowser_("CONNECTOR_NO_BROWSER", std::nullopt),
        noAlert_("ZEDEREZ_NO_STARTUP_ALERT", std::nullopt) {
    // EXPECT and not ASSERT, since a fatal assertion returns from the function and cannot be used
    // in a constructor.
    EXPECT_TRUE(
        core::writeFileAtomic(dir_.file("z.env"), "API_ORIGIN=http://127.0.0.1:8789\n").ok());
    parts_.executable = "/opt/z/bin/zederez";
    parts_.readConfiguration =
        [](const std::string& path) -> core::Result<std::map<std::string, std::string>> {
      auto text = core::readFile(path);
      if (!text.ok()) return core::wrap(text.error(), "read configuration: %w");
      std::map<std::string, std::string> m;
      if (text->rfind("API_ORIGIN=", 0) == 0) {
        m["API_ORIGIN"] = text->substr(11, text->find('\n') - 11);
      }
      return m;
    };
    parts_.newAlerts = [this] { return std::make_unique<FakeAlerts>(&alerts_); };
    parts_.openURL = [this](const std::string& a) {
      std::lock_guard lock(mu_);
      opened_.push_back(a);
    };
    parts_.attempt = [this](const core::Context& ctx, const std::string& env,
                            const std::string& data, zederezModel& model,
                            const std::function<void(const std::string&)>& hook) {
      attempts_++;
      EXPECT_EQ(env, dir_.file("z.env"));
      EXPECT_EQ(data, dir_.file("D"));
      // The hook may be empty, so it is tested before use. The two calls with different codes let
      // a test see that just the first address reaches the browser.
      if (hook) {
        hook("https://w.example/pair?code=A");
        hook("https://w.example/pair?code=B");
      }
      model.set("Connected", "1 cameras enabled");
      // Raised after the hook and the model write, so a test that waits for running_ can check the
      // opened pages and the state straight away.
      running_ = true;
      ctx.wait();
      // A slow shutdown: -stop must still wait for it.
      std::this_thread::sleep_for(200ms);
      running_ = false;
      attemptEnded_ = true;
      return core::Error{};
    };
  }

  // Blocks for as long as the attempt runs, so tests that want a live launcher call it on a second
  // thread. With stop set it takes the -stop path against the same data directory.
  core::Error launch(bool stop = false) {
    return runDesktop(dir_.file("z.env"), dir_.file("D"), stop, parts_);
  }

  std::vector<std::string> opened() {
    std::lock_guard lock(mu_);
    return opened_;
  }

  // Polls up to 200 times at 25 ms, about five seconds, and returns as soon as the condition
  // holds. The last call decides the result after a timeout.
  bool eventually(const std::function<bool()>& f) {
    for (int i = 0; i < 200 && !f(); i++) std::this_thread::sleep_for(25ms);
    return f();
  }

  test::TempDir dir_;
  test::ScopedEnv noDisplay_, noWayland_, ffmpeg_, relay_, noBrowser_, noAlert_;
  desktopParts parts_;
  std::vector<platform::Alert> alerts_;
  std::mutex mu_;
  std::vector<std::string> opened_;
  std::atomic<int> attempts_{0};
  std::atomic<bool> running_{false}, attemptEnded_{false};
};

TEST_F(LauncherTest, StartupFailureIsShownOrReturned) {
  ASSERT_TRUE(core::writeFileAtomic(dir_.file("relay"), "x", 0644).ok());
  test::ScopedEnv relay("MEDIAMTX_PATH", dir_.file("relay"));
  EXPECT_TRUE(launch().ok()) << "an alerted start-up failure counts as success";
  ASSERT_EQ(alerts_.size(), 1u);
  EXPECT_EQ(alerts_[0].header, "Corvanta Zederez could not start");
  EXPECT_EQ(alerts_[0].message.rfind("Check bundled media tools failed.", 0), 0u);
  EXPECT_EQ(attempts_, 0);
  // The failure came before the control socket was made, so nothing is left behind for a later
  // -stop to find.
  EXPECT_FALSE(core::exists(dir_.file("D/stop.sock")));

  // With the alert switched off the error goes back to the caller, where the launch above reported
  // success.
  test::ScopedEnv noAlert("ZEDEREZ_NO_STARTUP_ALERT", "true");
  core::Error err = launch();
  EXPECT_NE(err.text().find("bundled mediamtx is not executable"), std::string::npos);
  EXPECT_EQ(alerts_.size(), 1u) << "no second alert";

  ASSERT_TRUE(core::removeFile(dir_.file("z.env")).ok());
  // The tools must pass again, or their error would come up in place of the configuration error
  // this part is after.
  test::ScopedEnv relayOk("MEDIAMTX_PATH", "/bin/true");
  err = launch();
  EXPECT_EQ(err.text().rfind("Read Zederez configuration: read configuration: ", 0), 0u)
      << err.text();
}

TEST_F(LauncherTest, OneInstanceAControlSocketAndACompleteStop) {
  // Made with 0755 on purpose: the launcher has to tighten a directory that already exists, not
  // just create a private one.
  ASSERT_TRUE(core::makeDirs(dir_.file("D"), 0755).ok());
  // Starts as an error, so the final check cannot pass unless launch() really returned and stored
  // its result.
  core::Error result = core::Error::New("not returned");
  std::thread first([&] { result = launch(); });
  ASSERT_TRUE(eventually([&] { return running_.load(); }));

  EXPECT_EQ(modeOf(dir_.file("D")), 0700u) << "an existing data directory is made private";
  EXPECT_EQ(modeOf(dir_.file("D/stop.sock")) & 0777, 0600u);
  EXPECT_TRUE(core::exists(dir_.file("D/connector.log")));
  EXPECT_EQ(opened(), std::vector<std::string>{"https://w.example/pair?code=A"})
      << "the first pairing address only";
  EXPECT_EQ(processModel().snapshot(core::systemClock().now()).State, "Connected");

  EXPECT_TRUE(launch().ok()) << "a second launch returns at once";
  EXPECT_EQ(opened().back(), "http://localhost:3000/app") << "and opens the workspace page";
  EXPECT_TRUE(running_) << "the first keeps running";

  // Anything but "stop\n" is closed without effect.
  for (std::string junk : {"stop", "halt\n", "STOP\n"}) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string path = dir_.file("D/stop.sock");
    // The extra byte copies the terminating zero. The whole path has to fit into sun_path, so the
    // temporary directory must have a short name.
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::write(fd, junk.data(), junk.size()), static_cast<ssize_t>(junk.size()));
    char c;
    // A read of 0 bytes means that the other side closed the connection. "stop" without its line
    // break is an unfinished command, so this call blocks until the launcher gives up on it.
    EXPECT_EQ(::read(fd, &c, 1), 0) << "closed after at most a second";
    ::close(fd);
    EXPECT_TRUE(running_) << junk;
  }

  ASSERT_TRUE(stopRunning(dir_.file("D")).ok());
  // The attempt sets this flag 200 ms after it is told to stop. A stop that returned on merely
  // delivering the command would find it still false.
  EXPECT_TRUE(attemptEnded_) << "-stop returns only after the Zederez has stopped";
  int lock = ::open(dir_.file("D/zederez.lock").c_str(), O_RDWR);
  ASSERT_GE(lock, 0);
  // flock belongs to the opened file and not to the process, so this separate open would be
  // refused if the launcher, though in the same process, still held the lock.
  EXPECT_EQ(::flock(lock, LOCK_EX | LOCK_NB), 0) << "the lock is free again";
  ::close(lock);
  // result is a plain variable written by the other thread, so it may be read only after the join.
  first.join();
  EXPECT_TRUE(result.ok()) << result.text();
  EXPECT_FALSE(core::exists(dir_.file("D/stop.sock")));
  // The second launch opened a page but never started an attempt of its own.
  EXPECT_EQ(attempts_, 1);

  EXPECT_FALSE(stopRunning(dir_.file("D")).ok()) << "nothing runs: -stop fails to connect";
  EXPECT_FALSE(launch(true).ok());
}

TEST_F(LauncherTest, FailedAttemptsShowTheirRetryText) {
  test::ScopedEnv noBrowser("CONNECTOR_NO_BROWSER", "true");
  // Unlike the fixture's attempt, this one returns at once with an error, which sends the launcher
  // into its retry wait.
  parts_.attempt = [this](const core::Context&, const std::string&, const std::string&,
                          zederezModel& model,
                          const std::function<void(const std::string&)>& hook) {
    hook("https://w.example/pair?code=C");
    EXPECT_EQ(model.snapshot(core::systemClock().now()).PairURL, "https://w.example/pair?code=C")
        << "pairing still updates the menu";
    attempts_++;
    return core::Error::New("status 503");
  };
  std::thread first([&] { (void)launch(); });
  ASSERT_TRUE(eventually([&] { return attempts_ == 1; }));
  // A separate wait is needed, because the retry text is written after the attempt has returned
  // and the counter alone does not show that.
  ASSERT_TRUE(eventually([&] {
    return processModel().snapshot(core::systemClock().now()).Detail ==
           "Unable to connect. Check Keychain access and your network.";
  }));
  EXPECT_EQ(processModel().snapshot(core::systemClock().now()).State, "Needs attention");
  ASSERT_TRUE(stopRunning(dir_.file("D")).ok()) << "the 30-second wait ends with the stop";
  first.join();
  // Still one attempt: the stop ended the wait itself and did not set off another try.
  EXPECT_EQ(attempts_, 1);
  EXPECT_TRUE(opened().empty()) << "no browser page with CONNECTOR_NO_BROWSER";
}

TEST_F(LauncherTest, ForgottenCredentialPairsAgainAtOnce) {
  std::atomic<bool> sawText{false};
  parts_.attempt = [&](const core::Context& ctx, const std::string&, const std::string&,
                       zederezModel& model, const std::function<void(const std::string&)>&) {
    // The increment yields the old value, so the first call sees 0 and fails, and the second sees
    // 1 and goes on to run until it is stopped.
    if (attempts_++ == 0) return core::wrap(diagnostics::kPairingAgain, "sync: %w");
    sawText = model.snapshot(core::systemClock().now()).Detail == "Getting a new pairing code";
    ctx.wait();
    return core::Error{};
  };
  std::thread first([&] { (void)launch(); });
  // eventually() gives up after about five seconds, so reaching the second attempt here rules out
  // the 30 s wait.
  EXPECT_TRUE(eventually([&] { return attempts_ == 2; })) << "no 30-second wait before pairing";
  EXPECT_TRUE(sawText);
  ASSERT_TRUE(stopRunning(dir_.file("D")).ok());
  first.join();
}

}  // namespace
}  // namespace zederez::desktop

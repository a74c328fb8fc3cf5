// The desktop Zederez as a user runs it: real `zederez -desktop` processes against devcloud, a
// test camera streamed through the real relay, and a fake `xdg-open` on PATH that records what
// it is asked to open. With root, everything runs in a network namespace of the test's own, so
// the relay's fixed ports cannot meet another run's.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "core/files.h"
#include "core/http.h"
#include "core/process.h"
#include "integration/programs.h"
#include "support/netns.h"
#include "support/temp_dir.h"

namespace zederez {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// Parent pid and state of a process; {0, 0} when there is none.
std::pair<pid_t, char> statOf(pid_t pid) {
  auto stat = core::readFile("/proc/" + std::to_string(pid) + "/stat", 4096);
  if (!stat.ok()) return {0, 0};
  // The line reads "pid (name) state ppid ...", and the name may itself hold spaces and brackets.
  // For "42 (a) b) S 7" only the last ')' leads to the right fields: the state is two characters
  // on and the parent pid starts at four.
  size_t close = stat->rfind(')');
  // Both fields must lie inside the text, or the process is treated as missing.
  if (close == std::string::npos || close + 4 >= stat->size()) return {0, 0};
  char state = (*stat)[close + 2];
  pid_t ppid = std::atoi(stat->c_str() + close + 4);
  return {ppid, state};
}

// A zombie has stopped running and just waits to be reaped, so it counts as dead, as does a pid
// with no entry at all.
bool alive(pid_t pid) {
  auto [ppid, state] = statOf(pid);
  return state != 0 && state != 'Z' && state != 'X';
}

std::string cmdline(pid_t pid) {
  // The arguments are separated by NUL bytes, which stay in the string. A process that has already
  // gone gives an empty one.
  auto c = core::readFile("/proc/" + std::to_string(pid) + "/cmdline", 1 << 16);
  return c.ok() ? *c : "";
}

// Every live descendant of `root`, with its command line.
std::map<pid_t, std::string> descendants(pid_t root) {
  // A snapshot of child to parent is taken first, then walked level by level. With 20 under 10 and
  // 30 under 20, a root of 10 finds 20 in the first round and 30 in the second, and the third
  // finds nothing and ends the walk. The root itself is not part of the result.
  std::map<pid_t, pid_t> parent;
  if (DIR* d = ::opendir("/proc")) {
    while (dirent* e = ::readdir(d)) {
      // Names in /proc that are not numbers convert to 0 and are skipped.
      pid_t pid = std::atoi(e->d_name);
      if (pid > 0 && alive(pid)) parent[pid] = statOf(pid).first;
    }
    ::closedir(d);
  }
  std::map<pid_t, std::string> out;
  std::set<pid_t> frontier = {root};
  while (!frontier.empty()) {
    std::set<pid_t> next;
    for (auto [pid, pp] : parent) {
      // The check against `out` stops a pid from being taken twice, so the walk ends even if the
      // snapshot is inconsistent.
      if (frontier.count(pp) && !out.count(pid)) {
        out[pid] = cmdline(pid);
        next.insert(pid);
      }
    }
    frontier = std::move(next);
  }
  return out;
}

// Compares the end of the program's path, so "/usr/bin/ffmpeg" matches "ffmpeg". Building the view
// from c_str() stops at the first NUL and leaves the other arguments out.
bool has(const std::map<pid_t, std::string>& procs, std::string_view program) {
  for (const auto& [pid, cmd] : procs) {
    std::string_view argv0(cmd.c_str());
    if (argv0.size() >= program.size() && argv0.substr(argv0.size() - program.size()) == program) {
      return true;
    }
  }
  return false;
}

// Gives each test its own backend, temporary home and fake browser. The constructor sets the time
// limit, and SetUp then starts devcloud, writes the settings file and registers a camera. Tests
// launch Zederez with start() when it should keep running and with runToEnd() when it should
// finish by itself, and judge it by its exit status, the files it leaves and the process table.
class DesktopE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    // Where namespaces are unavailable ns_ stays null, and launch() and control() work directly on
    // the host's network.
    if (test::netnsUnavailableReason().empty()) {
      auto ns = test::NetNamespace::create();
      ASSERT_TRUE(ns.ok()) << ns.error().text();
      ns_ = std::move(*ns);
    }
    // An ASSERT inside a helper returns from that helper alone. Without this wrapper SetUp would
    // carry on with an empty origin_.
    ASSERT_NO_FATAL_FAILURE(startDevcloud());
    // Written after devcloud is up, because its port is not known before then.
    ASSERT_TRUE(core::writeFileAtomic(dir_.file("zederez.env"),
                                      "API_ORIGIN=" + origin_ + "\nCAMERAS_MOCK=true\n")
                    .ok());
    json cameras = json::array({{{"id", "cam-1"},
                                 {"revision", 1},
                                 {"data",
                                  {{"name", "Test camera"},
                                   {"enabled", true},
                                   {"source", "mock"},
                                   {"integration", ""}}}}});
    control("PUT", "/control/cameras", cameras.dump());
    ASSERT_TRUE(core::makeDirs(dir_.file("bin")).ok());
    // Appends its arguments as one line per call, so a test can look for a whole address by
    // including the newline. It must be executable to be found on PATH.
    ASSERT_TRUE(core::writeFileAtomic(
                    dir_.file("bin/xdg-open"),
                    "#!/bin/sh\nprintf '%s\\n' \"$*\" >> \"" + dir_.file("xdg-open.log") + "\"\n",
                    0755)
                    .ok());
  }

  core::Result<core::Process> launch(const core::Context& ctx, const core::ProcessSpec& spec) {
    return ns_ ? ns_->start(ctx, spec) : core::Process::start(ctx, spec);
  }

  void startDevcloud() {
    // Port 0 lets the system choose a free port, which is then read from the line devcloud prints.
    core::ProcessSpec spec{.argv = {DEVCLOUD_BINARY, "--listen", "127.0.0.1:0"}};
    spec.stdoutMode = core::Stdio::Pipe;
    spec.stderrMode = core::Stdio::Inherit;
    auto proc = launch(ctx_, spec);
    ASSERT_TRUE(proc.ok()) << proc.error().text();
    devcloud_ = std::make_unique<core::Process>(std::move(*proc));
    std::string out;
    ASSERT_TRUE(test::eventually(
        [&] {
          test::drainPipe(devcloud_->stdoutFd(), out, 50ms);
          // Output may arrive in pieces, so wait for a complete line before cutting the address
          // out of it.
          return out.find('\n') != std::string::npos;
        },
        10s));
    const std::string mark = "listening on ";
    size_t at = out.find(mark);
    ASSERT_NE(at, std::string::npos) << out;
    // Takes what lies between the mark and the newline: "listening on X" gives X.
    origin_ = out.substr(at + mark.size(), out.find('\n') - at - mark.size());
  }

  // devcloud's control API, from inside the namespace when there is one.
  json control(const std::string& method, const std::string& path, const std::string& body = "") {
    // Filled in by the lambda, which may have to run inside the namespace. If the request fails it
    // stays null, and the test is marked as failed without being stopped.
    json reply;
    auto call = [&] {
      core::HttpRequest req{.method = method, .url = origin_ + path};
      if (!body.empty()) {
        req.headers = {{"Content-Type", "application/json"}};
        req.body = body;
      }
      auto resp = core::httpDo(core::Context::background(), req);
      EXPECT_TRUE(resp.ok()) << resp.error().text();
      if (!resp.ok()) return;
      EXPECT_EQ(resp->status, 200) << method << " " << path << ": " << resp->body;
      // With exceptions turned off, a body that is not JSON gives a discarded value instead of
      // throwing.
      reply = json::parse(resp->body, nullptr, false);
    };
    if (ns_) {
      ns_->inside(call);
    } else {
      call();
    }
    return reply;
  }

  void TearDown() override {
    for (auto& p : procs_) {
      // poll() has no value while a process is running, so those that have ended are not
      // signalled.
      if (p && !p->poll()) p->kill(SIGKILL);
    }
    // Ends the context that launches here use directly or as a parent, devcloud's included.
    cancel_();
  }

  // Builds the launch description without starting anything, so a test can still change the
  // environment. The working directory is the temporary one, which is why "zederez.env" can be
  // given as a relative name.
  core::ProcessSpec zederez(std::vector<std::string> args) const {
    core::ProcessSpec spec{.argv = {ZEDEREZ_BINARY}};
    for (auto& a : args) spec.argv.push_back(a);
    spec.dir = dir_.path();
    // Keys, data and settings are all directed into the temporary directory, and the fake xdg-open
    // comes first on PATH, ahead of any real one.
    std::map<std::string, std::string> env = test::userEnv({
        {"ZEDEREZ_KEYSTORE_DIR", dir_.file("keys")},
        {"MEDIAMTX_PATH", RELAY_BINARY},
        {"XDG_DATA_HOME", dir_.file("xdg")},
        {"XDG_CONFIG_HOME", dir_.file("config")},
        {"PATH", dir_.file("bin") + ":" + std::string(std::getenv("PATH"))},
    });
    // Taken out so that the session running the tests cannot change the outcome. A test that needs
    // one of them puts it back into spec.env.
    for (const char* v : {"DISPLAY", "WAYLAND_DISPLAY", "FFMPEG_PATH", "CONNECTOR_NO_BROWSER",
                          "ZEDEREZ_NO_STARTUP_ALERT", "SIMULATOR_VIDEO_PATH"}) {
      env.erase(v);
    }
    spec.env = env;
    spec.stdoutMode = core::Stdio::File;
    spec.stdoutFile = dir_.file("zederez.out");
    // Several launches in one test share these files, so a later one must not wipe what an earlier
    // one wrote.
    spec.append = true;
    spec.stderrMode = core::Stdio::File;
    spec.stderrFile = dir_.file("zederez.err");
    return spec;
  }

  core::Process& start(std::vector<std::string> args) {
    auto proc = launch(ctx_, zederez(std::move(args)));
    EXPECT_TRUE(proc.ok()) << proc.error().text();
    // The vector holds pointers, so the returned reference stays valid when later calls make the
    // vector grow.
    procs_.push_back(std::make_unique<core::Process>(std::move(*proc)));
    return *procs_.back();
  }

  core::ExitStatus runToEnd(std::vector<std::string> args, core::Duration limit) {
    // A run that outlasts `limit` is ended through its context, so a test fails instead of
    // hanging.
    auto [ctx, cancel] = core::withTimeout(ctx_, limit);
    auto proc = launch(ctx, zederez(std::move(args)));
    EXPECT_TRUE(proc.ok()) << proc.error().text();
    return proc.ok() ? proc->wait() : core::ExitStatus{};
  }

  // Must agree with the XDG_DATA_HOME set in zederez().
  std::string data(std::string_view name) const {
    return dir_.file("xdg/corvanta/zederez/" + std::string(name));
  }

  // Empty while nothing has been opened, since the log file does not exist until the first call.
  std::string opened() const { return core::readFile(dir_.file("xdg-open.log")).valueOr(""); }

  // Waits for the pairing code, checks the browser was sent to it, and confirms it.
  void pair() {
    std::string code, url;
    ASSERT_TRUE(test::eventually(
        [&] {
          auto f = core::readFile(data("pairing.json"));
          // The file may be missing or half written when it is read. Either way `p` is not an
          // object, the code stays empty and the next round tries again.
          json p = f.ok() ? json::parse(*f, nullptr, false) : json();
          code = p.is_object() ? p.value("code", "") : "";
          url = p.is_object() ? p.value("url", "") : "";
          return !code.empty();
        },
        20s))
        << "no pairing code in the desktop data directory";
    // rfind with position 0 is a "starts with" test. For any other kind of address the browser
    // check is skipped, but the code is still confirmed.
    if (url.rfind("https://", 0) == 0 || url.rfind("http://localhost", 0) == 0 ||
        url.rfind("http://127.0.0.1", 0) == 0) {
      EXPECT_TRUE(test::eventually([&] { return opened().find(url) != std::string::npos; }, 5s))
          << "the pairing page is opened in the browser: " << opened();
    }
    // This tells devcloud alone. Zederez learns of it in its own time, so callers must wait for
    // the effects they need.
    control("POST", "/control/pairings/" + code + "/confirm");
  }

  // Waits until `pid` runs the relay and at least one ffmpeg; returns its descendants.
  std::map<pid_t, std::string> mediaChildren(pid_t pid) {
    // Holds the latest snapshot. On a timeout the test is marked as failed, and whatever was found
    // last is returned.
    std::map<pid_t, std::string> kids;
    EXPECT_TRUE(test::eventually(
        [&] {
          kids = descendants(pid);
          return has(kids, "zederez-relay") && has(kids, "ffmpeg");
        },
        40s))
        << "relay and ffmpeg children; the desktop log:\n"
        << core::readFile(data("connector.log")).valueOr("");
    return kids;
  }

  // Tries to take the lock without waiting and gives it up again on close. The file is opened
  // without being created, so a missing lock file counts as not free.
  bool lockFree() const {
    int fd = ::open(data("zederez.lock").c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) return false;
    bool free = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
    ::close(fd);
    return free;
  }

  std::unique_ptr<test::NetNamespace> ns_;  // destroyed last: it kills whatever is left inside
  // Declared before the processes and so removed after they have been destroyed, when none of them
  // can write into it any more.
  test::TempDir dir_{"zederez-desktop"};
  core::Context ctx_ = core::Context::background();
  core::Cancel cancel_;
  std::vector<std::unique_ptr<core::Process>> procs_;
  std::unique_ptr<core::Process> devcloud_;
  std::string origin_;

 public:
  // Runs before SetUp, so the 150 seconds cover the preparations as well as the test body.
  DesktopE2E() {
    auto [ctx, cancel] = core::withTimeout(core::Context::background(), 150s);
    ctx_ = ctx;
    cancel_ = std::move(cancel);
  }
};

TEST_F(DesktopE2E, SecondLaunchOpensTheWorkspaceAndStopWaitsForACompleteStop) {
  core::Process& first = start({"-desktop", "-env", "zederez.env"});
  ASSERT_NO_FATAL_FAILURE(pair());
  // Remembered now, because once the parent has gone its children can no longer be found through
  // it.
  const auto kids = mediaChildren(first.pid());
  ASSERT_FALSE(kids.empty());

  core::ExitStatus second = runToEnd({"-desktop", "-env", "zederez.env"}, 20s);
  EXPECT_EQ(second.code, 0) << "a second launch exits 0";
  // The newline makes sure the address ends there and is not the start of a longer one.
  EXPECT_NE(opened().find("http://localhost:3000/app\n"), std::string::npos)
      << "and opens the workspace page: " << opened();
  EXPECT_FALSE(first.poll()) << "the first keeps running";
  EXPECT_FALSE(lockFree());

  core::ExitStatus stop = runToEnd({"-stop", "-env", "zederez.env"}, 40s);
  EXPECT_EQ(stop.code, 0);
  for (const auto& [pid, cmd] : kids) {
    // Checked at once, without waiting: -stop promises that the children are gone by the time it
    // returns.
    EXPECT_FALSE(alive(pid)) << "still running when -stop returned: " << cmd;
  }
  EXPECT_TRUE(lockFree()) << "the lock is free once -stop returns";
  core::ExitStatus st = first.wait();
  // Code 0 means that the first process ended by itself; a killed one would have a signal.
  EXPECT_EQ(st.code, 0) << "signal " << st.signal;
  EXPECT_FALSE(core::exists(data("stop.sock")));

  auto log = core::readFile(data("connector.log"));
  ASSERT_TRUE(log.ok()) << "the desktop logs to connector.log";
  EXPECT_NE(log->find("Zederez paired."), std::string::npos) << *log;
  EXPECT_EQ(runToEnd({"-stop", "-env", "zederez.env"}, 20s).code, 1)
      << "-stop with nothing running fails";
}

TEST_F(DesktopE2E, KillNineLeavesNothingBehindAndTheNextStartRuns) {
  core::Process& first = start({"-desktop", "-env", "zederez.env"});
  ASSERT_NO_FATAL_FAILURE(pair());
  const auto kids = mediaChildren(first.pid());
  // SIGKILL leaves the process no chance to clean up, so its children have to end without its
  // help.
  first.kill(SIGKILL);
  (void)first.wait();
  for (const auto& [pid, cmd] : kids) {
    // Unlike after -stop, the children get some time here, because nobody waits for them before
    // the parent disappears.
    EXPECT_TRUE(test::eventually([&, pid = pid] { return !alive(pid); }, 10s))
        << "outlived a killed Zederez: " << cmd;
  }

  // There is no second pair(): reaching the relay again also shows that the pairing outlives a
  // kill.
  core::Process& next = start({"-desktop", "-env", "zederez.env"});
  EXPECT_FALSE(mediaChildren(next.pid()).empty()) << "the next start takes the lock and runs";
  EXPECT_FALSE(next.poll());
  EXPECT_EQ(runToEnd({"-stop", "-env", "zederez.env"}, 40s).code, 0);
  EXPECT_EQ(next.wait().code, 0);
}

TEST_F(DesktopE2E, StartupFailureIsLoggedWithoutADisplay) {
  // Mode 0644 gives a file that exists but cannot be executed.
  ASSERT_TRUE(core::writeFileAtomic(dir_.file("not-a-relay"), "x", 0644).ok());
  core::ProcessSpec spec = zederez({"-desktop", "-env", "zederez.env"});
  (*spec.env)["MEDIAMTX_PATH"] = dir_.file("not-a-relay");
  auto [ctx, cancel] = core::withTimeout(ctx_, 20s);
  auto proc = launch(ctx, spec);
  ASSERT_TRUE(proc.ok());
  EXPECT_EQ(proc->wait().code, 0) << "an alerted start-up failure exits 0";
  // Read before the second launch, which appends to the same file, so the text is known to come
  // from the first.
  const std::string err = core::readFile(dir_.file("zederez.err")).valueOr("");
  EXPECT_NE(err.find("Zederez startup failed: "), std::string::npos) << err;
  EXPECT_NE(err.find("Check bundled media tools failed."), std::string::npos) << err;

  (*spec.env)["ZEDEREZ_NO_STARTUP_ALERT"] = "true";
  auto again = launch(ctx, spec);
  // The same failure with the alert switched off must show in the exit code instead.
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->wait().code, 1);
}

// A background helper inside the test's namespace that announces itself on its standard output
// (Xvfb's display number, the session bus address); stopped with the fixture.
std::string announced(core::Process& proc) {
  std::string out;
  (void)test::eventually(
      [&] {
        test::drainPipe(proc.stdoutFd(), out, 50ms);
        return out.find('\n') != std::string::npos;
      },
      10s);
  // If no line arrives within the 10 seconds, this returns whatever there is, perhaps nothing, and
  // callers must check it.
  return out.substr(0, out.find('\n'));
}

TEST_F(DesktopE2E, IndicatorOnTheSessionBusUnderXvfb) {
  for (const char* tool : {"Xvfb", "dbus-daemon", "gdbus", "zenity"}) {
    if (!core::lookPath(tool)) GTEST_SKIP() << tool << " not installed";
  }
  // With -displayfd the server picks a free display number itself and writes it to descriptor 1,
  // which is the pipe read below.
  core::ProcessSpec xvfb{
      .argv = {"Xvfb", "-displayfd", "1", "-screen", "0", "1024x768x24", "-nolisten", "tcp"}};
  xvfb.stdoutMode = core::Stdio::Pipe;
  auto x = launch(ctx_, xvfb);
  ASSERT_TRUE(x.ok()) << x.error().text();
  const std::string display = ":" + announced(*x);
  // The colon is always there, so a length of 1 means that no number came.
  ASSERT_GT(display.size(), 1u) << "Xvfb announced no display";

  // --nofork keeps the daemon as our direct child, so stopping the process we hold stops the bus.
  core::ProcessSpec bus{.argv = {"dbus-daemon", "--session", "--nofork", "--print-address=1"}};
  bus.stdoutMode = core::Stdio::Pipe;
  auto b = launch(ctx_, bus);
  ASSERT_TRUE(b.ok()) << b.error().text();
  const std::string address = announced(*b);
  ASSERT_FALSE(address.empty()) << "no session bus address";

  core::ProcessSpec spec = zederez({"-desktop", "-env", "zederez.env"});
  (*spec.env)["DISPLAY"] = display;
  (*spec.env)["DBUS_SESSION_BUS_ADDRESS"] = address;
  (*spec.env)["NO_AT_BRIDGE"] = "1";  // no accessibility bus to start
  // Kept in a local declared after the X server and the bus, so if the test stops early Zederez is
  // destroyed before the two it depends on.
  auto z = launch(ctx_, spec);
  ASSERT_TRUE(z.ok());
  const pid_t pid = z->pid();

  // Reads while the client runs, so that a long reply cannot fill the pipe and block it, and once
  // more after it ends for the last bytes. A failed call gives text without the expected words,
  // and the callers' searches then miss.
  auto gdbus = [&](std::vector<std::string> args) {
    core::ProcessSpec g{.argv = {"gdbus"}};
    g.argv.insert(g.argv.end(), args.begin(), args.end());
    g.extraEnv = {{"DBUS_SESSION_BUS_ADDRESS", address}};
    g.stdoutMode = core::Stdio::Pipe;
    auto [c, cancel] = core::withTimeout(ctx_, 10s);
    auto p = launch(c, g);
    std::string out;
    if (!p.ok()) return out;
    while (!p->poll()) test::drainPipe(p->stdoutFd(), out, 100ms);
    test::drainPipe(p->stdoutFd(), out, 10ms);
    return out;
  };
  auto busCall = [&](const std::string& dest, const std::string& path, const std::string& method,
                     std::vector<std::string> args) {
    // The reply limit of 3 seconds lies below the 10 seconds allowed for the whole client, so a
    // silent peer is normally reported by gdbus itself.
    std::vector<std::string> argv = {"call", "--session",     "--timeout", "3",        "--dest",
                                     dest,   "--object-path", path,        "--method", method};
    argv.insert(argv.end(), args.begin(), args.end());
    return gdbus(argv);
  };
  const std::string item = "/org/ayatana/NotificationItem/com_corvanta_zederez";

  // The Zederez's connection that serves the StatusNotifierItem.
  std::string owner;
  ASSERT_TRUE(test::eventually(
      [&] {
        const std::string names = busCall("org.freedesktop.DBus", "/org/freedesktop/DBus",
                                          "org.freedesktop.DBus.ListNames", {});
        // Unique connection names start with a colon, so "':" finds them and passes over
        // well-known names. In "':1.7'" the name runs from after the first quote up to the next
        // one, giving ":1.7".
        for (size_t at = names.find("':"); at != std::string::npos; at = names.find("':", at + 1)) {
          const std::string name = names.substr(at + 1, names.find('\'', at + 1) - at - 1);
          const std::string who =
              busCall("org.freedesktop.DBus", "/org/freedesktop/DBus",
                      "org.freedesktop.DBus.GetConnectionUnixProcessID", {name});
          // The comma ends the number, so pid 12 does not match a reply of 123.
          if (who.find("uint32 " + std::to_string(pid) + ",") == std::string::npos) continue;
          // One process can hold several bus connections, so having the right pid is not enough:
          // the connection must also serve the item.
          if (gdbus({"introspect", "--session", "--dest", name, "--object-path", item})
                  .find("interface org.kde.StatusNotifierItem") != std::string::npos) {
            owner = name;
            return true;
          }
        }
        return false;
      },
      30s))
      << "no StatusNotifierItem of the Zederez on the session bus";
  EXPECT_NE(busCall(owner, item, "org.freedesktop.DBus.Properties.Get",
                    {"org.kde.StatusNotifierItem", "Status"})
                .find("'Active'"),
            std::string::npos);

  // The menu, as the desktop reads it over D-Bus, shows the pairing state.
  ASSERT_NO_FATAL_FAILURE(pair());
  std::string layout;
  // The pairing is already confirmed, so the waiting text may be gone before the first read. The
  // last layout fetched may then show "Connected", which is accepted too.
  EXPECT_TRUE(test::eventually(
                  [&] {
                    // Asks for the tree from root item 0, to any depth (-1) and with no filter on
                    // properties. The "--" keeps -1 from being read as an option.
                    layout = busCall(owner, item + "/Menu", "com.canonical.dbusmenu.GetLayout",
                                     {"0", "--", "-1", "@as []"});
                    return layout.find("Finish pairing in your browser") != std::string::npos;
                  },
                  20s) ||
              layout.find("Connected") != std::string::npos)
      << layout;
  EXPECT_NE(layout.find("Open workspace"), std::string::npos) << layout;
  EXPECT_NE(layout.find("Quit Zederez (stops monitoring)"), std::string::npos) << layout;

  // The local AI question opened after pairing: kept as a picture of the screen.
  EXPECT_TRUE(test::eventually([&] { return has(descendants(pid), "zenity"); }, 20s))
      << "the local AI question is shown";
  (void)core::pause(ctx_, 1s);  // let it draw
  // Outside the temporary directory, so the picture is still there after the test.
  ASSERT_TRUE(core::makeDirs(ARTEFACT_DIR).ok());
  const std::string shot = std::string(ARTEFACT_DIR) + "/desktop-local-ai-question.png";
  // Takes one frame of the whole screen, in the same size as Xvfb was given, and replaces a
  // picture left by an earlier run.
  core::ProcessSpec grab{.argv = {"ffmpeg", "-hide_banner", "-loglevel", "error", "-y", "-f",
                                  "x11grab", "-video_size", "1024x768", "-i", display, "-frames:v",
                                  "1", shot}};
  auto g = launch(ctx_, grab);
  ASSERT_TRUE(g.ok());
  EXPECT_EQ(g->wait().code, 0);
  // Only guards against an empty or stub file; what the picture shows is not checked.
  EXPECT_GT(core::readFile(shot).valueOr("").size(), 1000u) << shot;

  // Stopped while the question is still open, so an unanswered dialog must not hold up the
  // shutdown.
  EXPECT_EQ(runToEnd({"-stop", "-env", "zederez.env"}, 40s).code, 0);
  EXPECT_EQ(z->wait().code, 0);
  EXPECT_FALSE(has(descendants(pid), "zenity")) << "the question ends with the Zederez";
}

}  // namespace
}  // namespace zederez

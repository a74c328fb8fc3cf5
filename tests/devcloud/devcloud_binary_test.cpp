// The devcloud program itself: its command line, the announced address and the state file.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>

#include "client.h"
#include "core/files.h"
#include "core/process.h"
#include "core/text.h"
#include "support/temp_dir.h"
#include "test_keys.h"

namespace zederez::devcloud::test {
namespace {

// A running devcloud and the origin it announced on its first line.
struct Running {
  // Stays empty when the program could not be started. The origin is then empty too, so tests
  // assert on the origin before they touch the process.
  std::optional<core::Process> process;
  std::string origin;
};

// Reads one byte at a time, so nothing after the newline is taken from the pipe. On end of file, a
// read error or after 20 seconds it returns what it has, possibly a partial line, and the caller
// has to check the content.
std::string readLine(int fd) {
  std::string line;
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < until) {
    pollfd p{fd, POLLIN, 0};
    // Waits in slices of 200 ms so that the deadline is looked at again even when the program
    // prints nothing.
    if (poll(&p, 1, 200) <= 0) continue;
    char c;
    if (read(fd, &c, 1) != 1) break;
    if (c == '\n') return line;
    line += c;
  }
  return line;
}

// Starts the program and waits for its first line, which doubles as the sign that it accepts
// requests. Because it returns a value it cannot use ASSERT macros; it records a failure and
// returns an empty origin, so callers must check that before going on.
Running startDevcloud(const core::Context& ctx, std::vector<std::string> args) {
  core::ProcessSpec spec;
  spec.argv = {DEVCLOUD_BIN};
  spec.argv.insert(spec.argv.end(), args.begin(), args.end());
  spec.stdoutMode = core::Stdio::Pipe;
  auto proc = core::Process::start(ctx, spec);
  Running r;
  if (!proc.ok()) {
    ADD_FAILURE() << proc.error().text();
    return r;
  }
  r.process.emplace(std::move(*proc));
  std::string line = readLine(r.process->stdoutFd());
  const std::string prefix = "devcloud listening on ";
  EXPECT_EQ(line.rfind(prefix, 0), 0u) << line;
  // The expectation above does not stop the function, so the prefix is tested again before it is
  // cut off.
  if (line.rfind(prefix, 0) == 0) r.origin = line.substr(prefix.size());
  return r;
}

TEST(DevcloudProgram, AnnouncesItsPortAndKeepsItsStateAcrossARestart) {
  zederez::test::TempDir dir("devcloud");
  std::string stateFile = dir.file("state.json");
  auto [ctx, cancel] = core::withCancel(core::Context::background());
  TestKey key;

  // Port 0 lets the system choose a free port. The checks below make sure the announced address
  // carries the port really in use and not the 0 that was asked for.
  Running first = startDevcloud(
      ctx, {"--listen", "127.0.0.1:0", "--state", stateFile, "--clock-skew-ms", "-3000"});
  ASSERT_FALSE(first.origin.empty());
  EXPECT_EQ(first.origin.rfind("http://127.0.0.1:", 0), 0u);
  EXPECT_NE(first.origin, "http://127.0.0.1:0");

  // The program runs on the real clock, so its time is bracketed instead of compared exactly. With
  // before at 10000 and after at 10020, a skew of -3000 must give a server time from 7000 to 7020.
  int64_t before = core::unixMillis(core::systemClock().now());
  Answer p = callJson(first.origin, "POST", "/api/device/pair",
                      json{{"name", "h"}, {"publicKey", key.publicPem()}});
  int64_t after = core::unixMillis(core::systemClock().now());
  ASSERT_EQ(p.status, 200);
  int64_t serverTime = std::stoll(p.serverTime);
  EXPECT_GE(serverTime, before - 3000);
  EXPECT_LE(serverTime, after - 3000) << "the skew is applied";

  std::string code = p.value["code"];
  ASSERT_EQ(call(first.origin, "POST", "/control/pairings/" + code + "/confirm", std::string("{}"))
                .status,
            200);
  Answer s = callJson(first.origin, "POST", "/api/device/pair/status",
                      json{{"code", code}, {"secret", p.value["secret"]}});
  ASSERT_EQ(s.status, 200);
  std::string credential = s.value["credential"];
  // The revision is spelled out because devcloud fills in 1 when it is absent, and this list is
  // compared for equality with what comes back after the restart.
  json cameras = json::array({{{"id", "cam1"}, {"data", {{"name", "Door"}}}, {"revision", 2}}});
  ASSERT_EQ(callJson(first.origin, "PUT", "/control/cameras", cameras).status, 200);
  ASSERT_EQ(callJson(first.origin, "POST", "/control/commands", json{{"type", "test"}}).status,
            200);

  struct stat st {};
  ASSERT_EQ(stat(stateFile.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto saved = core::readFile(stateFile);
  ASSERT_TRUE(saved.ok());
  EXPECT_EQ(saved->find(credential), std::string::npos)
      << "the credential is kept only as a digest";

  // The first process must have ended before the second one opens the same state file, so the wait
  // is more than a check of the exit.
  first.process->kill(SIGTERM);
  EXPECT_TRUE(first.process->wait().ok()) << "a stop signal ends it cleanly";

  // The restart gets a new port and no skew; only the state file links the two runs. Requests from
  // here on must use the origin of the second one.
  Running second = startDevcloud(ctx, {"--listen", "127.0.0.1:0", "--state", stateFile});
  ASSERT_FALSE(second.origin.empty());
  // An empty configVersion makes the reply carry the full camera list, so the restored cameras can
  // be compared.
  Answer synced = callJson(second.origin, "POST", "/api/device/sync",
                           json{{"status", "online"}, {"configVersion", ""}}, credential);
  ASSERT_EQ(synced.status, 200) << "the paired device is still known";
  EXPECT_EQ(synced.value["cameras"], cameras);
  EXPECT_EQ(synced.value["commands"].size(), 1u);
  // The second process is stopped through its context instead of a signal, and the wait collects
  // it. Its result is not checked, since a clean stop was covered above.
  cancel();
  second.process->wait();
}

TEST(DevcloudProgram, CommandLineMistakesAreRefused) {
  auto ctx = core::Context::background();
  zederez::test::TempDir dir("devcloud");
  ASSERT_TRUE(core::writeFileAtomic(dir.file("bad.json"), "{not json", 0600).ok());
  struct Case {
    std::vector<std::string> args;
    int code;
  };
  const std::vector<Case> cases = {
      {{"--listen", "0.0.0.0:0"}, 1},
      {{"--listen", "127.0.0.1"}, 2},
      {{"--listen", "127.0.0.1:99999"}, 2},
      {{"--clock-skew-ms", "soon"}, 2},
      {{"--bogus"}, 2},
      {{"--listen", "127.0.0.1:0", "--state", dir.file("bad.json")}, 1},
  };
  for (const auto& c : cases) {
    core::ProcessSpec spec;
    spec.argv = {DEVCLOUD_BIN};
    spec.argv.insert(spec.argv.end(), c.args.begin(), c.args.end());
    auto out = core::runCapture(ctx, spec, 1 << 16);
    ASSERT_TRUE(out.ok());
    EXPECT_EQ(out->status.code, c.code) << c.args[0] << " " << (c.args.size() > 1 ? c.args[1] : "");
    // The reason for the refusal has to appear on the error stream, whichever exit code is used.
    EXPECT_FALSE(out->err.empty());
  }
  core::ProcessSpec helpSpec;
  helpSpec.argv = {DEVCLOUD_BIN, "--help"};
  auto help = core::runCapture(ctx, helpSpec, 1 << 16);
  ASSERT_TRUE(help.ok());
  EXPECT_EQ(help->status.code, 0);
  // This list is kept by hand: dropping one of these from the help text fails the test, but a new
  // route or option goes unnoticed until it is added here.
  for (const char* path :
       {"/api/device/pair/status", "/api/device/sync", "/api/device/commands/result",
        "/api/device/diagnostics", "/api/device/agent/notice", "/control/state", "/control/faults",
        "/control/commands", "/control/agent", "/control/editor-cameras", "--clock-skew-ms",
        "--state"}) {
    EXPECT_NE(help->out.find(path), std::string::npos) << path << " is not documented";
  }
}

}  // namespace
}  // namespace zederez::devcloud::test

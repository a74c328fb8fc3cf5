/*
 * Checks three things: the text of the generated systemd unit, the rule that tells a service start
 * from an interactive one, and the service manager built on systemctl. The manager tests run
 * against FakeSystemctl, which puts a logging shell script in a temporary folder and passes its
 * path, with private unit and runtime folders, through SystemdOptions. A test first drops files
 * that make the script print an answer or fail, then calls the manager, then compares results,
 * unit file and call log. The run test differs in that it sends a real signal to its own process.
 */
#include "platform/service_manager.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "core/files.h"
#include "support/temp_dir.h"

namespace zederez::platform {
namespace {

// Returned by value, so a test can alter its own copy and still compare against a fresh baseline.
// The name becomes the unit's file name, while displayName is what the Description line must show.
ServiceDefinition definition() {
  ServiceDefinition def;
  def.name = "CorvantaZederez";
  def.displayName = "Corvanta Zederez";
  def.description = "Local camera monitoring and private playback";
  def.executable = "/opt/zederez/bin/zederez";
  def.arguments = {"-env", "/etc/zederez/.env.local", "-data", "/var/lib/zederez"};
  return def;
}

// The lines of `text` that lie in section `name` ("[Service]").
std::vector<std::string> section(const std::string& text, const std::string& name) {
  std::vector<std::string> lines;
  bool in = false;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    // A last line without a newline still counts: end becomes the text size, so at moves past it
    // and the loop stops.
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(at, end - at);
    if (!line.empty() && line[0] == '[') {
      in = line == name;
    } else if (in && !line.empty()) {
      lines.push_back(line);
    }
    at = end + 1;
  }
  return lines;
}

// Compares whole lines, so a directive with anything extra after the expected value does not
// match.
bool has(const std::vector<std::string>& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

TEST(SystemdUnit, RestartPolicyAndCommand) {
  auto unit = systemdUnit(definition());
  ASSERT_TRUE(unit.ok()) << unit.error().text();
  auto u = section(*unit, "[Unit]");
  auto s = section(*unit, "[Service]");
  auto i = section(*unit, "[Install]");
  EXPECT_TRUE(has(u, "Description=Corvanta Zederez"));
  EXPECT_TRUE(has(u, "StartLimitIntervalSec=0"));  // a [Unit] setting for systemd
  EXPECT_TRUE(has(s, "Restart=on-failure"));
  EXPECT_TRUE(has(s, "RestartSec=30"));
  // The executable and each argument are quoted separately, in their given order, on a single
  // ExecStart line.
  EXPECT_TRUE(has(s,
                  "ExecStart=\"/opt/zederez/bin/zederez\" \"-env\" \"/etc/zederez/.env.local\" "
                  "\"-data\" \"/var/lib/zederez\""));
  EXPECT_TRUE(has(i, "WantedBy=multi-user.target"));
}

TEST(SystemdUnit, NoStartLimitCanStopTheRestarts) {
  // systemd's default burst of 5 starts per interval would give up for good during an outage.
  for (int period : {0, 60, 3600}) {
    auto def = definition();
    // The reset period runs through zero, a minute and an hour, because none of them may bring a
    // start limit into the unit.
    def.onFailureResetPeriod = period;
    auto unit = systemdUnit(def);
    ASSERT_TRUE(unit.ok());
    std::vector<std::string> limits;
    for (const auto& name : {"[Unit]", "[Service]", "[Install]"}) {
      for (const auto& line : section(*unit, name)) {
        // Matching by prefix also catches settings nobody listed here: a StartLimitBurst=5 line
        // would be collected and break the comparison below.
        if (line.rfind("StartLimit", 0) == 0 || line.rfind("FailureAction", 0) == 0) {
          limits.push_back(line);
        }
      }
    }
    // Comparing the full list means a repeated StartLimitIntervalSec line, in whichever section,
    // fails as well as a missing one.
    EXPECT_EQ(limits, std::vector<std::string>{"StartLimitIntervalSec=0"}) << period;
  }
}

TEST(SystemdUnit, PathsAreTakenLiterally) {
  auto def = definition();
  // systemd expands % specifiers and $ variables in ExecStart, so both must come out doubled. The
  // quotes and the backslash sit inside a quoted word and need a backslash each: "q"\x becomes
  // \"q\"\\x.
  def.arguments = {"-data", "/srv/my data/100%/$HOME/\"q\"\\x"};
  auto unit = systemdUnit(def);
  ASSERT_TRUE(unit.ok());
  EXPECT_TRUE(has(section(*unit, "[Service]"),
                  "ExecStart=\"/opt/zederez/bin/zederez\" \"-data\" "
                  "\"/srv/my data/100%%/$$HOME/\\\"q\\\"\\\\x\""));
}

TEST(SystemdUnit, RejectsControlCharactersThatCouldAddDirectives) {
  auto def = definition();
  // The newline would end the ExecStart line and turn the rest of the argument into a directive of
  // its own, so the whole definition must be refused.
  def.arguments = {"-data", "/tmp/x\nExecStartPre=/bin/evil"};
  EXPECT_FALSE(systemdUnit(def).ok());
  def = definition();
  // An executable path that is not absolute is refused too.
  def.executable = "relative/zederez";
  EXPECT_FALSE(systemdUnit(def).ok());
}

TEST(StartedByServiceManager, InvocationIdOrParentPidOne) {
  // Builds a lookup that answers for INVOCATION_ID alone. A null argument plays an unset variable
  // and "" one that is set but empty.
  auto env = [](const char* invocation) {
    return [invocation](const char* name) -> const char* {
      return std::string_view(name) == "INVOCATION_ID" ? invocation : nullptr;
    };
  };
  // Either mark is enough by itself: an invocation ID under an ordinary parent, or parent process
  // 1 without an ID. An empty ID counts as none.
  EXPECT_TRUE(startedByServiceManager(env("0123abcd"), 4242));
  EXPECT_TRUE(startedByServiceManager(env(nullptr), 1));
  EXPECT_FALSE(startedByServiceManager(env(nullptr), 4242));
  EXPECT_FALSE(startedByServiceManager(env(""), 4242));
}

// A stand-in systemctl: appends its arguments to a log and answers from files in its folder.
struct FakeSystemctl {
  // Must stay the first member: the paths below are built from it, and members are initialised in
  // declaration order.
  test::TempDir dir{"zederez-systemctl"};
  std::string log = dir.file("calls.log");
  std::string script = dir.file("systemctl");
  std::string unitDir = dir.file("units");
  std::string runtimeDir = dir.file("run-systemd");

  FakeSystemctl() {
    // The unit folder is made here but the runtime folder is not. Its absence is how a test shows
    // the manager a machine where systemd is not running.
    EXPECT_TRUE(core::makeDirs(unitDir).ok());
    // The script logs before it does anything else, so failing calls appear in the log too. For
    // show it prints show.out if that file exists, and it then exits with 3 if a file named
    // fail-<verb> exists, so one call can both answer and fail.
    const std::string text =
        "#!/bin/sh\n"
        "echo \"$*\" >> '" +
        log +
        "'\n"
        "if [ \"$1\" = show ] && [ -f '" +
        dir.file("show.out") +
        "' ]; then\n"
        "  cat '" +
        dir.file("show.out") +
        "'\n"
        "fi\n"
        "if [ -f '" +
        dir.file("fail-") +
        "'\"$1\" ]; then exit 3; fi\n"
        "exit 0\n";
    EXPECT_TRUE(core::writeFileAtomic(script, text, 0700).ok());
  }
  std::unique_ptr<ServiceManager> manager(std::function<const char*(const char*)> getenv = {},
                                          pid_t parent = 4242) {
    SystemdOptions o;
    o.systemctl = script;
    o.unitDir = unitDir;
    o.runtimeDir = runtimeDir;
    // Without a lookup from the test, all variables read as unset. Together with the parent 4242
    // this gives a manager that sees no mark of a service start.
    o.getenv = getenv ? getenv : [](const char*) -> const char* { return nullptr; };
    o.parentPid = parent;
    auto m = newSystemdServiceManager(o);
    EXPECT_TRUE(m.ok());
    return std::move(*m);
  }
  std::vector<std::string> calls() {
    std::vector<std::string> out;
    auto text = core::readFile(log);
    // The log does not exist until the script has run once, so a failed read means no calls.
    if (!text.ok()) return out;
    size_t at = 0;
    while (at < text->size()) {
      size_t end = text->find('\n', at);
      // Relies on the newline that echo puts after each logged call.
      out.push_back(text->substr(at, end - at));
      at = end + 1;
    }
    return out;
  }
  void answerShow(const std::string& text) {
    EXPECT_TRUE(core::writeFileAtomic(dir.file("show.out"), text).ok());
  }
  // The script tests just for the file's existence, so its content is empty, and the verb keeps
  // failing for the rest of the test.
  void failVerb(const std::string& verb) {
    EXPECT_TRUE(core::writeFileAtomic(dir.file("fail-" + verb), "").ok());
  }
};

TEST(SystemdServiceManager, InstallWritesTheUnitThenEnablesIt) {
  FakeSystemctl f;
  auto m = f.manager();
  auto ctx = core::Context::background();
  ASSERT_TRUE(m->control(ctx, definition(), "install").ok());
  const std::string path = f.unitDir + "/CorvantaZederez.service";
  auto written = core::readFile(path);
  ASSERT_TRUE(written.ok());
  EXPECT_EQ(*written, *systemdUnit(definition()));
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  // The reload comes before the enable, so systemd knows the new unit file by the time it is
  // named.
  EXPECT_EQ(f.calls(),
            (std::vector<std::string>{"daemon-reload", "enable CorvantaZederez.service"}));

  // A second install leaves the installed unit alone.
  auto def = definition();
  def.arguments = {"-data", "/elsewhere"};
  EXPECT_FALSE(m->control(ctx, def, "install").ok());
  EXPECT_EQ(*core::readFile(path), *written);
}

TEST(SystemdServiceManager, UninstallStartStopAndUnknownActions) {
  FakeSystemctl f;
  auto m = f.manager();
  auto ctx = core::Context::background();
  // Nothing is installed yet, so this must fail without calling systemctl; the full call list at
  // the end would show a stray call.
  EXPECT_TRUE(core::is(m->control(ctx, definition(), "uninstall"), kServiceNotInstalled));
  ASSERT_TRUE(m->control(ctx, definition(), "install").ok());
  ASSERT_TRUE(m->control(ctx, definition(), "start").ok());
  ASSERT_TRUE(m->control(ctx, definition(), "stop").ok());
  EXPECT_TRUE(core::is(m->control(ctx, definition(), "restart"), kUnknownServiceAction));
  EXPECT_TRUE(core::is(m->control(ctx, definition(), "install; rm -rf /"), kUnknownServiceAction));
  ASSERT_TRUE(m->control(ctx, definition(), "uninstall").ok());
  EXPECT_FALSE(core::exists(f.unitDir + "/CorvantaZederez.service"));
  // Six calls for the four accepted actions: install and uninstall make two each, start and stop
  // one each. The early uninstall and the two unknown actions add none.
  EXPECT_EQ(f.calls(), (std::vector<std::string>{
                           "daemon-reload", "enable CorvantaZederez.service",
                           "start CorvantaZederez.service", "stop CorvantaZederez.service",
                           "disable CorvantaZederez.service", "daemon-reload"}));
}

TEST(SystemdServiceManager, SystemctlFailureIsAnError) {
  FakeSystemctl f;
  f.failVerb("start");
  f.failVerb("enable");
  auto m = f.manager();
  auto ctx = core::Context::background();
  EXPECT_FALSE(m->control(ctx, definition(), "install").ok());
  EXPECT_FALSE(m->control(ctx, definition(), "start").ok());
}

TEST(SystemdServiceManager, StatusTellsInstalledFromUnknown) {
  FakeSystemctl f;
  auto m = f.manager();
  auto ctx = core::Context::background();
  f.answerShow("LoadState=loaded\nActiveState=inactive\n");
  auto st = m->status(ctx, "VyxConnector");
  // This service has no file in the unit folder, so the answer has to come from what systemctl
  // prints.
  ASSERT_TRUE(st.ok());
  EXPECT_EQ(*st, "inactive");
  EXPECT_EQ(f.calls().back(),
            "show --property=LoadState --property=ActiveState VyxConnector.service");

  // ActiveState is inactive here just as for the stopped service above, so LoadState alone tells
  // the two apart.
  f.answerShow("LoadState=not-found\nActiveState=inactive\n");
  EXPECT_TRUE(core::is(m->status(ctx, "VyxConnector").error(), kServiceNotInstalled));

  // The script now prints a loaded state and then exits with 3; the exit status must outweigh the
  // printed answer.
  f.failVerb("show");
  f.answerShow("LoadState=loaded\n");
  EXPECT_FALSE(m->status(ctx, "VyxConnector").ok());

  SystemdOptions o;
  o.systemctl = f.dir.file("no-such-systemctl");
  // Creating the manager succeeds even though the program does not exist; the error appears when
  // status tries to run it.
  auto missing = newSystemdServiceManager(o);
  ASSERT_TRUE(missing.ok());
  EXPECT_FALSE((*missing)->status(ctx, "VyxConnector").ok());
}

TEST(SystemdServiceManager, InteractiveUnlessSystemdStartedUs) {
  FakeSystemctl f;
  auto invocation = [](const char* name) -> const char* {
    return std::string_view(name) == "INVOCATION_ID" ? "abc" : nullptr;
  };
  // No systemd running: interactive whatever the marks say.
  EXPECT_TRUE(f.manager(invocation, 1)->interactive());
  // From here on systemd seems to be running, so the marks decide: an invocation ID or parent 1
  // means not interactive, neither means interactive.
  ASSERT_TRUE(core::makeDirs(f.runtimeDir).ok());
  EXPECT_FALSE(f.manager(invocation, 4242)->interactive());
  EXPECT_FALSE(f.manager({}, 1)->interactive());
  EXPECT_TRUE(f.manager({}, 4242)->interactive());
}

class RecordingProgram : public ServiceProgram {
 public:
  std::function<void()> onStart;
  std::vector<std::string> calls;
  core::Error Start() override {
    calls.push_back("Start");
    // Runs inside Start, after the call is recorded, so whatever the hook triggers finds "Start"
    // already in the list.
    if (onStart) onStart();
    return {};
  }
  core::Error Stop() override {
    calls.push_back("Stop");
    return {};
  }
};

TEST(SystemdServiceManager, RunCallsStartThenStopOnSigterm) {
  FakeSystemctl f;
  auto m = f.manager();
  RecordingProgram program;
  // The stop request arrives once the service is running (the handler is in place by then).
  program.onStart = [] { ::kill(::getpid(), SIGTERM); };
  // run returns once the stop request has been handled, so the recorded order shows that the
  // signal led to Stop.
  ASSERT_TRUE(m->run(definition(), program).ok());
  EXPECT_EQ(program.calls, (std::vector<std::string>{"Start", "Stop"}));
}

}  // namespace
}  // namespace zederez::platform

/*
 * Checks how a command line selects one mode of the process and what zederezMain then does in that
 * mode. selectMode is tested alone against a table. zederezMain runs inside Harness, which fills
 * Entry with recording fakes for the service manager, printing, process exit and failure logging,
 * and catches log lines through the process-wide sink. The exit codes are 0 for success, 1 for a
 * failure, and 2 for bad arguments or the window-host mode. Tests that need a run loop or a
 * desktop launcher install their own, and tests without one expect a failure.
 */
#include "runtime/modes.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <mutex>
#include <string>
#include <vector>

#include "core/files.h"
#include "core/log.h"
#include "models/local_models.h"
#include "platform/service_manager.h"
#include "support/temp_dir.h"

namespace zederez::runtime {
namespace {

using Args = std::vector<std::string>;

TEST(SelectMode, OrderOfPrecedence) {
  struct Case {
    Args args;
    bool interactive;
    Mode want;
  };
  // The rows fix the ranking: -ui comes first, then -allow-local-models, then the desktop group
  // (-desktop, -stop or no arguments at all), then -service. What remains is a run, in the
  // foreground or as a service depending on whether the process is interactive. The -service
  // action is not checked at this point, so "bogus" still selects ServiceControl.
  const std::vector<Case> cases = {
      {{}, true, Mode::Desktop},
      {{}, false, Mode::Desktop},
      {{"-ui"}, true, Mode::HostWindows},
      {{"-ui", "-service", "install"}, true, Mode::HostWindows},
      {{"-allow-local-models", "-ui"}, true, Mode::HostWindows},
      {{"-allow-local-models", "-desktop", "-service", "install"}, true, Mode::ApproveLocalModels},
      {{"-desktop"}, true, Mode::Desktop},
      {{"-stop"}, false, Mode::Desktop},
      {{"-desktop", "-service", "install"}, true, Mode::Desktop},
      {{"-service", "install"}, false, Mode::ServiceControl},
      {{"-service", "bogus"}, true, Mode::ServiceControl},
      {{"-env", "x.env"}, true, Mode::Foreground},
      {{"-data", "d"}, false, Mode::ServiceRun},
      {{"-ui=false"}, true, Mode::Foreground},  // an argument, so not the desktop default
  };
  for (const Case& c : cases) {
    std::string name;
    for (const auto& a : c.args) name += a + " ";
    auto cl = parseCommandLine(c.args);
    ASSERT_TRUE(cl.ok()) << name;
    bool asked = false;
    // The second argument says that the command line was empty. Options alone cannot tell, since
    // "-ui=false" yields the same values as no arguments. Interactivity is passed as a function so
    // that it is asked just when the choice depends on it.
    Mode m = selectMode(cl->options, c.args.empty(), [&] {
      asked = true;
      return c.interactive;
    });
    EXPECT_EQ(m, c.want) << name;
    // Only the run modes depend on how the process was started.
    EXPECT_EQ(asked, m == Mode::Foreground || m == Mode::ServiceRun) << name;
  }
}

TEST(ServiceDefinition, NameTextsArgumentsAndRestartPolicy) {
  auto def = serviceDefinition("/opt/zederez/bin/zederez", "/abs/.env.local", "/abs/.data");
  EXPECT_EQ(def.name, "CorvantaZederez");
  EXPECT_EQ(def.displayName, "Corvanta Zederez");
  EXPECT_EQ(def.description, "Local camera monitoring and private playback");
  EXPECT_EQ(def.executable, "/opt/zederez/bin/zederez");
  // These arguments select no mode, so a process started with them by a service manager, and
  // therefore not interactive, ends up in ServiceRun as in the "-data d" row above.
  EXPECT_EQ(def.arguments, (Args{"-env", "/abs/.env.local", "-data", "/abs/.data"}));
  EXPECT_EQ(def.onFailure, "restart");
  EXPECT_EQ(def.onFailureDelayDuration, "30s");
  EXPECT_EQ(def.onFailureResetPeriod, 3600);
}

// A service manager that records what it is asked.
struct ManagerState {
  bool interactive = true;
  // Makes status report the service named VyxConnector as present.
  bool olderInstalled = false;
  core::Error controlResult;
  int created = 0;
  std::vector<std::string> calls;
  platform::ServiceDefinition lastDefinition;
};

class FakeManager : public platform::ServiceManager {
 public:
  // Holds just a reference: zederezMain receives ownership of the manager, while the state stays
  // in the Harness and can be read after the manager is gone.
  explicit FakeManager(ManagerState& s) : s_(s) {}
  bool interactive() override { return s_.interactive; }
  core::Result<std::string> status(const core::Context&, const std::string& name) override {
    s_.calls.push_back("status " + name);
    // "inactive" shows that an older service counts as soon as it is installed, running or not.
    if (name == "VyxConnector" && s_.olderInstalled) return std::string("inactive");
    return platform::kServiceNotInstalled;
  }
  core::Error control(const core::Context&, const platform::ServiceDefinition& def,
                      std::string_view action) override {
    s_.calls.push_back("control " + std::string(action));
    s_.lastDefinition = def;
    return s_.controlResult;
  }
  core::Error run(const platform::ServiceDefinition& def,
                  platform::ServiceProgram& program) override {
    s_.calls.push_back("run " + def.name);
    // Start and Stop follow each other on the calling thread, so a service run ends without
    // outside help: Stop cancels the context that the run loop waits on.
    ZCHECK(program.Start());
    return program.Stop();
  }

 private:
  ManagerState& s_;
};

// Runs zederezMain with fakes and collects what it did.
struct Harness {
  ManagerState manager;
  std::vector<std::string> events;
  std::vector<std::string> logs;
  std::string printed;
  Entry entry;

  // The lambdas capture this, so a Harness has to stay where it was built; its mutex member
  // already rules out copying and moving. Tests replace single members of entry before they call
  // main.
  Harness() {
    entry.newServiceManager = [this]() -> core::Result<std::unique_ptr<platform::ServiceManager>> {
      // Counts creations and not calls, so a test can show with 0 that a mode never asked for a
      // service manager.
      manager.created++;
      return std::unique_ptr<platform::ServiceManager>(new FakeManager(manager));
    };
    // This is the real function, which is why the approval test finds actual files on disk.
    entry.approveLocalModels = models::approveLocalModels;
    entry.executable = "/opt/zederez/bin/zederez";
    entry.print = [this](std::string_view s) { printed += s; };
    entry.exitProcess = [this](int code) { events.push_back("exit " + std::to_string(code)); };
    entry.logFailure = [this](std::string_view stage, const core::Error&) {
      events.push_back("log " + std::string(stage));
    };
    entry.closeLocalModels = [this](const std::string& dir) { events.push_back("close " + dir); };
  }

  int main(const Args& args) {
    // The sink is global and points into this Harness, so it is removed again once zederezMain has
    // returned; a later log line would otherwise reach a destroyed object.
    core::setLogSink([this](std::string_view line) {
      std::lock_guard lock(mu);
      // Drop the time stamp: "YYYY/MM/DD HH:MM:SS " is 20 characters.
      logs.emplace_back(line.size() > 20 ? line.substr(20) : line);
    });
    int code = zederezMain(args, entry);
    core::setLogSink(nullptr);
    return code;
  }

  // Guards logs, since a line can arrive from another thread than the one that called main.
  std::mutex mu;
};

// Although "-service install" is also given, -ui wins, and nothing is run, logged or created.
TEST(ZederezMain, HostWindowsExitsTwoAndDoesNothingElse) {
  Harness h;
  // Shared by both launchers below, so starting either of them fails the test.
  bool ran = false;
  h.entry.run = [&](const core::Context&, const std::string&, const std::string&) {
    ran = true;
    return core::Error();
  };
  h.entry.runDesktop = [&](const std::string&, const std::string&, bool) {
    ran = true;
    return core::Error();
  };
  EXPECT_EQ(h.main({"-ui", "-service", "install"}), 2);
  EXPECT_EQ(h.manager.created, 0);
  EXPECT_FALSE(ran);
  EXPECT_TRUE(h.logs.empty());
  EXPECT_TRUE(h.events.empty());
}

// One Harness serves both calls, so the final check covers them together: neither help nor a parse
// error gets as far as a service manager.
TEST(ZederezMain, HelpAndBadArguments) {
  Harness h;
  EXPECT_EQ(h.main({"-h"}), 0);
  EXPECT_NE(h.printed.find("-allow-local-models"), std::string::npos);
  EXPECT_EQ(h.main({"-bogus"}), 2);
  EXPECT_EQ(h.manager.created, 0);
}

// The desktop launcher gets the paths as typed, "rel.env" and "rel", while the service and
// foreground modes turn them into absolute paths first.
TEST(ZederezMain, DesktopGetsRawValuesAndReportsItsFailureAsCode) {
  struct Case {
    Args args;
    std::string want;
  };
  // The expected text is the configuration file, the data directory and the stop flag, joined by
  // "|".
  const std::vector<Case> cases = {
      {{}, ".env.local|.data|0"},
      {{"-stop"}, ".env.local|.data|1"},
      {{"-desktop", "-env", "rel.env", "-data", "rel", "-service", "install"}, "rel.env|rel|0"},
  };
  for (const Case& c : cases) {
    Harness h;
    std::string got;
    h.entry.runDesktop = [&](const std::string& env, const std::string& data, bool stop) {
      got = env + "|" + data + "|" + (stop ? "1" : "0");
      return core::Error();
    };
    EXPECT_EQ(h.main(c.args), 0);
    EXPECT_EQ(got, c.want);
    EXPECT_TRUE(h.manager.calls.empty());  // -service is ignored
  }

  Harness h;
  h.entry.runDesktop = [](const std::string&, const std::string&, bool) {
    // The error carries a path inside a home directory. The log is compared as a whole, so it must
    // hold the diagnostic code and nothing of that path.
    return core::pathError("open", "/home/someone/secret/zederez.lock", EACCES);
  };
  EXPECT_EQ(h.main({}), 1);
  EXPECT_EQ(h.logs, (std::vector<std::string>{"local_storage\n"}));

  Harness missing;  // no desktop launcher in this build: a failure, never a silent success
  EXPECT_EQ(missing.main({"-desktop"}), 1);
  EXPECT_EQ(missing.logs, (std::vector<std::string>{"zederez_internal\n"}));
}

TEST(ZederezMain, ApproveLocalModelsUnderTheRawDataValue) {
  test::TempDir dir;
  Harness h;
  // The test does not create this directory itself, so the approval has to make it along with
  // local-models inside it.
  const std::string data = dir.file("data");
  EXPECT_EQ(h.main({"-allow-local-models", "-data", data}), 0);
  auto text = core::readFile(data + "/local-models/approved");
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(*text, "Local model setup approved on this computer.\n");
  struct stat st {};
  ASSERT_EQ(::stat((data + "/local-models/approved").c_str(), &st), 0);
  // The mask drops the file type bits from st_mode. What remains gives the marker to its owner
  // alone, and the 0700 below does the same for its directory.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((data + "/local-models").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(h.manager.created, 0);

  // A data path that is a file cannot hold the marker.
  ASSERT_TRUE(core::writeFileAtomic(dir.file("plain"), "x").ok());
  Harness failing;
  EXPECT_EQ(failing.main({"-allow-local-models", "-data", dir.file("plain")}), 1);
  EXPECT_EQ(failing.logs, (std::vector<std::string>{"Could not approve local model setup\n"}));
}

TEST(ZederezMain, ServiceInstallWithPathsMadeAbsolute) {
  Harness h;
  EXPECT_EQ(h.main({"-service", "install", "-env", "conf.env", "-data", "store"}), 0);
  // The order matters: the older service is looked up before anything is installed.
  EXPECT_EQ(h.manager.calls, (std::vector<std::string>{"status VyxConnector", "control install"}));
  const std::string cwd = core::absPath(".");
  EXPECT_EQ(h.manager.lastDefinition.arguments,
            (Args{"-env", cwd + "/conf.env", "-data", cwd + "/store"}));
  EXPECT_EQ(h.manager.lastDefinition.executable, "/opt/zederez/bin/zederez");
}

// An install stops at the status query and never reaches control. Stopping does not even ask, so
// it goes on working while the older service is present.
TEST(ZederezMain, OlderServiceBlocksInstallOnly) {
  Harness h;
  h.manager.olderInstalled = true;
  EXPECT_EQ(h.main({"-service", "install"}), 1);
  EXPECT_EQ(h.manager.calls, (std::vector<std::string>{"status VyxConnector"}));
  EXPECT_EQ(h.logs, (std::vector<std::string>{std::string(kOlderServiceInstalled) + "\n"}));

  Harness other;
  other.manager.olderInstalled = true;
  EXPECT_EQ(other.main({"-service", "stop"}), 0);
  EXPECT_EQ(other.manager.calls, (std::vector<std::string>{"control stop"}));
}

TEST(ZederezMain, ServiceControlFailureIsFatalWithTheCode) {
  Harness h;
  // The action name is judged by the manager, and its refusal becomes exit code 1 with just a code
  // in the log.
  h.manager.controlResult = platform::kUnknownServiceAction;
  EXPECT_EQ(h.main({"-service", "restart-everything"}), 1);
  EXPECT_EQ(h.logs, (std::vector<std::string>{"zederez_internal\n"}));
}

TEST(ZederezMain, ForegroundRunsOnceWithAbsolutePathsThenCloses) {
  Harness h;
  int runs = 0;
  h.entry.run = [&](const core::Context&, const std::string& env, const std::string& dir) {
    runs++;
    // Run and close go into the same list, which shows that the local models are closed after the
    // run has ended and with the same absolute directory. The default ".data" is made absolute as
    // well, although no -data was given.
    h.events.push_back("run " + env + " " + dir);
    return core::wrap(core::pathError("open", env, ENOENT), "read configuration: %w");
  };
  EXPECT_EQ(h.main({"-env", "missing.env"}), 1);
  EXPECT_EQ(runs, 1);  // no supervision
  const std::string cwd = core::absPath(".");
  EXPECT_EQ(h.events, (std::vector<std::string>{"run " + cwd + "/missing.env " + cwd + "/.data",
                                                "close " + cwd + "/.data"}));
  EXPECT_EQ(h.logs, (std::vector<std::string>{"local_storage\n"}));
}

TEST(ZederezMain, ForegroundEndedByInterruptSucceeds) {
  Harness h;
  // The signal goes to the test process itself. zederezMain must therefore have its handler in
  // place before it calls run, or the default action of SIGINT would end the whole test program.
  h.entry.run = [&](const core::Context& ctx, const std::string&, const std::string&) {
    ::kill(::getpid(), SIGINT);  // the user presses Ctrl-C
    ctx.wait();
    // The cancellation comes back wrapped and must still be recognised, giving exit code 0 and no
    // log line.
    return core::wrap(ctx.err(), "run: %w");
  };
  EXPECT_EQ(h.main({"-data", "/srv/zederez"}), 0);
  EXPECT_EQ(h.events, (std::vector<std::string>{"close /srv/zederez"}));
  EXPECT_TRUE(h.logs.empty());
}

// Harness leaves entry.run empty. Calling an empty std::function would throw, so the missing loop
// has to be noticed beforehand and reported as a failure.
TEST(ZederezMain, ForegroundWithoutRunLoopFails) {
  Harness h;
  EXPECT_EQ(h.main({"-data", "x"}), 1);
  EXPECT_EQ(h.logs, (std::vector<std::string>{"zederez_internal\n"}));
}

TEST(ZederezMain, ServiceRunGoesThroughTheManager) {
  Harness h;
  // Together with "-data" this selects ServiceRun, so the loop is driven by FakeManager::run and
  // ends when that calls Stop.
  h.manager.interactive = false;
  h.entry.run = [&](const core::Context& ctx, const std::string&, const std::string&) {
    ctx.wait();
    return ctx.err();
  };
  EXPECT_EQ(h.main({"-data", "/srv/zederez"}), 0);
  // The list holds the run alone, so a service start does not look for the older service.
  EXPECT_EQ(h.manager.calls, (std::vector<std::string>{"run CorvantaZederez"}));
  EXPECT_EQ(h.events, (std::vector<std::string>{"close /srv/zederez"}));
  EXPECT_TRUE(h.logs.empty());
}

TEST(ZederezMain, ServiceManagerCreationFailureIsFatal) {
  Harness h;
  // The failure shows up before any action is tried; it must give exit code 1 and a logged code,
  // not a use of a missing manager.
  h.entry.newServiceManager = []() -> core::Result<std::unique_ptr<platform::ServiceManager>> {
    return core::Error::New("no service manager");
  };
  EXPECT_EQ(h.main({"-service", "start"}), 1);
  EXPECT_EQ(h.logs, (std::vector<std::string>{"zederez_internal\n"}));
}

}  // namespace
}  // namespace zederez::runtime

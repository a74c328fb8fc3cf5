// The entry point's modes. `zederezMain` parses the command line, picks one of the modes and
// returns the process's exit status; the parts that later subsystems provide (the run loop, the
// desktop launcher, the local model runtime) come in through `Entry`.
//
//   return runtime::zederezMain(args, runtime::zederezEntry(executable));  // runtime/zederez.h
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "platform/service_manager.h"
#include "runtime/command_line.h"
#include "runtime/program.h"

namespace zederez::runtime {

enum class Mode {
  HostWindows,         // -ui: exit status 2
  ApproveLocalModels,  // -allow-local-models
  Desktop,             // -desktop, -stop or no argument at all
  ServiceControl,      // -service ACTION
  Foreground,          // interactive run: one attempt, ended by Ctrl-C
  ServiceRun,          // the body of the system service: supervised attempts
};

// The mode, in the order of precedence above. `interactive` is asked only when it decides.
Mode selectMode(const Options& options, bool noArguments, const std::function<bool()>& interactive);

// The desktop launcher with the raw -env and -data values and the -stop switch.
using DesktopLauncher =
    std::function<core::Error(const std::string& env, const std::string& data, bool stop)>;

struct Entry {
  // One run-loop attempt: called once by the foreground run, up to three times by the service
  // run. Empty: every attempt fails with "run loop not built in this version".
  RunAttempt run;
  // Empty: the desktop mode fails with "desktop launcher not built in this version".
  DesktopLauncher runDesktop;
  // Called with the absolute data directory when a foreground or service run ends.
  CloseLocalModels closeLocalModels;
  // Writes the local-model approval marker under the raw -data value; empty: approval fails.
  std::function<core::Error(const std::string& dataDir)> approveLocalModels;
  // Creates the service manager; empty: every mode that needs one fails.
  std::function<core::Result<std::unique_ptr<platform::ServiceManager>>()> newServiceManager;
  std::string executable;                       // absolute path put in the service definition
  std::function<void(std::string_view)> print;  // usage output; standard output when empty
  std::function<void(int)> exitProcess;         // immediate exit; _exit after a flush when empty
  FailureLogger logFailure;                     // the throttled runtime log when empty
  core::Clock* clock = nullptr;                 // the system clock when null
};

// The fixed texts of the entry point.
inline constexpr std::string_view kOlderServiceInstalled =
    "An older Zederez service is installed. Stop and uninstall that service first, preserving "
    "its data directory, before installing this version.";
inline constexpr std::string_view kApprovalFailed = "Could not approve local model setup";
inline constexpr std::string_view kOlderServiceName = "VyxConnector";

// The service definition for the absolute configuration file and data directory.
platform::ServiceDefinition serviceDefinition(const std::string& executable,
                                              const std::string& envFile, const std::string& dir);

// Runs the program for the arguments after its name; returns the exit status (0, 1, or 2 for
// -ui and command-line errors). Fatal failures are logged as the diagnostic code only.
int zederezMain(const std::vector<std::string>& args, const Entry& entry);

}  // namespace zederez::runtime

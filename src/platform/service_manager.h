// The system-service manager: installs, removes, starts and stops the Zederez's service, tells
// whether this process was started by it, and runs the service body with start and stop
// callbacks. On Linux this is systemd, controlled through `systemctl`.
//
//   auto manager = ZTRY(platform::newSystemdServiceManager({}));
//   ZCHECK(manager->control(ctx, definition, "install"));
//   if (!manager->interactive()) ZCHECK(manager->run(definition, program));
#pragma once

#include <sys/types.h>

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/result.h"

namespace zederez::platform {

struct ServiceDefinition {
  std::string name;  // unit name without ".service"
  std::string displayName;
  std::string description;
  std::string executable;  // absolute path of the program the service runs
  std::vector<std::string> arguments;
  std::string onFailure = "restart";
  std::string onFailureDelayDuration = "30s";
  int onFailureResetPeriod = 3600;  // seconds; systemd has no start limit to reset (see below)
};

// The callbacks of a service run. `Start` must return at once; `Stop` may block briefly.
class ServiceProgram {
 public:
  virtual ~ServiceProgram() = default;
  virtual core::Error Start() = 0;
  virtual core::Error Stop() = 0;
};

// Raised by `status` for a service the manager does not know.
extern const core::Error kServiceNotInstalled;  // "the service is not installed"
// Raised by `control` for an action other than install, uninstall, start, stop.
extern const core::Error kUnknownServiceAction;  // "unknown service action"

class ServiceManager {
 public:
  virtual ~ServiceManager() = default;
  // True unless this process was started by the service manager (or none is running).
  virtual bool interactive() = 0;
  // The state of the service `name` ("active", "inactive", ...) when it is installed;
  // kServiceNotInstalled when it is not.
  virtual core::Result<std::string> status(const core::Context& ctx, const std::string& name) = 0;
  // "install", "uninstall", "start" or "stop" for `def`.
  virtual core::Error control(const core::Context& ctx, const ServiceDefinition& def,
                              std::string_view action) = 0;
  // The service body: calls `program.Start()`, waits for the manager's stop request (SIGTERM or
  // SIGINT), calls `program.Stop()`. Returns Start's error, else ok.
  virtual core::Error run(const ServiceDefinition& def, ServiceProgram& program) = 0;
};

struct SystemdOptions {
  std::string systemctl = "systemctl";             // a path, or a name looked up in PATH
  std::string unitDir = "/etc/systemd/system";     // where the unit file is written
  std::string runtimeDir = "/run/systemd/system";  // present only when systemd is running
  std::function<const char*(const char*)> getenv;  // the process environment by default
  pid_t parentPid = -1;                            // getppid() by default
};

core::Result<std::unique_ptr<ServiceManager>> newSystemdServiceManager(SystemdOptions options);

// The unit file text for `def`: Restart=on-failure, RestartSec=30, and StartLimitIntervalSec=0 so
// that systemd never stops restarting a service that keeps failing.
// Fails for arguments or texts holding control characters (they could add unit directives).
core::Result<std::string> systemdUnit(const ServiceDefinition& def);

// True when systemd started this process: INVOCATION_ID is set or the parent is PID 1.
bool startedByServiceManager(const std::function<const char*(const char*)>& getenv,
                             pid_t parentPid);

}  // namespace zederez::platform

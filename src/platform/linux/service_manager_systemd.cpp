/*
 * Installs, removes, controls and queries a systemd service by way of a unit file and systemctl,
 * and runs the program itself as that service. `control` writes the text built by systemdUnit, or
 * deletes the file, and then makes systemd reload its units. The systemctl calls share one helper
 * that turns a failed exit status into an error. `run` blocks between the program's Start and Stop
 * until SIGINT or SIGTERM arrives, and `interactive` tells a start by systemd from a start by
 * hand.
 */
#include <unistd.h>

#include <charconv>
#include <cstdlib>

#include "core/files.h"
#include "core/process.h"
#include "core/text.h"
#include "platform/service_manager.h"
#include "platform/signals.h"

namespace zederez::platform {

const core::Error kServiceNotInstalled = core::Error::New("the service is not installed");
const core::Error kUnknownServiceAction = core::Error::New("unknown service action");

namespace {

// A newline inside a value would end its line in the unit file and begin another setting. The
// bytes are read as unsigned so that UTF-8 bytes from 0x80 up do not turn negative and count as
// below 0x20.
bool hasControl(std::string_view s) {
  for (unsigned char c : s) {
    if (c < 0x20 || c == 0x7f) return true;
  }
  return false;
}

// One ExecStart word: double-quoted, with systemd's specifier (%) and variable ($) characters
// doubled so a path is taken literally.
std::string quoteWord(std::string_view word) {
  // For example, /opt/50%/a b becomes "/opt/50%%/a b", with the quotes keeping the space inside
  // one word.
  std::string out = "\"";
  for (char c : word) {
    switch (c) {
      // Inside the quotes these two would end the word or start an escape, so each gets a
      // backslash.
      case '"':
      case '\\':
        out += '\\';
        out += c;
        break;
      case '%':
        out += "%%";
        break;
      case '$':
        out += "$$";
        break;
      default:
        out += c;
    }
  }
  return out + "\"";
}

// "30s" → "30"; anything else is handed to systemd as a time span unchanged.
std::string restartSeconds(const std::string& delay) {
  std::string_view s = delay;
  if (s.ends_with('s')) s.remove_suffix(1);
  int value = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  // The whole rest must be a number. "100ms" loses its "s", parsing stops at the "m" of "100m",
  // and the original "100ms" is returned.
  if (ec == std::errc() && end == s.data() + s.size()) return std::to_string(value);
  return delay;
}

class SystemdServiceManager final : public ServiceManager {
 public:
  // Options left unset are filled from the running process; a negative parent pid means unset.
  explicit SystemdServiceManager(SystemdOptions o) : options_(std::move(o)) {
    if (!options_.getenv) options_.getenv = [](const char* name) { return std::getenv(name); };
    if (options_.parentPid < 0) options_.parentPid = ::getppid();
  }

  bool interactive() override {
    // A missing runtime directory counts as interactive, whatever the environment or the parent
    // process says.
    if (::access(options_.runtimeDir.c_str(), F_OK) != 0) return true;
    return !startedByServiceManager(options_.getenv, options_.parentPid);
  }

  core::Result<std::string> status(const core::Context& ctx, const std::string& name) override {
    // systemctl show succeeds even for an unknown unit and reports LoadState=not-found, so a
    // missing service is recognised from the output, not from the exit status.
    auto out = ZTRY(systemctl(
        ctx, {"show", "--property=LoadState", "--property=ActiveState", name + ".service"}));
    std::string load, active;
    size_t at = 0;
    while (at < out.size()) {
      size_t end = out.find('\n', at);
      // The last line may lack a newline; it then runs to the end of the output.
      if (end == std::string::npos) end = out.size();
      std::string_view line(out.data() + at, end - at);
      if (line.starts_with("LoadState=")) load = core::trim(line.substr(10));
      if (line.starts_with("ActiveState=")) active = core::trim(line.substr(12));
      at = end + 1;
    }
    if (load.empty() || load == "not-found") return kServiceNotInstalled;
    return active.empty() ? load : active;
  }

  core::Error control(const core::Context& ctx, const ServiceDefinition& def,
                      std::string_view action) override {
    const std::string unit = def.name + ".service";
    const std::string unitPath = core::joinPath(options_.unitDir, unit);
    if (action == "install") {
      // An existing unit file is not overwritten; a changed definition needs an uninstall first.
      if (::access(unitPath.c_str(), F_OK) == 0) {
        return core::Error::New("the service is already installed");
      }
      // The definition is checked and rendered before anything is written, so a bad one leaves no
      // file behind.
      auto text = ZTRY(systemdUnit(def));
      ZCHECK(core::writeFileAtomic(unitPath, text, 0644));
      ZCHECK(systemctl(ctx, {"daemon-reload"}).error());
      // Enabling only arranges the start at boot; running the service now takes a separate
      // "start".
      return systemctl(ctx, {"enable", unit}).error();
    }
    if (action == "uninstall") {
      if (::access(unitPath.c_str(), F_OK) != 0) return kServiceNotInstalled;
      // Removing the file matters more than a failed disable: keep going.
      core::Error disabled = systemctl(ctx, {"disable", unit}).error();
      ZCHECK(core::removeFile(unitPath));
      ZCHECK(systemctl(ctx, {"daemon-reload"}).error());
      // A failed disable is reported only after the file is gone and systemd has reloaded; an
      // error from either of those steps is returned in its place.
      return disabled;
    }
    // The unit file is not looked for here, so a service that is not installed shows up as a
    // systemctl error.
    if (action == "start" || action == "stop") {
      return systemctl(ctx, {std::string(action), unit}).error();
    }
    return kUnknownServiceAction;
  }

  core::Error run(const ServiceDefinition&, ServiceProgram& program) override {
    // The handlers are in place before Start, so a signal during start-up is kept and the wait
    // below returns at once. If Start fails, Stop is not called.
    SignalContext stop(core::Context::background(), {SIGINT, SIGTERM});
    ZCHECK(program.Start());
    stop.context().wait();
    (void)program.Stop();
    return {};
  }

 private:
  // Runs systemctl with `args`; its standard output, or an error naming the verb and status.
  core::Result<std::string> systemctl(const core::Context& ctx, std::vector<std::string> args) {
    core::ProcessSpec spec;
    spec.argv.push_back(options_.systemctl);
    spec.argv.insert(spec.argv.end(), args.begin(), args.end());
    auto out = ZTRY(core::runCapture(ctx, spec, 64 << 10));
    if (!out.status.ok()) {
      // `args` must hold at least the verb, as it does in each call here.
      return core::Error::New("systemctl " + args.front() + " failed with exit status " +
                              std::to_string(out.status.code));
    }
    // `out.out` is a member of a local, which a plain return would copy, hence the explicit move.
    return std::move(out.out);
  }

  SystemdOptions options_;
};

}  // namespace

core::Result<std::unique_ptr<ServiceManager>> newSystemdServiceManager(SystemdOptions options) {
  if (options.systemctl.empty() || options.unitDir.empty()) {
    return core::Error::New("service manager: missing systemctl or unit directory");
  }
  return std::unique_ptr<ServiceManager>(new SystemdServiceManager(std::move(options)));
}

core::Result<std::string> systemdUnit(const ServiceDefinition& def) {
  // The empty case is tested first because front() on an empty string is undefined.
  if (def.executable.empty() || def.executable.front() != '/') {
    return core::Error::New("service executable must be an absolute path");
  }
  // `name` does not appear in the text below, but it forms the unit's file name.
  for (std::string_view text :
       {std::string_view(def.name), std::string_view(def.displayName),
        std::string_view(def.description), std::string_view(def.executable)}) {
    if (hasControl(text)) return core::Error::New("service definition holds a control character");
  }
  std::string exec = quoteWord(def.executable);
  for (const std::string& arg : def.arguments) {
    if (hasControl(arg)) return core::Error::New("service argument holds a control character");
    exec += " " + quoteWord(arg);
  }
  std::string unit;
  unit += "# " + def.description + "\n";
  unit += "[Unit]\n";
  unit += "Description=" + def.displayName + "\n";
  unit += "After=network-online.target\n";
  unit += "Wants=network-online.target\n";
  // systemd's start limit (5 starts per interval by default) would stop restarting for good after a
  // few minutes of an outage; 0 turns it off, so `onFailureResetPeriod` has nothing to reset here.
  unit += "StartLimitIntervalSec=0\n";
  unit += "\n[Service]\n";
  unit += "Type=simple\n";
  unit += "ExecStart=" + exec + "\n";
  // With any other value no Restart line is written, and systemd's default is not to restart.
  if (def.onFailure == "restart") {
    unit += "Restart=on-failure\n";
    unit += "RestartSec=" + restartSeconds(def.onFailureDelayDuration) + "\n";
  }
  unit += "\n[Install]\n";
  unit += "WantedBy=multi-user.target\n";
  return unit;
}

bool startedByServiceManager(const std::function<const char*(const char*)>& getenv,
                             pid_t parentPid) {
  // systemd sets INVOCATION_ID for the services it starts; a parent with pid 1 is the second sign,
  // used when the variable is missing or empty.
  const char* invocation = getenv("INVOCATION_ID");
  if (invocation != nullptr && *invocation != '\0') return true;
  return parentPid == 1;
}

}  // namespace zederez::platform

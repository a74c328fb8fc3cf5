/*
 * Shows alerts by running zenity or kdialog as a child process and reads the answer from its exit
 * status. findAlertTool picks the program, alertCommand builds its arguments, and ToolAlerts runs
 * it and waits for it to end. Without a tool the text goes to the log and a question is answered
 * false at once.
 */
#include <cstdlib>
#include <vector>

#include "core/log.h"
#include "core/process.h"
#include "platform/alerts.h"

namespace zederez::platform {
namespace {

class ToolAlerts final : public Alerts {
 public:
  ToolAlerts(AlertTool tool, std::function<void(std::string_view)> log)
      : tool_(std::move(tool)), log_(std::move(log)) {}

  void show(const core::Context& ctx, const Alert& alert) override {
    if (tool_.kind == AlertTool::None) {
      write(alert.header + ": " + alert.message);
      return;
    }
    (void)runTool(ctx, alert, false);
  }

  bool ask(const core::Context& ctx, const Alert& alert) override {
    if (tool_.kind == AlertTool::None) {
      write(alert.header + " (no display: answered \"" + alert.alternateButton + "\")");
      return false;
    }
    // kdialog has no time-out of its own: the context's ends the window.
    core::Context c = ctx;
    core::Cancel cancel;
    // A zero timeout keeps the caller's context as it is, so the window stays until it is answered
    // or `ctx` ends.
    if (alert.timeout > core::Duration::zero())
      std::tie(c, cancel) = core::withTimeout(ctx, alert.timeout);
    core::ExitStatus st = runTool(c, alert, true);
    // Both tools exit with 0 for the default button; zenity uses 1 for cancel and 5 for its own
    // time-out. The check of the context makes an answer that comes after the deadline count as
    // the alternate.
    return st.code == 0 && !c.done();
  }

 private:
  core::ExitStatus runTool(const core::Context& ctx, const Alert& alert, bool question) {
    core::ProcessSpec spec{.argv = alertCommand(tool_, alert, question)};
    // Only the exit status carries the answer, so whatever the tool prints is discarded.
    spec.stdoutMode = core::Stdio::Null;
    spec.stderrMode = core::Stdio::Null;
    auto proc = core::Process::start(ctx, spec);
    if (!proc.ok()) {
      write(alert.header + ": " + alert.message);
      return {};
    }
    return proc->wait();
  }

  void write(const std::string& text) {
    if (log_) {
      log_(text);
    } else {
      core::logLine(text);
    }
  }

  const AlertTool tool_;
  const std::function<void(std::string_view)> log_;
};

bool hasDisplay() {
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY"}) {
    const char* v = std::getenv(name);
    if (v && *v) return true;
  }
  return false;
}

}  // namespace

AlertTool findAlertTool() {
  // Without a display the search path is not looked at, and the result keeps the kind None.
  if (!hasDisplay()) return {};
  if (auto p = core::lookPath("zenity")) return {AlertTool::Zenity, *p};
  if (auto p = core::lookPath("kdialog")) return {AlertTool::Kdialog, *p};
  return {};
}

std::vector<std::string> alertCommand(const AlertTool& tool, const Alert& alert, bool question) {
  // The header leads the text too: without a window manager there is no title bar.
  const std::string text = alert.header + "\n\n" + alert.message;
  // zenity reads its text as Pango markup unless --no-markup is given, and a plain "&" or "<" in a
  // message would then be a markup error.
  if (tool.kind == AlertTool::Zenity) {
    std::vector<std::string> argv = {tool.program,
                                     question ? "--question" : "--error",
                                     "--title=" + alert.header,
                                     "--text=" + text,
                                     "--no-markup",
                                     "--ok-label=" + alert.defaultButton};
    if (question) {
      argv.push_back("--cancel-label=" + alert.alternateButton);
      // The timeout is cut to whole seconds: 1500 ms gives --timeout=1, while 900 ms gives 0 and
      // no flag, which leaves the context in `ask` to end the window.
      auto s = std::chrono::duration_cast<std::chrono::seconds>(alert.timeout).count();
      if (s > 0) argv.push_back("--timeout=" + std::to_string(s));
    }
    return argv;
  }
  // kdialog takes the text as the value of --yesno, so the two must stay next to each other at the
  // end.
  if (question) {
    return {tool.program,          "--title",           alert.header,
            "--yes-label",         alert.defaultButton, "--no-label",
            alert.alternateButton, "--yesno",           text};
  }
  // A notice shown by kdialog does not use `defaultButton`.
  return {tool.program, "--title", alert.header, "--error", text};
}

std::unique_ptr<Alerts> newDesktopAlerts(AlertTool tool,
                                         std::function<void(std::string_view)> log) {
  return std::make_unique<ToolAlerts>(std::move(tool), std::move(log));
}

}  // namespace zederez::platform

// Modal alerts of the desktop app: a failure notice with one "OK" button and a question with a
// default and an alternate answer. On Linux they are `zenity` or `kdialog` windows when one of the
// two is installed and a display exists; otherwise the text goes to the log and a question
// counts as answered with the alternate ("Not now").
//
//   auto alerts = platform::newDesktopAlerts();
//   alerts->show(ctx, {.header = "…", .message = "…"});
//   bool allowed = alerts->ask(ctx, {.header = "…", .message = "…", .timeout = 300s});
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"

namespace zederez::platform {

struct Alert {
  std::string header{};
  std::string message{};
  std::string defaultButton = "OK";
  std::string alternateButton{};  // questions only
  core::Duration timeout{0};      // questions: after it the answer is the alternate; 0: none
};

class Alerts {
 public:
  virtual ~Alerts() = default;
  // Shows a notice and returns when it is dismissed or `ctx` ends.
  virtual void show(const core::Context& ctx, const Alert& alert) = 0;
  // Asks; true only when the default button was pressed in time.
  virtual bool ask(const core::Context& ctx, const Alert& alert) = 0;
};

// Where the alerts are shown; found once from the environment.
struct AlertTool {
  enum Kind { None, Zenity, Kdialog } kind = None;
  std::string program;  // full path
};
// zenity, then kdialog, on the program search path, when DISPLAY or WAYLAND_DISPLAY is set.
AlertTool findAlertTool();

// The command line that shows `alert` with `tool` (a question when `question`).
std::vector<std::string> alertCommand(const AlertTool& tool, const Alert& alert, bool question);

// Alerts through `tool`; with none, `log` receives "header: message" (the process log when null).
std::unique_ptr<Alerts> newDesktopAlerts(AlertTool tool = findAlertTool(),
                                         std::function<void(std::string_view)> log = nullptr);

}  // namespace zederez::platform

// The status-bar menu kit. A tray shows a menu described as data (built by the desktop shell)
// and reports clicks by item id; it owns no policy. With libayatana-appindicator3 (GTK 3) in the
// build and a display, the menu is an AppIndicator (a StatusNotifierItem on the session bus, with
// the desktop's XEmbed tray as fallback); otherwise a headless tray logs each new state line.
//
//   auto tray = platform::newTray([&](const std::string& id) { events.post(id); });
//   tray->show(menu);                  // any thread
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace zederez::platform {

struct TrayItem {
  enum Kind { Label, Action, Check, Separator };
  Kind kind = Label;
  std::string id{};  // what a click reports; empty for labels and separators
  std::string text{};
  std::string tooltip{};
  bool enabled = false;
  bool checked = false;
  bool operator==(const TrayItem&) const = default;
};

struct TrayMenu {
  std::string title;    // short text beside the icon
  std::string tooltip;  // the indicator's title
  std::vector<TrayItem> items;
  bool operator==(const TrayMenu&) const = default;
};

class Tray {
 public:
  virtual ~Tray() = default;
  // Replaces what the tray shows. Thread-safe; returns at once.
  virtual void show(const TrayMenu& menu) = 0;
  // "appindicator" or "headless".
  virtual std::string_view kind() const = 0;
};

// Called with the id of a clicked item, on the tray's own thread; must not block.
using TrayClick = std::function<void(const std::string& id)>;

// The AppIndicator tray when this build has it and a display can be opened, else the headless
// one. Closing (destroying) it removes the indicator and joins its thread.
// `iconDir`, when not empty, is searched for the icon first (a build tree has no icon theme).
std::unique_ptr<Tray> newTray(TrayClick onClick, const std::string& iconDir = "");

// Logs the state line (the second item) each time it or the third item changes; `log` is the
// process log when null.
std::unique_ptr<Tray> newHeadlessTray(std::function<void(std::string_view)> log = nullptr);

}  // namespace zederez::platform

// The desktop shell's portable half: the process-wide view model that the run loop and the
// pairing hook write and the menu reads, the menu built as data from the model and the menu's own
// state, the keep-awake holder, the workspace addresses, and the menu's event loop around a tray.
//
//   desktop::zederezModel& model = desktop::processModel();
//   model.pair(url);                                  // run loop's task
//   desktop::zederezView v = model.snapshot(now);     // menu's task, once a second
//   platform::TrayMenu m = desktop::buildMenu(state); // what the tray shows
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "core/clock.h"
#include "core/context.h"
#include "core/result.h"
#include "platform/power_assertion.h"
#include "platform/tray.h"

namespace zederez::desktop {

inline constexpr const char* kAppName = "Corvanta Zederez";
// "Connected" set longer ago than this reads as stale.
inline constexpr core::Duration kConnectedFresh = std::chrono::seconds(30);
// A pairing address older than this is not shown.
inline constexpr core::Duration kPairURLFresh = std::chrono::seconds(300);

// What a snapshot returns.
struct zederezView {
  std::string State;
  std::string Detail;
  std::string PairURL;
  core::WallTime Updated{};
  bool Monitoring = false;
};

// What the user should see. Thread-safe: written by the run loop and the pairing hook, read by
// the menu.
class zederezModel {
 public:
  explicit zederezModel(core::Clock& clock = core::systemClock()) : clock_(clock) {}

  // Stores state and detail with the time; any state but "Pair Zederez" drops the pairing address.
  void set(const std::string& state, const std::string& detail);
  // "Pair Zederez" / "Finish pairing in your browser" with the address.
  void pair(const std::string& url);
  void monitoring(bool on);
  // The view as the menu shows it at `now`: an empty state reads as starting, a "Connected" set
  // more than 30 s ago as waiting for a fresh connection, a pairing address older than 300 s as
  // none.
  zederezView snapshot(core::WallTime now) const;

 private:
  core::Clock& clock_;
  mutable std::mutex mu_;
  zederezView view_;         // guarded by mu_
  bool monitoring_ = false;  // guarded by mu_
};

// The one model of this process.
zederezModel& processModel();

// True for an address with a host and no user information, over `https`, or `http` on exactly
// `localhost` or `127.0.0.1` (port aside).
bool safeZederezURL(std::string_view address);
// The workspace page: a safe web origin with the path "/app" (no query or fragment); else
// "http://localhost:3000/app" for an API origin on localhost or 127.0.0.1; else the public one.
std::string zederezWorkspace(std::string_view webOrigin, std::string_view apiOrigin);
inline constexpr const char* kPublicWorkspace = "https://corvanta.com/app";
// The set-up guide for this platform, beside the workspace page.
std::string setupGuideURL(std::string_view workspace);

// Keeps one idle-sleep assertion while wanted (the keep-awake rules).
class powerHolder {
 public:
  explicit powerHolder(platform::PowerAssertion& power) : power_(power) {}
  // Nothing when `want` equals `held`; otherwise acquires or releases. An error leaves `held` as
  // it was and is returned.
  core::Error update(bool want);
  bool held() const { return held_; }

 private:
  platform::PowerAssertion& power_;
  uint32_t id_ = 0;
  bool held_ = false;
};

// Ids of the menu's clickable items.
namespace item {
inline constexpr const char* kWorkspace = "workspace";
inline constexpr const char* kPair = "pair";
inline constexpr const char* kGuide = "guide";
inline constexpr const char* kLocalAI = "local-ai";
inline constexpr const char* kLogs = "logs";
inline constexpr const char* kLogin = "login";
inline constexpr const char* kAwake = "keep-awake";
inline constexpr const char* kQuit = "quit";
}  // namespace item

// Everything the menu shows, besides the model's view.
struct menuState {
  zederezView view;
  bool showingView = false;  // false before the first refresh: the initial texts
  std::string detail;        // replaces the view's detail until the next refresh when set
  bool localApproved = false;
  bool launchAtLogin = false;
  bool keepAwake = false;
  bool quitting = false;
};

// The menu, top to bottom, as data.
platform::TrayMenu buildMenu(const menuState& s);

// What the menu's loop works with; every operation returns at once except where noted.
struct trayParts {
  // Creates the tray that reports clicks to the callback (platform::newTray when empty).
  std::function<std::unique_ptr<platform::Tray>(platform::TrayClick)> newTray;
  platform::PowerAssertion* power = nullptr;                // required
  zederezModel* model = nullptr;                            // processModel() when null
  std::function<void(const std::string& address)> openURL;  // opens a safe address
  std::function<void(const std::string& folder)> openFolder;
  std::function<bool()> launchAtLogin;                // the entry exists
  std::function<core::Error(bool enabled)> setLogin;  // turns launch at login on or off
  std::function<core::Result<bool>()> readKeepAwake;  // the saved preference
  std::function<core::Error(bool)> saveKeepAwake;
  std::function<bool()> localApproved;
  std::function<core::Error()> approveLocal;
  std::function<void(std::string_view)> log;  // the process log when empty
};

// Runs the menu until the Zederez has ended (`ended` is done): refreshes once a second on `ctx`'s
// clock and handles clicks one at a time. `stop` cancels the Zederez. On the way out: `stop`,
// the assertion released, `ended` waited for, then `cleanup`.
void runZederezTray(const core::Context& ctx, const std::function<void()>& stop,
                    const core::Context& ended, const std::string& workspace,
                    const std::string& dataDir, const std::function<void()>& cleanup,
                    const trayParts& parts);

}  // namespace zederez::desktop

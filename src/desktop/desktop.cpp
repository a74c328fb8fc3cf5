#include "desktop/desktop.h"

#include <cctype>
#include <condition_variable>
#include <deque>

#include "core/log.h"
#include "core/text.h"

namespace zederez::desktop {

using namespace std::chrono_literals;

namespace {

constexpr const char* kPairState = "Pair Zederez";
constexpr const char* kTooltipDash = " \xE2\x80\x94 ";  // an em dash between blanks

const std::string kStartingState = "Starting";
const std::string kStartingDetail = "Connecting to your workspace";

// The parts of an absolute address that the rules look at.
struct addressParts {
  std::string scheme;  // lower case
  std::string authority;
  std::string host;  // port and brackets removed
  bool user = false;
  size_t pathStart = 0;  // where the path (or query/fragment) begins in the text
};

bool splitAddress(std::string_view a, addressParts& out) {
  size_t colon = a.find(':');
  if (colon == std::string_view::npos || colon == 0 || a.substr(colon, 3) != "://") return false;
  for (char c : a.substr(0, colon)) {
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.')) {
      return false;
    }
  }
  for (char c : a) {
    // Control characters and blanks never belong in an address we open.
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) return false;
  }
  out.scheme = core::toLower(a.substr(0, colon));
  const size_t start = colon + 3;
  size_t end = a.find_first_of("/?#", start);
  if (end == std::string_view::npos) end = a.size();
  out.authority = std::string(a.substr(start, end - start));
  out.pathStart = end;
  std::string_view hostPort = out.authority;
  if (hostPort.find('@') != std::string_view::npos) {
    out.user = true;
    hostPort = hostPort.substr(hostPort.rfind('@') + 1);
  }
  if (!hostPort.empty() && hostPort.front() == '[') {
    size_t close = hostPort.find(']');
    if (close == std::string_view::npos) return false;
    out.host = std::string(hostPort.substr(1, close - 1));
    std::string_view rest = hostPort.substr(close + 1);
    if (!rest.empty() && rest.front() != ':') return false;
  } else {
    size_t p = hostPort.find(':');
    out.host = std::string(hostPort.substr(0, p));
    if (p != std::string_view::npos && hostPort.substr(p + 1).find(':') != std::string_view::npos) {
      return false;
    }
  }
  return true;
}

bool localHost(const std::string& host) {
  return core::toLower(host) == "localhost" || host == "127.0.0.1";
}

}  // namespace

void zederezModel::set(const std::string& state, const std::string& detail) {
  std::lock_guard lock(mu_);
  view_.State = state;
  view_.Detail = detail;
  view_.Updated = clock_.now();
  if (state != kPairState) view_.PairURL.clear();
}

void zederezModel::pair(const std::string& url) {
  std::lock_guard lock(mu_);
  view_.State = kPairState;
  view_.Detail = "Finish pairing in your browser";
  view_.PairURL = url;
  view_.Updated = clock_.now();
}

void zederezModel::monitoring(bool on) {
  std::lock_guard lock(mu_);
  monitoring_ = on;
}

zederezView zederezModel::snapshot(core::WallTime now) const {
  zederezView v;
  {
    std::lock_guard lock(mu_);
    v = view_;
    v.Monitoring = monitoring_;
  }
  const core::Duration age = now - v.Updated;
  if (v.State.empty()) {
    v.State = kStartingState;
    v.Detail = kStartingDetail;
  } else if (v.State == "Connected" && age > kConnectedFresh) {
    v.State = "Needs attention";
    v.Detail = "Waiting for a fresh workspace connection";
  }
  if (age > kPairURLFresh) v.PairURL.clear();
  return v;
}

zederezModel& processModel() {
  static zederezModel model;
  return model;
}

bool safeZederezURL(std::string_view address) {
  addressParts p;
  if (!splitAddress(address, p) || p.user || p.host.empty()) return false;
  if (p.scheme == "https") return true;
  return p.scheme == "http" && localHost(p.host);
}

std::string zederezWorkspace(std::string_view webOrigin, std::string_view apiOrigin) {
  addressParts p;
  if (safeZederezURL(webOrigin) && splitAddress(webOrigin, p)) {
    return p.scheme + "://" + p.authority + "/app";
  }
  if (splitAddress(apiOrigin, p) && localHost(p.host)) return "http://localhost:3000/app";
  return kPublicWorkspace;
}

std::string setupGuideURL(std::string_view workspace) {
  // The workspace page ends in "/app"; the guide sits beside it.
  std::string_view base = workspace.size() >= 4 ? workspace.substr(0, workspace.size() - 4) : "";
  return std::string(base) + "/learn/zederez/linux";
}

core::Error powerHolder::update(bool want) {
  if (want == held_) return {};
  if (want) {
    auto id = power_.acquire();
    if (!id.ok()) return id.error();
    id_ = *id;
    held_ = true;
    return {};
  }
  ZCHECK(power_.release(id_));
  held_ = false;
  return {};
}

platform::TrayMenu buildMenu(const menuState& s) {
  using platform::TrayItem;
  const std::string state = s.showingView ? s.view.State : kStartingState;
  std::string detail = s.showingView ? s.view.Detail : kStartingDetail;
  if (!s.detail.empty()) detail = s.detail;

  platform::TrayMenu m;
  m.title = "CZ";
  m.tooltip = s.showingView ? std::string(kAppName) + kTooltipDash + state : kAppName;
  auto label = [](std::string text) {
    return TrayItem{.kind = TrayItem::Label, .text = std::move(text)};
  };
  auto action = [](const char* id, std::string text, bool enabled) {
    return TrayItem{
        .kind = TrayItem::Action, .id = id, .text = std::move(text), .enabled = enabled};
  };
  m.items.push_back(label(kAppName));
  m.items.push_back(label(state));
  m.items.push_back(label(detail));
  m.items.push_back(TrayItem{.kind = TrayItem::Separator});
  m.items.push_back(action(item::kWorkspace, "Open workspace", true));
  m.items.push_back(
      action(item::kPair, "Pair Zederez",
             s.showingView && !s.view.PairURL.empty() && safeZederezURL(s.view.PairURL)));
  m.items.push_back(action(item::kGuide, "Setup guide", true));
  TrayItem local = action(item::kLocalAI,
                          s.localApproved ? "Local model setup allowed" : "Allow local model setup",
                          !s.localApproved);
  local.tooltip = "Allow model downloads and local inference on this computer";
  m.items.push_back(local);
  m.items.push_back(action(item::kLogs, "Open logs folder", true));
  m.items.push_back(TrayItem{.kind = TrayItem::Check,
                             .id = item::kLogin,
                             .text = "Launch at login",
                             .tooltip = "Starts monitoring when you sign in",
                             .enabled = true,
                             .checked = s.launchAtLogin});
  m.items.push_back(TrayItem{.kind = TrayItem::Check,
                             .id = item::kAwake,
                             .text = "Keep this computer awake while monitoring",
                             .tooltip = "Prevents idle system sleep; display sleep is allowed",
                             .enabled = true,
                             .checked = s.keepAwake});
  m.items.push_back(TrayItem{.kind = TrayItem::Separator});
  m.items.push_back(action(item::kQuit, "Quit Zederez (stops monitoring)", !s.quitting));
  return m;
}

namespace {

// The menu's events, one at a time: item ids, "tick" and "ended".
class eventQueue {
 public:
  void post(std::string ev) {
    {
      std::lock_guard lock(mu_);
      events_.push_back(std::move(ev));
    }
    cv_.notify_one();
  }
  // Blocks until an event arrives; the tick timer and the end of the Zederez always bring one.
  std::string take() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return !events_.empty(); });
    std::string ev = std::move(events_.front());
    events_.pop_front();
    return ev;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> events_;  // guarded by mu_
};

constexpr const char* kTick = "tick";
constexpr const char* kEnded = "ended";

class trayLoop {
 public:
  trayLoop(const core::Context& ctx, const std::function<void()>& stop, const core::Context& ended,
           const std::string& workspace, const std::string& dataDir, const trayParts& parts)
      : ctx_(ctx),
        stop_(stop),
        ended_(ended),
        workspace_(workspace),
        dataDir_(dataDir),
        parts_(parts),
        model_(parts.model ? *parts.model : processModel()),
        power_(*parts.power) {}

  void run() {
    auto onClick = [this](const std::string& id) { events_.post(id); };
    tray_ = parts_.newTray ? parts_.newTray(onClick) : platform::newTray(onClick);
    if (parts_.launchAtLogin) state_.launchAtLogin = parts_.launchAtLogin();
    if (parts_.localApproved) state_.localApproved = parts_.localApproved();
    if (parts_.readKeepAwake) {
      auto pref = parts_.readKeepAwake();
      if (pref.ok()) {
        state_.keepAwake = *pref;
      } else {
        state_.detail = "Could not read sleep preference. Choose it again to save.";
      }
    }
    show();
    auto endSub = ended_.onDone([this] { events_.post(kEnded); });
    armTick();
    for (;;) {
      const std::string ev = events_.take();
      if (ev == kEnded) break;
      if (ev == kTick) {
        refresh();
        armTick();
      } else {
        click(ev);
      }
    }
    tick_.cancel();
    endSub.reset();
  }

  // The closing step; also when the loop never ran.
  void close(const std::function<void()>& cleanup) {
    stop_();
    if (core::Error err = power_.update(false); !err.ok()) log("sleep prevention release failed");
    ended_.wait();
    tray_.reset();
    if (cleanup) cleanup();
  }

 private:
  void armTick() {
    core::Clock& clock = ctx_.clock();
    tick_ = clock.startTimer(clock.steadyNow() + 1s, [this] { events_.post(kTick); });
  }

  bool running() const { return !ended_.done(); }

  void refresh() {
    state_.view = model_.snapshot(ctx_.clock().now());
    state_.showingView = true;
    state_.detail.clear();
    const bool want = state_.keepAwake && state_.view.Monitoring && running();
    if (core::Error err = power_.update(want); !err.ok()) {
      // Said once per failing spell, not every second.
      if (!powerFailing_) log("sleep prevention unavailable");
      powerFailing_ = true;
      state_.detail = "Could not update sleep prevention. Check power settings.";
    } else {
      powerFailing_ = false;
    }
    show();
  }

  void open(const std::string& address) {
    if (parts_.openURL && safeZederezURL(address)) parts_.openURL(address);
  }

  void click(const std::string& id) {
    if (id == item::kWorkspace) {
      open(workspace_);
    } else if (id == item::kPair) {
      open(model_.snapshot(ctx_.clock().now()).PairURL);
    } else if (id == item::kGuide) {
      open(setupGuideURL(workspace_));
    } else if (id == item::kLocalAI) {
      if (!state_.localApproved && parts_.approveLocal && parts_.approveLocal().ok()) {
        state_.localApproved = true;
      }
    } else if (id == item::kLogs) {
      if (parts_.openFolder) parts_.openFolder(dataDir_);
    } else if (id == item::kLogin) {
      if (!parts_.setLogin) return;
      if (core::Error err = parts_.setLogin(!state_.launchAtLogin); !err.ok()) {
        state_.detail = err.text();
      } else {
        state_.launchAtLogin = !state_.launchAtLogin;
      }
    } else if (id == item::kAwake) {
      const bool want = !state_.keepAwake;
      if (!parts_.saveKeepAwake || !parts_.saveKeepAwake(want).ok()) {
        state_.detail = "Could not save sleep preference. Check data-folder access.";
      } else {
        state_.keepAwake = want;
        const bool monitoring = model_.snapshot(ctx_.clock().now()).Monitoring;
        if (!power_.update(want && monitoring && running()).ok()) {
          state_.detail = "Sleep prevention unavailable. Check power settings.";
        }
      }
    } else if (id == item::kQuit) {
      if (state_.quitting) return;
      state_.quitting = true;
      model_.set("Stopping", "Finishing pending work");
      stop_();
    } else {
      return;
    }
    show();
  }

  void show() {
    if (tray_) tray_->show(buildMenu(state_));
  }

  void log(std::string_view text) {
    if (parts_.log) {
      parts_.log(text);
    } else {
      core::logLine(text);
    }
  }

  const core::Context& ctx_;
  const std::function<void()>& stop_;
  const core::Context& ended_;
  const std::string& workspace_;
  const std::string& dataDir_;
  const trayParts& parts_;
  zederezModel& model_;
  powerHolder power_;
  eventQueue events_;
  std::unique_ptr<platform::Tray> tray_;
  core::Timer tick_;
  menuState state_;
  bool powerFailing_ = false;
};

}  // namespace

void runZederezTray(const core::Context& ctx, const std::function<void()>& stop,
                    const core::Context& ended, const std::string& workspace,
                    const std::string& dataDir, const std::function<void()>& cleanup,
                    const trayParts& parts) {
  trayLoop loop(ctx, stop, ended, workspace, dataDir, parts);
  loop.run();
  loop.close(cleanup);
}

}  // namespace zederez::desktop

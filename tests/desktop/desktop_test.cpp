// The view model's rules, the workspace addresses, the menu as data, and the menu's loop driven
// by a fake clock against a fake tray and a fake power assertion.
#include "desktop/desktop.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <thread>

namespace zederez::desktop {
namespace {

using namespace std::chrono_literals;

// The pointer leads into the caller's own menu. With the temporary that tray_->last() returns it
// is valid only until the end of the same full expression, so read the field there and do not
// store the pointer. An unknown id gives null, which the tests dereference unchecked.
const platform::TrayItem* findItem(const platform::TrayMenu& m, std::string_view id) {
  for (const auto& it : m.items) {
    if (it.id == id) return &it;
  }
  return nullptr;
}

// Each case gets its own clock and model, writes at time zero, moves the clock by `later` and
// takes one snapshot, so `later` is exactly the age of the last write.
TEST(ZederezModel, SnapshotRules) {
  struct Case {
    const char* name;
    std::function<void(zederezModel&)> write;
    core::Duration later;
    std::string state, detail, pairURL;
  };
  // The pairs of cases sit on either side of a limit: a "Connected" write still counts at 30 s and
  // is stale at 31 s, and a pairing address is handed out at 300 s and withheld at 301 s. The
  // stale rule replaces state and detail, while the pairing rule empties the address and leaves
  // the text.
  const std::vector<Case> cases = {
      {"nothing written reads as starting", [](zederezModel&) {}, 0s, "Starting",
       "Connecting to your workspace", ""},
      {"fresh connected", [](zederezModel& m) { m.set("Connected", "2 cameras"); }, 30s,
       "Connected", "2 cameras", ""},
      {"connected without a sync for 31 s",
       [](zederezModel& m) { m.set("Connected", "2 cameras"); }, 31s, "Needs attention",
       "Waiting for a fresh workspace connection", ""},
      {"other states never go stale", [](zederezModel& m) { m.set("Needs attention", "x"); }, 1h,
       "Needs attention", "x", ""},
      {"pairing address within five minutes",
       [](zederezModel& m) { m.pair("https://w.example/pair?c=1"); }, 300s, "Pair Zederez",
       "Finish pairing in your browser", "https://w.example/pair?c=1"},
      {"pairing address older than five minutes",
       [](zederezModel& m) { m.pair("https://w.example/pair?c=1"); }, 301s, "Pair Zederez",
       "Finish pairing in your browser", ""},
      {"a new state drops the pairing address",
       [](zederezModel& m) {
         m.pair("https://w.example/pair");
         m.set("Starting", "Checking your Zederez and cameras");
       },
       0s, "Starting", "Checking your Zederez and cameras", ""},
      {"pairing state set again keeps the address",
       [](zederezModel& m) {
         // Compare with the case before: set() drops the address when the state changes to another
         // one, but keeps it when the state is again "Pair Zederez", even with a new detail text.
         m.pair("https://w.example/pair");
         m.set("Pair Zederez", "again");
       },
       0s, "Pair Zederez", "again", "https://w.example/pair"},
  };
  for (const auto& c : cases) {
    core::FakeClock clock;
    zederezModel m(clock);
    c.write(m);
    // The clock moves after the write and before the snapshot. Advancing first would make every
    // value fresh and hide both age limits.
    clock.advance(c.later);
    zederezView v = m.snapshot(clock.now());
    EXPECT_EQ(v.State, c.state) << c.name;
    EXPECT_EQ(v.Detail, c.detail) << c.name;
    EXPECT_EQ(v.PairURL, c.pairURL) << c.name;
  }
}

TEST(ZederezModel, MonitoringFlagIsCopied) {
  zederezModel m;
  EXPECT_FALSE(m.snapshot(core::systemClock().now()).Monitoring);
  m.monitoring(true);
  EXPECT_TRUE(m.snapshot(core::systemClock().now()).Monitoring);
}

TEST(Addresses, SafeZederezURL) {
  const std::vector<std::pair<const char*, bool>> cases = {
      {"https://workspace.example/pair?code=AB", true},
      {"HTTPS://workspace.example", true},
      {"http://localhost:3000/app", true},
      {"http://127.0.0.1:8789/pair", true},
      {"http://LOCALHOST/app", true},
      {"http://192.168.1.5/pair", false},
      {"http://localhost.evil.example/", false},
      {"http://127.0.0.1.evil.example/", false},
      {"https://user:pw@workspace.example/", false},
      {"https://@workspace.example/", false},
      {"http://evil.example@localhost/", false},
      {"https:///path", false},
      {"https://", false},
      {"ftp://workspace.example/", false},
      {"javascript:alert(1)", false},
      {"workspace.example/app", false},
      {"", false},
      {"https://workspace.example/a b", false},
      {"https://workspace.example/\n", false},
      {"https://[::1]:8443/", true},
      {"http://[::1]/", false},
  };
  for (const auto& [address, safe] : cases) {
    EXPECT_EQ(safeZederezURL(address), safe) << address;
  }
}

TEST(Addresses, ZederezWorkspace) {
  struct Case {
    const char *web, *api, *want;
  };
  // A usable web address keeps scheme, host and port, and its path, query and fragment give way to
  // /app. A private network http address beside a loopback API becomes localhost. Without a usable
  // web address, a local API leads to localhost:3000 and anything else to kPublicWorkspace.
  const std::vector<Case> cases = {
      {"https://w.example/some/path?q=1#f", "", "https://w.example/app"},
      {"https://w.example:8443", "https://api.example", "https://w.example:8443/app"},
      {"http://localhost:5173/x", "", "http://localhost:5173/app"},
      {"http://192.168.1.20:3000", "http://127.0.0.1:8789", "http://localhost:3000/app"},
      {"", "http://localhost:8789", "http://localhost:3000/app"},
      {"", "https://api.example", kPublicWorkspace},
      {"", "", kPublicWorkspace},
      {"https://user@w.example", "https://api.example", kPublicWorkspace},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(zederezWorkspace(c.web, c.api), c.want) << c.web << " | " << c.api;
  }
  // The guide address keeps the origin of the workspace address and replaces its path: /app
  // becomes /learn/zederez/linux.
  EXPECT_EQ(setupGuideURL("https://w.example/app"), "https://w.example/learn/zederez/linux");
}

TEST(Menu, TopToBottom) {
  platform::TrayMenu m = buildMenu({});
  std::vector<std::string> texts;
  for (const auto& it : m.items) texts.push_back(it.text);
  // The order matters beyond this test. Others address items by position, counted from zero: 1 is
  // the state, 2 the detail and 5 the pairing item. An item inserted above those shifts them, and
  // the empty texts at 3 and 11 count as items too.
  const std::vector<std::string> want = {"Corvanta Zederez",
                                         "Starting",
                                         "Connecting to your workspace",
                                         "",
                                         "Open workspace",
                                         "Pair Zederez",
                                         "Setup guide",
                                         "Allow local model setup",
                                         "Open logs folder",
                                         "Launch at login",
                                         "Keep this computer awake while monitoring",
                                         "",
                                         "Quit Zederez (stops monitoring)"};
  EXPECT_EQ(texts, want);
  EXPECT_EQ(m.title, "CZ");
  EXPECT_EQ(m.tooltip, "Corvanta Zederez");
  EXPECT_FALSE(m.items[0].enabled);
  // A default state carries no pairing address, so the item is present but cannot be chosen.
  EXPECT_FALSE(findItem(m, item::kPair)->enabled);
  EXPECT_TRUE(findItem(m, item::kQuit)->enabled);
  EXPECT_EQ(findItem(m, item::kLocalAI)->tooltip,
            "Allow model downloads and local inference on this computer");
}

TEST(Menu, ItemsFollowTheState) {
  menuState s;
  s.showingView = true;
  s.view.State = "Pair Zederez";
  s.view.Detail = "Finish pairing in your browser";
  s.view.PairURL = "https://w.example/pair";
  s.localApproved = true;
  s.launchAtLogin = true;
  s.keepAwake = true;
  s.quitting = true;
  platform::TrayMenu m = buildMenu(s);
  // The three escaped bytes are the UTF-8 form of a long dash. The state joins the tooltip here,
  // whereas the default menu above shows the bare name.
  EXPECT_EQ(m.tooltip, "Corvanta Zederez \xE2\x80\x94 Pair Zederez");
  EXPECT_TRUE(findItem(m, item::kPair)->enabled);
  EXPECT_EQ(findItem(m, item::kLocalAI)->text, "Local model setup allowed");
  EXPECT_FALSE(findItem(m, item::kLocalAI)->enabled);
  EXPECT_TRUE(findItem(m, item::kLogin)->checked);
  EXPECT_TRUE(findItem(m, item::kAwake)->checked);
  EXPECT_FALSE(findItem(m, item::kQuit)->enabled);

  // Only the address changes, so the item goes grey because of safeZederezURL's rule for http and
  // not because the address is absent.
  s.view.PairURL = "http://192.168.1.4/pair";
  EXPECT_FALSE(buildMenu(s).items[5].enabled) << "unsafe http pairing address";
  // A detail set on the menu state itself wins over view.Detail. The loop tests below see failure
  // messages in this same place.
  s.detail = "could not write";
  EXPECT_EQ(buildMenu(s).items[2].text, "could not write");
}

// --- the menu's loop ---

class FakeTray final : public platform::Tray {
 public:
  // Runs on the loop's thread. Menu and count change under one lock, so a test that sees the new
  // count also reads the menu belonging to it.
  void show(const platform::TrayMenu& menu) override {
    std::lock_guard lock(mu_);
    last_ = menu;
    shows_++;
    cv_.notify_all();
  }
  std::string_view kind() const override { return "fake"; }

  size_t shows() {
    std::lock_guard lock(mu_);
    return shows_;
  }
  // Returns a copy, because the loop may replace last_ as soon as the lock is released.
  platform::TrayMenu last() {
    std::lock_guard lock(mu_);
    return last_;
  }
  // Waits for a total and not for the next call, so a show that came before the wait still counts.
  // It gives up after ten real seconds and returns false.
  bool waitShows(size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 10s, [&] { return shows_ >= n; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  platform::TrayMenu last_;
  size_t shows_ = 0;
};

// Counts the assertions outstanding. A second acquire without a release shows as 2 and a release
// too many as -1, so comparing held() with 0 or 1 catches both mistakes.
class FakePower final : public platform::PowerAssertion {
 public:
  core::Result<uint32_t> acquire() override {
    std::lock_guard lock(mu_);
    // A failed acquire leaves held_ and next_ untouched. Successful ones are numbered from 1.
    if (fail) return core::Error::New("no logind");
    held_++;
    return ++next_;
  }
  core::Error release(uint32_t) override {
    std::lock_guard lock(mu_);
    held_--;
    return {};
  }
  int held() {
    std::lock_guard lock(mu_);
    return held_;
  }
  std::atomic<bool> fail{false};

 private:
  std::mutex mu_;
  int held_ = 0;
  uint32_t next_ = 0;
};

// The menu's loop on a fake clock, with a Zederez "task" the test ends.
class TrayLoopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto [ended, fire] = core::withCancel(core::Context::background());
    ended_ = ended;
    fireEnded_ = std::move(fire);
    // The loop receives the owning pointer and the fixture keeps a plain one to look inside. tray_
    // and click_ are set on the loop's thread without a lock, so tests use them only after
    // start(), and none reads tray_ after joining the loop.
    parts_.newTray = [this](platform::TrayClick click) {
      click_ = std::move(click);
      auto t = std::make_unique<FakeTray>();
      tray_ = t.get();
      return t;
    };
    parts_.power = &power_;
    parts_.model = &model_;
    parts_.openURL = [this](const std::string& a) {
      std::lock_guard lock(mu_);
      opened_.push_back(a);
    };
    // The broken flag is looked at first, so a test can make reading fail whatever pref_ holds.
    // Saving through saveKeepAwake still works in that case.
    parts_.readKeepAwake = [this]() -> core::Result<bool> {
      if (prefBroken_) return core::Error::New("decode");
      return pref_.load();
    };
    parts_.saveKeepAwake = [this](bool on) {
      pref_ = on;
      return core::Error{};
    };
    parts_.launchAtLogin = [] { return false; };
    // Switching login start on or off fails in this fixture, which gives the tests an error text
    // to look for on the detail line.
    parts_.setLogin = [](bool) { return core::Error::New("launch at login refused here"); };
    parts_.log = [this](std::string_view line) {
      std::lock_guard lock(mu_);
      logged_.emplace_back(line);
    };
  }

  // Returns once the loop has armed its timer on the fake clock. Advancing earlier would pass
  // before there was a timer to fire. A failed assertion in this helper leaves the helper alone,
  // and the test body goes on.
  void start() {
    loop_ = std::thread([this] {
      runZederezTray(
          ctx_, [this] { stops_++; }, ended_, "https://w.example/app", "/data",
          [this] {
            // Samples the assertions at the moment of clean-up, which a check after the loop has
            // ended could not tell apart from a later release. The starting value -1 means that
            // clean-up never ran.
            cleanedWithPowerHeld_ = power_.held();
            cleaned_ = true;
          },
          parts_);
    });
    ASSERT_TRUE(clock_.awaitTimers(1)) << "the one-second refresh is armed";
  }

  void TearDown() override {
    // The end signal must come before the join, since the loop runs until the task has ended and
    // the join would otherwise block. Some tests have already fired and joined, hence the
    // joinable() check.
    fireEnded_();
    if (loop_.joinable()) loop_.join();
  }

  // One second passes and the loop has refreshed the menu.
  void tick() {
    // The count is read before the clock moves. Read afterwards, it could already include the
    // refresh, and the wait would then ask for one that never comes.
    const size_t n = tray_->shows();
    clock_.advance(1s);
    ASSERT_TRUE(tray_->waitShows(n + 1));
    // Waiting for the timer to be armed again lets ticks follow one another without losing a
    // second.
    ASSERT_TRUE(clock_.awaitTimers(1));
  }

  // A click handled by the loop (it shows the menu again).
  void click(const char* id) {
    // As in tick(), the count comes first. No time passes here, so what a test sees after a click
    // is the work of the click alone.
    const size_t n = tray_->shows();
    click_(id);
    ASSERT_TRUE(tray_->waitShows(n + 1));
  }

  std::string line(size_t i) { return tray_->last().items.at(i).text; }

  core::FakeClock clock_;
  core::Context ctx_ = core::Context::background(clock_);
  core::Context ended_ = core::Context::background();
  core::Cancel fireEnded_;
  // Built from clock_, as is ctx_, so clock_ has to stay declared above both: members are
  // initialised in the order of declaration.
  zederezModel model_{clock_};
  FakePower power_;
  FakeTray* tray_ = nullptr;
  platform::TrayClick click_;
  trayParts parts_;
  std::thread loop_;
  std::mutex mu_;
  std::vector<std::string> opened_, logged_;
  std::atomic<bool> pref_{false}, prefBroken_{false}, cleaned_{false};
  std::atomic<int> stops_{0}, cleanedWithPowerHeld_{-1};
};

TEST_F(TrayLoopTest, StaleConnectionShowsWithoutTheRunLoopWriting) {
  model_.set("Connected", "1 cameras enabled");
  start();
  tick();
  EXPECT_EQ(line(1), "Connected");
  // The first tick made the write 1 s old and these bring it to 32 s, past the 30 s limit, with no
  // further call to set().
  for (int i = 0; i < 31; i++) tick();
  EXPECT_EQ(line(1), "Needs attention");
  EXPECT_EQ(line(2), "Waiting for a fresh workspace connection");
  EXPECT_EQ(tray_->last().tooltip, "Corvanta Zederez \xE2\x80\x94 Needs attention");
}

TEST_F(TrayLoopTest, PairingItemFollowsAgeAndSafety) {
  model_.pair("https://w.example/pair?code=X");
  start();
  tick();
  EXPECT_TRUE(findItem(tray_->last(), item::kPair)->enabled);
  click(item::kPair);
  // With the tick before, the address is now 301 s old, one second past its limit.
  for (int i = 0; i < 300; i++) tick();
  EXPECT_FALSE(findItem(tray_->last(), item::kPair)->enabled) << "older than five minutes";
  EXPECT_EQ(line(1), "Pair Zederez");

  // A new address starts with a new age, so the item stays off purely because of the plain http
  // address.
  model_.pair("http://10.0.0.2/pair?code=Y");
  tick();
  EXPECT_FALSE(findItem(tray_->last(), item::kPair)->enabled) << "plain http off localhost";
  // The click goes straight to the handler although the item is disabled. The handler has to check
  // again by itself, and the list below shows that nothing more was opened.
  click(item::kPair);
  std::lock_guard lock(mu_);
  EXPECT_EQ(opened_, std::vector<std::string>{"https://w.example/pair?code=X"});
}

TEST_F(TrayLoopTest, KeepAwakeHeldOnlyWhileMonitoring) {
  start();
  click(item::kAwake);
  EXPECT_TRUE(pref_) << "the preference is saved";
  EXPECT_EQ(power_.held(), 0) << "no camera is monitored: no assertion";
  tick();
  EXPECT_EQ(power_.held(), 0);

  model_.monitoring(true);
  tick();
  EXPECT_EQ(power_.held(), 1) << "taken within a second of monitoring";
  tick();
  EXPECT_EQ(power_.held(), 1) << "one assertion, not one per second";

  model_.monitoring(false);
  tick();
  EXPECT_EQ(power_.held(), 0) << "released within a second of monitoring ending";

  model_.monitoring(true);
  tick();
  ASSERT_EQ(power_.held(), 1);
  // No tick follows, so the release has to happen in the click's own handling, before the menu is
  // shown again.
  click(item::kAwake);
  EXPECT_EQ(power_.held(), 0) << "switching it off releases at once";
  EXPECT_FALSE(pref_);
}

TEST_F(TrayLoopTest, QuitStopsAndReleasesBeforeCleanUp) {
  // Set before start(), so the assertion below comes from the stored preference without a click on
  // the item.
  pref_ = true;
  model_.monitoring(true);
  start();
  tick();
  ASSERT_EQ(power_.held(), 1);
  click(item::kQuit);
  EXPECT_EQ(stops_, 1);
  EXPECT_FALSE(findItem(tray_->last(), item::kQuit)->enabled);
  tick();
  EXPECT_EQ(line(1), "Stopping");
  EXPECT_EQ(line(2), "Finishing pending work");
  EXPECT_FALSE(cleaned_) << "the menu stays until the Zederez has ended";
  fireEnded_();
  // Joined here because the checks below need the loop to be finished. TearDown then finds nothing
  // left to join.
  loop_.join();
  EXPECT_TRUE(cleaned_);
  EXPECT_EQ(cleanedWithPowerHeld_, 0) << "released before the clean-up";
  EXPECT_GE(stops_, 2) << "closing calls the stop operation too";
}

TEST_F(TrayLoopTest, FailuresShowOnTheDetailLineUntilTheNextRefresh) {
  prefBroken_ = true;
  power_.fail = true;
  model_.set("Connected", "1 cameras enabled");
  start();
  EXPECT_EQ(line(2), "Could not read sleep preference. Choose it again to save.");
  EXPECT_FALSE(findItem(tray_->last(), item::kAwake)->checked);

  click(item::kLogin);
  EXPECT_EQ(line(2), "launch at login refused here");
  EXPECT_FALSE(findItem(tray_->last(), item::kLogin)->checked);
  // A refresh takes the message away again and the model's own detail returns.
  tick();
  EXPECT_EQ(line(2), "1 cameras enabled");

  click(item::kAwake);  // saved; monitoring is off, so no assertion is asked for
  EXPECT_EQ(line(2), "1 cameras enabled");
  model_.monitoring(true);
  tick();
  EXPECT_EQ(line(2), "Could not update sleep prevention. Check power settings.");
  // A second failing refresh, so that the log check can tell one line per spell from one line per
  // second.
  tick();
  {
    // The inner block frees mu_ before the next tick. The log callback takes the same lock on the
    // loop's thread and would stall against a test still holding it.
    std::lock_guard lock(mu_);
    EXPECT_EQ(std::count(logged_.begin(), logged_.end(), "sleep prevention unavailable"), 1)
        << "logged once per failing spell";
  }
  // No click is needed to recover: the next refresh tries again, takes the assertion and clears
  // the message.
  power_.fail = false;
  tick();
  EXPECT_EQ(power_.held(), 1);
  EXPECT_EQ(line(2), "1 cameras enabled");
}

TEST_F(TrayLoopTest, EndOfTheZederezClosesTheMenu) {
  pref_ = true;
  model_.monitoring(true);
  start();
  tick();
  ASSERT_EQ(power_.held(), 1);
  // Nobody chose Quit here. The end of the task alone has to release the assertion, run the
  // clean-up and return.
  fireEnded_();
  loop_.join();
  EXPECT_EQ(power_.held(), 0);
  EXPECT_TRUE(cleaned_);
}

}  // namespace
}  // namespace zederez::desktop

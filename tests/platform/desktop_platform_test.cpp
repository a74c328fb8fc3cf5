// The desktop's platform layers against stand-in programs on PATH: the idle inhibitor held as a
// child process, and the dialogs' command lines, answers and time-out.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdlib>

#include "core/files.h"
#include "platform/alerts.h"
#include "platform/power_assertion.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace zederez::platform {
namespace {

using namespace std::chrono_literals;

// The directory is declared before the PATH override, so it exists when the override is built and
// is removed only after PATH is restored.
class StandIns : public ::testing::Test {
 protected:
  StandIns() : path_("PATH", dir_.path() + ":" + std::string(std::getenv("PATH"))) {}

  // Writing the same name again replaces the script, which lets one test run several bodies in
  // turn. A failed ASSERT here leaves only this helper, not the calling test.
  void program(const std::string& name, const std::string& body) {
    ASSERT_TRUE(core::writeFileAtomic(dir_.file(name), "#!/bin/sh\n" + body, 0755).ok());
  }

  // The pid the stand-in wrote, 0 when none.
  pid_t recordedPid() { return std::atoi(core::readFile(dir_.file("pid")).valueOr("0").c_str()); }

  test::TempDir dir_;
  test::ScopedEnv path_;
};

TEST_F(StandIns, IdleInhibitorIsAChildHeldUntilReleased) {
  // `shift 4` drops the four options and leaves `cat`. `exec` then keeps the shell's pid, so the
  // recorded pid is that of the process being held.
  program("systemd-inhibit", "echo \"$*\" > " + dir_.file("args") + "\necho $$ > " +
                                 dir_.file("pid") + "\nshift 4\nexec \"$@\"\n");
  auto power = newIdleInhibitor();
  auto id = power->acquire();
  ASSERT_TRUE(id.ok()) << id.error().text();
  // There is no wait before this read, so acquire must not return until the script has written its
  // files.
  EXPECT_EQ(core::readFile(dir_.file("args")).valueOr(""),
            "--what=idle --who=Corvanta Zederez --why=Corvanta Zederez is monitoring cameras "
            "--mode=block cat\n");
  const pid_t pid = recordedPid();
  ASSERT_GT(pid, 0);
  // Signal 0 delivers nothing and only asks whether the pid exists. A zombie still exists, so the
  // check after release passes only once the child has also been reaped.
  EXPECT_EQ(::kill(pid, 0), 0) << "held while acquired";
  ASSERT_TRUE(power->release(*id).ok());
  EXPECT_NE(::kill(pid, 0), 0) << "gone once released";
  EXPECT_FALSE(power->release(*id).ok()) << "an id is released once";

  auto again = power->acquire();
  ASSERT_TRUE(again.ok());
  // The second run overwrote the pid file, so this is the new child.
  const pid_t second = recordedPid();
  EXPECT_NE(*again, *id);
  power.reset();
  EXPECT_NE(::kill(second, 0), 0) << "the destructor releases what is still held";
}

TEST_F(StandIns, IdleInhibitorUnavailableWithoutLogind) {
  // The script ends at once instead of holding, so acquire has to notice the early exit. The
  // expected error carries the 1 but not the stderr text.
  program("systemd-inhibit", "echo 'Failed to connect to bus' >&2\nexit 1\n");
  auto id = newIdleInhibitor()->acquire();
  ASSERT_FALSE(id.ok());
  EXPECT_EQ(id.error().text(), "sleep prevention unavailable (1)");
}

TEST(AlertCommands, ZenityAndKdialog) {
  Alert question{.header = "H",
                 .message = "M",
                 .defaultButton = "Allow",
                 .alternateButton = "Not now",
                 .timeout = 300s};
  EXPECT_EQ(
      alertCommand({AlertTool::Zenity, "/z"}, question, true),
      (std::vector<std::string>{"/z", "--question", "--title=H", "--text=H\n\nM", "--no-markup",
                                "--ok-label=Allow", "--cancel-label=Not now", "--timeout=300"}));
  // With no labels or timeout set, the accept label falls back to OK and the cancel and timeout
  // options are left out.
  EXPECT_EQ(alertCommand({AlertTool::Zenity, "/z"}, {.header = "H", .message = "M"}, false),
            (std::vector<std::string>{"/z", "--error", "--title=H", "--text=H\n\nM", "--no-markup",
                                      "--ok-label=OK"}));
  // No timeout argument appears here although the question has one, so for this tool the limit has
  // to be kept by whoever runs the command.
  EXPECT_EQ(alertCommand({AlertTool::Kdialog, "/k"}, question, true),
            (std::vector<std::string>{"/k", "--title", "H", "--yes-label", "Allow", "--no-label",
                                      "Not now", "--yesno", "H\n\nM"}));
}

TEST_F(StandIns, QuestionAnswers) {
  const Alert question{.header = "H",
                       .message = "M",
                       .defaultButton = "Allow",
                       .alternateButton = "Not now",
                       .timeout = 300s};
  struct Case {
    const char* name;
    std::string body;
    core::Duration timeout;
    bool allowed;
  };
  // Only exit status 0 counts as consent; 1, 5 and silence all give false. `exec` makes the sleep
  // the direct child, so ending that child leaves no sleeper behind.
  const std::vector<Case> cases = {
      {"Allow", "exit 0\n", 300s, true},
      {"Not now", "exit 1\n", 300s, false},
      {"zenity's own time-out", "exit 5\n", 300s, false},
      {"no answer before the time-out", "exec sleep 30\n", 300ms, false},
  };
  for (const auto& c : cases) {
    program("dialog", c.body);
    Alert a = question;
    a.timeout = c.timeout;
    auto alerts = newDesktopAlerts({AlertTool::Kdialog, dir_.file("dialog")});
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(alerts->ask(core::Context::background(), a), c.allowed) << c.name;
    // Ten seconds leaves slack for a slow machine over the 300ms limit, yet is well below the 30s
    // sleep, so waiting for the child would fail.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s) << c.name;
  }
}

TEST(Alerts, WithoutADisplayTheyAreLogged) {
  test::ScopedEnv display("DISPLAY", std::nullopt), wayland("WAYLAND_DISPLAY", std::nullopt);
  EXPECT_EQ(findAlertTool().kind, AlertTool::None);
  std::vector<std::string> lines;
  // The callback holds `lines` by reference, so `lines` is declared first and outlives `alerts`.
  auto alerts =
      newDesktopAlerts(findAlertTool(), [&](std::string_view l) { lines.emplace_back(l); });
  alerts->show(core::Context::background(), {.header = "Could not start", .message = "code x"});
  // With nobody to ask, the answer is a refusal, logged under the alternate button's label.
  EXPECT_FALSE(alerts->ask(core::Context::background(),
                           {.header = "Set up?", .message = "m", .alternateButton = "Not now"}));
  EXPECT_EQ(lines, (std::vector<std::string>{"Could not start: code x",
                                             "Set up? (no display: answered \"Not now\")"}));
}

}  // namespace
}  // namespace zederez::platform

// devcloud's page in headless Chromium against the real Zederez and relay: pairing through the
// page, a single frame over the data channel, the live view through WHEP. Skipped, saying why,
// when chromium, node or playwright-core (scripts/browser-deps) is missing.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>

#include "core/files.h"
#include "core/process.h"
#include "programs.h"
#include "support/temp_dir.h"

namespace zederez {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// Used both in the camera list given to the cloud and in the page script's CAMERA_ID, which must
// match.
constexpr const char* kCamera = "cam-1";

// An executable on PATH (or the path itself when it has a slash); "" when missing.
std::string findProgram(const std::string& name) {
  if (name.find('/') != std::string::npos) return ::access(name.c_str(), X_OK) == 0 ? name : "";
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "";
  size_t pos = 0;
  // `<=` lets the last entry through and still ends the loop. For "/bin:/usr/bin" (13 characters)
  // `end` is 4 and then 13, so `pos` goes 0, 5, 14.
  while (pos <= dirs.size()) {
    size_t end = dirs.find(':', pos);
    if (end == std::string::npos) end = dirs.size();
    std::string candidate = dirs.substr(pos, end - pos) + "/" + name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    pos = end + 1;
  }
  return "";
}

// Takes the first directory set among ZEDEREZ_BROWSER_DEPS, XDG_CACHE_HOME and HOME; for the first
// two an empty value counts as unset. Only that one is tried: if the module's package.json is not
// readable there, the result is "" and the test is skipped.
std::string playwrightCore() {
  const char* dir = std::getenv("ZEDEREZ_BROWSER_DEPS");
  std::string base;
  if (dir && *dir) {
    base = dir;
  } else if (const char* cache = std::getenv("XDG_CACHE_HOME"); cache && *cache) {
    base = std::string(cache) + "/zederez/browser-tests";
  } else if (const char* home = std::getenv("HOME")) {
    base = std::string(home) + "/.cache/zederez/browser-tests";
  }
  std::string module = base + "/node_modules/playwright-core";
  return ::access((module + "/package.json").c_str(), R_OK) == 0 ? module : "";
}

// Starts the cloud and a Zederez process, waits for the pairing code on disk, then lets a node
// script drive the browser and report its findings as JSON on stdout.
TEST(BrowserPage, PairsFetchesAFrameAndPlaysTheLiveView) {
  const char* chromiumSetting = std::getenv("ZEDEREZ_CHROMIUM");
  const std::string chromium =
      findProgram(chromiumSetting && *chromiumSetting ? chromiumSetting : "chromium");
  const std::string node = findProgram("node");
  const std::string driver = playwrightCore();
  if (chromium.empty()) GTEST_SKIP() << "chromium not found (scripts/setup-deps installs it)";
  if (node.empty()) GTEST_SKIP() << "node not found (scripts/setup-deps installs it)";
  if (driver.empty()) GTEST_SKIP() << "playwright-core not installed: run scripts/browser-deps";

  test::Devcloud cloud;
  ASSERT_FALSE(cloud.origin().empty());
  test::TempDir dir("zederez-browser");
  ASSERT_TRUE(core::writeFileAtomic(dir.file("zederez.env"),
                                    "API_ORIGIN=" + cloud.origin() +
                                        "\nCAMERAS_MOCK=true\nMEDIAMTX_PATH=" RELAY_BINARY "\n")
                  .ok());
  json cameras = json::array(
      {{{"id", kCamera},
        {"revision", 1},
        {"data",
         {{"name", "Test camera"}, {"enabled", true}, {"source", "mock"}, {"integration", ""}}}}});
  // The camera list is in place before Zederez starts, so no sync can see the cloud without it.
  cloud.control("PUT", "/control/cameras", cameras.dump());

  auto [ctx, cancel] = core::withCancel(core::Context::background());
  // The relative names "zederez.env" and "D" resolve against `spec.dir`, which is why the pairing
  // file is read from D inside the temporary directory.
  core::ProcessSpec spec{.argv = {ZEDEREZ_BINARY, "-env", "zederez.env", "-data", "D"}};
  spec.dir = dir.path();
  spec.env = test::userEnv({{"ZEDEREZ_KEYSTORE_DIR", dir.file("keys")}});
  // These two settings are dropped so that values from the surrounding environment cannot reach
  // the process.
  spec.env->erase("FFMPEG_PATH");
  spec.env->erase("SIMULATOR_VIDEO_PATH");
  spec.stdoutMode = core::Stdio::Null;
  spec.stderrMode = core::Stdio::File;
  spec.stderrFile = dir.file("zederez.err");
  auto zederez = core::Process::start(ctx, spec);
  ASSERT_TRUE(zederez.ok()) << zederez.error().text();
  std::string code;
  ASSERT_TRUE(test::eventually(
      [&] {
        auto f = core::readFile(dir.file("D/pairing.json"));
        if (!f.ok()) return false;
        // Parsing without exceptions turns a half-written file into a discarded value, which is
        // not an object, so `code` stays empty and the poll goes on.
        json p = json::parse(*f, nullptr, false);
        code = p.is_object() ? p.value("code", "") : "";
        return !code.empty();
      },
      20s))
      << "no pairing code";

  // The screenshot stays as an artefact of the test run.
  const std::string artefacts = std::string(ARTEFACT_DIR);
  ASSERT_TRUE(core::makeDirs(artefacts, 0700).ok());
  core::ProcessSpec run{.argv = {node, std::string(SCRIPT_DIR) + "/page_test.mjs"}};
  run.env = test::userEnv({{"DEVCLOUD_ORIGIN", cloud.origin()},
                           {"PAIRING_CODE", code},
                           {"CAMERA_ID", kCamera},
                           {"ARTEFACT_DIR", artefacts},
                           {"CHROMIUM_PATH", chromium},
                           {"PLAYWRIGHT_CORE", driver}});
  // Derived from `ctx`, so the script ends at the time limit or when the test's own context does.
  auto [runCtx, runCancel] = core::withTimeout(ctx, 150s);
  auto out = core::runCapture(runCtx, run, 1 << 20);
  ASSERT_TRUE(out.ok()) << out.error().text();
  // Not fatal, so that the findings are still printed and checked after a failing script.
  EXPECT_EQ(out->status.code, 0) << out->err << "\n" << out->out;
  // The whole of stdout must be one JSON object; the script has to keep other output off it.
  json found = json::parse(out->out, nullptr, false);
  ASSERT_TRUE(found.is_object()) << out->out;
  std::cout << "browser findings: " << out->out;
  // The click's command reaches the Zederez with its next sync (every 10 s), so the bound is on
  // the media path: from the answer to a playing video.
  EXPECT_LT(found.value("livePlayAfterAnswerMs", 1 << 30), 3000) << "plays within 3 s";
  EXPECT_TRUE(core::readFile(artefacts + "/devcloud-page.png").ok());

  // Ended and waited for here, while the temporary directory and the cloud it uses still exist.
  zederez->kill(SIGTERM);
  (void)zederez->wait();
}

}  // namespace
}  // namespace zederez

// A service whose credential the workspace revoked: each run of the service gives up after three
// refused attempts and is started again by the service manager; the refusal series carries over,
// so within about two minutes the credential is forgotten and a new pairing code is shown.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "core/files.h"
#include "core/process.h"
#include "programs.h"
#include "support/temp_dir.h"

namespace zederez {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

std::string pendingCode(const std::string& file) {
  auto text = core::readFile(file);
  if (!text.ok()) return "";
  json p = json::parse(*text, nullptr, false);
  return p.is_object() ? p.value("code", "") : "";
}

std::string errors(const test::TempDir& dir) {
  auto text = core::readFile(dir.file("zederez.err"));
  return text.ok() ? *text : "";
}

TEST(RevokedService, ForgetsTheCredentialAcrossServiceRestartsAndPairsAgain) {
  test::Devcloud cloud;
  test::TempDir dir;
  ASSERT_TRUE(
      core::writeFileAtomic(dir.file("zederez.env"), "API_ORIGIN=" + cloud.origin() + "\n").ok());
  core::ProcessSpec spec{.argv = {ZEDEREZ_BINARY, "-env", "zederez.env", "-data", "D"}};
  spec.dir = dir.path();
  // INVOCATION_ID marks a start by the service manager: supervised attempts, then an exit.
  spec.env = test::userEnv({{"ZEDEREZ_KEYSTORE_DIR", dir.file("keys")},
                            {"MEDIAMTX_PATH", RELAY_BINARY},
                            {"INVOCATION_ID", "0123456789abcdef0123456789abcdef"}});
  spec.stderrMode = core::Stdio::File;  // appended across restarts, shown on failure
  spec.stderrFile = dir.file("zederez.err");
  spec.append = true;
  auto [ctx, cancel] = core::withTimeout(core::Context::background(), 240s);
  std::optional<core::Process> service;
  int starts = 0;
  auto startService = [&] {
    auto p = core::Process::start(ctx, spec);
    ASSERT_TRUE(p.ok()) << p.error().text();
    service.emplace(std::move(*p));
    ++starts;
  };

  startService();
  const std::string pairing = dir.file("D/pairing.json");
  std::string first;
  ASSERT_TRUE(test::eventually([&] { return !(first = pendingCode(pairing)).empty(); }, 20s));
  cloud.control("POST", "/control/pairings/" + first + "/confirm");
  json state;
  ASSERT_TRUE(test::eventually(
      [&] {
        state = cloud.control("GET", "/control/state");
        return state.is_object() && state["lastStatusReport"].is_object();
      },
      20s))
      << errors(dir);
  ASSERT_EQ(state["devices"].size(), 1u);
  const std::string id = state["devices"][0].value("id", "");
  ASSERT_FALSE(id.empty());
  cloud.control("POST", "/control/devices/" + id + "/revoke");

  // The service manager starts the service again whenever it exits (at once here, where systemd
  // waits 30 s: the series spans the restarts either way).
  std::string again;
  const bool paired = test::eventually(
      [&] {
        if (service->poll().has_value()) startService();
        again = pendingCode(pairing);
        return !again.empty() && again != first;
      },
      180s);
  EXPECT_TRUE(paired) << "no new pairing code after " << starts << " starts of the service:\n"
                      << errors(dir);
  EXPECT_GE(starts, 2) << "the credential was forgotten before the service restarted";
  EXPECT_FALSE(core::exists(dir.file("D/refusals.json"))) << "the series ends when it forgets";
  service->kill(SIGTERM);
  service->wait();
  cancel();
}

}  // namespace
}  // namespace zederez

// A fresh Zederez pairs with the development workspace and reports its status; damaged
// credentials and a lost key stop it with the local-storage code instead of pairing again.
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>

#include "core/files.h"
#include "core/http.h"
#include "core/process.h"
#include "programs.h"
#include "support/temp_dir.h"

namespace zederez {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

class PairingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(cloud_.origin().empty());
    ASSERT_TRUE(
        core::writeFileAtomic(dir_.file("zederez.env"), "API_ORIGIN=" + cloud_.origin() + "\n")
            .ok());
  }

  core::ProcessSpec zederez() const {
    core::ProcessSpec spec{.argv = {ZEDEREZ_BINARY, "-env", "zederez.env", "-data", "D"}};
    spec.dir = dir_.path();
    spec.env = test::userEnv(
        {{"ZEDEREZ_KEYSTORE_DIR", dir_.file("keys")}, {"MEDIAMTX_PATH", RELAY_BINARY}});
    spec.stdoutMode = core::Stdio::Pipe;
    spec.stderrMode = core::Stdio::Pipe;
    return spec;
  }

  // Pairs a fresh Zederez and stops it once devcloud holds its first status report.
  void pairOnce() {
    auto [ctx, cancel] = core::withTimeout(core::Context::background(), 60s);
    auto proc = core::Process::start(ctx, zederez());
    ASSERT_TRUE(proc.ok()) << proc.error().text();
    const std::string pairing = dir_.file("D/pairing.json");
    ASSERT_TRUE(test::eventually([&] { return core::exists(pairing); }, 20s)) << "no pairing.json";

    struct stat st {};
    ASSERT_EQ(::stat(pairing.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    auto file = core::readFile(pairing);
    ASSERT_TRUE(file.ok());
    json p = json::parse(*file, nullptr, false);
    ASSERT_TRUE(p.is_object()) << *file;
    const std::string code = p.value("code", "");
    ASSERT_FALSE(code.empty());
    EXPECT_NE(p.value("url", "").find(code), std::string::npos);

    std::string out;
    test::drainPipe(proc->stdoutFd(), out, 200ms);
    EXPECT_NE(out.find(code), std::string::npos) << "the pairing code is shown to the user";

    cloud_.control("POST", "/control/pairings/" + code + "/confirm");
    ASSERT_TRUE(test::eventually(
        [&] {
          json s = cloud_.control("GET", "/control/state");
          return s.is_object() && s["lastStatusReport"].is_object();
        },
        20s))
        << "no status report reached the workspace";

    EXPECT_FALSE(core::exists(pairing));
    auto cred = core::readFile(dir_.file("D/credentials.bin"));
    ASSERT_TRUE(cred.ok());
    EXPECT_EQ(cred->substr(0, 4), "CSM1");
    ASSERT_EQ(::stat(dir_.file("D/credentials.bin").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    json state = cloud_.control("GET", "/control/state");
    ASSERT_EQ(state["devices"].size(), 1u);
    EXPECT_TRUE(state["devices"][0].value("paired", false));
    EXPECT_EQ(state["lastStatusReport"].value("version", ""), "3.3.16");
    // A graceful stop, as from a terminal; the context's SIGKILL is the backstop.
    proc->kill(SIGTERM);
    core::ExitStatus end = proc->wait();
    EXPECT_EQ(end.code, 0) << "signal " << end.signal;
    cancel();
  }

  // Runs zederez to its end (it must stop on its own) and returns what it wrote to stderr.
  core::Output runToEnd() {
    auto [ctx, cancel] = core::withTimeout(core::Context::background(), 30s);
    auto out = core::runCapture(ctx, zederez(), 1 << 20);
    EXPECT_TRUE(out.ok()) << out.error().text();
    return out.ok() ? *out : core::Output{};
  }

  test::Devcloud cloud_;
  test::TempDir dir_;
};

TEST_F(PairingTest, FreshZederezPairsAndReportsItsStatus) { pairOnce(); }

TEST_F(PairingTest, ChangedCredentialByteStopsWithLocalStorageAndKeepsTheFile) {
  ASSERT_NO_FATAL_FAILURE(pairOnce());
  const std::string path = dir_.file("D/credentials.bin");
  auto bytes = core::readFile(path);
  ASSERT_TRUE(bytes.ok());
  std::string damaged = *bytes;
  damaged.back() = static_cast<char>(damaged.back() ^ 0x01);
  ASSERT_TRUE(core::writeFileAtomic(path, damaged).ok());

  core::Output out = runToEnd();
  EXPECT_EQ(out.status.code, 1);
  EXPECT_NE(out.err.find("local_storage"), std::string::npos) << out.err;
  auto after = core::readFile(path);
  ASSERT_TRUE(after.ok());
  EXPECT_EQ(*after, damaged) << "the damaged file must be left as it was";
  EXPECT_FALSE(core::exists(dir_.file("D/pairing.json"))) << "it must not pair again";
}

// The key store's own message (with its status) is checked where the vault is tested; the
// process shows only the code, and must neither pair again nor touch the credential.
TEST_F(PairingTest, LostKeyStopsWithoutPairingAgain) {
  ASSERT_NO_FATAL_FAILURE(pairOnce());
  auto before = core::readFile(dir_.file("D/credentials.bin"));
  ASSERT_TRUE(before.ok());
  ASSERT_TRUE(core::removeAll(dir_.file("keys")).ok());
  ASSERT_TRUE(core::makeDirs(dir_.file("keys")).ok());

  core::Output out = runToEnd();
  EXPECT_EQ(out.status.code, 1);
  EXPECT_NE(out.err.find("zederez_internal"), std::string::npos) << out.err;
  EXPECT_FALSE(core::exists(dir_.file("D/pairing.json")));
  auto after = core::readFile(dir_.file("D/credentials.bin"));
  ASSERT_TRUE(after.ok());
  EXPECT_EQ(*after, *before);
}

}  // namespace
}  // namespace zederez

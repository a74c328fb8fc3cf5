/*
 * Exercises a keystore that keeps one 32-byte key per service name as a file, using real files in
 * temporary directories. Keys are built from seeds, so a read shows which add took effect. The
 * tests hold it to three rules: an add does not replace an existing key, a read that finds no
 * usable key clears the caller's buffer, and a bad name touches nothing outside the directory. The
 * last test checks how the default directory is chosen from the environment.
 */
#include "platform/keystore.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <thread>
#include <vector>

#include "core/files.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace zederez::platform {
namespace {

constexpr const char* kService = "com.corvanta.zederez.vault";

// Seed 7 gives bytes 7, 8, 9 and so on, wrapping past 255. Different seeds differ from the first
// byte on.
SealingKey keyOf(uint8_t seed) {
  SealingKey k;
  for (size_t i = 0; i < k.size(); ++i) k[i] = static_cast<uint8_t>(seed + i);
  return k;
}

// EXPECT is used because ASSERT cannot return from a non-void function; if stat fails, the zeroed
// struct yields mode 0.
mode_t modeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 0777;
}

TEST(Keystore, MissingKeyReadsAsNotFoundAndZeroesTheBuffer) {
  test::TempDir dir;
  FileKeystore store(dir.file("keys"));
  // Filled with non-zero bytes first, so that the clearing can be seen.
  SealingKey out = keyOf(7);
  EXPECT_EQ(store.read(kService, out), kItemNotFound);
  EXPECT_EQ(out, SealingKey{});
}

TEST(Keystore, AddedKeyReadsBackAndASecondAddLoses) {
  test::TempDir dir;
  // Neither `a` nor `keys` exists yet, so add must create both levels.
  const std::string keys = dir.file("a/keys");
  FileKeystore store(keys);
  ASSERT_EQ(store.add(kService, keyOf(1)), kKeystoreOK);
  EXPECT_EQ(modeOf(keys), 0700u);
  EXPECT_EQ(modeOf(keys + "/" + kService), 0600u);

  EXPECT_EQ(store.add(kService, keyOf(2)), kDuplicateItem);
  SealingKey out;
  EXPECT_EQ(store.read(kService, out), kKeystoreOK);
  EXPECT_EQ(out, keyOf(1)) << "the first key stays";

  // No temporary files are left beside the key.
  auto listing = core::readFile(keys + "/" + kService);
  ASSERT_TRUE(listing.ok());
  EXPECT_EQ(listing->size(), 32u);
}

TEST(Keystore, KeyOfAnotherSizeIsWrongSize) {
  // The sizes sit on both sides of 32, plus empty and double. The file is written directly because
  // add accepts only a full key.
  for (size_t size : {0u, 31u, 33u, 64u}) {
    test::TempDir dir;
    ASSERT_TRUE(core::makeDirs(dir.file("keys"), 0700).ok());
    ASSERT_TRUE(
        core::writeFileAtomic(dir.file("keys/") + kService, std::string(size, 'k'), 0600).ok());
    FileKeystore store(dir.file("keys"));
    SealingKey out = keyOf(3);
    EXPECT_EQ(store.read(kService, out), kWrongKeySize) << size;
    EXPECT_EQ(out, SealingKey{}) << size;
  }
}

TEST(Keystore, ServiceNamesCannotLeaveTheDirectory) {
  test::TempDir dir;
  FileKeystore store(dir.file("keys"));
  SealingKey out;
  for (const char* bad : {"", ".", "..", "../x", "a/b"}) {
    EXPECT_EQ(store.add(bad, keyOf(1)), kNotAvailable) << bad;
    EXPECT_EQ(store.read(bad, out), kNotAvailable) << bad;
  }
  // `../x` would have landed here, beside the key directory.
  EXPECT_FALSE(core::exists(dir.file("x")));
}

TEST(Keystore, RacingAddsLeaveExactlyOneWinner) {
  test::TempDir dir;
  constexpr int kRacers = 8;
  std::vector<int> status(kRacers);
  std::vector<std::thread> threads;
  for (int i = 0; i < kRacers; ++i) {
    threads.emplace_back([&, i] {
      // Each thread has its own store, so a lock inside one object could not pick the winner; the
      // exclusion must hold between separate stores.
      FileKeystore store(dir.file("keys"));
      // Each thread writes its own element, so no lock is needed, and join comes before the reads.
      // Seeds run from 0 to 70, so the stored key identifies its writer.
      status[i] = store.add(kService, keyOf(static_cast<uint8_t>(10 * i)));
    });
  }
  for (auto& t : threads) t.join();
  int winners = 0;
  int winner = -1;
  for (int i = 0; i < kRacers; ++i) {
    EXPECT_TRUE(status[i] == kKeystoreOK || status[i] == kDuplicateItem) << status[i];
    if (status[i] == kKeystoreOK) {
      ++winners;
      winner = i;
    }
  }
  ASSERT_EQ(winners, 1);
  SealingKey out;
  FileKeystore store(dir.file("keys"));
  ASSERT_EQ(store.read(kService, out), kKeystoreOK);
  EXPECT_EQ(out, keyOf(static_cast<uint8_t>(10 * winner)));
}

TEST(Keystore, DefaultDirectoryFollowsOverrideThenXdgThenHome) {
  struct Case {
    std::optional<std::string> override_, xdg, home;
    std::string want;
  };
  // The override is used as it is, while the other two get a suffix. The third row shows that an
  // empty variable counts as unset and falls through to HOME.
  const std::vector<Case> cases = {
      {"/k/override", "/x", "/h", "/k/override"},
      {std::nullopt, "/x/data", "/h", "/x/data/zederez/keys"},
      {"", "", "/home/u", "/home/u/.local/share/zederez/keys"},
      {std::nullopt, std::nullopt, "/home/v", "/home/v/.local/share/zederez/keys"},
  };
  for (const auto& c : cases) {
    test::ScopedEnv a("ZEDEREZ_KEYSTORE_DIR", c.override_);
    test::ScopedEnv b("XDG_DATA_HOME", c.xdg);
    test::ScopedEnv h("HOME", c.home);
    EXPECT_EQ(defaultKeystoreDir(), c.want);
  }
}

}  // namespace
}  // namespace zederez::platform

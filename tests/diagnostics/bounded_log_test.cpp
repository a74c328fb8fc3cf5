/*
 * Runs the size-limited log against real files in a temporary directory and reads back the current
 * file and its ".previous" sibling after opening, writing, rotating and closing. A write that
 * would pass the limit first moves the current content to ".previous", replacing the generation
 * held there. The tests also pin what must survive when a rotation fails, what a closed log
 * refuses, and that lines from several threads do not mix.
 */
#include "diagnostics/bounded_log.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "core/files.h"
#include "support/temp_dir.h"

namespace zederez::diagnostics {
namespace {

constexpr off_t kMiB = 1 << 20;

// A failed read gives a marker instead of "", so a missing file cannot pass for an empty one.
std::string readAll(const std::string& path) {
  auto r = core::readFile(path);
  return r.ok() ? *r : "<missing>";
}

// Bytes that differ along the write, so a cut at the wrong end shows.
std::string pattern(size_t n) {
  std::string s(n, '\0');
  // The letter changes every 4096 bytes and repeats after 26 blocks. One MiB is 256 blocks and 256
  // % 26 is 22, so the text from that offset starts with 'w' where the head starts with 'a'.
  for (size_t i = 0; i < n; i++) s[i] = static_cast<char>('a' + (i / 4096) % 26);
  return s;
}

TEST(BoundedLog, RejectsLimitOfZeroOrLess) {
  test::TempDir dir;
  for (off_t max : {off_t{0}, off_t{-1}}) {
    auto log = openBoundedLog(dir.file("connector.log"), max);
    ASSERT_FALSE(log.ok());
    EXPECT_EQ(log.error().text(), "invalid log limit");
  }
  // The limit has to be checked before the file is created.
  EXPECT_FALSE(core::exists(dir.file("connector.log")));
}

TEST(BoundedLog, ThreeMiBWriteKeepsItsLastTwoMiBAndPreviousHoldsWhatWasThere) {
  test::TempDir dir;
  const std::string path = dir.file("connector.log");
  auto log = openBoundedLog(path, 2 * kMiB);
  ASSERT_TRUE(log.ok()) << log.error().text();
  ASSERT_TRUE((*log)->Write("2026/01/01 00:00:00 before\n").ok());

  const std::string big = pattern(3 * kMiB);
  auto n = (*log)->Write(big);
  ASSERT_TRUE(n.ok()) << n.error().text();
  // Callers see the whole 3 MiB as written although only the last 2 MiB are kept, so a cut does
  // not look like a short write.
  EXPECT_EQ(*n, big.size());  // the full length of the original bytes
  ASSERT_TRUE((*log)->Close().ok());

  EXPECT_EQ(readAll(path), big.substr(big.size() - 2 * kMiB));
  EXPECT_EQ(readAll(path + ".previous"), "2026/01/01 00:00:00 before\n");
}

TEST(BoundedLog, ThreeMiBWriteToAnEmptyLogNeedsNoRotation) {
  test::TempDir dir;
  const std::string path = dir.file("connector.log");
  auto log = openBoundedLog(path, 2 * kMiB);
  ASSERT_TRUE(log.ok());
  const std::string big = pattern(3 * kMiB);
  ASSERT_TRUE((*log)->Write(big).ok());
  EXPECT_EQ(readAll(path), big.substr(kMiB));
  // Rotating an empty log would replace the previous generation with nothing, so an oversized
  // write alone must not cause it.
  EXPECT_FALSE(core::exists(path + ".previous"));
}

TEST(BoundedLog, RestartMovesOldLogToPreviousCutToMax) {
  test::TempDir dir;
  const std::string path = dir.file("connector.log");
  const std::string old = pattern(3 * kMiB);
  // The old file gets the wider mode 0644 so that the 0600 check below proves the reopened log
  // does not inherit it.
  ASSERT_TRUE(core::writeFileAtomic(path, old, 0644).ok());
  ASSERT_TRUE(core::writeFileAtomic(path + ".previous", "older generation\n").ok());

  auto log = openBoundedLog(path, 2 * kMiB);
  ASSERT_TRUE(log.ok()) << log.error().text();
  // The cut differs from that of an oversized write: a restart keeps the head of the old log, a
  // write keeps the tail of its bytes.
  EXPECT_EQ(readAll(path + ".previous"), old.substr(0, 2 * kMiB));  // its first max bytes
  EXPECT_EQ(readAll(path), "");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  ASSERT_TRUE((*log)->Write("after restart\n").ok());
  EXPECT_EQ(readAll(path), "after restart\n");
}

TEST(BoundedLog, RestartWithEmptyLogKeepsPrevious) {
  test::TempDir dir;
  const std::string path = dir.file("connector.log");
  ASSERT_TRUE(core::writeFileAtomic(path, "").ok());
  ASSERT_TRUE(core::writeFileAtomic(path + ".previous", "kept\n").ok());
  auto log = openBoundedLog(path, 100);
  ASSERT_TRUE(log.ok());
  // An empty log left by an earlier run must not push out the last generation that has content.
  EXPECT_EQ(readAll(path + ".previous"), "kept\n");
}

TEST(BoundedLog, WriteRotatesWhenTheLimitWouldBeExceeded) {
  test::TempDir dir;
  const std::string path = dir.file("a.log");
  auto log = openBoundedLog(path, 10);
  ASSERT_TRUE(log.ok());
  ASSERT_TRUE((*log)->Write("12345").ok());
  ASSERT_TRUE((*log)->Write("67890").ok());  // exactly max: no rotation
  EXPECT_EQ(readAll(path), "1234567890");
  // 10 + 2 bytes would pass the limit of 10, so the full file moves away first and "ab" starts a
  // new one.
  ASSERT_TRUE((*log)->Write("ab").ok());
  EXPECT_EQ(readAll(path), "ab");
  EXPECT_EQ(readAll(path + ".previous"), "1234567890");
  // 2 + 8 is exactly 10 and still fits; the "k" after it would make 11 and rotates again,
  // replacing "1234567890" in the previous file.
  ASSERT_TRUE((*log)->Write("cdefghij").ok());
  ASSERT_TRUE((*log)->Write("k").ok());
  EXPECT_EQ(readAll(path), "k");
  EXPECT_EQ(readAll(path + ".previous"), "abcdefghij");
}

TEST(BoundedLog, FailedRotationWritesNothing) {
  test::TempDir dir;
  const std::string path = dir.file("a.log");
  auto log = openBoundedLog(path, 10);
  ASSERT_TRUE(log.ok());
  ASSERT_TRUE((*log)->Write("123456").ok());
  // A non-empty directory where the previous generation goes cannot be deleted.
  ASSERT_TRUE(core::makeDirs(path + ".previous/blocker").ok());
  // 6 + 6 is over 10, so this write needs the rotation that the directory blocks.
  auto n = (*log)->Write("abcdef");
  ASSERT_FALSE(n.ok());
  EXPECT_NE(core::as<core::PathError>(n.error()), nullptr);
  // The new bytes are not appended past the limit, and the old ones stay under the log's own path.
  EXPECT_EQ(readAll(path), "123456");
  // Once the obstacle is gone the log rotates and goes on.
  ASSERT_TRUE(core::removeAll(path + ".previous").ok());
  ASSERT_TRUE((*log)->Write("abcdef").ok());
  EXPECT_EQ(readAll(path), "abcdef");
  EXPECT_EQ(readAll(path + ".previous"), "123456");
}

TEST(BoundedLog, RotationThatCannotCreateTheNewFileKeepsTheCurrentOne) {
#if defined(__SANITIZE_ADDRESS__)
  // The sanitizers' runtime opens descriptors of its own (checking memory through a pipe), so a
  // process without a free descriptor reports false faults there.
  GTEST_SKIP() << "needs a process without free descriptors, which the sanitizer runtime refuses";
#endif
  test::TempDir dir;
  const std::string path = dir.file("a.log");
  auto log = openBoundedLog(path, 10);
  ASSERT_TRUE(log.ok());
  ASSERT_TRUE((*log)->Write("123456").ok());
  // No descriptor left for the new file: the rename succeeds, the create fails.
  struct rlimit saved {};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  // dup returns the lowest free descriptor, so all below it are in use. With a soft limit equal to
  // that number no new one can be opened: if it is 6, only 0 to 5 are allowed and all are taken.
  // Descriptors already open, such as the log's, keep working.
  const int next = ::dup(0);
  ASSERT_GE(next, 0);
  ::close(next);
  struct rlimit tight = saved;
  tight.rlim_cur = static_cast<rlim_t>(next);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
  auto failed = (*log)->Write("abcdef");
  // The limit is restored before any check, because readAll itself needs a descriptor.
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
  EXPECT_FALSE(failed.ok());
  // The content is back under the original path even though the rename had already moved it.
  EXPECT_EQ(readAll(path), "123456");
  // The next write rotates normally.
  ASSERT_TRUE((*log)->Write("abcdef").ok());
  EXPECT_EQ(readAll(path), "abcdef");
  EXPECT_EQ(readAll(path + ".previous"), "123456");
}

TEST(BoundedLog, CloseTwiceAndWriteAfterClose) {
  test::TempDir dir;
  auto log = openBoundedLog(dir.file("a.log"), 10);
  ASSERT_TRUE(log.ok());
  EXPECT_TRUE((*log)->Close().ok());
  core::Error again = (*log)->Close();
  // The second Close reports an error rather than passing silently.
  EXPECT_EQ(again.text(), "invalid argument");
  EXPECT_FALSE((*log)->Write("x").ok());
}

TEST(BoundedLog, WriteAfterCloseThatWouldRotateTouchesNoFile) {
  test::TempDir dir;
  const std::string path = dir.file("a.log");
  auto log = openBoundedLog(path, 10);
  ASSERT_TRUE(log.ok());
  ASSERT_TRUE((*log)->Write("123456").ok());
  ASSERT_TRUE((*log)->Close().ok());
  // 6 + 6 would pass the limit, so the closed state must be noticed before the rotation starts;
  // otherwise the file would be renamed by a write that then fails.
  EXPECT_FALSE((*log)->Write("abcdef").ok());
  EXPECT_EQ(readAll(path), "123456");
  EXPECT_FALSE(core::exists(path + ".previous"));
}

TEST(BoundedLog, ConcurrentWritesStayWhole) {
  test::TempDir dir;
  const std::string path = dir.file("a.log");
  // The threads write 8 * 500 * 64 = 256000 bytes in total, far below the limit, so no rotation
  // splits the lines over two files.
  auto log = openBoundedLog(path, 4 * kMiB);
  ASSERT_TRUE(log.ok());
  std::vector<std::thread> writers;
  for (int t = 0; t < 8; t++) {
    // t is captured by value because the loop goes on changing it while the threads run.
    writers.emplace_back([&, t] {
      const std::string line = std::string(63, static_cast<char>('A' + t)) + "\n";
      for (int i = 0; i < 500; i++) ASSERT_TRUE((*log)->Write(line).ok());
    });
  }
  for (auto& w : writers) w.join();
  const std::string all = readAll(path);
  ASSERT_EQ(all.size(), 8u * 500u * 64u);
  for (size_t at = 0; at < all.size(); at += 64) {
    // Each 64-byte slot must hold one letter throughout; the order of the threads' lines is left
    // open.
    ASSERT_EQ(all.substr(at, 64), std::string(63, all[at]) + "\n") << "at " << at;
  }
}

}  // namespace
}  // namespace zederez::diagnostics

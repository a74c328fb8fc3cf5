/*
 * Exercises the file helpers against real temporary directories: atomic replacement, size-limited
 * reads, directory creation, removal and path arithmetic. The atomic-write tests drive the write,
 * fsync and rename steps through a fault hook, then compare the directory listing and the old
 * contents with what should have survived. The hook is shared state set through setFileFaults, so
 * a test that installs it must also clear it, or do so only in a forked child.
 */
#include "core/files.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>

#include "support/temp_dir.h"

namespace zederez::core {
namespace {

// Returns a set so that comparisons don't depend on readdir order. A directory that can't be
// opened gives an empty set, just like an empty one.
std::set<std::string> listDir(const std::string& dir) {
  std::set<std::string> names;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d)) {
      std::string n = e->d_name;
      if (n != "." && n != "..") names.insert(n);
    }
    closedir(d);
  }
  return names;
}

mode_t modeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
  // The mask drops the file-type bits and keeps the permission, setuid, setgid and sticky bits. If
  // stat failed, the zeroed struct makes this 0.
  return st.st_mode & 07777;
}

// Clears the fault hook however the test ends.
struct FaultScope {
  explicit FaultScope(FileFaults f) { setFileFaults(std::move(f)); }
  ~FaultScope() { setFileFaults({}); }
};

TEST(Files, AtomicWriteReplacesWithTheGivenMode) {
  test::TempDir dir;
  std::string p = dir.file("pairing.json");
  ASSERT_TRUE(writeFileAtomic(p, "first").ok());
  EXPECT_EQ(modeOf(p), 0600u);
  ASSERT_TRUE(writeFileAtomic(p, "second, longer", 0644).ok());
  EXPECT_EQ(*readFile(p), "second, longer");
  EXPECT_EQ(modeOf(p), 0644u);
  // The exact listing also proves that neither write left a temporary file beside the target.
  EXPECT_EQ(listDir(dir.path()), std::set<std::string>{"pairing.json"});
}

TEST(Files, InterruptedAtomicWriteLeavesTheOldFileAndNoTemporary) {
  const Error kDiskFailed = Error::New("disk failed");
  for (std::string step : {"write", "fsync", "rename"}) {
    SCOPED_TRACE(step);
    test::TempDir dir;
    std::string p = dir.file("credentials.bin");
    ASSERT_TRUE(writeFileAtomic(p, "old contents").ok());
    std::vector<std::string> steps;
    // Declared after steps and p, so it is destroyed first and the hook is gone before the
    // variables it refers to. The hook is given the final path, not the temporary one.
    FaultScope faults({.hook = [&](std::string_view s, const std::string& path) {
      steps.emplace_back(s);
      EXPECT_EQ(path, p);
      return s == step ? kDiskFailed : Error();
    }});
    Error err = writeFileAtomic(p, std::string(100000, 'n'));
    EXPECT_TRUE(is(err, kDiskFailed)) << err.text();
    ASSERT_NE(as<PathError>(err), nullptr);
    // The injected error comes back wrapped in a PathError whose op is the name of the failing
    // step, while is still finds the original cause.
    EXPECT_EQ(as<PathError>(err)->op, step);
    EXPECT_EQ(steps.back(), step);  // nothing ran past the failing step
    EXPECT_EQ(*readFile(p), "old contents");
    EXPECT_EQ(listDir(dir.path()), std::set<std::string>{"credentials.bin"});
  }
}

// A child killed in the middle of an atomic write leaves its temporary file; the owner's clean-up
// removes exactly the temporaries of the files it names.
TEST(Files, StaleTemporariesOfAKilledWriterAreRemovedByTheirOwner) {
  test::TempDir dir;
  const std::string vault = dir.file("credentials.bin");
  ASSERT_TRUE(writeFileAtomic(vault, "old").ok());
  // The fork gives the child its own copy of the hook, so the parent's later writes run without
  // faults.
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    setFileFaults({.hook = [](std::string_view step, const std::string&) {
      // _exit skips destructors and exit handlers, so nothing in the child cleans up the temporary
      // file or the directory shared with the parent.
      if (step == "rename") _exit(9);  // as a kill -9 between fsync and rename
      return Error();
    }});
    (void)writeFileAtomic(vault, "sealed copy");
    // Reached only if the rename step never ended the child; status 0 then fails the check for 9
    // in the parent.
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_EQ(WEXITSTATUS(status), 9);
  std::set<std::string> left = listDir(dir.path());
  // The two entries are the untouched vault and the temporary file that was never renamed.
  ASSERT_EQ(left.size(), 2u) << "the killed write left its temporary file";

  // Near misses of the temporary name, which is a dot, the target, ".tmp-" and a six-character
  // suffix. They differ by another target, a five-character suffix, no leading dot, or extra text
  // at the end.
  for (const char* other :
       {".mediamtx.yml.tmp-Ab12Cd", ".credentials.bin.tmp-short", "credentials.bin.tmp-Ab12Cd",
        ".credentials.bin.tmp-Ab12Cd.x", ".credentials.binX.tmp-Ab12Cd", "notes.txt"}) {
    ASSERT_TRUE(writeFileAtomic(dir.file(other), "x").ok());
  }
  // This name fits the pattern, but it belongs to a directory, and the clean-up must leave
  // directories alone.
  ASSERT_TRUE(makeDirs(dir.file(".credentials.bin.tmp-dir123")).ok());
  ASSERT_TRUE(removeStaleTemporaries(dir.path(), "credentials.bin").ok());
  EXPECT_EQ(listDir(dir.path()),
            (std::set<std::string>{"credentials.bin", ".mediamtx.yml.tmp-Ab12Cd",
                                   ".credentials.bin.tmp-short", "credentials.bin.tmp-Ab12Cd",
                                   ".credentials.bin.tmp-Ab12Cd.x", ".credentials.binX.tmp-Ab12Cd",
                                   "notes.txt", ".credentials.bin.tmp-dir123"}));
  EXPECT_EQ(*readFile(vault), "old");

  // Without a target, an owner of the whole directory removes every file's temporaries.
  ASSERT_TRUE(removeStaleTemporaries(dir.path()).ok());
  // Compared with the first clean-up, only the well-formed temporaries of the two other targets
  // have gone; malformed names and the directory still stay.
  EXPECT_EQ(listDir(dir.path()),
            (std::set<std::string>{"credentials.bin", ".credentials.bin.tmp-short",
                                   "credentials.bin.tmp-Ab12Cd", ".credentials.bin.tmp-Ab12Cd.x",
                                   "notes.txt", ".credentials.bin.tmp-dir123"}));
  // A directory that does not exist has nothing to clean and is no error.
  EXPECT_TRUE(removeStaleTemporaries(dir.file("missing")).ok());
}

TEST(Files, AtomicWriteFailuresArePathErrors) {
  test::TempDir dir;
  Error missing = writeFileAtomic(dir.file("no-such-dir/x"), "x");
  EXPECT_TRUE(isNotExist(missing)) << missing.text();

  // A directory where the file should be: the rename fails and the temporary file goes.
  ASSERT_TRUE(makeDirs(dir.file("taken/inner")).ok());
  Error taken = writeFileAtomic(dir.file("taken"), "x");
  ASSERT_FALSE(taken.ok());
  ASSERT_NE(as<PathError>(taken), nullptr);
  EXPECT_EQ(as<PathError>(taken)->op, "rename");
  EXPECT_EQ(listDir(dir.path()), std::set<std::string>{"taken"});
}

TEST(Files, ReadFileHonoursTheLimit) {
  test::TempDir dir;
  std::string p = dir.file("f");
  ASSERT_TRUE(writeFileAtomic(p, std::string(100, 'x')).ok());
  // The limit is inclusive: 100 bytes pass with a limit of 100 and fail with 99.
  EXPECT_EQ(readFile(p, 100)->size(), 100u);
  auto over = readFile(p, 99);
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(pathErrno(over.error()), EFBIG);
  // A file whose size is not known in advance is cut off while reading.
  auto endless = readFile("/dev/zero", 1000);
  ASSERT_FALSE(endless.ok());
  EXPECT_EQ(pathErrno(endless.error()), EFBIG);
  auto missing = readFile(dir.file("missing"));
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(isNotExist(missing.error()));
  EXPECT_EQ(as<PathError>(missing.error())->path, dir.file("missing"));
}

TEST(Files, MakeDirsSetsModeOnNewDirectoriesOnly) {
  test::TempDir dir;
  // With this umask a plain mkdir would turn 0750 into 0700. The umask belongs to the whole
  // process, so it is put back right after the call.
  mode_t old = umask(077);  // the mode asked for wins over the umask
  ASSERT_TRUE(makeDirs(dir.file("a/b/c"), 0750).ok());
  umask(old);
  EXPECT_EQ(modeOf(dir.file("a")), 0750u);
  EXPECT_EQ(modeOf(dir.file("a/b/c")), 0750u);
  ASSERT_EQ(chmod(dir.file("a").c_str(), 0711), 0);
  // Only d is new here: it gets the default mode 0700, while the existing a keeps the 0711 set by
  // hand.
  ASSERT_TRUE(makeDirs(dir.file("a/b/d")).ok());
  EXPECT_EQ(modeOf(dir.file("a")), 0711u);
  EXPECT_EQ(modeOf(dir.file("a/b/d")), 0700u);
  EXPECT_TRUE(makeDirs(dir.file("a/b/c")).ok());  // already there

  ASSERT_TRUE(writeFileAtomic(dir.file("file"), "x").ok());
  Error notDir = makeDirs(dir.file("file/sub"));
  EXPECT_EQ(pathErrno(notDir), ENOTDIR) << notDir.text();
}

TEST(Files, RemoveIgnoresMissingAndRemovesTrees) {
  test::TempDir dir;
  EXPECT_TRUE(removeFile(dir.file("missing")).ok());
  EXPECT_TRUE(removeAll(dir.file("missing")).ok());
  ASSERT_TRUE(makeDirs(dir.file("t/u")).ok());
  ASSERT_TRUE(writeFileAtomic(dir.file("t/u/f"), "x").ok());
  ASSERT_TRUE(writeFileAtomic(dir.file("g"), "x").ok());
  EXPECT_TRUE(exists(dir.file("g")));
  EXPECT_TRUE(removeFile(dir.file("g")).ok());
  EXPECT_FALSE(exists(dir.file("g")));
  // removeFile does not descend into a directory; only removeAll takes the tree with its contents.
  EXPECT_FALSE(removeFile(dir.file("t")).ok());  // not empty
  EXPECT_TRUE(removeAll(dir.file("t")).ok());
  EXPECT_TRUE(listDir(dir.path()).empty());
}

// Joining also cleans the result: "/a" with "../b" becomes "/b", while a relative path may climb
// above its start, so "a/b" with "../../.." becomes "..". Two empty parts stay empty and do not
// turn into ".".
TEST(Files, PathHelpers) {
  struct {
    std::string a, b, join;
  } joins[] = {{"a", "b", "a/b"},    {"a/", "b", "a/b"}, {"/a", "../b", "/b"},
               {"", "b/./c", "b/c"}, {"a", "", "a"},     {"a/b", "../../..", ".."},
               {"/", "x", "/x"},     {"", "", ""}};
  for (const auto& j : joins) EXPECT_EQ(joinPath(j.a, j.b), j.join) << j.a << " + " << j.b;

  struct {
    std::string in, dir, base;
  } splits[] = {{"/data/pairing.json", "/data", "pairing.json"},
                {"pairing.json", ".", "pairing.json"},
                {"/pairing.json", "/", "pairing.json"},
                {"a/b/", "a/b", "b"},
                {"/", "/", "/"},
                {"", ".", "."}};
  for (const auto& s : splits) {
    EXPECT_EQ(dirName(s.in), s.dir) << s.in;
    EXPECT_EQ(baseName(s.in), s.base) << s.in;
  }
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  EXPECT_EQ(absPath("x/./y/../z"), std::string(cwd) + "/x/z");
  EXPECT_EQ(absPath("/a//b/"), "/a/b");
}

}  // namespace
}  // namespace zederez::core

/*
 * Runs real child processes to pin down how they are started, fed, read, stopped and reaped. Tests
 * either start a Process and hold it, or use runCapture, which starts a program, collects its
 * output and waits in one call. A context bounds the child's life, and so does the Process object
 * itself. Many tests use small shell commands whose output shows what the child actually received.
 * The last group covers children tied to the life of their starter, including a starter that is
 * killed.
 */
#include "core/process.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>
#include <sstream>
#include <thread>

#include "core/files.h"
#include "support/temp_dir.h"

using namespace std::chrono_literals;

namespace zederez::core {
namespace {

// A bound on tests that would otherwise hang when the behaviour under test is broken.
constexpr auto kBackstop = 30s;

// True once `pid` is gone entirely: neither running nor a zombie waiting to be reaped.
bool gone(pid_t pid) { return ::kill(pid, 0) == -1 && errno == ESRCH; }

TEST(Process, RunCaptureCollectsBothOutputsAndTheExitCode) {
  auto [ctx, cancel] = withTimeout(Context::background(), kBackstop);
  auto out = runCapture(ctx, {.argv = {"sh", "-c", "echo out; echo err >&2; exit 3"}}, 1024);
  // A non-zero exit is not an error of the call: the result is ok and the 3 is found in `status`.
  ASSERT_TRUE(out.ok()) << out.error().text();
  EXPECT_EQ(out->status.code, 3);
  EXPECT_EQ(out->status.signal, 0);
  EXPECT_FALSE(out->status.ok());
  EXPECT_EQ(out->out, "out\n");
  EXPECT_EQ(out->err, "err\n");
  EXPECT_FALSE(out->truncated);
}

// The cap of 1000 limits what is kept, not what is read. The child writes "tail" only after its
// 3000000 bytes have gone through, so seeing it proves that the rest was drained.
TEST(Process, RunCaptureKeepsTheCapAndDrainsTheRest) {
  auto [ctx, cancel] = withTimeout(Context::background(), kBackstop);
  // Far more than a pipe holds: the child only finishes if everything is read.
  auto out =
      runCapture(ctx, {.argv = {"sh", "-c", "head -c 3000000 /dev/zero; echo tail >&2"}}, 1000);
  ASSERT_TRUE(out.ok()) << out.error().text();
  EXPECT_TRUE(out->status.ok());
  EXPECT_EQ(out->out, std::string(1000, '\0'));
  EXPECT_EQ(out->err, "tail\n");
  EXPECT_TRUE(out->truncated);
}

// cat writes while it reads. Sending all the input before reading any output would leave both
// sides blocked on full pipes, so the two must be interleaved.
TEST(Process, RunCaptureFeedsInputLargerThanAPipe) {
  auto [ctx, cancel] = withTimeout(Context::background(), kBackstop);
  std::string input;
  // Numbered lines differ from each other, so a lost, repeated or swapped block shows up in the
  // comparison.
  for (int i = 0; input.size() < 500000; ++i) input += std::to_string(i) + "\n";
  auto out = runCapture(ctx, {.argv = {"cat"}}, 1 << 20, input);
  ASSERT_TRUE(out.ok()) << out.error().text();
  EXPECT_EQ(out->out, input);
}

TEST(Process, EnvironmentAndWorkingDirectory) {
  auto [ctx, cancel] = withTimeout(Context::background(), kBackstop);
  test::TempDir dir;
  // A full path needs no search, and the replaced environment below has no PATH.
  ProcessSpec spec{.argv = {"/usr/bin/env"}};
  spec.env = std::map<std::string, std::string>{{"A", "1"}, {"B", "old"}};
  // Applied on top of `env`: B changes from "old" to "2" and C is added.
  spec.extraEnv = {{"B", "2"}, {"C", "3"}};
  auto env = runCapture(ctx, spec, 4096);
  ASSERT_TRUE(env.ok()) << env.error().text();
  EXPECT_EQ(env->out, "A=1\nB=2\nC=3\n");  // nothing of ours leaks into a replaced environment

  // With `env` left unset the child inherits ours, and extraEnv still adds X to it.
  setenv("ZEDEREZ_TEST_INHERITED", "yes", 1);
  auto inherited = runCapture(
      ctx, {.argv = {"sh", "-c", "echo $ZEDEREZ_TEST_INHERITED $X"}, .extraEnv = {{"X", "x"}}},
      4096);
  unsetenv("ZEDEREZ_TEST_INHERITED");
  ASSERT_TRUE(inherited.ok());
  EXPECT_EQ(inherited->out, "yes x\n");

  char real[PATH_MAX];
  // pwd may print the directory with symbolic links resolved, so the expected path is resolved
  // too.
  ASSERT_NE(realpath(dir.path().c_str(), real), nullptr);
  auto pwd = runCapture(ctx, {.argv = {"pwd"}, .dir = dir.path()}, 4096);
  ASSERT_TRUE(pwd.ok());
  EXPECT_EQ(pwd->out, std::string(real) + "\n");
}

// A program that cannot be executed is reported by start itself, with the path as the caller gave
// it, even for a bare name looked up on PATH.
TEST(Process, StartFailuresArePathErrors) {
  auto ctx = Context::background();
  test::TempDir dir;
  ASSERT_TRUE(writeFileAtomic(dir.file("script"), "#!/bin/sh\n", 0600).ok());
  struct {
    std::string program;
    int errnum;
  } cases[] = {{"zederez-no-such-program", ENOENT},
               {dir.file("missing"), ENOENT},
               {dir.file("script"), EACCES}};  // not executable
  for (const auto& c : cases) {
    auto p = Process::start(ctx, {.argv = {c.program}});
    ASSERT_FALSE(p.ok()) << c.program;
    const PathError* pe = as<PathError>(p.error());
    ASSERT_NE(pe, nullptr) << p.error().text();
    EXPECT_EQ(pe->op, "exec");
    EXPECT_EQ(pe->path, c.program);
    EXPECT_EQ(pe->errnum, c.errnum) << c.program;
  }
  // The program exists here, so the error can only come from the missing working directory.
  auto badDir = Process::start(ctx, {.argv = {"true"}, .dir = dir.file("nowhere")});
  ASSERT_FALSE(badDir.ok());
  EXPECT_TRUE(isNotExist(badDir.error())) << badDir.error().text();
}

TEST(Process, OutputToFiles) {
  auto [ctx, cancel] = withTimeout(Context::background(), kBackstop);
  test::TempDir dir;
  std::string log = dir.file("media.log");
  ProcessSpec spec{.argv = {"sh", "-c", "echo one; echo two >&2"}};
  spec.stdoutMode = Stdio::File;
  spec.stderrMode = Stdio::File;
  spec.stdoutFile = log;
  spec.stderrFile = log;
  // Both streams go to one file, and appending keeps their writes, and those of the second run,
  // from landing on top of each other.
  spec.append = true;
  for (int i = 0; i < 2; ++i) {
    auto p = Process::start(ctx, spec);
    ASSERT_TRUE(p.ok()) << p.error().text();
    EXPECT_TRUE(p->wait().ok());
  }
  EXPECT_EQ(*readFile(log), "one\ntwo\none\ntwo\n");
  struct stat st {};
  ASSERT_EQ(stat(log.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Without append the file is emptied at the start. The four earlier lines vanish, and with
  // stderr discarded "one" is all that remains.
  spec.append = false;
  spec.stderrMode = Stdio::Null;
  auto p = Process::start(ctx, spec);
  ASSERT_TRUE(p.ok());
  p->wait();
  EXPECT_EQ(*readFile(log), "one\n");
}

TEST(Process, CancelledContextKillsAndReapsTheChild) {
  auto [ctx, cancel] = withCancel(Context::background());
  auto p = Process::start(ctx, {.argv = {"sleep", "60"}});
  ASSERT_TRUE(p.ok()) << p.error().text();
  pid_t pid = p->pid();
  EXPECT_FALSE(p->poll().has_value());
  // Cancelling from a second thread lets the cancellation arrive while this one is in wait().
  std::thread canceller([&c = cancel] { c(); });
  ExitStatus st = p->wait();
  canceller.join();
  EXPECT_EQ(st.signal, SIGKILL);
  EXPECT_EQ(st.code, -1);
  EXPECT_TRUE(gone(pid));
  EXPECT_EQ(p->poll()->signal, SIGKILL);  // the status stays known
}

TEST(Process, DeadlineKillsARunCapture) {
  auto [ctx, cancel] = withTimeout(Context::background(), 200ms);
  auto out = runCapture(ctx, {.argv = {"sleep", "60"}}, 1024);
  // Running out of time makes the whole call fail, rather than returning a status that shows a
  // killed child.
  ASSERT_FALSE(out.ok());
  EXPECT_TRUE(is(out.error(), kDeadlineExceeded)) << out.error().text();
}

// The background context never ends, so nothing but the destructor can stop the sleep. It has to
// reap too, or the pid would still be found as a zombie.
TEST(Process, DestructorKillsAndReaps) {
  pid_t pid;
  {
    auto p = Process::start(Context::background(), {.argv = {"sleep", "60"}});
    ASSERT_TRUE(p.ok());
    pid = p->pid();
    EXPECT_FALSE(gone(pid));
  }
  EXPECT_TRUE(gone(pid));
}

TEST(Process, EndedContextStartsNothing) {
  auto [ctx, cancel] = withCancel(Context::background());
  cancel();
  auto p = Process::start(ctx, {.argv = {"true"}});
  ASSERT_FALSE(p.ok());
  EXPECT_TRUE(is(p.error(), kCancelled));
}

TEST(Process, ChildInheritsOnlyItsStandardDescriptors) {
  auto [ctx, cancel] = withTimeout(Context::background(), kBackstop);
  // A descriptor without close-on-exec, as a library might leave one.
  int leaky = dup(STDERR_FILENO);
  ASSERT_GE(leaky, 3);
  // Another child with all three pipes open at the same time: none of them may leak.
  ProcessSpec busy{.argv = {"cat"}};
  // `other` stays alive during the listing, so its three parent-side pipe ends are open in this
  // process when the next child starts.
  busy.stdinMode = busy.stdoutMode = busy.stderrMode = Stdio::Pipe;
  auto other = Process::start(ctx, busy);
  ASSERT_TRUE(other.ok());
  // $$ is the pid of the shell that runCapture started, so the listing shows what that process was
  // given.
  auto out = runCapture(ctx, {.argv = {"sh", "-c", "ls -1 /proc/$$/fd"}}, 4096);
  ASSERT_TRUE(out.ok()) << out.error().text();
  std::set<std::string> got;
  std::istringstream lines(out->out);
  for (std::string l; std::getline(lines, l);) got.insert(l);
  close(leaky);
  EXPECT_EQ(got, (std::set<std::string>{"0", "1", "2"}));
}

// Children that must die with their starter take another road to exec; it must keep every
// contract of the usual one.
TEST(Process, DieWithParentKeepsTheStartContract) {
  auto [ctx, cancel] = withTimeout(Context::background(), kBackstop);
  test::TempDir dir;
  auto missing = Process::start(ctx, {.argv = {dir.file("missing")}, .dieWithParent = true});
  ASSERT_FALSE(missing.ok());
  const PathError* pe = as<PathError>(missing.error());
  ASSERT_NE(pe, nullptr) << missing.error().text();
  EXPECT_EQ(pe->op, "exec");
  EXPECT_EQ(pe->errnum, ENOENT);
  auto badDir =
      Process::start(ctx, {.argv = {"true"}, .dir = dir.file("nowhere"), .dieWithParent = true});
  ASSERT_FALSE(badDir.ok());
  EXPECT_TRUE(isNotExist(badDir.error())) << badDir.error().text();

  int leaky = dup(STDERR_FILENO);
  ASSERT_GE(leaky, 3);
  // One command checks three things at once: the extra variable, the working directory and the
  // list of open descriptors.
  ProcessSpec spec{.argv = {"sh", "-c", "echo $ZEDEREZ_T; pwd; ls -1 /proc/$$/fd"},
                   .dir = dir.path(),
                   .extraEnv = {{"ZEDEREZ_T", "seen"}},
                   .stdoutMode = Stdio::Pipe,
                   .dieWithParent = true};
  auto out = runCapture(ctx, spec, 4096);
  close(leaky);
  ASSERT_TRUE(out.ok()) << out.error().text();
  EXPECT_EQ(out->status.code, 0);
  EXPECT_EQ(out->out, "seen\n" + dir.path() + "\n0\n1\n2\n");
}

// A process that is killed outright runs no destructor; its helper child must still end.
TEST(Process, DieWithParentEndsTheChildWhenItsStarterIsKilled) {
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);  // orphans come back to us to be reaped
  int pids[2];
  ASSERT_EQ(::pipe(pids), 0);
  pid_t starter = ::fork();
  ASSERT_GE(starter, 0);
  if (starter == 0) {
    auto child =
        Process::start(Context::background(), {.argv = {"sleep", "60"}, .dieWithParent = true});
    // A failed start is sent as -1, which the parent's check for a positive pid turns into a test
    // failure.
    pid_t pid = child.ok() ? child->pid() : -1;
    (void)!::write(pids[1], &pid, sizeof pid);
    ::pause();  // until killed
    ::_exit(0);
  }
  ::close(pids[1]);
  pid_t helper = -1;
  // Blocks until the starter has its child running. Our write end is already closed, so a starter
  // that dies early gives end of file and a size mismatch.
  ASSERT_EQ(::read(pids[0], &helper, sizeof helper), static_cast<ssize_t>(sizeof helper));
  ::close(pids[0]);
  ASSERT_GT(helper, 0);
  ASSERT_EQ(::kill(starter, SIGKILL), 0);
  ASSERT_EQ(::waitpid(starter, nullptr, 0), starter);
  int st = 0;
  ASSERT_EQ(::waitpid(helper, &st, 0), helper);  // blocks for ever if the helper lived on
  // A helper that slept its 60 seconds out would exit normally, so the signal tells a real kill
  // from a natural end.
  EXPECT_TRUE(WIFSIGNALED(st) && WTERMSIG(st) == SIGKILL);
  ::prctl(PR_SET_CHILD_SUBREAPER, 0);
}

TEST(Process, LookPath) {
  auto sh = lookPath("sh");
  ASSERT_TRUE(sh.has_value());
  EXPECT_EQ(sh->front(), '/');
  // A name with a slash is checked as it stands and comes back unchanged.
  EXPECT_EQ(lookPath(*sh), sh);
  EXPECT_FALSE(lookPath("zederez-no-such-program").has_value());
  EXPECT_FALSE(lookPath("/etc/passwd").has_value());  // not executable
  // Directories normally carry execute permission as well, so that bit alone is not enough to
  // accept a path.
  EXPECT_FALSE(lookPath("/usr/bin").has_value());     // a directory
}

}  // namespace
}  // namespace zederez::core

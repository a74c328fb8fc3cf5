// Child processes, started from an argument vector (never through a shell) and bound to a
// context: when the context ends the child gets SIGKILL. Every child is reaped, by `wait` or by
// the destructor. A child gets exactly descriptors 0, 1 and 2 (nothing else of ours leaks into
// it), default signal handling and an empty signal mask. Starting a process makes this process
// ignore SIGPIPE, so that writing to a child that has gone fails with EPIPE instead.
//
//   core::ProcessSpec spec{.argv = {ffmpeg, "-hide_banner", "-i", url, "-f", "image2pipe", "-"}};
//   spec.stdoutMode = core::Stdio::Pipe;
//   auto proc = ZTRY(core::Process::start(ctx, spec));
//   ... read proc.stdoutFd() ...
//   core::ExitStatus st = proc.wait();
//
//   auto out = ZTRY(core::runCapture(ctx, {.argv = {"ffmpeg", "-version"}}, 1 << 20));
#pragma once

#include <sys/types.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/context.h"
#include "core/result.h"

namespace zederez::core {

enum class Stdio {
  Null,     // /dev/null
  Inherit,  // this process's descriptor
  Pipe,     // a pipe this process reads (stdout/stderr) or writes (stdin)
  File,     // the file named in the spec (created 0600, truncated; appended when `append`)
};

struct ProcessSpec {
  std::vector<std::string> argv{};  // argv[0] is the program: a path, or a name looked up in PATH
  std::string dir{};                // working directory; empty keeps ours
  // Environment: when `env` is set it replaces ours entirely; `extraEnv` adds or overrides.
  std::optional<std::map<std::string, std::string>> env{};
  std::map<std::string, std::string> extraEnv{};
  Stdio stdinMode = Stdio::Null;
  Stdio stdoutMode = Stdio::Null;
  Stdio stderrMode = Stdio::Null;
  std::string stdoutFile{};
  std::string stderrFile{};
  bool append = false;
  // Kill the child (SIGKILL) when the thread that starts it ends, even if this whole process is
  // killed: for helper programs that must never outlive us. Start such children from the thread
  // that owns their lifetime.
  bool dieWithParent = false;
};

struct ExitStatus {
  int code = -1;   // exit code, -1 when killed by a signal
  int signal = 0;  // the signal that ended it, 0 when it exited
  bool ok() const { return code == 0; }
};

class Process {
 public:
  // Fails with a path error ("exec", program) when the program cannot be found or run.
  static Result<Process> start(const Context& ctx, const ProcessSpec& spec);

  Process(Process&&) noexcept;
  Process& operator=(Process&&) noexcept;
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  // Kills (SIGKILL) and reaps a child that is still running.
  ~Process();

  pid_t pid() const;
  // Descriptors of the pipes asked for (-1 otherwise); owned by the Process, closed with it.
  int stdinFd() const;
  int stdoutFd() const;
  int stderrFd() const;
  void closeStdin();

  // Blocks until the child ends (killed early when the context ends) and reaps it. Idempotent.
  ExitStatus wait();
  // Non-blocking: the status once the child has ended.
  std::optional<ExitStatus> poll();
  void kill(int sig = 9);

  struct Impl;

 private:
  explicit Process(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

struct Output {
  ExitStatus status;
  std::string out{};  // at most `cap` bytes of standard output (the rest is read and dropped)
  std::string err{};  // at most `cap` bytes of standard error
  bool truncated = false;
};

// Runs to completion collecting both outputs. The context's end kills the child and the result
// is the context's error.
Result<Output> runCapture(const Context& ctx, const ProcessSpec& spec, size_t cap,
                          const std::string& input = "");

// The full path of `name` found in PATH (or `name` itself when it has a slash and exists).
std::optional<std::string> lookPath(const std::string& name);

}  // namespace zederez::core

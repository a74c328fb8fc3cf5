#include "core/process.h"

#include <fcntl.h>
#include <linux/close_range.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "core/fd.h"
#include "core/thread_annotations.h"

extern char** environ;

namespace zederez::core {

namespace {

ExitStatus fromWaitStatus(int st) {
  ExitStatus s;
  if (WIFEXITED(st)) {
    s.code = WEXITSTATUS(st);
  } else if (WIFSIGNALED(st)) {
    s.signal = WTERMSIG(st);
  }
  return s;
}

// Writing to the stdin pipe of a child that already ended must give EPIPE, not end this process.
void ignoreSigpipe() {
  static std::once_flag once;
  std::call_once(once, [] { ::signal(SIGPIPE, SIG_IGN); });
}

bool isExecutableFile(const std::string& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(p.c_str(), X_OK) == 0;
}

// The posix_spawn steps by hand, plus a death signal: the child is killed when the thread that
// started it ends (its parent, for the kernel), so a helper program such as the media relay never
// outlives a Zederez that crashed or was killed. Between fork and exec only async-signal-safe
// calls are made; a failure there is written to a close-on-exec pipe as an errno.
Error forkWithDeathSignal(const ProcessSpec& spec, const std::string& path,
                          const std::string& program, const std::vector<char*>& argvp,
                          const std::vector<char*>& envp, int in, int out, int err, pid_t& pid) {
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return sysError("pipe", errno);
  const pid_t parent = ::getpid();
  sigset_t all, old, none;
  sigfillset(&all);
  sigemptyset(&none);
  // Signals stay blocked across fork so no handler of ours runs in the child.
  pthread_sigmask(SIG_SETMASK, &all, &old);
  pid = ::fork();
  if (pid == 0) {
    auto fail = [&](int step, int e) {
      int msg[2] = {step, e};
      (void)!::write(report[1], msg, sizeof msg);
      ::_exit(127);
    };
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) fail(0, errno);
    if (::getppid() != parent) ::_exit(127);  // the parent already ended
    for (int sig = 1; sig < NSIG; sig++) ::signal(sig, SIG_DFL);
    if (in >= 0 && ::dup2(in, 0) < 0) fail(0, errno);
    if (out >= 0 && ::dup2(out, 1) < 0) fail(0, errno);
    if (err >= 0 && ::dup2(err, 2) < 0) fail(0, errno);
    if (!spec.dir.empty() && ::chdir(spec.dir.c_str()) != 0) fail(1, errno);
    // Everything above the standard three closes at exec, the report pipe with it.
    ::syscall(SYS_close_range, 3u, ~0u, CLOSE_RANGE_CLOEXEC);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execve(path.c_str(), argvp.data(), envp.data());
    fail(2, errno);
  }
  const int forkErr = errno;
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ::close(report[1]);
  if (pid < 0) {
    ::close(report[0]);
    return sysError("fork", forkErr);
  }
  int msg[2] = {0, 0};
  ssize_t n;
  while ((n = ::read(report[0], msg, sizeof msg)) < 0 && errno == EINTR) {
  }
  ::close(report[0]);
  if (n != static_cast<ssize_t>(sizeof msg)) return {};  // exec succeeded
  while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
  pid = -1;
  if (msg[0] == 1) return pathError("chdir", spec.dir, msg[1]);
  return pathError("exec", program, msg[1]);
}

}  // namespace

struct Process::Impl {
  pid_t pid = -1;
  Fd in, out, err;
  Subscription onEnd;  // kills the child when the context ends

  Mutex mu;
  // Until reaped the pid cannot be reused, so kill is safe.
  bool reaped ZEDEREZ_GUARDED_BY(mu) = false;
  ExitStatus status ZEDEREZ_GUARDED_BY(mu);

  void signal(int sig) {
    MutexLock lock(mu);
    if (!reaped && pid > 0) ::kill(pid, sig);
  }

  // Reaps a child known to have ended.
  ExitStatus reap() {
    MutexLock lock(mu);
    if (!reaped) {
      int st = 0;
      pid_t r;
      do {
        r = ::waitpid(pid, &st, 0);
      } while (r < 0 && errno == EINTR);
      status = r == pid ? fromWaitStatus(st) : ExitStatus{};
      reaped = true;
    }
    return status;
  }

  ExitStatus wait() {
    {
      MutexLock lock(mu);
      if (reaped) return status;
    }
    // Wait without reaping, so that a concurrent kill never hits a recycled pid.
    siginfo_t info{};
    while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) != 0 &&
           errno == EINTR) {
    }
    return reap();
  }

  std::optional<ExitStatus> poll() {
    {
      MutexLock lock(mu);
      if (reaped) return status;
    }
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0 ||
        info.si_pid == 0) {
      return std::nullopt;
    }
    return reap();
  }
};

Result<Process> Process::start(const Context& ctx, const ProcessSpec& spec) {
  if (spec.argv.empty()) return Error::New("start process: no program");
  ZCHECK(ctx.err());
  ignoreSigpipe();
  const std::string& program = spec.argv[0];
  std::optional<std::string> path =
      program.find('/') != std::string::npos ? std::optional(program) : lookPath(program);
  if (!path) return pathError("exec", program, ENOENT);

  std::vector<std::string> envStrings;
  {
    std::map<std::string, std::string> env;
    if (spec.env) {
      env = *spec.env;
    } else {
      for (char** e = environ; e && *e; ++e) {
        const char* eq = std::strchr(*e, '=');
        if (eq) env.emplace(std::string(*e, static_cast<size_t>(eq - *e)), std::string(eq + 1));
      }
    }
    for (const auto& [k, v] : spec.extraEnv) env[k] = v;
    for (const auto& [k, v] : env) envStrings.push_back(k + "=" + v);
  }
  std::vector<char*> argvp, envp;
  for (const auto& a : spec.argv) argvp.push_back(const_cast<char*>(a.c_str()));
  argvp.push_back(nullptr);
  for (auto& e : envStrings) envp.push_back(e.data());
  envp.push_back(nullptr);

  auto impl = std::make_unique<Impl>();
  // Child ends of the descriptors; every one is close-on-exec until dup2 puts it at 0, 1 or 2.
  Fd childIn, childOut, childErr;
  auto setup = [&](Stdio mode, bool input, const std::string& file, Fd& child,
                   Fd& parent) -> Error {
    switch (mode) {
      case Stdio::Inherit:
        return {};
      case Stdio::Null: {
        child = Fd(::open("/dev/null", (input ? O_RDONLY : O_WRONLY) | O_CLOEXEC));
        if (child.fd < 0) return pathError("open", "/dev/null", errno);
        return {};
      }
      case Stdio::File: {
        int flags = input ? O_RDONLY : (O_WRONLY | O_CREAT | (spec.append ? O_APPEND : O_TRUNC));
        child = Fd(::open(file.c_str(), flags | O_CLOEXEC, 0600));
        if (child.fd < 0) return pathError("open", file, errno);
        return {};
      }
      case Stdio::Pipe: {
        int p[2];
        if (::pipe2(p, O_CLOEXEC) != 0) return sysError("pipe", errno);
        child = Fd(input ? p[0] : p[1]);
        parent = Fd(input ? p[1] : p[0]);
        return {};
      }
    }
    return {};
  };
  ZCHECK(setup(spec.stdinMode, true, "", childIn, impl->in));
  ZCHECK(setup(spec.stdoutMode, false, spec.stdoutFile, childOut, impl->out));
  ZCHECK(setup(spec.stderrMode, false, spec.stderrFile, childErr, impl->err));

  if (spec.dieWithParent) {
    ZCHECK(forkWithDeathSignal(spec, *path, program, argvp, envp, childIn.fd, childOut.fd,
                               childErr.fd, impl->pid));
    Impl* raw = impl.get();
    impl->onEnd = ctx.onDone([raw] { raw->signal(SIGKILL); });
    return Process(std::move(impl));
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (childIn.fd >= 0) posix_spawn_file_actions_adddup2(&actions, childIn.fd, 0);
  if (childOut.fd >= 0) posix_spawn_file_actions_adddup2(&actions, childOut.fd, 1);
  if (childErr.fd >= 0) posix_spawn_file_actions_adddup2(&actions, childErr.fd, 2);
  // Libraries may hold descriptors without close-on-exec (libcurl's wake-up socket pair):
  // the child keeps exactly its three standard descriptors.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  if (!spec.dir.empty()) posix_spawn_file_actions_addchdir_np(&actions, spec.dir.c_str());
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  // The child starts with default signal handling and nothing blocked, whatever ours are.
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  // glibc's posix_spawn reports a failed chdir or exec of the child as its result.
  int rc = posix_spawn(&impl->pid, path->c_str(), &actions, &attr, argvp.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    struct stat st {};
    if (!spec.dir.empty() && (::stat(spec.dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))) {
      return pathError("chdir", spec.dir, rc);
    }
    return pathError("exec", program, rc);
  }
  Impl* raw = impl.get();
  impl->onEnd = ctx.onDone([raw] { raw->signal(SIGKILL); });
  return Process(std::move(impl));
}

Process::Process(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Process::Process(Process&&) noexcept = default;

Process& Process::operator=(Process&& other) noexcept {
  if (this != &other) {
    Process old(std::move(*this));  // the old child is killed and reaped here
    impl_ = std::move(other.impl_);
  }
  return *this;
}

Process::~Process() {
  if (!impl_) return;
  impl_->onEnd.reset();
  impl_->signal(SIGKILL);
  impl_->in.reset();
  impl_->out.reset();
  impl_->err.reset();
  impl_->wait();
}

pid_t Process::pid() const { return impl_->pid; }
int Process::stdinFd() const { return impl_->in.fd; }
int Process::stdoutFd() const { return impl_->out.fd; }
int Process::stderrFd() const { return impl_->err.fd; }
void Process::closeStdin() { impl_->in.reset(); }
ExitStatus Process::wait() { return impl_->wait(); }
std::optional<ExitStatus> Process::poll() { return impl_->poll(); }
void Process::kill(int sig) { impl_->signal(sig); }

Result<Output> runCapture(const Context& ctx, const ProcessSpec& spec, size_t cap,
                          const std::string& input) {
  ProcessSpec s = spec;
  s.stdoutMode = Stdio::Pipe;
  s.stderrMode = Stdio::Pipe;
  if (!input.empty()) s.stdinMode = Stdio::Pipe;

  // Wakes the loop below when the context ends, even if a grandchild keeps the pipes open.
  int wake[2];
  if (::pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) return sysError("pipe", errno);
  Fd wakeRead(wake[0]), wakeWrite(wake[1]);
  Process proc = ZTRY(Process::start(ctx, s));
  Subscription sub = ctx.onDone([w = wakeWrite.fd] { (void)!::write(w, "x", 1); });

  Output result;
  std::string_view pending = input;
  if (proc.stdinFd() >= 0) {
    ::fcntl(proc.stdinFd(), F_SETFL, ::fcntl(proc.stdinFd(), F_GETFL) | O_NONBLOCK);
  }
  bool outOpen = true, errOpen = true;
  char buf[65536];
  while (outOpen || errOpen) {
    pollfd fds[4];
    nfds_t n = 0;
    fds[n++] = {wakeRead.fd, POLLIN, 0};
    if (outOpen) fds[n++] = {proc.stdoutFd(), POLLIN, 0};
    if (errOpen) fds[n++] = {proc.stderrFd(), POLLIN, 0};
    if (proc.stdinFd() >= 0) fds[n++] = {proc.stdinFd(), POLLOUT, 0};
    if (::poll(fds, n, -1) < 0) {
      if (errno == EINTR) continue;
      return sysError("poll", errno);
    }
    if (fds[0].revents) break;  // the context ended: the child is being killed
    for (nfds_t k = 1; k < n; ++k) {
      if (!fds[k].revents) continue;
      int fd = fds[k].fd;
      if (fd == proc.stdinFd()) {
        ssize_t w = ::write(fd, pending.data(), pending.size());
        if (w > 0) pending.remove_prefix(static_cast<size_t>(w));
        if ((w < 0 && errno != EAGAIN && errno != EINTR) || pending.empty()) proc.closeStdin();
        continue;
      }
      ssize_t r = ::read(fd, buf, sizeof buf);
      if (r < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      bool isOut = fd == proc.stdoutFd();
      if (r <= 0) {
        (isOut ? outOpen : errOpen) = false;
        continue;
      }
      std::string& dst = isOut ? result.out : result.err;
      size_t room = cap - std::min(cap, dst.size());
      size_t take = std::min(room, static_cast<size_t>(r));
      dst.append(buf, take);
      if (take < static_cast<size_t>(r)) result.truncated = true;
    }
  }
  proc.closeStdin();
  result.status = proc.wait();
  if (Error e = ctx.err(); !e.ok()) return e;
  return result;
}

std::optional<std::string> lookPath(const std::string& name) {
  if (name.empty()) return std::nullopt;
  if (name.find('/') != std::string::npos) {
    return isExecutableFile(name) ? std::optional(name) : std::nullopt;
  }
  const char* env = std::getenv("PATH");
  std::string_view path = env ? env : "/usr/local/bin:/usr/bin:/bin";
  while (true) {
    size_t colon = path.find(':');
    std::string_view dir = path.substr(0, colon);
    if (!dir.empty()) {
      std::string candidate(dir);
      candidate.append("/").append(name);
      if (isExecutableFile(candidate)) return candidate;
    }
    if (colon == std::string_view::npos) break;
    path.remove_prefix(colon + 1);
  }
  return std::nullopt;
}

}  // namespace zederez::core

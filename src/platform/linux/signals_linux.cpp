/*
 * Turns process signals into the cancellation of a context. The handler writes the signal number
 * to a pipe, and a watcher thread reads it, records the first one and cancels. A second pipe lets
 * the destructor end that thread. The handler finds its pipe through one process-wide descriptor,
 * so a newer SignalContext takes over delivery from an older one.
 */
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>

#include "platform/signals.h"

namespace zederez::platform {

namespace {

// The handler may only write to a pipe; the watcher thread does the rest.
std::atomic<int> gSignalPipe{-1};

void onSignal(int signo) {
  // The handler can interrupt code that is about to read errno, so its value must survive the
  // write.
  int saved = errno;
  int fd = gSignalPipe.load();
  if (fd >= 0) {
    unsigned char b = static_cast<unsigned char>(signo);
    [[maybe_unused]] ssize_t n = ::write(fd, &b, 1);
  }
  errno = saved;
}

}  // namespace

SignalContext::SignalContext(const core::Context& parent, std::initializer_list<int> signals)
    : SignalContext(core::withCancel(parent), signals) {}

SignalContext::SignalContext(std::pair<core::Context, core::Cancel> ctx,
                             std::initializer_list<int> signals)
    : ctx_(std::move(ctx.first)), cancel_(std::move(ctx.second)) {
  int signalPipe[2];
  // Non-blocking, so the handler cannot hang on a full pipe. A byte dropped then does no harm,
  // because the bytes already waiting cancel the context.
  if (::pipe2(signalPipe, O_CLOEXEC | O_NONBLOCK) != 0) {
    signalPipe[0] = signalPipe[1] = -1;
  }
  if (::pipe2(stopPipe_, O_CLOEXEC) != 0) stopPipe_[0] = stopPipe_[1] = -1;
  // Set before the handlers are installed, so the first signal already has a pipe to go to.
  gSignalPipe.store(signalPipe[1]);
  for (int signo : signals) {
    struct sigaction action {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    // With SA_RESTART many interrupted system calls resume instead of failing with EINTR.
    action.sa_flags = SA_RESTART;
    struct sigaction old {};
    // Only handlers that were really replaced are remembered, and the destructor restores just
    // those.
    if (::sigaction(signo, &action, &old) == 0) previous_.emplace_back(signo, old);
  }
  watcher_ = std::thread([this, readFd = signalPipe[0], writeFd = signalPipe[1]] {
    pollfd fds[2] = {{readFd, POLLIN, 0}, {stopPipe_[0], POLLIN, 0}};
    while (readFd >= 0 && stopPipe_[0] >= 0) {
      int n = ::poll(fds, 2, -1);
      if (n < 0 && errno == EINTR) continue;
      // The stop pipe is looked at first, so a pending stop wins over a signal that arrives
      // together with it.
      if (n < 0 || (fds[1].revents & (POLLIN | POLLHUP)) != 0) break;
      unsigned char b = 0;
      if ((fds[0].revents & POLLIN) != 0 && ::read(readFd, &b, 1) == 1) {
        int expected = 0;
        // Stores the number only while the value is still 0: SIGINT (2) followed by SIGTERM (15)
        // leaves 2.
        received_.compare_exchange_strong(expected, b);
        cancel_();
      }
    }
    // Cleared before the pipe is closed, so a handler that starts later finds -1 and writes
    // nothing.
    gSignalPipe.store(-1);
    if (readFd >= 0) ::close(readFd);
    if (writeFd >= 0) ::close(writeFd);
  });
}

SignalContext::~SignalContext() {
  for (const auto& [signo, old] : previous_) ::sigaction(signo, &old, nullptr);
  if (stopPipe_[1] >= 0) {
    char b = 0;
    [[maybe_unused]] ssize_t n = ::write(stopPipe_[1], &b, 1);
  }
  // The watcher polls the stop pipe, so it must have ended before that pipe is closed.
  watcher_.join();
  if (stopPipe_[0] >= 0) ::close(stopPipe_[0]);
  if (stopPipe_[1] >= 0) ::close(stopPipe_[1]);
}

}  // namespace zederez::platform

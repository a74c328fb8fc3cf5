// The lines a child process prints on a pipe, collected by a reader thread as they come, for
// tests that follow a fake's log ("listening ADDR:PORT", "request GET /video ...").
//
//   test::OutputLines out;
//   out.start(proc.stdoutFd());
//   std::string first = out.waitFor("listening ");
//   ...
//   proc.wait(); out.join();   // the pipe ends with the process
#pragma once

#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace zederez::test {

class OutputLines {
 public:
  OutputLines() = default;
  OutputLines(const OutputLines&) = delete;
  OutputLines& operator=(const OutputLines&) = delete;
  ~OutputLines() { join(); }

  // Reads `fd` until it ends; the descriptor stays owned by the caller.
  void start(int fd) {
    reader_ = std::thread([this, fd] {
      std::string buf;
      char chunk[4096];
      for (;;) {
        ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n <= 0) break;
        buf.append(chunk, static_cast<size_t>(n));
        size_t nl;
        while ((nl = buf.find('\n')) != std::string::npos) {
          std::lock_guard lock(mu_);
          lines_.push_back(buf.substr(0, nl));
          buf.erase(0, nl + 1);
          cv_.notify_all();
        }
      }
      std::lock_guard lock(mu_);
      ended_ = true;
      cv_.notify_all();
    });
  }
  // Waits for the reader; call once the writer has ended (or the pipe was closed).
  void join() {
    if (reader_.joinable()) reader_.join();
  }

  // The first line starting with `prefix`, waiting up to `wait` for it ("" when none came).
  std::string waitFor(const std::string& prefix,
                      std::chrono::milliseconds wait = std::chrono::seconds(10)) {
    std::unique_lock lock(mu_);
    std::string found;
    cv_.wait_for(lock, wait, [&] {
      for (const auto& l : lines_) {
        if (l.starts_with(prefix)) {
          found = l;
          return true;
        }
      }
      return ended_;
    });
    return found;
  }
  // The lines starting with `prefix` (prefix removed) once at least `n` have come, the output
  // ended or 10 s passed.
  std::vector<std::string> waitLines(const std::string& prefix, size_t n) {
    {
      std::unique_lock lock(mu_);
      cv_.wait_for(lock, std::chrono::seconds(10), [&] {
        size_t count = 0;
        for (const auto& l : lines_) count += l.starts_with(prefix) ? 1 : 0;
        return count >= n || ended_;
      });
    }
    return lines(prefix);
  }
  // The lines starting with `prefix` (prefix removed) once the output has been quiet for 100 ms:
  // a fake prints a line before it answers, so once the answer arrived the line is on its way.
  std::vector<std::string> settledLines(const std::string& prefix) {
    {
      std::unique_lock lock(mu_);
      for (size_t seen = lines_.size();;) {
        cv_.wait_for(lock, std::chrono::milliseconds(100), [&] { return lines_.size() != seen; });
        if (lines_.size() == seen) break;
        seen = lines_.size();
      }
    }
    return lines(prefix);
  }
  // Every line so far starting with `prefix`, the prefix removed.
  std::vector<std::string> lines(const std::string& prefix) {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const auto& l : lines_) {
      if (l.starts_with(prefix)) out.push_back(l.substr(prefix.size()));
    }
    return out;
  }

 private:
  std::thread reader_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;  // guarded by mu_
  bool ended_ = false;              // guarded by mu_
};

}  // namespace zederez::test

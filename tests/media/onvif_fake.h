// fake-onvif as a child process of a test, with the lines it prints (requests and probes).
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/process.h"

namespace zederez::media::testing {

class FakeOnvif {
 public:
  // Starts fake-onvif with `args` through `start` (a namespace's start, or a plain process) and
  // waits for its "listening" line.
  using Starter =
      std::function<core::Result<core::Process>(const core::Context&, core::ProcessSpec)>;
  FakeOnvif(std::vector<std::string> args, const Starter& start = plainStart) {
    auto [c, cancel] = core::withCancel(core::Context::background());
    ctx_ = c;
    cancel_ = std::move(cancel);
    core::ProcessSpec spec;
    spec.argv = {FAKE_ONVIF_PATH};
    spec.argv.insert(spec.argv.end(), args.begin(), args.end());
    spec.stdoutMode = core::Stdio::Pipe;
    spec.stderrMode = core::Stdio::Inherit;
    auto p = start(ctx_, spec);
    if (!p.ok()) {
      ADD_FAILURE() << "fake-onvif: " << p.error().text();
      return;
    }
    proc_ = std::make_unique<core::Process>(std::move(*p));
    reader_ = std::thread([this, fd = proc_->stdoutFd()] {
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
    std::string first = waitFor("listening ");
    if (first.empty()) {
      ADD_FAILURE() << "fake-onvif did not start";
      return;
    }
    listen_ = first.substr(10);
  }
  ~FakeOnvif() { stop(); }

  static core::Result<core::Process> plainStart(const core::Context& ctx, core::ProcessSpec s) {
    return core::Process::start(ctx, s);
  }

  void stop() {
    cancel_();
    if (proc_) proc_->wait();
    if (reader_.joinable()) reader_.join();
    proc_.reset();
  }

  // "ADDR:PORT" of the main listener.
  const std::string& listen() const { return listen_; }
  int port() const { return std::stoi(listen_.substr(listen_.rfind(':') + 1)); }
  std::string serviceAddress() const { return "http://" + listen_ + "/onvif/device_service"; }

  // The first line starting with `prefix`, waiting up to 10 s for it ("" when none came).
  std::string waitFor(const std::string& prefix) {
    std::unique_lock lock(mu_);
    std::string found;
    cv_.wait_for(lock, std::chrono::seconds(10), [&] {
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
  // The lines starting with `prefix` (prefix removed), once at least `n` have come or 10 s have
  // passed: the fake prints a request before answering it, but the pipe may lag behind.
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
  core::Context ctx_ = core::Context::background();
  core::Cancel cancel_;
  std::unique_ptr<core::Process> proc_;
  std::thread reader_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;  // guarded by mu_
  bool ended_ = false;              // guarded by mu_
  std::string listen_;
};

}  // namespace zederez::media::testing

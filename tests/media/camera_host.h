// fake-camera running on a test host (a network namespace), with its request log.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/process.h"
#include "support/netns.h"

namespace zederez::media::testing {

class CameraProcess {
 public:
  // Starts fake-camera on `host` with `args` (after --listen ADDR:PORT). Port 0 picks one.
  CameraProcess(const test::TestHost& host, std::vector<std::string> args, int port = 0)
      : host_(host) {
    auto [c, cancel] = core::withCancel(core::Context::background());
    ctx_ = c;
    cancel_ = std::move(cancel);
    core::ProcessSpec spec;
    spec.argv = {FAKE_CAMERA_PATH, "--listen", host.address() + ":" + std::to_string(port)};
    spec.argv.insert(spec.argv.end(), args.begin(), args.end());
    spec.stdoutMode = core::Stdio::Pipe;
    auto p = host.start(ctx_, spec);
    if (!p.ok()) {
      ADD_FAILURE() << "fake-camera: " << p.error().text();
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
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, std::chrono::seconds(10), [&] { return !lines_.empty() || ended_; });
    if (!lines_.empty() && lines_[0].starts_with("listening ")) {
      port_ = std::stoi(lines_[0].substr(lines_[0].rfind(':') + 1));
    } else {
      ADD_FAILURE() << "fake-camera did not start";
    }
  }
  ~CameraProcess() { stop(); }

  void stop() {
    cancel_();
    if (proc_) proc_->wait();
    if (reader_.joinable()) reader_.join();
    proc_.reset();
  }

  int port() const { return port_; }
  // "http://[user:pass@]HOST:PORT"
  std::string url(const std::string& userinfo = "", const std::string& scheme = "http") const {
    return scheme + "://" + (userinfo.empty() ? "" : userinfo + "@") + host_.address() + ":" +
           std::to_string(port_);
  }
  // The request lines logged so far ("request GET /video auth=digest"). The camera prints each
  // line before it answers, so once an answer arrived its line is in the pipe: wait until the
  // reader has been quiet for a moment.
  std::vector<std::string> requests() {
    std::unique_lock lock(mu_);
    for (size_t seen = lines_.size();;) {
      cv_.wait_for(lock, std::chrono::milliseconds(100), [&] { return lines_.size() != seen; });
      if (lines_.size() == seen) break;
      seen = lines_.size();
    }
    std::vector<std::string> out;
    for (const auto& l : lines_) {
      if (l.starts_with("request ")) out.push_back(l.substr(8));
    }
    return out;
  }

 private:
  const test::TestHost& host_;
  core::Context ctx_ = core::Context::background();
  core::Cancel cancel_;
  std::unique_ptr<core::Process> proc_;
  std::thread reader_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;  // guarded by mu_
  bool ended_ = false;              // guarded by mu_
  int port_ = 0;
};

}  // namespace zederez::media::testing

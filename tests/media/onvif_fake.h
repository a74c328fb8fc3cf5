// fake-onvif as a child process of a test, with the lines it prints (requests and probes).
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/process.h"
#include "support/output_lines.h"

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
    out_.start(proc_->stdoutFd());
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
    out_.join();
    proc_.reset();
  }

  // "ADDR:PORT" of the main listener.
  const std::string& listen() const { return listen_; }
  int port() const { return std::stoi(listen_.substr(listen_.rfind(':') + 1)); }
  std::string serviceAddress() const { return "http://" + listen_ + "/onvif/device_service"; }

  // The fake's output lines (see test::OutputLines).
  std::string waitFor(const std::string& prefix) { return out_.waitFor(prefix); }
  std::vector<std::string> waitLines(const std::string& prefix, size_t n) {
    return out_.waitLines(prefix, n);
  }
  std::vector<std::string> lines(const std::string& prefix) { return out_.lines(prefix); }

 private:
  core::Context ctx_ = core::Context::background();
  core::Cancel cancel_;
  std::unique_ptr<core::Process> proc_;
  test::OutputLines out_;
  std::string listen_;
};

}  // namespace zederez::media::testing

// fake-camera running on a test host (a network namespace), with its request log.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "core/process.h"
#include "support/netns.h"
#include "support/output_lines.h"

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
    out_.start(proc_->stdoutFd());
    const std::string first = out_.waitFor("listening ");
    if (!first.empty()) {
      port_ = std::stoi(first.substr(first.rfind(':') + 1));
    } else {
      ADD_FAILURE() << "fake-camera did not start";
    }
  }
  ~CameraProcess() { stop(); }

  void stop() {
    cancel_();
    if (proc_) proc_->wait();
    out_.join();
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
  std::vector<std::string> requests() { return out_.settledLines("request "); }

 private:
  const test::TestHost& host_;
  core::Context ctx_ = core::Context::background();
  core::Cancel cancel_;
  std::unique_ptr<core::Process> proc_;
  test::OutputLines out_;
  int port_ = 0;
};

}  // namespace zederez::media::testing

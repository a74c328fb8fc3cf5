// Starting the real programs for end-to-end tests: devcloud on a free loopback port, zederez as a
// user starts it from a shell.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/context.h"
#include "core/process.h"

namespace zederez::test {

// Our environment minus the marks of a service-manager start, plus `extra`.
std::map<std::string, std::string> userEnv(const std::map<std::string, std::string>& extra);

// A running devcloud; stopped and reaped with the object.
class Devcloud {
 public:
  // Starts it on 127.0.0.1:0 and reads the address it announces (fails the test when it cannot).
  Devcloud();
  const std::string& origin() const { return origin_; }

 private:
  core::Cancel cancel_;
  core::Context ctx_ = core::Context::background();
  std::unique_ptr<core::Process> proc_;
  std::string origin_;
};

// Reads what a pipe holds within `wait`, without blocking past it; appends to `out`.
void drainPipe(int fd, std::string& out, core::Duration wait);

}  // namespace zederez::test

// Starting the real programs for end-to-end tests: devcloud on a free loopback port, zederez as a
// user starts it from a shell.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <nlohmann/json_fwd.hpp>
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
  // Calls the control API: `method` on `path`, with `body` (JSON text) when it is not empty. Fails
  // the test unless devcloud answers 200; the reply parsed, null when there is none, discarded
  // when it is not JSON.
  nlohmann::json control(const std::string& method, const std::string& path,
                         const std::string& body = "") const;

 private:
  core::Cancel cancel_;
  core::Context ctx_ = core::Context::background();
  std::unique_ptr<core::Process> proc_;
  std::string origin_;
};

// Polls `ready` every 100 ms until it holds (true) or `limit` has passed (false).
template <class F>
bool eventually(F ready, core::Duration limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (!ready()) {
    if (std::chrono::steady_clock::now() > until) return false;
    if (!core::pause(core::Context::background(), std::chrono::milliseconds(100))) return false;
  }
  return true;
}

// Reads what a pipe holds within `wait`, without blocking past it; appends to `out`.
void drainPipe(int fd, std::string& out, core::Duration wait);

}  // namespace zederez::test

/*
 * Runs the real programs for the integration tests and talks to them. A Devcloud starts its server
 * on a port the system picks, learns the address from the server's first output line through
 * drainPipe, and prefixes it to each control request. Failures are recorded without ending the
 * test, so after a failed start the origin stays empty, which fixtures can check.
 */
#include "programs.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <nlohmann/json.hpp>

#include "core/http.h"

extern char** environ;

namespace zederez::test {

// Splits at the first '=', so values may contain more of them. `extra` is applied after the erase,
// so a test can put INVOCATION_ID back to imitate a service start.
std::map<std::string, std::string> userEnv(const std::map<std::string, std::string>& extra) {
  std::map<std::string, std::string> env;
  for (char** e = environ; *e != nullptr; e++) {
    std::string_view kv(*e);
    size_t eq = kv.find('=');
    if (eq != std::string_view::npos) env.emplace(kv.substr(0, eq), kv.substr(eq + 1));
  }
  env.erase("INVOCATION_ID");
  for (const auto& [k, v] : extra) env[k] = v;
  return env;
}

void drainPipe(int fd, std::string& out, core::Duration wait) {
  auto until = std::chrono::steady_clock::now() + wait;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    // A negative timeout would make poll wait forever; zero still takes what is already there.
    if (left.count() < 0) return;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return;
    char buf[4096];
    ssize_t n = ::read(fd, buf, sizeof buf);
    // End of file or a read error ends the drain early, keeping what was appended.
    if (n <= 0) return;
    out.append(buf, static_cast<size_t>(n));
  }
}

Devcloud::Devcloud() {
  auto [ctx, cancel] = core::withCancel(core::Context::background());
  ctx_ = ctx;
  cancel_ = std::move(cancel);
  core::ProcessSpec spec{.argv = {DEVCLOUD_BINARY, "--listen", "127.0.0.1:0"}};
  spec.stdoutMode = core::Stdio::Pipe;
  spec.stderrMode = core::Stdio::Inherit;
  auto proc = core::Process::start(ctx_, spec);
  if (!proc.ok()) {
    ADD_FAILURE() << "start devcloud: " << proc.error().text();
    return;
  }
  proc_ = std::make_unique<core::Process>(std::move(*proc));
  std::string out;
  // Output may arrive in pieces, so it accumulates until a full line is there; a partial line
  // could cut the port short.
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (out.find('\n') == std::string::npos && std::chrono::steady_clock::now() < until) {
    drainPipe(proc_->stdoutFd(), out, std::chrono::milliseconds(100));
  }
  const std::string mark = "listening on ";
  size_t at = out.find(mark);
  size_t end = out.find('\n');
  if (at == std::string::npos || end == std::string::npos) {
    ADD_FAILURE() << "devcloud did not announce its address: " << out;
    return;
  }
  // With the 13-character mark at 0 and the newline at 34, this takes 21 characters from 13.
  origin_ = out.substr(at + mark.size(), end - at - mark.size());
}

nlohmann::json Devcloud::control(const std::string& method, const std::string& path,
                                 const std::string& body) const {
  core::HttpRequest req{.method = method, .url = origin_ + path};
  if (!body.empty()) {
    req.headers = {{"Content-Type", "application/json"}};
    req.body = body;
  }
  auto resp = core::httpDo(core::Context::background(), req);
  EXPECT_TRUE(resp.ok()) << resp.error().text();
  if (!resp.ok()) return nullptr;
  // A status other than 200 fails the test, yet the body is still parsed and returned.
  EXPECT_EQ(resp->status, 200) << method << " " << path << ": " << resp->body;
  return nlohmann::json::parse(resp->body, nullptr, false);
}

}  // namespace zederez::test

// devcloud, the development workspace: the device API a Zederez talks to, plus a control API for
// tests and tools, on one loopback HTTP address.
//
//   auto cloud = ZTRY(devcloud::Devcloud::start({.port = 0}));
//   std::string api = cloud->origin();   // "http://127.0.0.1:41234"
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "core/clock.h"
#include "core/result.h"

namespace zederez::devcloud {

struct DevcloudOptions {
  std::string host = "127.0.0.1";  // a loopback address; others are refused
  uint16_t port = 8789;            // 0 picks a free port
  std::string stateFile;           // empty: nothing is saved
  int64_t clockSkewMs = 0;         // the workspace clock runs this far ahead of ours
  core::Clock* clock = nullptr;    // the system clock when null
  bool logRequests = false;        // one log line per request: method, path, status
};

class Devcloud {
 public:
  // Loads the state file (a missing one starts empty; an unreadable or invalid one fails),
  // binds and serves until destroyed.
  static core::Result<std::unique_ptr<Devcloud>> start(const DevcloudOptions& options);
  ~Devcloud();
  Devcloud(const Devcloud&) = delete;
  Devcloud& operator=(const Devcloud&) = delete;

  uint16_t port() const;
  // "http://HOST:PORT", the address to give a Zederez as API_ORIGIN.
  std::string origin() const;

  struct Impl;

 private:
  explicit Devcloud(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// True for 127.0.0.0/8 and ::1 written as IP addresses.
bool isLoopbackAddress(const std::string& host);

}  // namespace zederez::devcloud

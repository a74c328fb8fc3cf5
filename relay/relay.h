// The relay as a whole: the hub with its RTSP, RTSPS and API servers, on one I/O context.
#pragma once

#include <memory>

#include "relay/config.h"

namespace boost::asio {
class io_context;
}

namespace zederez::relay {

class Relay {
 public:
  Relay(boost::asio::io_context& io, Config config);
  ~Relay();
  // Opens every configured listener; the error names the address that failed.
  core::Error start();
  // Closes listeners, sessions and sources (on the I/O thread).
  void stop();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace zederez::relay

// A small HTTP/1.1 server on one loopback address: keep-alive, bounded request bodies, a fixed
// pool of threads. The transport lives entirely in server.cpp.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "core/result.h"
#include "devcloud/http_types.h"

namespace zederez::devcloud {

struct ServerOptions {
  std::string host = "127.0.0.1";  // an IP address (name resolution is the caller's)
  uint16_t port = 0;               // 0 picks a free port
  size_t bodyLimit = 4u << 20;     // larger request bodies are answered 413 without reading them
  int threads = 4;
};

class HttpServer {
 public:
  // Binds and starts serving at once. Fails when the address cannot be bound.
  static core::Result<std::unique_ptr<HttpServer>> start(const ServerOptions& options,
                                                         Handler handler);
  // Stops accepting, closes every connection and joins the threads.
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // The bound port (the chosen one when 0 was asked for).
  uint16_t port() const;

  struct Impl;

 private:
  explicit HttpServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace zederez::devcloud

// The relay's HTTP control API: list paths, add, get and delete path configurations. Every
// request needs HTTP Basic credentials of a user with the api action.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "relay/auth.h"
#include "relay/hub.h"

namespace boost::asio {
class io_context;
}

namespace zederez::relay {

// The API's answer to one request, apart from the transport: status, JSON body (may be empty).
struct ApiReply {
  int status = 200;
  std::string body;
};

class ApiServer {
 public:
  ApiServer(boost::asio::io_context& io, Hub& hub, const Authenticator& auth);
  ~ApiServer();
  core::Error listen(const Endpoint& at);
  // Routes served before the hub's (other protocols' listings); null answer: not theirs.
  void setExtraRoutes(
      std::function<std::optional<ApiReply>(std::string_view method, std::string_view path)>
          routes);
  uint16_t port() const;
  void stop();

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

// Routes an authenticated request; exposed for tests of the JSON rules.
ApiReply handleApi(Hub& hub, std::string_view method, std::string_view target,
                   std::string_view body);

}  // namespace zederez::relay

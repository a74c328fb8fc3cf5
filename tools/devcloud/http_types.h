// The server's view of one HTTP exchange, free of any HTTP library, so that the workspace logic
// can be written and read without the transport.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zederez::devcloud {

struct Request {
  std::string method;                                        // "GET", "POST", ...
  std::string path;                                          // the target without its query
  std::vector<std::pair<std::string, std::string>> headers;  // names in lower case
  std::string body;
  // The body passed the size limit; `body` is empty and the request must be refused with 413.
  bool bodyTooLarge = false;

  // The first header with this lower-case name, or null.
  const std::string* header(std::string_view lowerName) const {
    for (const auto& [name, value] : headers) {
      if (name == lowerName) return &value;
    }
    return nullptr;
  }
};

struct Reply {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

// Answers one request. Called on the server's threads, possibly several at once.
using Handler = std::function<Reply(const Request&)>;

}  // namespace zederez::devcloud

// Free TCP ports for servers that cannot bind port 0 themselves (a child process told its port on
// the command line). Another process may take the port before it is used; prefer binding 0.
#pragma once

#include <string>

namespace zederez::test {

// A TCP port that was free on `address` a moment ago. Throws std::runtime_error on failure.
int freePort(const std::string& address = "127.0.0.1");

}  // namespace zederez::test

/*
 * Gets an unused TCP port from the kernel by binding a socket to port 0, reading back the number
 * it chose and closing the socket again.
 */
#include "ports.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace zederez::test {

int freePort(const std::string& address) {
  sockaddr_storage ss{};
  socklen_t len;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&ss);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&ss);
  if (inet_pton(AF_INET, address.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    len = sizeof(*v4);
  } else if (inet_pton(AF_INET6, address.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    len = sizeof(*v6);
  } else {
    throw std::runtime_error("freePort: not an address: " + address);
  }
  int fd = socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error(std::string("socket: ") + std::strerror(errno));
  // sin_port is still zero here, so bind picks the port. getsockname then overwrites ss with the
  // bound address, which the return statement reads.
  if (bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) {
    // close may change errno, so the value is saved first.
    int e = errno;
    close(fd);
    throw std::runtime_error("bind " + address + ": " + std::strerror(e));
  }
  close(fd);
  return ntohs(ss.ss_family == AF_INET ? v4->sin_port : v6->sin6_port);
}

}  // namespace zederez::test

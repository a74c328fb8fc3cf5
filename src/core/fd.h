// The one owner of a file descriptor: closes it when it goes, hands it over when moved.
//
//   core::Fd f(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
//   if (f.fd < 0) return core::pathError("open", path, errno);
//   ZCHECK(core::writeAll(f.fd, bytes, path));      // core/files.h
#pragma once

#include <unistd.h>

#include <utility>

namespace zederez::core {

struct Fd {
  int fd = -1;

  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  Fd(Fd&& o) noexcept : fd(std::exchange(o.fd, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      reset();
      fd = std::exchange(o.fd, -1);
    }
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }

  void reset() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
  // Gives up ownership without closing.
  int release() { return std::exchange(fd, -1); }
};

}  // namespace zederez::core

// in_netns PROGRAM [ARGS...]: runs PROGRAM in a network namespace of its own whose only interface
// is its loopback, brought up. Tests that need fixed ports (the media relay's) run through it, so
// any number of them, from any number of build trees, run at once without their ports colliding.
// Their processes reach nothing but that loopback.
//
// It never falls back to running PROGRAM in the machine's namespace: the build dropped the
// fixed-port lock when it chose this launcher, so running there could collide. Exit 125 when the
// namespace cannot be made (not root, or namespaces not allowed).
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

constexpr int kCannotRun = 125;

int fail(const char* what) {
  std::fprintf(stderr,
               "in_netns: %s: %s\n"
               "in_netns: this build runs the tests on the fixed relay ports in network "
               "namespaces, which needs root: run the tests as root, or configure with "
               "-DZEDEREZ_TEST_NETNS=OFF (they then take a lock and run one after another)\n",
               what, std::strerror(errno));
  return kCannotRun;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: in_netns PROGRAM [ARGS...]\n");
    return 2;
  }
  if (::unshare(CLONE_NEWNET) != 0) return fail("cannot make a network namespace");
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail("socket");
  ifreq req{};
  std::strncpy(req.ifr_name, "lo", IFNAMSIZ - 1);
  if (::ioctl(fd, SIOCGIFFLAGS, &req) != 0) return fail("reading the loopback's flags");
  req.ifr_flags = static_cast<short>(req.ifr_flags | IFF_UP | IFF_RUNNING);
  if (::ioctl(fd, SIOCSIFFLAGS, &req) != 0) return fail("bringing the loopback up");
  ::close(fd);
  ::execvp(argv[1], argv + 1);
  std::fprintf(stderr, "in_netns: cannot run %s: %s\n", argv[1], std::strerror(errno));
  return 127;
}

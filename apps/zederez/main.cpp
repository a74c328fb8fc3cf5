// The Zederez executable: its parts are chosen in runtime::zederezEntry.
#include <unistd.h>

#include <climits>
#include <string>
#include <vector>

#include "runtime/modes.h"
#include "runtime/zederez.h"

namespace {

// The absolute path of this executable (put in the service definition).
std::string selfPath(const char* argv0) {
  char buf[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof(buf) - 1);
  if (n > 0) return std::string(buf, static_cast<size_t>(n));
  return argv0;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace zederez;
  return runtime::zederezMain(std::vector<std::string>(argv + 1, argv + argc),
                              runtime::zederezEntry(selfPath(argv[0])));
}

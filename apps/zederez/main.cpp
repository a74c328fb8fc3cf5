// The Zederez executable: everything is in runtime::zederezMain; this file only plugs in the
// subsystems that the modes hand over to.
#include <unistd.h>

#include <climits>
#include <string>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "models/local_models.h"
#include "models/local_models_files.h"
#include "runtime/modes.h"
#include "runtime/run.h"
#include "vision/face_detect.h"

namespace {

using namespace zederez;

// The absolute path of this executable (put in the service definition).
std::string selfPath(const char* argv0) {
  char buf[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof(buf) - 1);
  if (n > 0) return std::string(buf, static_cast<size_t>(n));
  return argv0;
}

// The desktop launcher is not part of this build yet.
core::Error runDesktop(const std::string&, const std::string&, bool) {
  return core::Error::New("desktop launcher not built in this version");
}

}  // namespace

int main(int argc, char** argv) {
  // Every frame that asks for face blurring goes through the embedded detector from here on.
  vision::installFaceBlurring();
  runtime::Entry entry;
  entry.run = [](const core::Context& ctx, const std::string& envFile, const std::string& dir) {
    // A damaged local model catalog stops the process before a run starts anything.
    (void)models::localModelCatalog();
    return runtime::runZederez(ctx, envFile, dir);
  };
  entry.runDesktop = runDesktop;
  entry.closeLocalModels = models::closeZederezLocalModels;
  entry.executable = selfPath(argv[0]);
  return runtime::zederezMain(std::vector<std::string>(argv + 1, argv + argc), entry);
}

// A stand-in for a Zederez running a local model: starts the installed runtime of a data
// directory prepared by a test, prints "ready <ok>" and waits to be killed.
#include <unistd.h>

#include <cstdio>
#include <string>

#include "models/local_models.h"

int main(int argc, char** argv) {
  using namespace zederez;
  if (argc != 2) return 2;
  const std::string dataDir = argv[1];
  auto lm = models::zederezLocalModels(dataDir);
  auto model = lm->modelFilePath(models::kLocalModelID, 0);
  auto projector = lm->modelFilePath(models::kLocalModelID, 1);
  if (!model.ok() || !projector.ok()) return 3;
  models::localProfile profile{.ID = models::kLocalModelID,
                               .Model = *model,
                               .Projector = *projector,
                               .Backend = "cpu",
                               .Managed = true,
                               .ProbeMs = 0};
  core::Error err;
  {
    std::unique_lock lock(lm->runtimeMu());
    err = lm->start(core::Context::background(), profile);
  }
  std::printf("ready %d\n", err.ok() ? 1 : 0);
  std::fflush(stdout);
  for (;;) ::pause();
}

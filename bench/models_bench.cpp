// Hashing throughput of model files next to the system's sha256sum on the same 1 GiB file, and
// the cost of a verification answered by the stamp cache.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "core/files.h"
#include "core/process.h"
#include "models/local_models.h"

namespace {

using namespace zederez;

std::string gDir;
std::string gFile;
std::string gSum;
constexpr int64_t kSize = 1ll << 30;

bool makeFile() {
  char tmpl[] = "/tmp/zederez-bench-models-XXXXXX";
  if (!::mkdtemp(tmpl)) return false;
  gDir = tmpl;
  gFile = gDir + "/model.gguf";
  std::FILE* f = std::fopen(gFile.c_str(), "wb");
  if (!f) return false;
  std::mt19937_64 rng(42);
  std::vector<uint64_t> block((1u << 20) / sizeof(uint64_t));
  for (int64_t done = 0; done < kSize; done += 1 << 20) {
    for (auto& w : block) w = rng();
    if (std::fwrite(block.data(), 1, 1 << 20, f) != 1u << 20) return false;
  }
  std::fclose(f);
  auto sum = models::hashLocalFileProgress(core::Context::background(), gFile);  // warms the cache
  if (!sum.ok()) return false;
  gSum = *sum;
  return true;
}

void BM_HashLocalFile(benchmark::State& state) {
  auto ctx = core::Context::background();
  for (auto _ : state) {
    auto sum = models::hashLocalFileProgress(ctx, gFile);
    if (!sum.ok() || *sum != gSum) state.SkipWithError("hash failed");
  }
  state.SetBytesProcessed(state.iterations() * kSize);
}
BENCHMARK(BM_HashLocalFile)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

void BM_Sha256sum(benchmark::State& state) {
  auto ctx = core::Context::background();
  core::ProcessSpec spec;
  spec.argv = {"sha256sum", gFile};
  spec.stdoutMode = core::Stdio::Pipe;
  for (auto _ : state) {
    auto out = core::runCapture(ctx, spec, 4096);
    if (!out.ok() || out->out.substr(0, 64) != gSum) state.SkipWithError("sha256sum failed");
  }
  state.SetBytesProcessed(state.iterations() * kSize);
}
BENCHMARK(BM_Sha256sum)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

// A file whose stamp is current: size, time and identity are compared, nothing is read.
void BM_VerifyFileStamped(benchmark::State& state) {
  auto lm = models::zederezLocalModels(gDir);
  auto ctx = core::Context::background();
  if (!lm->verifyFile(ctx, gFile, gSum, kSize).ok())
    state.SkipWithError("first verification failed");
  for (auto _ : state) {
    if (!lm->verifyFile(ctx, gFile, gSum, kSize).ok()) state.SkipWithError("verification failed");
  }
  models::closeZederezLocalModels(gDir);
}
BENCHMARK(BM_VerifyFileStamped)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  if (!makeFile()) {
    std::fprintf(stderr, "bench-models: cannot prepare the 1 GiB file\n");
    if (!gDir.empty()) (void)core::removeAll(gDir);
    return 1;
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  (void)core::removeAll(gDir);
  return 0;
}

// Hashing throughput of model files next to `openssl dgst -sha256` and sha256sum on the same
// cached 1 GiB file, the same loop at other read block sizes (how the block was chosen), and the
// cost of a verification answered by the stamp cache.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "core/files.h"
#include "core/process.h"
#include "models/local_models.h"
#include "ratio.h"

namespace {

using namespace zederez;

// Times SHA-256 over one 1 GiB file of random bytes: the model code's own hashing, a bare
// read-and-digest loop at several block sizes, and two command-line tools. These globals are
// filled by makeFile before any benchmark starts and only read afterwards. main prepares the file,
// runs the benchmarks with their ratios and removes the directory.
std::string gDir;
std::string gFile;
// The expected digest as 64 hex characters; the hashing benchmarks that check a result compare
// with it.
std::string gSum;
constexpr int64_t kSize = 1ll << 30;

bool makeFile() {
  // A writable array, because mkdtemp puts the final name into it.
  char tmpl[] = "/tmp/zederez-bench-models-XXXXXX";
  if (!::mkdtemp(tmpl)) return false;
  gDir = tmpl;
  gFile = gDir + "/model.gguf";
  std::FILE* f = std::fopen(gFile.c_str(), "wb");
  if (!f) return false;
  std::mt19937_64 rng(42);
  std::vector<uint64_t> block((1u << 20) / sizeof(uint64_t));
  // 1024 rounds of 1 MiB. The block is refilled each time, so the content does not repeat.
  for (int64_t done = 0; done < kSize; done += 1 << 20) {
    for (auto& w : block) w = rng();
    if (std::fwrite(block.data(), 1, 1 << 20, f) != 1u << 20) return false;
  }
  // Closing flushes the last buffered bytes; hashing earlier could miss them.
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
// The fixed count avoids trial runs over 1 GiB and adds iterations:5 to the name, which main's
// ratios rely on.
BENCHMARK(BM_HashLocalFile)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

// The hashing loop (read, digest) at a block size of state.range(0) KiB.
void BM_HashBlock(benchmark::State& state) {
  // The argument is in KiB: 16 becomes 16384 bytes.
  std::vector<char> buf(static_cast<size_t>(state.range(0)) << 10);
  for (auto _ : state) {
    const int fd = ::open(gFile.c_str(), O_RDONLY | O_CLOEXEC);
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    EVP_DigestInit_ex(md, EVP_sha256(), nullptr);
    // Ends at 0, the end of the file, or at a negative result.
    for (ssize_t n; (n = ::read(fd, buf.data(), buf.size())) > 0;) {
      EVP_DigestUpdate(md, buf.data(), static_cast<size_t>(n));
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_DigestFinal_ex(md, digest, &len);
    EVP_MD_CTX_free(md);
    ::close(fd);
    benchmark::DoNotOptimize(digest);
  }
  state.SetBytesProcessed(state.iterations() * kSize);
}
BENCHMARK(BM_HashBlock)
    ->ArgName("KiB")
    ->Arg(16)
    ->Arg(64)
    ->Arg(128)
    ->Arg(256)
    ->Arg(1024)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5)
    ->UseRealTime();

// Runs the tool as a child process, so its start is part of the time; against 1 GiB of hashing
// that is small.
void BM_OpenSSLDgst(benchmark::State& state) {
  auto ctx = core::Context::background();
  core::ProcessSpec spec;
  // With -r the digest comes first on the line, so the first 64 characters can be compared with
  // gSum.
  spec.argv = {"openssl", "dgst", "-sha256", "-r", gFile};
  spec.stdoutMode = core::Stdio::Pipe;
  for (auto _ : state) {
    auto out = core::runCapture(ctx, spec, 4096);
    if (!out.ok() || out->out.substr(0, 64) != gSum) state.SkipWithError("openssl failed");
  }
  state.SetBytesProcessed(state.iterations() * kSize);
}
BENCHMARK(BM_OpenSSLDgst)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

void BM_Sha256sum(benchmark::State& state) {
  auto ctx = core::Context::background();
  core::ProcessSpec spec;
  // sha256sum also prints the digest first.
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
  // Run before the loop, so that the full read this may need is not timed.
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
  // Has to come first, as the benchmarks read the path and digest it sets.
  if (!makeFile()) {
    std::fprintf(stderr, "bench-models: cannot prepare the 1 GiB file\n");
    // gDir stays empty when mkdtemp fails, and then there is nothing to remove.
    if (!gDir.empty()) (void)core::removeAll(gDir);
    return 1;
  }
  // The names must match the registered ones in full, with the iteration count and real_time
  // suffix.
  const int rc = bench::runWithRatios(
      argc, argv,
      {{"hashing / openssl dgst -sha256", "BM_HashLocalFile/iterations:5/real_time",
        "BM_OpenSSLDgst/iterations:5/real_time", 0.9},
       {"hashing / sha256sum", "BM_HashLocalFile/iterations:5/real_time",
        "BM_Sha256sum/iterations:5/real_time"}});
  (void)core::removeAll(gDir);
  // The code is kept until here so that the directory is removed before returning.
  return rc;
}

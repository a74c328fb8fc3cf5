// A fresh computer's world for the Agent's runtime: a local HTTPS server (trusted through
// SSL_CERT_FILE) that serves the two model files and two runtime archives named by a catalog
// override. The CPU build holds the fake model server; the CUDA build holds a program that lists
// a CUDA device and then fails every start, so a GPU attempt always fails.
//
// The catalog is read once per process, so a test program installs the world before its first
// test runs:
//
//   test::AgentWorld* world = test::installAgentWorld(FAKE_LLAMA_SERVER);
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <atomic>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "core/digest.h"
#include "core/files.h"
#include "models/archive_fixture.h"
#include "models/local_models_files.h"
#include "models/test_files.h"
#include "support/certs.h"
#include "support/temp_dir.h"
#include "support/test_server.h"

namespace zederez::test {

inline constexpr const char* kCpuArchivePath =
    "/ggml-org/llama.cpp/releases/download/b11960/llama-b11960-bin-ubuntu-x64.tar.gz";
inline constexpr const char* kCudaArchivePath =
    "/ggml-org/llama.cpp/releases/download/b11960/llama-b11960-bin-ubuntu-cuda-x64.tar.gz";
inline constexpr const char* kModelPath =
    "/LiquidAI/LFM3-VL-2B-GGUF/resolve/abc/LFM3-VL-2B-Q8_0.gguf";
inline constexpr const char* kProjectorPath =
    "/LiquidAI/LFM3-VL-2B-GGUF/resolve/abc/mmproj-LFM3-VL-2B-Q8_0.gguf";

// A CUDA build whose server lists one device and never starts.
inline constexpr const char* kFailingCudaServer =
    "#!/bin/sh\n"
    "if [ \"$1\" = \"--list-devices\" ]; then\n"
    "  echo 'ggml_cuda_init: found 1 CUDA devices'\n"
    "  echo 'Available devices:'\n"
    "  echo '  CUDA0: NVIDIA Fake 4090 (8192 MiB, 8000 MiB free)'\n"
    "  exit 0\n"
    "fi\n"
    "exit 1\n";

class AgentWorld : public ::testing::Environment {
 public:
  explicit AgentWorld(std::string fakeServer) : fakeServer_(std::move(fakeServer)) {}

  void SetUp() override {
    root_ = std::make_unique<TempDir>("zederez-agent-world");
    auto ca = makeCA();
    auto leaf = makeLeaf(ca, {.dnsNames = {"localhost"}, .ipAddresses = {"127.0.0.1"}});
    ::setenv("SSL_CERT_FILE", ca.writeCert(root_->file("ca.pem")).c_str(), 1);

    writeArchive(root_->file("cpu.tar.gz"),
                 {dirEntry("build/"), dirEntry("build/bin/"),
                  fileEntry("build/bin/llama-server", readAll(fakeServer_)),
                  fileEntry("build/LICENSE", "license text")});
    writeArchive(root_->file("cuda.tar.gz"),
                 {dirEntry("build/"), dirEntry("build/bin/"),
                  fileEntry("build/bin/llama-server", kFailingCudaServer)});
    cpuArchive = readAll(root_->file("cpu.tar.gz"));
    cudaArchive = readAll(root_->file("cuda.tar.gz"));
    model = pseudoRandom((2u << 20) + 333, 1);
    projector = pseudoRandom((1u << 20) + 77, 2);

    server = std::make_unique<TestServer>(
        TestServerOptions{.tls = true, .certPem = leaf.certPem, .keyPem = leaf.keyPem},
        [this](const TestRequest& r) { return serve(r); });
    auto artifact = [&](const char* path, const std::string& bytes) {
      return nlohmann::json{{"url", server->url() + path},
                            {"sha256", core::sha256Hex(bytes)},
                            {"size", bytes.size()}};
    };
    nlohmann::json cat = {
        {"runtime",
         {{models::localPlatformKey("cpu"), {artifact(kCpuArchivePath, cpuArchive)}},
          {models::localPlatformKey("cuda"), {artifact(kCudaArchivePath, cudaArchive)}}}},
        {"models",
         {{models::kLocalModelID,
           {artifact(kModelPath, model), artifact(kProjectorPath, projector)}}}}};
    writeAll(root_->file("catalog.json"), cat.dump());
    ::setenv(models::kLocalCatalogEnv, root_->file("catalog.json").c_str(), 1);

    // Video tools: only their presence side by side matters to the runtime's command line.
    ASSERT_TRUE(core::makeDirs(root_->file("video")).ok());
    writeAll(root_->file("video/ffmpeg"), "");
    writeAll(root_->file("video/ffprobe"), "");
    ::chmod(root_->file("video/ffmpeg").c_str(), 0755);
    ::chmod(root_->file("video/ffprobe").c_str(), 0755);
    ::setenv("FFMPEG_PATH", root_->file("video/ffmpeg").c_str(), 1);

    // An nvidia-smi that reports one GPU (tests opt in; the machine's own is never asked).
    writeAll(root_->file("nvidia-smi"), "#!/bin/sh\necho 'NVIDIA Fake 4090, 8192'\n");
    ::chmod(root_->file("nvidia-smi").c_str(), 0700);
  }
  void TearDown() override {
    server.reset();
    root_.reset();
  }

  std::string nvidiaSMI() const { return root_->file("nvidia-smi"); }
  int64_t modelBytes() const { return static_cast<int64_t>(model.size() + projector.size()); }

  size_t requestsFor(const std::string& path) const {
    size_t n = 0;
    for (const auto& r : server->requests()) n += r.target == path;
    return n;
  }

  std::string cpuArchive, cudaArchive, model, projector;
  std::unique_ptr<TestServer> server;

 private:
  TestResponse serve(const TestRequest& r) {
    std::string body;
    if (r.target == kCpuArchivePath) {
      body = cpuArchive;
    } else if (r.target == kCudaArchivePath) {
      body = cudaArchive;
    } else if (r.target == kModelPath) {
      body = model;
    } else if (r.target == kProjectorPath) {
      body = projector;
    } else {
      return TestResponse{.status = 404};
    }
    return TestResponse{.body = body};
  }

  std::string fakeServer_;
  std::unique_ptr<TempDir> root_;
};

inline AgentWorld* installAgentWorld(const std::string& fakeServer) {
  return static_cast<AgentWorld*>(::testing::AddGlobalTestEnvironment(new AgentWorld(fakeServer)));
}

}  // namespace zederez::test

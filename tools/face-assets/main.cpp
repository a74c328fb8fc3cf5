// face-assets: makes the face detector's two assets (face-graph.json, face-weights.bin) from the
// published network file, checked by its SHA-256.
//
//   face-assets face_detection_yunet_2023mar.onnx OUTPUT-FOLDER
#include <cstdio>
#include <string>

#include "core/digest.h"
#include "core/files.h"
#include "onnx_reader.h"

namespace fa = zederez::faceassets;
namespace core = zederez::core;

// Exits with 2 for a wrong number of arguments and 1 for any later failure. The output folder is
// not touched until reading, digest, parsing and conversion have all succeeded.
int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: face-assets face_detection_yunet_2023mar.onnx OUTPUT-FOLDER\n");
    return 2;
  }
  // Passes a limit of 16 MiB for the input.
  auto bytes = core::readFile(argv[1], 16u << 20);
  if (!bytes.ok()) {
    std::fprintf(stderr, "face-assets: %s\n", bytes.error().text().c_str());
    return 1;
  }
  // Compared before parsing, so the steps below see only the one file this tool is meant for.
  const std::string sum = core::sha256Hex(*bytes);
  if (sum != fa::kFaceOnnxSha256) {
    std::fprintf(stderr, "face-assets: %s has SHA-256 %s, expected %s\n", argv[1], sum.c_str(),
                 std::string(fa::kFaceOnnxSha256).c_str());
    return 1;
  }
  auto model = fa::readOnnx(*bytes);
  if (!model.ok()) {
    std::fprintf(stderr, "face-assets: %s\n", model.error().text().c_str());
    return 1;
  }
  auto assets = fa::convertFaceNetwork(*model);
  if (!assets.ok()) {
    std::fprintf(stderr, "face-assets: %s\n", assets.error().text().c_str());
    return 1;
  }
  const std::string dir = argv[2];
  // One error value runs through the three steps: after a failure the rest are skipped and the
  // first error is reported. The files are replaced one at a time, so if the second write fails,
  // the new graph is already in place.
  core::Error err = core::makeDirs(dir, 0755);
  if (err.ok())
    err = core::writeFileAtomic(core::joinPath(dir, "face-graph.json"), assets->graph, 0644);
  if (err.ok())
    err = core::writeFileAtomic(core::joinPath(dir, "face-weights.bin"), assets->weights, 0644);
  if (!err.ok()) {
    std::fprintf(stderr, "face-assets: %s\n", err.text().c_str());
    return 1;
  }
  std::printf("face-graph.json %zu bytes, SHA-256 %s\nface-weights.bin %zu bytes, SHA-256 %s\n",
              assets->graph.size(), core::sha256Hex(assets->graph).c_str(), assets->weights.size(),
              core::sha256Hex(assets->weights).c_str());
  return 0;
}

// A small reader of the ONNX model format (protocol buffers), enough for plain convolutional
// graphs: nodes with their attributes, initializer tensors of float32, graph outputs.
//
//   auto model = ZTRY(faceassets::readOnnx(bytes));
//   for (const auto& n : model.nodes) if (n.op == "Conv") ...
//
// Every malformed input (a truncated field, a length past the end, a wrong wire type) is an
// error; nothing is trusted.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace zederez::faceassets {

struct OnnxTensor {
  std::vector<int64_t> dims;
  int32_t dataType = 0;  // 1 = float32
  std::string raw;       // little-endian numbers (raw_data, or float_data re-encoded)
};

struct OnnxAttribute {
  std::string name;
  int64_t i = 0;
  float f = 0;
  std::string s;
  std::vector<int64_t> ints;
  bool hasTensor = false;
  OnnxTensor t;
};

struct OnnxNode {
  std::string op;
  std::string name;
  std::vector<std::string> in, out;
  std::vector<OnnxAttribute> attributes;
  const OnnxAttribute* attribute(std::string_view name) const;
};

struct OnnxModel {
  std::vector<OnnxNode> nodes;                     // graph order
  std::map<std::string, OnnxTensor> initializers;  // by name
  std::vector<std::string> inputs, outputs;        // graph input and output names
};

core::Result<OnnxModel> readOnnx(std::string_view bytes);

// The face detector's two assets made from the published network: the graph description and the
// weight block, exactly as the program embeds them.
struct FaceAssets {
  std::string graph;
  std::string weights;
};
core::Result<FaceAssets> convertFaceNetwork(const OnnxModel& model);

// The SHA-256 of the one published file the assets are made from.
inline constexpr std::string_view kFaceOnnxSha256 =
    "8f2383e4dd3cfbb4553ea8718107fc0423210dc964f9f4280604804ed2552fa4";

}  // namespace zederez::faceassets

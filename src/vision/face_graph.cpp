/*
 * Turns a JSON description of the network and a block of raw weights into a checked, shared model.
 * Parsing comes first, then the weights are unpacked, because each convolution's ranges are
 * checked against their count. The loader also records the last node that reads each tensor and
 * keeps the head outputs past the end. Malformed input gives an error rather than a partly built
 * model.
 */
#include <bit>
#include <nlohmann/json.hpp>

#include "vision/face_blurring.h"
#include "vision/face_model.h"

namespace zederez::vision {

namespace {

bool readPair(const nlohmann::json& j, std::array<int64_t, 2>& out) {
  if (!j.is_array() || j.size() != 2) return false;
  for (int i = 0; i < 2; i++) {
    if (!j[i].is_number_integer()) return false;
    out[i] = j[i].get<int64_t>();
  }
  return true;
}

// Leaves `out` unchanged and returns false when the key is absent, not an integer or outside the
// 32-bit range, so the caller must treat the key as required.
bool readInt(const nlohmann::json& node, const char* key, int& out) {
  auto it = node.find(key);
  if (it == node.end() || !it->is_number_integer()) return false;
  int64_t v = it->get<int64_t>();
  if (v < INT32_MIN || v > INT32_MAX) return false;
  out = static_cast<int>(v);
  return true;
}

bool parseNode(const nlohmann::json& j, FaceNode& n) {
  if (!j.is_object()) return false;
  auto op = j.find("op");
  auto in = j.find("in");
  auto out = j.find("out");
  if (op == j.end() || !op->is_string() || in == j.end() || !in->is_array() || out == j.end() ||
      !out->is_string())
    return false;
  n.op = op->get<std::string>();
  for (const auto& name : *in) {
    if (!name.is_string()) return false;
    n.in.push_back(name.get<std::string>());
  }
  n.out = out->get<std::string>();
  // Other operations need only their name, inputs and output. A convolution must also have its
  // weight and bias ranges, shape, stride, padding and group.
  if (n.op != "conv") return true;
  auto w = j.find("w");
  auto b = j.find("b");
  auto shape = j.find("shape");
  if (w == j.end() || !readPair(*w, n.w) || b == j.end() || !readPair(*b, n.b)) return false;
  if (shape == j.end() || !shape->is_array() || shape->size() != 4) return false;
  for (int i = 0; i < 4; i++) {
    const auto& v = (*shape)[i];
    if (!v.is_number_integer() || v.get<int64_t>() <= 0 || v.get<int64_t>() > 65536) return false;
    n.shape[i] = static_cast<int>(v.get<int64_t>());
  }
  return readInt(j, "stride", n.stride) && readInt(j, "pad", n.pad) && readInt(j, "group", n.group);
}

bool inBlock(const std::array<int64_t, 2>& r, size_t blockSize) {
  // A range is an offset and a count, in floats. Comparing with what remains after the offset
  // avoids overflowing their sum: in a block of 100, offset 90 allows a count of 10 but not 11.
  // The offset test must come first, or the subtraction would wrap.
  return r[0] >= 0 && r[1] >= 0 && static_cast<uint64_t>(r[0]) <= blockSize &&
         static_cast<uint64_t>(r[1]) <= blockSize - static_cast<uint64_t>(r[0]);
}

core::Result<std::shared_ptr<FaceModel>> parseGraph(std::string_view graphJson) {
  auto m = std::make_shared<FaceModel>();
  // Syntax errors yield a discarded value instead of throwing. Missing keys and wrong types below
  // do throw, and the catch turns them into the same error.
  nlohmann::json j = nlohmann::json::parse(graphJson, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return kFaceBlurringUnavailable;
  try {
    m->input = j.at("input").get<std::string>();
    for (const auto& s : j.at("strides")) {
      int64_t v = s.get<int64_t>();
      if (v <= 0 || v > 4096) return kFaceBlurringUnavailable;
      m->strides.push_back(static_cast<int>(v));
    }
    for (const auto& [kind, names] : j.at("heads").items()) {
      m->heads[kind] = names.get<std::vector<std::string>>();
    }
    for (const auto& node : j.at("nodes")) {
      FaceNode n;
      if (!parseNode(node, n)) return kFaceBlurringUnavailable;
      m->nodes.push_back(std::move(n));
    }
  } catch (const nlohmann::json::exception&) {
    return kFaceBlurringUnavailable;
  }
  return m;
}

}  // namespace

core::Result<std::shared_ptr<const FaceModel>> loadFaceModel(std::string_view graphJson,
                                                             std::string_view weights,
                                                             int threads) {
  auto parsed = parseGraph(graphJson);
  if (!parsed.ok()) return parsed.error();
  std::shared_ptr<FaceModel> m = std::move(*parsed);

  if (weights.size() % 4 != 0) return kFaceBlurringUnavailable;
  m->weights.resize(weights.size() / 4);
  for (size_t i = 0; i < m->weights.size(); i++) {
    uint32_t bits = 0;
    // Assembles little-endian floats whatever the host's byte order: bytes 00 00 80 3F become
    // 0x3F800000, which is 1.0.
    for (int k = 3; k >= 0; k--) bits = (bits << 8) | static_cast<uint8_t>(weights[i * 4 + k]);
    m->weights[i] = std::bit_cast<float>(bits);
  }

  // Nodes are visited in order, so a later reader overwrites an earlier one and the last index
  // stays.
  for (size_t i = 0; i < m->nodes.size(); i++) {
    for (const auto& name : m->nodes[i].in) m->lastUse[name] = i;
  }

  for (const FaceNode& n : m->nodes) {
    if (n.op != "conv") continue;
    const int out = n.shape[0], inPer = n.shape[1], k = n.shape[2];
    if (n.group <= 0 || out % n.group != 0) return kFaceBlurringUnavailable;
    // The stored count must match the shape: 16 outputs, 8 inputs per group and a 3 x 3 kernel
    // need 1152 weights, plus 16 biases.
    if (n.w[1] != static_cast<int64_t>(out) * inPer * k * k) return kFaceBlurringUnavailable;
    if (n.b[1] != out) return kFaceBlurringUnavailable;
    if (!inBlock(n.w, m->weights.size()) || !inBlock(n.b, m->weights.size()))
      return kFaceBlurringUnavailable;
    if (n.stride <= 0 || n.pad < 0) return kFaceBlurringUnavailable;
  }

  for (const char* kind : {"cls", "obj", "bbox"}) {
    auto it = m->heads.find(kind);
    if (it == m->heads.end() || it->second.size() != m->strides.size())
      return kFaceBlurringUnavailable;
    // One past the last node index marks a head as needed after the whole run. This must follow
    // the loop over node inputs, which would otherwise overwrite it.
    for (const auto& name : it->second) m->lastUse[name] = m->nodes.size();
  }

  // Created after all checks, so a rejected model makes no workers.
  m->workers = std::make_shared<FaceWorkers>(threads > 0 ? threads : availableThreads());
  return std::shared_ptr<const FaceModel>(std::move(m));
}

const core::Result<std::shared_ptr<const FaceModel>>& embeddedFaceModel() {
  // Initialised once, on first use, even with concurrent callers. A failure is remembered too and
  // is not retried.
  static const core::Result<std::shared_ptr<const FaceModel>> model =
      loadFaceModel(embeddedFaceGraph(), embeddedFaceWeights());
  return model;
}
}  // namespace zederez::vision

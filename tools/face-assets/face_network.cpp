// The face detector's assets from the published network: every Conv, Relu, MaxPool, Resize and
// Add becomes a graph node; the trailing Transpose, Reshape and Sigmoid of the outputs are left
// to the program (it applies the sigmoid and indexes the cells itself).
#include <algorithm>
#include <set>

#include "onnx_reader.h"

namespace zederez::faceassets {

namespace {

core::Error bad(std::string what) { return core::Error::New("face network: " + std::move(what)); }

// Makes a JSON string. Quotes and backslashes are escaped, while a control character replaces the
// whole name with "?".
std::string quoted(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out.push_back('\\');
    if (static_cast<unsigned char>(c) < 0x20) return "\"?\"";  // never in tensor names
    out.push_back(c);
  }
  return out + "\"";
}

std::string names(const std::vector<std::string>& v) {
  std::string out = "[";
  for (size_t i = 0; i < v.size(); i++) out += (i ? "," : "") + quoted(v[i]);
  return out + "]";
}

// The fallback stands in only for an absent attribute. One that is present but empty comes back
// empty, which allEqual then refuses.
std::vector<int64_t> ints(const OnnxNode& n, const char* name, std::vector<int64_t> fallback) {
  const OnnxAttribute* a = n.attribute(name);
  return a ? a->ints : fallback;
}

// False for an empty list, so a required attribute can be given an empty fallback and is refused
// when it is missing.
bool allEqual(const std::vector<int64_t>& v, int64_t want) {
  return !v.empty() && std::all_of(v.begin(), v.end(), [&](int64_t x) { return x == want; });
}

}  // namespace

// Walks the nodes once in file order, writing graph text and weights side by side, then traces the
// model outputs back to the tensors that were kept. A node must come after the ones it reads from.
// Any refusal returns at once, so no partial assets get out.
core::Result<FaceAssets> convertFaceNetwork(const OnnxModel& model) {
  std::string input;
  // Weights can be listed among the inputs as well, so the image input is the name without an
  // initializer. If several qualify, the last one is taken.
  for (const auto& name : model.inputs)
    if (!model.initializers.count(name)) input = name;
  if (input.empty()) return bad("no input");

  // Holds dropped nodes too, because the head search below walks back through them. The pointers
  // lead into the model, which must outlive the map.
  std::map<std::string, const OnnxNode*> producer;
  for (const auto& n : model.nodes)
    for (const auto& o : n.out) producer[o] = &n;

  std::set<std::string> kept{input};  // tensors the graph has
  std::string nodes;
  std::string weights;
  // Counts float32 values, not bytes: the weights string is always four times this long between
  // nodes.
  int64_t offset = 0;
  // Admits a node to the graph: its inputs must already be kept and it must have exactly one
  // output, which is then kept for later nodes. It has to run before the node text is built, as
  // that text reads the first output without a check.
  auto keep = [&](const OnnxNode& n, const std::vector<std::string>& in) -> core::Error {
    for (const auto& name : in)
      if (!kept.count(name))
        return bad("node " + n.name + " reads " + name + ", not a graph tensor");
    if (n.out.size() != 1)
      return bad("node " + n.name + " has " + std::to_string(n.out.size()) + " outputs");
    kept.insert(n.out[0]);
    return {};
  };
  for (const OnnxNode& n : model.nodes) {
    std::string node;
    if (n.op == "Conv") {
      if (n.in.size() != 3) return bad("conv " + n.name + " without weights and bias");
      auto w = model.initializers.find(n.in[1]);
      auto b = model.initializers.find(n.in[2]);
      if (w == model.initializers.end() || b == model.initializers.end())
        return bad("conv " + n.name + " weights are not initializers");
      const auto& d = w->second.dims;
      // The number of dims is tested first, since the indexing here and below relies on four.
      if (d.size() != 4 || d[2] != d[3]) return bad("conv " + n.name + " kernel not square");
      // For dims 2,1,3,3 this is 18, so the weights must hold 72 bytes and the bias, one value per
      // filter, 8 bytes.
      const int64_t count = d[0] * d[1] * d[2] * d[3];
      if (w->second.dataType != 1 || b->second.dataType != 1 ||
          w->second.raw.size() != static_cast<size_t>(count) * 4 ||
          b->second.raw.size() != static_cast<size_t>(d[0]) * 4)
        return bad("conv " + n.name + " weights are not float32 of their shape");
      auto strides = ints(n, "strides", {1, 1});
      auto pads = ints(n, "pads", {0, 0, 0, 0});
      // The empty tests only avoid reading a first element that is not there; allEqual then
      // refuses the list. Past this check one stride and one pad stand for all sides, and both
      // first elements exist.
      if (!allEqual(strides, strides.empty() ? 0 : strides[0]) ||
          !allEqual(pads, pads.empty() ? 0 : pads[0]) || !allEqual(ints(n, "dilations", {1}), 1))
        return bad("conv " + n.name + " with uneven strides, pads or dilation");
      const OnnxAttribute* group = n.attribute("group");
      ZCHECK(keep(n, {n.in[0]}));
      // Positions are written as start and count. A first conv of 18 weights and 2 biases gives w
      // [0,18] and b [18,2], and the next one starts at 20.
      node = "{\"op\":\"conv\",\"in\":" + names({n.in[0]}) + ",\"out\":" + quoted(n.out[0]) +
             ",\"w\":[" + std::to_string(offset) + "," + std::to_string(count) + "],\"b\":[" +
             std::to_string(offset + count) + "," + std::to_string(d[0]) + "],\"shape\":[" +
             std::to_string(d[0]) + "," + std::to_string(d[1]) + "," + std::to_string(d[2]) + "," +
             std::to_string(d[3]) + "],\"stride\":" + std::to_string(strides[0]) +
             ",\"pad\":" + std::to_string(pads[0]) +
             ",\"group\":" + std::to_string(group ? group->i : 1) + "}";
      // Weights first, then bias, matching the positions just written.
      weights += w->second.raw;
      weights += b->second.raw;
      offset += count + d[0];
    } else if (n.op == "Relu" || n.op == "MaxPool" || n.op == "Resize" || n.op == "Add") {
      std::string op = "relu";
      // Only the first input goes into the graph; further inputs of a Resize are left out. A node
      // without inputs gets an empty name here instead of reading past the end of its list.
      std::vector<std::string> in{n.in.empty() ? std::string() : n.in[0]};
      if (n.op == "MaxPool") {
        const OnnxAttribute* ceil = n.attribute("ceil_mode");
        // Kernel and strides must be given, as their fallback is empty, while absent pads count as
        // zero.
        if (!allEqual(ints(n, "kernel_shape", {}), 2) || !allEqual(ints(n, "strides", {}), 2) ||
            !allEqual(ints(n, "pads", {0}), 0) || (ceil && ceil->i != 0))
          return bad("max-pool " + n.name + " is not 2x2 with stride 2");
        op = "maxpool2";
      } else if (n.op == "Resize") {
        const OnnxAttribute* mode = n.attribute("mode");
        if (!mode || mode->s != "nearest") return bad("resize " + n.name + " is not nearest");
        op = "upsample2";
      } else if (n.op == "Add") {
        if (n.in.size() != 2) return bad("add " + n.name + " without two inputs");
        in = n.in;
        op = "add";
      }
      ZCHECK(keep(n, in));
      node = "{\"op\":\"" + op + "\",\"in\":" + names(in) + ",\"out\":" + quoted(n.out[0]) + "}";
    } else {
      // The output stays out of the kept set, so a later graph node that reads it is refused.
      continue;  // output shaping and constants
    }
    nodes += (nodes.empty() ? "" : ",") + node;
  }

  // Heads: the outputs "<kind>_<stride>", each traced back through the dropped nodes to the
  // graph tensor it comes from.
  std::map<std::string, std::map<int, std::string>> heads;
  // Sorted, and gathered over all outputs. The head lists are built in this order, so their
  // positions match the strides list.
  std::set<int> strides;
  for (const auto& out : model.outputs) {
    // Splits at the last underscore, so a kind may contain underscores itself.
    size_t us = out.rfind('_');
    if (us == std::string::npos) return bad("output " + out + " is not <kind>_<stride>");
    std::string kind = out.substr(0, us);
    int stride = 0;
    for (char c : out.substr(us + 1)) {
      // Testing the value before the next digit is added keeps it at 1000009 or less, well within
      // an int.
      if (c < '0' || c > '9' || stride > 100000) return bad("output " + out + " stride");
      stride = stride * 10 + (c - '0');
    }
    std::string name = out;
    // Example: cls_8 leads to cls_8_pre and then to 7, which is kept. The hop limit ends a walk
    // through nodes that feed each other.
    for (int hops = 0; !kept.count(name); hops++) {
      auto p = producer.find(name);
      if (p == producer.end() || p->second->in.empty() || hops > 16)
        return bad("output " + out + " does not come from a graph tensor");
      // Follows the first input, which carries the data; a Reshape has its target shape second.
      name = p->second->in[0];
    }
    heads[kind][stride] = name;
    strides.insert(stride);
  }
  std::string headJson;
  for (const char* kind : {"cls", "obj", "bbox", "kps"}) {
    std::vector<std::string> list;
    for (int s : strides) {
      // Every kind needs an output for every stride seen, even a stride that came only from an
      // output of some other kind.
      auto it = heads[kind].find(s);
      if (it == heads[kind].end())
        return bad(std::string("no ") + kind + " output for stride " + std::to_string(s));
      list.push_back(it->second);
    }
    headJson += (headJson.empty() ? "" : ",") + quoted(kind) + ":" + names(list);
  }
  std::string strideJson;
  for (int s : strides) strideJson += (strideJson.empty() ? "" : ",") + std::to_string(s);

  FaceAssets a;
  a.graph = "{\"input\":" + quoted(input) + ",\"strides\":[" + strideJson + "],\"heads\":{" +
            headJson + "},\"nodes\":[" + nodes + "]}\n";
  a.weights = std::move(weights);
  return a;
}

}  // namespace zederez::faceassets

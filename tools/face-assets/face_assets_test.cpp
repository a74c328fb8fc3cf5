/*
 * Tests the face network conversion at three levels: the reader and converter called directly on
 * the published file, the built command-line tool run as a process, and the converter on a tiny
 * hand-made model. The shared assets folder supplies both the network file and the expected
 * outputs, so a change in the output format needs those assets renewed as well. The refusal cases
 * each start from a model that is known to convert, so that a refusal can be put down to the one
 * change made.
 */
#include <gtest/gtest.h>

#include <chrono>

#include "core/context.h"
#include "core/digest.h"
#include "core/files.h"
#include "core/process.h"
#include "onnx_reader.h"
#include "support/temp_dir.h"

namespace zederez::faceassets {
namespace {

// A missing file is recorded as a failure but does not stop the test, because a function that
// returns a value cannot use ASSERT. The caller goes on with an empty string.
std::string shared(const std::string& name) {
  auto bytes = core::readFile(std::string(ZEDEREZ_FACE_ASSETS_DIR) + "/" + name);
  EXPECT_TRUE(bytes.ok()) << name;
  return bytes.ok() ? *bytes : std::string();
}

const std::string kOnnx = "onnx/face_detection_yunet_2023mar.onnx";

TEST(FaceAssets, ConvertsThePublishedNetworkByteForByte) {
  const std::string onnx = shared(kOnnx);
  // Fatal, since comparing the outputs says nothing if the input is another file.
  ASSERT_EQ(core::sha256Hex(onnx), kFaceOnnxSha256);
  auto model = readOnnx(onnx);
  ASSERT_TRUE(model.ok()) << model.error().text();
  auto assets = convertFaceNetwork(*model);
  ASSERT_TRUE(assets.ok()) << assets.error().text();
  EXPECT_EQ(assets->graph, shared("face-graph.json"));
  // 212416 bytes are 53104 float32 values.
  EXPECT_EQ(assets->weights.size(), 212416u);
  EXPECT_TRUE(assets->weights == shared("face-weights.bin"));  // no dump of 200 KB on failure
}

TEST(FaceAssets, ToolChecksTheFileAndWritesBothAssets) {
  test::TempDir dir;
  auto ctx = core::Context::background();
  auto run = [&](const std::string& onnx, const std::string& out) {
    return core::runCapture(ctx, {.argv = {ZEDEREZ_FACE_ASSETS_TOOL, onnx, out}}, 1 << 16);
  };
  auto ok = run(std::string(ZEDEREZ_FACE_ASSETS_DIR) + "/" + kOnnx, dir.file("assets"));
  // Only says that the process could be run. How the tool itself ended is in the exit code,
  // checked next.
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(ok->status.code, 0) << ok->err;
  auto graph = core::readFile(dir.file("assets/face-graph.json"));
  auto weights = core::readFile(dir.file("assets/face-weights.bin"));
  ASSERT_TRUE(graph.ok());
  ASSERT_TRUE(weights.ok());
  // Digests are compared so that a failure prints two short strings instead of whole files.
  EXPECT_EQ(core::sha256Hex(*graph), core::sha256Hex(shared("face-graph.json")));
  EXPECT_EQ(core::sha256Hex(*weights), core::sha256Hex(shared("face-weights.bin")));

  // One weight changed: another file, refused before anything is written.
  std::string changed = shared(kOnnx);
  // Flipping one bit always changes the byte and keeps the file size, so the digest is what tells
  // the files apart.
  changed[changed.size() / 2] ^= 1;
  ASSERT_TRUE(core::writeFileAtomic(dir.file("changed.onnx"), changed, 0644).ok());
  auto refused = run(dir.file("changed.onnx"), dir.file("other"));
  ASSERT_TRUE(refused.ok());
  EXPECT_EQ(refused->status.code, 1);
  EXPECT_NE(refused->err.find("SHA-256"), std::string::npos) << refused->err;
  EXPECT_FALSE(core::exists(dir.file("other/face-graph.json")));

  auto usage = run("", "");
  ASSERT_TRUE(usage.ok());
  EXPECT_NE(usage->status.code, 0);
}

TEST(FaceAssets, ReaderRefusesTruncatedFiles) {
  const std::string onnx = shared(kOnnx);
  // The cuts run from one byte to all but the last byte, so lengths have to be checked right up to
  // the end of the input.
  for (size_t cut : {size_t{1}, size_t{40}, size_t{1000}, onnx.size() / 2, onnx.size() - 1}) {
    auto m = readOnnx(std::string_view(onnx).substr(0, cut));
    EXPECT_FALSE(m.ok()) << cut;
  }
  EXPECT_FALSE(readOnnx("").ok());                          // no graph
  EXPECT_FALSE(readOnnx("\x3a\xff\xff\xff\xff\x0f").ok());  // graph length past the end
}

// A tiny network: one conv, then the dropped output shaping, as outputs of three strides.
OnnxModel tiny() {
  OnnxModel m;
  // The weights are listed as inputs too, so the converter has to pick out "input" as the one name
  // without an initializer.
  m.inputs = {"input", "w", "b"};
  // Two filters of 1x3x3 make 18 floats, 72 bytes. Type 1 is float32.
  OnnxTensor w{{2, 1, 3, 3}, 1, std::string(2 * 9 * 4, '\1')};
  OnnxTensor b{{2}, 1, std::string(2 * 4, '\2')};
  m.initializers["w"] = w;
  m.initializers["b"] = b;
  OnnxNode conv{"Conv", "c0", {"input", "w", "b"}, {"7"}, {}};
  OnnxAttribute group;
  group.name = "group";
  group.i = 1;
  conv.attributes = {group};
  m.nodes.push_back(conv);
  for (const char* kind : {"cls", "obj", "bbox", "kps"}) {
    for (int s : {8, 16, 32}) {
      std::string out = std::string(kind) + "_" + std::to_string(s);
      // Each output sits two dropped nodes behind the conv: cls_8 comes from cls_8_pre, which
      // comes from 7.
      m.nodes.push_back({"Sigmoid", "s", {"7"}, {out + "_pre"}, {}});
      m.nodes.push_back({"Reshape", "r", {out + "_pre", "shape"}, {out}, {}});
      m.outputs.push_back(out);
    }
  }
  return m;
}

TEST(FaceAssets, ConverterRefusesWhatTheGraphCannotSay) {
  // The unchanged model must convert, or the refusals below would prove nothing.
  auto base = convertFaceNetwork(tiny());
  ASSERT_TRUE(base.ok()) << base.error().text();
  EXPECT_EQ(base->graph,
            R"({"input":"input","strides":[8,16,32],"heads":{"cls":["7","7","7"],)"
            R"("obj":["7","7","7"],"bbox":["7","7","7"],"kps":["7","7","7"]},"nodes":[)"
            R"({"op":"conv","in":["input"],"out":"7","w":[0,18],"b":[18,2],"shape":[2,1,3,3],)"
            R"("stride":1,"pad":0,"group":1}]})"
            "\n");
  // 18 weights and 2 biases, 4 bytes each.
  EXPECT_EQ(base->weights.size(), 20u * 4);

  struct Case {
    const char* name;
    void (*change)(OnnxModel&);
  } cases[] = {
      {"weights not float32", [](OnnxModel& m) { m.initializers["w"].dataType = 7; }},
      {"weights shorter than their shape",
       [](OnnxModel& m) { m.initializers["w"].raw.pop_back(); }},
      {"kernel not square",
       [](OnnxModel& m) {
         // The square check comes before the size check, so the data that no longer fits these
         // dims is not what gets it refused.
         m.initializers["w"].dims = {2, 1, 3, 1};
       }},
      {"a kept node reads a dropped one",
       [](OnnxModel& m) {
         // The Sigmoid that makes cls_8_pre is not kept, so its output is no graph tensor.
         m.nodes.push_back({"Relu", "r", {"cls_8_pre"}, {"9"}, {}});
       }},
      {"a stride without its bbox output",
       [](OnnxModel& m) {
         // The other kinds still have stride 16, so the converter looks for a bbox output there
         // and finds none.
         m.outputs.erase(std::find(m.outputs.begin(), m.outputs.end(), "bbox_16"));
       }},
      {"an output without a stride", [](OnnxModel& m) { m.outputs.push_back("cls"); }},
      {"max-pool of 3",
       [](OnnxModel& m) {
         OnnxAttribute k;
         k.name = "kernel_shape";
         k.ints = {3, 3};
         // Placed right after the conv, so its input 7 is already known and only the pooling
         // settings are at fault.
         m.nodes.insert(m.nodes.begin() + 1, {"MaxPool", "p", {"7"}, {"8"}, {k}});
       }},
  };
  for (const Case& c : cases) {
    // A fresh model for each case, so changes do not add up.
    OnnxModel m = tiny();
    c.change(m);
    EXPECT_FALSE(convertFaceNetwork(m).ok()) << c.name;
  }
}

}  // namespace
}  // namespace zederez::faceassets

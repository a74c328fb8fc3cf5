/*
 * Checks the face network from its embedded assets down to single convolutions, along with its
 * reusable tensor buffers and its worker threads. The operation tests write a small JSON graph
 * with the string helpers, load it with a block of floats and run it on a tensor from a counting
 * allocator, whose set of live slots then shows what the run gave back. Convolutions are compared
 * three ways: the fast path, the plain path and a double-precision reference. The buffer tests
 * compare data pointers and differences of the allocation counter, and the pool test drains the
 * shared pool first, since earlier tests may have left sets in it.
 */
#include "vision/face_model.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <deque>
#include <mutex>
#include <random>
#include <set>
#include <thread>

#include "face_testdata.h"
#include "vision/camera_context.h"
#include "vision/face_blurring.h"
#include "vision/face_buffers.h"
#include "vision/face_detect.h"

namespace zederez::vision {
namespace {

std::string bytesOf(const std::vector<float>& v) {
  // Four bytes per float in the machine's own byte order. An empty vector skips the copy, as its
  // data pointer may be null.
  std::string s(v.size() * 4, '\0');
  if (!v.empty()) std::memcpy(s.data(), v.data(), s.size());
  return s;
}

// Plain vectors, with a record of which tensors are still out.
class CountingAlloc final : public FaceAllocator {
 public:
  core::Result<FaceTensor> tensor(int c, int h, int w) override {
    // Lists are appended and never removed, so a slot number is never handed out twice and a
    // second recycle of the same slot is caught. Growing the deque at its end does not move the
    // vectors already in it, so earlier data pointers stay valid.
    lists_.push_back(std::vector<float>(static_cast<size_t>(c) * h * w, 0.0f));
    FaceTensor t{c, h, w, lists_.back().data(), lists_.size() - 1};
    live_.insert(t.slot);
    return t;
  }
  void recycle(const FaceTensor& t) override {
    // Only the slot is forgotten; the floats stay allocated until the allocator dies. erase
    // returns 0 for a slot that is not out, which fails the test.
    EXPECT_TRUE(live_.erase(t.slot)) << "recycled twice or foreign: " << t.slot;
  }
  const std::set<size_t>& live() const { return live_; }

 private:
  std::deque<std::vector<float>> lists_;
  std::set<size_t> live_;
};

struct Graph {
  std::string json;
  std::vector<float> weights;
};

std::shared_ptr<const FaceModel> mustLoad(const Graph& g, int threads = 4) {
  auto m = loadFaceModel(g.json, bytesOf(g.weights), threads);
  // A failed load is recorded with EXPECT, because ASSERT cannot be used in a function that
  // returns a value. Callers get null then and must check the pointer before they use it.
  EXPECT_TRUE(m.ok()) << g.json;
  return m.ok() ? *m : nullptr;
}

// A graph of the given nodes whose heads are all `head`.
std::string graphJson(const std::string& nodes, const std::string& head) {
  // One stride goes with exactly one name per head, so the same output can serve as cls, obj and
  // bbox. There is no kps head here.
  return R"({"input":"x","strides":[1],"heads":{"cls":[")" + head + R"("],"obj":[")" + head +
         R"("],"bbox":[")" + head + R"("]},"nodes":[)" + nodes + "]}";
}

std::string convNode(const std::string& in, const std::string& out, int64_t woff, int o, int inPer,
                     int k, int stride, int pad, int group) {
  // Offsets and counts are in floats, not bytes, and the biases follow the weights directly. With
  // o = 1, inPer = 1, k = 3 and woff = 0 this gives "w":[0,9] and "b":[9,1], so the block needs 10
  // floats.
  int64_t wn = static_cast<int64_t>(o) * inPer * k * k;
  return R"({"op":"conv","in":[")" + in + R"("],"out":")" + out + R"(","w":[)" +
         std::to_string(woff) + "," + std::to_string(wn) + R"(],"b":[)" +
         std::to_string(woff + wn) + "," + std::to_string(o) + R"(],"shape":[)" +
         std::to_string(o) + "," + std::to_string(inPer) + "," + std::to_string(k) + "," +
         std::to_string(k) + R"(],"stride":)" + std::to_string(stride) + R"(,"pad":)" +
         std::to_string(pad) + R"(,"group":)" + std::to_string(group) + "}";
}

std::string simpleNode(const std::string& op, const std::vector<std::string>& in,
                       const std::string& out) {
  std::string s = R"({"op":")" + op + R"(","in":[)";
  // The comma goes before each name but the first, so an empty list of inputs still gives valid
  // JSON.
  for (size_t i = 0; i < in.size(); i++) s += (i ? ",\"" : "\"") + in[i] + "\"";
  return s + R"(],"out":")" + out + "\"}";
}

// Takes a plain function pointer, so only lambdas without captures fit. The tensor stays live in
// the allocator, and tests that look at live() must count it.
FaceTensor filled(CountingAlloc& a, int c, int h, int w, float (*f)(int, int, int)) {
  FaceTensor t = *a.tensor(c, h, w);
  for (int ch = 0; ch < c; ch++)
    for (int y = 0; y < h; y++)
      for (int x = 0; x < w; x++) t.plane(ch)[y * w + x] = f(ch, y, x);
  return t;
}

// ---- the embedded model ----

TEST(FaceModel, EmbeddedAssetsAreTheSharedOnesAndLoad) {
  EXPECT_EQ(embeddedFaceGraph(), test::faceAsset("face-graph.json"));
  EXPECT_EQ(embeddedFaceWeights(), test::faceAsset("face-weights.bin"));
  const auto& model = embeddedFaceModel();
  ASSERT_TRUE(model.ok());
  EXPECT_EQ(&model, &embeddedFaceModel());  // loaded once
  const FaceModel& m = **model;
  EXPECT_EQ(m.nodes.size(), 76u);
  EXPECT_EQ(m.weights.size(), 53104u);
  EXPECT_EQ(m.strides, (std::vector<int>{8, 16, 32}));
  // Head outputs are never recycled; an inner tensor's last reader is the node after it.
  EXPECT_EQ(m.lastUse.at("262"), m.nodes.size());
  EXPECT_EQ(m.lastUse.at("268"), m.nodes.size());
  EXPECT_EQ(m.lastUse.at("419"), 1u);
  // "214" is read by a max-pool and, much later, by the top-down add: the add wins.
  size_t add = 0;
  while (add < m.nodes.size() && m.nodes[add].out != "252") add++;
  ASSERT_LT(add, m.nodes.size());
  EXPECT_EQ(m.nodes[add].op, "add");
  EXPECT_EQ(m.lastUse.at("214"), add);
}

TEST(FaceModel, HopperHeadsMatchTheReference) {
  const auto& model = embeddedFaceModel();
  ASSERT_TRUE(model.ok());
  RGBAImage img = test::hopperImage();
  ASSERT_EQ(img.width(), 128);
  auto set = takeFaceBuffers();
  FaceTensor input = *set->tensor(3, 128, 128);
  for (int y = 0; y < 128; y++) {
    for (int x = 0; x < 128; x++) {
      const uint8_t* p = img.at(x, y);
      // The values go in as raw 0..255 numbers, without scaling or mean subtraction.
      for (int c = 0; c < 3; c++) input.plane(c)[y * 128 + x] = p[2 - c];  // B, G, R
    }
  }
  auto heads = runAlloc(**model, input, *set);
  ASSERT_TRUE(heads.ok());
  std::vector<float> ref = test::hopperHeads();
  // Strides 8, 16 and 32 on a 128 x 128 image give 16 x 16 + 8 x 8 + 4 x 4 = 336 cells, and 336
  // cells with 16 numbers each over the four kinds of head make 5376.
  ASSERT_EQ(ref.size(), 5376u);
  // The reference is one flat list: kind by kind in the order of the loop below, and within a kind
  // in the order of the model's head names. pos carries on from head to head, so changing either
  // order shifts each later comparison.
  size_t pos = 0;
  for (const char* kind : {"cls", "obj", "bbox", "kps"}) {
    for (const std::string& name : (*model)->heads.at(kind)) {
      ASSERT_TRUE(heads->count(name)) << name;
      const FaceTensor& t = heads->at(name);
      // Has to stop the test rather than just record a failure, since the loop below would read
      // past the end of ref.
      ASSERT_LE(pos + t.size(), ref.size());
      double worst = 0;
      for (size_t i = 0; i < t.size(); i++)
        worst = std::max(worst, std::abs(static_cast<double>(t.d[i]) - ref[pos + i]));
      EXPECT_LT(worst, 1e-4) << kind << " " << name;
      pos += t.size();
    }
  }
  EXPECT_EQ(pos, ref.size());
  // Only the input and the twelve heads are left; every other list is free again.
  EXPECT_EQ(heads->size(), 13u);
  // Lists in use are the total minus the free ones: 4 kinds x 3 strides = 12 heads, plus the
  // input.
  EXPECT_EQ(set->lists() - set->freeLists(), 13u);
  releaseFaceBuffers(std::move(set));
}

// ---- corrupt assets ----

struct Corruption {
  const char* name;
  const char* from;  // replaced once in the graph ("" leaves it alone)
  const char* to;
  // Dropping 1 byte leaves a length that is no multiple of 4. Dropping 4 leaves 53103 whole
  // floats, one too few for the bias slice [53094,10], which ends at 53104.
  size_t cutWeights;  // bytes dropped from the weight block
};

TEST(FaceModel, CorruptAssetsMakeEveryRequestUnavailable) {
  const std::string graph = test::faceAsset("face-graph.json");
  const std::string weights = test::faceAsset("face-weights.bin");
  // The lambda turns a failed encode into an empty string, so that the ASSERT after it, in the
  // void test body, can stop the test.
  const std::string frame = [] {
    auto j = encodeJPEG(test::hopperImage(), 95);
    return j.ok() ? *j : std::string();
  }();
  ASSERT_FALSE(frame.empty());
  // Each entry breaks one rule and leaves the rest of the graph as it was. For example, shape
  // [16,3,3,3] needs 16 * 3 * 3 * 3 = 432 weights, so 431 must fail; 16 outputs do not divide into
  // 3 groups; and biases at 53095 + 10 end at 53105, one past the 53104 floats in the block.
  const Corruption cases[] = {
      {"weights not a multiple of 4", "", "", 1},
      {"weights shorter than the last bias", "", "", 4},
      {"conv weight count differs from its shape", R"("w":[0,432])", R"("w":[0,431])", 0},
      {"bias count differs from the outputs", R"("b":[432,16])", R"("b":[432,15])", 0},
      {"two cls names for three strides", R"("cls":["258","260","262"])", R"("cls":["258","260"])",
       0},
      {"two bbox names for three strides", R"("bbox":["264","266","268"])",
       R"("bbox":["264","266"])", 0},
      {"obj head missing", R"("obj":["270","272","274"],)", "", 0},
      {"group zero", R"("group":1})", R"("group":0})", 0},
      {"outputs not divisible by group", R"("shape":[16,1,3,3],"stride":1,"pad":1,"group":16)",
       R"("shape":[16,1,3,3],"stride":1,"pad":1,"group":3)", 0},
      {"stride zero", R"("stride":2)", R"("stride":0)", 0},
      {"biases past the block", R"("b":[53094,10])", R"("b":[53095,10])", 0},
      {"not JSON", R"({"input")", R"({"input)", 0},
      {"shape with a wrong type", R"("shape":[16,3,3,3])", R"("shape":[16,"3",3,3])", 0},
  };
  for (const Corruption& c : cases) {
    SCOPED_TRACE(c.name);
    std::string g = graph;
    if (*c.from) {
      size_t at = g.find(c.from);
      // Without this check, a change in the graph's text would turn the case into a load of the
      // intact graph.
      ASSERT_NE(at, std::string::npos);
      g.replace(at, std::strlen(c.from), c.to);
    }
    std::string w = weights.substr(0, weights.size() - c.cutWeights);
    auto model = loadFaceModel(g, w, 2);
    ASSERT_FALSE(model.ok());
    EXPECT_TRUE(core::is(model.error(), kFaceBlurringUnavailable));
    EXPECT_EQ(model.error().text(), "Face blurring unavailable");

    // The detector is built from the failed load itself, so the load error has to come out of each
    // later request.
    FaceDetector detector(model);
    // Asked twice, so that the error is seen to persist after the first request has reported it.
    for (int i = 0; i < 2; i++) {
      auto out = detector.blurFacesFrame(frame);
      ASSERT_FALSE(out.ok());
      EXPECT_TRUE(core::is(out.error(), kFaceBlurringUnavailable));
    }
    CameraContext ctx;
    ctx.Version = 3;
    ctx.Visibility = "entire";
    ctx.BlurFaces = true;
    // The same error must come through the camera path: when blurring is requested but
    // unavailable, the caller gets a failure and no frame.
    auto framed = contextFrame(frame, ctx, detector);
    ASSERT_FALSE(framed.ok());
    EXPECT_TRUE(core::is(framed.error(), kFaceBlurringUnavailable));
  }
}

TEST(FaceModel, UnknownOperationFailsTheRunNotTheLoad) {
  std::string g = test::faceAsset("face-graph.json");
  size_t at = g.find(R"("op":"relu")");
  ASSERT_NE(at, std::string::npos);
  // 11 is the length of "op":"relu" with its quotes. Only the first relu in the graph is renamed.
  g.replace(at, 11, R"("op":"gelu")");
  auto model = loadFaceModel(g, test::faceAsset("face-weights.bin"), 2);
  ASSERT_TRUE(model.ok());
  CountingAlloc alloc;
  FaceTensor in = *alloc.tensor(3, 64, 64);
  auto heads = runAlloc(**model, in, alloc);
  ASSERT_FALSE(heads.ok());
  EXPECT_TRUE(core::is(heads.error(), kFaceBlurringUnavailable));
  EXPECT_EQ(alloc.live(), std::set<size_t>{in.slot});  // what the failed run made is given back
}

// ---- operations ----

TEST(FaceModel, StridedConvolutionPadsWithZeros) {
  // 3x3, stride 2, pad 1 on 64 x 64 ones: 32 x 32; a corner sees 2 x 2 inputs, the rest 3 x 3.
  Graph g{graphJson(convNode("x", "y", 0, 1, 1, 3, 2, 1, 1), "y"),
          {1, 1, 1, 1, 1, 1, 1, 1, 1, 0.5f}};
  auto m = mustLoad(g);
  ASSERT_TRUE(m);
  CountingAlloc alloc;
  FaceTensor in = filled(alloc, 1, 64, 64, [](int, int, int) { return 1.0f; });
  auto out = runAlloc(*m, in, alloc);
  ASSERT_TRUE(out.ok());
  const FaceTensor& y = out->at("y");
  // (64 + 2 * 1 - 3) / 2 + 1 = 31 + 1 = 32, with the division rounding down.
  ASSERT_EQ(y.h, 32);
  ASSERT_EQ(y.w, 32);
  // Four ones under the kernel plus the bias of 0.5.
  EXPECT_FLOAT_EQ(y.at(0, 0, 0), 4.5f);
  // On the top edge, away from the corners, the kernel covers 2 rows x 3 columns: 6 + 0.5.
  EXPECT_FLOAT_EQ(y.at(0, 0, 5), 6.5f);
  EXPECT_FLOAT_EQ(y.at(0, 5, 5), 9.5f);
  EXPECT_FLOAT_EQ(y.at(0, 31, 31), 9.5f);  // input rows 61..63 all inside
}

TEST(FaceModel, ReluMaxpoolUpsampleAndAdd) {
  // x (1 x 7 x 7, value y*7+x-20) -> relu r -> maxpool2 p (3 x 3) -> upsample2 u (6 x 6);
  // maxpool2 r -> q; add p + q -> s.
  std::string nodes = simpleNode("relu", {"x"}, "r") + "," + simpleNode("maxpool2", {"r"}, "p") +
                      "," + simpleNode("upsample2", {"p"}, "u") + "," +
                      simpleNode("maxpool2", {"r"}, "q") + "," + simpleNode("add", {"p", "q"}, "s");
  // Two strides allow two names per head, which makes both u and s outputs of one run. No node has
  // weights, so the block is empty.
  auto m = mustLoad({R"({"input":"x","strides":[1,1],"heads":{"cls":["u","s"],"obj":["u","s"],)"
                     R"("bbox":["u","s"]},"nodes":[)" +
                         nodes + "]}",
                     {}});
  ASSERT_TRUE(m);
  CountingAlloc alloc;
  FaceTensor in =
      filled(alloc, 1, 7, 7, [](int, int y, int x) { return static_cast<float>(y * 7 + x - 20); });
  // r is read by both max-pools and p by the upsample and the add, so neither may be recycled
  // after its first reader.
  auto out = runAlloc(*m, in, alloc);
  ASSERT_TRUE(out.ok());
  const FaceTensor& u = out->at("u");
  // Pooling 7 x 7 drops the odd last row and column and gives 3 x 3, which the upsample doubles to
  // 6 x 6.
  ASSERT_EQ(u.h, 6);
  ASSERT_EQ(u.w, 6);
  // p(y, x) = max over rows 2y..2y+1, columns 2x..2x+1 = (2y+1)*7 + 2x+1 - 20, clamped at 0.
  for (int y = 0; y < 6; y++) {
    for (int x = 0; x < 6; x++) {
      // Values grow along both axes, so the maximum of a 2 x 2 window is its lower right number.
      // The integer division repeats each p twice in both directions: y = 3, x = 5 reads p(1, 2) =
      // 3 * 7 + 5 - 20 = 6.
      float p = std::max(0.0f, static_cast<float>((2 * (y / 2) + 1) * 7 + 2 * (x / 2) + 1 - 20));
      EXPECT_EQ(u.at(0, y, x), p) << y << "," << x;
    }
  }
  const FaceTensor& s = out->at("s");
  ASSERT_EQ(s.h, 3);
  EXPECT_EQ(s.at(0, 0, 0), 0.0f);  // 8 - 20 < 0: relu zero, twice
  EXPECT_EQ(s.at(0, 1, 2), 2.0f * (3 * 7 + 5 - 20));
  EXPECT_EQ(s.at(0, 2, 2), 2.0f * (5 * 7 + 5 - 20));
  // Intermediates r, p, q are recycled; left: the input and the heads.
  std::set<std::string> names;
  for (const auto& [name, t] : *out) names.insert(name);
  EXPECT_EQ(names, (std::set<std::string>{"x", "u", "s"}));
  EXPECT_EQ(alloc.live(), (std::set<size_t>{in.slot, u.slot, s.slot}));
}

TEST(FaceModel, RunFailures) {
  // These graphs all load; the fault shows only once tensors meet the nodes. On the 6 x 6 input, p
  // is 3 x 3 and cannot be added to x, the one input channel does not match the 2 the convolution
  // wants, and an 11 x 11 kernel exceeds 6 + 2 = 8.
  struct Case {
    const char* name;
    std::string nodes;
  } cases[] = {
      {"add of different sizes",
       simpleNode("maxpool2", {"x"}, "p") + "," + simpleNode("add", {"x", "p"}, "y")},
      {"missing input", simpleNode("relu", {"nowhere"}, "y")},
      {"add with one input", simpleNode("add", {"x"}, "y")},
      {"relu with two inputs", simpleNode("relu", {"x", "x"}, "y")},
      {"channels differ from the convolution's", convNode("x", "y", 0, 1, 2, 1, 1, 0, 1)},
      {"kernel larger than the padded input", convNode("x", "y", 0, 1, 1, 11, 1, 1, 1)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // 200 floats cover the largest case, 11 * 11 weights + 1 bias = 122, so the load cannot fail
    // for lack of weights.
    auto m = mustLoad({graphJson(c.nodes, "y"), std::vector<float>(200, 0.25f)});
    ASSERT_TRUE(m);
    CountingAlloc alloc;
    FaceTensor in = filled(alloc, 1, 6, 6, [](int, int, int) { return 1.0f; });
    auto out = runAlloc(*m, in, alloc);
    ASSERT_FALSE(out.ok());
    EXPECT_TRUE(core::is(out.error(), kFaceBlurringUnavailable));
    // Also holds where an earlier node had succeeded: the p of the first case must be given back.
    // The input stays out, as it belongs to the caller.
    EXPECT_EQ(alloc.live(), std::set<size_t>{in.slot});
  }
}

// The convolution straight from its definition, in double precision.
std::vector<double> referenceConv(const FaceTensor& in, const std::vector<float>& w, int o,
                                  int inPer, int k, int stride, int pad, int group, int oh,
                                  int ow) {
  std::vector<double> out(static_cast<size_t>(o) * oh * ow);
  const size_t nw = static_cast<size_t>(o) * inPer * k * k;
  for (int oc = 0; oc < o; oc++) {
    // Outputs are split evenly over the groups. With o = 6 and group = 3 there are 2 outputs per
    // group, so output 5 reads group 2, whose input channels start at 2 * inPer.
    int g = oc / (o / group);
    for (int r = 0; r < oh; r++) {
      for (int c = 0; c < ow; c++) {
        // Biases follow the nw weights, one per output, as convNode lays them out.
        double acc = w[nw + oc];
        for (int i = 0; i < inPer; i++)
          for (int y = 0; y < k; y++)
            for (int x = 0; x < k; x++) {
              int iy = r * stride + y - pad, ix = c * stride + x - pad;
              // Skipping a position outside the input is the same as padding with zeros.
              if (iy < 0 || iy >= in.h || ix < 0 || ix >= in.w) continue;
              acc +=
                  static_cast<double>(w[((static_cast<size_t>(oc) * inPer + i) * k + y) * k + x]) *
                  in.at(g * inPer + i, iy, ix);
            }
        out[(static_cast<size_t>(oc) * oh + r) * ow + c] = acc;
      }
    }
  }
  return out;
}

TEST(FaceModel, FastConvolutionsAgreeWithThePlainOneOnOddShapes) {
  struct Shape {
    const char* name;
    // In each row inPer * group must equal c, and o must be a multiple of group. Some rows reach
    // the edges of the arithmetic: with pad 3 and k 3, output row 0 covers input rows -3..-1 only,
    // so it is just the bias.
    int c, h, w, o, inPer, k, stride, pad, group;
  } shapes[] = {
      {"1x1, outputs not a multiple of the block", 5, 13, 11, 7, 5, 1, 1, 0, 1},
      {"1x1, fewer outputs than a block", 9, 3, 37, 3, 9, 1, 1, 0, 1},
      {"1x1 with padding", 4, 5, 6, 5, 4, 1, 1, 1, 1},
      {"1x1 with stride 2", 6, 9, 17, 8, 6, 1, 2, 0, 1},
      {"3x3 stride 2 pad 1, the first layer", 3, 17, 23, 16, 3, 3, 2, 1, 1},
      {"5x5 stride 3 pad 2", 2, 19, 21, 6, 2, 5, 3, 2, 1},
      {"depthwise 3x3", 9, 5, 37, 9, 1, 3, 1, 1, 9},
      {"depthwise 5x5 pad 2 on a thin input", 4, 2, 3, 4, 1, 5, 1, 2, 4},
      {"depthwise with two outputs per channel", 3, 7, 9, 6, 1, 3, 1, 1, 3},
      {"depthwise stride 2", 5, 11, 13, 5, 1, 3, 2, 1, 5},
      {"grouped, two inputs per group", 6, 8, 10, 9, 2, 3, 1, 1, 3},
      {"padding wider than the kernel", 2, 4, 4, 3, 2, 3, 1, 3, 1},
  };
  // The fixed seed makes a failing shape fail again with the same numbers.
  std::mt19937 rng(20240601);
  std::uniform_real_distribution<float> u(-1, 1);
  for (const Shape& s : shapes) {
    SCOPED_TRACE(s.name);
    const int nw = s.o * s.inPer * s.k * s.k;
    std::vector<float> w(nw + s.o);
    // The first draw sets about one value in ten to zero (0.2 of a range of 2); otherwise a second
    // draw gives the value. Biases are drawn the same way.
    for (auto& v : w) v = u(rng) < -0.8f ? 0.0f : u(rng);  // some zero weights to skip
    auto m = mustLoad(
        {graphJson(convNode("x", "y", 0, s.o, s.inPer, s.k, s.stride, s.pad, s.group), "y"), w});
    ASSERT_TRUE(m);
    CountingAlloc alloc;
    FaceTensor in = *alloc.tensor(s.c, s.h, s.w);
    for (size_t i = 0; i < in.size(); i++) in.d[i] = u(rng) * 4;
    // Both versions are called directly on the same node and input, without the graph runner, so a
    // difference can only come from the convolution code.
    auto fast = convAlloc(*m, in, alloc, m->nodes[0]);
    auto plain = convAllocPlain(*m, in, alloc, m->nodes[0]);
    ASSERT_TRUE(fast.ok());
    ASSERT_TRUE(plain.ok());
    // The division rounds down, so a last partial step is dropped: h = 17, k = 3, stride 2, pad 1
    // gives 16 / 2 + 1 = 9 rows.
    const int oh = (s.h + 2 * s.pad - s.k) / s.stride + 1;
    const int ow = (s.w + 2 * s.pad - s.k) / s.stride + 1;
    ASSERT_EQ(fast->h, oh);
    ASSERT_EQ(fast->w, ow);
    ASSERT_EQ(fast->c, s.o);
    std::vector<double> ref =
        referenceConv(in, w, s.o, s.inPer, s.k, s.stride, s.pad, s.group, oh, ow);
    for (size_t i = 0; i < ref.size(); i++) {
      // The 1 + |ref| factor keeps the tolerance from vanishing near zero and lets it grow with
      // large sums. The two float versions must agree ten times closer with each other than the
      // plain one does with the reference.
      ASSERT_NEAR(fast->d[i], plain->d[i], 1e-5 * (1 + std::abs(ref[i]))) << "at " << i;
      ASSERT_NEAR(plain->d[i], ref[i], 1e-4 * (1 + std::abs(ref[i]))) << "at " << i;
    }
    // Followed by a relu in a graph, the convolution computes the relu itself.
    auto fused =
        mustLoad({graphJson(convNode("x", "c", 0, s.o, s.inPer, s.k, s.stride, s.pad, s.group) +
                                "," + simpleNode("relu", {"c"}, "y"),
                            "y"),
                  w});
    ASSERT_TRUE(fused);
    // Runs on the same input and weights, so the reference still applies once its negative values
    // are clamped to 0.
    auto run = runAlloc(*fused, in, alloc);
    ASSERT_TRUE(run.ok());
    EXPECT_EQ(run->size(), 2u);  // "c" is gone
    const FaceTensor& y = run->at("y");
    for (size_t i = 0; i < ref.size(); i++)
      ASSERT_NEAR(y.d[i], std::max(0.0, ref[i]), 1e-4 * (1 + std::abs(ref[i]))) << "at " << i;
  }
}

// ---- buffers ----

TEST(FaceBuffers, TakesTheSmallestFittingFreeListAndZeroesIt) {
  FaceBuffers set;
  FaceTensor big = *set.tensor(1, 10, 10);  // 100
  FaceTensor small = *set.tensor(1, 5, 5);  // 25
  FaceTensor mid = *set.tensor(1, 7, 7);    // 49
  FaceTensor mid2 = *set.tensor(1, 7, 7);   // 49
  // Leaves a mark in each list, so that a reused one shows whether it was zeroed.
  big.d[0] = small.d[0] = mid.d[3] = mid2.d[0] = 7;
  // The order matters: mid goes back before mid2, which decides between the two lists of 49 below.
  set.recycle(big);
  set.recycle(mid);
  set.recycle(small);
  set.recycle(mid2);
  // The counter is not tied to this set, so only its change from here on is checked.
  const uint64_t before = faceBufferAllocations();
  FaceTensor t = *set.tensor(1, 6, 6);  // 36: the 49s fit best; the first freed wins
  EXPECT_EQ(t.d, mid.d);
  EXPECT_EQ(t.d[3], 0.0f);
  EXPECT_EQ(set.tensor(2, 5, 5)->d, big.d);  // 50 numbers: the 49 left is too small
  // The 25 and the second 49 are both free now, and 20 numbers take the smaller.
  FaceTensor u = *set.tensor(1, 4, 5);       // 20: only the 25 is left below 100
  EXPECT_EQ(u.d, small.d);
  EXPECT_EQ(faceBufferAllocations(), before);
  // Only the second 49 is free, so a fifth list is made.
  FaceTensor v = *set.tensor(1, 1, 101);  // nothing fits
  EXPECT_EQ(faceBufferAllocations(), before + 1);
  EXPECT_EQ(set.lists(), 5u);
  (void)v;
}

TEST(FaceBuffers, ARepeatedRunGetsItsListsBackAndAllocatesNothing) {
  // Smallest fit alone would fail here on the second run: with every list free at the start, the
  // second request (6) takes the 6-list, the third the 10-list, and the last (10) finds none.
  FaceBuffers set;
  auto run = [&set] {
    FaceTensor a = *set.tensor(1, 1, 10);
    set.recycle(a);
    FaceTensor b = *set.tensor(1, 1, 6);
    // First run: a and b both used the 10-list, so c needs a new 6-list. Once b is back, d takes
    // the 10-list again, and two lists are enough.
    FaceTensor c = *set.tensor(1, 1, 6);
    set.recycle(b);
    FaceTensor d = *set.tensor(1, 1, 10);
    // The previous run left a 1 at this place, so a list that comes back must be zeroed here too.
    EXPECT_EQ(d.d[9], 0.0f);
    d.d[9] = 1;
    (void)c;
    // c and d are still out, and reset has to take them back: the next run could not get by
    // without new lists otherwise.
    set.reset();
  };
  run();
  const uint64_t first = faceBufferAllocations();
  EXPECT_EQ(set.lists(), 2u);
  for (int i = 0; i < 3; i++) run();
  EXPECT_EQ(faceBufferAllocations(), first);
  EXPECT_EQ(set.lists(), 2u);
  // Another sequence falls back to the smallest fit.
  FaceTensor e = *set.tensor(1, 1, 5);
  EXPECT_EQ(set.lists(), 2u);
  FaceTensor f = *set.tensor(1, 1, 9);
  EXPECT_NE(e.d, f.d);
  EXPECT_EQ(set.lists(), 2u);
}

TEST(FaceBuffers, PoolKeepsAtMostTwoSetsOfAtMost128MiB) {
  while (faceBufferPoolSize() > 0) (void)takeFaceBuffers();  // start from an empty pool
  // The three sets are held at the same time, so the pool cannot hand out one of them twice.
  std::vector<std::unique_ptr<FaceBuffers>> sets;
  for (int i = 0; i < 3; i++) {
    sets.push_back(takeFaceBuffers());
    (void)sets.back()->tensor(1, 1, 1000);
  }
  // The third release finds the pool full, and that set is dropped.
  for (auto& s : sets) releaseFaceBuffers(std::move(s));
  EXPECT_EQ(faceBufferPoolSize(), 2u);
  auto again = takeFaceBuffers();
  EXPECT_EQ(again->freeLists(), again->lists());  // released sets come back all free
  EXPECT_EQ(again->lists(), 1u);
  releaseFaceBuffers(std::move(again));

  while (faceBufferPoolSize() > 0) (void)takeFaceBuffers();
  // Made directly instead of taken from the pool, so its size is exactly what is requested here:
  // 33,554,432 floats of 4 bytes.
  auto exact = std::make_unique<FaceBuffers>();
  ASSERT_TRUE(exact->tensor(1, 1, 134'217'728 / 4).ok());  // exactly 128 MiB: kept
  releaseFaceBuffers(std::move(exact));
  EXPECT_EQ(faceBufferPoolSize(), 1u);
  auto over = std::make_unique<FaceBuffers>();
  ASSERT_TRUE(over->tensor(1, 1, 134'217'728 / 4).ok());
  ASSERT_TRUE(over->tensor(1, 1, 1).ok());  // one number more: dropped
  releaseFaceBuffers(std::move(over));
  // The one set left is the exact one from before.
  EXPECT_EQ(faceBufferPoolSize(), 1u);
  while (faceBufferPoolSize() > 0) (void)takeFaceBuffers();
}

// ---- workers ----

TEST(FaceWorkers, SplitsIntoContiguousPartsCoveringTheRangeOnce) {
  FaceWorkers workers(4);
  for (int64_t n : {int64_t{1}, int64_t{3}, int64_t{4}, int64_t{10}, int64_t{1001}}) {
    std::mutex mu;
    std::vector<std::pair<int64_t, int64_t>> parts;
    std::set<std::thread::id> threads;
    workers.parallel(n, [&](int64_t from, int64_t to) {
      // The callback runs on several threads at once, so the shared containers need the lock.
      std::lock_guard<std::mutex> lock(mu);
      parts.emplace_back(from, to);
      threads.insert(std::this_thread::get_id());
    });
    // Parts arrive in whatever order the threads run; sorted by start, they can be checked for
    // gaps and overlaps.
    std::sort(parts.begin(), parts.end());
    const int64_t want = std::min<int64_t>(n, 4);
    // The chunk is n / want rounded up, and the last part takes what is left: n = 10 gives chunk 3
    // and the parts 0-3, 3-6, 6-9 and 9-10. Rounding up can leave fewer parts than threads, so the
    // count is derived from the chunk.
    const int64_t chunk = (n + want - 1) / want;
    ASSERT_EQ(static_cast<int64_t>(parts.size()), (n + chunk - 1) / chunk) << n;
    int64_t next = 0;
    for (auto [from, to] : parts) {
      EXPECT_EQ(from, next);
      EXPECT_EQ(to, std::min(from + chunk, n));
      next = to;
    }
    EXPECT_EQ(next, n);
  }
  // With one thread the whole range must run as one part on the calling thread, which is why ran
  // needs no lock.
  workers.setThreads(1);
  std::thread::id ran;
  workers.parallel(50, [&](int64_t from, int64_t to) {
    EXPECT_EQ(from, 0);
    EXPECT_EQ(to, 50);
    ran = std::this_thread::get_id();
  });
  EXPECT_EQ(ran, std::this_thread::get_id());
  workers.parallel(0, [](int64_t, int64_t) { ADD_FAILURE() << "nothing to run"; });
}

TEST(FaceWorkers, ManyCallersAtOnceEachGetTheirWholeRange) {
  FaceWorkers workers(3);
  std::vector<std::thread> callers;
  std::atomic<int64_t> bad{0};
  for (int t = 0; t < 6; t++) {
    callers.emplace_back([&] {
      for (int round = 0; round < 200; round++) {
        // sum lives on the caller's stack and is captured by reference, so parallel may return
        // only after the last part has finished. An early return would give a wrong sum or a write
        // to a dead variable.
        std::atomic<int64_t> sum{0};
        workers.parallel(97, [&](int64_t from, int64_t to) {
          for (int64_t i = from; i < to; i++) sum += i;
        });
        // The numbers 0..96 add up to 4656, so a part that is lost, run twice or mixed up with
        // another caller's range shows in the sum. Failures are counted here and checked once,
        // after the threads have joined.
        if (sum != 97 * 96 / 2) bad++;
      }
    });
  }
  for (auto& c : callers) c.join();
  EXPECT_EQ(bad, 0);
}

}  // namespace
}  // namespace zederez::vision

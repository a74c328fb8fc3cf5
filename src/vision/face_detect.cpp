/*
 * Finds faces in an image with the embedded network and hides them under coarse colour blocks,
 * either in a decoded image or in a whole JPEG. A picture is shrunk and zero-padded into a tensor,
 * the network runs on it, and each detection level is decoded into boxes in unpadded, full-size
 * coordinates. Overlapping boxes are thinned by score before they become pixel rectangles. Those
 * rectangles are widened and pixelated only after detection has finished, so the network sees the
 * untouched picture. Errors go back to the caller instead of an image, and the overloads without a
 * model argument use the process-wide embedded one.
 */
#include "vision/face_detect.h"

#include <algorithm>
#include <cmath>

#include "vision/face_buffers.h"

namespace zederez::vision {

FaceInputSize faceInputSize(int width, int height) {
  FaceInputSize s;
  // The cap of 1.0 means small images are padded but not enlarged. For 1920 x 1080 the scale is
  // 960 / 1920 = 0.5, giving 960 x 540, and the height is then padded to (540 + 31) / 32 * 32 =
  // 544.
  s.scale = std::min(1.0, static_cast<double>(kFaceNetworkSide) / std::max(width, height));
  // At least one pixel must remain: a 4000 x 2 image has scale 0.24, and its height of 0.48 would
  // otherwise round to 0 and later be a divisor.
  s.width = std::max(1, static_cast<int>(std::round(width * s.scale)));
  s.height = std::max(1, static_cast<int>(std::round(height * s.scale)));
  s.padWidth = (s.width + kFaceNetworkAlign - 1) / kFaceNetworkAlign * kFaceNetworkAlign;
  s.padHeight = (s.height + kFaceNetworkAlign - 1) / kFaceNetworkAlign * kFaceNetworkAlign;
  return s;
}

namespace {

// One source position of the resampling: the two neighbours (clamped) and the second's weight.
struct Tap {
  int lo = 0, hi = 0;
  float f = 0;
};

// Positions in double, so that a weight is exact wherever it is a short binary fraction (0 when
// not scaled, 0.5 when halved); the mixing itself is in single precision.
Tap tapFor(int out, double ratio, int n) {
  // Maps the centre of an output pixel to the source. At ratio 2, output 0 lands on 0.5 * 2 - 0.5
  // = 0.5, halfway between source pixels 0 and 1.
  double s = (out + 0.5) * ratio - 0.5;
  double fl = std::floor(s);
  Tap t;
  t.f = static_cast<float>(s - fl);
  t.lo = static_cast<int>(std::clamp(fl, 0.0, n - 1.0));
  // The second neighbour is read even when its weight is 0. If an axis keeps its size while the
  // other shrinks, the last position is exactly n - 1 and its neighbour n would lie outside the
  // image without the clamp.
  t.hi = static_cast<int>(std::clamp(fl + 1, 0.0, n - 1.0));
  return t;
}

}  // namespace

// `input` needs three planes of at least size.height rows and size.width columns, because the
// picture loops do not check this. Zeroing the padding and writing the picture together touch
// every number, so the tensor may arrive with old contents.
void fillFaceInput(const ImageRef& image, const FaceInputSize& size, FaceTensor& input,
                   FaceWorkers& workers) {
  const Rect b = image.bounds();
  const int W = b.width(), H = b.height();
  float* blue = input.plane(0);
  float* green = input.plane(1);
  float* red = input.plane(2);
  // The padding: columns right of the picture, then rows below it.
  const size_t plane = static_cast<size_t>(input.h) * input.w;
  const int usedRows = std::min(size.height, input.h), usedCols = std::min(size.width, input.w);
  for (float* p : {blue, green, red}) {
    for (int y = 0; y < usedRows && usedCols < input.w; y++) {
      float* row = p + static_cast<size_t>(y) * input.w;
      std::fill(row + usedCols, row + input.w, 0.0f);
    }
    std::fill(p + static_cast<size_t>(usedRows) * input.w, p + plane, 0.0f);
  }
  // Holds when neither side was shrunk, which also makes the tap arithmetic unnecessary.
  if (W == size.width && H == size.height) {
    // Not scaled: every tap is a pixel centre of weight 1, so the pixels themselves.
    withSampler(image, [&](auto read) {
      const int64_t cost = int64_t{4} * W * H;
      workers.parallelFine(H, cost, [&](int64_t from, int64_t to) {
        for (int64_t y = from; y < to; y++) {
          const size_t row = static_cast<size_t>(y) * input.w;
          const int sy = b.y0 + static_cast<int>(y);
          for (int x = 0; x < W; x++) {
            // 8-bit channels, as a conversion to 8-bit RGBA gives them.
            const RGB16 p = read(b.x0 + x, sy);
            blue[row + x] = static_cast<float>(p.b >> 8);
            green[row + x] = static_cast<float>(p.g >> 8);
            red[row + x] = static_cast<float>(p.r >> 8);
          }
        }
      });
    });
    return;
  }
  const double rx = static_cast<double>(W) / size.width;
  const double ry = static_cast<double>(H) / size.height;
  std::vector<Tap> cols(size.width);
  // Column taps are the same for every row, so they are computed once and only read by the
  // workers. Row taps are computed inside each worker's own range.
  for (int x = 0; x < size.width; x++) cols[x] = tapFor(x, rx, W);
  withSampler(image, [&](auto read) {
    const int64_t cost = int64_t{20} * size.width * size.height;  // four samples, three mixes
    workers.parallelFine(size.height, cost, [&](int64_t from, int64_t to) {
      for (int64_t y = from; y < to; y++) {
        const Tap ty = tapFor(static_cast<int>(y), ry, H);
        const size_t row = static_cast<size_t>(y) * input.w;
        const float fy = ty.f, gy = 1 - ty.f;
        for (int x = 0; x < size.width; x++) {
          const Tap& tx = cols[x];
          const float fx = tx.f, gx = 1 - tx.f;
          RGB16 p00 = read(b.x0 + tx.lo, b.y0 + ty.lo), p01 = read(b.x0 + tx.hi, b.y0 + ty.lo);
          RGB16 p10 = read(b.x0 + tx.lo, b.y0 + ty.hi), p11 = read(b.x0 + tx.hi, b.y0 + ty.hi);
          // Blends horizontally within each source row, then vertically. With both weights 0.5,
          // samples 10, 20 over 30, 40 give 15 and 35, then 25. The weights sum to 1, so results
          // stay within the 8-bit range.
          auto mix = [&](uint16_t a, uint16_t b2, uint16_t c, uint16_t d) {
            // 8-bit channels, as a conversion to 8-bit RGBA gives them.
            float top = gx * static_cast<float>(a >> 8) + fx * static_cast<float>(b2 >> 8);
            float bottom = gx * static_cast<float>(c >> 8) + fx * static_cast<float>(d >> 8);
            return gy * top + fy * bottom;
          };
          blue[row + x] = mix(p00.b, p01.b, p10.b, p11.b);
          green[row + x] = mix(p00.g, p01.g, p10.g, p11.g);
          red[row + x] = mix(p00.r, p01.r, p10.r, p11.r);
        }
      }
    });
  });
}

double iou(const FaceBox& a, const FaceBox& b) {
  // Disjoint boxes give a negative extent here, and without the floor of 0 two negative extents
  // would multiply into a false overlap.
  double ow = std::max(0.0, std::min(a.x2, b.x2) - std::max(a.x1, b.x1));
  double oh = std::max(0.0, std::min(a.y2, b.y2) - std::max(a.y1, b.y1));
  double inter = ow * oh;
  double uni = (a.x2 - a.x1) * (a.y2 - a.y1) + (b.x2 - b.x1) * (b.y2 - b.y1) - inter;
  // Written as a negation so that a NaN union also returns 0. Two 10 x 10 boxes shifted by 5 along
  // x share 50 of 150, or 0.33, which is enough for suppressFaces to drop the lower one.
  if (!(uni > 0)) return 0;
  return inter / uni;
}

std::vector<FaceBox> suppressFaces(std::vector<FaceBox> boxes) {
  // The greedy pass below relies on this order. Stability keeps boxes of equal score in decoding
  // order, so the outcome is repeatable.
  std::stable_sort(boxes.begin(), boxes.end(),
                   [](const FaceBox& a, const FaceBox& b) { return a.score > b.score; });
  std::vector<FaceBox> kept;
  for (const FaceBox& box : boxes) {
    bool keep = true;
    // Only kept boxes suppress others: a box that overlaps nothing but a dropped box survives. An
    // overlap of exactly the threshold is also kept.
    for (const FaceBox& k : kept) {
      if (iou(box, k) > kFaceOverlapThreshold) {
        keep = false;
        break;
      }
    }
    if (keep) kept.push_back(box);
  }
  return kept;
}

namespace {

// For very negative x the exponential overflows to infinity and the result is 0, which is the
// right limit.
double sigmoid(double x) { return 1 / (1 + std::exp(-x)); }

// Gives the set back to the pool on every way out.
struct BuffersGuard {
  std::unique_ptr<FaceBuffers> set = takeFaceBuffers();
  ~BuffersGuard() { releaseFaceBuffers(std::move(set)); }
};

// Appends the boxes of level j to `boxes`, one candidate per grid cell. A stride of 8 on a 960 x
// 544 input makes a grid of 120 columns by 68 rows.
core::Error decodeLevel(const FaceModel& m, const std::map<std::string, FaceTensor>& heads,
                        size_t j, const FaceInputSize& size, std::vector<FaceBox>& boxes) {
  const int s = m.strides[j];
  const int rows = size.padHeight / s, cols = size.padWidth / s;
  // Yields null for an unknown kind, a missing level or tensor, or a grid of the wrong size, so
  // the loops below can index rows and columns by the expected grid.
  auto find = [&](const char* kind) -> const FaceTensor* {
    auto names = m.heads.find(kind);
    if (names == m.heads.end() || j >= names->second.size()) return nullptr;
    auto it = heads.find(names->second[j]);
    if (it == heads.end() || it->second.h != rows || it->second.w != cols) return nullptr;
    return &it->second;
  };
  const FaceTensor* cls = find("cls");
  const FaceTensor* obj = find("obj");
  const FaceTensor* bbox = find("bbox");
  if (!cls || !obj || !bbox || bbox->c != 4) return kFaceBlurringUnavailable;
  for (int r = 0; r < rows; r++) {
    for (int c = 0; c < cols; c++) {
      // The geometric mean of two probabilities: two raw outputs of 0 give sqrt(0.5 * 0.5) = 0.5,
      // just under the threshold. The negated comparison also rejects a NaN score.
      double score = std::sqrt(sigmoid(cls->at(0, r, c)) * sigmoid(obj->at(0, r, c)));
      if (!(score >= kFaceScoreThreshold)) continue;
      // Centres are offsets from the cell in units of the stride, and sizes are logarithms in the
      // same unit. With stride 16, column 10 and offset 0.5, cx is 168 network pixels, or 336 in
      // the picture at scale 0.5.
      double cx = (bbox->at(0, r, c) + c) * s;
      double cy = (bbox->at(1, r, c) + r) * s;
      double w = std::exp(bbox->at(2, r, c)) * s;
      double h = std::exp(bbox->at(3, r, c)) * s;
      // An exponential can overflow to infinity. Such boxes must go now, since detectFaces later
      // converts the coordinates to int, which NaN would make undefined.
      if (!std::isfinite(cx) || !std::isfinite(cy) || !std::isfinite(w) || !std::isfinite(h))
        continue;
      // Padding lies only to the right and below, so the origin is shared and dividing by the
      // scale is enough.
      boxes.push_back({(cx - w / 2) / size.scale, (cy - h / 2) / size.scale,
                       (cx + w / 2) / size.scale, (cy + h / 2) / size.scale, score});
    }
  }
  return {};
}

// v + origin, clamped into [lo, hi], as an integer.
int clampCoord(double v, int origin, int lo, int hi) {
  // Clamping happens in double before the cast, because converting an out-of-range double to int
  // is undefined.
  return static_cast<int>(std::clamp(v + origin, static_cast<double>(lo), static_cast<double>(hi)));
}

}  // namespace

core::Result<std::vector<DetectedFace>> detectFaces(const ImageRef& image) {
  return detectFaces(embeddedFaceModel(), image);
}

core::Result<std::vector<DetectedFace>> detectFaces(
    const core::Result<std::shared_ptr<const FaceModel>>& model, const ImageRef& image) {
  if (!model.ok()) return model.error();
  const FaceModel& m = **model;
  const Rect bounds = image.bounds();
  if (bounds.width() <= 0 || bounds.height() <= 0) return kFaceBlurringUnavailable;
  const FaceInputSize size = faceInputSize(bounds.width(), bounds.height());

  std::vector<FaceBox> boxes;
  {
    // Declared first in this block, so it is destroyed after `input` and `heads`. The block ends
    // before suppression, which needs only `boxes`.
    BuffersGuard buffers;
    // The fill writes every number, padding included.
    auto input = buffers.set->tensorForOverwrite(3, size.padHeight, size.padWidth);
    if (!input.ok()) return input.error();
    fillFaceInput(image, size, *input, *m.workers);
    auto heads = runAlloc(m, *input, *buffers.set);
    if (!heads.ok()) return heads.error();
    for (size_t j = 0; j < m.strides.size(); j++) ZCHECK(decodeLevel(m, *heads, j, size, boxes));
  }

  std::vector<DetectedFace> faces;
  for (const FaceBox& box : suppressFaces(std::move(boxes))) {
    // Rounds outwards so that partly covered pixels are included: 10.2 to 19.1 becomes 10 to 20.
    double x1 = std::floor(box.x1), y1 = std::floor(box.y1);
    double x2 = std::ceil(box.x2), y2 = std::ceil(box.y2);
    if (x1 > x2) std::swap(x1, x2);
    if (y1 > y2) std::swap(y1, y2);
    Rect r{clampCoord(x1, bounds.x0, bounds.x0, bounds.x1),
           clampCoord(y1, bounds.y0, bounds.y0, bounds.y1),
           clampCoord(x2, bounds.x0, bounds.x0, bounds.x1),
           clampCoord(y2, bounds.y0, bounds.y0, bounds.y1)};
    // A box wholly outside the picture has both edges clamped to the same border and ends up
    // empty.
    if (r.empty()) continue;
    faces.push_back({r, box.score});
  }
  return faces;
}

Rect faceCover(const Rect& face, const Rect& bounds) {
  const int64_t x1 = face.x0, y1 = face.y0, x2 = face.x1, y2 = face.y1;
  // Works in 64 bits so the margins cannot overflow. A face from (200, 200) to (300, 300) has dx =
  // dy = 30, and its cover runs from (168, 152) to (332, 332): 32 pixels on three sides and (90 +
  // 6) / 2 = 48 on top.
  const int64_t dx = (x2 - x1) * 3 / 10;
  const int64_t dy = (y2 - y1) * 3 / 10;
  int64_t cx1 = x1 - dx - 2, cy1 = y1 - (3 * dy + 6) / 2;
  int64_t cx2 = x2 + dx + 2, cy2 = y2 + dy + 2;
  if (cx1 > cx2) std::swap(cx1, cx2);
  if (cy1 > cy2) std::swap(cy1, cy2);
  auto clip = [](int64_t v, int lo, int hi) {
    return static_cast<int>(std::clamp<int64_t>(v, lo, hi));
  };
  Rect r{clip(cx1, bounds.x0, bounds.x1), clip(cy1, bounds.y0, bounds.y1),
         clip(cx2, bounds.x0, bounds.x1), clip(cy2, bounds.y0, bounds.y1)};
  return r.intersect(bounds);
}

void pixelate(RGBAImage& image, const Rect& rect) {
  const Rect r = rect.intersect(image.bounds());
  if (r.empty()) return;
  // Width 100 gives blocks of 25, and width 10 gives 3, raised to 4. The block is at least a
  // quarter of the width, so there are never more than four across.
  int block = (r.width() + 3) / 4;
  if (block < 5) block = 4;
  for (int by = r.y0; by < r.y1; by += block) {
    // Blocks at the right and bottom edges may be smaller; they average only their own pixels, and
    // n is at least 1.
    const int ey = std::min(by + block, r.y1);
    for (int bx = r.x0; bx < r.x1; bx += block) {
      const int ex = std::min(bx + block, r.x1);
      uint64_t sr = 0, sg = 0, sb = 0;
      for (int y = by; y < ey; y++) {
        const uint8_t* p = image.at(bx, y);
        for (int x = bx; x < ex; x++, p += 4) {
          sr += p[0];
          sg += p[1];
          sb += p[2];
        }
      }
      const uint64_t n = static_cast<uint64_t>(ey - by) * (ex - bx);
      const uint8_t mr = static_cast<uint8_t>(sr / n), mg = static_cast<uint8_t>(sg / n),
                    mb = static_cast<uint8_t>(sb / n);
      for (int y = by; y < ey; y++) {
        uint8_t* p = image.at(bx, y);
        for (int x = bx; x < ex; x++, p += 4) {
          p[0] = mr;
          p[1] = mg;
          p[2] = mb;
          p[3] = 255;
        }
      }
    }
  }
}

core::Result<int> blurFacesImage(RGBAImage& image) {
  return blurFacesImage(embeddedFaceModel(), image);
}

core::Result<int> blurFacesImage(const core::Result<std::shared_ptr<const FaceModel>>& model,
                                 RGBAImage& image) {
  auto faces = detectFaces(model, image);
  if (!faces.ok()) return faces.error();
  // Covers may overlap, in which case the shared pixels are averaged again from already pixelated
  // ones.
  for (const DetectedFace& f : *faces) pixelate(image, faceCover(f.rect, image.bounds()));
  return static_cast<int>(faces->size());
}

core::Result<std::string> blurFacesFrame(std::string_view jpeg) {
  return blurFacesFrame(embeddedFaceModel(), jpeg);
}

core::Result<std::string> blurFacesFrame(
    const core::Result<std::shared_ptr<const FaceModel>>& model, std::string_view jpeg) {
  if (!model.ok()) return model.error();
  auto header = readJpegHeader(jpeg);
  if (!header.ok()) return kFaceBlurringUnavailable;
  const int64_t w = header->width, h = header->height;
  // Checked on the header, before any pixels are decoded. Both limits matter: 8000 x 8000 passes
  // the side limit but has 64,000,000 pixels.
  if (w < 1 || h < 1 || w > kMaxJpegSide || h > kMaxJpegSide || w * h > kMaxJpegPixels)
    return kFaceBlurringUnavailable;
  auto image = decodeJPEG(jpeg);
  if (!image.ok()) return kFaceBlurringUnavailable;
  auto faces = blurFacesImage(model, *image);
  if (!faces.ok()) return faces.error();
  auto out = encodeJPEG(*image, kFaceOutputQuality);
  if (!out.ok()) return kFaceBlurringUnavailable;
  return out;
}

core::Result<std::string> FaceDetector::blurFacesFrame(std::string_view jpeg) {
  // The qualification selects the free function; the bare name would find this member instead.
  return vision::blurFacesFrame(model_, jpeg);
}

// Loads the embedded model now if nothing has used it yet. A loading error is stored in the
// detector and returned for each frame.
void installFaceBlurring() { setFaceBlurring(std::make_shared<FaceDetector>(embeddedFaceModel())); }

}  // namespace zederez::vision

// Camera contexts from the workspace: parsing, validation, the scene text and the drawn frame of
// whatever parses. A valid context keeps every area rectangle inside the image.
#include <cstring>

#include "fuzz_util.h"
#include "vision/camera_context.h"
#include "vision/image.h"

using namespace zederez;

namespace {

// A small grey frame the context is drawn on (its size matches the seeds' reference sizes).
const std::string& frame() {
  static const std::string jpeg = [] {
    vision::RGBAImage img({0, 0, 64, 48});
    img.fill(img.bounds(), {128, 128, 128, 255});
    auto out = vision::encodeJPEG(img, 85);
    if (!out.ok()) fuzz::fail("encode frame");
    return *out;
  }();
  return jpeg;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto parsed = vision::parseCameraContext(fuzz::text(data, size));
  if (!parsed.ok()) return 0;
  const auto& context = *parsed;
  if (auto labels = vision::agentSceneContext(context)) (void)vision::sceneLabelsJSON(*labels);
  if (!context || !vision::validateContext(context).ok()) return 0;
  for (const auto& area : context->Areas) {
    for (auto [w, h] : {std::pair<int64_t, int64_t>{64, 48}, {1920, 1080}, {1, 1}}) {
      vision::Rect inner = vision::areaRect(area, w, h);
      vision::Rect outer = vision::hiddenRect(area, w, h);
      FUZZ_CHECK(inner.empty() ||
                 (inner.x0 >= 0 && inner.y0 >= 0 && inner.x1 <= w && inner.y1 <= h));
      FUZZ_CHECK(outer.empty() ||
                 (outer.x0 >= 0 && outer.y0 >= 0 && outer.x1 <= w && outer.y1 <= h));
    }
  }
  (void)vision::prepareCaptureFrame(frame(), context);
  // Drawing into storage that held the previous context's frame gives the same image.
  static vision::RGBAImage reused;
  auto fresh = vision::sanitizeContextFrame(frame(), *context);
  core::Error into = vision::sanitizeContextFrameInto(frame(), *context, reused);
  FUZZ_CHECK(into.ok() == fresh.ok());
  if (fresh.ok()) {
    FUZZ_CHECK(reused.bounds() == fresh->bounds());
    for (int y = 0; y < fresh->height(); ++y)
      FUZZ_CHECK(std::memcmp(reused.at(0, y), fresh->at(0, y), size_t(fresh->width()) * 4) == 0);
  }
  return 0;
}

// The seam between context frames and face blurring.
//
// Context frames ask the process-wide `FaceBlurring` to pixelate faces when a camera's context
// asks for it. The face detector installs its implementation once at start-up with
// `setFaceBlurring`; until something is installed, every request fails closed with
// `kFaceBlurringUnavailable`, so a camera that wants faces blurred yields no frame at all.
//
//   vision::setFaceBlurring(std::make_shared<faces::Detector>(...));  // at start-up
//   auto out = vision::faceBlurring()->blurFacesFrame(jpeg);         // any thread
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "core/result.h"

namespace zederez::vision {

// "Face blurring unavailable"
extern const core::Error kFaceBlurringUnavailable;

class FaceBlurring {
 public:
  virtual ~FaceBlurring() = default;
  // Decodes `jpeg`, pixelates every face found and returns the image re-encoded at quality 85
  // (re-encoded also when no face is found). Every failure — header, size, decoding, the
  // detector, encoding — is an error for which `is(err, kFaceBlurringUnavailable)` holds.
  // Called from many threads at once.
  virtual core::Result<std::string> blurFacesFrame(std::string_view jpeg) = 0;
};

// The implementation installed now (never null; the fail-closed default until one is installed).
std::shared_ptr<FaceBlurring> faceBlurring();
// Installs `impl` for the whole process; null restores the fail-closed default. Safe against
// concurrent `faceBlurring` calls (callers keep the old one alive while they use it).
void setFaceBlurring(std::shared_ptr<FaceBlurring> impl);

}  // namespace zederez::vision

/*
 * Holds one process-wide implementation behind a mutex, falling back to one that refuses each
 * frame. The lock covers only copying or replacing the pointer, so blurring runs outside it and a
 * slow frame holds up no other caller.
 */
#include "vision/face_blurring.h"

#include <mutex>

namespace zederez::vision {

const core::Error kFaceBlurringUnavailable = core::Error::New("Face blurring unavailable");

namespace {

class Unavailable final : public FaceBlurring {
 public:
  core::Result<std::string> blurFacesFrame(std::string_view) override {
    return kFaceBlurringUnavailable;
  }
};

struct Slot {
  std::mutex mu;
  std::shared_ptr<FaceBlurring> impl;  // guarded by mu; null means the default
};

Slot& slot() {
  static Slot* s = new Slot();  // never destroyed: frames may still be prepared during exit
  return *s;
}

}  // namespace

std::shared_ptr<FaceBlurring> faceBlurring() {
  static const std::shared_ptr<FaceBlurring>* fallback =
      new std::shared_ptr<FaceBlurring>(std::make_shared<Unavailable>());
  Slot& s = slot();
  std::lock_guard<std::mutex> lock(s.mu);
  return s.impl ? s.impl : *fallback;
}

void setFaceBlurring(std::shared_ptr<FaceBlurring> impl) {
  Slot& s = slot();
  std::lock_guard<std::mutex> lock(s.mu);
  // Dropping the last reference here runs the old implementation's destructor under mu, so it must
  // not call back into these functions.
  s.impl = std::move(impl);
}

}  // namespace zederez::vision

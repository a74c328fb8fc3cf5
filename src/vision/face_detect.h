// Face detection with the embedded network, and face blurring by pixelation.
//
// `detectFaces` shrinks an image so its longer side is at most 960 pixels, pads it to multiples
// of 32, runs the network and decodes its three detection levels into face rectangles.
// `blurFacesFrame` is what context frames use: it pixelates a generous cover around every face
// and re-encodes the JPEG. Everything fails closed with kFaceBlurringUnavailable.
//
//   vision::installFaceBlurring();                      // once at start-up
//   auto jpeg = vision::contextFrame(frame, context);  // faces pixelated when asked for
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "vision/face_blurring.h"
#include "vision/face_model.h"
#include "vision/image.h"

namespace zederez::vision {

// A detection in full-size image coordinates.
struct FaceBox {
  double x1 = 0, y1 = 0, x2 = 0, y2 = 0;
  double score = 0;
};

// A face found: its pixel rectangle in the image and the detection's score.
struct DetectedFace {
  Rect rect;
  double score = 0;
};

inline constexpr int kFaceNetworkSide = 960;
inline constexpr int kFaceNetworkAlign = 32;
inline constexpr double kFaceScoreThreshold = 0.55;
inline constexpr double kFaceOverlapThreshold = 0.3;
inline constexpr int kFaceOutputQuality = 85;

// The network's input size for a W x H image: the scaled size (never enlarged, longest side at
// most 960) and that size padded up to multiples of 32.
struct FaceInputSize {
  double scale = 1;
  int width = 0, height = 0;        // w', h'
  int padWidth = 0, padHeight = 0;  // pw, ph
};
FaceInputSize faceInputSize(int width, int height);

// Fills rows 0..h'-1, columns 0..w'-1 of `input` (3 x ph x pw) with the image shrunk by bilinear
// resampling with pixel centres aligned: channel 0 blue, 1 green, 2 red, values 0..255; the rest
// of `input` becomes zero. Not shrunk, the pixels are copied.
void fillFaceInput(const ImageRef& image, const FaceInputSize& size, FaceTensor& input,
                   FaceWorkers& workers);

// Intersection over union of two boxes; 0 when the union is empty.
double iou(const FaceBox& a, const FaceBox& b);

// Sorts by score, highest first, and drops every box whose overlap with a higher one already kept
// is above 0.3.
std::vector<FaceBox> suppressFaces(std::vector<FaceBox> boxes);

// The faces in `image`, in score order, each clipped to the image (empty ones dropped). Uses
// `model` (the embedded one by default); its loading error is returned.
core::Result<std::vector<DetectedFace>> detectFaces(const ImageRef& image);
core::Result<std::vector<DetectedFace>> detectFaces(
    const core::Result<std::shared_ptr<const FaceModel>>& model, const ImageRef& image);

// The region pixelated for a face: 30 % of its width left and right, 30 % of its height below and
// 45 % above, plus a few pixels, clipped to `bounds`.
Rect faceCover(const Rect& face, const Rect& bounds);

// Replaces `r` (clipped to the image) by square blocks of its mean colour, opaque; blocks are a
// quarter of the rectangle's width rounded up, at least 4 pixels, and start at its top-left
// corner.
void pixelate(RGBAImage& image, const Rect& r);

// Detects faces and pixelates every face's cover in place; returns the number of faces.
core::Result<int> blurFacesImage(RGBAImage& image);
core::Result<int> blurFacesImage(const core::Result<std::shared_ptr<const FaceModel>>& model,
                                 RGBAImage& image);

// Decodes a JPEG (at most 8192 pixels a side and 16,000,000 in all), pixelates every face and
// re-encodes at quality 85, also when there is no face.
core::Result<std::string> blurFacesFrame(std::string_view jpeg);
core::Result<std::string> blurFacesFrame(
    const core::Result<std::shared_ptr<const FaceModel>>& model, std::string_view jpeg);

// The face blurring of context frames, backed by one model (or by its loading error).
class FaceDetector final : public FaceBlurring {
 public:
  explicit FaceDetector(core::Result<std::shared_ptr<const FaceModel>> model)
      : model_(std::move(model)) {}
  core::Result<std::string> blurFacesFrame(std::string_view jpeg) override;

 private:
  const core::Result<std::shared_ptr<const FaceModel>> model_;
};

// Installs face blurring with the embedded model for the whole process (see setFaceBlurring).
// When the model cannot be loaded, every request keeps failing closed.
void installFaceBlurring();

}  // namespace zederez::vision

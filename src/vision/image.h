// In-memory images and JPEG coding.
//
// Images carry bounds (x0, y0)-(x1, y1), half open, which need not start at the origin. The
// layouts are the ones frames arrive in: 8-bit RGBA (alpha-premultiplied; a decoded JPEG is
// opaque, so premultiplication changes nothing), non-premultiplied RGBA, grey, and Y'CbCr planes
// as a JPEG decoder produces them. Anything else implements `Image` (a generic colour accessor).
//
//   auto img = ZTRY(vision::decodeJPEG(jpeg));          // opaque RGBA
//   img.fill({10, 10, 50, 20}, vision::kBlack);
//   std::string out = ZTRY(vision::encodeJPEG(img, 85));
//   vision::RGB16 c = vision::sampleRGB(img, 12, 12);  // 16-bit channels, 0..65535
//
// JPEG work goes through libjpeg-turbo; its handles are kept per thread, so every function here
// may be called from any thread at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/result.h"

namespace zederez::vision {

// A half-open rectangle of pixels: x0 <= x < x1, y0 <= y < y1.
struct Rect {
  int x0 = 0, y0 = 0, x1 = 0, y1 = 0;
  int width() const { return x1 - x0; }
  int height() const { return y1 - y0; }
  bool empty() const { return x0 >= x1 || y0 >= y1; }
  bool contains(int x, int y) const { return x >= x0 && x < x1 && y >= y0 && y < y1; }
  // The common part; an empty rectangle when they do not meet.
  Rect intersect(const Rect& o) const;
  bool operator==(const Rect&) const = default;
};

struct RGB16 {
  uint16_t r = 0, g = 0, b = 0;
  bool operator==(const RGB16&) const = default;
};
struct RGBA16 {
  uint16_t r = 0, g = 0, b = 0, a = 0;
};
struct RGBA8 {
  uint8_t r = 0, g = 0, b = 0, a = 0;
  bool operator==(const RGBA8&) const = default;
};
inline constexpr RGBA8 kBlack{0, 0, 0, 255};

// Pixel storage that is reused: resizing to a size that fits the capacity does not allocate, and
// nothing is cleared unless asked.
class PixelBuffer {
 public:
  // Makes room for `n` bytes; contents are unspecified unless `zero`.
  void resize(size_t n, bool zero);
  uint8_t* data() { return data_.get(); }
  const uint8_t* data() const { return data_.get(); }
  size_t size() const { return size_; }
  size_t capacity() const { return capacity_; }
  // Frees the storage.
  void release();

  PixelBuffer() = default;
  PixelBuffer(const PixelBuffer& o);
  PixelBuffer& operator=(const PixelBuffer& o);
  PixelBuffer(PixelBuffer&&) noexcept = default;
  PixelBuffer& operator=(PixelBuffer&&) noexcept = default;

 private:
  std::unique_ptr<uint8_t[]> data_;
  size_t size_ = 0;
  size_t capacity_ = 0;
};

// 8-bit RGBA, 4 bytes a pixel, rows `stride` bytes apart. When used as premultiplied (the default
// meaning of "RGBA" here) each colour channel is at most alpha.
class RGBAImage {
 public:
  RGBAImage() = default;
  // A transparent-black image of these bounds.
  explicit RGBAImage(Rect bounds) { reset(bounds, true); }
  // New bounds with the storage reused; pixels are unspecified unless `zero`.
  void reset(Rect bounds, bool zero);

  const Rect& bounds() const { return bounds_; }
  int width() const { return bounds_.width(); }
  int height() const { return bounds_.height(); }
  int stride() const { return stride_; }
  uint8_t* data() { return pix_.data(); }
  const uint8_t* data() const { return pix_.data(); }
  const PixelBuffer& buffer() const { return pix_; }
  // The first byte of pixel (x, y), which must be inside the bounds.
  uint8_t* at(int x, int y) { return pix_.data() + offset(x, y); }
  const uint8_t* at(int x, int y) const { return pix_.data() + offset(x, y); }
  size_t offset(int x, int y) const {
    return static_cast<size_t>(y - bounds_.y0) * stride_ + static_cast<size_t>(x - bounds_.x0) * 4;
  }
  // The pixel at (x, y); transparent black outside the bounds.
  RGBA8 pixel(int x, int y) const;
  // Sets every pixel of `r` (clipped to the bounds) to `c`.
  void fill(Rect r, RGBA8 c);

 private:
  Rect bounds_;
  int stride_ = 0;
  PixelBuffer pix_;
};

// 8-bit RGBA whose colour channels are not multiplied by alpha.
class NRGBAImage {
 public:
  NRGBAImage() = default;
  explicit NRGBAImage(Rect bounds);
  const Rect& bounds() const { return bounds_; }
  int stride() const { return stride_; }
  uint8_t* at(int x, int y) { return pix_.data() + offset(x, y); }
  const uint8_t* at(int x, int y) const { return pix_.data() + offset(x, y); }
  size_t offset(int x, int y) const {
    return static_cast<size_t>(y - bounds_.y0) * stride_ + static_cast<size_t>(x - bounds_.x0) * 4;
  }

 private:
  Rect bounds_;
  int stride_ = 0;
  std::vector<uint8_t> pix_;
};

// 8-bit grey, one byte a pixel.
class GrayImage {
 public:
  GrayImage() = default;
  explicit GrayImage(Rect bounds) { reset(bounds, true); }
  void reset(Rect bounds, bool zero);
  const Rect& bounds() const { return bounds_; }
  int stride() const { return stride_; }
  uint8_t* data() { return pix_.data(); }
  const uint8_t* data() const { return pix_.data(); }
  uint8_t* at(int x, int y) { return pix_.data() + offset(x, y); }
  const uint8_t* at(int x, int y) const { return pix_.data() + offset(x, y); }
  size_t offset(int x, int y) const {
    return static_cast<size_t>(y - bounds_.y0) * stride_ + static_cast<size_t>(x - bounds_.x0);
  }

 private:
  Rect bounds_;
  int stride_ = 0;
  PixelBuffer pix_;
};

// Chroma subsampling of a Y'CbCr image: how many luma pixels share one chroma sample.
enum class Subsample { k444, k422, k420, k440, k411 };

// Y'CbCr planes (full-range JFIF), as a JPEG decoder produces them. Chroma sample positions follow
// the bounds: for 4:2:0, pixel (x, y) uses chroma (x/2 - x0/2, y/2 - y0/2). The luma plane is
// padded to whole chroma samples (an odd-sized 4:2:0 frame has a column and a row more), as the
// JPEG coder reads and writes it.
class YCbCrImage {
 public:
  YCbCrImage() = default;
  YCbCrImage(Rect bounds, Subsample s) { reset(bounds, s); }
  // New bounds and subsampling with storage reused; the planes' contents are unspecified.
  void reset(Rect bounds, Subsample s);

  const Rect& bounds() const { return bounds_; }
  Subsample subsample() const { return sub_; }
  int yStride() const { return yStride_; }
  int cStride() const { return cStride_; }
  int cHeight() const { return cHeight_; }
  uint8_t* y() { return y_.data(); }
  uint8_t* cb() { return cb_.data(); }
  uint8_t* cr() { return cr_.data(); }
  const uint8_t* y() const { return y_.data(); }
  const uint8_t* cb() const { return cb_.data(); }
  const uint8_t* cr() const { return cr_.data(); }
  size_t yOffset(int x, int y) const {
    return static_cast<size_t>(y - bounds_.y0) * yStride_ + static_cast<size_t>(x - bounds_.x0);
  }
  size_t cOffset(int x, int y) const {
    // Arithmetic shifts: floor division, so negative coordinates line up like positive ones.
    return static_cast<size_t>((y >> vShift_) - cy0_) * cStride_ +
           static_cast<size_t>((x >> hShift_) - cx0_);
  }

 private:
  Rect bounds_;
  Subsample sub_ = Subsample::k444;
  int yStride_ = 0, cStride_ = 0, cHeight_ = 0;
  int hShift_ = 0, vShift_ = 0, cx0_ = 0, cy0_ = 0;
  PixelBuffer y_, cb_, cr_;
};

// Any other image: bounds and a colour accessor giving 16-bit alpha-premultiplied channels.
class Image {
 public:
  virtual ~Image() = default;
  virtual Rect bounds() const = 0;
  virtual RGBA16 rgba64At(int x, int y) const = 0;
};

// A borrowed reference to an image of any layout; cheap to copy. The image must outlive it.
class ImageRef {
 public:
  ImageRef(const RGBAImage& i) : v_(&i) {}   // NOLINT(google-explicit-constructor)
  ImageRef(const NRGBAImage& i) : v_(&i) {}  // NOLINT(google-explicit-constructor)
  ImageRef(const GrayImage& i) : v_(&i) {}   // NOLINT(google-explicit-constructor)
  ImageRef(const YCbCrImage& i) : v_(&i) {}  // NOLINT(google-explicit-constructor)
  ImageRef(const Image& i) : v_(&i) {}       // NOLINT(google-explicit-constructor)

  Rect bounds() const;
  using Variant = std::variant<const RGBAImage*, const NRGBAImage*, const GrayImage*,
                               const YCbCrImage*, const Image*>;
  const Variant& variant() const { return v_; }

 private:
  Variant v_;
};

// The standard full-range Y'CbCr to RGB conversion, 16-bit channels.
RGB16 yCbCrToRGB16(uint8_t y, uint8_t cb, uint8_t cr);

// Per-layout readers: (x, y) must be inside the bounds.
inline RGB16 sampleRGBA(const RGBAImage& img, int x, int y) {
  const uint8_t* p = img.at(x, y);
  return {static_cast<uint16_t>(p[0] * 257), static_cast<uint16_t>(p[1] * 257),
          static_cast<uint16_t>(p[2] * 257)};
}
inline RGB16 sampleNRGBA(const NRGBAImage& img, int x, int y) {
  const uint8_t* p = img.at(x, y);
  uint32_t a = p[3];
  auto ch = [a](uint32_t v) { return static_cast<uint16_t>((v * 257) * a / 255); };
  return {ch(p[0]), ch(p[1]), ch(p[2])};
}
inline RGB16 sampleGray(const GrayImage& img, int x, int y) {
  uint16_t v = static_cast<uint16_t>(*img.at(x, y) * 257);
  return {v, v, v};
}
inline RGB16 sampleYCbCr(const YCbCrImage& img, int x, int y) {
  size_t c = img.cOffset(x, y);
  return yCbCrToRGB16(img.y()[img.yOffset(x, y)], img.cb()[c], img.cr()[c]);
}

// The colour of pixel (x, y) as 16-bit alpha-premultiplied channels (what the image's own colour
// conversion gives); black outside the image. Allocates nothing.
RGB16 sampleRGB(const ImageRef& img, int x, int y);

// Calls `fn(reader)` once with a reader `reader(x, y) -> RGB16` specialised for the image's layout,
// so loops over many samples pay for the layout dispatch once. Coordinates must be inside the
// bounds (the reader does not clip).
template <class F>
void withSampler(const ImageRef& img, F&& fn) {
  std::visit(
      [&](auto* p) {
        using T = std::remove_cv_t<std::remove_pointer_t<decltype(p)>>;
        if constexpr (std::is_same_v<T, RGBAImage>) {
          fn([p](int x, int y) { return sampleRGBA(*p, x, y); });
        } else if constexpr (std::is_same_v<T, NRGBAImage>) {
          fn([p](int x, int y) { return sampleNRGBA(*p, x, y); });
        } else if constexpr (std::is_same_v<T, GrayImage>) {
          fn([p](int x, int y) { return sampleGray(*p, x, y); });
        } else if constexpr (std::is_same_v<T, YCbCrImage>) {
          fn([p](int x, int y) { return sampleYCbCr(*p, x, y); });
        } else {
          fn([p](int x, int y) {
            RGBA16 c = p->rgba64At(x, y);
            return RGB16{c.r, c.g, c.b};
          });
        }
      },
      img.variant());
}

// JPEG header facts.
struct JpegHeader {
  int width = 0;
  int height = 0;
  bool gray = false;
};

// Limits on what a decoder will allocate for one untrusted frame.
inline constexpr int kMaxJpegSide = 8192;
inline constexpr int64_t kMaxJpegPixels = 16'000'000;

// Reads the size of a JPEG without decoding it. Errors are plain decode errors (callers map them
// to their own sentinel).
core::Result<JpegHeader> readJpegHeader(std::string_view jpeg);

// Decodes into an opaque RGBA image with origin (0, 0). Frames larger than `maxPixels` or with a
// side above kMaxJpegSide are refused before anything is allocated. Corrupt data (including data
// the decoder would only warn about) is an error.
core::Result<RGBAImage> decodeJPEG(std::string_view jpeg, int64_t maxPixels = kMaxJpegPixels);
// The same into `out`, reusing its storage.
core::Error decodeJPEGInto(std::string_view jpeg, RGBAImage& out,
                           int64_t maxPixels = kMaxJpegPixels);

// Decodes into the JPEG's own planes without colour conversion: a grey JPEG gives a GrayImage,
// a colour one a YCbCrImage. Cheaper than RGBA when only samples are read.
using DecodedPlanes = std::variant<YCbCrImage, GrayImage>;
core::Result<DecodedPlanes> decodeJPEGPlanes(std::string_view jpeg,
                                             int64_t maxPixels = kMaxJpegPixels);
// The same into `out`, reusing its storage where the layout stays the same.
core::Error decodeJPEGPlanesInto(std::string_view jpeg, DecodedPlanes& out,
                                 int64_t maxPixels = kMaxJpegPixels);
ImageRef planesRef(const DecodedPlanes& planes);

// Encodes the colour channels of `img` (alpha ignored) as a baseline 4:2:0 JPEG at `quality`
// (1..100).
core::Result<std::string> encodeJPEG(const RGBAImage& img, int quality);
// Encodes Y'CbCr planes with origin (0, 0) as a baseline JPEG at `quality` (1..100) with the
// planes' own subsampling, without any colour conversion.
core::Result<std::string> encodeJPEG(const YCbCrImage& img, int quality);

}  // namespace zederez::vision

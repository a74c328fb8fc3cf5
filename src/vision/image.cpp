/*
 * Keeps pixels in reusable buffers for several layouts, reads them back as 16-bit RGB, and decodes
 * and encodes JPEG through libjpeg-turbo. Each layout settles its bounds and strides first and
 * sizes its storage from them, so the offset arithmetic and the buffers agree. A decode parses the
 * header, checks the size, resets the destination and only then decompresses: a frame refused for
 * its header or size leaves the destination as it was, while a later failure leaves it resized
 * with unspecified pixels. Both encoders go through one helper that shares a compressor and an
 * output buffer per thread.
 */
#include "vision/image.h"

#include <turbojpeg.h>

#include <algorithm>
#include <cstring>

namespace zederez::vision {

// Rectangles that only touch share no pixel: x ranges 0..4 and 4..8 give x0 = x1 = 4. An empty
// result becomes the zero rectangle, so empty intersections compare equal wherever they arose.
Rect Rect::intersect(const Rect& o) const {
  Rect r{std::max(x0, o.x0), std::max(y0, o.y0), std::min(x1, o.x1), std::min(y1, o.y1)};
  if (r.empty()) return Rect{};
  return r;
}

// ---- PixelBuffer ----

void PixelBuffer::resize(size_t n, bool zero) {
  // Capacity only grows here, so going from 100 bytes to 50 and back to 80 keeps one block.
  // Growing does not carry the old bytes over.
  if (n > capacity_) {
    // Default-initialised: a frame that is decoded into right away need not be cleared first.
    data_.reset(new uint8_t[n]);
    capacity_ = n;
  }
  size_ = n;
  // With n = 0 the pointer may still be null, which memset must not be given.
  if (zero && n > 0) std::memset(data_.get(), 0, n);
}

void PixelBuffer::release() {
  data_.reset();
  // Cleared together with the pointer; a stale capacity would make the next resize skip its
  // allocation.
  size_ = capacity_ = 0;
}

// Assigns over the empty default members, so the copy's capacity is the source's size, not its
// capacity.
PixelBuffer::PixelBuffer(const PixelBuffer& o) { *this = o; }

PixelBuffer& PixelBuffer::operator=(const PixelBuffer& o) {
  if (this == &o) return *this;
  // Reuses this buffer's block when it is large enough. No clearing is needed, since the copy
  // overwrites all size_ bytes.
  resize(o.size_, false);
  if (o.size_ > 0) std::memcpy(data_.get(), o.data_.get(), o.size_);
  return *this;
}

// ---- layouts ----

void RGBAImage::reset(Rect bounds, bool zero) {
  // Collapses an empty or inverted rectangle to zero size at the same corner. Without this, x from
  // 5 to 2 would give a width of -3, which turns into a huge size_t below.
  if (bounds.empty()) bounds = Rect{bounds.x0, bounds.y0, bounds.x0, bounds.y0};
  bounds_ = bounds;
  stride_ = bounds.width() * 4;
  pix_.resize(static_cast<size_t>(stride_) * bounds.height(), zero);
}

RGBA8 RGBAImage::pixel(int x, int y) const {
  // at() does plain offset arithmetic without a check, so the bounds test has to come first.
  if (!bounds_.contains(x, y)) return {};
  const uint8_t* p = at(x, y);
  return {p[0], p[1], p[2], p[3]};
}

void RGBAImage::fill(Rect r, RGBA8 c) {
  // Clipping keeps the row pointers inside the buffer, so callers may pass rectangles that hang
  // over the edge.
  r = r.intersect(bounds_);
  if (r.empty()) return;
  uint32_t word;
  // The four channel bytes are copied as one word, in memory order, so the result does not depend
  // on byte order.
  std::memcpy(&word, &c, 4);
  const int w = r.width();
  for (int y = r.y0; y < r.y1; ++y) {
    uint8_t* row = at(r.x0, y);
    // memset repeats a single byte, so it fits only when the four channels are equal, as in
    // transparent black or opaque white. kBlack has alpha 255 and takes the loop, as do rows under
    // four pixels wide.
    if (w >= 4 && c.r == c.g && c.g == c.b && c.b == c.a) {
      std::memset(row, c.r, static_cast<size_t>(w) * 4);
      continue;
    }
    for (int i = 0; i < w; ++i) std::memcpy(row + 4 * i, &word, 4);
  }
}

// Unlike the reset methods, empty bounds lose their corner here and become the zero rectangle.
// Pixels start as transparent black.
NRGBAImage::NRGBAImage(Rect bounds) : bounds_(bounds.empty() ? Rect{} : bounds) {
  stride_ = bounds_.width() * 4;
  pix_.assign(static_cast<size_t>(stride_) * bounds_.height(), 0);
}

void GrayImage::reset(Rect bounds, bool zero) {
  if (bounds.empty()) bounds = Rect{bounds.x0, bounds.y0, bounds.x0, bounds.y0};
  bounds_ = bounds;
  stride_ = bounds.width();
  pix_.resize(static_cast<size_t>(stride_) * bounds.height(), zero);
}

namespace {

// Horizontal and vertical chroma factors of each subsampling, as shifts.
int hShift(Subsample s) {
  switch (s) {
    case Subsample::k444:
    case Subsample::k440:
      return 0;
    case Subsample::k422:
    case Subsample::k420:
      return 1;
    case Subsample::k411:
      return 2;
  }
  // Reached only by a value outside the enum, which is then treated as full horizontal resolution.
  return 0;
}
int vShift(Subsample s) { return (s == Subsample::k420 || s == Subsample::k440) ? 1 : 0; }

}  // namespace

void YCbCrImage::reset(Rect bounds, Subsample s) {
  if (bounds.empty()) bounds = Rect{bounds.x0, bounds.y0, bounds.x0, bounds.y0};
  bounds_ = bounds;
  sub_ = s;
  hShift_ = hShift(s);
  vShift_ = vShift(s);
  // Chroma counts run from the first to the last sample touched, not from width / factor. In 4:2:0
  // with x from 3 to 5, pixel 3 uses column 1 and pixel 4 column 2, so two columns are needed
  // although the width is 2. A 5 x 3 frame at the origin gets 3 x 2 chroma and 6 x 4 luma.
  cx0_ = bounds.x0 >> hShift_;
  cy0_ = bounds.y0 >> vShift_;
  // Chroma columns and rows covering the bounds when positions are x/h - x0/h.
  cStride_ = bounds.empty() ? 0 : ((bounds.x1 - 1) >> hShift_) - cx0_ + 1;
  cHeight_ = bounds.empty() ? 0 : ((bounds.y1 - 1) >> vShift_) - cy0_ + 1;
  // Luma padded to whole chroma samples: the JPEG coder reads and writes that many columns and
  // rows (an odd-sized 4:2:0 frame has one more of each).
  yStride_ = cStride_ << hShift_;
  y_.resize(static_cast<size_t>(yStride_) * (static_cast<size_t>(cHeight_) << vShift_), false);
  cb_.resize(static_cast<size_t>(cStride_) * cHeight_, false);
  cr_.resize(static_cast<size_t>(cStride_) * cHeight_, false);
}

Rect ImageRef::bounds() const {
  return std::visit([](auto* p) -> Rect { return p->bounds(); }, v_);
}

// Multiplying y by 0x10101 and shifting right by 8 gives y * 257, which maps 0..255 exactly onto
// 0..65535. With neutral chroma (128, 128), y = 100 gives 25700 in each channel.
RGB16 yCbCrToRGB16(uint8_t y, uint8_t cb, uint8_t cr) {
  // JFIF full-range conversion in 16.16 fixed point, rounded into 16-bit channels.
  const int32_t yy = static_cast<int32_t>(y) * 0x10101;
  const int32_t cb1 = static_cast<int32_t>(cb) - 128;
  const int32_t cr1 = static_cast<int32_t>(cr) - 128;
  // In-range sums fit in 24 bits, so one test of the top byte catches both overflow and negative
  // values. For y = 255 and cr = 255 the red sum is 28446102, above 0xffffff, and becomes 65535.
  auto clamp = [](int32_t v) -> uint16_t {
    if ((static_cast<uint32_t>(v) & 0xff000000u) == 0) return static_cast<uint16_t>(v >> 8);
    return v < 0 ? 0 : 0xffff;
  };
  return {clamp(yy + 91881 * cr1), clamp(yy - 22554 * cb1 - 46802 * cr1), clamp(yy + 116130 * cb1)};
}

RGB16 sampleRGB(const ImageRef& img, int x, int y) {
  return std::visit(
      [x, y](auto* p) -> RGB16 {
        using T = std::remove_cv_t<std::remove_pointer_t<decltype(p)>>;
        // A generic image answers for coordinates outside its bounds itself; the check below
        // covers only the built-in layouts, whose readers index memory directly.
        if constexpr (std::is_same_v<T, Image>) {
          RGBA16 c = p->rgba64At(x, y);
          return {c.r, c.g, c.b};
        } else {
          if (!p->bounds().contains(x, y)) return {};
          if constexpr (std::is_same_v<T, RGBAImage>) return sampleRGBA(*p, x, y);
          if constexpr (std::is_same_v<T, NRGBAImage>) return sampleNRGBA(*p, x, y);
          if constexpr (std::is_same_v<T, GrayImage>) return sampleGray(*p, x, y);
          if constexpr (std::is_same_v<T, YCbCrImage>) return sampleYCbCr(*p, x, y);
        }
      },
      img.variant());
}

// The result points into `planes`, so it must not be used after `planes` is destroyed or switched
// to its other layout.
ImageRef planesRef(const DecodedPlanes& planes) {
  return std::visit([](const auto& p) { return ImageRef(p); }, planes);
}

// ---- JPEG ----

namespace {

// One compressor per thread, made on first use and destroyed with the thread, so frames from many
// tasks are encoded at once without locks or per-frame set-up.
struct Handles {
  tjhandle enc = nullptr;
  ~Handles() {
    if (enc) tjDestroy(enc);
  }
  tjhandle encoder() {
    // A failed creation leaves the handle null, so the next call tries again.
    if (!enc) enc = tjInitCompress();
    return enc;
  }
};
// A decompressor per image: one that read earlier images keeps their Huffman and quantisation
// tables (for abbreviated streams), so a frame without its own would decode with another frame's,
// maybe another camera's, and one that failed part-way refuses the next image. Making one costs a
// fraction of a microsecond.
struct Decompressor {
  tjhandle h = tjInitDecompress();
  Decompressor() = default;
  // The handle is owned by exactly one object; a copy would destroy it twice.
  Decompressor(const Decompressor&) = delete;
  Decompressor& operator=(const Decompressor&) = delete;
  ~Decompressor() {
    if (h) tjDestroy(h);
  }
};
thread_local Handles handles;

struct EncodeBuffer {
  unsigned char* data = nullptr;
  unsigned long capacity = 0;
  void reset() {
    // The memory comes from tjAlloc, so it must go back through tjFree rather than delete or free.
    if (data) tjFree(data);
    data = nullptr;
    capacity = 0;
  }
  ~EncodeBuffer() { reset(); }
};
thread_local EncodeBuffer encodeBuffer;
// 16 MiB, that is 16777216 bytes: a larger buffer is freed after the encode that needed it.
constexpr unsigned long kKeepEncodeBuffer = 16ul << 20;

// Copies the library's text out of the handle, so it must run before the handle is destroyed or
// used again. A null handle has no text to ask for.
core::Error jpegError(tjhandle h, const char* what) {
  std::string text = std::string(what) + ": " + (h ? tjGetErrorStr2(h) : "no coder");
  return core::Error::New(std::move(text));
}

struct HeaderInfo {
  int width = 0, height = 0, subsamp = 0, colorspace = 0;
};

core::Result<HeaderInfo> header(tjhandle h, std::string_view jpeg) {
  if (!h) return jpegError(h, "jpeg header");
  // The upper limit keeps the length intact where unsigned long has only 32 bits.
  if (jpeg.empty() || jpeg.size() > 0xffffffffu) return core::Error::New("jpeg header: no data");
  HeaderInfo i;
  if (tjDecompressHeader3(h, reinterpret_cast<const unsigned char*>(jpeg.data()),
                          static_cast<unsigned long>(jpeg.size()), &i.width, &i.height, &i.subsamp,
                          &i.colorspace) != 0) {
    return jpegError(h, "jpeg header");
  }
  if (i.width <= 0 || i.height <= 0) return core::Error::New("jpeg header: empty image");
  return i;
}

core::Error checkSize(const HeaderInfo& i, int64_t maxPixels) {
  // Both limits matter: 8192 x 8192 passes the side test but has 67108864 pixels, over the default
  // of 16000000, while 5000 x 3200 just fits. The product is taken in 64 bits.
  if (i.width > kMaxJpegSide || i.height > kMaxJpegSide ||
      static_cast<int64_t>(i.width) * i.height > maxPixels) {
    return core::Error::New("jpeg decode: image too large");
  }
  return {};
}

}  // namespace

core::Result<JpegHeader> readJpegHeader(std::string_view jpeg) {
  Decompressor d;
  HeaderInfo i = ZTRY(header(d.h, jpeg));
  return JpegHeader{i.width, i.height, i.colorspace == TJCS_GRAY};
}

core::Error decodeJPEGInto(std::string_view jpeg, RGBAImage& out, int64_t maxPixels) {
  Decompressor d;
  tjhandle h = d.h;
  HeaderInfo i = ZTRY(header(h, jpeg));
  ZCHECK(checkSize(i, maxPixels));
  // Left uncleared because a successful decode writes every pixel.
  out.reset(Rect{0, 0, i.width, i.height}, false);
  // TJPF_RGBA writes 0xFF alpha: opaque, so already premultiplied.
  if (tjDecompress2(h, reinterpret_cast<const unsigned char*>(jpeg.data()),
                    static_cast<unsigned long>(jpeg.size()), out.data(), i.width, out.stride(),
                    i.height, TJPF_RGBA, TJFLAG_STOPONWARNING) != 0) {
    return jpegError(h, "jpeg decode");
  }
  return {};
}

core::Result<RGBAImage> decodeJPEG(std::string_view jpeg, int64_t maxPixels) {
  RGBAImage img;
  ZCHECK(decodeJPEGInto(jpeg, img, maxPixels));
  return img;
}

core::Error decodeJPEGPlanesInto(std::string_view jpeg, DecodedPlanes& out, int64_t maxPixels) {
  Decompressor d;
  tjhandle h = d.h;
  HeaderInfo i = ZTRY(header(h, jpeg));
  ZCHECK(checkSize(i, maxPixels));
  const auto* src = reinterpret_cast<const unsigned char*>(jpeg.data());
  const auto size = static_cast<unsigned long>(jpeg.size());
  const Rect bounds{0, 0, i.width, i.height};
  if (i.subsamp == TJSAMP_GRAY) {
    // The alternative is replaced only when the layout changes; otherwise the held image stays and
    // reset reuses its storage.
    if (!std::holds_alternative<GrayImage>(out)) out = GrayImage();
    auto& g = std::get<GrayImage>(out);
    g.reset(bounds, false);
    unsigned char* planes[3] = {g.data(), nullptr, nullptr};
    int strides[3] = {g.stride(), 0, 0};
    if (tjDecompressToYUVPlanes(h, src, size, planes, i.width, strides, i.height,
                                TJFLAG_STOPONWARNING) != 0) {
      return jpegError(h, "jpeg decode");
    }
    return {};
  }
  // Planes are handed over unconverted, so data in another colour space, such as CMYK, would be
  // misread as Y'CbCr.
  if (i.colorspace != TJCS_YCbCr) return core::Error::New("jpeg decode: not a Y'CbCr image");
  Subsample s;
  switch (i.subsamp) {
    case TJSAMP_444:
      s = Subsample::k444;
      break;
    case TJSAMP_422:
      s = Subsample::k422;
      break;
    case TJSAMP_420:
      s = Subsample::k420;
      break;
    case TJSAMP_440:
      s = Subsample::k440;
      break;
    case TJSAMP_411:
      s = Subsample::k411;
      break;
    default:
      return core::Error::New("jpeg decode: unsupported subsampling");
  }
  if (!std::holds_alternative<YCbCrImage>(out)) out = YCbCrImage();
  auto& y = std::get<YCbCrImage>(out);
  y.reset(bounds, s);
  // The decoder's chroma planes are ceil(width / factor) wide, which is what the image holds for
  // an origin at (0, 0).
  if (tjPlaneWidth(1, i.width, i.subsamp) != y.cStride() ||
      tjPlaneHeight(1, i.height, i.subsamp) != y.cHeight() ||
      tjPlaneWidth(0, i.width, i.subsamp) > y.yStride() ||
      tjPlaneHeight(0, i.height, i.subsamp) > (y.cHeight() << vShift(s))) {
    // Stops before the decoder writes: it is given pointers and strides but no buffer sizes, so a
    // larger plane would run past the end.
    return core::Error::New("jpeg decode: unexpected plane size");
  }
  unsigned char* planes[3] = {y.y(), y.cb(), y.cr()};
  int strides[3] = {y.yStride(), y.cStride(), y.cStride()};
  if (tjDecompressToYUVPlanes(h, src, size, planes, i.width, strides, i.height,
                              TJFLAG_STOPONWARNING) != 0) {
    return jpegError(h, "jpeg decode");
  }
  return {};
}

core::Result<DecodedPlanes> decodeJPEGPlanes(std::string_view jpeg, int64_t maxPixels) {
  DecodedPlanes planes;
  ZCHECK(decodeJPEGPlanesInto(jpeg, planes, maxPixels));
  return planes;
}

namespace {

// Runs `compress(handle, buffer, size)` into the thread's encode buffer, sized for a w x h frame
// of `subsamp`, and copies the result out.
template <class F>
core::Result<std::string> encodeWith(int w, int h, int subsamp, int quality, F&& compress) {
  // Also the place where empty images from either encoder are refused.
  if (w <= 0 || h <= 0) return core::Error::New("jpeg encode: empty image");
  if (quality < 1 || quality > 100) return core::Error::New("jpeg encode: quality out of range");
  tjhandle handle = handles.encoder();
  if (!handle) return jpegError(handle, "jpeg encode");
  // The worst-case output buffer is kept per thread: allocating it per frame costs fresh pages
  // (page faults) on every encode.
  const unsigned long need = tjBufSize(w, h, subsamp);
  EncodeBuffer& buf = encodeBuffer;
  if (buf.capacity < need) {
    // Frees the old block first, so two large buffers are never held together, and leaves the
    // capacity at 0 if the allocation below fails.
    buf.reset();
    buf.data = tjAlloc(static_cast<int>(need));
    if (!buf.data) return core::Error::New("jpeg encode: out of memory");
    buf.capacity = need;
  }
  // Goes in as the room available and comes back as the number of bytes written.
  unsigned long outSize = buf.capacity;
  const int rc = compress(handle, &buf.data, &outSize);
  core::Result<std::string> out =
      rc == 0
          ? core::Result<std::string>(std::string(reinterpret_cast<const char*>(buf.data), outSize))
          : core::Result<std::string>(jpegError(handle, "jpeg encode"));
  // Do not hold on to the buffer of an unusually large frame.
  if (buf.capacity > kKeepEncodeBuffer) buf.reset();
  return out;
}

// Reverses the mapping in decodeJPEGPlanesInto, so decoded planes are encoded with the subsampling
// they came with.
int tjSubsample(Subsample s) {
  switch (s) {
    case Subsample::k444:
      return TJSAMP_444;
    case Subsample::k422:
      return TJSAMP_422;
    case Subsample::k420:
      return TJSAMP_420;
    case Subsample::k440:
      return TJSAMP_440;
    case Subsample::k411:
      return TJSAMP_411;
  }
  return TJSAMP_420;
}

}  // namespace

core::Result<std::string> encodeJPEG(const RGBAImage& img, int quality) {
  // The subsampling given here sizes the buffer and must match the one passed to tjCompress2,
  // which may not reallocate under TJFLAG_NOREALLOC.
  return encodeWith(img.width(), img.height(), TJSAMP_420, quality,
                    [&](tjhandle h, unsigned char** data, unsigned long* size) {
                      return tjCompress2(h, img.data(), img.width(), img.stride(), img.height(),
                                         TJPF_RGBX, data, size, TJSAMP_420, quality,
                                         TJFLAG_NOREALLOC);
                    });
}

core::Result<std::string> encodeJPEG(const YCbCrImage& img, int quality) {
  const Rect b = img.bounds();
  // The encoder pairs pixels from the plane's first column. With x0 = 1 in 4:2:0, pixels 1 and 2
  // use different chroma samples here, but the encoder would give them the same one.
  if (b.x0 != 0 || b.y0 != 0) return core::Error::New("jpeg encode: planes not at the origin");
  const int subsamp = tjSubsample(img.subsample());
  // The encoder reads chroma planes of exactly this size.
  if (!b.empty() && (tjPlaneWidth(1, b.width(), subsamp) != img.cStride() ||
                     tjPlaneHeight(1, b.height(), subsamp) != img.cHeight() ||
                     tjPlaneWidth(0, b.width(), subsamp) > img.yStride())) {
    return core::Error::New("jpeg encode: unexpected plane size");
  }
  return encodeWith(b.width(), b.height(), subsamp, quality,
                    [&](tjhandle h, unsigned char** data, unsigned long* size) {
                      const unsigned char* planes[3] = {img.y(), img.cb(), img.cr()};
                      int strides[3] = {img.yStride(), img.cStride(), img.cStride()};
                      return tjCompressFromYUVPlanes(h, planes, b.width(), strides, b.height(),
                                                     subsamp, data, size, quality,
                                                     TJFLAG_NOREALLOC);
                    });
}

}  // namespace zederez::vision

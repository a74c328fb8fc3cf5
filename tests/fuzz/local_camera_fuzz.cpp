// Capture devices: ffmpeg's macOS device listing and mode probe as text, and the answers of a V4L2
// driver (formats, sizes, intervals) as bytes. Listed cameras carry the digest of their name and
// unique identifiers; a chosen mode stays inside the bounds whatever the driver says.
#include <charconv>
#include <cstring>
#include <set>

#include "core/digest.h"
#include "fuzz_util.h"
#include "media/local_camera.h"

using namespace zederez;

namespace {

// A driver whose every answer comes from the input: the enumerations stop when the bytes do.
class BytesDevice final : public media::V4L2Device {
 public:
  BytesDevice(const uint8_t* d, size_t n) : d_(d), n_(n) {}
  core::Result<media::V4L2Caps> queryCap() override { return media::V4L2Caps{}; }
  std::optional<uint32_t> enumFormat(uint32_t) override {
    static const uint32_t codes[] = {media::fourcc("MJPG"), media::fourcc("YUYV"),
                                     media::fourcc("H264"), media::fourcc("GREY")};
    auto b = byte();
    if (!b || *b == 0xff) return std::nullopt;
    return codes[*b % 4];
  }
  std::optional<media::V4L2FrameSize> enumFrameSize(uint32_t, uint32_t) override {
    media::V4L2FrameSize s;
    for (uint32_t* v :
         {&s.minWidth, &s.maxWidth, &s.stepWidth, &s.minHeight, &s.maxHeight, &s.stepHeight}) {
      auto w = word();
      if (!w) return std::nullopt;
      *v = *w;
    }
    return s;
  }
  std::optional<media::V4L2FrameInterval> enumFrameInterval(uint32_t, uint32_t, uint32_t,
                                                            uint32_t) override {
    media::V4L2FrameInterval iv;
    for (uint32_t* v : {&iv.min.num, &iv.min.den, &iv.max.num, &iv.max.den}) {
      auto w = word();
      if (!w) return std::nullopt;
      *v = *w;
    }
    return iv;
  }

 private:
  std::optional<uint8_t> byte() {
    if (i_ >= n_) return std::nullopt;
    return d_[i_++];
  }
  std::optional<uint32_t> word() {
    if (n_ - i_ < 4) return std::nullopt;
    uint32_t v;
    std::memcpy(&v, d_ + i_, 4);
    i_ += 4;
    return v;
  }
  const uint8_t* d_;
  size_t n_;
  size_t i_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in = fuzz::text(data, size);
  std::set<std::string> ids;
  for (const media::LocalCamera& c : media::parseLocalCameras("darwin", in)) {
    FUZZ_CHECK(c.ID == core::sha256Hex(c.Name));
    FUZZ_CHECK(ids.insert(c.ID).second);
    FUZZ_CHECK(c.Name.find("Capture screen") == std::string::npos);
    FUZZ_CHECK(c.input.ends_with(":none"));
  }
  auto mode = media::appleCaptureMode(in);
  if (mode.ok()) {
    FUZZ_CHECK(mode->size() == 4);
    double rate = 0;
    const std::string& r = (*mode)[3];
    std::from_chars(r.data(), r.data() + r.size(), rate);
    FUZZ_CHECK(rate > 0 && rate <= 240);
  }

  BytesDevice device(data, size);
  if (auto m = media::chooseV4L2Mode(device)) {
    FUZZ_CHECK(m->width > 0 && m->width <= 1920);
    FUZZ_CHECK(m->height > 0 && m->height <= 1080);
    FUZZ_CHECK(!m->inputFormat.empty());
    const size_t slash = m->rate.find('/');
    unsigned long long num = 0, den = 1;
    std::from_chars(m->rate.data(), m->rate.data() + std::min(slash, m->rate.size()), num);
    if (slash != std::string::npos) {
      std::from_chars(m->rate.data() + slash + 1, m->rate.data() + m->rate.size(), den);
    }
    FUZZ_CHECK(num > 0 && den > 0 && num <= 240 * den);
  }
  return 0;
}

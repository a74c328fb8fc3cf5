/*
 * Finds the capture cameras of this computer and works out the ffmpeg options to open one. On
 * Linux, LocalCameraDevices walks the video nodes in sysfs, keeps those that can stream captured
 * video and gives each an ID hashed from its name; localCameraInput later repeats that search to
 * turn an ID back into a device path and asks the driver for the best mode. For macOS, two parsers
 * read ffmpeg's own text output for devices and modes. The V4L2 choice works on an abstract
 * device, with the kernel version issuing the ioctls.
 */
#include "media/local_camera.h"

#include <fcntl.h>
#include <linux/videodev2.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <map>
#include <numeric>

#include "core/digest.h"
#include "core/files.h"
#include "core/text.h"
#include "diagnostics/diagnostics.h"
#include "media/media.h"

namespace zederez::media {

namespace {

constexpr std::string_view kDevicePrefix = "device-camera:";
// These limits go to fit(): a range reaching beyond them is capped, while a fixed size above them
// is skipped.
constexpr uint32_t kMaxWidth = 1920;
constexpr uint32_t kMaxHeight = 1080;
constexpr uint64_t kMaxRate = 240;
// Bounds on what a driver may answer, so a faulty one cannot keep us enumerating.
constexpr uint32_t kMaxFormats = 64;
constexpr uint32_t kMaxFrameSizes = 512;
constexpr uint32_t kMaxIntervals = 64;
constexpr size_t kMaxNameFile = 4096;

std::string_view trim(std::string_view s) {
  const char* ws = " \t\r\n\f\v";
  size_t b = s.find_first_not_of(ws);
  // Empty or all-blank text has no first character to keep, and the arithmetic below needs one.
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

bool lowerHex64(std::string_view s) {
  return s.size() == 64 && std::all_of(s.begin(), s.end(),
                                       [](char c) { return isDigit(c) || (c >= 'a' && c <= 'f'); });
}

// "[<digits>] <rest>" searched anywhere in `line`; the index and the rest up to the end.
std::optional<std::pair<std::string, std::string>> bracketedDevice(std::string_view line) {
  // Tries each bracket in turn because a log prefix may come first: in "[AVFoundation indev @
  // 0x7f] [0] Front Camera" the first bracket holds no digits, and the second gives "0" and "Front
  // Camera".
  for (size_t open = line.find('['); open != std::string_view::npos;
       open = line.find('[', open + 1)) {
    size_t i = open + 1;
    while (i < line.size() && isDigit(line[i])) ++i;
    // The length test also makes line[i] and line[i + 1] below valid to read.
    if (i == open + 1 || i + 2 >= line.size()) continue;  // no index, or no name after it
    if (line[i] != ']' || line[i + 1] != ' ') continue;
    return std::pair{std::string(line.substr(open + 1, i - open - 1)),
                     std::string(line.substr(i + 2))};
  }
  return std::nullopt;
}

// Removes every camera whose ID occurs more than once, keeping the order of the rest.
std::vector<LocalCamera> withoutDuplicates(std::vector<LocalCamera> list) {
  // IDs come from names, so two cameras of the same name cannot be told apart. Both are dropped,
  // since keeping one could open the wrong camera.
  std::map<std::string, int> count;
  for (const LocalCamera& c : list) ++count[c.ID];
  std::erase_if(list, [&](const LocalCamera& c) { return count[c.ID] > 1; });
  return list;
}

// One "<w>x<h>@[<min> <max>]fps" starting at `pos`: width, height and the maximum rate, and the
// end of the match.
struct appleMode {
  // Views into the text being parsed, valid only as long as that text is.
  std::string_view width, height, maxRate;
  size_t end = 0;
};
std::optional<appleMode> appleModeAt(std::string_view s, size_t pos) {
  auto digits = [&](size_t& i) {
    size_t b = i;
    while (i < s.size() && isDigit(s[i])) ++i;
    return s.substr(b, i - b);
  };
  auto rate = [&](size_t& i) {
    size_t b = i;
    while (i < s.size() && (isDigit(s[i]) || s[i] == '.')) ++i;
    return s.substr(b, i - b);
  };
  // Moves i only on a match. i never passes s.size(), which substr requires, as it throws beyond
  // that.
  auto literal = [&](size_t& i, std::string_view lit) {
    if (s.substr(i, lit.size()) != lit) return false;
    i += lit.size();
    return true;
  };
  size_t i = pos;
  appleMode m;
  m.width = digits(i);
  if (m.width.empty() || !literal(i, "x")) return std::nullopt;
  m.height = digits(i);
  if (m.height.empty() || !literal(i, "@[")) return std::nullopt;
  // The minimum rate must be present but is not kept.
  if (rate(i).empty() || !literal(i, " ")) return std::nullopt;
  m.maxRate = rate(i);
  if (m.maxRate.empty() || !literal(i, "]fps")) return std::nullopt;
  m.end = i;
  return m;
}

// ---- V4L2

struct formatChoice {
  // The tier outweighs size and speed when modes are compared; the rank only settles what is still
  // equal after those.
  uint32_t code;
  const char* inputFormat;
  int tier;  // 0: preferred
  int rank;
};
// MJPG and YUYV share the preferred tier, so the other formats are used only when neither offers a
// usable mode. Pixel formats not in this table are ignored.
constexpr formatChoice kFormats[] = {
    {fourcc("MJPG"), "mjpeg", 0, 0},   {fourcc("YUYV"), "yuyv422", 0, 1},
    {fourcc("H264"), "h264", 1, 2},    {fourcc("NV12"), "nv12", 1, 3},
    {fourcc("YU12"), "yuv420p", 1, 4}, {fourcc("UYVY"), "uyvy422", 1, 5},
};

// The largest value of min + k*step that is at most min(max, limit); none when there is none.
std::optional<uint32_t> fit(uint32_t min, uint32_t max, uint32_t step, uint32_t limit) {
  // A zero minimum, a reversed range or a range that starts above the limit has no usable value.
  if (min == 0 || max < min || min > limit) return std::nullopt;
  const uint32_t top = std::min(max, limit);
  if (min == max) return min;
  // A driver may report step 0 for a range; dividing by it would crash.
  if (step == 0) step = 1;
  // Rounds down to a value the driver accepts: min 100, max 3000, step 64 and limit 1080 give 980
  // / 64 = 15 steps, so 100 + 960 = 1060. The result never exceeds top, so it cannot overflow.
  return min + (top - min) / step * step;
}

// Frames per second as a fraction den/num of an interval num/den; a faster rate compares larger.
bool fasterThan(V4L2Fraction a, V4L2Fraction b) {
  // Cross-multiplied to avoid rounding: 1/30 against 1/25 compares 30 with 25, so 1/30 is faster.
  // The 64-bit products hold any pair of 32-bit factors.
  return static_cast<uint64_t>(a.den) * b.num > static_cast<uint64_t>(b.den) * a.num;
}
bool usableInterval(V4L2Fraction f) {
  // Tests den/num <= 240 without dividing: 1001/30000 passes because 30000 <= 240240, and 1/300
  // fails because 300 > 240.
  return f.num > 0 && f.den > 0 && static_cast<uint64_t>(f.den) <= kMaxRate * f.num;
}

// The fastest interval of the size whose rate is above 0 and at most 240.
std::optional<V4L2Fraction> bestInterval(V4L2Device& d, uint32_t code, uint32_t w, uint32_t h) {
  std::optional<V4L2Fraction> best;
  auto offer = [&](V4L2Fraction f) {
    if (usableInterval(f) && (!best || fasterThan(f, *best))) best = f;
  };
  for (uint32_t k = 0; k < kMaxIntervals; ++k) {
    std::optional<V4L2FrameInterval> iv = d.enumFrameInterval(code, w, h, k);
    if (!iv) break;
    const V4L2Fraction fastest = iv->min, slowest = iv->max;
    // A zero in either fraction is no real interval, so this entry is skipped but the enumeration
    // goes on.
    if (fastest.num == 0 || fastest.den == 0 || slowest.num == 0 || slowest.den == 0) continue;
    if (usableInterval(fastest)) {
      offer(fastest);
    } else if (usableInterval(slowest)) {
      offer({1, static_cast<uint32_t>(kMaxRate)});  // the range reaches 240: ask for that
    }
  }
  return best;
}

std::string rateText(V4L2Fraction interval) {
  // Turns the interval into a rate by swapping its parts: 2/60 reduces to "30", and 1001/30000
  // becomes "30000/1001", which keeps the exact rate. The interval has passed usableInterval, so
  // neither part is zero.
  const uint32_t g = std::gcd(interval.num, interval.den);
  const uint32_t num = interval.den / g, den = interval.num / g;
  return den == 1 ? std::to_string(num) : std::to_string(num) + "/" + std::to_string(den);
}

// Answers V4L2Device queries with ioctls on a descriptor it owns and closes. Copying is deleted
// because a second owner would close the same descriptor again.
class KernelV4L2Device final : public V4L2Device {
 public:
  explicit KernelV4L2Device(int fd) : fd_(fd) {}
  ~KernelV4L2Device() override { ::close(fd_); }
  KernelV4L2Device(const KernelV4L2Device&) = delete;
  KernelV4L2Device& operator=(const KernelV4L2Device&) = delete;

  core::Result<V4L2Caps> queryCap() override {
    v4l2_capability cap{};
    if (xioctl(VIDIOC_QUERYCAP, &cap) != 0) return core::sysError("VIDIOC_QUERYCAP", errno);
    V4L2Caps c;
    const char* card = reinterpret_cast<const char*>(cap.card);
    // The name sits in a fixed-size array, so the length is bounded in case no terminating NUL is
    // there.
    c.card.assign(card, ::strnlen(card, sizeof cap.card));
    c.capabilities = cap.capabilities;
    c.deviceCaps = cap.device_caps;
    return c;
  }
  std::optional<uint32_t> enumFormat(uint32_t index) override {
    v4l2_fmtdesc f{};
    f.index = index;
    f.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    // A failing ioctl is how V4L2 signals the end of a list, so the enumerations report any
    // failure as "no more entries" and their callers stop there.
    if (xioctl(VIDIOC_ENUM_FMT, &f) != 0) return std::nullopt;
    return f.pixelformat;
  }
  std::optional<V4L2FrameSize> enumFrameSize(uint32_t pixelFormat, uint32_t index) override {
    v4l2_frmsizeenum s{};
    s.index = index;
    s.pixel_format = pixelFormat;
    if (xioctl(VIDIOC_ENUM_FRAMESIZES, &s) != 0) return std::nullopt;
    if (s.type == V4L2_FRMSIZE_TYPE_DISCRETE) {
      // Equal ends and step 0 describe a fixed size, which fit() returns unchanged or refuses.
      return V4L2FrameSize{s.discrete.width,  s.discrete.width,  0,
                           s.discrete.height, s.discrete.height, 0};
    }
    // Stepwise and continuous sizes fill the same struct; a continuous range means every value
    // counts, hence step 1.
    const auto& w = s.stepwise;
    const bool continuous = s.type == V4L2_FRMSIZE_TYPE_CONTINUOUS;
    return V4L2FrameSize{w.min_width,  w.max_width,  continuous ? 1 : w.step_width,
                         w.min_height, w.max_height, continuous ? 1 : w.step_height};
  }
  std::optional<V4L2FrameInterval> enumFrameInterval(uint32_t pixelFormat, uint32_t width,
                                                     uint32_t height, uint32_t index) override {
    v4l2_frmivalenum iv{};
    iv.index = index;
    iv.pixel_format = pixelFormat;
    iv.width = width;
    iv.height = height;
    if (xioctl(VIDIOC_ENUM_FRAMEINTERVALS, &iv) != 0) return std::nullopt;
    if (iv.type == V4L2_FRMIVAL_TYPE_DISCRETE) {
      V4L2Fraction f{iv.discrete.numerator, iv.discrete.denominator};
      // A discrete interval is a range whose fastest and slowest ends are the same.
      return V4L2FrameInterval{f, f};
    }
    return V4L2FrameInterval{{iv.stepwise.min.numerator, iv.stepwise.min.denominator},
                             {iv.stepwise.max.numerator, iv.stepwise.max.denominator}};
  }

 private:
  // Repeats a call interrupted by a signal, which would otherwise look like a failure or the end
  // of a list. errno is left for the caller.
  int xioctl(unsigned long request, void* arg) {
    int r;
    do {
      r = ::ioctl(fd_, request, arg);
    } while (r == -1 && errno == EINTR);
    return r;
  }
  int fd_;
};

bool accessDenied(const core::Error& err) {
  const int e = core::pathErrno(err);
  return e == EACCES || e == EPERM;
}

// "video<digits>": the capture, output and metadata nodes (not radio, vbi or sub-devices).
bool videoNodeName(std::string_view n) {
  // Lengths 6 to 10 mean one to five digits after "video"; the first length test also keeps
  // begin() + 5 within the text.
  return n.size() > 5 && n.size() <= 10 && n.starts_with("video") &&
         std::all_of(n.begin() + 5, n.end(), isDigit);
}

// The device's name from sysfs; none when it is missing or not a displayable name.
std::optional<std::string> nodeName(const std::string& dir) {
  auto text = core::readFile(core::joinPath(dir, "name"), kMaxNameFile);
  if (!text.ok()) return std::nullopt;
  // The sysfs file ends its text with a newline, which would otherwise fail the control character
  // test below.
  std::string name(trim(*text));
  if (name.empty() || !core::validUTF8(name)) return std::nullopt;
  if (std::any_of(name.begin(), name.end(),
                  [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; })) {
    return std::nullopt;
  }
  return name;
}

}  // namespace

// The ID is hashed from idSource, not from the device path or index, so it can survive a change of
// either. The hash is taken before name is moved.
LocalCamera localCamera(std::string name, std::string_view idSource, std::string input) {
  return LocalCamera{core::sha256Hex(idSource), std::move(name), std::move(input)};
}

// Reads ffmpeg's AVFoundation device listing line by line, taking entries only between the video
// heading and the audio heading. Any other system gives an empty list.
std::vector<LocalCamera> parseLocalCameras(std::string_view os, std::string_view text) {
  std::vector<LocalCamera> out;
  if (os != "darwin") return out;
  bool inVideo = false;
  size_t pos = 0;
  // An empty last line is still visited; text.size() + 1 is the position that ends the loop.
  while (pos <= text.size()) {
    size_t nl = text.find('\n', pos);
    std::string_view line =
        text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    pos = nl == std::string_view::npos ? text.size() + 1 : nl + 1;
    if (line.find("AVFoundation audio devices:") != std::string_view::npos) break;
    if (line.find("AVFoundation video devices:") != std::string_view::npos) {
      inVideo = true;
      continue;
    }
    if (!inVideo) continue;
    auto device = bracketedDevice(trim(line));
    if (!device) continue;
    auto& [index, name] = *device;
    // AVFoundation lists screens among the video devices, and they are not cameras.
    if (name.find("Capture screen") != std::string::npos) continue;
    // ffmpeg's AVFoundation input is written "video:audio", so "0:none" opens camera 0 without
    // sound.
    out.push_back(localCamera(name, name, index + ":none"));
  }
  return withoutDuplicates(std::move(out));
}

// Returns the first mode in the listing with an acceptable maximum rate, not the largest or
// fastest. Text between modes is stepped over one character at a time.
core::Result<std::vector<std::string>> appleCaptureMode(std::string_view probe) {
  for (size_t i = 0; i < probe.size();) {
    std::optional<appleMode> m = isDigit(probe[i]) ? appleModeAt(probe, i) : std::nullopt;
    if (!m) {
      ++i;
      continue;
    }
    i = m->end;
    double rate = 0;
    auto [end, ec] =
        std::from_chars(m->maxRate.data(), m->maxRate.data() + m->maxRate.size(), rate);
    // The number must use up the whole text: "1.2.3" parses only as far as "1.2", so that mode is
    // skipped.
    if (ec != std::errc() || end != m->maxRate.data() + m->maxRate.size()) continue;
    if (!(rate > 0 && rate <= static_cast<double>(kMaxRate))) continue;
    return std::vector<std::string>{"-video_size",
                                    std::string(m->width) + "x" + std::string(m->height),
                                    "-framerate", std::string(m->maxRate)};
  }
  return diagnostics::kLocalCameraUnavailable;
}

core::Result<std::unique_ptr<V4L2Device>> openV4L2Device(const std::string& path) {
  // O_NONBLOCK keeps the open from waiting on the device, and O_CLOEXEC keeps the descriptor out
  // of child processes.
  const int fd = ::open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return core::pathError("open", path, errno);
  struct stat st {};
  // Checks the opened descriptor rather than the path, so the answer is about the very file that
  // will be used.
  if (::fstat(fd, &st) != 0 || !S_ISCHR(st.st_mode)) {
    ::close(fd);
    return core::pathError("open", path, ENODEV);
  }
  return std::unique_ptr<V4L2Device>(std::make_unique<KernelV4L2Device>(fd));
}

bool capturesVideo(const V4L2Caps& caps) {
  // capabilities covers the whole physical device. A webcam's metadata node may share its capture
  // flag, so the node's own deviceCaps decide when the driver supplies them.
  const uint32_t node =
      (caps.capabilities & kV4L2CapDeviceCaps) ? caps.deviceCaps : caps.capabilities;
  return (node & kV4L2CapVideoCapture) && (node & kV4L2CapStreaming);
}

// Walks every format, size and interval the driver offers and keeps the best candidate. Drivers
// that break the enumeration are held to the limits above, and no usable candidate gives none.
std::optional<V4L2Mode> chooseV4L2Mode(V4L2Device& d) {
  struct candidate {
    const formatChoice* format;
    uint32_t w, h;
    V4L2Fraction interval;
  };
  // Compares tier, then area, then rate, then rank. MJPG at 1280x720 beats H264 at 1920x1080 on
  // tier alone; between MJPG and YUYV the larger area wins first.
  auto better = [](const candidate& a, const candidate& b) {
    if (a.format->tier != b.format->tier) return a.format->tier < b.format->tier;
    const uint64_t areaA = uint64_t{a.w} * a.h, areaB = uint64_t{b.w} * b.h;
    if (areaA != areaB) return areaA > areaB;
    if (fasterThan(a.interval, b.interval) || fasterThan(b.interval, a.interval)) {
      return fasterThan(a.interval, b.interval);
    }
    return a.format->rank < b.format->rank;
  };
  std::optional<candidate> best;
  for (uint32_t i = 0; i < kMaxFormats; ++i) {
    std::optional<uint32_t> code = d.enumFormat(i);
    if (!code) break;
    const formatChoice* format = nullptr;
    for (const formatChoice& f : kFormats) {
      if (f.code == *code) format = &f;
    }
    if (!format) continue;
    for (uint32_t j = 0; j < kMaxFrameSizes; ++j) {
      std::optional<V4L2FrameSize> size = d.enumFrameSize(*code, j);
      if (!size) break;
      auto w = fit(size->minWidth, size->maxWidth, size->stepWidth, kMaxWidth);
      auto h = fit(size->minHeight, size->maxHeight, size->stepHeight, kMaxHeight);
      // A fixed 3840x2160 ends here, since its width is above the limit, while a range up to that
      // size is capped and kept.
      if (!w || !h) continue;
      auto interval = bestInterval(d, *code, *w, *h);
      if (!interval) continue;
      candidate c{format, *w, *h, *interval};
      if (!best || better(c, *best)) best = c;
    }
  }
  if (!best) return std::nullopt;
  return V4L2Mode{best->format->inputFormat, best->w, best->h, rateText(best->interval)};
}

LocalCameraDevices::LocalCameraDevices(V4L2Options options) : options_(std::move(options)) {}

// Lists usable cameras sorted by name. A node without a readable name, one that will not open and
// one that cannot capture are passed over, so one bad device does not hide the others.
core::Result<std::vector<LocalCamera>> LocalCameraDevices::LocalCameras(
    const core::Context& ctx) const {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::directory_iterator it(options_.sysfsRoot, ec);
  // Without the sysfs directory there are no video devices, which is an empty list rather than an
  // error.
  if (ec == std::errc::no_such_file_or_directory) return std::vector<LocalCamera>{};
  if (ec) return diagnostics::kLocalCameraUnavailable;
  std::vector<std::string> nodes;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return diagnostics::kLocalCameraUnavailable;
    std::string n = it->path().filename().string();
    if (videoNodeName(n)) nodes.push_back(std::move(n));
  }
  // A failed increment turns the iterator into the end iterator and leaves the loop, so its error
  // has to be checked here.
  if (ec) return diagnostics::kLocalCameraUnavailable;

  std::vector<LocalCamera> out;
  bool denied = false;
  for (const std::string& node : nodes) {
    // Checked before each device, because opening and querying one can take time.
    if (!ctx.err().ok()) return diagnostics::kLocalCameraUnavailable;
    std::optional<std::string> name = nodeName(core::joinPath(options_.sysfsRoot, node));
    if (!name) continue;
    const std::string path = core::joinPath(options_.devDir, node);
    auto dev = options_.open(path);
    if (!dev.ok()) {
      denied = denied || accessDenied(dev.error());
      continue;
    }
    auto caps = (*dev)->queryCap();
    if (!caps.ok() || !capturesVideo(*caps)) continue;
    out.push_back(localCamera(*name, *name, path));
  }
  out = withoutDuplicates(std::move(out));
  // Reports an error instead of "no cameras" when the list is empty and permission was refused
  // somewhere. If another camera did get through, the refusal is not mentioned.
  if (out.empty() && denied) return diagnostics::kLocalCameraUnavailable;
  // Directory order is unspecified. Names are unique by now, because equal names gave equal IDs
  // and were removed, so the order is fully determined.
  std::sort(out.begin(), out.end(),
            [](const LocalCamera& a, const LocalCamera& b) { return a.Name < b.Name; });
  return out;
}

core::Result<std::vector<std::string>> LocalCameraDevices::localCameraInput(
    const core::Context& ctx, const std::string& source) const {
  if (!source.starts_with(kDevicePrefix)) return diagnostics::kLocalCameraUnavailable;
  const std::string id = source.substr(kDevicePrefix.size());
  if (!lowerHex64(id)) return diagnostics::kLocalCameraUnavailable;
  // Searched anew on each call, so a camera that moved from video0 to video2 is still found by its
  // ID, and an unplugged one is refused.
  auto list = LocalCameras(ctx);
  if (!list.ok()) return diagnostics::kLocalCameraUnavailable;
  auto found =
      std::find_if(list->begin(), list->end(), [&](const LocalCamera& c) { return c.ID == id; });
  if (found == list->end()) return diagnostics::kLocalCameraUnavailable;
  auto dev = options_.open(found->input);
  if (!dev.ok()) return diagnostics::kLocalCameraUnavailable;
  // The device is open only for this query and is closed on return, before the caller can start
  // ffmpeg with these options.
  std::optional<V4L2Mode> mode = chooseV4L2Mode(**dev);
  if (!mode) return diagnostics::kLocalCameraUnavailable;
  return std::vector<std::string>{"-f",
                                  "v4l2",
                                  "-input_format",
                                  mode->inputFormat,
                                  "-video_size",
                                  std::to_string(mode->width) + "x" + std::to_string(mode->height),
                                  "-framerate",
                                  mode->rate,
                                  "-i",
                                  found->input};
}

void attachLocalCameras(MediaOptions& options, std::shared_ptr<const LocalCameraDevices> devices) {
  // Both callbacks share ownership of devices, which therefore lives as long as either of them.
  options.localCameras = [devices](const core::Context& ctx) { return devices->LocalCameras(ctx); };
  options.localCameraInput = [devices](const core::Context& ctx, const std::string& source) {
    return devices->localCameraInput(ctx, source);
  };
}

}  // namespace zederez::media

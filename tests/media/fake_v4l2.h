// A stand-in for the kernel's V4L2 side: a sysfs tree laid out as the kernel lays it out (class
// entries that are symbolic links into the device tree, each with name, dev, index and uevent),
// and device nodes that answer QUERYCAP and the format, size and interval enumerations from a
// table. The capability words are those a USB video class camera reports for its capture node
// and for its metadata node.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/files.h"
#include "media/local_camera.h"
#include "support/temp_dir.h"

namespace zederez::media::testing {

// QUERYCAP of a UVC camera: the whole device has capture and metadata; each node one of them.
inline constexpr uint32_t kUVCCapabilities = 0x84A00001;
inline constexpr uint32_t kUVCCaptureNode = 0x04200001;
inline constexpr uint32_t kUVCMetadataNode = 0x04A00000;

struct FakeSize {
  V4L2FrameSize size;
  std::vector<V4L2FrameInterval> intervals;  // answered for any size inside `size`
};
struct FakeFormat {
  uint32_t code = 0;
  std::vector<FakeSize> sizes;
};

inline FakeSize discrete(uint32_t w, uint32_t h, std::vector<V4L2Fraction> intervals) {
  FakeSize s{{w, w, 0, h, h, 0}, {}};
  for (V4L2Fraction f : intervals) s.intervals.push_back({f, f});
  return s;
}

struct FakeNode {
  std::string node;  // "video0"
  std::string name;  // what sysfs and QUERYCAP report
  uint32_t deviceCaps = kUVCCaptureNode;
  std::vector<FakeFormat> formats;
  int openErrno = 0;  // when set, opening fails with it
};

// One capture node of a UVC camera with one MJPEG mode, and its metadata node.
inline FakeNode captureNode(std::string node, std::string name) {
  return FakeNode{std::move(node),
                  std::move(name),
                  kUVCCaptureNode,
                  {{fourcc("MJPG"), {discrete(1280, 720, {{1, 30}, {1, 15}})}}},
                  0};
}
inline FakeNode metadataNode(std::string node, std::string name) {
  return FakeNode{std::move(node), std::move(name), kUVCMetadataNode, {}, 0};
}

class FakeV4L2Device final : public V4L2Device {
 public:
  explicit FakeV4L2Device(FakeNode n) : n_(std::move(n)) {}
  core::Result<V4L2Caps> queryCap() override {
    return V4L2Caps{n_.name, kUVCCapabilities, n_.deviceCaps};
  }
  std::optional<uint32_t> enumFormat(uint32_t i) override {
    if (i >= n_.formats.size()) return std::nullopt;
    return n_.formats[i].code;
  }
  std::optional<V4L2FrameSize> enumFrameSize(uint32_t code, uint32_t i) override {
    const FakeFormat* f = format(code);
    if (!f || i >= f->sizes.size()) return std::nullopt;
    return f->sizes[i].size;
  }
  std::optional<V4L2FrameInterval> enumFrameInterval(uint32_t code, uint32_t w, uint32_t h,
                                                     uint32_t i) override {
    const FakeFormat* f = format(code);
    if (!f) return std::nullopt;
    for (const FakeSize& s : f->sizes) {
      const V4L2FrameSize& z = s.size;
      const bool inside = w >= z.minWidth && w <= z.maxWidth && h >= z.minHeight &&
                          h <= z.maxHeight &&
                          (z.stepWidth == 0 || (w - z.minWidth) % z.stepWidth == 0) &&
                          (z.stepHeight == 0 || (h - z.minHeight) % z.stepHeight == 0);
      if (inside) return i < s.intervals.size() ? std::optional(s.intervals[i]) : std::nullopt;
    }
    return std::nullopt;
  }

 private:
  const FakeFormat* format(uint32_t code) const {
    for (const FakeFormat& f : n_.formats) {
      if (f.code == code) return &f;
    }
    return nullptr;
  }
  FakeNode n_;
};

// A sysfs root and a /dev of fake nodes. `set` replaces the whole tree under the same root (a
// re-plug or a reboot that renumbers the nodes).
class FakeV4L2 {
 public:
  explicit FakeV4L2(std::vector<FakeNode> nodes = {}) { set(std::move(nodes)); }

  void set(std::vector<FakeNode> nodes) {
    std::lock_guard lock(mu_);
    const std::string root = dir_.file("sys");
    (void)core::removeAll(root);
    const std::string cls = root + "/class/video4linux";
    (void)core::makeDirs(cls, 0755);
    nodes_.clear();
    int port = 1;
    for (const FakeNode& n : nodes) {
      const std::string dev = root + "/devices/pci0000:00/0000:00:14.0/usb1/1-" +
                              std::to_string(port++) + "/1-1:1.0/video4linux/" + n.node;
      (void)core::makeDirs(dev, 0755);
      const std::string minor = n.node.substr(5);
      write(dev + "/name", n.name + "\n");
      write(dev + "/dev", "81:" + minor + "\n");
      write(dev + "/index", n.deviceCaps == kUVCMetadataNode ? "1\n" : "0\n");
      write(dev + "/uevent", "MAJOR=81\nMINOR=" + minor + "\nDEVNAME=" + n.node + "\n");
      (void)::symlink(("../../" + dev.substr(root.size() + 1)).c_str(),
                      (cls + "/" + n.node).c_str());
      nodes_["/dev/" + n.node] = n;
    }
    // Entries that are not video nodes.
    (void)core::makeDirs(root + "/devices/virtual/video4linux/v4l-subdev0", 0755);
    write(root + "/devices/virtual/video4linux/v4l-subdev0/name", "sensor 1-0010\n");
    (void)::symlink("../../devices/virtual/video4linux/v4l-subdev0",
                    (cls + "/v4l-subdev0").c_str());
    root_ = cls;
  }

  V4L2Options options() {
    std::lock_guard lock(mu_);
    return V4L2Options{.sysfsRoot = root_, .devDir = "/dev", .open = opener()};
  }
  V4L2Opener opener() {
    return [this](const std::string& path) -> core::Result<std::unique_ptr<V4L2Device>> {
      std::lock_guard lock(mu_);
      ++opens_[path];
      auto it = nodes_.find(path);
      if (it == nodes_.end()) return core::pathError("open", path, ENOENT);
      if (it->second.openErrno) return core::pathError("open", path, it->second.openErrno);
      return std::unique_ptr<V4L2Device>(std::make_unique<FakeV4L2Device>(it->second));
    };
  }
  int opens(const std::string& path) {
    std::lock_guard lock(mu_);
    return opens_[path];
  }

 private:
  static void write(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
  }

  test::TempDir dir_{"zederez-v4l2"};
  std::mutex mu_;
  std::string root_;                       // guarded by mu_
  std::map<std::string, FakeNode> nodes_;  // guarded by mu_
  std::map<std::string, int> opens_;       // guarded by mu_
};

}  // namespace zederez::media::testing

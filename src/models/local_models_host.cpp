/*
 * Measures the computer through /proc, sysconf, statvfs and a GPU query program.
 * detectLocalHardware collects the values into one struct, and localHardwareJSON writes that
 * struct as text. A failed measurement falls back to a default and does not stop the others.
 */
#include "models/local_models_host.h"

#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <charconv>
#include <fstream>
#include <nlohmann/json.hpp>

#include "core/files.h"
#include "core/json.h"
#include "core/process.h"
#include "core/text.h"

namespace zederez::models {

std::string localHardwareJSON(const localHardware& hw) {
  // The ordered type keeps the keys in the order they are added here.
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  if (hw.MemoryBytes) j["memoryBytes"] = hw.MemoryBytes;
  if (hw.DiskFreeBytes) j["diskFreeBytes"] = hw.DiskFreeBytes;
  if (!hw.GPU.empty()) j["gpu"] = hw.GPU;
  if (!hw.GPUName.empty()) j["gpuName"] = hw.GPUName;
  if (hw.VRAMBytes) j["vramBytes"] = hw.VRAMBytes;
  if (hw.CPUThreads) j["cpuThreads"] = hw.CPUThreads;
  return core::dumpJSON(j);
}

int64_t localMemoryBytes() {
  std::ifstream in("/proc/meminfo");
  std::string key;
  int64_t value = 0;
  std::string unit;
  while (in >> key >> value) {
    std::getline(in, unit);
    // The value is in units of 1024 bytes: 16384 becomes 16777216. The getline above consumes the
    // unit, so the next read starts at a key.
    if (key == "MemTotal:") return value * 1024;
  }
  long pages = ::sysconf(_SC_PHYS_PAGES);
  long page = ::sysconf(_SC_PAGESIZE);
  return pages > 0 && page > 0 ? static_cast<int64_t>(pages) * page : 0;
}

int64_t localDiskFree(const std::string& path) {
  std::string p = core::absPath(path);
  for (;;) {
    struct statvfs st {};
    if (::statvfs(p.c_str(), &st) == 0) {
      // Widened before multiplying, so that large disks do not overflow a narrower type.
      return static_cast<int64_t>(st.f_bavail) * static_cast<int64_t>(st.f_frsize);
    }
    if (p == "/" || p.empty()) return 0;
    // A folder that is yet to be created has no file system of its own, so its nearest existing
    // parent answers for it.
    std::string parent = core::dirName(p);
    if (parent == p) return 0;
    p = parent;
  }
}

std::string printableName(std::string_view text) {
  std::string t = core::trim(text);
  std::string out;
  for (char c : t) {
    // Counts the characters kept, so dropped ones do not use up the 80.
    if (out.size() >= 80) break;
    if (c >= 0x20 && c <= 0x7e) out += c;
  }
  return out;
}

std::optional<localGPU> nvidiaGPU(const std::string& program) {
  struct stat st {};
  if (::stat(program.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  auto [ctx, cancel] = core::withTimeout(core::Context::background(), std::chrono::seconds(5));
  core::ProcessSpec spec;
  spec.argv = {program, "--query-gpu=name,memory.total", "--format=csv,noheader,nounits"};
  spec.stdoutMode = core::Stdio::Pipe;
  spec.stderrMode = core::Stdio::Null;
  auto out = core::runCapture(ctx, spec, 64 << 10);
  if (!out.ok() || !out->status.ok()) return std::nullopt;
  std::string text = core::trim(out->out);
  // With several GPUs only the first line is used.
  std::string line = text.substr(0, text.find('\n'));
  size_t comma = line.find(',');
  if (comma == std::string::npos) return std::nullopt;
  localGPU gpu;
  gpu.name = printableName(line.substr(0, comma));
  std::string mem = core::trim(line.substr(comma + 1));
  int64_t mib = 0;
  auto [ptr, ec] = std::from_chars(mem.data(), mem.data() + mem.size(), mib);
  // The whole field must be a number. Otherwise the memory reads as 0 and the GPU is still
  // reported by name.
  if (ec != std::errc() || ptr != mem.data() + mem.size() || mib < 0) mib = 0;
  // The program reports MiB: 24576 becomes 25769803776 bytes.
  gpu.vramBytes = mib * 1048576;
  return gpu;
}

int localLogicalProcessors() {
  long n = ::sysconf(_SC_NPROCESSORS_ONLN);
  return n > 0 ? static_cast<int>(n) : 1;
}

localHardware detectLocalHardware(const std::string& dir, const std::string& nvidiaProgram) {
  localHardware hw;
  hw.MemoryBytes = localMemoryBytes();
  hw.DiskFreeBytes = localDiskFree(dir);
  if (auto gpu = nvidiaGPU(nvidiaProgram)) {
    hw.GPU = "nvidia";
    hw.GPUName = gpu->name;
    hw.VRAMBytes = gpu->vramBytes;
  }
  hw.CPUThreads = localLogicalProcessors();
  return hw;
}

}  // namespace zederez::models

// What the computer offers the local model: memory, free disk, an NVIDIA GPU, processor threads.
// Nothing here fails: whatever cannot be measured reads as zero or empty.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zederez::models {

struct localHardware {
  int64_t MemoryBytes = 0;
  int64_t DiskFreeBytes = 0;
  std::string GPU;  // "nvidia" or empty
  std::string GPUName;
  int64_t VRAMBytes = 0;
  int CPUThreads = 0;
  bool operator==(const localHardware&) const = default;
};

// JSON form: memoryBytes, diskFreeBytes, gpu, gpuName, vramBytes, cpuThreads; keys of zero or
// empty values are left out.
std::string localHardwareJSON(const localHardware& hw);

struct localGPU {
  std::string name;
  int64_t vramBytes = 0;
};

inline constexpr const char* kNvidiaSMI = "/usr/bin/nvidia-smi";

// Physical memory in bytes (MemTotal of /proc/meminfo), 0 when unreadable.
int64_t localMemoryBytes();
// Bytes available to unprivileged users on the file system holding `path`, trying its parents
// up to the root when `path` does not exist; 0 when nothing answers.
int64_t localDiskFree(const std::string& path);
// The first NVIDIA GPU reported by `program` (run with a 5-second limit), or nothing.
std::optional<localGPU> nvidiaGPU(const std::string& program = kNvidiaSMI);
// Trimmed text with only printable ASCII kept, at most 80 characters.
std::string printableName(std::string_view text);
// Number of logical processors (at least 1).
int localLogicalProcessors();
// Memory, free disk of `dir`, the NVIDIA GPU if any (kind "nvidia") and the logical processors.
localHardware detectLocalHardware(const std::string& dir,
                                  const std::string& nvidiaProgram = kNvidiaSMI);

}  // namespace zederez::models

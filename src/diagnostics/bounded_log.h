// A log file bounded to `max` bytes with one previous generation (`path.previous`). The desktop
// app sends the process log to `connector.log` through one of these.
//
//   auto log = ZTRY(diagnostics::openBoundedLog(dir + "/connector.log", 2 << 20));
//   core::setLogSink([l = log.get()](std::string_view line) { (void)l->Write(line); });
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <string_view>

#include "core/result.h"
#include "core/thread_annotations.h"

namespace zederez::diagnostics {

class boundedLog {
 public:
  boundedLog(const boundedLog&) = delete;
  boundedLog& operator=(const boundedLog&) = delete;
  ~boundedLog();

  // Appends `bytes`, first moving a full file to `path.previous`. A write longer than `max`
  // keeps only its last `max` bytes. Reports the full length of `bytes` on success; on a
  // rotation failure nothing is written. Thread-safe.
  core::Result<size_t> Write(std::string_view bytes);
  // Closes the file; "invalid argument" when none is open.
  core::Error Close();

  const std::string& path() const { return path_; }

 private:
  friend core::Result<std::unique_ptr<boundedLog>> openBoundedLog(const std::string& path,
                                                                  off_t max);
  boundedLog(std::string path, off_t max, int fd) : path_(std::move(path)), max_(max), fd_(fd) {}

  const std::string path_;
  const off_t max_;
  core::Mutex mu_;
  int fd_ ZEDEREZ_GUARDED_BY(mu_) = -1;
  off_t size_ ZEDEREZ_GUARDED_BY(mu_) = 0;  // bytes written to the current file
};

// Moves a non-empty `path` to `path.previous` (cut to its first `max` bytes), then starts an
// empty `path` (mode 0600). A `max` of 0 or less fails with "invalid log limit".
core::Result<std::unique_ptr<boundedLog>> openBoundedLog(const std::string& path, off_t max);

}  // namespace zederez::diagnostics

#include "diagnostics/bounded_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "core/thread_annotations.h"

namespace zederez::diagnostics {

namespace {

// Removes `path`; a missing file is fine.
core::Error removeIfPresent(const std::string& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return core::pathError("remove", path, errno);
  return {};
}

core::Result<int> createEmpty(const std::string& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return core::pathError("open", path, errno);
  return fd;
}

}  // namespace

core::Result<std::unique_ptr<boundedLog>> openBoundedLog(const std::string& path, off_t max) {
  if (max <= 0) return core::Error::New("invalid log limit");
  const std::string previous = path + ".previous";
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0 && st.st_size > 0) {
    ZCHECK(removeIfPresent(previous));
    if (::rename(path.c_str(), previous.c_str()) != 0) {
      return core::pathError("rename", path, errno);
    }
    if (st.st_size > max) {
      int rc;
      do {
        rc = ::truncate(previous.c_str(), max);
      } while (rc != 0 && errno == EINTR);
      if (rc != 0) return core::pathError("truncate", previous, errno);
    }
  }
  int fd = ZTRY(createEmpty(path));
  return std::unique_ptr<boundedLog>(new boundedLog(path, max, fd));
}

boundedLog::~boundedLog() {
  if (fd_ >= 0) ::close(fd_);
}

core::Result<size_t> boundedLog::Write(std::string_view bytes) {
  core::MutexLock lock(mu_);
  const size_t full = bytes.size();
  // A closed log stays closed: no rotation may create the file again.
  if (fd_ < 0) return core::pathError("write", path_, EBADF);
  if (bytes.size() > static_cast<size_t>(max_)) bytes = bytes.substr(bytes.size() - max_);
  if (size_ + static_cast<off_t>(bytes.size()) > max_) {
    // The current file stays open until its successor exists, so a failed rotation leaves the
    // log writable and the next write tries again.
    const std::string previous = path_ + ".previous";
    ZCHECK(removeIfPresent(previous));
    if (::rename(path_.c_str(), previous.c_str()) != 0) {
      return core::pathError("rename", path_, errno);
    }
    auto created = createEmpty(path_);
    if (!created.ok()) {
      // Put the current file back under its name, or every later rotation would fail.
      (void)::rename(previous.c_str(), path_.c_str());
      return created.error();
    }
    int fd = *created;
    ::close(fd_);
    fd_ = fd;
    size_ = 0;
  }
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd_, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      size_ += static_cast<off_t>(done);
      return core::pathError("write", path_, errno);
    }
    done += static_cast<size_t>(n);
  }
  size_ += static_cast<off_t>(done);
  return full;
}

core::Error boundedLog::Close() {
  core::MutexLock lock(mu_);
  if (fd_ < 0) return core::Error::New("invalid argument");
  int rc = ::close(fd_);
  fd_ = -1;
  if (rc != 0) return core::pathError("close", path_, errno);
  return {};
}

}  // namespace zederez::diagnostics

/*
 * File operations over POSIX calls and the standard library, with failures reported as path
 * errors. writeFileAtomic fills a temporary file beside the target, syncs it and renames it into
 * place; removeStaleTemporaries knows that naming scheme and clears what an interrupted write
 * left. An installed fault hook can make the write, fsync and rename steps fail. joinPath and
 * dirName work on the text of a path alone, without looking at the disk.
 */
#include "core/files.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <system_error>
#include <vector>

#include "core/thread_annotations.h"

namespace zederez::core {

namespace {

Mutex faultsMu;
FileFaults faults ZEDEREZ_GUARDED_BY(faultsMu);

Error fault(std::string_view step, const std::string& path) {
  std::function<Error(std::string_view, const std::string&)> hook;
  {
    MutexLock lock(faultsMu);
    // Copied so that the hook runs without the lock and may itself write files or call
    // setFileFaults.
    hook = faults.hook;
  }
  if (!hook) return {};
  Error e = hook(step, path);
  return !e.ok() ? pathError(step, path, e) : Error();
}

// Lexical clean in the manner of a path package: drops "." and empty elements, resolves ".."
// against earlier elements, keeps a leading "/".
std::string cleanPath(std::string_view p) {
  if (p.empty()) return ".";
  bool rooted = p.front() == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view part = p.substr(i, j - i);
    if (part.empty() || part == ".") {
    } else if (part == "..") {
      // "a/b/../c" becomes "a/c", "../x" keeps its "..", and "/../x" becomes "/x" because nothing
      // lies above the root. Symbolic links are not consulted.
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
    } else {
      parts.push_back(part);
    }
    i = j + 1;
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out.push_back('/');
    out.append(parts[k]);
  }
  // Everything may cancel out, as in "a/..", and the result is then the current directory rather
  // than an empty string.
  return out.empty() ? "." : out;
}

}  // namespace

// write() may accept only part of the data, so the loop carries on from what is left. `path`
// serves only the error text.
Error writeAll(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return pathError("write", path, errno);
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

Result<std::string> readFile(const std::string& path, size_t limit) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return pathError("open", path, errno);
  std::string out;
  struct stat st {};
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    if (static_cast<uint64_t>(st.st_size) > limit) {
      ::close(fd);
      return pathError("read", path, EFBIG);
    }
    out.reserve(static_cast<size_t>(st.st_size));
  }
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved first, since close() may overwrite errno.
      int e = errno;
      ::close(fd);
      return pathError("read", path, e);
    }
    if (n == 0) break;
    // Checked again while reading: the file may have grown since fstat, and pipes or devices skip
    // the size check above. Exactly `limit` bytes are still accepted.
    if (out.size() + static_cast<size_t>(n) > limit) {
      ::close(fd);
      return pathError("read", path, EFBIG);
    }
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

Error writeFileAtomic(const std::string& path, std::string_view bytes, mode_t mode) {
  std::string dir = dirName(path);
  // Placed in the target's directory because rename() cannot cross file systems. For "/d/a" the
  // template is "/d/.a.tmp-XXXXXX", and mkostemp writes the real name back into `tmp`.
  std::string tmp = joinPath(dir, "." + baseName(path) + ".tmp-XXXXXX");
  int fd = mkostemp(tmp.data(), O_CLOEXEC);
  if (fd < 0) return pathError("create", tmp, errno);
  bool renamed = false;
  // The temporary file goes on every way out that did not rename it over the target.
  struct Cleanup {
    // References, so the destructor sees the values at the time of return: an `fd` of -1 means
    // already closed.
    int& fd;
    const std::string& tmp;
    bool& renamed;
    ~Cleanup() {
      if (fd >= 0) ::close(fd);
      if (!renamed) ::unlink(tmp.c_str());
    }
  } cleanup{fd, tmp, renamed};

  // mkostemp creates the file readable and writable by its owner alone; fchmod sets the exact
  // mode, unaffected by the umask.
  if (fchmod(fd, mode) != 0) return pathError("chmod", tmp, errno);
  if (Error e = fault("write", path); !e.ok()) {
    // Leave a half-written temporary file behind, as a failing disk would.
    (void)writeAll(fd, bytes.substr(0, bytes.size() / 2), tmp);
    return e;
  }
  ZCHECK(writeAll(fd, bytes, tmp));
  ZCHECK(fault("fsync", path));
  // Must come before the rename; otherwise a crash could leave the target's name on a file whose
  // contents never reached the disk.
  if (fsync(fd) != 0) return pathError("fsync", tmp, errno);
  if (::close(fd) != 0) {
    // Not closed a second time even after a failure, as another thread may by then have been given
    // the same number.
    fd = -1;
    return pathError("close", tmp, errno);
  }
  fd = -1;
  ZCHECK(fault("rename", path));
  if (::rename(tmp.c_str(), path.c_str()) != 0) return pathError("rename", path, errno);
  renamed = true;
  // Makes the rename itself durable; file systems that cannot sync a directory are left be.
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    (void)fsync(dfd);
    ::close(dfd);
  }
  return {};
}

namespace {

constexpr std::string_view kTempMark = ".tmp-";
constexpr size_t kTempSuffix = 6;  // the XXXXXX of mkostemp

// "." + target + ".tmp-" + six characters; with an empty `target` any non-empty target.
bool isAtomicTemporary(std::string_view name, std::string_view target) {
  // The shortest match has 13 characters: a dot, a one-character target, the five of the mark and
  // six more, as in ".a.tmp-Ab12Cd".
  if (name.size() < 1 + kTempMark.size() + kTempSuffix + 1 || name.front() != '.') return false;
  std::string_view head = name.substr(0, name.size() - kTempSuffix);
  if (!head.ends_with(kTempMark)) return false;
  std::string_view base = head.substr(1, head.size() - 1 - kTempMark.size());
  return target.empty() ? !base.empty() : base == target;
}

}  // namespace

// The name does not tell a leftover from a temporary still being written, so call this only while
// no write to a matching target is under way. A missing directory counts as having nothing to
// remove.
Error removeStaleTemporaries(const std::string& dir, std::string_view target) {
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec), end;
  if (ec)
    return ec == std::errc::no_such_file_or_directory ? Error()
                                                      : pathError("open", dir, ec.value());
  for (; it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!isAtomicTemporary(name, target)) continue;
    struct stat st {};
    const std::string path = joinPath(dir, name);
    // lstat, so that a symbolic link with a matching name is skipped rather than judged by what it
    // points to.
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    ZCHECK(removeFile(path));
  }
  // A failed increment turns the iterator into the end iterator, so a read error shows only here,
  // after the loop.
  if (ec) return pathError("read", dir, ec.value());
  return {};
}

Error makeDirs(const std::string& path, mode_t mode) {
  // Cleaning drops a trailing slash; without that, dirName("a/b/") would give "a/b" and not the
  // parent.
  std::string clean = cleanPath(path);
  struct stat st {};
  if (::stat(clean.c_str(), &st) == 0) {
    return S_ISDIR(st.st_mode) ? Error() : pathError("mkdir", path, ENOTDIR);
  }
  std::string parent = dirName(clean);
  // Recursion stops at an existing directory, or at "/" or ".", which are their own parents.
  // Directories that already exist keep their mode.
  if (parent != clean) ZCHECK(makeDirs(parent, mode));
  if (::mkdir(clean.c_str(), mode) != 0) {
    int e = errno;
    // Someone else may have created the directory since the stat above, and that counts as
    // success.
    if (e == EEXIST && ::stat(clean.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return pathError("mkdir", clean, e);
  }
  // The umask must not loosen or tighten the mode we promise.
  if (::chmod(clean.c_str(), mode) != 0) return pathError("chmod", clean, errno);
  return {};
}

Error removeFile(const std::string& path) {
  if (::unlink(path.c_str()) == 0 || errno == ENOENT) return {};
  // Linux answers EISDIR when unlink meets a directory; rmdir then removes it only if it is empty.
  if (errno == EISDIR && (::rmdir(path.c_str()) == 0 || errno == ENOENT)) return {};
  return pathError("remove", path, errno);
}

Error removeAll(const std::string& path) {
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) {
    return pathError("remove", path, ec.value());
  }
  return {};
}

bool exists(const std::string& path) {
  struct stat st {};
  // stat follows links, so a dangling symbolic link counts as absent, as does a path that cannot
  // be reached.
  return ::stat(path.c_str(), &st) == 0;
}

void setFileFaults(FileFaults f) {
  MutexLock lock(faultsMu);
  faults = std::move(f);
}

std::string joinPath(std::string_view a, std::string_view b) {
  if (a.empty() && b.empty()) return "";
  if (a.empty()) return cleanPath(b);
  if (b.empty()) return cleanPath(a);
  // An absolute `b` does not replace `a`: "/a" and "/b" join to "/a/b".
  std::string s(a);
  s.push_back('/');
  s.append(b);
  return cleanPath(s);
}

std::string dirName(std::string_view path) {
  size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  // A trailing slash counts here but not in baseName: for "a/b/" this gives "a/b", while baseName
  // gives "b".
  return cleanPath(path.substr(0, slash + 1));
}

std::string baseName(std::string_view path) {
  if (path.empty()) return ".";
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (path == "/") return "/";
  size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

std::string absPath(std::string_view path) {
  if (!path.empty() && path.front() == '/') return cleanPath(path);
  std::error_code ec;
  std::string cwd = std::filesystem::current_path(ec).string();
  // Without a readable working directory the result stays relative, so callers cannot count on a
  // leading slash.
  if (ec) return cleanPath(path);
  return joinPath(cwd, path);
}

}  // namespace zederez::core

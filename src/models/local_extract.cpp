/*
 * Unpacks a zip or gzip-compressed tar through libarchive into a directory, refusing names that
 * lead out of it. extractInto reads the entries in archive order and hands files to one
 * EntryWriter, which checks the path, adds the declared size to a running total and copies the
 * data. Tar symbolic links are set aside and, after the archive is closed, copied from their
 * targets through the same writer. extractLocalRuntime compares the directory's names before and
 * after, and on failure deletes the new ones.
 */
#include "models/local_extract.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <memory>
#include <set>
#include <vector>

#include "core/fd.h"
#include "core/files.h"
#include "models/local_file_io.h"

namespace zederez::models {

using core::Error;
using core::Result;

const Error kUnsafeArchivePath = Error::New("unsafe archive path");
const Error kRuntimeArchiveTooLarge = Error::New("runtime archive too large");
const Error kZipSymlink = Error::New("zip symlink prohibited");
const Error kUnsupportedEntry = Error::New("unsupported archive entry");
const Error kUnresolvedLibrary = Error::New("unresolved runtime library");

// Splits at slashes and keeps a stack of elements: "a/./b//../c" gives "a/c". A ".." with nothing
// to cancel is kept in a relative path ("../x") and dropped in a rooted one ("/../x" gives "/x").
// Works on the text alone and never asks the file system.
std::string cleanLocalPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view el = path.substr(i, j - i);
    if (el.empty() || el == ".") {
      // skip
    } else if (el == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(el);
      }
    } else {
      parts.push_back(el);
    }
    i = j + 1;
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k) out += '/';
    out += parts[k];
  }
  // Returned rather than assigned: g++ 12 sees a false overlap in assigning "." here.
  if (out.empty()) return ".";
  return out;
}

// Cleaning comes before the test, so "a/../../b" is seen as "../b" and refused, while "a/../b"
// becomes "b" and "..b" is an ordinary name. An empty name, or one that cancels out, yields `base`
// itself.
Result<std::string> safeArchivePath(const std::string& base, std::string_view name) {
  std::string n(name);
  for (char& c : n) {
    if (c == '\\') c = '/';
  }
  // A colon would admit Windows drive names such as "C:x".
  if (n.find(':') != std::string::npos || (!n.empty() && n.front() == '/')) {
    return kUnsafeArchivePath;
  }
  std::string cleanBase = cleanLocalPath(base);
  std::string rel = cleanLocalPath(n);
  if (rel == ".." || rel.rfind("../", 0) == 0) return kUnsafeArchivePath;
  if (rel == ".") return cleanBase;
  return cleanBase == "/" ? "/" + rel : cleanBase + "/" + rel;
}

namespace {

using core::Fd;
using fileio::kBlock;

constexpr int64_t kArchiveLimit = 4294967296ll;

// Writes archive entries into `dest` under the shared rules: safe path, the 4 GiB total,
// exclusive 0700 creates, exactly the declared size.
class EntryWriter {
 public:
  explicit EntryWriter(std::string dest) : dest_(std::move(dest)) {}

  // `fill(buf, cap)` yields up to `cap` bytes, 0 at the end of the entry, or -1 on error.
  Error write(std::string_view name, int64_t size,
              const std::function<ssize_t(char*, size_t)>& fill) {
    std::string path = ZTRY(safeArchivePath(dest_, name));
    if (size < 0) return kRuntimeArchiveTooLarge;
    // Counted by declared size before anything is written, for archive entries and link copies
    // alike.
    total_ += size;
    if (total_ > kArchiveLimit) return kRuntimeArchiveTooLarge;
    // The caller skips directory entries, so parents are made here as files need them.
    if (Error e = core::makeDirs(core::dirName(path), core::kDirMode); !e.ok()) return e;
    // O_EXCL makes a repeated name fail instead of overwriting the earlier file, also when several
    // archives go into one directory.
    Fd f(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0700));
    if (f.fd < 0) return core::pathError("create", path, errno);
    // One extra byte keeps the buffer non-empty for an entry of size 0.
    std::vector<char> buf(std::min<int64_t>(size, static_cast<int64_t>(kBlock)) + 1);
    int64_t left = size;
    while (left > 0) {
      size_t want = static_cast<size_t>(std::min<int64_t>(left, static_cast<int64_t>(kBlock)));
      ssize_t n = fill(buf.data(), want);
      if (n < 0) return Error::New("runtime archive unreadable");
      if (n == 0) return Error::New("runtime archive entry truncated");
      ZCHECK(core::writeAll(f.fd, std::string_view(buf.data(), static_cast<size_t>(n)), path));
      left -= n;
    }
    return {};
  }

 private:
  std::string dest_;
  int64_t total_ = 0;
};

using ArchivePtr = std::unique_ptr<archive, decltype(&archive_read_free)>;

Error openArchive(const std::string& path, bool zip, ArchivePtr& a) {
  a.reset(archive_read_new());
  if (!a) return Error::New("runtime archive unreadable");
  if (zip) {
    archive_read_support_format_zip_seekable(a.get());
  } else {
    archive_read_support_filter_gzip(a.get());
    archive_read_support_format_tar(a.get());
  }
  if (archive_read_open_filename(a.get(), path.c_str(), 1 << 16) != ARCHIVE_OK) {
    return Error::New("runtime archive unreadable");
  }
  return {};
}

// Borrows the archive and reads the entry whose header was read last, so the reader must be used
// up before the next archive_read_next_header call. Negative libarchive results, warnings
// included, become -1.
std::function<ssize_t(char*, size_t)> entryReader(archive* a) {
  return [a](char* buf, size_t cap) -> ssize_t {
    la_ssize_t n = archive_read_data(a, buf, cap);
    return n < 0 ? -1 : static_cast<ssize_t>(n);
  };
}

// The names directly inside `dir` (empty when it cannot be read).
std::set<std::string> entriesOf(const std::string& dir) {
  std::set<std::string> names;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator(dir, ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    names.insert(it->path().filename().string());
  }
  return names;
}

Error extractInto(const std::string& archivePath, const std::string& dest) {
  const bool zip =
      archivePath.size() >= 4 && archivePath.compare(archivePath.size() - 4, 4, ".zip") == 0;
  ArchivePtr a(nullptr, archive_read_free);
  ZCHECK(openArchive(archivePath, zip, a));
  EntryWriter writer(dest);
  // Links wait until the end because a target may come later in the archive than its link.
  std::vector<std::pair<std::string, std::string>> links;  // relative link path, target path
  for (;;) {
    archive_entry* entry = nullptr;
    int r = archive_read_next_header(a.get(), &entry);
    if (r == ARCHIVE_EOF) break;
    if (r != ARCHIVE_OK && r != ARCHIVE_WARN) return Error::New("runtime archive unreadable");
    const char* rawName = archive_entry_pathname(entry);
    std::string name = rawName ? rawName : "";
    const mode_t type = archive_entry_filetype(entry);
    const int64_t declared = archive_entry_size_is_set(entry) ? archive_entry_size(entry) : 0;
    if (zip) {
      if (type == AE_IFDIR) continue;
      if (type == AE_IFLNK) return kZipSymlink;
      ZCHECK(writer.write(name, declared, entryReader(a.get())));
      continue;
    }
    if (archive_entry_hardlink(entry) != nullptr) return kUnsupportedEntry;
    if (type == AE_IFREG) {
      ZCHECK(writer.write(name, declared, entryReader(a.get())));
    } else if (type == AE_IFDIR) {
      continue;
    } else if (type == AE_IFLNK) {
      const char* rawTarget = archive_entry_symlink(entry);
      std::string target = rawTarget ? rawTarget : "";
      std::string linkPath = ZTRY(safeArchivePath(dest, name));
      std::string normName = name;
      for (char& c : normName) {
        if (c == '\\') c = '/';
      }
      // An absolute target points outside the directory wherever the link sits.
      if (!target.empty() && (target.front() == '/' || target.front() == '\\')) {
        return kUnsafeArchivePath;
      }
      // The target is relative to the link's own directory: "lib/libx.so" pointing to "libx.so.1"
      // means "lib/libx.so.1" under `dest`.
      std::string parent = core::dirName(normName);
      std::string joined = (parent == "." || parent.empty()) ? target : parent + "/" + target;
      std::string targetPath = ZTRY(safeArchivePath(dest, joined));
      (void)linkPath;
      links.emplace_back(cleanLocalPath(normName), targetPath);
    } else {
      return kUnsupportedEntry;
    }
  }
  a.reset();

  // A link to a link has to wait until its target has become a file. With a -> b -> c listed in
  // that order, pass one copies b and pass two copies a. Loops and missing targets stay in the
  // list, and the cap of ten passes ends the attempt.
  for (int pass = 0; pass < 10 && !links.empty(); ++pass) {
    std::vector<std::pair<std::string, std::string>> left;
    for (auto& [rel, target] : links) {
      struct stat st {};
      if (::lstat(target.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        left.emplace_back(rel, target);
        continue;
      }
      Fd src(::open(target.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
      if (src.fd < 0) return core::pathError("open", target, errno);
      ZCHECK(writer.write(rel, static_cast<int64_t>(st.st_size), [&](char* buf, size_t cap) {
        for (;;) {
          ssize_t n = ::read(src.fd, buf, cap);
          if (n < 0 && errno == EINTR) continue;
          return n;
        }
      }));
    }
    links.swap(left);
  }
  if (!links.empty()) return kUnresolvedLibrary;
  return {};
}

}  // namespace

Error extractLocalRuntime(const std::string& archivePath, const std::string& dest) {
  // Archives may be unpacked into one directory in turn, so names present beforehand are
  // remembered and left alone.
  const std::set<std::string> before = entriesOf(dest);
  Error err = extractInto(archivePath, dest);
  if (!err.ok()) {
    // Nothing of a refused archive may stay behind to be used by mistake.
    for (const std::string& name : entriesOf(dest)) {
      if (!before.count(name)) (void)core::removeAll(dest + "/" + name);
    }
  }
  return err;
}

}  // namespace zederez::models

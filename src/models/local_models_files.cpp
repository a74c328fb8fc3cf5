/*
 * Gets the pieces of a local model runtime onto disk and checks them there. A JSON catalog gives
 * each archive and model file a URL, a size and a SHA-256, and those values drive the later steps.
 * verifyLocalArtifact is the common gate: a download passes it before it moves from its .part name
 * to the final one, and a resource copy passes it before its path is returned. extractLocalRuntime
 * unpacks an archive through a single EntryWriter, so plain files and copied links obey the same
 * path, size and creation rules. The override of the resource folders is shared state behind
 * resourceMu.
 */
#include "models/local_models_files.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <limits.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>

#include "core/encoding.h"
#include "core/files.h"
#include "core/http.h"
#include "core/log.h"

namespace zederez::models {

using core::Error;
using core::Result;

const Error kInvalidLocalCatalog = Error::New("invalid local model catalog");
const Error kRegularFileRequired = Error::New("regular file required");
const Error kModelSizeMismatch = Error::New("model size mismatch");
const Error kModelChecksumMismatch = Error::New("model checksum mismatch");
const Error kHTTPSDownloadRequired = Error::New("HTTPS download required");
const Error kDownloadRedirect = Error::New("download redirect prohibited");
const Error kInvalidDownloadRange = Error::New("invalid download range");
// Stands for each response status other than 200 and 206.
const Error kDownloadUnavailable = Error::New("download unavailable");
const Error kDownloadTooLarge = Error::New("download too large");
const Error kUnsafeArchivePath = Error::New("unsafe archive path");
// Also returned for an entry that declares a negative size.
const Error kRuntimeArchiveTooLarge = Error::New("runtime archive too large");
const Error kZipSymlink = Error::New("zip symlink prohibited");
const Error kUnsupportedEntry = Error::New("unsupported archive entry");
const Error kUnresolvedLibrary = Error::New("unresolved runtime library");

namespace {

// 1 MiB: the unit for hashing, for gathering download bytes before a write, and for copying
// archive entries.
constexpr size_t kBlock = 1u << 20;
constexpr int64_t kProgressStep = 64ll << 20;
// 4 GiB, counted over the declared sizes of one whole extraction, copied links included.
constexpr int64_t kArchiveLimit = 4294967296ll;

// Runtime keys have the form that localPlatformKey builds. A key may need several archives: both
// cuda keys list two. The entries go through the same parser as an override file, so a malformed
// edit here stops the program on the first use of the catalog.
constexpr std::string_view kBuiltinCatalog = R"json({
 "runtime": {
  "windows-amd64-cpu": [
   {"url": "https://github.com/ggml-org/llama.cpp/releases/download/b11960/llama-b11960-bin-win-cpu-x64.zip", "size": 24407745, "sha256": "73f962f82850d244db47eaacb9d913637027b82399124324298576d58c5f4287"}],
  "windows-amd64-cuda": [
   {"url": "https://github.com/ggml-org/llama.cpp/releases/download/b11960/llama-b11960-bin-win-cuda-12.4-x64.zip", "size": 279763224, "sha256": "8d9d819261de10cc2f03921b8b79c779c5c458e21edb60c170ee30a7d462d684"},
   {"url": "https://github.com/ggml-org/llama.cpp/releases/download/b11960/cudart-llama-bin-win-cuda-12.4-x64.zip", "size": 391443627, "sha256": "8c79a9b226de4b3cacfd1f83d24f962d0773be79f1e7b75c6af4ded7e32ae1d6"}],
  "linux-amd64-cpu": [
   {"url": "https://github.com/ggml-org/llama.cpp/releases/download/b11960/llama-b11960-bin-ubuntu-x64.tar.gz", "size": 22686210, "sha256": "31cc3a6bc638ac6c48dc4b1b74888f1eaadf3d14227c1e5f67daf9a49541d97a"}],
  "linux-amd64-cuda": [
   {"url": "https://github.com/ggml-org/llama.cpp/releases/download/b11960/llama-b11960-bin-ubuntu-cuda-12.8-x64.tar.gz", "size": 182524002, "sha256": "64d57beb9abb637c177c6afb313760a0c0782224cac71e74869eed5b8f9a1ea4"},
   {"url": "https://github.com/ggml-org/llama.cpp/releases/download/b11960/cudart-llama-b11960-bin-ubuntu-cuda-12.8-x64.tar.gz", "size": 594371478, "sha256": "7c4d5974bd39649df649649e5d71950688a70e37aaae00bf11afbb656ea2cc56"}],
  "linux-arm64-cpu": [
   {"url": "https://github.com/ggml-org/llama.cpp/releases/download/b11960/llama-b11960-bin-ubuntu-arm64.tar.gz", "size": 18411465, "sha256": "0065ecfbffe8a790bb0d28059a3320cdc8f723b7f3f248cdc8bfc04790927715"}],
  "darwin-amd64-cpu": [
   {"url": "https://github.com/ggml-org/llama.cpp/releases/download/b11960/llama-b11960-bin-macos-x64.tar.gz", "size": 12205764, "sha256": "d1e6c9ddcaed9a3b1bb8f3d946bdb3481c7b919357a4029dcb747762397f1da5"}],
  "darwin-arm64-cpu": [
   {"url": "https://github.com/ggml-org/llama.cpp/releases/download/b11960/llama-b11960-bin-macos-arm64.tar.gz", "size": 16465074, "sha256": "58e5a5e1d7c2bf66cedd9c29e0323f3e570660a70a1e2156d32eed08f4cc1e3c"}]
 },
 "models": {
  "lfm3-vl-2b": [
   {"url": "https://huggingface.co/LiquidAI/LFM3-VL-2B-GGUF/resolve/1add221a5ea6c047fcf1eaaf2d247939d7cf8849/LFM3-VL-2B-Q8_0.gguf", "size": 1846238496, "sha256": "e138e54189a751d90ea8c0b236360490613ecd465d28d68fa6094d3db7fa6727"},
   {"url": "https://huggingface.co/LiquidAI/LFM3-VL-2B-GGUF/resolve/1add221a5ea6c047fcf1eaaf2d247939d7cf8849/mmproj-LFM3-VL-2B-Q8_0.gguf", "size": 203031872, "sha256": "c5c5b58d544a18da919172d2d0368090ea1a4a351b6feb7f8a326a264a5918ab"}]
 }
})json";

// Resource copies of catalog archives that differ from the published ones, keyed by the
// catalog's checksum.
constexpr std::string_view kBundledOverrides = R"json({
 "d1e6c9ddcaed9a3b1bb8f3d946bdb3481c7b919357a4029dcb747762397f1da5":
  {"url": "https://github.com/ggml-org/llama.cpp/releases/download/b11960/llama-b11960-bin-macos-x64.tar.gz", "sha256": "0991bc5fbcd388797f67aa04e4f9616eb44f93348f2859b77860ac8e68fb5943", "size": 12605388},
 "58e5a5e1d7c2bf66cedd9c29e0323f3e570660a70a1e2156d32eed08f4cc1e3c":
  {"url": "https://github.com/ggml-org/llama.cpp/releases/download/b11960/llama-b11960-bin-macos-arm64.tar.gz", "sha256": "f88a9b5a87c9c3105baf66e92143caf79f6625bdfa9f3f465f684abc7d8ac3b4", "size": 16464926}
})json";

// Uppercase digits are refused because verifyLocalArtifact compares digests as plain text, where
// "AB" and "ab" differ.
bool isLowerHex64(std::string_view s) {
  if (s.size() != 64) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

Result<localArtifact> artifactFrom(const nlohmann::json& j) {
  if (!j.is_object()) return kInvalidLocalCatalog;
  auto url = j.find("url");
  auto sha = j.find("sha256");
  auto size = j.find("size");
  // The types are checked before the get calls below, so a wrong type becomes a catalog error
  // instead of an exception. A size written as 1.5 fails here, since it is not an integer.
  if (url == j.end() || sha == j.end() || size == j.end() || !url->is_string() ||
      !sha->is_string() || !size->is_number_integer()) {
    return kInvalidLocalCatalog;
  }
  localArtifact a{url->get<std::string>(), sha->get<std::string>(), size->get<int64_t>()};
  if (a.url.rfind("https://", 0) != 0 || a.url.size() <= 8 || !isLowerHex64(a.sha256) ||
      a.size <= 0) {
    return kInvalidLocalCatalog;
  }
  return a;
}

// One bad item rejects the whole table, and an empty list is refused too, so a key that is present
// has at least one artifact. The order of the list is kept.
Result<std::map<std::string, std::vector<localArtifact>>> tableFrom(const nlohmann::json& j) {
  if (!j.is_object()) return kInvalidLocalCatalog;
  std::map<std::string, std::vector<localArtifact>> out;
  for (const auto& [key, list] : j.items()) {
    if (!list.is_array() || list.empty()) return kInvalidLocalCatalog;
    auto& dst = out[key];
    for (const auto& item : list) dst.push_back(ZTRY(artifactFrom(item)));
  }
  return out;
}

// A descriptor closed on every way out.
struct Fd {
  // -1 means that nothing is owned.
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  // A copy would close the same number twice, and by then it could belong to another open file.
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  // Can be called early and again by the destructor: the second call finds -1 and does nothing.
  void reset() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

// write may take fewer bytes than asked, so the loop moves on by what was accepted. A call
// interrupted by a signal is repeated without moving.
Error writeAll(int fd, const char* p, size_t n, const std::string& path) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return core::pathError("write", path, errno);
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
  return {};
}

// Empty when stat fails, which keeps a missing file apart from a file of zero bytes.
std::optional<int64_t> fileSize(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return static_cast<int64_t>(st.st_size);
}

}  // namespace

std::string_view builtinLocalCatalogJSON() { return kBuiltinCatalog; }

// "runtime" is required while "models" may be absent, which leaves that table empty. Parser
// exceptions end here and come out as the catalog error.
Result<localCatalog> parseLocalCatalog(std::string_view text) {
  nlohmann::json j;
  try {
    j = nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception&) {
    return kInvalidLocalCatalog;
  }
  if (!j.is_object()) return kInvalidLocalCatalog;
  localCatalog c;
  auto rt = j.find("runtime");
  if (rt == j.end()) return kInvalidLocalCatalog;
  c.runtime = ZTRY(tableFrom(*rt));
  if (auto m = j.find("models"); m != j.end()) c.models = ZTRY(tableFrom(*m));
  return c;
}

const localCatalog& localModelCatalog() {
  // Built on the first call and kept for the life of the process, so changing the environment
  // variable later has no effect.
  static const localCatalog catalog = [] {
    std::string text(kBuiltinCatalog);
    if (const char* override = std::getenv(kLocalCatalogEnv); override && *override) {
      auto file = core::readFile(override, 1 << 20);
      // An override file that can't be read yields empty text, which fails to parse and ends the
      // program below. It does not fall back to the built-in catalog.
      text = file.ok() ? *file : std::string();
    }
    auto parsed = parseLocalCatalog(text);
    if (!parsed.ok()) {
      // Nothing sound can run on a broken catalog: stop at once.
      core::logLine(kInvalidLocalCatalog.text());
      std::_Exit(1);
    }
    return std::move(parsed).value();
  }();
  return catalog;
}

// The result must match a runtime key of the catalog letter for letter: "cpu" on 64-bit ARM Linux
// gives "linux-arm64-cpu".
std::string localPlatformKey(std::string_view backend) {
#if defined(__APPLE__)
  std::string os = "darwin";
#elif defined(_WIN32)
  std::string os = "windows";
#else
  std::string os = "linux";
#endif
#if defined(__aarch64__)
  std::string arch = "arm64";
#else
  std::string arch = "amd64";
#endif
  return os + "-" + arch + "-" + std::string(backend);
}

// The release is part of the name, so runtimes of different releases or backends get different
// folders.
std::string localRuntimeDirName(std::string_view backend) {
  return std::string("runtime-") + kLocalRuntimeRelease + "-" + localPlatformKey(backend);
}

// Reads the file block by block, so memory use stays at one block whatever the file size. The
// context is checked before each read, which lets a cancel take effect in the middle of a large
// file.
Result<std::string> hashLocalFileProgress(const core::Context& ctx, const std::string& path,
                                          const localProgress& progress) {
  Fd f(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (f.fd < 0) return core::pathError("open", path, errno);
  struct stat st {};
  if (::fstat(f.fd, &st) != 0) return core::pathError("stat", path, errno);
  // Checked on the open descriptor, so the answer is about the very file that is read below.
  if (!S_ISREG(st.st_mode)) return kRegularFileRequired;
  ::posix_fadvise(f.fd, 0, 0, POSIX_FADV_SEQUENTIAL);

  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!md || EVP_DigestInit_ex(md.get(), EVP_sha256(), nullptr) != 1) {
    return Error::New("sha256 unavailable");
  }
  std::vector<char> buf(kBlock);
  int64_t total = 0;
  int64_t nextReport = kProgressStep;
  for (;;) {
    if (Error e = ctx.err(); !e.ok()) return e;
    ssize_t n = ::read(f.fd, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return core::pathError("read", path, errno);
    }
    if (n == 0) break;
    EVP_DigestUpdate(md.get(), buf.data(), static_cast<size_t>(n));
    total += n;
    // Reports about every 64 MiB instead of after each block. nextReport then moves past the
    // current total, so one step is not reported twice.
    if (progress && total >= nextReport) {
      progress(total);
      while (nextReport <= total) nextReport += kProgressStep;
    }
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(md.get(), digest, &len);
  // The final total is reported even if a step just ended there: a file of exactly 64 MiB gives
  // two calls with the same number.
  if (progress) progress(total);
  return core::hexEncode(std::string_view(reinterpret_cast<const char*>(digest), len));
}

Error verifyLocalArtifact(const core::Context& ctx, const std::string& path, const std::string&,
                          const std::string& sha256, int64_t size) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return core::pathError("stat", path, errno);
  if (!S_ISREG(st.st_mode)) return kRegularFileRequired;
  // The size is compared first because it costs one stat call, while the hash has to read the
  // whole file.
  if (static_cast<int64_t>(st.st_size) != size) return kModelSizeMismatch;
  auto sum = hashLocalFileProgress(ctx, path);
  if (!sum.ok()) return sum.error();
  if (*sum != sha256) return kModelChecksumMismatch;
  return {};
}

// An estimate from file sizes alone, with no hashing. With size 1000, a .part of 400 bytes leaves
// 600; a .part of 1000 bytes or more counts as no progress and gives 1000.
int64_t localRemaining(const std::string& path, const std::string&, const std::string&,
                       int64_t size) {
  if (auto s = fileSize(path); s && *s == size) return 0;
  if (auto p = fileSize(path + ".part"); p && *p < size) return size - *p;
  return size;
}

// Tries the cheapest way first: the finished file, then a complete .part, then a request for the
// bytes still lacking. Bytes go to the .part file only, so the final name appears by rename after
// the size and checksum have matched.
Error downloadLocalArtifact(const core::Context& ctx, const std::string& path,
                            const std::string& url, const std::string& sha256, int64_t size,
                            const localProgress& progress) {
  if (url.rfind("https://", 0) != 0) return kHTTPSDownloadRequired;
  auto report = [&](int64_t n) {
    if (progress) progress(n);
  };
  const std::string part = path + ".part";
  if (verifyLocalArtifact(ctx, path, url, sha256, size).ok()) {
    report(size);
    return {};
  }
  // A .part can already be complete, for example when an earlier call was cancelled while hashing
  // it. It then needs only the rename and no request.
  if (verifyLocalArtifact(ctx, part, url, sha256, size).ok()) {
    ::chmod(part.c_str(), core::kSecretMode);
    if (::rename(part.c_str(), path.c_str()) != 0) return core::pathError("rename", part, errno);
    report(size);
    return {};
  }
  // The checks above treat every error as "not there", a cancelled context included, so the
  // context has to be asked again before the .part file is touched.
  if (Error e = ctx.err(); !e.ok()) return e;

  Fd f(::open(part.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, core::kSecretMode));
  if (f.fd < 0) return core::pathError("open", part, errno);
  struct stat st {};
  if (::fstat(f.fd, &st) != 0) return core::pathError("stat", part, errno);
  int64_t offset = st.st_size;
  // A .part this long has just failed verification, so there is nothing to resume and it starts
  // again from zero.
  if (offset >= size) {
    if (::ftruncate(f.fd, 0) != 0) return core::pathError("truncate", part, errno);
    offset = 0;
  }

  core::HttpRequest req;
  req.url = url;
  req.timeout = std::chrono::hours(2);
  // Looser than the real limit, which is the exact comparison with size in onBody.
  req.bodyLimit = static_cast<size_t>(size) * 2 + 2 * kBlock;
  // Asks for the rest of the file: a .part of 1048576 bytes sends "bytes=1048576-".
  if (offset > 0) req.headers.push_back({"Range", "bytes=" + std::to_string(offset) + "-"});
  req.redirect = [](int count, const std::string&, const std::string& to) -> Error {
    // Each hop must stay on HTTPS, otherwise a redirect could undo the check made on the first
    // URL.
    if (count > 10 || to.rfind("https://", 0) != 0) return kDownloadRedirect;
    return {};
  };

  // Body bytes are gathered into 1 MiB blocks; `started` once the status said where to write.
  std::string block;
  block.reserve(kBlock);
  bool started = false;
  // Set once the status and range are good and the file position is in place. The flush after the
  // request depends on it, so that no byte is written at a wrong offset.
  bool accepted = false;
  int64_t total = offset;  // bytes of the file once `block` is written
  Error writeErr;
  auto flush = [&]() -> Error {
    if (block.empty()) return {};
    if (Error e = writeAll(f.fd, block.data(), block.size(), part); !e.ok()) return e;
    block.clear();
    report(total);
    return {};
  };
  // Runs once, at the first body bytes or after the request when there were none. It decides where
  // the body belongs in the file before anything is written.
  auto begin = [&](const core::HttpResponse& head) -> Error {
    started = true;
    // The server sent the whole file, even if a range was asked for. The old bytes are dropped and
    // counting restarts at zero.
    if (head.status == 200) {
      if (::ftruncate(f.fd, 0) != 0) return core::pathError("truncate", part, errno);
      offset = 0;
      total = 0;
    } else if (head.status == 206) {
      const std::string* cr = head.header("Content-Range");
      // The range sent must start where the file ends: with 1048576 bytes on disk the header has
      // to begin with "bytes 1048576-". Another start would leave a gap or an overlap in the file.
      std::string want = "bytes " + std::to_string(offset) + "-";
      if (!cr || cr->rfind(want, 0) != 0) return kInvalidDownloadRange;
    } else {
      return kDownloadUnavailable;
    }
    // The descriptor was opened at position 0, so a resumed download would overwrite its own
    // beginning without this.
    if (::lseek(f.fd, offset, SEEK_SET) < 0) return core::pathError("seek", part, errno);
    accepted = true;
    return {};
  };
  req.onBody = [&](const core::HttpResponse& head, std::string_view chunk) -> Error {
    if (!started) {
      if (Error e = begin(head); !e.ok()) return e;
    }
    while (!chunk.empty()) {
      // Takes only what still fits in the block. With 1048000 bytes gathered and a chunk of 1000,
      // the first turn takes 576 and flushes, and the second takes the other 424.
      size_t take = std::min(chunk.size(), kBlock - block.size());
      // Checked before the bytes are added, so the .part file can't grow past the expected size.
      if (total + static_cast<int64_t>(take) > size) return kDownloadTooLarge;
      block.append(chunk.data(), take);
      total += static_cast<int64_t>(take);
      chunk.remove_prefix(take);
      if (block.size() == kBlock) {
        if (Error e = flush(); !e.ok()) {
          // Remembered so that the flush after the request does not repeat a write that has
          // failed.
          writeErr = e;
          return e;
        }
      }
    }
    return {};
  };

  auto resp = core::httpDo(ctx, req);
  // Whatever arrived intact is kept so that the next call resumes after it.
  if (accepted && writeErr.ok()) {
    // An error of the request itself takes precedence and is returned just below; a failed last
    // write is reported only when the request succeeded.
    if (Error e = flush(); !e.ok() && resp.ok()) return e;
  }
  if (!resp.ok()) return resp.error();
  // A response without a body never reached onBody, so its status is judged here.
  if (!started) {
    if (Error e = begin(*resp); !e.ok()) return e;
  }
  // Closed before the file is verified by path and renamed.
  f.reset();
  if (Error e = verifyLocalArtifact(ctx, part, url, sha256, size); !e.ok()) {
    // A cancel says nothing about the content, so the .part file stays for the next call. After
    // another failure it is removed, or the next call would resume from bad data.
    if (core::is(e, core::kCancelled) || core::is(e, core::kDeadlineExceeded)) return e;
    ::unlink(part.c_str());
    return e;
  }
  if (::rename(part.c_str(), path.c_str()) != 0) return core::pathError("rename", part, errno);
  return {};
}

namespace {

std::mutex resourceMu;
// Empty means that the computed folders apply.
std::optional<std::vector<std::string>> resourceOverride;  // guarded by resourceMu

std::vector<std::string> computeResourceDirs() {
  char buf[PATH_MAX];
  // readlink adds no terminating zero, so one byte is held back for the one set below.
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return {};
  buf[n] = 0;
  char real[PATH_MAX];
  // Resolves links, so the folders are found beside the real program. A program at /opt/z/bin/app
  // gives /opt/z/bin/local-runtime and /opt/z/share/zederez/local-runtime.
  if (!::realpath(buf, real)) return {};
  std::string dir = core::dirName(real);
  // Beside the program, then the installed data folder (the counterpart of an app bundle's
  // Resources folder).
  return {dir + "/local-runtime", cleanLocalPath(dir + "/../share/zederez/local-runtime")};
}

}  // namespace

const std::vector<std::string>& localResourceDirs() {
  static const std::vector<std::string> computed = computeResourceDirs();
  std::lock_guard lock(resourceMu);
  if (resourceOverride) return *resourceOverride;
  return computed;
}

void setLocalResourceDirsForTest(std::vector<std::string> dirs) {
  std::lock_guard lock(resourceMu);
  // An empty list removes the override, so a test can't use it to mean "no folders".
  if (dirs.empty()) {
    resourceOverride.reset();
  } else {
    resourceOverride = std::move(dirs);
  }
}

// Returns the first resource copy that matches in size and checksum, or an empty string. A row in
// kBundledOverrides replaces both expected values: for the macos-x64 archive the catalog says
// 12205764 bytes, but the copy must have 12605388. A failed check, whatever its cause, just moves
// on to the next folder.
std::string localBundledArchive(const core::Context& ctx, const std::string& url,
                                const std::string& sha256, int64_t size) {
  std::string wantSHA = sha256;
  int64_t wantSize = size;
  try {
    auto table = nlohmann::json::parse(kBundledOverrides);
    if (auto row = table.find(sha256); row != table.end()) {
      // The row belongs to one URL; the same checksum under another URL finds nothing.
      if (row->value("url", std::string()) != url) return {};
      std::string s = row->value("sha256", std::string());
      int64_t z = row->value("size", int64_t{0});
      // A row without usable values is ignored, and the catalog's own size and checksum stay in
      // force.
      if (s.size() == 64 && z > 0) {
        wantSHA = s;
        wantSize = z;
      }
    }
  } catch (const nlohmann::json::exception&) {
    return {};
  }
  const std::string name = urlFileName(url);
  if (name.empty()) return {};
  std::vector<std::string> dirs;
  {
    // Called before the lock is taken, because localResourceDirs locks the same non-recursive
    // mutex and would block forever. The list is copied so that the slow hashing below runs
    // without the lock.
    const auto& d = localResourceDirs();
    std::lock_guard lock(resourceMu);
    dirs = d;
  }
  for (const auto& dir : dirs) {
    std::string candidate = dir + "/" + name;
    if (verifyLocalArtifact(ctx, candidate, url, wantSHA, wantSize).ok()) return candidate;
  }
  return {};
}

// Works on the text alone and never looks at the disk, so links are not followed. "a//b/./../c"
// becomes "a/c", and an empty result becomes ".".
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
      // ".." removes the element before it. With none to remove, a relative path keeps the "..",
      // while a rooted one drops it because "/.." is "/". safeArchivePath relies on the kept ".."
      // to spot an escape.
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
  if (out.empty()) out = ".";
  return out;
}

Result<std::string> safeArchivePath(const std::string& base, std::string_view name) {
  std::string n(name);
  for (char& c : n) {
    // Backslashes count as separators, so "..\x" is judged like "../x".
    if (c == '\\') c = '/';
  }
  // A colon is refused anywhere in the name, which covers drive prefixes such as "C:".
  if (n.find(':') != std::string::npos || (!n.empty() && n.front() == '/')) {
    return kUnsafeArchivePath;
  }
  std::string cleanBase = cleanLocalPath(base);
  std::string rel = cleanLocalPath(n);
  // After cleaning, ".." can only stand at the front, so this test is enough: "a/../../b" cleans
  // to "../b" and is refused, while "a/../b" becomes "b" and passes.
  if (rel == ".." || rel.rfind("../", 0) == 0) return kUnsafeArchivePath;
  if (rel == ".") return cleanBase;
  return cleanBase == "/" ? "/" + rel : cleanBase + "/" + rel;
}

namespace {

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
    // The declared size is charged before anything is written, so an oversized entry is refused
    // without filling the disk. A total of exactly 4294967296 still passes.
    total_ += size;
    if (total_ > kArchiveLimit) return kRuntimeArchiveTooLarge;
    if (Error e = core::makeDirs(core::dirName(path), core::kDirMode); !e.ok()) return e;
    // O_EXCL makes a second entry with the same path fail instead of replacing the first.
    Fd f(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0700));
    if (f.fd < 0) return core::pathError("create", path, errno);
    std::vector<char> buf(std::min<int64_t>(size, static_cast<int64_t>(kBlock)) + 1);
    int64_t left = size;
    while (left > 0) {
      // Never asks for more than the declared rest, and running out early is an error. An entry of
      // size 0 skips the loop and leaves an empty file.
      size_t want = static_cast<size_t>(std::min<int64_t>(left, static_cast<int64_t>(kBlock)));
      ssize_t n = fill(buf.data(), want);
      if (n < 0) return Error::New("runtime archive unreadable");
      if (n == 0) return Error::New("runtime archive entry truncated");
      if (Error e = writeAll(f.fd, buf.data(), static_cast<size_t>(n), path); !e.ok()) return e;
      left -= n;
    }
    return {};
  }

 private:
  std::string dest_;
  // Lives as long as the writer, so one writer must serve the whole archive for the limit to cover
  // it.
  int64_t total_ = 0;
};

using ArchivePtr = std::unique_ptr<archive, decltype(&archive_read_free)>;

// Turns on only the expected format, so a file of another kind fails to open or to read.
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

// Holds the bare archive pointer and reads from the current entry, so it must be used up before
// the next header is read.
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

// Writes files as they come and sets symbolic links aside, because a target may appear later in
// the archive. The links then become plain copies, so the result holds no links.
Error extractInto(const std::string& archivePath, const std::string& dest) {
  const bool zip =
      archivePath.size() >= 4 && archivePath.compare(archivePath.size() - 4, 4, ".zip") == 0;
  ArchivePtr a(nullptr, archive_read_free);
  ZCHECK(openArchive(archivePath, zip, a));
  EntryWriter writer(dest);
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
      // Directories are not created for their own sake: the writer makes the parents of each file.
      if (type == AE_IFDIR) continue;
      if (type == AE_IFLNK) return kZipSymlink;
      ZCHECK(writer.write(name, declared, entryReader(a.get())));
      continue;
    }
    // Tested before the type, since a hard link in a tar can carry the type of a regular file.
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
      std::string parent = core::dirName(normName);
      // A target is relative to the folder of its link: "lib/x.so" pointing to "x.so.1" means
      // "lib/x.so.1". The joined path then goes through the same escape check as a file name.
      std::string joined = (parent == "." || parent.empty()) ? target : parent + "/" + target;
      std::string targetPath = ZTRY(safeArchivePath(dest, joined));
      (void)linkPath;
      links.emplace_back(cleanLocalPath(normName), targetPath);
    } else {
      return kUnsupportedEntry;
    }
  }
  a.reset();

  // A link may point to another link that has not been copied yet, so unresolved ones wait for the
  // next pass. If a points to b and b to the file c, with a listed first, pass one copies b and
  // pass two copies a.
  for (int pass = 0; pass < 10 && !links.empty(); ++pass) {
    std::vector<std::pair<std::string, std::string>> left;
    for (auto& [rel, target] : links) {
      struct stat st {};
      // Only a regular file can be copied, so a link to a directory stays unresolved.
      if (::lstat(target.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        left.emplace_back(rel, target);
        continue;
      }
      Fd src(::open(target.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
      if (src.fd < 0) return core::pathError("open", target, errno);
      // Goes through the same writer, so each copy counts towards the 4 GiB total and can't
      // replace an existing file.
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
  // What is left after ten passes has a missing target, a loop or a target that is not a file.
  if (!links.empty()) return kUnresolvedLibrary;
  return {};
}

}  // namespace

Error extractLocalRuntime(const std::string& archivePath, const std::string& dest) {
  // Taken before unpacking, so the cleanup can tell new top-level names from those that were there
  // already.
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

// "/a/b.zip?x=1" gives "b.zip". The query is cut first because it may contain slashes itself. A
// URL ending in a slash gives an empty name, which localBundledArchive treats as no match.
std::string urlFileName(std::string_view url) {
  size_t q = url.find_first_of("?#");
  if (q != std::string_view::npos) url = url.substr(0, q);
  size_t slash = url.rfind('/');
  return std::string(slash == std::string_view::npos ? url : url.substr(slash + 1));
}

}  // namespace zederez::models

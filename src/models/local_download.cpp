/*
 * Hashes, checks and fetches files over HTTPS, with SHA-256 deciding what is accepted.
 * downloadLocalArtifact tries the final file, then the `.part` file beside it, and goes to the
 * network when neither verifies. Body bytes pass from the HTTP callback through a block buffer
 * into `.part`, which is verified again and then renamed to the final path. The length of a kept
 * `.part` is the offset at which the next call resumes.
 */
#include "models/local_download.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <memory>
#include <optional>
#include <vector>

#include "core/encoding.h"
#include "core/fd.h"
#include "core/files.h"
#include "core/http.h"
#include "models/local_file_io.h"

namespace zederez::models {

using core::Error;
using core::Result;

const Error kRegularFileRequired = Error::New("regular file required");
const Error kModelSizeMismatch = Error::New("model size mismatch");
const Error kModelChecksumMismatch = Error::New("model checksum mismatch");
const Error kHTTPSDownloadRequired = Error::New("HTTPS download required");
const Error kDownloadRedirect = Error::New("download redirect prohibited");
const Error kInvalidDownloadRange = Error::New("invalid download range");
const Error kDownloadUnavailable = Error::New("download unavailable");
const Error kDownloadTooLarge = Error::New("download too large");

namespace {

using core::Fd;
using fileio::kBlock;

constexpr int64_t kProgressStep = 64ll << 20;
// Read blocks of the hashing: small enough that a block read stays in the core's second-level
// cache while it is digested, large enough to keep reads few (bench-models sweeps the sizes).
constexpr size_t kHashBlock = 256u << 10;

std::optional<int64_t> fileSize(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return static_cast<int64_t>(st.st_size);
}

}  // namespace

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
  std::vector<char> buf(kHashBlock);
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
    // One report per crossed mark: a total going from 63.9 to 64.1 MiB reports once and moves the
    // next mark to 128 MiB.
    if (progress && total >= nextReport) {
      progress(total);
      while (nextReport <= total) nextReport += kProgressStep;
    }
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(md.get(), digest, &len);
  if (progress) progress(total);
  return core::hexEncode(std::string_view(reinterpret_cast<const char*>(digest), len));
}

Error verifyLocalArtifact(const core::Context& ctx, const std::string& path, const std::string&,
                          const std::string& sha256, int64_t size) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return core::pathError("stat", path, errno);
  if (!S_ISREG(st.st_mode)) return kRegularFileRequired;
  // The cheap size test comes first, so a partial file of several gigabytes is refused without
  // being read.
  if (static_cast<int64_t>(st.st_size) != size) return kModelSizeMismatch;
  auto sum = hashLocalFileProgress(ctx, path);
  if (!sum.ok()) return sum.error();
  if (*sum != sha256) return kModelChecksumMismatch;
  return {};
}

// Works from lengths alone and hashes nothing. With size 100, a `.part` of 30 gives 70; one of 100
// or more gives 100, because downloadLocalArtifact truncates such a file unless its hash matches.
int64_t localRemaining(const std::string& path, const std::string&, const std::string&,
                       int64_t size) {
  if (auto s = fileSize(path); s && *s == size) return 0;
  if (auto p = fileSize(path + ".part"); p && *p < size) return size - *p;
  return size;
}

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
  // A complete `.part` remains when an earlier call was cancelled during its last hash or failed
  // at the rename; it is adopted here without a request.
  if (verifyLocalArtifact(ctx, part, url, sha256, size).ok()) {
    ::chmod(part.c_str(), core::kSecretMode);
    if (::rename(part.c_str(), path.c_str()) != 0) return core::pathError("rename", part, errno);
    report(size);
    return {};
  }
  // The two checks above also fail when the context has ended, so ask it before touching `.part`
  // or the network.
  if (Error e = ctx.err(); !e.ok()) return e;

  Fd f(::open(part.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, core::kSecretMode));
  if (f.fd < 0) return core::pathError("open", part, errno);
  struct stat st {};
  if (::fstat(f.fd, &st) != 0) return core::pathError("stat", part, errno);
  int64_t offset = st.st_size;
  // A file this long has just failed verification, so no further bytes could complete it.
  if (offset >= size) {
    if (::ftruncate(f.fd, 0) != 0) return core::pathError("truncate", part, errno);
    offset = 0;
  }

  core::HttpRequest req;
  req.url = url;
  req.timeout = std::chrono::hours(2);
  // Above the true size (10 MiB gives 22 MiB), so the exact test in onBody is the one that
  // answers, with kDownloadTooLarge.
  req.bodyLimit = static_cast<size_t>(size) * 2 + 2 * kBlock;
  if (offset > 0) req.headers.push_back({"Range", "bytes=" + std::to_string(offset) + "-"});
  req.redirect = [](int count, const std::string&, const std::string& to) -> Error {
    if (count > 10 || to.rfind("https://", 0) != 0) return kDownloadRedirect;
    return {};
  };

  // Body bytes are gathered into 1 MiB blocks; `started` once the status said where to write.
  std::string block;
  block.reserve(kBlock);
  bool started = false;
  bool accepted = false;
  int64_t total = offset;  // bytes of the file once `block` is written
  Error writeErr;
  auto flush = [&]() -> Error {
    if (block.empty()) return {};
    ZCHECK(core::writeAll(f.fd, std::string_view(block.data(), block.size()), part));
    block.clear();
    report(total);
    return {};
  };
  // Decides from the status where the body belongs. A 200 carries the whole file, so the partial
  // bytes are dropped; a 206 must begin exactly at the asked offset, "bytes 300-" for 300 bytes on
  // disk, or the pieces would not fit together. Other statuses leave `.part` as it was.
  auto begin = [&](const core::HttpResponse& head) -> Error {
    started = true;
    if (head.status == 200) {
      if (::ftruncate(f.fd, 0) != 0) return core::pathError("truncate", part, errno);
      offset = 0;
      total = 0;
    } else if (head.status == 206) {
      const std::string* cr = head.header("Content-Range");
      std::string want = "bytes " + std::to_string(offset) + "-";
      if (!cr || cr->rfind(want, 0) != 0) return kInvalidDownloadRange;
    } else {
      return kDownloadUnavailable;
    }
    if (::lseek(f.fd, offset, SEEK_SET) < 0) return core::pathError("seek", part, errno);
    accepted = true;
    return {};
  };
  req.onBody = [&](const core::HttpResponse& head, std::string_view chunk) -> Error {
    if (!started) {
      if (Error e = begin(head); !e.ok()) return e;
    }
    while (!chunk.empty()) {
      // Splits a chunk at the block's edge: with 1,000,000 bytes gathered, a chunk of 100,000
      // gives 48,576 to this block and 51,424 to the next.
      size_t take = std::min(chunk.size(), kBlock - block.size());
      if (total + static_cast<int64_t>(take) > size) return kDownloadTooLarge;
      block.append(chunk.data(), take);
      total += static_cast<int64_t>(take);
      chunk.remove_prefix(take);
      if (block.size() == kBlock) {
        if (Error e = flush(); !e.ok()) {
          // Remembered because the failed block is still in `block`; the final flush must not
          // write it a second time.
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
    if (Error e = flush(); !e.ok() && resp.ok()) return e;
  }
  if (!resp.ok()) return resp.error();
  // A response without a body never reaches onBody, so its status is judged here.
  if (!started) {
    if (Error e = begin(*resp); !e.ok()) return e;
  }
  f.reset();
  // A mismatch deletes `.part`, since resuming after wrong bytes could not give the right hash. A
  // cancelled hash says nothing about the bytes and keeps the file.
  if (Error e = verifyLocalArtifact(ctx, part, url, sha256, size); !e.ok()) {
    if (core::is(e, core::kCancelled) || core::is(e, core::kDeadlineExceeded)) return e;
    ::unlink(part.c_str());
    return e;
  }
  if (::rename(part.c_str(), path.c_str()) != 0) return core::pathError("rename", part, errno);
  return {};
}

// The query is cut first because it may hold slashes itself: "dir/b.zip?v=1/2" gives "b.zip". An
// address ending in a slash gives an empty name.
std::string urlFileName(std::string_view url) {
  size_t q = url.find_first_of("?#");
  if (q != std::string_view::npos) url = url.substr(0, q);
  size_t slash = url.rfind('/');
  return std::string(slash == std::string_view::npos ? url : url.substr(slash + 1));
}

}  // namespace zederez::models

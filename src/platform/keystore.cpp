/*
 * Keeps each 32-byte key in a file named after its service and reports results as Keychain-style
 * status codes. read hands out a key only when the file holds exactly 32 bytes. add writes and
 * syncs a temporary file before linking it to the final name, so an existing key is not replaced.
 * Both refuse an empty directory and a service name that is not a plain file name.
 */
#include "platform/keystore.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "core/files.h"
#include "core/random.h"

namespace zederez::platform {
namespace {

// A service name becomes a file name: nothing that could leave the directory.
bool validService(std::string_view s) {
  if (s.empty() || s == "." || s == "..") return false;
  for (char c : s) {
    if (c == '/' || c == '\0') return false;
  }
  return true;
}

void wipe(SealingKey& k) {
  // Writing through a volatile pointer keeps the compiler from dropping the zeroing as a dead
  // store.
  volatile uint8_t* p = k.data();
  for (size_t i = 0; i < k.size(); ++i) p[i] = 0;
}

}  // namespace

FileKeystore::FileKeystore(std::string dir) : dir_(std::move(dir)) {}

int FileKeystore::read(std::string_view service, SealingKey& out) {
  // Cleared before the first check, so each error return below leaves `out` zeroed.
  wipe(out);
  if (dir_.empty() || !validService(service)) return kNotAvailable;
  const std::string path = core::joinPath(dir_, service);
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  // ENOENT also covers a missing directory, so a store that was never written to reports
  // kItemNotFound. A symbolic link under the service's name fails through O_NOFOLLOW and gives
  // kNotAvailable.
  if (fd < 0) return errno == ENOENT ? kItemNotFound : kNotAvailable;
  // One byte more than a key, so that a file that is too long shows up: 40 bytes stop at got = 33,
  // 20 bytes at got = 20, and both give kWrongKeySize.
  uint8_t buf[33];
  size_t got = 0;
  int status = kKeystoreOK;
  while (got < sizeof buf) {
    ssize_t n = ::read(fd, buf + got, sizeof buf - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      status = kNotAvailable;
      break;
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  ::close(fd);
  if (status == kKeystoreOK && got != out.size()) status = kWrongKeySize;
  if (status == kKeystoreOK) std::memcpy(out.data(), buf, out.size());
  // The stack copy of the key is cleared on success and on failure alike.
  volatile uint8_t* p = buf;
  for (size_t i = 0; i < sizeof buf; ++i) p[i] = 0;
  return status;
}

int FileKeystore::add(std::string_view service, const SealingKey& key) {
  if (dir_.empty() || !validService(service)) return kNotAvailable;
  if (!core::makeDirs(dir_, 0700).ok()) return kNotAvailable;
  const std::string path = core::joinPath(dir_, service);
  // Write the whole key under a private name, then link it into place: link fails with EEXIST
  // when another process got there first, and readers only ever see complete keys.
  const std::string tmp = path + ".tmp-" + core::randomHex(8);
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return kNotAvailable;
  size_t done = 0;
  bool ok = true;
  // write may take fewer bytes than asked, so the loop goes on from `done`.
  while (done < key.size()) {
    ssize_t n = ::write(fd, key.data() + done, key.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = false;
      break;
    }
    done += static_cast<size_t>(n);
  }
  // The contents must reach the disk before the final name exists, or a crash could leave that
  // name on an incomplete key.
  if (ok && ::fsync(fd) != 0) ok = false;
  ::close(fd);
  int status = kNotAvailable;
  if (ok) {
    if (::link(tmp.c_str(), path.c_str()) == 0) {
      status = kKeystoreOK;
    } else if (errno == EEXIST) {
      status = kDuplicateItem;
    }
  }
  ::unlink(tmp.c_str());
  if (status == kKeystoreOK) {
    // Syncing the directory makes the new name itself durable. This is best effort: a failure here
    // leaves the status at kKeystoreOK.
    int dfd = ::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
      ::fsync(dfd);
      ::close(dfd);
    }
  }
  return status;
}

std::string defaultKeystoreDir() {
  if (const char* d = std::getenv("ZEDEREZ_KEYSTORE_DIR"); d && *d) return d;
  // A variable that is set but empty counts as unset.
  if (const char* x = std::getenv("XDG_DATA_HOME"); x && *x) {
    return core::joinPath(core::joinPath(x, "zederez"), "keys");
  }
  std::string home;
  if (const char* h = std::getenv("HOME"); h && *h) {
    home = h;
  } else if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir) {
    home = pw->pw_dir;
  }
  if (home.empty()) return "";
  return home + "/.local/share/zederez/keys";
}

}  // namespace zederez::platform

/*
 * Makes a uniquely named directory under /tmp and deletes the whole tree, as far as it can, in the
 * destructor.
 */
#include "temp_dir.h"

#include <stdlib.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <system_error>

namespace zederez::test {

TempDir::TempDir(std::string_view prefix) {
  std::string tmpl = "/tmp/";
  tmpl.append(prefix).append("-XXXXXX");
  // mkdtemp replaces the six X characters in place, so tmpl holds the real path afterwards.
  if (mkdtemp(tmpl.data()) == nullptr) {
    throw std::runtime_error("mkdtemp " + tmpl + ": " + std::strerror(errno));
  }
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  // Tests may leave read-only folders behind; make them writable so they can be removed.
  for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (it->is_directory(ec) && !it->is_symlink(ec)) {
      std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                   std::filesystem::perm_options::add, ec);
    }
  }
  // This overload reports failure through ec instead of throwing from the destructor, and the
  // result is ignored.
  std::filesystem::remove_all(path_, ec);
}

std::string TempDir::file(std::string_view name) const {
  std::string p = path_;
  p.append("/").append(name);
  return p;
}

}  // namespace zederez::test

// A unique temporary directory for one test, removed with everything in it when the object dies.
//
//   test::TempDir dir;
//   ZCHECK(core::writeFileAtomic(dir.file("pairing.json"), "{}"));
#pragma once

#include <string>
#include <string_view>

namespace zederez::test {

class TempDir {
 public:
  // Creates /tmp/<prefix>-XXXXXX (mode 0700). Throws std::runtime_error when it cannot.
  explicit TempDir(std::string_view prefix = "zederez-test");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // path() + "/" + name (nothing is created).
  std::string file(std::string_view name) const;

 private:
  std::string path_;
};

}  // namespace zederez::test

// Sets (or unsets) an environment variable for one scope and restores the old value after.
// The environment is process-wide: use only in tests that start no threads reading it meanwhile.
//
//   test::ScopedEnv trust("SSL_CERT_FILE", caPath);
#pragma once

#include <optional>
#include <string>

namespace zederez::test {

class ScopedEnv {
 public:
  // `value` nullopt unsets the variable.
  ScopedEnv(std::string name, std::optional<std::string> value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

}  // namespace zederez::test

// Helpers shared by the fuzz targets: the input as text, a fatal check that libFuzzer reports
// as a crash, and a private temporary directory per process.
#pragma once

#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

namespace zederez::fuzz {

inline std::string_view text(const uint8_t* data, size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// A broken property of a parser: print what broke (never the input, which may look like a
// secret) and abort so the fuzzer keeps the input.
[[noreturn]] inline void fail(const char* what) {
  std::fprintf(stderr, "fuzz property broken: %s\n", what);
  std::abort();
}
#define FUZZ_CHECK(cond)                       \
  do {                                         \
    if (!(cond)) ::zederez::fuzz::fail(#cond); \
  } while (0)

// A directory of this process under TMPDIR (or /tmp), made on first use.
inline const std::string& tempDir() {
  static const std::string dir = [] {
    const char* base = getenv("TMPDIR");
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/zederez-fuzz-XXXXXX";
    if (!mkdtemp(tmpl.data())) fail("mkdtemp");
    return tmpl;
  }();
  return dir;
}

}  // namespace zederez::fuzz

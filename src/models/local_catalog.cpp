/*
 * Supplies the table of downloadable runtime archives and model files, each with its URL, size and
 * SHA-256. The text comes from the built-in JSON or from a file named by an environment variable,
 * and both pass through the same strict parser. The parsed catalog is built on first use and
 * shared by the whole process, which ends if the text is refused. The platform helpers build the
 * keys under which the runtime table is searched and the matching directory names.
 */
#include "models/local_catalog.h"

#include <cstdlib>
#include <nlohmann/json.hpp>

#include "core/files.h"
#include "core/json.h"
#include "core/log.h"

namespace zederez::models {

using core::Error;
using core::Result;

const Error kInvalidLocalCatalog = Error::New("invalid local model catalog");

namespace {

// Runtime keys have the form that localPlatformKey builds, so the two must change together. One
// key may list several archives, as the Windows and Linux cuda entries do. An edited URL needs its
// size and hash updated with it.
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

// Upper-case digits are refused, so accepted hashes have a single spelling and can be compared as
// plain strings.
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
  // Presence and type are tested before the get calls, which would throw on a mismatch. A size
  // written as 12.0 or "12" is refused, as it is not a JSON integer.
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

Result<std::map<std::string, std::vector<localArtifact>>> tableFrom(const nlohmann::json& j) {
  if (!j.is_object()) return kInvalidLocalCatalog;
  std::map<std::string, std::vector<localArtifact>> out;
  for (const auto& [key, list] : j.items()) {
    // A key with an empty list is an error, so each key in a returned table has at least one
    // artifact.
    if (!list.is_array() || list.empty()) return kInvalidLocalCatalog;
    auto& dst = out[key];
    // One bad item refuses the whole table; a partly filled result is never returned.
    for (const auto& item : list) dst.push_back(ZTRY(artifactFrom(item)));
  }
  return out;
}

}  // namespace

std::string_view builtinLocalCatalogJSON() { return kBuiltinCatalog; }

// Every failure, from broken JSON to a bad hash, gives the same error, so callers can't tell which
// entry was at fault.
Result<localCatalog> parseLocalCatalog(std::string_view text) {
  auto parsed = core::parseJSON(text);
  if (!parsed.ok()) return kInvalidLocalCatalog;
  const nlohmann::json j = std::move(*parsed);
  if (!j.is_object()) return kInvalidLocalCatalog;
  localCatalog c;
  auto rt = j.find("runtime");
  if (rt == j.end()) return kInvalidLocalCatalog;
  c.runtime = ZTRY(tableFrom(*rt));
  // "models" may be absent, which leaves that map empty, while "runtime" is required. If present,
  // it must pass the same checks.
  if (auto m = j.find("models"); m != j.end()) c.models = ZTRY(tableFrom(*m));
  return c;
}

const localCatalog& localModelCatalog() {
  // The initializer runs once, even with several threads calling, so a later change to the
  // environment variable or its file has no effect until restart.
  static const localCatalog catalog = [] {
    std::string text(kBuiltinCatalog);
    // An empty variable counts as unset. Otherwise the file replaces the built-in catalog
    // entirely; the two are not merged.
    if (const char* override = std::getenv(kLocalCatalogEnv); override && *override) {
      auto file = core::readFile(override, 1 << 20);
      // An unreadable file yields empty text, which the parser refuses, so a wrong path stops the
      // process and does not quietly fall back to the built-in catalog.
      text = file.ok() ? *file : std::string();
    }
    auto parsed = parseLocalCatalog(text);
    if (!parsed.ok()) {
      // Nothing sound can run on a broken catalog: stop at once.
      core::logLine(kInvalidLocalCatalog.text());
      // _Exit runs no atexit handlers or static destructors, so the message has to be logged
      // before it.
      std::_Exit(1);
    }
    return std::move(parsed).value();
  }();
  return catalog;
}

// The backend is appended unchecked: "cuda" on 64-bit x86 Linux gives "linux-amd64-cuda". A key
// may have no entry, as with "darwin-arm64-cuda" in the built-in table, so lookups must handle a
// miss.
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

// With the release and platform key in the name, runtimes of different releases or backends get
// separate directories.
std::string localRuntimeDirName(std::string_view backend) {
  return std::string("runtime-") + kLocalRuntimeRelease + "-" + localPlatformKey(backend);
}

}  // namespace zederez::models

// Sealed bytes, protected files and vault envelopes read back from disk or the workspace: damage
// of any kind is an error, never a crash. The sealing key is fixed and held in memory.
#include <fstream>

#include "core/files.h"
#include "fuzz_util.h"
#include "link/protected_file.h"
#include "link/vault.h"

using namespace zederez;

namespace {

class MemoryKeystore final : public platform::Keystore {
 public:
  int read(std::string_view, platform::SealingKey& out) override {
    for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<uint8_t>(i * 7 + 1);
    return platform::kKeystoreOK;
  }
  int add(std::string_view, const platform::SealingKey&) override {
    return platform::kDuplicateItem;
  }
};

MemoryKeystore store;
link::Sealer sealer(store);

std::shared_ptr<link::Vault> vault() {
  static std::shared_ptr<link::Vault> v = [] {
    auto opened = link::Vault::Open(fuzz::tempDir() + "/vault", sealer);
    if (!opened.ok()) fuzz::fail("open vault");
    return *opened;
  }();
  return v;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in = fuzz::text(data, size);
  (void)sealer.unprotect(in);
  (void)vault()->Decrypt(in);

  const std::string path = fuzz::tempDir() + "/file.bin";
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(in.data(), static_cast<std::streamsize>(in.size()));
  }
  (void)sealer.readProtectedFile(path);

  // What we seal opens again.
  auto sealed = sealer.protect(in);
  FUZZ_CHECK(sealed.ok());
  auto opened = sealer.unprotect(*sealed);
  FUZZ_CHECK(opened.ok() && *opened == in);
  return 0;
}

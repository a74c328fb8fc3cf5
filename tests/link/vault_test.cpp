#include "link/vault.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/sha.h>
#include <sys/stat.h>

#include "core/encoding.h"
#include "core/files.h"
#include "core/random.h"
#include "diagnostics/diagnostics.h"
#include "link/link_fixtures.h"
#include "link/protected_file.h"

namespace zederez::link {
namespace {

using test::TestKeys;

mode_t modeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 0777;
}

std::string readAll(const std::string& path) {
  auto r = core::readFile(path);
  EXPECT_TRUE(r.ok()) << path;
  return r.ok() ? *r : "";
}

// Opens sealed bytes the way any other reader of the format would: AES-256-GCM with the stored
// key, the nonce after the magic and our additional-data label.
std::string openIndependently(const platform::SealingKey& key, const std::string& sealed) {
  const size_t n = sealed.size() - 4 - 12 - 16;
  std::string out(n, '\0');
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  int len = 0;
  std::string tag = sealed.substr(sealed.size() - 16);
  bool ok = EVP_DecryptInit_ex(c, EVP_aes_256_gcm(), nullptr, key.data(),
                               reinterpret_cast<const unsigned char*>(sealed.data() + 4)) == 1 &&
            EVP_DecryptUpdate(c, nullptr, &len,
                              reinterpret_cast<const unsigned char*>("zederez/linux/vault-v1"),
                              22) == 1 &&
            EVP_DecryptUpdate(c, reinterpret_cast<unsigned char*>(out.data()), &len,
                              reinterpret_cast<const unsigned char*>(sealed.data() + 16),
                              static_cast<int>(n)) == 1 &&
            EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_SET_TAG, 16, tag.data()) == 1 &&
            EVP_DecryptFinal_ex(c, reinterpret_cast<unsigned char*>(out.data()) + len, &len) == 1;
  EVP_CIPHER_CTX_free(c);
  return ok ? out : "<not opened>";
}

TEST(Sealing, SealsWithAFreshNonceUnderTheStoredKey) {
  TestKeys keys;
  auto a = keys.sealer.protect("secret plain text");
  auto b = keys.sealer.protect("secret plain text");
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_EQ(a->substr(0, 4), "CSM1");
  EXPECT_EQ(a->size(), 4u + 12u + 17u + 16u);
  EXPECT_NE(a->substr(4, 12), b->substr(4, 12)) << "every sealing draws its own nonce";

  platform::SealingKey key;
  ASSERT_EQ(keys.store.read(kVaultService, key), platform::kKeystoreOK);
  EXPECT_EQ(openIndependently(key, *a), "secret plain text");
  auto back = keys.sealer.unprotect(*b);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, "secret plain text");
}

TEST(Sealing, DamagedInputIsCorruptProtectedData) {
  TestKeys keys;
  const std::string sealed = *keys.sealer.protect("{\"credential\":\"c\"}");
  std::vector<std::pair<std::string, std::string>> cases = {
      {"too short", sealed.substr(0, 31)},
      {"wrong magic", "CSM2" + sealed.substr(4)},
      {"nonce changed", sealed.substr(0, 5) + char(sealed[5] ^ 1) + sealed.substr(6)},
      {"ciphertext changed", sealed.substr(0, 17) + char(sealed[17] ^ 0x80) + sealed.substr(18)},
      {"tag changed", sealed.substr(0, sealed.size() - 1) + char(sealed.back() ^ 1)},
      {"empty", ""},
  };
  for (const auto& [name, input] : cases) {
    auto r = keys.sealer.unprotect(input);
    ASSERT_FALSE(r.ok()) << name;
    EXPECT_TRUE(core::is(r.error(), diagnostics::kCorruptProtectedData)) << name;
    EXPECT_EQ(diagnostics::diagnosticCode(r.error()), "local_storage") << name;
  }
}

TEST(Sealing, OpeningNeverCreatesAKey) {
  TestKeys keys;
  auto r = keys.sealer.unprotect("CSM1" + std::string(40, 'x'));
  ASSERT_FALSE(r.ok());
  const KeystoreFailure* f = core::as<KeystoreFailure>(r.error());
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->status, platform::kItemNotFound);
  EXPECT_NE(r.error().text().find("(OSStatus -25300)"), std::string::npos);
  EXPECT_EQ(diagnostics::diagnosticCode(r.error()), "zederez_internal");
  platform::SealingKey key;
  EXPECT_EQ(keys.store.read(kVaultService, key), platform::kItemNotFound);
}

TEST(Sealing, KeyOfWrongSizeFailsWithItsStatus) {
  TestKeys keys;
  ASSERT_TRUE(core::makeDirs(keys.store.dir(), 0700).ok());
  ASSERT_TRUE(core::writeFileAtomic(keys.store.dir() + "/" + kVaultService, "short", 0600).ok());
  auto r = keys.sealer.protect("x");
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().text().find("(OSStatus -26275)"), std::string::npos);
}

// A store whose add always loses against a key another process stored meanwhile.
class LosingStore final : public platform::Keystore {
 public:
  platform::SealingKey winner{};
  bool added = false;
  int read(std::string_view, platform::SealingKey& out) override {
    if (!added) {
      out = {};
      return platform::kItemNotFound;
    }
    out = winner;
    return platform::kKeystoreOK;
  }
  int add(std::string_view, const platform::SealingKey&) override {
    added = true;  // the other process's key is there now
    return platform::kDuplicateItem;
  }
};

TEST(Sealing, LoserOfTheAddUsesTheWinnersKey) {
  LosingStore store;
  for (size_t i = 0; i < store.winner.size(); ++i) store.winner[i] = static_cast<uint8_t>(i * 3);
  Sealer sealer(store);
  auto sealed = sealer.protect("both processes read this");
  ASSERT_TRUE(sealed.ok());
  EXPECT_EQ(openIndependently(store.winner, *sealed), "both processes read this");
}

TEST(Sealing, ConcurrentFirstUsersEndWithOneKey) {
  test::TempDir dir;
  constexpr int kUsers = 6;
  std::vector<std::string> sealed(kUsers);
  std::vector<std::thread> threads;
  for (int i = 0; i < kUsers; ++i) {
    threads.emplace_back([&, i] {
      platform::FileKeystore store(dir.file("keys"));
      Sealer sealer(store);
      auto s = sealer.protect("user " + std::to_string(i));
      if (s.ok()) sealed[i] = *s;
    });
  }
  for (auto& t : threads) t.join();
  platform::FileKeystore store(dir.file("keys"));
  Sealer reader(store);
  for (int i = 0; i < kUsers; ++i) {
    auto r = reader.unprotect(sealed[i]);
    ASSERT_TRUE(r.ok()) << i;
    EXPECT_EQ(*r, "user " + std::to_string(i));
  }
}

TEST(Sealing, CachedKeyIsUsedUntilForgotten) {
  TestKeys keys;
  const std::string sealed = *keys.sealer.protect("cached");
  ASSERT_TRUE(core::removeAll(keys.store.dir()).ok());
  EXPECT_TRUE(keys.sealer.unprotect(sealed).ok());
  keys.sealer.forget();
  EXPECT_FALSE(keys.sealer.unprotect(sealed).ok());
}

TEST(ProtectedFile, RoundTripWithChecksumAndModes) {
  TestKeys keys;
  test::TempDir dir;
  const std::string path = dir.file("agent-memory/a.mem");
  ASSERT_TRUE(keys.sealer.writeProtectedFile(path, "journal day").ok());
  EXPECT_EQ(modeOf(dir.file("agent-memory")), 0700u);
  EXPECT_EQ(modeOf(path), 0600u);
  const std::string file = readAll(path);
  EXPECT_EQ(file.substr(0, 4), "CSP1");
  EXPECT_EQ(file.substr(36, 4), "CSM1");
  unsigned char digest[32];
  SHA256(reinterpret_cast<const unsigned char*>(file.data() + 36), file.size() - 36, digest);
  EXPECT_EQ(file.substr(4, 32), std::string(reinterpret_cast<char*>(digest), 32));
  auto back = keys.sealer.readProtectedFile(path);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, "journal day");
}

TEST(ProtectedFile, DamagedFilesAreCorruptAndMissingStaysMissing) {
  TestKeys keys;
  test::TempDir dir;
  const std::string path = dir.file("f");
  ASSERT_TRUE(keys.sealer.writeProtectedFile(path, "content").ok());
  const std::string good = readAll(path);
  std::vector<std::pair<std::string, std::string>> cases = {
      {"35 bytes", good.substr(0, 35)},
      {"wrong magic", "CSPX" + good.substr(4)},
      {"digest mismatch", good.substr(0, 10) + char(good[10] ^ 1) + good.substr(11)},
      {"sealed part changed", good.substr(0, good.size() - 1) + char(good.back() ^ 1)},
  };
  for (const auto& [name, bytes] : cases) {
    ASSERT_TRUE(core::writeFileAtomic(path, bytes, 0600).ok());
    auto r = keys.sealer.readProtectedFile(path);
    ASSERT_FALSE(r.ok()) << name;
    EXPECT_TRUE(core::is(r.error(), diagnostics::kCorruptProtectedData)) << name;
  }
  auto missing = keys.sealer.readProtectedFile(dir.file("none"));
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(core::isNotExist(missing.error()));
}

TEST(VaultOpen, FirstStartCreatesDirectoryKeyAndSealedFile) {
  TestKeys keys;
  test::TempDir dir;
  const std::string data = dir.file("data/nested");
  auto v = Vault::Open(data, keys.sealer);
  ASSERT_TRUE(v.ok()) << v.error().text();
  EXPECT_EQ(modeOf(data), 0700u);
  EXPECT_EQ(modeOf(data + "/credentials.bin"), 0600u);
  EXPECT_EQ(readAll(data + "/credentials.bin").substr(0, 4), "CSM1");
  EXPECT_TRUE((*v)->credential().empty());
  const std::string pem = (*v)->withData([](Config& c) { return c.privateKey; });
  EXPECT_EQ(pem.rfind("-----BEGIN RSA PRIVATE KEY-----", 0), 0u);

  auto pub = (*v)->PublicKey();
  ASSERT_TRUE(pub.ok());
  EXPECT_EQ(pub->rfind("-----BEGIN PUBLIC KEY-----", 0), 0u);
  BIO* bio = BIO_new_mem_buf(pub->data(), static_cast<int>(pub->size()));
  EVP_PKEY* pk = PEM_read_bio_PUBKEY(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  ASSERT_NE(pk, nullptr);
  EXPECT_EQ(EVP_PKEY_get_bits(pk), 3072);
  EVP_PKEY_free(pk);

  // Reopening keeps the identity and re-seals the file with a new nonce.
  const std::string before = readAll(data + "/credentials.bin");
  v->reset();
  auto again = Vault::Open(data, keys.sealer);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(*(*again)->PublicKey(), *pub);
  const std::string after = readAll(data + "/credentials.bin");
  EXPECT_NE(before.substr(4, 12), after.substr(4, 12));
}

TEST(VaultOpen, RemovesTheSealedCopiesOfASaveCutShort) {
  TestKeys keys;
  test::TempDir dir;
  test::writeVaultFile(dir.path(), keys.sealer, "cred-1", "zid", {{"cam", "rtsp://u:p@cam/1"}});
  // What a kill -9 between the temporary file's write and its rename leaves behind.
  const std::string stale = dir.file(".credentials.bin.tmp-Q1w2E3");
  ASSERT_TRUE(core::writeFileAtomic(stale, readAll(dir.file("credentials.bin")), 0600).ok());
  const std::string others = dir.file(".pairing.json.tmp-Q1w2E3");
  ASSERT_TRUE(core::writeFileAtomic(others, "{}", 0600).ok());

  auto v = Vault::Open(dir.path(), keys.sealer);
  ASSERT_TRUE(v.ok()) << v.error().text();
  EXPECT_FALSE(core::exists(stale));
  EXPECT_TRUE(core::exists(others)) << "another owner's file is left to it";
  EXPECT_EQ((*v)->id(), "zid");
}

TEST(VaultOpen, ChangedLastByteFailsAndLeavesTheFile) {
  TestKeys keys;
  test::TempDir dir;
  test::writeVaultFile(dir.path(), keys.sealer, "cred-1", "zid");
  std::string bytes = readAll(dir.file("credentials.bin"));
  bytes.back() = static_cast<char>(bytes.back() ^ 0x01);
  ASSERT_TRUE(core::writeFileAtomic(dir.file("credentials.bin"), bytes, 0600).ok());

  auto v = Vault::Open(dir.path(), keys.sealer);
  ASSERT_FALSE(v.ok());
  EXPECT_TRUE(core::is(v.error(), diagnostics::kCorruptProtectedData));
  EXPECT_EQ(diagnostics::diagnosticCode(v.error()), "local_storage");
  EXPECT_EQ(readAll(dir.file("credentials.bin")), bytes) << "the damaged file is not overwritten";
}

TEST(VaultOpen, DeletedKeyFailsWithTheKeyStoreMessage) {
  TestKeys keys;
  test::TempDir dir;
  test::writeVaultFile(dir.path(), keys.sealer, "cred-1", "zid");
  const std::string bytes = readAll(dir.file("credentials.bin"));
  ASSERT_TRUE(core::removeFile(keys.store.dir() + "/" + kVaultService).ok());
  keys.sealer.forget();

  auto v = Vault::Open(dir.path(), keys.sealer);
  ASSERT_FALSE(v.ok());
  EXPECT_EQ(v.error().text(),
            "Zederez Keychain unavailable (OSStatus -25300); unlock your login keychain and allow "
            "Zederez access");
  EXPECT_EQ(readAll(dir.file("credentials.bin")), bytes);
  platform::SealingKey key;
  EXPECT_EQ(keys.store.read(kVaultService, key), platform::kItemNotFound)
      << "opening never creates a key";
}

TEST(VaultOpen, IdentityWithoutPemBlockIsInvalid) {
  TestKeys keys;
  test::TempDir dir;
  auto sealed = keys.sealer.protect(R"({"credential":"","id":"","privateKey":"not a key"})");
  ASSERT_TRUE(sealed.ok());
  ASSERT_TRUE(core::writeFileAtomic(dir.file("credentials.bin"), *sealed, 0600).ok());
  auto v = Vault::Open(dir.path(), keys.sealer);
  ASSERT_FALSE(v.ok());
  EXPECT_EQ(v.error().text(), "invalid device identity");
}

TEST(VaultSave, FailedSaveKeepsThePreviousFile) {
  TestKeys keys;
  test::TempDir dir;
  test::writeVaultFile(dir.path(), keys.sealer, "cred-1", "zid", {{"cam", "rtsp://a/1"}});
  auto v = Vault::Open(dir.path(), keys.sealer);
  ASSERT_TRUE(v.ok());
  const std::string before = readAll(dir.file("credentials.bin"));
  core::setFileFaults({[](std::string_view step, const std::string&) {
    return step == "rename" ? core::Error::New("rename refused") : core::Error();
  }});
  core::Error err = (*v)->withData([&](Config& c) {
    c.cameras["cam"] = "rtsp://b/2";
    return (*v)->saveLocked();
  });
  core::setFileFaults({});
  EXPECT_FALSE(err.ok());
  EXPECT_EQ(readAll(dir.file("credentials.bin")), before);

  ASSERT_TRUE((*v)->Save().ok());
  v->reset();
  auto reopened = Vault::Open(dir.path(), keys.sealer);
  ASSERT_TRUE(reopened.ok());
  EXPECT_TRUE((*reopened)->withData([](Config& c) { return c.cameras["cam"]; }) == "rtsp://b/2");
  EXPECT_EQ((*reopened)->id(), "zid");
}

TEST(VaultSave, ContentsThatAreNotUtf8FailTheSaveWithoutThrowing) {
  TestKeys keys;
  test::TempDir dir;
  test::writeVaultFile(dir.path(), keys.sealer, "cred-1", "zid", {{"cam", "rtsp://a/1"}});
  auto v = Vault::Open(dir.path(), keys.sealer);
  ASSERT_TRUE(v.ok());
  const std::string before = readAll(dir.file("credentials.bin"));
  core::Error err = (*v)->withData([&](Config& c) {
    c.cameras["cam"] = "rtsp://cam/\xff\xfe";
    return (*v)->saveLocked();
  });
  EXPECT_FALSE(err.ok());
  EXPECT_EQ(readAll(dir.file("credentials.bin")), before) << "the previous file stays";
}

// Envelopes as the workspace makes them: AES-GCM under a random key wrapped with RSA-OAEP-SHA256
// for the vault's public key.
std::string makeEnvelope(const std::string& publicPem, const std::string& plain, size_t keyLen,
                         size_t ivLen = 12) {
  BIO* bio = BIO_new_mem_buf(publicPem.data(), static_cast<int>(publicPem.size()));
  EVP_PKEY* pk = PEM_read_bio_PUBKEY(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  const std::string aesKey = core::randomBytes(keyLen);
  EVP_PKEY_CTX* pctx = EVP_PKEY_CTX_new_from_pkey(nullptr, pk, nullptr);
  EVP_PKEY_encrypt_init(pctx);
  EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_OAEP_PADDING);
  EVP_PKEY_CTX_set_rsa_oaep_md(pctx, EVP_sha256());
  EVP_PKEY_CTX_set_rsa_mgf1_md(pctx, EVP_sha256());
  size_t outLen = 0;
  EVP_PKEY_encrypt(pctx, nullptr, &outLen, reinterpret_cast<const unsigned char*>(aesKey.data()),
                   aesKey.size());
  std::string wrapped(outLen, '\0');
  EVP_PKEY_encrypt(pctx, reinterpret_cast<unsigned char*>(wrapped.data()), &outLen,
                   reinterpret_cast<const unsigned char*>(aesKey.data()), aesKey.size());
  wrapped.resize(outLen);
  EVP_PKEY_CTX_free(pctx);
  EVP_PKEY_free(pk);

  const EVP_CIPHER* cipher = keyLen == 16   ? EVP_aes_128_gcm()
                             : keyLen == 24 ? EVP_aes_192_gcm()
                                            : EVP_aes_256_gcm();
  const std::string iv = core::randomBytes(ivLen);
  std::string data(plain.size() + 16, '\0');
  int len = 0;
  if (keyLen == 16 || keyLen == 24 || keyLen == 32) {
    EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
    EVP_EncryptInit_ex(c, cipher, nullptr, nullptr, nullptr);
    EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(ivLen), nullptr);
    EVP_EncryptInit_ex(c, nullptr, nullptr, reinterpret_cast<const unsigned char*>(aesKey.data()),
                       reinterpret_cast<const unsigned char*>(iv.data()));
    EVP_EncryptUpdate(c, reinterpret_cast<unsigned char*>(data.data()), &len,
                      reinterpret_cast<const unsigned char*>(plain.data()),
                      static_cast<int>(plain.size()));
    EVP_EncryptFinal_ex(c, reinterpret_cast<unsigned char*>(data.data()) + len, &len);
    EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_GET_TAG, 16, data.data() + plain.size());
    EVP_CIPHER_CTX_free(c);
  }
  return R"({"key":")" + core::base64Encode(wrapped) + R"(","iv":")" + core::base64Encode(iv) +
         R"(","data":")" + core::base64Encode(data) + R"("})";
}

class VaultEnvelope : public ::testing::Test {
 protected:
  void SetUp() override {
    test::writeVaultFile(dir.path(), keys.sealer, "cred", "zid");
    auto v = Vault::Open(dir.path(), keys.sealer);
    ASSERT_TRUE(v.ok());
    vault = *v;
    pub = *vault->PublicKey();
  }
  TestKeys keys;
  test::TempDir dir;
  std::shared_ptr<Vault> vault;
  std::string pub;
};

TEST_F(VaultEnvelope, OpensEveryAesVariant) {
  const std::string plain = R"({"url":"rtsp://cam/1","username":"u","password":"p"})";
  for (size_t keyLen : {16u, 24u, 32u}) {
    auto out = vault->Decrypt(makeEnvelope(pub, plain, keyLen));
    ASSERT_TRUE(out.ok()) << keyLen;
    EXPECT_TRUE(*out == plain) << keyLen;  // no plaintext in failure output
  }
}

TEST_F(VaultEnvelope, RefusesBadEnvelopes) {
  auto otherPem = generateIdentityKey(2048);
  ASSERT_TRUE(otherPem.ok());
  TestKeys otherKeys;
  test::TempDir otherDir;
  auto sealed = otherKeys.sealer.protect(R"({"privateKey":)" + test::jsonString(*otherPem) + "}");
  ASSERT_TRUE(core::writeFileAtomic(otherDir.file("credentials.bin"), *sealed, 0600).ok());
  auto other = Vault::Open(otherDir.path(), otherKeys.sealer);
  ASSERT_TRUE(other.ok());
  const std::string otherPub = *(*other)->PublicKey();

  std::string tampered = makeEnvelope(pub, "{}", 32);
  tampered[tampered.size() - 4] = tampered[tampered.size() - 4] == 'A' ? 'B' : 'A';

  struct Case {
    std::string name, envelope, want;  // want "" = any error
  };
  const std::vector<Case> cases = {
      {"nonce of 16 bytes", makeEnvelope(pub, "{}", 32, 16), "invalid envelope nonce"},
      {"for another Zederez", makeEnvelope(otherPub, "{}", 32),
       "credential envelope could not be opened"},
      {"key of 20 bytes", makeEnvelope(pub, "{}", 20), ""},
      {"data changed", tampered, ""},
      {"key not base64", R"({"key":"***","iv":"","data":""})", ""},
      {"not an object", "[1,2]", ""},
      {"plaintext not JSON", makeEnvelope(pub, "not json", 32), ""},
  };
  for (const auto& c : cases) {
    auto out = vault->Decrypt(c.envelope);
    ASSERT_FALSE(out.ok()) << c.name;
    if (!c.want.empty()) {
      EXPECT_EQ(out.error().text(), c.want) << c.name;
    }
  }
}

}  // namespace
}  // namespace zederez::link

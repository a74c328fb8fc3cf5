/*
 * Makes short-lived X.509 certificates with OpenSSL for the TLS tests. The three public makers
 * each create a fresh P-256 key and hand it to build, which fills in the fields, signs, and passes
 * the result to finish for export as PEM and DER. A CA therefore travels as plain text inside a
 * TestCert, and makeLeaf parses it again to sign with it. OpenSSL objects are held by unique_ptr,
 * so they are released when fail throws.
 */
#include "certs.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <fstream>
#include <memory>
#include <stdexcept>

#include "core/digest.h"

namespace zederez::test {

namespace {

// One deleter with an overload per type serves all three aliases below.
struct Free {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
  void operator()(X509* p) const { X509_free(p); }
  void operator()(BIO* p) const { BIO_free(p); }
};
using Key = std::unique_ptr<EVP_PKEY, Free>;
using Cert = std::unique_ptr<X509, Free>;
using Bio = std::unique_ptr<BIO, Free>;

[[noreturn]] void fail(const char* what) {
  throw std::runtime_error(std::string("certs: ") + what);
}

std::string bioText(BIO* b) {
  char* data = nullptr;
  // The pointer leads into the BIO's own buffer, so the text is copied out while the BIO is still
  // alive.
  long n = BIO_get_mem_data(b, &data);
  return std::string(data, static_cast<size_t>(n));
}

Key newKey() {
  Key k(EVP_EC_gen("P-256"));
  if (!k) fail("key generation");
  return k;
}

Key readKey(const std::string& pem) {
  // The BIO reads straight from pem without copying it, so pem must outlive it.
  Bio b(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  Key k(PEM_read_bio_PrivateKey(b.get(), nullptr, nullptr, nullptr));
  if (!k) fail("read key");
  return k;
}

Cert readCert(const std::string& pem) {
  Bio b(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  Cert c(PEM_read_bio_X509(b.get(), nullptr, nullptr, nullptr));
  if (!c) fail("read certificate");
  return c;
}

void addExt(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX v3;
  X509V3_set_ctx_nodb(&v3);
  // Gives the extension code both certificates, because values such as "hash" and "keyid:always"
  // are computed from their keys and identifiers.
  X509V3_set_ctx(&v3, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, nid, value.c_str());
  if (ext == nullptr) fail("extension");
  // X509_add_ext stores a copy, so ext is still ours to free; -1 appends it at the end.
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

TestCert finish(X509* cert, EVP_PKEY* key) {
  TestCert out;
  Bio certBio(BIO_new(BIO_s_mem()));
  Bio keyBio(BIO_new(BIO_s_mem()));
  if (PEM_write_bio_X509(certBio.get(), cert) != 1 ||
      PEM_write_bio_PrivateKey(keyBio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    fail("write PEM");
  }
  out.certPem = bioText(certBio.get());
  out.keyPem = bioText(keyBio.get());
  // The first call only measures. The second writes and moves its pointer forward, hence the
  // separate variable p.
  int n = i2d_X509(cert, nullptr);
  if (n <= 0) fail("write DER");
  out.certDer.resize(static_cast<size_t>(n));
  auto* p = reinterpret_cast<unsigned char*>(out.certDer.data());
  i2d_X509(cert, &p);
  return out;
}

// Builds and signs a certificate for `key`, issued by `issuer` (null: self-issued).
TestCert build(const std::string& cn, EVP_PKEY* key, X509* issuer, EVP_PKEY* issuerKey, bool ca,
               const CertSpec* spec) {
  Cert cert(X509_new());
  // The field counts from zero, so 2 means X.509 version 3, which extensions require.
  X509_set_version(cert.get(), 2);
  unsigned char serial[16];
  RAND_bytes(serial, sizeof(serial));
  // With the top bit clear (0xff becomes 0x7f) the serial fits in 16 bytes of DER without a
  // leading zero.
  serial[0] &= 0x7f;
  BIGNUM* bn = BN_bin2bn(serial, sizeof(serial), nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get()));
  BN_free(bn);
  // Both times are offsets in seconds from now, so a negative notAfterSeconds gives an expired
  // certificate. Without a spec, as for a CA, the range runs from an hour ago to 365 days ahead.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), spec ? spec->notBeforeSeconds : -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), spec ? spec->notAfterSeconds : 365L * 24 * 3600);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  // The name is copied, so for a self-issued certificate this must come after the CN has been
  // added.
  X509_set_issuer_name(cert.get(), issuer ? X509_get_subject_name(issuer) : name);
  X509* issuerCert = issuer ? issuer : cert.get();
  // The subject key identifier goes first: a self-issued certificate is its own issuer, and the
  // authority identifier on the next line is taken from it.
  addExt(cert.get(), issuerCert, NID_subject_key_identifier, "hash");
  addExt(cert.get(), issuerCert, NID_authority_key_identifier, "keyid:always");
  if (ca) {
    addExt(cert.get(), issuerCert, NID_basic_constraints, "critical,CA:TRUE");
    addExt(cert.get(), issuerCert, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    // This branch reads spec further down, so a caller passing ca = false must supply one.
    addExt(cert.get(), issuerCert, NID_basic_constraints, "critical,CA:FALSE");
    addExt(cert.get(), issuerCert, NID_key_usage, "critical,digitalSignature");
    addExt(cert.get(), issuerCert, NID_ext_key_usage, "serverAuth");
    std::string san;
    for (const auto& d : spec->dnsNames) san += (san.empty() ? "" : ",") + ("DNS:" + d);
    for (const auto& ip : spec->ipAddresses) san += (san.empty() ? "" : ",") + ("IP:" + ip);
    if (!san.empty()) addExt(cert.get(), issuerCert, NID_subject_alt_name, san);
  }
  // Signing comes last because the signature covers every field and extension set above.
  if (X509_sign(cert.get(), issuerKey, EVP_sha256()) == 0) fail("sign");
  return finish(cert.get(), key);
}

void writeText(const std::string& path, const std::string& text) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << text;
  // Closing before the check flushes the buffer, so a late write error is noticed too.
  f.close();
  if (!f) throw std::runtime_error("certs: write " + path);
}

}  // namespace

std::string TestCert::sha256Hex() const { return core::sha256Hex(certDer); }

std::string TestCert::writeCert(const std::string& path) const {
  writeText(path, certPem);
  return path;
}

std::string TestCert::writeKey(const std::string& path) const {
  writeText(path, keyPem);
  return path;
}

TestCert makeCA(const std::string& commonName) {
  Key key = newKey();
  return build(commonName, key.get(), nullptr, key.get(), true, nullptr);
}

// ca must hold its private key as well as its certificate, since both are read back here.
TestCert makeLeaf(const TestCert& ca, const CertSpec& spec) {
  Cert caCert = readCert(ca.certPem);
  Key caKey = readKey(ca.keyPem);
  Key key = newKey();
  return build(spec.commonName, key.get(), caCert.get(), caKey.get(), false, &spec);
}

TestCert makeSelfSigned(const CertSpec& spec) {
  Key key = newKey();
  return build(spec.commonName, key.get(), nullptr, key.get(), false, &spec);
}

}  // namespace zederez::test

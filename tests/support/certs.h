// Certificates made in memory for TLS tests: a test CA, leaves it signs for given names and
// addresses, and self-signed leaves.
//
//   auto ca = test::makeCA();
//   auto leaf = test::makeLeaf(ca, {.dnsNames = {"localhost"}, .ipAddresses = {"127.0.0.1"}});
//   test::TestServer server({.tls = true, .certPem = leaf.certPem, .keyPem = leaf.keyPem}, h);
//   ScopedEnv trust("SSL_CERT_FILE", ca.writeCert(dir.file("ca.pem")));
#pragma once

#include <string>
#include <vector>

namespace zederez::test {

struct TestCert {
  std::string certPem{};  // the certificate, PEM
  std::string keyPem{};   // its private key (EC P-256), PEM PKCS#8
  std::string certDer{};  // the certificate, DER
  // Lower-case hex SHA-256 of certDer (what certificate pinning compares).
  std::string sha256Hex() const;
  // Writes certPem (or keyPem) to `path` and returns the path. Throws std::runtime_error.
  std::string writeCert(const std::string& path) const;
  std::string writeKey(const std::string& path) const;
};

struct CertSpec {
  std::string commonName = "zederez test";
  std::vector<std::string> dnsNames{};     // subjectAltName DNS entries
  std::vector<std::string> ipAddresses{};  // subjectAltName IP entries ("127.0.0.1", "::1")
  long notBeforeSeconds = -3600;           // validity relative to now
  long notAfterSeconds = 30L * 24 * 3600;
};

// A CA certificate (basicConstraints CA:TRUE, keyCertSign). Throws std::runtime_error.
TestCert makeCA(const std::string& commonName = "Zederez Test CA");
// A server certificate signed by `ca`.
TestCert makeLeaf(const TestCert& ca, const CertSpec& spec);
// A server certificate signed by its own key.
TestCert makeSelfSigned(const CertSpec& spec);

}  // namespace zederez::test

// Shared fixtures of the workspace-link and run-loop tests: a fixed identity key per test binary,
// key stores in temporary directories, vaults made without generating keys, and a scripted
// workspace transport.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/clock.h"
#include "core/files.h"
#include "core/http.h"
#include "core/text.h"
#include "link/cloud.h"
#include "link/protected_file.h"
#include "link/vault.h"
#include "platform/keystore.h"
#include "support/temp_dir.h"

namespace zederez::test {

// A 3072-bit identity generated once per test binary (generation takes a while).
inline const std::string& testIdentityPEM() {
  static const std::string pem = [] {
    auto k = link::generateIdentityKey(link::kIdentityBits);
    if (!k.ok()) std::abort();
    return *k;
  }();
  return pem;
}

// A key store and a sealer over it in a private directory.
struct TestKeys {
  TempDir dir{"zederez-keys"};
  platform::FileKeystore store{dir.path() + "/keys"};
  link::Sealer sealer{store};
};

inline std::string jsonString(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out + "\"";
}

// Writes `credentials.bin` holding the fixed identity and the given contents, so that opening it
// needs no key generation.
inline void writeVaultFile(const std::string& dataDir, link::Sealer& sealer,
                           const std::string& credential, const std::string& id,
                           const std::map<std::string, std::string>& cameras = {}) {
  std::string cams = "{";
  for (const auto& [k, v] : cameras) {
    if (cams.size() > 1) cams += ",";
    cams += jsonString(k) + ":" + jsonString(v);
  }
  cams += "}";
  const std::string plain =
      "{\"credential\":" + jsonString(credential) + ",\"id\":" + jsonString(id) +
      ",\"privateKey\":" + jsonString(testIdentityPEM()) + ",\"cameras\":" + cams + "}";
  ASSERT_TRUE(core::makeDirs(dataDir, 0700).ok());
  auto sealed = sealer.protect(plain);
  ASSERT_TRUE(sealed.ok());
  ASSERT_TRUE(core::writeFileAtomic(dataDir + "/credentials.bin", *sealed, 0600).ok());
}

// One request the fake workspace saw.
struct SeenRequest {
  std::string path;  // after "/api/"
  std::string url;
  std::string body;
  std::vector<core::HttpHeader> headers;
  core::Instant at;
  std::string header(std::string_view name) const {
    for (const auto& h : headers) {
      if (core::equalFold(h.name, name)) return h.value;
    }
    return "";
  }
};

// A workspace played in process: `handler` answers every request (or fails it like a transport
// error); requests are recorded with the clock's time.
class FakeWorkspace {
 public:
  using Handler = std::function<core::Result<core::HttpResponse>(const SeenRequest&)>;

  explicit FakeWorkspace(core::Clock& clock) : clock_(clock) {}

  void setHandler(Handler h) {
    std::lock_guard lock(mu_);
    handler_ = std::move(h);
  }

  // Forgets the recorded requests and the handler.
  void clear() {
    std::lock_guard lock(mu_);
    requests_.clear();
    handler_ = nullptr;
  }

  link::HttpTransport transport() {
    return [this](const core::Context&,
                  const core::HttpRequest& req) -> core::Result<core::HttpResponse> {
      SeenRequest seen;
      seen.url = req.url;
      size_t api = req.url.find("/api/");
      seen.path = api == std::string::npos ? req.url : req.url.substr(api + 5);
      seen.body = req.body;
      seen.headers = req.headers;
      seen.at = clock_.steadyNow();
      Handler h;
      {
        std::lock_guard lock(mu_);
        requests_.push_back(seen);
        h = handler_;
      }
      if (!h) return reply(404, "");
      return h(seen);
    };
  }

  std::vector<SeenRequest> requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }
  std::vector<SeenRequest> requests(const std::string& path) const {
    std::vector<SeenRequest> out;
    for (auto& r : requests()) {
      if (r.path == path) out.push_back(r);
    }
    return out;
  }

  static core::HttpResponse reply(int status, std::string body,
                                  std::vector<core::HttpHeader> headers = {}) {
    core::HttpResponse r;
    r.status = status;
    r.body = std::move(body);
    r.headers = std::move(headers);
    return r;
  }

 private:
  core::Clock& clock_;
  mutable std::mutex mu_;
  Handler handler_;                    // guarded by mu_
  std::vector<SeenRequest> requests_;  // guarded by mu_
};

}  // namespace zederez::test

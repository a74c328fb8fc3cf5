// A small client of devcloud for the tests: one call, the reply and its JSON.
#pragma once

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "core/context.h"
#include "core/http.h"

namespace zederez::devcloud::test {

using nlohmann::json;

struct Answer {
  int status = 0;
  std::string body;
  std::string serverTime;  // X-Zederez-Server-Time, empty when missing
  std::string retryAfter;  // Retry-After, empty when missing
  json value;              // the body as JSON (discarded when it is not)
};

inline Answer call(const std::string& origin, const std::string& method, const std::string& path,
                   const std::string& body = "", const std::string& credential = "") {
  core::HttpRequest req;
  req.method = method;
  req.url = origin + path;
  req.headers = {{"Content-Type", "application/json"}};
  if (!credential.empty()) req.headers.push_back({"Authorization", "Bearer " + credential});
  req.body = body;
  req.timeout = std::chrono::seconds(20);
  auto resp = core::httpDo(core::Context::background(), req);
  Answer a;
  if (!resp.ok()) {
    ADD_FAILURE() << method << " " << path << ": " << resp.error().text();
    return a;
  }
  a.status = resp->status;
  a.body = resp->body;
  if (const std::string* t = resp->header("X-Zederez-Server-Time")) a.serverTime = *t;
  if (const std::string* r = resp->header("Retry-After")) a.retryAfter = *r;
  a.value = json::parse(a.body, nullptr, false);
  return a;
}

inline Answer callJson(const std::string& origin, const std::string& method,
                       const std::string& path, const json& body,
                       const std::string& credential = "") {
  return call(origin, method, path, body.dump(), credential);
}

}  // namespace zederez::devcloud::test

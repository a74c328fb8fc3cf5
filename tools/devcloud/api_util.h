// Shared pieces of the device and control APIs: the handler context, JSON replies and strict
// body parsing.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "devcloud/http_types.h"
#include "devcloud/state.h"

namespace zederez::devcloud {

// What a handler works on. The caller holds the state's lock for the whole call.
struct ApiContext {
  State& state;
  int64_t nowMs;         // now on the workspace clock (Unix ms, skew included)
  std::string origin;    // "http://127.0.0.1:8789", for addresses handed out
  bool changed = false;  // set by handlers that changed something worth saving
};

// Answers the device API, `path` being what follows "/api/".
Reply handleDevice(ApiContext& api, const Request& req, std::string_view path);
// Answers the control API, `path` being what follows "/control/".
Reply handleControl(ApiContext& api, const Request& req, std::string_view path);

Reply jsonReply(int status, const Json& body);
// {"error": message}
Reply errorReply(int status, std::string_view message);

// Strict JSON (no comments, no trailing commas, valid UTF-8, nothing after the value); nullopt
// when the text is not that.
std::optional<Json> parseJson(std::string_view text);
// The body as a JSON object, or the 400 reply that refuses it.
std::optional<Json> parseObjectBody(const Request& req, Reply& refusal);
// True when every member of the object is one of `allowed`.
bool onlyMembers(const Json& object, std::initializer_list<std::string_view> allowed);

}  // namespace zederez::devcloud

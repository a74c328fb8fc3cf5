// The control API: JSON under /control/, for tests and tools to play the workspace's user.
#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "core/random.h"
#include "devcloud/api_util.h"
#include "devcloud/crypto.h"

namespace zederez::devcloud {

namespace {

// Two minutes, used when a command gives no expiresInMs.
constexpr int64_t kDefaultCommandLifetimeMs = 120'000;
// Seven days, which is 604,800,000 ms.
constexpr int64_t kMaxCommandLifetimeMs = 7LL * 24 * 3600 * 1000;
constexpr int kMaxFaultCount = 1000000;
constexpr size_t kMaxFaults = 1000;
constexpr size_t kMaxRetryAfter = 200;

// Splits at each slash into views of `path`, so the result is usable only while that text lives.
// "commands/abc" gives two segments and "a//b" keeps an empty middle one, but a trailing slash
// adds nothing: "state/" is the same as "state". An empty path gives no segments.
std::vector<std::string_view> segments(std::string_view path) {
  std::vector<std::string_view> out;
  while (!path.empty()) {
    size_t slash = path.find('/');
    out.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return out;
}

// A stored raw text as JSON again (null when it no longer parses, which cannot happen for
// what the device API accepted).
Json asJson(const std::string& raw) {
  // Empty means that nothing was stored, as for a device without a status report, and shows as
  // null.
  if (raw.empty()) return nullptr;
  auto value = parseJson(raw);
  return value ? *value : Json(nullptr);
}

// `body` is parsed from the very text that `raw` carries unchanged, so a test can check either the
// values or the exact bytes.
Json receivedList(const std::deque<Received>& list) {
  Json out = Json::array();
  for (const auto& r : list) {
    out.push_back({{"deviceId", r.deviceId},
                   {"receivedAt", r.receivedMs},
                   {"body", asJson(r.raw)},
                   {"raw", r.raw}});
  }
  return out;
}

// `count` is what remains of the fault, since takeFault lowers it with each use. The two optional
// members appear only when the fault sets them.
Json faultList(const State& s) {
  Json out = Json::array();
  for (const auto& f : s.faults) {
    Json item = {{"path", f.path}, {"status", f.status}, {"count", f.remaining}};
    if (f.retryAfter) item["retryAfter"] = *f.retryAfter;
    if (f.body) item["body"] = *f.body;
    out.push_back(std::move(item));
  }
  return out;
}

// Builds the whole view from the state without changing it. A device's credential hash is not
// shown, only whether there is one, as `paired`.
Json stateView(const ApiContext& api) {
  const State& s = api.state;
  Json pairings = Json::array();
  for (const auto& p : s.pairings) {
    // An expired pairing may still be in the list and is left out here. One that expires exactly
    // now already counts as expired, the same boundary that confirmPairing uses.
    if (p.expiresMs <= api.nowMs) continue;
    pairings.push_back({{"code", p.code},
                        {"name", p.name},
                        {"createdAt", p.createdMs},
                        {"expiresAt", p.expiresMs},
                        {"confirmed", !p.deviceId.empty()},
                        {"deviceId", p.deviceId}});
  }
  Json devices = Json::array();
  for (const auto& d : s.devices) {
    devices.push_back({{"id", d.id},
                       {"name", d.name},
                       {"publicKey", d.publicKey},
                       {"paired", !d.credentialHash.empty()},
                       {"revoked", d.revoked},
                       {"pairedAt", d.pairedMs},
                       {"lastSeenAt", d.lastSeenMs},
                       {"statusReport", asJson(d.statusReportRaw)},
                       {"statusReportRaw", d.statusReportRaw},
                       {"statusReportAt", d.statusReportMs}});
  }
  Json commands = Json::array();
  for (const auto& c : s.commands) {
    Json item = {{"id", c.id},
                 {"deviceId", c.deviceId},
                 {"type", c.type},
                 {"payload", c.payload},
                 {"createdAt", c.createdMs},
                 {"expires", c.expiresMs},
                 {"withdrawn", c.withdrawn},
                 {"acknowledged", !c.ackRaw.empty()}};
    // The ack members exist only once the device has acknowledged, so their absence means it has
    // not.
    if (!c.ackRaw.empty()) {
      Json ack = asJson(c.ackRaw);
      item["ack"] = ack;
      item["ackRaw"] = c.ackRaw;
      item["ackAt"] = c.ackMs;
      item["ackCount"] = c.ackCount;
      // Lifts both members up to the command, so a reader need not look inside `ack`. The type
      // check comes first because an acknowledgement may have parsed to something other than an
      // object.
      if (ack.is_object() && ack.contains("result")) item["result"] = ack["result"];
      if (ack.is_object() && ack.contains("errorCode")) item["errorCode"] = ack["errorCode"];
    }
    commands.push_back(std::move(item));
  }
  // Each inner list is a pair that starts with a text, so the JSON library builds an object from
  // this, not an array.
  return {{"serverTime", api.nowMs},
          {"configVersion", s.configVersion()},
          {"pairings", pairings},
          {"devices", devices},
          {"lastStatusReport", asJson(s.lastStatusReportRaw)},
          {"lastStatusReportRaw", s.lastStatusReportRaw},
          {"lastStatusReportDevice", s.lastStatusReportDevice},
          {"cameras", s.cameras},
          {"editorCameras", s.editorCameras},
          {"zederezAgent", s.zederezAgent},
          {"agentCameras", s.agentCameras},
          {"hardwareMode", s.hardwareMode},
          {"commands", commands},
          {"diagnostics", receivedList(s.diagnostics)},
          {"notices", receivedList(s.notices)},
          {"faults", faultList(s)}};
}

// Plays the user's approval by turning a live pairing into a device. The name and public key are
// copied from the pairing, and the new device id is written back to it; that id is what marks the
// pairing as confirmed, so a second call gets 409. No credential is set here, and postCommand's
// default choice passes over a device without one.
Reply confirmPairing(ApiContext& api, std::string_view code) {
  auto& list = api.state.pairings;
  auto it = std::find_if(list.begin(), list.end(), [&](const Pairing& p) {
    // An expired code fails this test too, so it gets the same 404 as an unknown one.
    return p.code == code && p.expiresMs > api.nowMs;
  });
  if (it == list.end()) return errorReply(404, "unknown pairing code");
  if (!it->deviceId.empty()) return errorReply(409, "pairing already confirmed");
  Device d;
  d.id = core::newUUID();
  d.name = it->name;
  d.publicKey = it->publicKey;
  d.pairedMs = api.nowMs;
  // The id must be copied before `d` is moved into the list. The reply reads it from the pairing
  // for the same reason, and `it` stays valid because only the device list grows.
  it->deviceId = d.id;
  api.state.devices.push_back(std::move(d));
  api.changed = true;
  return jsonReply(200, Json{{"deviceId", it->deviceId}});
}

// A list of Record[Camera]: `id` (non-empty, unique), `data` (object), `revision` (integer,
// default 1).
std::optional<Json> cameraRecords(const Json& body, std::string& problem) {
  // On failure `problem` holds the text for the 400 reply and nothing is returned; on success it
  // is left alone.
  if (!body.is_array()) {
    problem = "body must be a list of camera records";
    return std::nullopt;
  }
  Json out = Json::array();
  std::set<std::string> ids;
  for (const auto& rec : body) {
    // The order of these tests matters: reading a missing member of a const JSON value is
    // undefined, so each read comes after the is_object and contains tests that allow it.
    if (!rec.is_object() || !onlyMembers(rec, {"id", "data", "revision"}) || !rec.contains("id") ||
        !rec["id"].is_string() || rec["id"].get<std::string>().empty() || !rec.contains("data") ||
        !rec["data"].is_object() ||
        (rec.contains("revision") && !rec["revision"].is_number_integer())) {
      problem = "each camera record needs a non-empty id, a data object and an integer revision";
      return std::nullopt;
    }
    // insert reports false in `second` when the id was already there, which refuses the whole
    // list.
    if (!ids.insert(rec["id"].get<std::string>()).second) {
      problem = "camera ids must be unique";
      return std::nullopt;
    }
    // Only the three known members are copied, and a missing revision is filled in:
    // {"id":"a","data":{}} is stored with "revision":1.
    out.push_back({{"id", rec["id"]},
                   {"data", rec["data"]},
                   {"revision", rec.contains("revision") ? rec["revision"] : Json(1)}});
  }
  return out;
}

// Replaces one whole list, so an empty list clears it. The body is an array, which is why this
// calls parseJson itself and not the object helper. All records are checked before the assignment,
// so one bad record leaves the old list as it was. The version in the reply is computed after the
// change.
Reply putCameras(ApiContext& api, const Request& req, bool editor) {
  auto body = parseJson(req.body);
  if (!body) return errorReply(400, "body is not valid JSON");
  std::string problem;
  auto records = cameraRecords(*body, problem);
  if (!records) return errorReply(400, problem);
  (editor ? api.state.editorCameras : api.state.cameras) = std::move(*records);
  api.changed = true;
  return jsonReply(200, Json{{"configVersion", api.state.configVersion()}});
}

// Updates only the members that are given: one left out keeps its value, while an explicit null
// for zederezAgent is stored as null. All checks come before the first assignment, so a refused
// request changes nothing. The reply shows all three values, whichever were sent.
Reply putAgent(ApiContext& api, const Json& body) {
  if (!onlyMembers(body, {"zederezAgent", "agentCameras", "hardwareMode"})) {
    return errorReply(400, "members are zederezAgent, agentCameras and hardwareMode");
  }
  if (body.contains("zederezAgent") && !body["zederezAgent"].is_null() &&
      !body["zederezAgent"].is_object()) {
    return errorReply(400, "zederezAgent must be an object or null");
  }
  if (body.contains("agentCameras")) {
    const Json& cams = body["agentCameras"];
    // The object test must come first, as the same loop would also accept a list of objects. An
    // empty object passes and clears the map.
    if (!cams.is_object() ||
        !std::all_of(cams.begin(), cams.end(), [](const Json& v) { return v.is_object(); })) {
      return errorReply(400, "agentCameras must map camera ids to objects");
    }
  }
  if (body.contains("hardwareMode") && !body["hardwareMode"].is_string()) {
    return errorReply(400, "hardwareMode must be a text");
  }
  State& s = api.state;
  if (body.contains("zederezAgent")) s.zederezAgent = body["zederezAgent"];
  if (body.contains("agentCameras")) s.agentCameras = body["agentCameras"];
  if (body.contains("hardwareMode")) s.hardwareMode = body["hardwareMode"].get<std::string>();
  api.changed = true;
  return jsonReply(200, Json{{"zederezAgent", s.zederezAgent},
                             {"agentCameras", s.agentCameras},
                             {"hardwareMode", s.hardwareMode}});
}

// Checks the members, picks the device, seals a secret if there is one, makes room in the list and
// queues the command. The state is first touched after the last possible refusal, so a refused
// command leaves it unchanged. Keep new checks above the erase.
Reply postCommand(ApiContext& api, const Json& body) {
  if (!onlyMembers(body, {"type", "payload", "expiresInMs", "deviceId"}) ||
      !body.contains("type") || !body["type"].is_string() ||
      body["type"].get<std::string>().empty()) {
    return errorReply(400,
                      "a command needs a type; members are type, payload, expiresInMs, deviceId");
  }
  // The empty object stands in only for a missing payload; an explicit null comes back as null and
  // is refused.
  Json payload = body.value("payload", Json::object());
  if (!payload.is_object()) return errorReply(400, "payload must be an object");
  int64_t lifetime = kDefaultCommandLifetimeMs;
  if (body.contains("expiresInMs")) {
    const Json& e = body["expiresInMs"];
    // The type test must come before the reads. An unsigned number beyond the int64 range, such as
    // 18446744073709551615, converts to a negative one (here -1) and so fails the <= 0 test.
    if (!e.is_number_integer() || e.get<int64_t>() <= 0 ||
        e.get<int64_t>() > kMaxCommandLifetimeMs) {
      return errorReply(400, "expiresInMs must be a positive integer of at most 7 days");
    }
    lifetime = e.get<int64_t>();
  }

  State& s = api.state;
  Device* device = nullptr;
  if (body.contains("deviceId")) {
    if (!body["deviceId"].is_string()) return errorReply(400, "deviceId must be a text");
    device = s.findDevice(body["deviceId"].get<std::string>());
    if (!device) return errorReply(404, "unknown device");
  } else {
    // Without a deviceId the choice must be unambiguous: exactly one device that has a credential
    // and is not revoked. None or several give 409. The pointers stay valid because this function
    // does not change the device list.
    std::vector<Device*> paired;
    for (auto& d : s.devices) {
      if (!d.revoked && !d.credentialHash.empty()) paired.push_back(&d);
    }
    if (paired.size() != 1) return errorReply(409, "name the device: deviceId");
    device = paired.front();
  }

  // A caller may give the secret as a plain object. It is written out as JSON, sealed to the
  // device's public key and replaced by `envelope`, so the queued command does not carry the
  // `secret` member. Giving both is refused because the new envelope would overwrite the caller's.
  if (payload.contains("secret")) {
    if (!payload["secret"].is_object()) return errorReply(400, "secret must be an object");
    if (payload.contains("envelope")) return errorReply(400, "give secret or envelope, not both");
    auto sealed = sealEnvelope(device->publicKey, dumpJSON(payload["secret"]));
    if (!sealed.ok()) return errorReply(500, "sealing the secret failed");
    payload.erase("secret");
    payload["envelope"] = {{"key", sealed->key}, {"iv", sealed->iv}, {"data", sealed->data}};
  }

  // Commands are appended, so the first match from the front is the oldest. Only acknowledged or
  // withdrawn ones are dropped; expiry is not looked at, so an expired command without an
  // acknowledgement still counts as open. If all are open, the new command is refused.
  if (s.commands.size() >= kMaxCommands) {
    // Make room by forgetting the oldest finished command.
    auto done = std::find_if(s.commands.begin(), s.commands.end(),
                             [](const Command& c) { return !c.ackRaw.empty() || c.withdrawn; });
    if (done == s.commands.end()) return errorReply(429, "too many open commands");
    s.commands.erase(done);
  }
  Command cmd;
  cmd.id = core::newUUID();
  cmd.deviceId = device->id;
  cmd.type = body["type"].get<std::string>();
  cmd.payload = std::move(payload);
  cmd.createdMs = api.nowMs;
  // Both times come from the workspace clock: created at 1,000 ms with the default lifetime, a
  // command expires at 121,000 ms.
  cmd.expiresMs = api.nowMs + lifetime;
  // The reply is built before the move below, after which the strings in `cmd` can no longer be
  // relied on.
  Json reply = {{"id", cmd.id}, {"deviceId", cmd.deviceId}, {"expires", cmd.expiresMs}};
  s.commands.push_back(std::move(cmd));
  api.changed = true;
  return jsonReply(200, reply);
}

// Only sets a flag. The command stays in the list and in the state view, and postCommand may drop
// it once the list is full. Withdrawing twice, or after an acknowledgement, also gives 200.
Reply withdrawCommand(ApiContext& api, std::string_view id) {
  Command* cmd = api.state.findCommand(std::string(id));
  if (!cmd) return errorReply(404, "unknown command");
  cmd->withdrawn = true;
  api.changed = true;
  return jsonReply(200, Json::object());
}

// Accepts bytes 0x20 to 0x7e, which keeps out CR and LF: either could end the header line early
// and start another. Bytes from 0x80 up fail one test or the other, whether char is signed or not.
// An empty text passes.
bool printableHeaderValue(std::string_view v) {
  return std::all_of(v.begin(), v.end(), [](char c) { return c >= 0x20 && c < 0x7f; });
}

// Arms a canned reply that takeFault gives to requests for one device API path. It does not set
// `changed`, so arming a fault does not by itself cause a save.
Reply postFault(ApiContext& api, const Json& body) {
  if (!onlyMembers(body, {"path", "status", "count", "retryAfter", "body"}) ||
      !body.contains("path") || !body["path"].is_string() || !body.contains("status") ||
      !body["status"].is_number_integer()) {
    return errorReply(
        400, "a fault needs path and status; members are path, status, count, retryAfter, body");
  }
  Fault f;
  // Different spellings end in one stored form: "/api/x", "api/x" and "x" all become "/api/x".
  // takeFault compares this with the full request path, so the form must match exactly.
  std::string path = body["path"].get<std::string>();
  while (!path.empty() && path.front() == '/') path.erase(0, 1);
  if (path.rfind("api/", 0) == 0) path.erase(0, 4);
  // "/" and "/api/" leave nothing to match. Control paths are refused because only requests under
  // /api/ consult the faults.
  if (path.empty() || path.rfind("control/", 0) == 0) {
    return errorReply(400, "faults apply to device API paths");
  }
  f.path = "/api/" + path;
  int64_t status = body["status"].get<int64_t>();
  // Checked at 64 bits before the cast, so a huge number cannot wrap into the valid range.
  if (status < 200 || status > 599) return errorReply(400, "status must be from 200 to 599");
  f.status = static_cast<int>(status);
  if (body.contains("count")) {
    const Json& n = body["count"];
    // The upper limit keeps the value within int, which the read below relies on.
    if (!n.is_number_integer() || n.get<int64_t>() < 1 || n.get<int64_t>() > kMaxFaultCount) {
      return errorReply(400, "count must be a positive integer");
    }
    f.remaining = n.get<int>();
  }
  if (body.contains("retryAfter")) {
    const Json& r = body["retryAfter"];
    std::string value;
    // An integer becomes its decimal text, so 30 and "30" give the same header. A text is kept as
    // written, which leaves room for the HTTP date form.
    if (r.is_number_integer()) {
      value = std::to_string(r.get<int64_t>());
    } else if (r.is_string()) {
      value = r.get<std::string>();
    } else {
      return errorReply(400, "retryAfter must be a text or an integer");
    }
    if (value.size() > kMaxRetryAfter || !printableHeaderValue(value)) {
      return errorReply(400, "retryAfter must be a short printable text");
    }
    f.retryAfter = value;
  }
  if (body.contains("body")) {
    if (!body["body"].is_string()) return errorReply(400, "body must be a text");
    f.body = body["body"].get<std::string>();
  }
  if (api.state.faults.size() >= kMaxFaults) return errorReply(429, "too many faults");
  // Faults for one path are served in the order they were armed: with counts 2 and 1, the first
  // answers two requests and the second the third.
  api.state.faults.push_back(std::move(f));
  return jsonReply(200, Json{{"faults", faultList(api.state)}});
}

// Keeps the device's record and only marks it, so it still shows in the state view, but
// postCommand no longer picks it by default. Repeating the call gives 200 again.
Reply revokeDevice(ApiContext& api, std::string_view id) {
  Device* d = api.state.findDevice(std::string(id));
  if (!d) return errorReply(404, "unknown device");
  d->revoked = true;
  api.changed = true;
  return jsonReply(200, Json::object());
}

// HTTP wants a 405 to name the methods the resource does take, hence the Allow header.
Reply methodNotAllowed(std::string_view allow) {
  Reply r = errorReply(405, "method not allowed");
  r.headers.emplace_back("Allow", std::string(allow));
  return r;
}

}  // namespace

// Routes by the number of segments and the fixed words among them; ids and pairing codes are
// passed on as they stand in the path. A known path with the wrong method gives 405, and whatever
// matches no route falls through to 404.
Reply handleControl(ApiContext& api, const Request& req, std::string_view path) {
  auto seg = segments(path);
  const std::string& m = req.method;
  // Runs `fn` only on a parsed object and otherwise returns the 400 that parseObjectBody filled
  // in. putAgent, postCommand and postFault rely on this and do not check for an object
  // themselves.
  auto objectBody = [&](auto&& fn) -> Reply {
    Reply refusal;
    auto body = parseObjectBody(req, refusal);
    return body ? fn(*body) : refusal;
  };

  if (seg.size() == 1 && seg[0] == "state") {
    return m == "GET" ? jsonReply(200, stateView(api)) : methodNotAllowed("GET");
  }
  if (seg.size() == 3 && seg[0] == "pairings" && seg[2] == "confirm") {
    return m == "POST" ? confirmPairing(api, seg[1]) : methodNotAllowed("POST");
  }
  if (seg.size() == 1 && (seg[0] == "cameras" || seg[0] == "editor-cameras")) {
    return m == "PUT" ? putCameras(api, req, seg[0] == "editor-cameras") : methodNotAllowed("PUT");
  }
  if (seg.size() == 1 && seg[0] == "agent") {
    return m == "PUT" ? objectBody([&](const Json& b) { return putAgent(api, b); })
                      : methodNotAllowed("PUT");
  }
  if (seg.size() == 1 && seg[0] == "commands") {
    return m == "POST" ? objectBody([&](const Json& b) { return postCommand(api, b); })
                       : methodNotAllowed("POST");
  }
  if (seg.size() == 2 && seg[0] == "commands") {
    return m == "DELETE" ? withdrawCommand(api, seg[1]) : methodNotAllowed("DELETE");
  }
  if (seg.size() == 1 && seg[0] == "faults") {
    if (m == "POST") return objectBody([&](const Json& b) { return postFault(api, b); });
    if (m == "DELETE") {
      // Removes every armed fault, used or not. Like arming one, this does not mark the state as
      // changed.
      api.state.faults.clear();
      return jsonReply(200, Json{{"faults", Json::array()}});
    }
    return methodNotAllowed("POST, DELETE");
  }
  if (seg.size() == 3 && seg[0] == "devices" && seg[2] == "revoke") {
    return m == "POST" ? revokeDevice(api, seg[1]) : methodNotAllowed("POST");
  }
  return errorReply(404, "not found");
}

}  // namespace zederez::devcloud

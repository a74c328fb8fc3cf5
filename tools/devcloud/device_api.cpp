// The device API: what a Zederez calls, all POST under /api/.
#include <algorithm>
#include <string>

#include "core/digest.h"
#include "core/random.h"
#include "core/text.h"
#include "devcloud/api_util.h"
#include "devcloud/crypto.h"

namespace zederez::devcloud {

namespace {

constexpr int kProtocolVersion = 3;
// Fifteen minutes, or 900000 ms. The LL makes the whole product 64-bit.
constexpr int64_t kPairingLifetimeMs = 15LL * 60 * 1000;
// Codes avoid letters and digits that read alike (0/O, 1/I).
constexpr std::string_view kCodeAlphabet = "ABCDEFGHJKLMNPQRSTUVWXYZ23456789";

// Maps each of eight random bytes to one character, giving a code of the form XXXX-XXXX. The 256
// byte values fall evenly on the 32 characters, eight on each. A byte of 0x47, for instance,
// leaves 7 after the mask, which selects H.
std::string newPairingCode() {
  static_assert(kCodeAlphabet.size() == 32);  // a byte's low five bits pick one evenly
  std::string raw = core::randomBytes(8);
  std::string code;
  for (size_t i = 0; i < raw.size(); ++i) {
    if (i == 4) code += '-';
    code += kCodeAlphabet[static_cast<unsigned char>(raw[i]) & 31];
  }
  return code;
}

// Removes a pairing as soon as its expiry is reached, so one that expires exactly at nowMs is
// already gone. pair and pairStatus call it before they search the list, which is why neither
// tests expiresMs itself.
void dropExpiredPairings(ApiContext& api) {
  auto& list = api.state.pairings;
  list.erase(std::remove_if(list.begin(), list.end(),
                            [&](const Pairing& p) { return p.expiresMs <= api.nowMs; }),
             list.end());
}

// The device whose bearer credential the request carries; null for a missing, unknown or
// revoked one. Every stored hash is compared, so the time taken does not tell which matched.
Device* authenticate(State& state, const Request& req) {
  const std::string* header = req.header("authorization");
  // "Bearer " takes seven characters, so a header of that length or less holds no token. Testing
  // the size first also keeps both substr calls in range.
  if (!header || header->size() <= 7 || !core::equalFold(header->substr(0, 7), "bearer ")) {
    return nullptr;
  }
  std::string_view token = std::string_view(*header).substr(7);
  while (!token.empty() && token.front() == ' ') token.remove_prefix(1);
  while (!token.empty() && token.back() == ' ') token.remove_suffix(1);
  if (token.empty()) return nullptr;
  std::string hash = core::sha256Hex(token);
  Device* found = nullptr;
  for (auto& d : state.devices) {
    // A device that has not yet collected its credential has an empty hash and must match nothing.
    bool match = !d.credentialHash.empty() && core::constantTimeEqual(hash, d.credentialHash);
    if (match && !found) found = &d;
  }
  return found && !found->revoked ? found : nullptr;
}

// Drops from the front, where the oldest entries are, since callers append at the back. With max
// 1000, adding entry 1001 removes the first.
template <class List>
void keepBounded(List& list, size_t max) {
  while (list.size() > max) list.pop_front();
}

// Starts a pairing and returns its code and the secret to poll with; the stored record has only
// the secret's digest. It has no deviceId yet, and pairStatus answers pending until one is set.
Reply pair(ApiContext& api, const Json& body) {
  if (!body.contains("publicKey") || !body["publicKey"].is_string() ||
      (body.contains("name") && !body["name"].is_string())) {
    return errorReply(400, "name and publicKey must be texts");
  }
  std::string publicKey = body["publicKey"].get<std::string>();
  if (auto err = checkPublicKey(publicKey); !err.ok()) return errorReply(400, err.text());
  dropExpiredPairings(api);
  // Expired entries were dropped just above, so the limit counts live pairings only.
  if (api.state.pairings.size() >= kMaxPairings) {
    Reply r = errorReply(503, "too many pending pairings");
    r.headers.emplace_back("Retry-After", "60");
    return r;
  }
  Pairing p;
  // Codes must be unique among live pairings, as verificationUrl carries the code alone. A clash
  // simply draws again.
  do {
    p.code = newPairingCode();
  } while (std::any_of(api.state.pairings.begin(), api.state.pairings.end(),
                       [&](const Pairing& other) { return other.code == p.code; }));
  std::string secret = core::randomHex(32);
  p.secretHash = core::sha256Hex(secret);
  p.name = body.value("name", "");
  p.publicKey = std::move(publicKey);
  p.createdMs = api.nowMs;
  p.expiresMs = api.nowMs + kPairingLifetimeMs;
  // Built before p is moved into the list, because it still reads p.code.
  Json reply = {{"code", p.code},
                {"secret", secret},
                {"verificationUrl", api.origin + "/pair?code=" + p.code}};
  api.state.pairings.push_back(std::move(p));
  return jsonReply(200, reply);
}

// Polled until the pairing has a deviceId. That poll issues the credential and deletes the
// pairing, so a further one with the same code and secret gets 404.
Reply pairStatus(ApiContext& api, const Json& body) {
  if (!body.contains("code") || !body["code"].is_string() || !body.contains("secret") ||
      !body["secret"].is_string()) {
    return errorReply(400, "code and secret must be texts");
  }
  dropExpiredPairings(api);
  auto& list = api.state.pairings;
  std::string code = body["code"].get<std::string>();
  std::string secretHash = core::sha256Hex(body["secret"].get<std::string>());
  auto it = std::find_if(list.begin(), list.end(), [&](const Pairing& p) {
    return p.code == code && core::constantTimeEqual(p.secretHash, secretHash);
  });
  // An unknown code and a wrong secret look the same from outside.
  if (it == list.end()) return errorReply(404, "unknown pairing code");
  if (it->deviceId.empty()) return jsonReply(200, Json{{"pending", true}});
  Device* device = api.state.findDevice(it->deviceId);
  // The pairing names a device that no longer exists, so it can never complete and is dropped.
  if (!device) {
    list.erase(it);
    return errorReply(404, "unknown pairing code");
  }
  // The credential exists only in this reply; the workspace keeps its digest.
  std::string credential = core::randomHex(32);
  device->credentialHash = core::sha256Hex(credential);
  device->lastSeenMs = api.nowMs;
  Json reply = {{"pending", false}, {"id", device->id}, {"credential", credential}};
  list.erase(it);
  api.changed = true;
  return jsonReply(200, reply);
}

// Lists the commands still open for one device, in stored order. A command leaves the list when it
// is withdrawn or when ackRaw is filled; its expiry is passed on as expires and not tested here.
Json commandRecords(const State& state, const std::string& deviceId) {
  Json out = Json::array();
  for (const auto& c : state.commands) {
    if (c.deviceId != deviceId || c.withdrawn || !c.ackRaw.empty()) continue;
    out.push_back({{"id", c.id},
                   {"data", {{"type", c.type}, {"payload", c.payload}, {"expires", c.expiresMs}}},
                   {"revision", 1}});
  }
  return out;
}

Reply sync(ApiContext& api, Device& device, const Request& req, const Json& report) {
  // Checked before anything is stored, so a refused report leaves the state as it was, and the
  // later read of configVersion as text finds the right type.
  if (report.contains("configVersion") && !report["configVersion"].is_string()) {
    return errorReply(400, "configVersion must be a text");
  }
  device.statusReportRaw = req.body;
  device.statusReportMs = api.nowMs;
  api.state.lastStatusReportRaw = req.body;
  api.state.lastStatusReportDevice = device.id;
  api.changed = true;

  std::string version = api.state.configVersion();
  std::string reported = report.value("configVersion", "");
  // Nothing changed since the version the Zederez holds: the camera lists are left out and it
  // keeps its own.
  bool changed = reported != version;
  // The agent settings and hardwareMode go out every time, because the version covers cameras and
  // editor cameras only and would not show a change in them.
  Json reply = {{"hardwareMode", api.state.hardwareMode}, {"zederezAgent", api.state.zederezAgent},
                {"agentCameras", api.state.agentCameras}, {"configVersion", version},
                {"configurationChanged", changed},        {"protocolVersion", kProtocolVersion}};
  if (changed) {
    reply["cameras"] = api.state.cameras;
    reply["editorCameras"] = api.state.editorCameras;
  }
  reply["commands"] = commandRecords(api.state, device.id);
  return jsonReply(200, reply);
}

Reply commandResult(ApiContext& api, Device& device, const Request& req, const Json& body) {
  if (!body.contains("id") || !body["id"].is_string()) return errorReply(400, "id must be a text");
  bool hasResult = body.contains("result");
  bool hasCode = body.contains("errorCode");
  // Equal flags mean both members or neither, and both cases are refused. A result may be any JSON
  // value, even null, since only its presence is tested.
  if (hasResult == hasCode) return errorReply(400, "give either result or errorCode");
  if (hasCode && !body["errorCode"].is_string()) return errorReply(400, "errorCode must be a text");
  Command* cmd = api.state.findCommand(body["id"].get<std::string>());
  if (!cmd || cmd->deviceId != device.id) return errorReply(404, "unknown command");
  // The first acknowledgement is the one kept; the Zederez repeats it until the command is no
  // longer listed.
  if (cmd->ackRaw.empty()) {
    // The body has parsed as an object with an id, so it is not empty, and a filled ackRaw can
    // serve as the acknowledged mark here and in commandRecords.
    cmd->ackRaw = req.body;
    cmd->ackMs = api.nowMs;
  }
  cmd->ackCount++;
  api.changed = true;
  return jsonReply(200, Json::object());
}

Reply diagnostics(ApiContext& api, Device& device, const Request& req) {
  api.state.diagnostics.push_back({device.id, api.nowMs, req.body, ""});
  keepBounded(api.state.diagnostics, kMaxReceived);
  api.changed = true;
  return jsonReply(200, Json::object());
}

// Ids are compared per device, so two devices may use the same one. A repeat is answered but not
// stored. An id is remembered only as long as its notice stays in the bounded list.
Reply notice(ApiContext& api, Device& device, const Request& req, const Json& body) {
  if (!body.contains("id") || !body["id"].is_string() || body["id"].get<std::string>().empty()) {
    return errorReply(400, "id must be a non-empty text");
  }
  std::string id = body["id"].get<std::string>();
  bool repeat =
      std::any_of(api.state.notices.begin(), api.state.notices.end(),
                  [&](const Received& r) { return r.deviceId == device.id && r.id == id; });
  if (repeat) return jsonReply(200, Json{{"pushQueued", false}, {"suppressed", true}});
  api.state.notices.push_back({device.id, api.nowMs, req.body, id});
  keepBounded(api.state.notices, kMaxReceived);
  api.changed = true;
  bool push = body.contains("decision") && body["decision"] == "push";
  return jsonReply(200, Json{{"pushQueued", push}, {"suppressed", false}});
}

}  // namespace

// Refusals come in a fixed order: 404 for an unknown path, 405 for a method other than POST, then
// 401. The body is parsed last, so a request without a valid credential gets 401 whatever its body
// holds.
Reply handleDevice(ApiContext& api, const Request& req, std::string_view path) {
  static constexpr std::string_view kPaths[] = {
      "device/pair",        "device/pair/status",     "device/time",
      "device/sync",        "device/commands/result", "device/diagnostics",
      "device/agent/notice"};
  if (std::find(std::begin(kPaths), std::end(kPaths), path) == std::end(kPaths)) {
    return errorReply(404, "not found");
  }
  if (req.method != "POST") {
    Reply r = errorReply(405, "method not allowed");
    r.headers.emplace_back("Allow", "POST");
    return r;
  }
  Reply refusal;
  bool pairing = path == "device/pair" || path == "device/pair/status";
  Device* device = pairing ? nullptr : authenticate(api.state, req);
  if (!pairing && !device) return errorReply(401, "unknown credential");
  auto body = parseObjectBody(req, refusal);
  if (!body) return refusal;

  if (path == "device/pair") return pair(api, *body);
  if (path == "device/pair/status") return pairStatus(api, *body);
  // From here device is non-null: the pairing paths have returned, and the others needed a
  // credential.
  device->lastSeenMs = api.nowMs;
  if (path == "device/time") return jsonReply(200, Json::object());
  if (path == "device/sync") return sync(api, *device, req, *body);
  if (path == "device/commands/result") return commandResult(api, *device, req, *body);
  if (path == "device/diagnostics") return diagnostics(api, *device, req);
  // The only path left is device/agent/notice. A path newly added to kPaths needs its own branch
  // above, or it would be handled as a notice.
  return notice(api, *device, req, *body);
}

}  // namespace zederez::devcloud

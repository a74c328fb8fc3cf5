// Everything the development workspace knows, and its saved form. Plain data: the owner
// (`Devcloud`) guards one `State` with its lock and hands it to the API handlers.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "core/json.h"
#include "core/result.h"

namespace zederez::devcloud {

using Json = nlohmann::ordered_json;

// Compact text of `j`; bytes that are not UTF-8 become U+FFFD instead of throwing.
using core::dumpJSON;

// A pairing code issued to a Zederez and not yet collected.
struct Pairing {
  std::string code;
  std::string secretHash;  // SHA-256 of the polling secret
  std::string name;        // host name the Zederez sent
  std::string publicKey;   // its PEM public key
  int64_t createdMs = 0;
  int64_t expiresMs = 0;
  std::string deviceId;  // set once confirmed in the workspace
};

struct Device {
  std::string id;
  std::string name;
  std::string publicKey;
  std::string credentialHash;  // SHA-256 of the bearer credential; empty until collected
  bool revoked = false;
  int64_t pairedMs = 0;
  int64_t lastSeenMs = 0;
  std::string statusReportRaw;  // the last status report, byte for byte
  int64_t statusReportMs = 0;
};

struct Command {
  std::string id;
  std::string deviceId;
  std::string type;
  Json payload;  // as listed to the device (a `secret` already sealed into `envelope`)
  int64_t createdMs = 0;
  int64_t expiresMs = 0;
  bool withdrawn = false;
  std::string ackRaw;  // the first acknowledgement, byte for byte; empty until acknowledged
  int64_t ackMs = 0;
  int ackCount = 0;
};

// Received records kept as they arrived.
struct Received {
  std::string deviceId;
  int64_t receivedMs = 0;
  std::string raw;
  std::string id;  // a notice's `id` (repeats are answered as suppressed); empty otherwise
};

// An injected failure: the next `remaining` replies of `path` answer `status`.
struct Fault {
  std::string path;  // full request path, "/api/device/sync"
  int status = 503;
  int remaining = 1;
  std::optional<std::string> retryAfter;
  std::optional<std::string> body;
};

struct State {
  std::vector<Pairing> pairings;
  std::vector<Device> devices;
  Json cameras = Json::array();        // list of Record[Camera]
  Json editorCameras = Json::array();  // list of Record[Camera]
  Json zederezAgent = nullptr;         // ZederezAgentGrant or null
  Json agentCameras = Json::object();  // camera id -> AgentSetting
  std::string hardwareMode;
  std::vector<Command> commands;  // in creation order
  std::deque<Received> diagnostics;
  std::deque<Received> notices;
  std::vector<Fault> faults;  // applied in order, first match wins
  std::string lastStatusReportRaw;
  std::string lastStatusReportDevice;

  Device* findDevice(const std::string& id);
  Command* findCommand(const std::string& id);

  // Version stamp of the camera configuration (cameras and editor cameras): a digest of their
  // content, so it changes exactly when they do and survives a restart.
  std::string configVersion() const;
};

// Bounds on what the workspace keeps; the oldest records go first.
constexpr size_t kMaxReceived = 1000;
constexpr size_t kMaxCommands = 10000;
constexpr size_t kMaxPairings = 1000;

// The saved form (pairings and faults are not saved: a restart issues new codes).
Json saveState(const State& state);
core::Result<State> loadState(const Json& saved);

}  // namespace zederez::devcloud

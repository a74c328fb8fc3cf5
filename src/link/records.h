// The sync records: the status report the Zederez posts to `device/sync` and the `Sync` reply,
// field by field with their JSON keys (see records_json.h for the encoders).
//
// Decoding ignores unknown keys; missing keys and null values decode as empty, zero or false; a
// value of the wrong JSON type is an error.
//
//   auto sync = ZTRY(link::decodeSync(body));         // protocolVersion must be 3
//   sync = link::acceptSync(previous, std::move(sync)); // configuration short-cut
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/result.h"

namespace zederez::link {

inline constexpr int64_t kProtocolVersion = 3;

// A JSON value kept in its compact encoded form; `text` is "" when absent.
struct RawJSON {
  std::string text;
  bool empty() const { return text.empty(); }
  bool operator==(const RawJSON&) const = default;
};

struct ObservationSettings {
  int64_t durationSeconds = 0;
  double fps = 0;
  int64_t maxEdge = 0;
  bool operator==(const ObservationSettings&) const = default;
};

struct Camera {
  std::string integration;
  std::string sourceConfigId;
  ObservationSettings observation;
  RawJSON context;  // the camera context object; omitted when absent
  std::string analysisMode;
  std::string name;
  std::string connectorId;
  std::string source;
  bool enabled = false;
  std::vector<std::string> eventIds;
  bool operator==(const Camera&) const = default;
};

struct Command {
  std::string type;
  RawJSON payload;      // a JSON object ("" when missing)
  int64_t expires = 0;  // Unix ms; on the local clock once `Cloud` has delivered it
  bool operator==(const Command&) const = default;
};

template <class T>
struct Record {
  std::string id;
  T data;
  int64_t revision = 0;
  bool operator==(const Record&) const = default;
};

struct AgentSetting {
  bool push = false;
  int64_t epoch = 0;
  bool operator==(const AgentSetting&) const = default;
};

struct actionRef {
  std::string id;
  std::string name;
  bool operator==(const actionRef&) const = default;
};

struct workspaceAction {
  std::string id;
  std::string name;
  std::string channel;
  std::string type;
  std::string description;
  bool available = false;
  bool operator==(const workspaceAction&) const = default;
};

struct ZederezAgentGrant {
  std::vector<workspaceAction> actions;  // omitted when empty
  std::string id;
  int64_t epoch = 0;
  bool operator==(const ZederezAgentGrant&) const = default;
};

struct Processing {
  std::string localModelId;  // omitted when empty
  std::string adapter;       // omitted when empty
  std::string mode;
  int64_t revision = 0;
  std::string credentialId;
  int64_t credentialVersion = 0;
  bool credentialAvailable = false;
  bool operator==(const Processing&) const = default;
};

struct Sync {
  std::string hardwareMode;
  std::optional<ZederezAgentGrant> zederezAgent;  // null: no Agent work
  std::map<std::string, AgentSetting> agentCameras;
  std::string configVersion;
  bool configurationChanged = false;
  int64_t protocolVersion = 0;
  std::vector<Record<Camera>> cameras;
  std::vector<Record<Camera>> editorCameras;
  std::vector<Record<Command>> commands;
  bool operator==(const Sync&) const = default;
};

struct CameraHealth {
  int64_t agentPatrolAt = 0;  // Unix ms; omitted when 0
  int64_t agentEpoch = 0;     // omitted when 0
  int64_t contextRevision = 0;
  std::string cameraId;
  int64_t lastFrame = 0;  // Unix ms; 0 when no frame
  std::string error;      // always present, always empty
  bool operator==(const CameraHealth&) const = default;
};

struct agentHardwareReport {
  std::optional<bool> gpuAvailable;  // omitted when unknown
  std::string gpuName;               // omitted when empty (and the rest likewise)
  std::string active;
  std::string appliedMode;
  std::string issue;
  bool operator==(const agentHardwareReport&) const = default;
};

struct StatusReport {
  std::string status = "online";
  bool cameraMock = false;
  bool inferenceMock = false;
  std::string version;
  std::string agentState;
  bool agentTimeline = true;
  bool faceBlur = true;
  bool localCameraSupported = true;
  std::string configVersion;
  std::vector<CameraHealth> cameras;
  agentHardwareReport agentHardware;
  std::optional<double> agentProgress;  // sent only while agentState is "installing"
};

// Compact JSON, keys in declaration order.
std::string encodeStatusReport(const StatusReport& r);
std::string encodeSync(const Sync& s);
std::string encodeCamera(const Record<Camera>& c);

// A `Sync` reply; a `protocolVersion` other than 3 is an error.
core::Result<Sync> decodeSync(std::string_view body);
// Any JSON decoding of the records above, without the protocol check.
core::Result<Sync> decodeSyncLenient(std::string_view body);
core::Result<Processing> decodeProcessing(std::string_view body);

// The configuration short-cut: when `reply` says nothing changed and carries the same non-empty
// `configVersion` as `previous`, the camera lists of `previous` stand in for its own.
Sync acceptSync(const Sync& previous, Sync reply);

// The record of camera `id` in `list`, or null.
const Record<Camera>* findCamera(const std::vector<Record<Camera>>& list, const std::string& id);

}  // namespace zederez::link

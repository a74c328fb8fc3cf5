#include "link/records.h"

#include <limits>
#include <set>

#include "core/json.h"
#include "link/records_json.h"

namespace zederez::link {
namespace {

[[noreturn]] void typeError(const ojson& j, const char* what) {
  throw ojson::type_error::create(302, std::string("wrong JSON type for ") + what, &j);
}

void requireObject(const ojson& j, const char* what) {
  if (!j.is_object()) typeError(j, what);
}

const ojson* member(const ojson& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return nullptr;
  return &*it;
}

template <class T>
void readList(const ojson& j, const char* key, std::vector<T>& out) {
  const ojson* m = member(j, key);
  if (!m) return;
  if (!m->is_array()) typeError(*m, key);
  out.clear();
  for (const auto& e : *m) {
    T v{};
    if (!e.is_null()) e.get_to(v);
    out.push_back(std::move(v));
  }
}

void readStrings(const ojson& j, const char* key, std::vector<std::string>& out) {
  const ojson* m = member(j, key);
  if (!m) return;
  if (!m->is_array()) typeError(*m, key);
  out.clear();
  for (const auto& e : *m) {
    if (e.is_null()) {
      out.emplace_back();
    } else if (e.is_string()) {
      out.push_back(e.get<std::string>());
    } else {
      typeError(e, key);
    }
  }
}

template <class F>
core::Result<F> decodeAs(std::string_view body, const char* what) {
  try {
    auto parsed = core::parseOrderedJSON(body);
    if (!parsed.ok()) return core::Error::New(std::string("invalid ") + what);
    ojson j = std::move(*parsed);
    F out{};
    if (j.is_null()) return out;
    if (!j.is_object()) typeError(j, what);
    j.get_to(out);
    return out;
  } catch (const ojson::exception&) {
    return core::Error::New(std::string("invalid ") + what);
  }
}

}  // namespace

void readField(const ojson& j, const char* key, std::string& out) {
  if (const ojson* m = member(j, key)) {
    if (!m->is_string()) typeError(*m, key);
    out = m->get<std::string>();
  }
}

void readField(const ojson& j, const char* key, bool& out) {
  if (const ojson* m = member(j, key)) {
    if (!m->is_boolean()) typeError(*m, key);
    out = m->get<bool>();
  }
}

void readField(const ojson& j, const char* key, int64_t& out) {
  if (const ojson* m = member(j, key)) {
    if (m->is_number_unsigned()) {
      if (m->get<uint64_t>() > uint64_t(std::numeric_limits<int64_t>::max())) typeError(*m, key);
      out = static_cast<int64_t>(m->get<uint64_t>());
    } else if (m->is_number_integer()) {
      out = m->get<int64_t>();
    } else {
      typeError(*m, key);
    }
  }
}

void readField(const ojson& j, const char* key, double& out) {
  if (const ojson* m = member(j, key)) {
    if (!m->is_number()) typeError(*m, key);
    out = m->get<double>();
  }
}

void to_json(ojson& j, const RawJSON& v) {
  // The text came from a checked document; should it ever not, null is written rather than a
  // document whose copy or dump could recurse too deep.
  auto parsed =
      v.text.empty() ? core::Result<ojson>(ojson(nullptr)) : core::parseOrderedJSON(v.text);
  j = parsed.ok() ? std::move(*parsed) : ojson(nullptr);
}

void from_json(const ojson& j, RawJSON& v) { v.text = j.is_null() ? "" : core::dumpJSON(j); }

void to_json(ojson& j, const ObservationSettings& v) {
  j = ojson::object();
  j["durationSeconds"] = v.durationSeconds;
  j["fps"] = v.fps;
  j["maxEdge"] = v.maxEdge;
}

void from_json(const ojson& j, ObservationSettings& v) {
  requireObject(j, "observation");
  readField(j, "durationSeconds", v.durationSeconds);
  readField(j, "fps", v.fps);
  readField(j, "maxEdge", v.maxEdge);
}

void to_json(ojson& j, const Camera& v) {
  j = ojson::object();
  j["integration"] = v.integration;
  j["sourceConfigId"] = v.sourceConfigId;
  j["observation"] = v.observation;
  if (!v.context.empty()) j["context"] = v.context;
  j["analysisMode"] = v.analysisMode;
  j["name"] = v.name;
  j["connectorId"] = v.connectorId;
  j["source"] = v.source;
  j["enabled"] = v.enabled;
  j["eventIds"] = v.eventIds;
}

void from_json(const ojson& j, Camera& v) {
  requireObject(j, "camera");
  readField(j, "integration", v.integration);
  readField(j, "sourceConfigId", v.sourceConfigId);
  if (const ojson* m = member(j, "observation")) m->get_to(v.observation);
  if (const ojson* m = member(j, "context")) {
    if (!m->is_object()) typeError(*m, "context");
    m->get_to(v.context);
  }
  readField(j, "analysisMode", v.analysisMode);
  readField(j, "name", v.name);
  readField(j, "connectorId", v.connectorId);
  readField(j, "source", v.source);
  readField(j, "enabled", v.enabled);
  readStrings(j, "eventIds", v.eventIds);
}

void to_json(ojson& j, const Command& v) {
  j = ojson::object();
  j["type"] = v.type;
  j["payload"] = v.payload.empty() ? ojson::object() : ojson(v.payload);
  j["expires"] = v.expires;
}

void from_json(const ojson& j, Command& v) {
  requireObject(j, "command");
  readField(j, "type", v.type);
  if (const ojson* m = member(j, "payload")) {
    if (!m->is_object()) typeError(*m, "payload");
    m->get_to(v.payload);
  }
  readField(j, "expires", v.expires);
}

void to_json(ojson& j, const AgentSetting& v) {
  j = ojson::object();
  j["push"] = v.push;
  j["epoch"] = v.epoch;
}

void from_json(const ojson& j, AgentSetting& v) {
  requireObject(j, "agent setting");
  readField(j, "push", v.push);
  readField(j, "epoch", v.epoch);
}

void to_json(ojson& j, const actionRef& v) {
  j = ojson::object();
  j["id"] = v.id;
  j["name"] = v.name;
}

void from_json(const ojson& j, actionRef& v) {
  requireObject(j, "action reference");
  readField(j, "id", v.id);
  readField(j, "name", v.name);
}

void to_json(ojson& j, const workspaceAction& v) {
  j = ojson::object();
  j["id"] = v.id;
  j["name"] = v.name;
  j["channel"] = v.channel;
  j["type"] = v.type;
  j["description"] = v.description;
  j["available"] = v.available;
}

void from_json(const ojson& j, workspaceAction& v) {
  requireObject(j, "action");
  readField(j, "id", v.id);
  readField(j, "name", v.name);
  readField(j, "channel", v.channel);
  readField(j, "type", v.type);
  readField(j, "description", v.description);
  readField(j, "available", v.available);
}

void to_json(ojson& j, const ZederezAgentGrant& v) {
  j = ojson::object();
  if (!v.actions.empty()) j["actions"] = v.actions;
  j["id"] = v.id;
  j["epoch"] = v.epoch;
}

void from_json(const ojson& j, ZederezAgentGrant& v) {
  requireObject(j, "agent grant");
  readList(j, "actions", v.actions);
  readField(j, "id", v.id);
  readField(j, "epoch", v.epoch);
}

void to_json(ojson& j, const Processing& v) {
  j = ojson::object();
  if (!v.localModelId.empty()) j["localModelId"] = v.localModelId;
  if (!v.adapter.empty()) j["adapter"] = v.adapter;
  j["mode"] = v.mode;
  j["revision"] = v.revision;
  j["credentialId"] = v.credentialId;
  j["credentialVersion"] = v.credentialVersion;
  j["credentialAvailable"] = v.credentialAvailable;
}

void from_json(const ojson& j, Processing& v) {
  requireObject(j, "processing");
  readField(j, "localModelId", v.localModelId);
  readField(j, "adapter", v.adapter);
  readField(j, "mode", v.mode);
  readField(j, "revision", v.revision);
  readField(j, "credentialId", v.credentialId);
  readField(j, "credentialVersion", v.credentialVersion);
  readField(j, "credentialAvailable", v.credentialAvailable);
}

void to_json(ojson& j, const Sync& v) {
  j = ojson::object();
  j["hardwareMode"] = v.hardwareMode;
  j["zederezAgent"] = v.zederezAgent ? ojson(*v.zederezAgent) : ojson(nullptr);
  ojson cams = ojson::object();
  for (const auto& [id, s] : v.agentCameras) cams[id] = s;  // std::map: ascending keys
  j["agentCameras"] = std::move(cams);
  j["configVersion"] = v.configVersion;
  j["configurationChanged"] = v.configurationChanged;
  j["protocolVersion"] = v.protocolVersion;
  j["cameras"] = v.cameras;
  j["editorCameras"] = v.editorCameras;
  j["commands"] = v.commands;
}

void from_json(const ojson& j, Sync& v) {
  requireObject(j, "sync");
  readField(j, "hardwareMode", v.hardwareMode);
  if (const ojson* m = member(j, "zederezAgent")) {
    ZederezAgentGrant g;
    m->get_to(g);
    v.zederezAgent = std::move(g);
  }
  if (const ojson* m = member(j, "agentCameras")) {
    if (!m->is_object()) typeError(*m, "agentCameras");
    for (const auto& [id, s] : m->items()) {
      AgentSetting a;
      if (!s.is_null()) s.get_to(a);
      v.agentCameras[id] = a;
    }
  }
  readField(j, "configVersion", v.configVersion);
  readField(j, "configurationChanged", v.configurationChanged);
  readField(j, "protocolVersion", v.protocolVersion);
  readList(j, "cameras", v.cameras);
  readList(j, "editorCameras", v.editorCameras);
  readList(j, "commands", v.commands);
}

void to_json(ojson& j, const CameraHealth& v) {
  j = ojson::object();
  if (v.agentPatrolAt != 0) j["agentPatrolAt"] = v.agentPatrolAt;
  if (v.agentEpoch != 0) j["agentEpoch"] = v.agentEpoch;
  j["contextRevision"] = v.contextRevision;
  j["cameraId"] = v.cameraId;
  j["lastFrame"] = v.lastFrame;
  j["error"] = v.error;
}

void from_json(const ojson& j, CameraHealth& v) {
  requireObject(j, "camera health");
  readField(j, "agentPatrolAt", v.agentPatrolAt);
  readField(j, "agentEpoch", v.agentEpoch);
  readField(j, "contextRevision", v.contextRevision);
  readField(j, "cameraId", v.cameraId);
  readField(j, "lastFrame", v.lastFrame);
  readField(j, "error", v.error);
}

void to_json(ojson& j, const agentHardwareReport& v) {
  j = ojson::object();
  if (v.gpuAvailable) j["gpuAvailable"] = *v.gpuAvailable;
  if (!v.gpuName.empty()) j["gpuName"] = v.gpuName;
  if (!v.active.empty()) j["active"] = v.active;
  if (!v.appliedMode.empty()) j["appliedMode"] = v.appliedMode;
  if (!v.issue.empty()) j["issue"] = v.issue;
}

void from_json(const ojson& j, agentHardwareReport& v) {
  requireObject(j, "hardware report");
  if (const ojson* m = member(j, "gpuAvailable")) {
    if (!m->is_boolean()) typeError(*m, "gpuAvailable");
    v.gpuAvailable = m->get<bool>();
  }
  readField(j, "gpuName", v.gpuName);
  readField(j, "active", v.active);
  readField(j, "appliedMode", v.appliedMode);
  readField(j, "issue", v.issue);
}

void to_json(ojson& j, const StatusReport& v) {
  j = ojson::object();
  j["status"] = v.status;
  j["cameraMock"] = v.cameraMock;
  j["inferenceMock"] = v.inferenceMock;
  j["version"] = v.version;
  j["agentState"] = v.agentState;
  j["agentTimeline"] = v.agentTimeline;
  j["faceBlur"] = v.faceBlur;
  j["localCameraSupported"] = v.localCameraSupported;
  j["configVersion"] = v.configVersion;
  j["cameras"] = v.cameras;
  j["agentHardware"] = v.agentHardware;
  if (v.agentState == "installing" && v.agentProgress) j["agentProgress"] = *v.agentProgress;
}

// Texts that are not UTF-8 (a GPU name, a host's error text) are sent with U+FFFD in place of
// the bad bytes rather than failing the whole record: core::dumpJSON.
std::string encodeStatusReport(const StatusReport& r) { return core::dumpJSON(ojson(r)); }
std::string encodeSync(const Sync& s) { return core::dumpJSON(ojson(s)); }
std::string encodeCamera(const Record<Camera>& c) { return core::dumpJSON(ojson(c)); }

core::Result<Sync> decodeSyncLenient(std::string_view body) {
  // A command whose payload nests too deeply stays in the reply with a payload that no handler
  // accepts, so it is acknowledged with an error; too deep anywhere else, the reply is invalid.
  std::set<std::string> deepCommands;
  bool deepElsewhere = false;
  auto parsed = core::parseOrderedJSONPruned(body, [&](const std::vector<std::string>& path) {
    if (path.size() >= 5 && path[0] == "commands" && path[2] == "data" && path[3] == "payload") {
      deepCommands.insert(path[1]);
    } else {
      deepElsewhere = true;
    }
  });
  if (!parsed.ok() || deepElsewhere) return core::Error::New("invalid sync");
  try {
    Sync out{};
    if (parsed->is_null()) return out;
    if (!parsed->is_object()) typeError(*parsed, "sync");
    parsed->get_to(out);
    for (const std::string& index : deepCommands) {
      const size_t i = std::stoul(index);
      if (i < out.commands.size()) out.commands[i].data.payload.text = R"("nested too deeply")";
    }
    return out;
  } catch (const ojson::exception&) {
    return core::Error::New("invalid sync");
  }
}

core::Result<Sync> decodeSync(std::string_view body) {
  auto s = decodeSyncLenient(body);
  if (!s.ok()) return s;
  if (s->protocolVersion != kProtocolVersion)
    return core::Error::New("unsupported protocol version");
  return s;
}

core::Result<Processing> decodeProcessing(std::string_view body) {
  return decodeAs<Processing>(body, "processing");
}

Sync acceptSync(const Sync& previous, Sync reply) {
  if (!reply.configurationChanged && !reply.configVersion.empty() &&
      reply.configVersion == previous.configVersion) {
    reply.cameras = previous.cameras;
    reply.editorCameras = previous.editorCameras;
  }
  return reply;
}

const Record<Camera>* findCamera(const std::vector<Record<Camera>>& list, const std::string& id) {
  for (const auto& c : list) {
    if (c.id == id) return &c;
  }
  return nullptr;
}

}  // namespace zederez::link

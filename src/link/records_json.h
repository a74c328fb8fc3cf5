// JSON encoders and decoders of the sync records for units that embed them in bigger documents.
// Heavy header: include it only in .cpp files.
//
// `from_json` throws nlohmann::json::exception on a value of the wrong type; catch it at the parse
// site (or use the decode functions of records.h, which do).
#pragma once

#include <nlohmann/json.hpp>

#include "core/json.h"
#include "link/records.h"

namespace zederez::link {

using ojson = nlohmann::ordered_json;

void to_json(ojson& j, const RawJSON& v);
void from_json(const ojson& j, RawJSON& v);
void to_json(ojson& j, const ObservationSettings& v);
void from_json(const ojson& j, ObservationSettings& v);
void to_json(ojson& j, const Camera& v);
void from_json(const ojson& j, Camera& v);
void to_json(ojson& j, const Command& v);
void from_json(const ojson& j, Command& v);
void to_json(ojson& j, const AgentSetting& v);
void from_json(const ojson& j, AgentSetting& v);
void to_json(ojson& j, const actionRef& v);
void from_json(const ojson& j, actionRef& v);
void to_json(ojson& j, const workspaceAction& v);
void from_json(const ojson& j, workspaceAction& v);
void to_json(ojson& j, const ZederezAgentGrant& v);
void from_json(const ojson& j, ZederezAgentGrant& v);
void to_json(ojson& j, const Processing& v);
void from_json(const ojson& j, Processing& v);
void to_json(ojson& j, const Sync& v);
void from_json(const ojson& j, Sync& v);
void to_json(ojson& j, const CameraHealth& v);
void from_json(const ojson& j, CameraHealth& v);
void to_json(ojson& j, const agentHardwareReport& v);
void from_json(const ojson& j, agentHardwareReport& v);
void to_json(ojson& j, const StatusReport& v);

template <class T>
void to_json(ojson& j, const Record<T>& r) {
  j = ojson::object();
  j["id"] = r.id;
  j["data"] = r.data;
  j["revision"] = r.revision;
}

// Strict field readers: a missing or null member leaves `out` as it is; a wrong type throws.
void readField(const ojson& j, const char* key, std::string& out);
void readField(const ojson& j, const char* key, bool& out);
void readField(const ojson& j, const char* key, int64_t& out);
void readField(const ojson& j, const char* key, double& out);

template <class T>
void from_json(const ojson& j, Record<T>& r) {
  if (j.is_null()) return;
  if (!j.is_object()) throw ojson::type_error::create(302, "record must be an object", &j);
  readField(j, "id", r.id);
  if (auto it = j.find("data"); it != j.end() && !it->is_null()) it->get_to(r.data);
  readField(j, "revision", r.revision);
}

}  // namespace zederez::link

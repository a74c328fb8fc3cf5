/*
 * Turns the workspace state into JSON and back, and answers the small lookups on it. saveState and
 * loadState mirror each other key by key, with the received records going through a shared pair of
 * helpers, so a key added on one side must be added on the other. Loading reads each key with a
 * throwing accessor and turns every standard exception into an error result, which means a caller
 * gets either a whole state or none. Pairings and faults are in neither direction and come back
 * empty.
 */
#include "devcloud/state.h"

#include <exception>

#include "core/digest.h"

namespace zederez::devcloud {

namespace {

// Written into each save and compared on load. Raising it makes every earlier save unloadable, as
// loadState has no conversion from other formats.
constexpr int kSaveFormat = 1;

Json saveReceived(const std::deque<Received>& list) {
  // Starts as an array so that an empty list is saved as [] and not as null.
  Json out = Json::array();
  for (const auto& r : list) {
    out.push_back(
        {{"deviceId", r.deviceId}, {"receivedAt", r.receivedMs}, {"raw", r.raw}, {"id", r.id}});
  }
  return out;
}

// Throws on a missing key or a wrong type, so it has to be called inside the try block of
// loadState.
std::deque<Received> loadReceived(const Json& list) {
  std::deque<Received> out;
  for (const auto& r : list) {
    // Filled by position: the values must follow the order of the fields in Received, and swapped
    // strings would still compile.
    out.push_back({r.at("deviceId").get<std::string>(), r.at("receivedAt").get<int64_t>(),
                   r.at("raw").get<std::string>(), r.at("id").get<std::string>()});
  }
  return out;
}

}  // namespace

// The pointer leads into the vector, so adding or removing devices can leave it dangling. Use it
// before the list changes.
Device* State::findDevice(const std::string& id) {
  for (auto& d : devices) {
    if (d.id == id) return &d;
  }
  return nullptr;
}

Command* State::findCommand(const std::string& id) {
  for (auto& c : commands) {
    if (c.id == id) return &c;
  }
  return nullptr;
}

std::string State::configVersion() const {
  // Separate keys make a camera moved from one list to the other change the digest. The JSON type
  // keeps insertion order, so reordered keys inside a record change it too.
  Json both = {{"cameras", cameras}, {"editorCameras", editorCameras}};
  // 16 hex digits keep 64 bits of the digest.
  return core::sha256Hex(dumpJSON(both)).substr(0, 16);
}

Json saveState(const State& s) {
  Json devices = Json::array();
  for (const auto& d : s.devices) {
    devices.push_back({{"id", d.id},
                       {"name", d.name},
                       {"publicKey", d.publicKey},
                       {"credentialHash", d.credentialHash},
                       {"revoked", d.revoked},
                       {"pairedAt", d.pairedMs},
                       {"lastSeenAt", d.lastSeenMs},
                       {"statusReportRaw", d.statusReportRaw},
                       {"statusReportAt", d.statusReportMs}});
  }
  Json commands = Json::array();
  for (const auto& c : s.commands) {
    commands.push_back({{"id", c.id},
                        {"deviceId", c.deviceId},
                        {"type", c.type},
                        {"payload", c.payload},
                        {"createdAt", c.createdMs},
                        {"expires", c.expiresMs},
                        {"withdrawn", c.withdrawn},
                        {"ackRaw", c.ackRaw},
                        {"ackAt", c.ackMs},
                        {"ackCount", c.ackCount}});
  }
  return {{"format", kSaveFormat},
          {"devices", devices},
          {"cameras", s.cameras},
          {"editorCameras", s.editorCameras},
          {"zederezAgent", s.zederezAgent},
          {"agentCameras", s.agentCameras},
          {"hardwareMode", s.hardwareMode},
          {"commands", commands},
          {"diagnostics", saveReceived(s.diagnostics)},
          {"notices", saveReceived(s.notices)},
          {"lastStatusReportRaw", s.lastStatusReportRaw},
          {"lastStatusReportDevice", s.lastStatusReportDevice}};
}

core::Result<State> loadState(const Json& saved) {
  try {
    // Checked before any other key, so a save of another format gets this message and not the
    // general one below.
    if (saved.at("format").get<int>() != kSaveFormat) {
      return core::Error::New("unknown state format");
    }
    State s;
    for (const auto& d : saved.at("devices")) {
      s.devices.push_back({d.at("id").get<std::string>(), d.at("name").get<std::string>(),
                           d.at("publicKey").get<std::string>(),
                           d.at("credentialHash").get<std::string>(), d.at("revoked").get<bool>(),
                           d.at("pairedAt").get<int64_t>(), d.at("lastSeenAt").get<int64_t>(),
                           d.at("statusReportRaw").get<std::string>(),
                           d.at("statusReportAt").get<int64_t>()});
    }
    s.cameras = saved.at("cameras");
    s.editorCameras = saved.at("editorCameras");
    s.zederezAgent = saved.at("zederezAgent");
    s.agentCameras = saved.at("agentCameras");
    // The four values above were copied as whatever JSON they held. The kinds are checked here
    // because later code would otherwise meet, say, a string where it expects a list.
    if (!s.cameras.is_array() || !s.editorCameras.is_array() || !s.agentCameras.is_object() ||
        !(s.zederezAgent.is_null() || s.zederezAgent.is_object())) {
      return core::Error::New("invalid saved configuration");
    }
    s.hardwareMode = saved.at("hardwareMode").get<std::string>();
    for (const auto& c : saved.at("commands")) {
      Command cmd;
      cmd.id = c.at("id").get<std::string>();
      cmd.deviceId = c.at("deviceId").get<std::string>();
      cmd.type = c.at("type").get<std::string>();
      // Kept as any JSON value, with no check of its kind.
      cmd.payload = c.at("payload");
      cmd.createdMs = c.at("createdAt").get<int64_t>();
      cmd.expiresMs = c.at("expires").get<int64_t>();
      cmd.withdrawn = c.at("withdrawn").get<bool>();
      cmd.ackRaw = c.at("ackRaw").get<std::string>();
      cmd.ackMs = c.at("ackAt").get<int64_t>();
      cmd.ackCount = c.at("ackCount").get<int>();
      s.commands.push_back(std::move(cmd));
    }
    s.diagnostics = loadReceived(saved.at("diagnostics"));
    s.notices = loadReceived(saved.at("notices"));
    s.lastStatusReportRaw = saved.at("lastStatusReportRaw").get<std::string>();
    s.lastStatusReportDevice = saved.at("lastStatusReportDevice").get<std::string>();
    return s;
  } catch (const std::exception&) {
    return core::Error::New("invalid saved state");
  }
}

}  // namespace zederez::devcloud

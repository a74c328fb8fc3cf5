#include "link/records.h"

#include <gtest/gtest.h>

#include "link/records_json.h"

namespace zederez::link {
namespace {

TEST(SyncRecords, DecodesEveryFieldAndIgnoresUnknownKeys) {
  const std::string body = R"({
    "hardwareMode": "gpu", "unknown": {"deep": [1, 2]},
    "zederezAgent": {"id": "g1", "epoch": 4, "actions": [
      {"id": "a1", "name": "Call", "channel": "sms", "type": "notify", "description": "d",
       "available": true, "extra": 1}]},
    "agentCameras": {"cam1": {"push": true, "epoch": 4}, "cam2": null},
    "configVersion": "v7", "configurationChanged": true, "protocolVersion": 3,
    "cameras": [{"id": "cam1", "revision": 12, "data": {
      "integration": "custom", "sourceConfigId": "cmd9",
      "observation": {"durationSeconds": 10, "fps": 0.5, "maxEdge": 640},
      "context": {"areas": [{"kind": "hidden"}], "faceBlur": true},
      "analysisMode": "m", "name": "Door", "connectorId": "z1", "source": "rtsp",
      "enabled": true, "eventIds": ["e1", "e2"]}}],
    "editorCameras": null,
    "commands": [{"id": "c1", "data": {"type": "view", "payload": {"sdp": "v=0"}, "expires": 99}}]
  })";
  auto s = decodeSync(body);
  ASSERT_TRUE(s.ok()) << s.error().text();
  EXPECT_EQ(s->hardwareMode, "gpu");
  ASSERT_TRUE(s->zederezAgent.has_value());
  EXPECT_EQ(s->zederezAgent->epoch, 4);
  ASSERT_EQ(s->zederezAgent->actions.size(), 1u);
  EXPECT_TRUE(s->zederezAgent->actions[0].available);
  EXPECT_EQ(s->agentCameras.at("cam1"), (AgentSetting{true, 4}));
  EXPECT_EQ(s->agentCameras.at("cam2"), AgentSetting{});
  ASSERT_EQ(s->cameras.size(), 1u);
  const Record<Camera>& c = s->cameras[0];
  EXPECT_EQ(c.revision, 12);
  EXPECT_EQ(c.data.observation, (ObservationSettings{10, 0.5, 640}));
  EXPECT_EQ(c.data.context.text, R"({"areas":[{"kind":"hidden"}],"faceBlur":true})");
  EXPECT_EQ(c.data.eventIds, (std::vector<std::string>{"e1", "e2"}));
  EXPECT_TRUE(s->editorCameras.empty());
  ASSERT_EQ(s->commands.size(), 1u);
  EXPECT_EQ(s->commands[0].data.payload.text, R"({"sdp":"v=0"})");
  EXPECT_EQ(s->commands[0].data.expires, 99);

  // Encoding gives the keys in declaration order and decodes back to the same record.
  auto again = decodeSync(encodeSync(*s));
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(*again, *s);
}

TEST(SyncRecords, MissingAndNullDecodeAsEmpty) {
  auto s = decodeSync(R"({"protocolVersion":3,"zederezAgent":null,"cameras":[{"id":"a"}]})");
  ASSERT_TRUE(s.ok());
  EXPECT_FALSE(s->zederezAgent.has_value());
  ASSERT_EQ(s->cameras.size(), 1u);
  EXPECT_FALSE(s->cameras[0].data.enabled);
  EXPECT_TRUE(s->cameras[0].data.context.empty());
}

TEST(SyncRecords, WrongTypesAndVersionsAreRejected) {
  for (const char* body : {
           R"({"protocolVersion":3,"configVersion":7})",
           R"({"protocolVersion":3,"cameras":[{"data":{"enabled":"yes"}}]})",
           R"({"protocolVersion":3,"cameras":[{"revision":1.5}]})",
           R"({"protocolVersion":3,"commands":[{"data":{"payload":[1]}}]})",
           R"({"protocolVersion":3,"agentCameras":[]})",
           R"({"protocolVersion":3,"commands":[{"data":{"expires":9223372036854775808}}]})",
           R"({"protocolVersion":2})",
           R"({"protocolVersion":"3"})",
           R"({})",
           R"({"protocolVersion":3)",
       }) {
    EXPECT_FALSE(decodeSync(body).ok()) << body;
  }
}

// About 40 KB of brackets from the workspace once ended the process with a stack overflow. A deep
// value is now that reply's ordinary decode error, except in a command's payload: that command
// stays, with a payload no handler accepts, so it is acknowledged with an error.
TEST(SyncRecords, DeeplyNestedRepliesAreRefusedNotFatal) {
  for (size_t depth : {size_t{20000}, size_t{100000}}) {
    const std::string deep = std::string(depth, '[') + std::string(depth, ']');
    for (const std::string& body : {
             R"({"":)" + deep + R"(,"a":0})",
             R"({"protocolVersion":3,"x":)" + deep + "}",
             R"({"protocolVersion":3,"cameras":[{"id":"c","data":{"name":)" + deep + "}}]}",
             // A payload that is not an object fails the reply, deep or not.
             R"({"protocolVersion":3,"commands":[{"id":"c","data":{"payload":)" + deep + "}}]}",
         }) {
      auto s = decodeSync(body);
      ASSERT_FALSE(s.ok()) << depth;
      EXPECT_EQ(s.error().text(), "invalid sync");
    }
    for (const std::string& payload :
         {R"({"a":)" + deep + R"(,"b":1})", R"({"b":1,"a":)" + deep + "}"}) {
      auto s = decodeSync(
          R"({"protocolVersion":3,"commands":[{"id":"c0","data":{"type":"test","payload":{"x":1}}},)"
          R"({"id":"c1","data":{"type":"test","payload":)" +
          payload + R"(,"expires":5}},{"id":"c2","data":{"type":"test"}}]})");
      ASSERT_TRUE(s.ok()) << depth << ": " << s.error().text();
      ASSERT_EQ(s->commands.size(), 3u);
      EXPECT_EQ(s->commands[0].data.payload.text, R"({"x":1})");
      EXPECT_EQ(s->commands[1].id, "c1");
      EXPECT_EQ(s->commands[1].data.payload.text, R"("nested too deeply")");
      EXPECT_EQ(s->commands[1].data.expires, 5);
      EXPECT_EQ(s->commands[2].id, "c2");
      EXPECT_LT(encodeSync(*s).size(), 1000u);
    }
  }
  // A raw payload that never passed the reader is not copied or dumped deep either.
  Sync made;
  made.commands.resize(1);
  made.commands[0].id = "c9";
  made.commands[0].data.payload.text =
      "{\"a\":" + std::string(100000, '[') + std::string(100000, ']') + "}";
  EXPECT_NE(encodeSync(made).find(R"("payload":null)"), std::string::npos);
  // A payload of ordinary depth still decodes and encodes again.
  auto fine = decodeSync(
      R"({"protocolVersion":3,"commands":[{"id":"c1","data":{"type":"test","payload":{"a":[[[1]]],"b":1}}}]})");
  ASSERT_TRUE(fine.ok()) << fine.error().text();
  EXPECT_NE(encodeSync(*fine).find(R"({"a":[[[1]]],"b":1})"), std::string::npos);
}

TEST(SyncRecords, ConfigurationShortCut) {
  Sync previous;
  previous.configVersion = "v1";
  previous.cameras = {{.id = "a"}};
  previous.editorCameras = {{.id = "e"}};
  struct Case {
    std::string name;
    bool changed;
    std::string version;
    bool keepsPrevious;
  };
  const std::vector<Case> cases = {
      {"unchanged, same version", false, "v1", true},
      {"changed, same version", true, "v1", false},
      {"unchanged, new version", false, "v2", false},
      {"unchanged, empty version", false, "", false},
  };
  for (const auto& c : cases) {
    Sync reply;
    reply.configurationChanged = c.changed;
    reply.configVersion = c.version;
    reply.hardwareMode = "cpu";
    Sync out = acceptSync(previous, reply);
    EXPECT_EQ(out.cameras.size(), c.keepsPrevious ? 1u : 0u) << c.name;
    EXPECT_EQ(out.editorCameras.size(), c.keepsPrevious ? 1u : 0u) << c.name;
    EXPECT_EQ(out.hardwareMode, "cpu") << c.name << ": other fields always come from the reply";
  }
  Sync empty;
  Sync reply;
  EXPECT_TRUE(acceptSync(empty, reply).cameras.empty()) << "two empty versions are not a match";
}

TEST(StatusReport, ExactKeysAndOmissions) {
  StatusReport r;
  r.version = "3.3.16";
  r.agentState = "ready";
  r.configVersion = "v1";
  r.cameras = {
      {.contextRevision = 3, .cameraId = "a"},
      {.agentPatrolAt = 5, .agentEpoch = 2, .contextRevision = 4, .cameraId = "b", .lastFrame = 9}};
  r.agentProgress = 0.5;  // not "installing": left out
  EXPECT_EQ(encodeStatusReport(r),
            R"({"status":"online","cameraMock":false,"inferenceMock":false,"version":"3.3.16",)"
            R"("agentState":"ready","agentTimeline":true,"faceBlur":true,)"
            R"("localCameraSupported":true,"configVersion":"v1","cameras":[)"
            R"({"contextRevision":3,"cameraId":"a","lastFrame":0,"error":""},)"
            R"({"agentPatrolAt":5,"agentEpoch":2,"contextRevision":4,"cameraId":"b",)"
            R"("lastFrame":9,"error":""}],"agentHardware":{}})");

  r.cameras.clear();
  r.agentState = "installing";
  r.agentHardware = {
      .gpuAvailable = false, .gpuName = "", .active = "cpu", .appliedMode = "auto", .issue = ""};
  const std::string s = encodeStatusReport(r);
  EXPECT_NE(s.find(R"("cameras":[],"agentHardware":{"gpuAvailable":false,"active":"cpu",)"
                   R"("appliedMode":"auto"},"agentProgress":0.5})"),
            std::string::npos)
      << s;
  r.agentProgress.reset();
  EXPECT_EQ(encodeStatusReport(r).find("agentProgress"), std::string::npos);
}

TEST(StatusReport, TextsThatAreNotUtf8AreReplacedNotThrown) {
  StatusReport r;
  r.agentState = "ready";
  r.agentHardware.gpuName = "GPU \xff\xfe";
  r.agentHardware.issue = "bad \xc3";
  std::string s;
  ASSERT_NO_THROW(s = encodeStatusReport(r));
  ASSERT_TRUE(ojson::accept(s)) << s;
  const ojson back = ojson::parse(s);
  EXPECT_EQ(back["agentHardware"]["gpuName"], "GPU \xEF\xBF\xBD\xEF\xBF\xBD");
  EXPECT_EQ(back["agentHardware"]["issue"], "bad \xEF\xBF\xBD");
}

TEST(Records, OmissionRulesOfSmallRecords) {
  ZederezAgentGrant g{.actions = {}, .id = "g", .epoch = 1};
  EXPECT_EQ(ojson(g).dump(), R"({"id":"g","epoch":1})");
  Processing p{.mode = "local", .revision = 2};
  EXPECT_EQ(ojson(p).dump(),
            R"({"mode":"local","revision":2,"credentialId":"","credentialVersion":0,)"
            R"("credentialAvailable":false})");
  p.localModelId = "m";
  p.adapter = "x";
  EXPECT_EQ(ojson(p).dump().rfind(R"({"localModelId":"m","adapter":"x","mode":"local")", 0), 0u);
  auto back = decodeProcessing(ojson(p).dump());
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, p);
  Record<Camera> cam{.id = "c", .data = {.name = "n", .enabled = true}, .revision = 1};
  EXPECT_EQ(encodeCamera(cam),
            R"({"id":"c","data":{"integration":"","sourceConfigId":"","observation":)"
            R"({"durationSeconds":0,"fps":0.0,"maxEdge":0},"analysisMode":"","name":"n",)"
            R"("connectorId":"","source":"","enabled":true,"eventIds":[]},"revision":1})");
  EXPECT_EQ(ojson(workspaceAction{.id = "i", .name = "n"}).dump(),
            R"({"id":"i","name":"n","channel":"","type":"","description":"","available":false})");
  EXPECT_EQ(ojson(actionRef{.id = "i", .name = "n"}).dump(), R"({"id":"i","name":"n"})");
}

}  // namespace
}  // namespace zederez::link

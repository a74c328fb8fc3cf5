// devcloud served in-process on a free port, driven over HTTP like a Zederez and a test would.
#include "devcloud/devcloud.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "client.h"
#include "core/clock.h"
#include "test_keys.h"

namespace zederez::devcloud::test {
namespace {

using namespace std::chrono_literals;

// Must equal the time at which a default-built FakeClock begins, because the fixture never sets
// the clock. Expected expiries and server times are computed from it.
constexpr int64_t kStartMs = 1767225600000;  // the fake clock's start, 2026-01-01

// The id names the device in /control paths, and the credential authorises its /api/device calls.
struct Paired {
  std::string id;
  std::string credential;
};

// Gives each test its own server and its own clock, so pairings, commands and faults do not leak
// between tests; only the RSA key is shared. Time stands still unless a test advances the clock,
// which allows exact comparisons of times.
class DevcloudTest : public ::testing::Test {
 protected:
  // Generating a 2048-bit RSA key is slow, so it is done once for the whole suite. Tests may read
  // the key and open envelopes with it, but must not change it.
  static void SetUpTestSuite() { key_ = new TestKey(2048); }
  static void TearDownTestSuite() {
    delete key_;
    key_ = nullptr;
  }

  void SetUp() override { startCloud(0); }

  // Can be called again within a test to get a server with another skew. The new one starts empty,
  // so devices have to be paired after the call. A failed assertion here only leaves this
  // function, but googletest skips the test body when it happens during SetUp.
  void startCloud(int64_t skewMs) {
    cloud_.reset();
    DevcloudOptions options;
    // The system picks a free port, so the helpers ask origin() for the address on every call
    // instead of keeping it.
    options.port = 0;
    options.clockSkewMs = skewMs;
    options.clock = &clock_;
    auto started = Devcloud::start(options);
    ASSERT_TRUE(started.ok()) << started.error().text();
    cloud_ = std::move(*started);
  }

  Answer post(const std::string& path, const json& body, const std::string& credential = "") {
    return callJson(cloud_->origin(), "POST", path, body, credential);
  }
  // Sends the body exactly as given, for malformed JSON and for tests where spacing and member
  // order matter. post and put serialise a json value and cannot produce either.
  Answer raw(const std::string& method, const std::string& path, const std::string& body,
             const std::string& credential = "") {
    return call(cloud_->origin(), method, path, body, credential);
  }
  Answer put(const std::string& path, const json& body) {
    return callJson(cloud_->origin(), "PUT", path, body);
  }
  json state() {
    Answer a = call(cloud_->origin(), "GET", "/control/state");
    EXPECT_EQ(a.status, 200);
    return a.value;
  }

  // Pairs a device end to end: pair, confirm in the workspace, collect the credential.
  Paired pairDevice(const std::string& name = "test-host") {
    Answer p = post("/api/device/pair", {{"name", name}, {"publicKey", key_->publicPem()}});
    EXPECT_EQ(p.status, 200);
    // A member missing from the reply becomes an empty string, so the failed expectation is
    // reported and the test goes on to fail in the calls that follow instead of throwing here.
    std::string code = p.value.value("code", "");
    std::string secret = p.value.value("secret", "");
    EXPECT_EQ(post("/control/pairings/" + code + "/confirm", json::object()).status, 200);
    // Has to come after the confirmation, and works once: this reply uses up the pairing, so the
    // credential must be taken from it.
    Answer s = post("/api/device/pair/status", {{"code", code}, {"secret", secret}});
    EXPECT_EQ(s.status, 200);
    return {s.value.value("id", ""), s.value.value("credential", "")};
  }

  // An empty configVersion matches no real version and so asks for the full camera lists; passing
  // the version of an earlier reply allows the short one.
  Answer sync(const Paired& d, const std::string& configVersion = "") {
    return post("/api/device/sync", {{"status", "online"}, {"configVersion", configVersion}},
                d.credential);
  }

  static TestKey* key_;
  // Declared before cloud_, which holds a pointer to it. Members are destroyed in reverse order,
  // so the server is gone before its clock.
  core::FakeClock clock_;
  std::unique_ptr<Devcloud> cloud_;
};

TestKey* DevcloudTest::key_ = nullptr;

TEST_F(DevcloudTest, PairingFlowHandsOutTheCredentialOnceAfterConfirmation) {
  Answer p = post("/api/device/pair", {{"name", "kitchen-mac"}, {"publicKey", key_->publicPem()}});
  ASSERT_EQ(p.status, 200);
  std::string code = p.value["code"];
  std::string secret = p.value["secret"];
  ASSERT_FALSE(code.empty());
  ASSERT_FALSE(secret.empty());
  EXPECT_EQ(p.value["verificationUrl"], cloud_->origin() + "/pair?code=" + code);

  // The same poll is sent three times and changes its answer with the state of the pairing:
  // pending before the confirmation, the credential after it, then 404.
  json poll = {{"code", code}, {"secret", secret}};
  Answer pending = post("/api/device/pair/status", poll);
  EXPECT_EQ(pending.status, 200);
  // Compared as a whole, so the pending reply may hold nothing else, such as an early device id.
  EXPECT_EQ(pending.value, (json{{"pending", true}}));
  EXPECT_EQ(post("/api/device/pair/status", {{"code", code}, {"secret", secret + "0"}}).status, 404)
      << "a wrong secret must not reveal the pairing";

  json before = state();
  ASSERT_EQ(before["pairings"].size(), 1u);
  EXPECT_EQ(before["pairings"][0]["code"], code);
  EXPECT_EQ(before["pairings"][0]["name"], "kitchen-mac");
  EXPECT_EQ(before["pairings"][0]["confirmed"], false);

  Answer confirmed = post("/control/pairings/" + code + "/confirm", json::object());
  ASSERT_EQ(confirmed.status, 200);
  std::string deviceId = confirmed.value["deviceId"];
  // The pairing still exists here because its credential has not been collected, so a second
  // confirmation is a conflict (409) and not an unknown code (404).
  EXPECT_EQ(post("/control/pairings/" + code + "/confirm", json::object()).status, 409);

  Answer done = post("/api/device/pair/status", poll);
  ASSERT_EQ(done.status, 200);
  EXPECT_EQ(done.value["pending"], false);
  EXPECT_EQ(done.value["id"], deviceId);
  std::string credential = done.value["credential"];
  ASSERT_GE(credential.size(), 32u);
  EXPECT_EQ(post("/api/device/pair/status", poll).status, 404)
      << "the credential is handed out once";

  // Fetched with call and not with state(), because the searches below need the raw text: a secret
  // must not turn up under any member name.
  Answer after = call(cloud_->origin(), "GET", "/control/state");
  json view = after.value;
  ASSERT_EQ(view["devices"].size(), 1u);
  EXPECT_EQ(view["devices"][0]["id"], deviceId);
  EXPECT_EQ(view["devices"][0]["name"], "kitchen-mac");
  EXPECT_EQ(view["devices"][0]["publicKey"], key_->publicPem());
  EXPECT_EQ(view["devices"][0]["paired"], true);
  EXPECT_TRUE(view["pairings"].empty());
  EXPECT_EQ(after.body.find(credential), std::string::npos) << "state shows the credential";
  EXPECT_EQ(after.body.find(secret), std::string::npos) << "state shows the pairing secret";

  // Shows that the credential handed out is the one the device calls accept.
  EXPECT_EQ(post("/api/device/time", json::object(), credential).status, 200);
}

TEST_F(DevcloudTest, PairingCodesExpire) {
  Answer p = post("/api/device/pair", {{"name", ""}, {"publicKey", key_->publicPem()}});
  ASSERT_EQ(p.status, 200);
  json poll = {{"code", p.value["code"]}, {"secret", p.value["secret"]}};
  // The two steps put the polls at 14 and 16 minutes, one on each side of the expiry. The poll at
  // 14 minutes must not prolong the pairing, and after expiry the confirmation is refused as well
  // as the poll. The empty name is deliberate: it is accepted.
  clock_.advance(14min);
  EXPECT_EQ(post("/api/device/pair/status", poll).status, 200);
  clock_.advance(2min);
  EXPECT_EQ(post("/api/device/pair/status", poll).status, 404);
  EXPECT_EQ(
      post("/control/pairings/" + p.value["code"].get<std::string>() + "/confirm", json::object())
          .status,
      404);
}

TEST_F(DevcloudTest, PairingRefusesKeysThatCannotCarryEnvelopes) {
  TestKey small(1024);
  // Each row has a single reason to be refused. The last key types are well formed but unusable:
  // an elliptic curve key is not RSA, and 1024 bits are too few.
  const std::vector<std::pair<std::string, json>> cases = {
      {"no key", {{"name", "h"}}},
      {"key not a text", {{"name", "h"}, {"publicKey", 5}}},
      {"not PEM", {{"name", "h"}, {"publicKey", "hello"}}},
      {"EC key", {{"name", "h"}, {"publicKey", ecPublicPem()}}},
      {"1024-bit RSA", {{"name", "h"}, {"publicKey", small.publicPem()}}},
      {"name not a text", {{"name", 1}, {"publicKey", key_->publicPem()}}},
  };
  for (const auto& [name, body] : cases) {
    EXPECT_EQ(post("/api/device/pair", body).status, 400) << name;
  }
  // A refused request must leave no half-made pairing behind.
  EXPECT_TRUE(state()["pairings"].empty());
}

TEST_F(DevcloudTest, DeviceCallsNeedAKnownUnrevokedCredential) {
  Paired a = pairDevice("a");
  Paired b = pairDevice("b");
  const std::vector<std::string> paths = {"/api/device/time", "/api/device/sync",
                                          "/api/device/commands/result", "/api/device/diagnostics",
                                          "/api/device/agent/notice"};
  for (const auto& path : paths) {
    EXPECT_EQ(raw("POST", path, "{}").status, 401) << path << " without a credential";
    EXPECT_EQ(raw("POST", path, "{}", a.credential + "x").status, 401) << path << " unknown";
    // This body would be refused with 400 if it were parsed first, so 401 proves the order of the
    // checks: a caller without a credential learns nothing about its body.
    EXPECT_EQ(call(cloud_->origin(), "POST", path, "not json", "").status, 401)
        << path << ": the credential is checked before the body";
  }
  // Built by hand because call() always writes the Bearer scheme. The credential itself is valid,
  // so the scheme is the only reason for the 401.
  core::HttpRequest basic;
  basic.method = "POST";
  basic.url = cloud_->origin() + "/api/device/time";
  basic.headers = {{"Authorization", "Basic " + a.credential}};
  basic.body = "{}";
  auto resp = core::httpDo(core::Context::background(), basic);
  ASSERT_TRUE(resp.ok());
  EXPECT_EQ(resp->status, 401) << "only bearer credentials count";

  // Shows that the credential works before it is revoked; without this the 401 replies below would
  // prove little.
  EXPECT_EQ(post("/api/device/time", json::object(), a.credential).status, 200);
  EXPECT_EQ(sync(a).status, 200);

  EXPECT_EQ(post("/control/devices/" + a.id + "/revoke", json::object()).status, 200);
  EXPECT_EQ(sync(a).status, 401);
  EXPECT_EQ(post("/api/device/time", json::object(), a.credential).status, 401);
  EXPECT_EQ(sync(b).status, 200) << "revoking one device leaves the others";
  EXPECT_EQ(post("/control/devices/nobody/revoke", json::object()).status, 404);

  // A revoked device stays listed with its flag set, and devices appear in the order of pairing,
  // so index 0 is a and index 1 is b.
  json view = state();
  ASSERT_EQ(view["devices"].size(), 2u);
  EXPECT_EQ(view["devices"][0]["revoked"], true);
  EXPECT_EQ(view["devices"][1]["revoked"], false);
}

TEST_F(DevcloudTest, SyncListsCommandsUntilAcknowledgedAndKeepsTheAcknowledgement) {
  Paired d = pairDevice();
  // No deviceId is given, which works because a single device is paired; with two of them the same
  // request is a conflict.
  Answer made =
      post("/control/commands",
           {{"type", "test"}, {"payload", {{"cameraId", "cam1"}}}, {"expiresInMs", 60000}});
  ASSERT_EQ(made.status, 200);
  std::string id = made.value["id"];
  Answer other = post("/control/commands", {{"type", "discover"}});
  ASSERT_EQ(other.status, 200);
  std::string otherId = other.value["id"];

  // Listing a command does not use it up: both rounds must show the same two commands, in the
  // order they were made, until the device acknowledges them.
  for (int round = 0; round < 2; ++round) {
    Answer s = sync(d);
    ASSERT_EQ(s.status, 200);
    ASSERT_EQ(s.value["commands"].size(), 2u) << "round " << round;
    const json& c = s.value["commands"][0];
    EXPECT_EQ(c["id"], id);
    EXPECT_EQ(c["data"]["type"], "test");
    EXPECT_EQ(c["data"]["payload"], (json{{"cameraId", "cam1"}}));
    // The lifetime is added to the workspace time, 1767225600000 + 60000 = 1767225660000. The
    // clock does not move between the rounds, so both show the same value.
    EXPECT_EQ(c["data"]["expires"], kStartMs + 60000);
    EXPECT_EQ(c["revision"], 1);
    // A command made without a payload is listed with an empty object, not with the member
    // missing.
    EXPECT_EQ(s.value["commands"][1]["data"]["payload"], json::object());
    EXPECT_EQ(s.value["commands"][1]["data"]["expires"], kStartMs + 120000) << "default lifetime";
  }

  // Sent with its own spacing and member order: kept byte for byte.
  const std::string ack =
      R"({ "result": {"receiving": true, "lastFrame": "2026-01-01T00:00:00Z", "bytes": 1234}, "id": ")" +
      id + R"(" })";
  // Has to go through raw: dump() would sort the members and drop the spaces, and the stored text
  // could no longer be compared byte for byte.
  EXPECT_EQ(raw("POST", "/api/device/commands/result", ack, d.credential).status, 200);
  // The repeat contradicts the first acknowledgement on purpose. It is answered with 200 and
  // counted, but the first outcome stands, as the missing errorCode and the ackCount of 2 show
  // below.
  EXPECT_EQ(post("/api/device/commands/result", {{"id", id}, {"errorCode", "connection_timeout"}},
                 d.credential)
                .status,
            200)
      << "repeats are accepted";
  // An error code settles a command just as a result does, so it must disappear from the next sync
  // too.
  EXPECT_EQ(post("/api/device/commands/result",
                 {{"id", otherId}, {"errorCode", "zederez_internal"}}, d.credential)
                .status,
            200);

  Answer s = sync(d);
  ASSERT_EQ(s.status, 200);
  EXPECT_TRUE(s.value["commands"].empty());

  json view = state();
  ASSERT_EQ(view["commands"].size(), 2u);
  const json& first = view["commands"][0];
  EXPECT_EQ(first["acknowledged"], true);
  EXPECT_EQ(first["ackRaw"], ack);
  EXPECT_EQ(first["result"],
            (json{{"receiving", true}, {"lastFrame", "2026-01-01T00:00:00Z"}, {"bytes", 1234}}));
  EXPECT_FALSE(first.contains("errorCode"));
  EXPECT_EQ(first["ackCount"], 2);
  const json& second = view["commands"][1];
  EXPECT_EQ(second["errorCode"], "zederez_internal");
  EXPECT_FALSE(second.contains("result"));
}

TEST_F(DevcloudTest, AcknowledgementsAreChecked) {
  Paired d = pairDevice("a");
  Paired e = pairDevice("b");
  Answer made = post("/control/commands", {{"type", "test"}, {"deviceId", d.id}});
  ASSERT_EQ(made.status, 200);
  std::string id = made.value["id"];
  // An acknowledgement needs an id and exactly one of result and errorCode. Each row breaks one of
  // these rules.
  const std::vector<std::pair<std::string, json>> refused = {
      {"neither result nor errorCode", {{"id", id}}},
      {"both", {{"id", id}, {"result", json::object()}, {"errorCode", "x"}}},
      {"errorCode not a text", {{"id", id}, {"errorCode", 3}}},
      {"no id", {{"result", json::object()}}},
  };
  for (const auto& [name, body] : refused) {
    EXPECT_EQ(post("/api/device/commands/result", body, d.credential).status, 400) << name;
  }
  // The body is valid, since a result may be a plain number, so the 404 comes from the id alone.
  EXPECT_EQ(
      post("/api/device/commands/result", {{"id", "nope"}, {"result", 1}}, d.credential).status,
      404);
  // The id exists but belongs to the other device. The reply is the same as for an unknown id, so
  // it does not tell that the command exists.
  EXPECT_EQ(post("/api/device/commands/result", {{"id", id}, {"result", 1}}, e.credential).status,
            404)
      << "another device cannot acknowledge it";
  // None of the refused attempts may have settled the command: its own device still gets it.
  EXPECT_EQ(sync(d).value["commands"].size(), 1u);
  EXPECT_TRUE(sync(e).value["commands"].empty()) << "commands go to their own device only";
  EXPECT_EQ(post("/control/commands", {{"type", "test"}}).status, 409)
      << "two devices: the command must name one";
}

TEST_F(DevcloudTest, WithdrawnCommandsAreNoLongerListed) {
  Paired d = pairDevice();
  std::string id = post("/control/commands", {{"type", "view"}}).value["id"];
  ASSERT_EQ(sync(d).value["commands"].size(), 1u);
  EXPECT_EQ(raw("DELETE", "/control/commands/" + id, "").status, 200);
  EXPECT_TRUE(sync(d).value["commands"].empty());
  // Withdrawing takes the command out of the sync reply only; the workspace keeps the record and
  // marks it.
  EXPECT_EQ(state()["commands"][0]["withdrawn"], true);
  EXPECT_EQ(raw("DELETE", "/control/commands/nope", "").status, 404);
}

// Follows the version through three values: v0 for the empty configuration, v1 once cameras are
// set and v2 once an editor camera is added. Each sync names the version the device claims to
// have, and the reply depends on whether it is the current one.
TEST_F(DevcloudTest, ConfigVersionFollowsTheCameraConfigurationAndAllowsTheShortCut) {
  Paired d = pairDevice();
  Answer first = sync(d, "");
  ASSERT_EQ(first.status, 200);
  EXPECT_EQ(first.value["protocolVersion"], 3);
  EXPECT_EQ(first.value["configurationChanged"], true);
  EXPECT_EQ(first.value["cameras"], json::array());
  std::string v0 = first.value["configVersion"];
  ASSERT_FALSE(v0.empty());

  Answer same = sync(d, v0);
  EXPECT_EQ(same.value["configurationChanged"], false);
  EXPECT_FALSE(same.value.contains("cameras")) << "unchanged lists are left out";
  EXPECT_FALSE(same.value.contains("editorCameras"));
  EXPECT_EQ(same.value["configVersion"], v0);

  // The second camera leaves out its revision, so the device must see it filled in as 1, while the
  // first comes back unchanged.
  json cameras = json::array({{{"id", "cam1"},
                               {"data", {{"name", "Door"}, {"enabled", true}, {"source", "rtsp"}}},
                               {"revision", 4}},
                              {{"id", "cam2"}, {"data", {{"name", "Yard"}}}}});
  Answer putAnswer = put("/control/cameras", cameras);
  ASSERT_EQ(putAnswer.status, 200);
  std::string v1 = putAnswer.value["configVersion"];
  EXPECT_NE(v1, v0);

  Answer changed = sync(d, v0);
  EXPECT_EQ(changed.value["configurationChanged"], true);
  EXPECT_EQ(changed.value["configVersion"], v1);
  ASSERT_EQ(changed.value["cameras"].size(), 2u);
  EXPECT_EQ(changed.value["cameras"][0], cameras[0]);
  EXPECT_EQ(changed.value["cameras"][1]["revision"], 1) << "default revision";
  // The editor list is sent although it is still empty: a changed configuration brings both lists,
  // even if only one was altered.
  EXPECT_EQ(changed.value["editorCameras"], json::array());

  Answer editor =
      put("/control/editor-cameras",
          json::array({{{"id", "cam3"}, {"data", {{"name", "New"}}}, {"revision", 1}}}));
  std::string v2 = editor.value["configVersion"];
  EXPECT_NE(v2, v1);
  Answer withEditor = sync(d, v1);
  EXPECT_EQ(withEditor.value["configurationChanged"], true);
  EXPECT_EQ(withEditor.value["editorCameras"][0]["id"], "cam3");

  // The version depends on the content and not on the number of writes. It stays at v2 instead of
  // falling back to v1 because the editor camera is still set and counts towards it.
  EXPECT_EQ(put("/control/cameras", cameras).value["configVersion"], v2)
      << "the same configuration keeps its version";

  ASSERT_EQ(put("/control/agent", {{"zederezAgent", {{"id", "g1"}, {"epoch", 2}}},
                                   {"agentCameras", {{"cam1", {{"push", true}, {"epoch", 2}}}}},
                                   {"hardwareMode", "gpu"}})
                .status,
            200);
  Answer agent = sync(d, v2);
  EXPECT_EQ(agent.value["configurationChanged"], false)
      << "agent settings are not camera configuration";
  EXPECT_EQ(agent.value["zederezAgent"], (json{{"id", "g1"}, {"epoch", 2}}));
  EXPECT_EQ(agent.value["agentCameras"]["cam1"]["epoch"], 2);
  EXPECT_EQ(agent.value["hardwareMode"], "gpu");
  // Only the members present are applied: an explicit null clears the grant, while an absent
  // member keeps its value.
  ASSERT_EQ(put("/control/agent", {{"zederezAgent", nullptr}}).status, 200);
  Answer revoked = sync(d, v2);
  EXPECT_TRUE(revoked.value["zederezAgent"].is_null());
  EXPECT_EQ(revoked.value["hardwareMode"], "gpu") << "members not given stay";
}

TEST_F(DevcloudTest, StatusReportsAreKeptExactlyAsReceived) {
  Paired d = pairDevice();
  // The double space, the member order and 0.50 would all be lost by parsing and writing the JSON
  // again, so the comparison holds only if the received text itself is stored.
  const std::string report =
      R"({"status":"online",  "cameraMock":false,"agentProgress":0.50,"cameras":[{"cameraId":"c","lastFrame":0,"error":""}],"configVersion":""})";
  ASSERT_EQ(raw("POST", "/api/device/sync", report, d.credential).status, 200);
  json view = state();
  EXPECT_EQ(view["lastStatusReportRaw"], report);
  EXPECT_EQ(view["lastStatusReportDevice"], d.id);
  EXPECT_EQ(view["lastStatusReport"]["cameras"][0]["cameraId"], "c");
  EXPECT_EQ(view["devices"][0]["statusReportRaw"], report);
  // The version must be a text, so the number 7 is refused. The next line then checks that the
  // refusal comes before anything is stored.
  EXPECT_EQ(raw("POST", "/api/device/sync", R"({"configVersion": 7})", d.credential).status, 400);
  EXPECT_EQ(state()["lastStatusReportRaw"], report) << "a refused report is not stored";
}

TEST_F(DevcloudTest, FaultsAnswerTheNextRequestsOfAPath) {
  Paired d = pairDevice();
  // Sets three faults that cover the accepted forms: a path with or without the /api/ prefix,
  // retryAfter as a number of seconds or as a date, and a reply body of the test's choosing. Where
  // count is left out the fault applies to one request.
  ASSERT_EQ(post("/control/faults",
                 {{"path", "device/sync"}, {"status", 503}, {"count", 2}, {"retryAfter", 5}})
                .status,
            200);
  ASSERT_EQ(post("/control/faults", {{"path", "/api/device/pair/status"},
                                     {"status", 429},
                                     {"retryAfter", "Wed, 21 Oct 2026 07:28:00 GMT"}})
                .status,
            200);
  ASSERT_EQ(post("/control/faults", {{"path", "device/time"}, {"status", 200}, {"body", "{\"x\""}})
                .status,
            200);
  EXPECT_EQ(state()["faults"].size(), 3u);

  // Count 2 uses up the fault in exactly two requests. A made-up reply still carries the server
  // time, and the number 5 arrives as the header text 5.
  for (int i = 0; i < 2; ++i) {
    Answer a = sync(d);
    EXPECT_EQ(a.status, 503);
    EXPECT_EQ(a.retryAfter, "5");
    EXPECT_FALSE(a.serverTime.empty());
  }
  Answer healed = sync(d);
  EXPECT_EQ(healed.status, 200);
  EXPECT_TRUE(healed.retryAfter.empty());

  // The code is unknown, so without a fault the answer is 404. The first request gets 429 in its
  // place, and the second shows that the fault is spent.
  Answer limited = post("/api/device/pair/status", {{"code", "X"}, {"secret", "y"}});
  EXPECT_EQ(limited.status, 429);
  EXPECT_EQ(limited.retryAfter, "Wed, 21 Oct 2026 07:28:00 GMT");
  EXPECT_EQ(post("/api/device/pair/status", {{"code", "X"}, {"secret", "y"}}).status, 404);

  // Here the status is a success but the body is cut-off JSON, which lets a client's handling of a
  // broken reply be tested.
  Answer garbled = post("/api/device/time", json::object(), d.credential);
  EXPECT_EQ(garbled.status, 200);
  EXPECT_EQ(garbled.body, "{\"x\"");

  ASSERT_EQ(
      post("/control/faults", {{"path", "device/sync"}, {"status", 500}, {"count", 9}}).status,
      200);
  // Clears the fault before any of its nine uses, so the next sync succeeds at once.
  EXPECT_EQ(raw("DELETE", "/control/faults", "").status, 200);
  EXPECT_EQ(sync(d).status, 200);

  // Faults apply to device paths only, with a status from 200 to 599 and a count of at least 1. A
  // line break in retryAfter would add a header of its own to the reply, so it is refused.
  const std::vector<std::pair<std::string, json>> refused = {
      {"no path", {{"status", 503}}},
      {"control path", {{"path", "/control/state"}, {"status", 503}}},
      {"status below 200", {{"path", "device/sync"}, {"status", 101}}},
      {"status above 599", {{"path", "device/sync"}, {"status", 600}}},
      {"zero count", {{"path", "device/sync"}, {"status", 503}, {"count", 0}}},
      {"header injection", {{"path", "device/sync"}, {"status", 503}, {"retryAfter", "5\r\nX: y"}}},
      {"unknown member", {{"path", "device/sync"}, {"status", 503}, {"after", 1}}},
  };
  for (const auto& [name, body] : refused) {
    EXPECT_EQ(post("/control/faults", body).status, 400) << name;
  }
}

TEST_F(DevcloudTest, SecretsAreSealedIntoAnEnvelopeForTheDevice) {
  Paired d = pairDevice();
  json secret = {{"url", "rtsp://10.0.0.5:554/stream"},
                 {"username", "admin"},
                 {"password", "pa55-w0rd!"},
                 {"streamProfile", "efficient"}};
  // The test passes the secret in the clear, and devcloud seals it with the public key the device
  // gave when pairing. The device must find envelope in the payload where secret was, with the
  // other members untouched.
  Answer made = post("/control/commands",
                     {{"type", "configure"},
                      {"payload", {{"cameraId", "cam1"}, {"source", "rtsp"}, {"secret", secret}}}});
  ASSERT_EQ(made.status, 200);

  Answer s = sync(d);
  ASSERT_EQ(s.value["commands"].size(), 1u);
  const json& payload = s.value["commands"][0]["data"]["payload"];
  EXPECT_FALSE(payload.contains("secret"));
  EXPECT_EQ(payload["cameraId"], "cam1");
  EXPECT_EQ(payload["source"], "rtsp");
  const json& env = payload["envelope"];
  ASSERT_TRUE(env.is_object());
  // Only the private half of the paired key can open the envelope, so success shows that it was
  // sealed for this device.
  auto opened = key_->open(env.value("key", ""), env.value("iv", ""), env.value("data", ""));
  ASSERT_TRUE(opened.ok()) << opened.error().text();
  // Compared as JSON values, so the order of the members does not matter. Using EXPECT_TRUE also
  // keeps the decrypted text out of a failure message, where EXPECT_EQ would print both sides.
  EXPECT_TRUE(json::parse(*opened) == secret) << "the envelope does not hold the secret";
  EXPECT_EQ(s.body.find("pa55-w0rd!"), std::string::npos);
  EXPECT_EQ(call(cloud_->origin(), "GET", "/control/state").body.find("pa55-w0rd!"),
            std::string::npos)
      << "the workspace keeps no readable copy";

  // Seals the same secret for the same device a second time. The two envelopes must still differ,
  // otherwise equal secrets could be recognised by their sealed form.
  Answer again =
      post("/control/commands",
           {{"type", "configure"}, {"payload", {{"cameraId", "cam1"}, {"secret", secret}}}});
  std::string env1 = env.dump();
  Answer s2 = sync(d);
  ASSERT_EQ(again.status, 200);
  ASSERT_EQ(s2.value["commands"].size(), 2u);
  EXPECT_NE(s2.value["commands"][1]["data"]["payload"]["envelope"].dump(), env1)
      << "every envelope has its own key and nonce";

  // A secret must be an object; a plain text is refused and not sealed as it stands.
  EXPECT_EQ(
      post("/control/commands", {{"type", "configure"}, {"payload", {{"secret", "text"}}}}).status,
      400);
}

TEST_F(DevcloudTest, BadRequestsAreRefusedAndTheServerCarriesOn) {
  Paired d = pairDevice();
  // 200 opening and 200 closing brackets are balanced, so this is valid JSON and its depth is the
  // only reason to refuse it.
  std::string deep(200, '[');
  deep += std::string(200, ']');
  // Each body goes to two device routes and two control routes, since all of them must apply the
  // same strict reading: one JSON object, no comments, no trailing comma and valid UTF-8.
  const std::vector<std::pair<std::string, std::string>> bodies = {
      {"empty", ""},
      {"truncated", "{\"status\":"},
      {"trailing comma", "{\"a\":1,}"},
      {"comment", "{/* c */}"},
      {"two values", "{} {}"},
      {"not an object", "[]"},
      {"invalid UTF-8", "{\"status\":\"\xff\xfe\"}"},
      {"deep nesting", "{\"a\":" + deep + "}"},
  };
  for (const auto& [name, body] : bodies) {
    EXPECT_EQ(raw("POST", "/api/device/sync", body, d.credential).status, 400) << name;
    EXPECT_EQ(raw("POST", "/api/device/pair", body).status, 400) << name;
    EXPECT_EQ(raw("POST", "/control/commands", body).status, 400) << name;
    EXPECT_EQ(raw("PUT", "/control/agent", body).status, 400) << name;
  }
  // Both camera lists take the same record format, so each row is tried on both routes. Unknown
  // members are refused as well, so a misspelt name in a test cannot go unnoticed.
  const std::vector<std::pair<std::string, std::string>> cameraLists = {
      {"not a list", R"({"id":"a"})"},
      {"record without id", R"([{"data":{}}])"},
      {"empty id", R"([{"id":"","data":{}}])"},
      {"data not an object", R"([{"id":"a","data":[]}])"},
      {"revision not an integer", R"([{"id":"a","data":{},"revision":"1"}])"},
      {"duplicate id", R"([{"id":"a","data":{}},{"id":"a","data":{}}])"},
      {"unknown member", R"([{"id":"a","data":{},"extra":1}])"},
  };
  for (const auto& [name, body] : cameraLists) {
    EXPECT_EQ(raw("PUT", "/control/cameras", body).status, 400) << name;
    EXPECT_EQ(raw("PUT", "/control/editor-cameras", body).status, 400) << name;
  }
  const std::vector<std::pair<std::string, json>> agents = {
      {"grant not an object", {{"zederezAgent", "g"}}},
      {"settings not objects", {{"agentCameras", {{"c", 1}}}}},
      {"mode not a text", {{"hardwareMode", 2}}},
      {"unknown member", {{"agent", json::object()}}},
  };
  for (const auto& [name, body] : agents) {
    EXPECT_EQ(put("/control/agent", body).status, 400) << name;
  }
  // The type is required; payload and expiresInMs are optional, but when present must be an object
  // and a positive integer.
  const std::vector<std::pair<std::string, json>> commands = {
      {"no type", {{"payload", json::object()}}},
      {"payload not an object", {{"type", "t"}, {"payload", 1}}},
      {"zero lifetime", {{"type", "t"}, {"expiresInMs", 0}}},
      {"lifetime not an integer", {{"type", "t"}, {"expiresInMs", "5"}}},
  };
  for (const auto& [name, body] : commands) {
    EXPECT_EQ(post("/control/commands", body).status, 400) << name;
  }

  // One byte over 4 MiB, 4194304 + 1. Blanks alone are no JSON object either, so 413 instead of
  // 400 shows that the size is checked before the content.
  EXPECT_EQ(raw("POST", "/api/device/sync", std::string((4u << 20) + 1, ' '), d.credential).status,
            413);
  // A known path with the wrong method gives 405 and an unknown path gives 404. The device call
  // carries a valid credential, so that 401 does not hide the answer.
  EXPECT_EQ(raw("GET", "/api/device/sync", "", d.credential).status, 405);
  EXPECT_EQ(raw("POST", "/api/device/unknown", "{}", d.credential).status, 404);
  EXPECT_EQ(raw("POST", "/control/state", "{}").status, 405);
  EXPECT_EQ(raw("GET", "/elsewhere", "").status, 404);

  // After all the refusals nothing may have been stored, not even the valid part of a bad request,
  // and the paired device must still be served.
  json view = state();
  EXPECT_TRUE(view["commands"].empty());
  EXPECT_TRUE(view["cameras"].empty());
  EXPECT_TRUE(view["zederezAgent"].is_null());
  EXPECT_EQ(sync(d).status, 200);
}

TEST_F(DevcloudTest, EveryReplyCarriesTheSkewedWorkspaceTime) {
  // Replaces the server started by SetUp, so the pairing has to come after this line.
  startCloud(5000);
  Paired d = pairDevice();
  clock_.advance(1500ms);
  // 1767225600000 + 1500 + 5000 = 1767225606500. The fake clock moves only when told to, so each
  // reply must carry this exact value, error replies included, because a device may have to
  // correct its clock from one of them.
  const std::string expected = std::to_string(kStartMs + 1500 + 5000);
  EXPECT_EQ(sync(d).serverTime, expected);
  EXPECT_EQ(post("/api/device/time", json::object(), d.credential).serverTime, expected);
  EXPECT_EQ(post("/api/device/time", json::object(), "wrong").serverTime, expected) << "401";
  EXPECT_EQ(raw("POST", "/api/device/sync", "{", d.credential).serverTime, expected) << "400";
  EXPECT_EQ(raw("GET", "/nowhere", "").serverTime, expected) << "404";
  EXPECT_EQ(state()["serverTime"], kStartMs + 1500 + 5000);

  // Command expiries are on the workspace clock too.
  Answer made = post("/control/commands", {{"type", "test"}, {"expiresInMs", 60000}});
  // The skew is part of the expiry, 1767225606500 + 60000 = 1767225666500, so a device that
  // follows the server time sees the full lifetime of the command.
  EXPECT_EQ(made.value["expires"], kStartMs + 1500 + 5000 + 60000);
}

TEST_F(DevcloudTest, DiagnosticsAndNoticesAreKeptAsReceived) {
  Paired d = pairDevice();
  const std::string diag =
      R"({"code":"camera_credentials","stage":"runtime","version":"3.3.16","platform":"linux/amd64"})";
  EXPECT_EQ(raw("POST", "/api/device/diagnostics", diag, d.credential).status, 200);

  json notice = {{"id", "6f1c2a3e-0000-4000-8000-000000000001"},
                 {"cameraId", "cam1"},
                 {"revision", 3},
                 {"epoch", 2},
                 {"decision", "push"},
                 {"summary", "A person"},
                 {"at", "2026-01-01T00:00:00.5Z"}};
  // A notice with the decision push queues one the first time. Sending the same id again is
  // answered with 200 but marked as suppressed, so a device may retry without causing a second
  // push.
  Answer first = post("/api/device/agent/notice", notice, d.credential);
  EXPECT_EQ(first.status, 200);
  EXPECT_EQ(first.value, (json{{"pushQueued", true}, {"suppressed", false}}));
  Answer repeat = post("/api/device/agent/notice", notice, d.credential);
  EXPECT_EQ(repeat.value, (json{{"pushQueued", false}, {"suppressed", true}}));
  // With a new id the notice is no repeat, and the decision message queues no push, so both flags
  // are false.
  notice["id"] = "6f1c2a3e-0000-4000-8000-000000000002";
  notice["decision"] = "message";
  EXPECT_EQ(post("/api/device/agent/notice", notice, d.credential).value,
            (json{{"pushQueued", false}, {"suppressed", false}}));
  EXPECT_EQ(post("/api/device/agent/notice", {{"decision", "push"}}, d.credential).status, 400);

  json view = state();
  ASSERT_EQ(view["diagnostics"].size(), 1u);
  EXPECT_EQ(view["diagnostics"][0]["raw"], diag);
  EXPECT_EQ(view["diagnostics"][0]["deviceId"], d.id);
  EXPECT_EQ(view["diagnostics"][0]["body"]["code"], "camera_credentials");
  // Three notices were accepted but two are kept: the repeat adds no record, and neither does the
  // refused one.
  ASSERT_EQ(view["notices"].size(), 2u);
  EXPECT_EQ(view["notices"][0]["body"]["summary"], "A person");
}

TEST(DevcloudStart, RefusesAddressesBeyondLoopback) {
  // Covers the wildcard addresses of IPv4 and IPv6, a private network address and a host name.
  // Each must make start fail instead of listening where other machines could reach it.
  for (const char* host : {"0.0.0.0", "192.168.1.10", "::", "example.com"}) {
    DevcloudOptions options;
    options.host = host;
    options.port = 0;
    EXPECT_FALSE(Devcloud::start(options).ok()) << host;
  }
  for (const char* host : {"127.0.0.1", "127.0.0.2", "::1"}) {
    EXPECT_TRUE(isLoopbackAddress(host)) << host;
  }
}

}  // namespace
}  // namespace zederez::devcloud::test

// WHEP live views of the relay binary on loopback: ffmpeg publishes H.264 into a path, webrtcbin
// viewers (browser stand-ins) offer, receive and decode the video; refusals carry their status.
#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "core/context.h"
#include "core/encoding.h"
#include "core/http.h"
#include "core/process.h"
#include "core/random.h"
#include "media/webrtc_peer.h"
#include "relay/webrtc_session.h"
#include "support/ports.h"
#include "support/temp_dir.h"

namespace zederez::relay {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

core::Context bg() { return core::Context::background(); }

template <class F>
bool eventually(F cond, std::chrono::milliseconds limit = 10s) {
  for (auto end = std::chrono::steady_clock::now() + limit;
       std::chrono::steady_clock::now() < end;) {
    if (cond()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return cond();
}

class WhepRelay {
 public:
  WhepRelay()
      : rtspPort(test::freePort()),
        apiPort(test::freePort()),
        webrtcPort(test::freePort()),
        icePort(test::freePort()),
        apiPass(core::randomHex(16)),
        streamPass(core::randomHex(16)) {
    std::ofstream(dir.file("relay.yml"))
        << "logLevel: info\nrtspAddress: 127.0.0.1:" << rtspPort
        << "\nrtspTransports: [tcp]\napi: yes\napiAddress: 127.0.0.1:" << apiPort
        << "\nwebrtcAddress: 127.0.0.1:" << webrtcPort << "\nwebrtcLocalUDPAddress: :" << icePort
        << "\nwebrtcLocalTCPAddress: :" << icePort
        << "\nwebrtcAdditionalHosts: [127.0.0.1]\npaths: {}\n"
        << "authMethod: internal\nauthInternalUsers:\n"
        << "  - user: zederez-api\n    pass: " << apiPass
        << "\n    ips: [127.0.0.1]\n    permissions:\n      - action: api\n"
        << "  - user: zederez-stream\n    pass: " << streamPass
        << "\n    ips: [127.0.0.1]\n    permissions:\n      - action: read\n"
        << "      - action: publish\n"
        << "  - user: publisher\n    pass: pub\n    permissions:\n      - action: publish\n";
    core::ProcessSpec spec{.argv = {ZEDEREZ_RELAY_BIN, dir.file("relay.yml")}};
    spec.stderrMode = core::Stdio::File;
    spec.stderrFile = dir.file("relay.log");
    auto p = core::Process::start(bg(), spec);
    if (!p.ok()) throw std::runtime_error("relay did not start");
    proc.emplace(std::move(*p));
    for (int i = 0; i < 100; ++i) {
      auto r = api("GET", "/v3/paths/list");
      if (r.ok() && r->status == 200) return;
      std::this_thread::sleep_for(50ms);
    }
    throw std::runtime_error("relay API never answered");
  }
  ~WhepRelay() {
    if (proc) {
      proc->kill(SIGTERM);
      (void)proc->wait();
    }
  }

  core::Result<core::HttpResponse> api(const std::string& method, const std::string& path,
                                       const std::string& body = "null") {
    core::HttpRequest req{.method = method,
                          .url = "http://127.0.0.1:" + std::to_string(apiPort) + path};
    req.headers = {{"Authorization", "Basic " + core::base64Encode("zederez-api:" + apiPass)}};
    req.body = body;
    req.timeout = 5s;
    return core::httpDo(bg(), req);
  }

  core::Result<core::HttpResponse> whep(const std::string& method, const std::string& target,
                                        const std::string& body = "",
                                        const std::string& pass = "") {
    core::HttpRequest req{.method = method,
                          .url = "http://127.0.0.1:" + std::to_string(webrtcPort) + target};
    req.headers = {
        {"Content-Type", "application/sdp"},
        {"Authorization",
         "Basic " + core::base64Encode("zederez-stream:" + (pass.empty() ? streamPass : pass))}};
    req.body = body;
    req.timeout = 15s;
    return core::httpDo(bg(), req);
  }

  json list(const std::string& what) {
    auto r = api("GET", what);
    if (!r.ok() || r->status != 200) return json();
    return json::parse(r->body, nullptr, false);
  }
  size_t sessions() {
    json j = list("/v3/webrtcsessions/list");
    return j.is_object() ? j["items"].size() : 999;
  }
  int readers(const std::string& path) {
    json j = list("/v3/paths/list");
    if (!j.is_object()) return -1;
    for (const auto& item : j["items"]) {
      if (item.value("name", "") == path) return static_cast<int>(item["readers"].size());
    }
    return -1;
  }

  // A publisher path fed by ffmpeg with `codec` ("libx264" or "mpeg4").
  core::Process publish(const std::string& path, const std::string& codec = "libx264") {
    EXPECT_EQ(api("POST", "/v3/config/paths/add/" + path, R"({"source":"publisher"})")->status,
              200);
    core::ProcessSpec spec{.argv = {"ffmpeg", "-hide_banner", "-loglevel", "error", "-re", "-f",
                                    "lavfi", "-i", "testsrc=size=320x240:rate=15", "-c:v", codec,
                                    "-g", "15", "-bf", "0"}};
    if (codec == "libx264") {
      for (const char* a : {"-preset", "ultrafast", "-tune", "zerolatency", "-profile:v",
                            "baseline", "-pix_fmt", "yuv420p"}) {
        spec.argv.emplace_back(a);
      }
    }
    for (const char* a : {"-f", "rtsp", "-rtsp_transport", "tcp"}) spec.argv.emplace_back(a);
    spec.argv.push_back("rtsp://publisher:pub@127.0.0.1:" + std::to_string(rtspPort) + "/" + path);
    auto p = core::Process::start(bg(), spec);
    if (!p.ok()) throw std::runtime_error("ffmpeg did not start");
    EXPECT_TRUE(eventually([&] {
      json j = list("/v3/paths/list");
      for (const auto& item : j.value("items", json::array())) {
        if (item.value("name", "") == path) return item.value("ready", false);
      }
      return false;
    })) << "publisher never came";
    return std::move(*p);
  }

  std::string log() const {
    std::ifstream in(dir.file("relay.log"));
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  test::TempDir dir{"relay-whep"};
  int rtspPort, apiPort, webrtcPort, icePort;
  std::string apiPass, streamPass;
  std::optional<core::Process> proc;
};

struct Viewer {
  test::OfferPeer peer{{.dataChannel = false, .video = true}};
  std::string location;
};

// Opens a viewer of `path`: offer, 201, answer applied.
std::unique_ptr<Viewer> view(WhepRelay& relay, const std::string& path) {
  auto v = std::make_unique<Viewer>();
  const std::string offer = v->peer.offer();
  EXPECT_FALSE(offer.empty());
  auto r = relay.whep("POST", "/" + path + "/whep", offer);
  if (!r.ok() || r->status != 201) {
    ADD_FAILURE() << "WHEP: "
                  << (r.ok() ? std::to_string(r->status) + " " + r->body : r.error().text());
    return nullptr;
  }
  const std::string* location = r->header("Location");
  EXPECT_NE(location, nullptr);
  if (location) v->location = *location;
  EXPECT_EQ(*r->header("Content-Type"), "application/sdp");
  // Only the configured addresses are offered to the viewer.
  for (size_t at = 0; (at = r->body.find("a=candidate:", at)) != std::string::npos; ++at) {
    const std::string line = r->body.substr(at, r->body.find('\n', at) - at);
    EXPECT_NE(line.find(" 127.0.0.1 "), std::string::npos) << line;
  }
  if (getenv("WHEP_DEBUG")) fprintf(stderr, "ANSWER:\n%s\n", r->body.c_str());
  EXPECT_TRUE(v->peer.answer(r->body));
  return v;
}

TEST(Whep, ViewersDecodeThePathsH264AndShareItsOneStream) {
  WhepRelay relay;
  core::Process publisher = relay.publish("cam");
  std::vector<std::unique_ptr<Viewer>> viewers;
  for (int i = 0; i < 3; ++i) {
    viewers.push_back(view(relay, "cam"));
    ASSERT_TRUE(viewers.back());
  }
  for (auto& v : viewers) EXPECT_TRUE(v->peer.waitVideoFrames(15, 20s)) << relay.log();
  EXPECT_EQ(relay.sessions(), 3u);
  EXPECT_EQ(relay.readers("cam"), 3);

  // DELETE ends one session; the others keep playing.
  auto del = relay.whep("DELETE", viewers[0]->location);
  ASSERT_TRUE(del.ok());
  EXPECT_EQ(del->status, 200);
  EXPECT_EQ(relay.sessions(), 2u);
  EXPECT_EQ(relay.readers("cam"), 2);
  EXPECT_EQ(relay.whep("DELETE", viewers[0]->location)->status, 404);
  EXPECT_TRUE(viewers[1]->peer.waitVideoFrames(30, 20s));

  // Deleting the path ends every session.
  EXPECT_EQ(relay.api("DELETE", "/v3/config/paths/delete/cam")->status, 200);
  EXPECT_TRUE(eventually([&] { return relay.sessions() == 0; }));
  publisher.kill(SIGTERM);
  (void)publisher.wait();
}

TEST(Whep, RefusalsCarryAStatusAndNoAnswer) {
  WhepRelay relay;
  test::OfferPeer peer({.dataChannel = false, .video = true});
  const std::string offer = peer.offer();
  ASSERT_FALSE(offer.empty());

  // A wrong password: 401 and no SDP.
  auto r = relay.whep("POST", "/cam/whep", offer, "wrong");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->status, 401);
  EXPECT_EQ(r->body.find("v=0"), std::string::npos);

  // No such path, a path without a stream.
  EXPECT_EQ(relay.whep("POST", "/cam/whep", offer)->status, 404);
  ASSERT_EQ(relay.api("POST", "/v3/config/paths/add/idle", R"({"source":"publisher"})")->status,
            200);
  EXPECT_EQ(relay.whep("POST", "/idle/whep", offer)->status, 404);

  // A stream WebRTC cannot carry without re-encoding.
  core::Process publisher = relay.publish("old", "mpeg4");
  auto codec = relay.whep("POST", "/old/whep", offer);
  ASSERT_TRUE(codec.ok());
  EXPECT_EQ(codec->status, 400);
  EXPECT_EQ(codec->body.find("v=0"), std::string::npos);
  EXPECT_EQ(relay.readers("old"), 0);

  // Not an offer; a target that is not WHEP.
  EXPECT_EQ(relay.whep("POST", "/old/whep", "hello")->status, 400);
  EXPECT_EQ(relay.whep("POST", "/old/other", offer)->status, 404);
  EXPECT_EQ(relay.sessions(), 0u);
  publisher.kill(SIGTERM);
  (void)publisher.wait();
}

TEST(WhepUnits, OfferCodecAndStreamTrack) {
  const std::string offer =
      "v=0\r\nm=audio 9 UDP/TLS/RTP/SAVPF 111\r\na=rtpmap:111 opus/48000/2\r\n"
      "m=video 9 UDP/TLS/RTP/SAVPF 96 102 106\r\na=rtpmap:96 VP8/90000\r\n"
      "a=rtpmap:102 H264/90000\r\na=fmtp:102 packetization-mode=0;profile-level-id=42e01f\r\n"
      "a=rtpmap:106 H264/90000\r\na=fmtp:106 packetization-mode=1;profile-level-id=640032\r\n"
      "a=rtpmap:108 h264/90000\r\na=fmtp:108 level-asymmetry-allowed=1;packetization-mode=1;"
      "profile-level-id=42e01f\r\n";
  EXPECT_EQ(offerH264Payload(offer), 108);
  EXPECT_EQ(offerH264Payload("v=0\r\nm=video 9 RTP 96\r\na=rtpmap:96 VP8/90000\r\n"), std::nullopt);

  auto track = findH264(
      "v=0\r\ns=-\r\nm=audio 0 RTP/AVP 97\r\na=rtpmap:97 MPEG4-GENERIC/8000\r\n"
      "m=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\n"
      "a=fmtp:96 packetization-mode=1; sprop-parameter-sets=Z0IACpZTBYmI,aMljiA==\r\n");
  ASSERT_TRUE(track);
  EXPECT_EQ(track->track, 1u);
  EXPECT_EQ(track->payloadType, 96);
  EXPECT_FALSE(findH264("v=0\r\nm=video 0 RTP/AVP 96\r\na=rtpmap:96 MP4V-ES/90000\r\n"));

  EXPECT_EQ(keepCandidates("a=candidate:1 1 UDP 1 127.0.0.1 5000 typ host\r\n"
                           "a=candidate:2 1 UDP 1 10.1.2.3 5000 typ host\r\na=mid:0\r\n",
                           {"127.0.0.1"}),
            "a=candidate:1 1 UDP 1 127.0.0.1 5000 typ host\r\na=mid:0\r\n");
}

}  // namespace
}  // namespace zederez::relay

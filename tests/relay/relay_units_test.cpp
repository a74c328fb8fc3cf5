// Rules of the relay's parsers, authentication, hub and control API, without sockets.
#include <gtest/gtest.h>

#include <map>

#include "core/digest.h"
#include "core/encoding.h"
#include "relay/api_server.h"
#include "relay/auth.h"
#include "relay/config.h"
#include "relay/hub.h"
#include "relay/rtsp_message.h"
#include "relay/rtsp_source.h"
#include "relay/sdp.h"
#include "relay/url.h"

namespace zederez::relay {
namespace {

// The configuration text the Zederez writes, with test passwords.
std::string zederezConfig(const std::string& apiPass, const std::string& streamPass) {
  return "logLevel: warn\nwriteQueueSize: 2048\nrtspAddress: 127.0.0.1:18554\n"
         "rtspTransports: [tcp]\nrtmp: no\nhls: no\nsrt: no\nmoq: no\napi: yes\n"
         "apiAddress: 127.0.0.1:19997\nwebrtcAddress: 127.0.0.1:18889\n"
         "webrtcLocalUDPAddress: :18189\nwebrtcLocalTCPAddress: :18189\n"
         "webrtcAdditionalHosts: [127.0.0.1,192.168.1.20]\npaths: {}\n"
         "authMethod: internal\nauthInternalUsers:\n  - user: zederez-api\n    pass: " +
         apiPass +
         "\n    ips: [127.0.0.1]\n    permissions:\n      - action: api\n"
         "  - user: zederez-stream\n    pass: " +
         streamPass +
         "\n    ips: [127.0.0.1]\n    permissions:\n      - action: read\n"
         "      - action: publish\n";
}

TEST(RelayConfig, ReadsWhatTheZederezWrites) {
  std::string api(64, 'a'), stream(64, 'b');
  auto cfg = parseConfig(zederezConfig(api, stream));
  ASSERT_TRUE(cfg.ok()) << cfg.error().text();
  EXPECT_EQ(cfg->logLevel, LogLevel::Warn);
  EXPECT_EQ(cfg->writeQueueSize, 2048u);
  EXPECT_EQ(cfg->rtspAddress.host, "127.0.0.1");
  EXPECT_EQ(cfg->rtspAddress.port, 18554);
  EXPECT_TRUE(cfg->api);
  EXPECT_EQ(cfg->apiAddress.port, 19997);
  EXPECT_TRUE(cfg->paths.empty());
  ASSERT_EQ(cfg->users.size(), 2u);
  EXPECT_EQ(cfg->users[0].user, "zederez-api");
  EXPECT_TRUE(cfg->users[0].pass == api);
  ASSERT_EQ(cfg->users[0].permissions.size(), 1u);
  EXPECT_EQ(cfg->users[0].permissions[0].action, Action::Api);
  ASSERT_EQ(cfg->users[1].permissions.size(), 2u);
  EXPECT_EQ(cfg->users[1].permissions[1].action, Action::Publish);
  ASSERT_EQ(cfg->users[1].ips.size(), 1u);
  EXPECT_TRUE(cidrContains(cfg->users[1].ips[0], "127.0.0.1"));
  EXPECT_FALSE(cidrContains(cfg->users[1].ips[0], "127.0.0.2"));
}

TEST(RelayConfig, RejectsValuesItCannotHonour) {
  const std::vector<std::string> bad = {
      "rtspTransports: [udp]\n",
      "rtspAddress: 127.0.0.1\n",
      "rtspAddress: 127.0.0.1:70000\n",
      "apiAddress: nowhere:80\n",
      "logLevel: loud\n",
      "authMethod: http\n",
      "authInternalUsers:\n  - user: a\n    ips: [300.1.1.1]\n",
      "authInternalUsers:\n  - user: a\n    permissions:\n      - action: fly\n",
      "rtspEncryption: strict\n",  // without key and certificate
      "paths:\n  \"a/b\": {}\n",
      "paths:\n  cam:\n    source: http://x/\n",
      "[1, 2",
  };
  for (const auto& text : bad) EXPECT_FALSE(parseConfig(text).ok()) << text;
  // Keys it does not know are ignored.
  EXPECT_TRUE(parseConfig("someFutureKey: {a: 1}\nwebrtcICEServers2: []\n").ok());
}

TEST(RelayConfig, CidrBlocks) {
  struct Case {
    const char* block;
    const char* ip;
    bool in;
  };
  const Case cases[] = {
      {"10.0.0.0/8", "10.200.1.1", true},    {"10.0.0.0/8", "11.0.0.1", false},
      {"172.16.0.0/12", "172.31.9.9", true}, {"172.16.0.0/12", "172.32.0.1", false},
      {"0.0.0.0/0", "8.8.8.8", true},        {"::1", "::1", true},
      {"::1", "127.0.0.1", false},           {"127.0.0.1", "not an ip", false},
  };
  for (const Case& c : cases) {
    auto block = parseCidr(c.block);
    ASSERT_TRUE(block) << c.block;
    EXPECT_EQ(cidrContains(*block, c.ip), c.in) << c.block << " " << c.ip;
  }
  for (const char* bad : {"10.0.0.0/33", "10.0.0.0/", "::/129", "1.2.3", "10.0.0.0/x"}) {
    EXPECT_FALSE(parseCidr(bad)) << bad;
  }
}

TEST(RelayUrl, ParsesCameraAddresses) {
  auto u = parseUrl("rtsps://us%40er:p%3Ass@cam.local:7322/live/ch0?x=1");
  ASSERT_TRUE(u.ok());
  EXPECT_EQ(u->scheme, "rtsps");
  EXPECT_EQ(u->user, "us@er");
  EXPECT_TRUE(u->pass == "p:ss");
  EXPECT_EQ(u->host, "cam.local");
  EXPECT_EQ(u->port, 7322);
  EXPECT_EQ(u->withoutUserInfo(), "rtsps://cam.local:7322/live/ch0?x=1");
  auto v6 = parseUrl("rtsp://[::1]/a");
  ASSERT_TRUE(v6.ok());
  EXPECT_EQ(v6->host, "::1");
  EXPECT_EQ(v6->port, 554);
  for (const char* bad : {"http://x/", "rtsp://", "rtsp://:5/a", "rtsp://h:0/", "rtsp://h:99999/",
                          "rtsp://h/a#frag", "rtsp://u:%zz@h/", "rtsp://h/a b"}) {
    EXPECT_FALSE(parseUrl(bad).ok()) << bad;
  }
  EXPECT_EQ(splitTarget("rtsp://127.0.0.1:1/cam/trackID=1?x").path, "cam");
  EXPECT_EQ(splitTarget("rtsp://127.0.0.1:1/cam/trackID=1?x").rest, "trackID=1");
  EXPECT_EQ(splitTarget("/cam/").path, "cam");
  EXPECT_EQ(splitTarget("rtsp://127.0.0.1:1").path, "");
}

class RelayAuth : public ::testing::Test {
 protected:
  RelayAuth() : auth_(makeUsers()) {}
  static std::vector<User> makeUsers() {
    User stream{"zederez-stream",
                "s3cret",
                {*parseCidr("127.0.0.1")},
                {{Action::Read, ""}, {Action::Publish, ""}}};
    User api{"zederez-api", "apipw", {*parseCidr("127.0.0.1")}, {{Action::Api, ""}}};
    User one{"viewer", "v", {}, {{Action::Read, "cam1"}}};
    return {stream, api, one};
  }
  static std::string basic(const std::string& user, const std::string& pass) {
    return "Basic " + core::base64Encode(user + ":" + pass);
  }
  Authenticator auth_;
};

TEST_F(RelayAuth, BasicChecksPasswordAddressAndPermission) {
  struct Case {
    std::string authorization;
    std::string ip;
    Action action;
    std::string path;
    bool allowed;
  };
  const Case cases[] = {
      {basic("zederez-stream", "s3cret"), "127.0.0.1", Action::Read, "cam", true},
      {basic("zederez-stream", "s3cret"), "127.0.0.1", Action::Publish, "cam", true},
      {basic("zederez-stream", "s3cret"), "127.0.0.1", Action::Api, "", false},
      {basic("zederez-stream", "s3cre"), "127.0.0.1", Action::Read, "cam", false},
      {basic("zederez-stream", "s3cretX"), "127.0.0.1", Action::Read, "cam", false},
      {basic("zederez-stream", "s3cret"), "10.0.0.5", Action::Read, "cam", false},
      {basic("zederez-stream", "apipw"), "127.0.0.1", Action::Read, "cam", false},
      {basic("zederez-api", "apipw"), "127.0.0.1", Action::Api, "", true},
      {basic("zederez-api", "apipw"), "127.0.0.1", Action::Read, "cam", false},
      {basic("viewer", "v"), "192.168.1.4", Action::Read, "cam1", true},
      {basic("viewer", "v"), "192.168.1.4", Action::Read, "cam2", false},
      {basic("nobody", ""), "127.0.0.1", Action::Read, "cam", false},
      {"", "127.0.0.1", Action::Read, "cam", false},
      {"Basic !!!!", "127.0.0.1", Action::Read, "cam", false},
      {"Basic " + core::base64Encode("no-colon"), "127.0.0.1", Action::Read, "cam", false},
      {"Bearer abc", "127.0.0.1", Action::Read, "cam", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(
        auth_.allow({"DESCRIBE", "rtsp://h/cam", c.authorization}, "n0nce", c.ip, c.action, c.path),
        c.allowed)
        << static_cast<int>(c.action) << " " << c.path << " from " << c.ip;
  }
}

TEST_F(RelayAuth, DigestAnswersAreVerified) {
  const std::string nonce = "abc123";
  const std::string uri = "rtsp://127.0.0.1:8554/cam";
  auto challenge = challenges(nonce);
  auto answer = [&](const std::string& pass, const std::string& method, const std::string& u) {
    return answerChallenge(challenge, "zederez-stream", pass, method, u, 1);
  };
  std::string good = answer("s3cret", "DESCRIBE", uri);
  ASSERT_EQ(good.rfind("Digest ", 0), 0u);  // Digest is preferred over Basic
  EXPECT_TRUE(auth_.allow({"DESCRIBE", uri, good}, nonce, "127.0.0.1", Action::Read, "cam"));
  // Wrong password, stale nonce, another method or address, a forbidden peer.
  EXPECT_FALSE(auth_.allow({"DESCRIBE", uri, answer("wrong", "DESCRIBE", uri)}, nonce, "127.0.0.1",
                           Action::Read, "cam"));
  EXPECT_FALSE(
      auth_.allow({"DESCRIBE", uri, good}, "othernonce", "127.0.0.1", Action::Read, "cam"));
  EXPECT_FALSE(auth_.allow({"SETUP", uri, good}, nonce, "127.0.0.1", Action::Read, "cam"));
  EXPECT_FALSE(
      auth_.allow({"DESCRIBE", uri + "/x", good}, nonce, "127.0.0.1", Action::Read, "cam"));
  EXPECT_FALSE(auth_.allow({"DESCRIBE", uri, good}, nonce, "10.1.1.1", Action::Read, "cam"));
  EXPECT_FALSE(auth_.allow({"DESCRIBE", uri, good}, "", "127.0.0.1", Action::Read, "cam"));

  // The client side with qop=auth, as cameras often ask.
  std::string qopAnswer = answerChallenge(
      {"Digest realm=\"relay\", nonce=\"" + nonce + "\", qop=\"auth,auth-int\", algorithm=MD5"},
      "zederez-stream", "s3cret", "DESCRIBE", uri, 1);
  EXPECT_NE(qopAnswer.find("nc=00000001"), std::string::npos);
  EXPECT_TRUE(auth_.allow({"DESCRIBE", uri, qopAnswer}, nonce, "127.0.0.1", Action::Read, "cam"));
  // Only Basic offered: Basic is answered; nothing usable: nothing.
  EXPECT_EQ(answerChallenge({"Basic realm=\"x\""}, "u", "p", "DESCRIBE", uri, 1),
            "Basic " + core::base64Encode("u:p"));
  EXPECT_EQ(answerChallenge({"Digest realm=\"x\", nonce=\"n\", algorithm=SHA-512-256"}, "u", "p",
                            "DESCRIBE", uri, 1),
            "");
}

TEST(RelayCrypto, FingerprintsMatchInEitherCase) {
  std::string der = "certificate bytes";
  std::string pin = core::sha256Hex(der);
  std::string upper = pin;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_TRUE(fingerprintMatches(der, pin));
  EXPECT_TRUE(fingerprintMatches(der, upper));
  EXPECT_FALSE(fingerprintMatches(der + "x", pin));
}

TEST(RelayRtspParser, SplitsMessagesAndFramesAtAnyByte) {
  std::string sdp = "v=0\r\nm=video 0 RTP/AVP 96\r\n";
  std::string wire =
      "ANNOUNCE rtsp://h/cam RTSP/1.0\r\nCSeq: 2\r\nContent-Type: application/sdp\r\n"
      "Content-Length: " +
      std::to_string(sdp.size()) + "\r\n\r\n" + sdp;
  std::string payload(300, 'x');
  payload[0] = '$';  // a payload byte that looks like a frame start
  auto h = frameHeader(3, payload.size());
  wire += std::string(h.begin(), h.end()) + payload;
  wire +=
      "RTSP/1.0 401 Unauthorized\r\nCSeq: 3\r\nWWW-Authenticate: Basic realm=\"a\"\r\n"
      "WWW-Authenticate: Digest realm=\"a\", nonce=\"b\"\r\n\r\n";
  for (size_t step : {size_t(1), size_t(2), size_t(7), wire.size()}) {
    RtspParser p;
    std::vector<RtspParser::Kind> kinds;
    for (size_t i = 0; i < wire.size(); i += step) {
      p.feed(std::string_view(wire).substr(i, step));
      for (auto k = p.next(); k != RtspParser::Kind::NeedMore; k = p.next()) {
        ASSERT_NE(k, RtspParser::Kind::Error) << p.error();
        kinds.push_back(k);
        if (k == RtspParser::Kind::Frame) {
          EXPECT_EQ(p.frame().channel, 3);
          EXPECT_EQ(*p.frame().data, payload);
        } else if (p.message().response) {
          EXPECT_EQ(p.message().status, 401);
          EXPECT_EQ(p.message().headers_named("www-authenticate").size(), 2u);
        } else {
          EXPECT_EQ(p.message().method, "ANNOUNCE");
          EXPECT_EQ(p.message().header("cseq"), "2");
          EXPECT_EQ(p.message().body, sdp);
        }
      }
    }
    EXPECT_EQ(kinds,
              (std::vector<RtspParser::Kind>{RtspParser::Kind::Message, RtspParser::Kind::Frame,
                                             RtspParser::Kind::Message}))
        << "step " << step;
  }
}

TEST(RelayRtspParser, RejectsMalformedAndOversizedInput) {
  const std::vector<std::string> bad = {
      "GET / HTTP/1.1\r\n\r\n",
      "OPTIONS * RTSP/1.0\r\nNoColon\r\n\r\n",
      "OPTIONS * RTSP/1.0\r\nCSeq: 1\r\nContent-Length: -1\r\n\r\n",
      "OPTIONS * RTSP/1.0\r\nContent-Length: 9999999\r\n\r\n",
      "OPTIONS * RTSP/1.0\r\nA: b\x01"
      "c\r\n\r\n",
      "lowercase * RTSP/1.0\r\n\r\n",
      "RTSP/1.0 2x0 OK\r\n\r\n",
      std::string("OPTIONS * RTSP/1.0\r\nX: ") + std::string(kMaxHeadBytes, 'a') + "\r\n\r\n",
  };
  for (const auto& text : bad) {
    RtspParser p;
    p.feed(text);
    EXPECT_EQ(p.next(), RtspParser::Kind::Error) << text.substr(0, 60);
  }
  // A head that never ends is refused once it passes the bound, not buffered forever.
  RtspParser p;
  p.feed("OPTIONS * RTSP/1.0\r\n");
  std::string filler = "X-Pad: " + std::string(1000, 'a') + "\r\n";
  RtspParser::Kind k = RtspParser::Kind::NeedMore;
  for (int i = 0; i < 20 && k == RtspParser::Kind::NeedMore; ++i) {
    p.feed(filler);
    k = p.next();
  }
  EXPECT_EQ(k, RtspParser::Kind::Error);
}

TEST(RelaySdp, ServesOwnControlsAndResolvesCameraControls) {
  std::string text =
      "v=0\r\no=- 0 0 IN IP4 127.0.0.1\r\ns=cam\r\na=control:rtsp://cam/live\r\n"
      "m=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\na=control:streamid=0\r\n"
      "m=audio 0 RTP/AVP 97\r\na=rtpmap:97 MPEG4-GENERIC/8000\r\na=control:streamid=1\r\n";
  auto sdp = parseSdp(text);
  ASSERT_TRUE(sdp.ok()) << sdp.error().text();
  ASSERT_EQ(sdp->media.size(), 2u);
  EXPECT_EQ(sdp->controls[1], "streamid=1");
  EXPECT_EQ(sdp->sessionControl, "rtsp://cam/live");
  std::string served = serveSdp(*sdp);
  EXPECT_EQ(served.find("streamid"), std::string::npos);
  EXPECT_NE(served.find("a=rtpmap:96 H264/90000\r\na=control:trackID=0\r\n"), std::string::npos);
  EXPECT_NE(served.find("a=control:trackID=1\r\n"), std::string::npos);
  EXPECT_NE(served.find("s=cam\r\na=control:*\r\n"), std::string::npos);

  EXPECT_EQ(resolveControl("rtsp://c:1/live/", "track1"), "rtsp://c:1/live/track1");
  EXPECT_EQ(resolveControl("rtsp://c:1/live", "track1"), "rtsp://c:1/live/track1");
  EXPECT_EQ(resolveControl("rtsp://c:1/live", "rtsp://d/x"), "rtsp://d/x");
  EXPECT_EQ(resolveControl("rtsp://c:1/live/", "*"), "rtsp://c:1/live/");
  EXPECT_EQ(resolveControl("rtsp://c:1/live/", "/other"), "rtsp://c:1/other");
  for (const char* bad : {"", "v=0\r\ns=no media\r\n", "x=1\r\nm=video 0 RTP/AVP 96\r\n",
                          "v=0\r\nbroken\r\nm=video 0 RTP/AVP 96\r\n"}) {
    EXPECT_FALSE(parseSdp(bad).ok()) << bad;
  }
}

// A source the test drives by hand.
struct FakeSource : Source {
  explicit FakeSource(SourceEvents e, int* live) : events(std::move(e)), live(live) { ++*live; }
  ~FakeSource() override { --*live; }
  SourceEvents events;
  int* live;
};

struct FakeReader : Reader {
  void streamReady(std::shared_ptr<Stream> s) override { ready = std::move(s); }
  void streamGone() override { ++gone; }
  void packet(const Packet& p) override { got.push_back(*p.data); }
  std::shared_ptr<Stream> ready;
  int gone = 0;
  std::vector<std::string> got;
};

struct FakePublisher : Publisher {
  void kicked() override { ++kicks; }
  int kicks = 0;
};

class RelayHub : public ::testing::Test {
 protected:
  RelayHub()
      : hub_([this](const std::string& path, const PathConf&, SourceEvents ev) {
          auto s = std::make_unique<FakeSource>(std::move(ev), &live_);
          sources_[path] = s.get();
          return s;
        }) {}
  static PathConf camera(bool onDemand) {
    PathConf c;
    c.source = "rtsp://u:p@127.0.0.1:9/cam";
    c.sourceOnDemand = onDemand;
    return c;
  }
  static Packet pkt(const std::string& s) {
    return Packet{0, false, std::make_shared<const std::string>(s)};
  }
  int live_ = 0;
  std::map<std::string, FakeSource*> sources_;
  Hub hub_;
};

TEST_F(RelayHub, OnDemandSourceRunsOnlyWhileSomeoneReads) {
  ASSERT_TRUE(hub_.addPath("preview_1", camera(true)).ok());
  EXPECT_EQ(live_, 0);  // nobody reads yet: no camera connection
  FakeReader a, b;
  std::shared_ptr<Stream> s;
  EXPECT_EQ(hub_.addReader("preview_1", &a, &s), Hub::Lookup::Pending);
  EXPECT_EQ(live_, 1);
  EXPECT_EQ(hub_.addReader("preview_1", &b, &s), Hub::Lookup::Pending);
  EXPECT_EQ(live_, 1);  // one connection for every reader
  sources_["preview_1"]->events.ready(Description{"v=0", 1});
  ASSERT_TRUE(a.ready && b.ready);
  a.ready->subscribe(&a);
  sources_["preview_1"]->events.packet(pkt("p1"));
  EXPECT_EQ(a.got, std::vector<std::string>{"p1"});
  EXPECT_TRUE(b.got.empty());  // registered, not playing
  hub_.removeReader("preview_1", &a);
  EXPECT_EQ(live_, 1);
  hub_.removeReader("preview_1", &b);
  EXPECT_EQ(live_, 0);  // the last reader left: connection closed
  EXPECT_EQ(hub_.list()[0].ready, false);
  EXPECT_EQ(hub_.addReader("preview_1", &a, &s), Hub::Lookup::Pending);
  EXPECT_EQ(live_, 1);
}

TEST_F(RelayHub, LostCameraEndsReadersAndDeleteStopsEverything) {
  ASSERT_TRUE(hub_.addPath("cam", camera(false)).ok());
  EXPECT_EQ(live_, 1);  // pulled at once
  FakeReader r;
  std::shared_ptr<Stream> s;
  EXPECT_EQ(hub_.addReader("cam", &r, &s), Hub::Lookup::NoStream);  // never a hang
  sources_["cam"]->events.ready(Description{"v=0", 1});
  EXPECT_EQ(hub_.addReader("cam", &r, &s), Hub::Lookup::Ready);
  sources_["cam"]->events.lost();
  EXPECT_EQ(r.gone, 1);
  EXPECT_EQ(live_, 1);  // the source keeps retrying
  sources_["cam"]->events.ready(Description{"v=0", 1});
  EXPECT_EQ(hub_.addReader("cam", &r, &s), Hub::Lookup::Ready);
  EXPECT_TRUE(hub_.deletePath("cam"));
  EXPECT_EQ(r.gone, 2);
  EXPECT_EQ(live_, 0);
  EXPECT_FALSE(hub_.deletePath("cam"));
  EXPECT_EQ(hub_.addReader("cam", &r, &s), Hub::Lookup::NotFound);
}

TEST_F(RelayHub, OnePublisherAtATime) {
  PathConf pub;
  ASSERT_TRUE(hub_.addPath("mock", pub).ok());
  EXPECT_TRUE(core::is(hub_.addPath("mock", pub), Hub::kPathExists()));
  FakePublisher p1, p2;
  FakeReader r;
  std::shared_ptr<Stream> s;
  EXPECT_EQ(hub_.addReader("mock", &r, &s), Hub::Lookup::NoStream);
  auto s1 = hub_.startPublishing("mock", &p1, Description{"v=0", 1});
  ASSERT_TRUE(s1.ok());
  ASSERT_EQ(hub_.addReader("mock", &r, &s), Hub::Lookup::Ready);
  s->subscribe(&r);
  (*s1)->write(pkt("a"));
  auto s2 = hub_.startPublishing("mock", &p2, Description{"v=0", 1});
  ASSERT_TRUE(s2.ok());
  EXPECT_EQ(p1.kicks, 1);
  EXPECT_EQ(r.gone, 1);      // readers of the old stream are told
  (*s1)->write(pkt("old"));  // a kicked publisher's packets go nowhere
  EXPECT_EQ(r.got, std::vector<std::string>{"a"});
  hub_.stopPublishing("mock", &p1);  // a stale stop does not end the new stream
  EXPECT_TRUE(hub_.list()[0].ready);
  hub_.stopPublishing("mock", &p2);
  EXPECT_FALSE(hub_.list()[0].ready);
  EXPECT_TRUE(core::is(hub_.startPublishing("none", &p1, {}).error(), Hub::kNoPath()));
  ASSERT_TRUE(hub_.addPath("cam", camera(false)).ok());
  EXPECT_TRUE(core::is(hub_.startPublishing("cam", &p1, {}).error(), Hub::kNotPublisherPath()));
}

class RelayApi : public ::testing::Test {
 protected:
  RelayApi()
      : hub_([](const std::string&, const PathConf&, SourceEvents) {
          return std::make_unique<Source>();
        }) {}
  Hub hub_;
};

TEST_F(RelayApi, AddGetListDelete) {
  const std::string pin(64, 'A');
  auto r = handleApi(hub_, "POST", "/v3/config/paths/add/cam1",
                     R"({"source":"rtsps://admin:hunter2@10.0.0.9/live","rtspTransport":"tcp",)"
                     R"("sourceFingerprint":")" +
                         pin + R"("})");
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(handleApi(hub_, "POST", "/v3/config/paths/add/mock",
                      R"({"source":"publisher","rtspTransport":"tcp"})")
                .status,
            200);
  EXPECT_EQ(handleApi(hub_, "POST", "/v3/config/paths/add/preview_0f8fad5b-d9cb-469f",
                      R"({"source":"rtsp://c/x","rtspTransport":"tcp","sourceOnDemand":true})")
                .status,
            200);
  auto got = handleApi(hub_, "GET", "/v3/config/paths/get/cam1", "null");
  EXPECT_EQ(got.status, 200);
  EXPECT_NE(got.body.find(pin), std::string::npos);
  EXPECT_EQ(got.body.find("hunter2"), std::string::npos);  // the camera password is not shown
  auto list = handleApi(hub_, "GET", "/v3/paths/list", "null");
  EXPECT_EQ(list.status, 200);
  EXPECT_NE(list.body.find("\"itemCount\":3"), std::string::npos);
  EXPECT_NE(list.body.find("\"ready\":false"), std::string::npos);
  EXPECT_EQ(handleApi(hub_, "DELETE", "/v3/config/paths/delete/cam1", "null").status, 200);
  EXPECT_EQ(handleApi(hub_, "GET", "/v3/config/paths/get/cam1", "null").status, 404);
  EXPECT_EQ(handleApi(hub_, "DELETE", "/v3/config/paths/delete/cam1", "null").status, 404);
  EXPECT_EQ(handleApi(hub_, "GET", "/v3/nothing", "").status, 404);
  EXPECT_EQ(
      handleApi(hub_, "POST", "/v3/config/paths/add/mock", R"({"source":"publisher"})").status,
      400);  // already exists
}

TEST_F(RelayApi, BadBodiesAre400) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"cam", "null"},
      {"cam", "not json"},
      {"cam", "[]"},
      {"cam", "{}"},
      {"cam", R"({"source":5})"},
      {"cam", R"({"source":"publisher","sourceOnDemand":"yes"})"},
      {"cam", R"({"source":"publisher","unknownKey":1})"},
      {"cam", R"({"source":"publisher","rtspTransport":"udp"})"},
      {"cam", R"({"source":"publisher","sourceOnDemand":true})"},
      {"cam", R"({"source":"http://cam/video"})"},
      {"cam", R"({"source":"rtsp://"})"},
      {"cam", R"({"source":"rtsp://c/x","sourceFingerprint":"ab"})"},
      {"cam", R"({"source":"rtsps://c/x","sourceFingerprint":")" + std::string(64, 'g') + "\"}"},
      {"cam", R"({"source":"rtsp://c/x","sourceFingerprint":")" + std::string(64, 'a') + "\"}"},
      {"a%2Fb", R"({"source":"publisher"})"},
      {"", R"({"source":"publisher"})"},
      {"..", R"({"source":"publisher"})"},
  };
  for (const auto& [name, body] : cases) {
    auto r = handleApi(hub_, "POST", "/v3/config/paths/add/" + name, body);
    EXPECT_EQ(r.status, 400) << name << " " << body;
  }
  EXPECT_TRUE(hub_.list().empty());
}

}  // namespace
}  // namespace zederez::relay

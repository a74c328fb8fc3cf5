// SOAP exchanges and profile resolution against test servers and fake-onvif on test hosts (network
// namespaces: a private LAN peer, which the destination guard lets through, unlike loopback).
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <chrono>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "core/files.h"
#include "core/http.h"
#include "core/text.h"
#include "diagnostics/diagnostics.h"
#include "media/input_source.h"
#include "media/onvif.h"
#include "onvif_fake.h"
#include "support/netns.h"
#include "support/ports.h"
#include "support/temp_dir.h"
#include "support/test_server.h"

namespace zederez::media {
namespace {

using namespace std::chrono_literals;

// The text between `open` and `close` in `s` ("" when missing).
std::string between(const std::string& s, const std::string& open, const std::string& close) {
  size_t a = s.find(open);
  if (a == std::string::npos) return "";
  // The search for close starts behind open, so a short "</" finds the end of this very element:
  // <wsse:Username>admin</wsse:Username> gives admin.
  a += open.size();
  size_t b = s.find(close, a);
  return b == std::string::npos ? "" : s.substr(a, b - a);
}

std::string b64decode(const std::string& s) {
  std::string out(s.size(), '\0');
  int n =
      EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                      reinterpret_cast<const unsigned char*>(s.data()), static_cast<int>(s.size()));
  if (n < 0) return "";
  // EVP_DecodeBlock counts padding as decoded zero bytes and returns a multiple of 3. "QQ==" comes
  // back as 3 bytes, of which two are dropped, leaving 1. Empty input gives 0 and an empty string.
  size_t len = static_cast<size_t>(n) - (s.ends_with("==") ? 2 : s.ends_with("=") ? 1 : 0);
  out.resize(len);
  return out;
}

std::string sha1b64(const std::string& in) {
  unsigned char md[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(in.data()), in.size(), md);
  // A SHA-1 digest of 20 bytes makes 28 Base64 characters. EVP_EncodeBlock also writes a closing
  // NUL, which lands on the string's own terminator.
  std::string out(28, '\0');
  EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), md, sizeof md);
  return out;
}

// A test server listening on `host`.
std::unique_ptr<test::TestServer> serveOn(const test::TestHost& host, test::TestHandler handler) {
  std::unique_ptr<test::TestServer> server;
  // A socket belongs to the namespace in which it was created, so the server must be built inside
  // the host. It goes on listening there after inside returns, and the test can use the object
  // from outside.
  host.inside([&] {
    server = std::make_unique<test::TestServer>(test::TestServerOptions{.address = host.address()},
                                                std::move(handler));
  });
  return server;
}

// An envelope without a fault, which is enough for soap to accept the answer and return it as it
// stands.
const char* kOkAnswer =
    "<env:Envelope xmlns:env=\"http://www.w3.org/2003/05/soap-envelope\"><env:Body><ok/>"
    "</env:Body></env:Envelope>";

TEST(Soap, SendsTheEnvelopeWithAVerifiableDigest) {
  ZEDEREZ_NEED_TEST_HOST(host);
  auto served = serveOn(
      *host, [](const test::TestRequest&) { return test::TestResponse{.body = kOkAnswer}; });
  test::TestServer& server = *served;
  auto ctx = core::Context::background();
  const std::string action = "http://www.onvif.org/ver10/media/wsdl/GetProfiles";
  auto before = std::chrono::system_clock::now();
  // Two requests with the same credentials, so that their nonces can be compared at the end.
  for (int i = 0; i < 2; ++i) {
    auto r =
        soap(ctx, server.url() + "/onvif/media", "admin", "s3cret", action, "<trt:GetProfiles/>");
    ASSERT_TRUE(r.ok()) << r.error().text();
    EXPECT_EQ(*r, kOkAnswer);
  }
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 2u);
  std::vector<std::string> nonces;
  for (const auto& req : reqs) {
    EXPECT_EQ(req.method, "POST");
    EXPECT_EQ(req.target, "/onvif/media");
    EXPECT_EQ(req.header("Content-Type"),
              "application/soap+xml; charset=utf-8; action=\"" + action + "\"");
    EXPECT_EQ(between(req.body, "<wsse:Username>", "</"), "admin");
    std::string nonce = b64decode(between(req.body, "#Base64Binary\">", "</"));
    std::string created = between(req.body, "<wsu:Created>", "</");
    std::string digest = between(req.body, "#PasswordDigest\">", "</");
    EXPECT_EQ(nonce.size(), 24u);
    // The digest is Base64 of SHA-1 over the raw nonce bytes, the Created text and the password,
    // in that order. The nonce has to be decoded first; hashing its Base64 text would give another
    // value.
    EXPECT_EQ(digest, sha1b64(nonce + created + "s3cret"));
    auto at = core::parseRFC3339(created);
    ASSERT_TRUE(at.ok()) << created;
    EXPECT_TRUE(created.ends_with("Z")) << created;
    // The second of slack on either side allows for a timestamp less precise than the clock it is
    // compared with.
    EXPECT_GE(*at, before - 1s);
    EXPECT_LE(*at, std::chrono::system_clock::now() + 1s);
    EXPECT_NE(req.body.find("<s:Body><trt:GetProfiles/></s:Body>"), std::string::npos);
    EXPECT_EQ(req.body.find("s3cret"), std::string::npos) << "password sent in the clear";
    nonces.push_back(nonce);
  }
  EXPECT_NE(nonces[0], nonces[1]);
}

TEST(Soap, RefusesFailedAnswers) {
  ZEDEREZ_NEED_TEST_HOST(host);
  // Exists only as the target of the redirect case; any request that arrives here means the
  // redirect was followed.
  auto elsewhereServed = serveOn(
      *host, [](const test::TestRequest&) { return test::TestResponse{.body = kOkAnswer}; });
  test::TestServer& elsewhere = *elsewhereServed;
  const std::string fault =
      "<env:Envelope xmlns:env=\"http://www.w3.org/2003/05/soap-envelope\"><env:Body><env:Fault>"
      "<env:Code><env:Value>env:Sender</env:Value></env:Code></env:Fault></env:Body>"
      "</env:Envelope>";
  struct Case {
    const char* what;
    test::TestResponse resp;
    core::Error want;
    // Compared with the whole message when set; empty means that only the kind of error is
    // checked.
    std::string text;
  };
  // The first two cases carry the same fault body. With status 200 the fault decides and the call
  // counts as rejected; with 401 the status decides. A 307 has an error of its own, while a 300
  // without a location is treated like any other failed status.
  std::vector<Case> cases = {
      {"200 holding a fault", {.body = fault}, kONVIFRejected, kONVIFRejected.text()},
      {"401",
       {.status = 401, .body = fault},
       kONVIFServiceFailed,
       "ONVIF authentication or service failed (401); try manual RTSP"},
      {"500",
       {.status = 500},
       kONVIFServiceFailed,
       "ONVIF authentication or service failed (500); try manual RTSP"},
      {"300 without a location",
       {.status = 300},
       kONVIFServiceFailed,
       "ONVIF authentication or service failed (300); try manual RTSP"},
      {"redirect",
       {.status = 307, .headers = {{"Location", elsewhere.url() + "/onvif"}}},
       kONVIFRedirect,
       "camera redirects are not followed"},
      {"connection closed",
       {.closeWithoutAnswer = true},
       kONVIFUnreachable,
       "ONVIF service unreachable"},
      {"over 2 MiB", {.body = std::string(kSOAPAnswerLimit + 1, 'x')}, core::kHttpBodyTooLarge, ""},
  };
  for (Case& c : cases) {
    // A new server for each case; its handler refers to c, and the server is gone before the loop
    // moves on to the next case.
    auto server = serveOn(*host, [&](const test::TestRequest&) { return c.resp; });
    auto r = soap(core::Context::background(), server->url() + "/onvif/device_service", "u", "p",
                  "urn:action", "<x/>");
    ASSERT_FALSE(r.ok()) << c.what;
    EXPECT_TRUE(core::is(r.error(), c.want)) << c.what << ": " << r.error().text();
    if (!c.text.empty()) {
      EXPECT_EQ(r.error().text(), c.text) << c.what;
    }
    // For this kind of error the status code must also be readable as a number from the error, not
    // just appear in its text.
    if (c.want.sameAs(kONVIFServiceFailed)) {
      const ONVIFStatus* st = core::as<ONVIFStatus>(r.error());
      ASSERT_NE(st, nullptr) << c.what;
      EXPECT_EQ(st->status, c.resp.status) << c.what;
    }
  }
  EXPECT_TRUE(elsewhere.requests().empty()) << "a redirect was followed";
}

TEST(Soap, ReadsAnAnswerOfExactlyTheLimit) {
  ZEDEREZ_NEED_TEST_HOST(host);
  std::string big = std::string(kOkAnswer);
  // Pads the envelope with trailing spaces to exactly kSOAPAnswerLimit bytes. Together with the
  // refused answer that is one byte longer, this pins the limit from both sides.
  big += std::string(kSOAPAnswerLimit - big.size(), ' ');
  auto server =
      serveOn(*host, [&](const test::TestRequest&) { return test::TestResponse{.body = big}; });
  auto r = soap(core::Context::background(), server->url(), "", "", "urn:a", "<x/>");
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(r->size(), kSOAPAnswerLimit);
}

TEST(Soap, WithoutUserSendsNoSecurityHeader) {
  ZEDEREZ_NEED_TEST_HOST(host);
  auto server = serveOn(
      *host, [](const test::TestRequest&) { return test::TestResponse{.body = kOkAnswer}; });
  // A password is given but no user. The user name alone decides, so the header element is sent
  // empty and the password is not used.
  ASSERT_TRUE(soap(core::Context::background(), server->url(), "", "pw", "urn:a", "<x/>").ok());
  auto reqs = server->requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_NE(reqs[0].body.find("<s:Header></s:Header>"), std::string::npos);
  EXPECT_EQ(reqs[0].body.find("Security"), std::string::npos);
}

TEST(Soap, UnreachableAndCancelled) {
  ZEDEREZ_NEED_TEST_HOST(host);
  std::string closed;
  {
    // Takes a real address and port on the host and then shuts the server down. The host itself
    // still answers, but nothing listens on that port any more.
    auto gone = serveOn(*host, [](const test::TestRequest&) { return test::TestResponse{}; });
    closed = gone->url();
  }
  auto r = soap(core::Context::background(), closed + "/", "", "", "urn:a", "<x/>");
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(core::is(r.error(), kONVIFUnreachable)) << r.error().text();

  auto slow = serveOn(*host, [](const test::TestRequest&) {
    // The answer would take 5 s while the context allows 200 ms, so the deadline ends the call
    // first. It must be reported as such and not as an unreachable service.
    return test::TestResponse{.body = kOkAnswer, .delay = std::chrono::milliseconds(5000)};
  });
  auto [ctx, cancel] = core::withTimeout(core::Context::background(), 200ms);
  auto s = soap(ctx, slow->url(), "", "", "urn:a", "<x/>");
  ASSERT_FALSE(s.ok());
  EXPECT_TRUE(core::is(s.error(), core::kDeadlineExceeded)) << s.error().text();
}

// A configure naming an ONVIF service on this computer must not make the Zederez post to it.
TEST(Soap, ThisComputerLinkLocalAndMulticastAreRefusedAndReceiveNothing) {
  ZEDEREZ_NEED_TEST_HOST(host);
  auto answer = [](const test::TestRequest&) { return test::TestResponse{.body = kOkAnswer}; };
  test::TestServer loopback(answer);
  // Our own end of the link to the test host: one of this computer's addresses.
  test::TestServer own(test::TestServerOptions{.address = host->localAddress()}, answer);
  // Used for addresses that have no server in this test. The error must say that the destination
  // is blocked; an attempt to connect would end in a different error.
  const std::string port = std::to_string(test::freePort());
  // Covers loopback as an address and as a name, this computer's own end of the link, IPv6
  // loopback, link-local in both families, multicast and the unspecified address. The first three
  // lead to running servers, so a request that slipped through would be answered.
  for (const std::string& endpoint :
       {loopback.url(), "http://localhost:" + std::to_string(loopback.port()), own.url(),
        "http://[::1]:" + port, "http://169.254.10.20:" + port, "http://[fe80::1]:" + port,
        "http://224.0.0.251:" + port, "http://0.0.0.0:" + port}) {
    auto r = soap(core::Context::background(), endpoint + "/onvif/device_service", "admin", "pw",
                  "urn:a", "<x/>");
    ASSERT_FALSE(r.ok()) << endpoint;
    EXPECT_TRUE(core::is(r.error(), diagnostics::kCameraDestinationBlocked))
        << endpoint << ": " << r.error().text();
  }
  // Counts connections and not requests, so opening a connection without sending anything would
  // fail the test too.
  EXPECT_EQ(loopback.connections(), 0u);
  EXPECT_EQ(own.connections(), 0u);

  // The whole resolution stops at the first request.
  auto r =
      resolveONVIFProfile(core::Context::background(), loopback.url() + "/onvif/device_service",
                          "admin", "pw", "efficient");
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(core::is(r.error(), diagnostics::kCameraDestinationBlocked)) << r.error().text();
  EXPECT_EQ(loopback.connections(), 0u);
}

// A scripted camera on a test server of `host`: answers by the action named in the Content-Type.
struct ScriptedCamera {
  explicit ScriptedCamera(const test::TestHost& host)
      : owned(serveOn(host,
                      [this](const test::TestRequest& req) {
                        std::string ct = req.header("Content-Type");
                        for (const auto& [suffix, body] : answers) {
                          // The slash in front and the quote behind make the suffix match the
                          // whole last part of the action, not a piece of a longer name.
                          if (ct.find("/" + suffix + "\"") != std::string::npos) {
                            return test::TestResponse{.body = body};
                          }
                        }
                        // An action without a script fails with a status, so a test expecting
                        // another kind of error notices the stray request.
                        return test::TestResponse{.status = 404};
                      })),
        server(*owned) {}
  // Declared before owned on purpose: the handler reads this map through this, so it must exist
  // before the server starts and outlive it. The reference server comes last because it is bound
  // to *owned.
  std::map<std::string, std::string> answers;  // action suffix -> body; set before requests
  std::unique_ptr<test::TestServer> owned;
  test::TestServer& server;
  // The address given here is the one to which the profile requests are sent afterwards.
  std::string caps(const std::string& mediaXAddr) {
    return "<e:Envelope xmlns:e=\"urn:e\" xmlns:tt=\"urn:tt\"><e:Body><tt:Media><tt:XAddr>" +
           mediaXAddr + "</tt:XAddr></tt:Media></e:Body></e:Envelope>";
  }
};

TEST(ResolveONVIFProfile, HostileProfilesAnswerFindsNoProfile) {
  ZEDEREZ_NEED_TEST_HOST(host);
  // Nested entities: a is 10 characters, b is ten times a and c ten times b, so expanding the
  // token would give 1000 characters. The answer must yield no profile instead.
  std::string laughs =
      "<?xml version=\"1.0\"?><!DOCTYPE z [<!ENTITY a \"aaaaaaaaaa\"><!ENTITY b "
      "\"&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;\"><!ENTITY c \"&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;\">]>"
      "<e><Profiles token=\"&c;\"/></e>";
  // 250000 levels of nesting make about 1.75 MB, which stays below the 2 MiB answer limit. The
  // depth itself has to be handled, and a parser that recurses once per level could run out of
  // stack.
  std::string deep;
  for (int i = 0; i < 250000; ++i) deep += "<p>";
  deep += "<Profiles token=\"t\"/>";
  for (int i = 0; i < 250000; ++i) deep += "</p>";
  for (const std::string* hostile : {&laughs, &deep}) {
    ScriptedCamera cam(*host);
    // The media address points back to the same server, so the host check passes and the hostile
    // answer is really fetched.
    cam.answers["GetCapabilities"] = cam.caps(cam.server.url() + "/onvif/media");
    cam.answers["GetProfiles"] = *hostile;
    for (const char* choice : {"efficient", "original"}) {
      auto r = resolveONVIFProfile(core::Context::background(),
                                   cam.server.url() + "/onvif/device_service", "", "", choice);
      ASSERT_FALSE(r.ok());
      EXPECT_TRUE(core::is(r.error(), kONVIFNoProfile)) << r.error().text();
    }
    // With no profile found there is no token to ask about, so the sequence must end before
    // GetStreamUri.
    for (const auto& req : cam.server.requests()) {
      EXPECT_EQ(req.header("Content-Type").find("GetStreamUri"), std::string::npos);
    }
  }
}

TEST(ResolveONVIFProfile, RefusesBadServiceAddressesWithoutSending) {
  // Wrong schemes, a missing host, missing slashes and user information, with or without a
  // password, are all refused as a bad service address. No server runs for this test: the address
  // error, in place of an unreachable one, shows that the text was judged first.
  for (const char* addr :
       {"", "not a url", "ftp://10.0.0.7/onvif", "http:///onvif", "http://admin:pw@10.0.0.7/onvif",
        "http://admin@10.0.0.7/", "rtsp://10.0.0.7/", "http:10.0.0.7"}) {
    auto r = resolveONVIFProfile(core::Context::background(), addr, "u", "p", "efficient");
    ASSERT_FALSE(r.ok()) << addr;
    EXPECT_TRUE(core::is(r.error(), kONVIFServiceAddress)) << addr << ": " << r.error().text();
  }
}

// fake-onvif on `host` with `settings` written to a file.
struct Device {
  Device(const test::TestHost& host, const nlohmann::json& settings)
      : fake({"--listen", host.address() + ":0", "--config", write(settings)},
             [&host](const core::Context& ctx, core::ProcessSpec spec) {
               return host.start(ctx, std::move(spec));
             }) {}
  std::string write(const nlohmann::json& settings) {
    std::string path = dir.file("onvif.json");
    // Uses EXPECT because a function that returns a value cannot use ASSERT; a failed write is
    // recorded and the path is still returned.
    EXPECT_TRUE(core::writeFileAtomic(path, settings.dump(), 0600).ok());
    return path;
  }
  // Must be declared before fake: write needs the directory while the arguments of fake are being
  // built, and the directory must outlast the process that was given the file in it.
  test::TempDir dir{"onvif"};
  testing::FakeOnvif fake;
};

// Only the frame rate of the third profile varies. The password holds a space, an ampersand and
// angle brackets, so it has to be escaped in XML but hashed as it is; the ampersand in the stream
// address has to come back unescaped.
nlohmann::json threeProfiles(int thirdFPS) {
  return {
      {"user", "admin"},
      {"password", "pa ss&<word>"},
      {"streamUri", "rtsp://{host}:8554/{token}?a=1&b=2"},
      {"profiles",
       {{{"token", "main"}, {"width", 2560}, {"height", 1440}, {"fps", 25}},
        {{"token", "sub"}, {"width", 640}, {"height", 360}, {"fps", 15}},
        {{"token", "third"}, {"width", 1280}, {"height", 720}, {"fps", thirdFPS}}}},
  };
}

TEST(ResolveONVIFProfile, PicksTheProfileByChoice) {
  ZEDEREZ_NEED_TEST_HOST(host);
  struct Case {
    int thirdFPS;
    const char* choice;
    // At 10 fps efficient takes third; at 4 fps third no longer qualifies and the choice falls
    // back to main, not to the small sub. An empty choice gives the same result as original.
    std::string token;
  } cases[] = {{10, "efficient", "third"},
               {4, "efficient", "main"},
               {10, "original", "main"},
               {10, "", "main"}};
  for (const Case& c : cases) {
    Device dev(*host, threeProfiles(c.thirdFPS));
    auto r = resolveONVIFProfile(core::Context::background(), dev.fake.serviceAddress(), "admin",
                                 "pa ss&<word>", c.choice);
    ASSERT_TRUE(r.ok()) << c.choice << ": " << r.error().text();
    EXPECT_EQ(*r, "rtsp://" + host->address() + ":8554/" + c.token + "?a=1&b=2") << c.choice;
    // A resolution takes three requests: capabilities for the media address, profiles for a token,
    // then the stream address for that token. The lines are compared whole, so they also prove
    // that the fake accepted the digest and saw the matching action.
    auto reqs = dev.fake.waitLines("request ", 3);
    ASSERT_EQ(reqs.size(), 3u);
    EXPECT_EQ(reqs[0],
              "GetCapabilities auth=ok on=main "
              "header-action=http://www.onvif.org/ver10/device/wsdl/GetCapabilities");
    EXPECT_EQ(reqs[1],
              "GetProfiles auth=ok on=main "
              "header-action=http://www.onvif.org/ver10/media/wsdl/GetProfiles");
    EXPECT_EQ(reqs[2],
              "GetStreamUri auth=ok on=main "
              "header-action=http://www.onvif.org/ver10/media/wsdl/GetStreamUri token=" +
                  c.token);
  }
}

TEST(ResolveONVIFProfile, WrongPasswordIsAnAuthenticationFailure) {
  ZEDEREZ_NEED_TEST_HOST(host);
  Device dev(*host, threeProfiles(10));
  auto r = resolveONVIFProfile(core::Context::background(), dev.fake.serviceAddress(), "admin",
                               "wrong", "efficient");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "ONVIF authentication or service failed (401); try manual RTSP");
  // The whole list is compared, so a further request logged after the refused one would fail the
  // test as well.
  EXPECT_EQ(dev.fake.waitLines("request ", 1),
            std::vector<std::string>{
                "GetCapabilities auth=bad on=main "
                "header-action=http://www.onvif.org/ver10/device/wsdl/GetCapabilities"});
}

TEST(ResolveONVIFProfile, HostChecks) {
  ZEDEREZ_NEED_TEST_HOST(host);
  const std::string h = host->address();
  struct Case {
    const char* what;
    nlohmann::json settings;
    core::Error want;  // ok: success
    // With want ok and this empty, the resolution must succeed. With want ok and a text set, it
    // must fail with exactly that message, as for a stream that is not RTSP.
    std::string text;
  };
  // The media service and the stream must be on the host of the service address, but may use
  // another port, and the stream may be rtsps. The name with ".example" appended starts with the
  // right host, so a comparison of prefixes would wrongly accept it.
  std::vector<Case> cases = {
      {"media service on another port of the same host", {{"mediaListen", h + ":0"}}, {}, ""},
      {"media service on another host name",
       {{"mediaXAddr", "http://localhost:1/onvif/media_service"}},
       kONVIFMediaHost,
       ""},
      {"media service with user information",
       {{"mediaXAddr", "http://u:p@" + h + ":1/onvif/media_service"}},
       kONVIFMediaHost,
       ""},
      {"media service not http", {{"mediaXAddr", "rtsp://" + h + ":1/media"}}, kONVIFMediaHost, ""},
      {"stream on another host",
       {{"streamUri", "rtsp://10.9.9.9:554/{token}"}},
       kONVIFStreamHost,
       ""},
      {"stream host that merely starts alike",
       {{"streamUri", "rtsp://" + h + ".example:554/{token}"}},
       kONVIFStreamHost,
       ""},
      {"stream on another port of the same host",
       {{"streamUri", "rtsps://{host}:3322/{token}"}},
       {},
       ""},
      {"stream not rtsp",
       {{"streamUri", "http://{host}/{token}"}},
       {},
       "enter a valid rtsp:// or rtsps:// camera address"},
      {"stream with a fragment",
       {{"streamUri", "rtsp://{host}/{token}#x"}},
       {},
       "RTSP fragments are unsupported"},
      {"fault on GetStreamUri", {{"fault", {"GetStreamUri"}}}, kONVIFRejected, ""},
      {"profile without a token", {{"profiles", {{{"token", ""}}}}}, kONVIFNoProfile, ""},
  };
  for (Case& c : cases) {
    nlohmann::json s = c.settings;
    // A case names only the settings it is about. None sets a user, so the resolution runs with
    // empty credentials.
    Device dev(*host, s);
    auto r = resolveONVIFProfile(core::Context::background(), dev.fake.serviceAddress(), "", "",
                                 "original");
    if (c.want.ok() && c.text.empty()) {
      ASSERT_TRUE(r.ok()) << c.what << ": " << r.error().text();
      continue;
    }
    ASSERT_FALSE(r.ok()) << c.what << ": " << *r;
    if (!c.want.ok()) {
      EXPECT_TRUE(core::is(r.error(), c.want)) << c.what << ": " << r.error().text();
    }
    if (!c.text.empty()) {
      EXPECT_EQ(r.error().text(), c.text) << c.what;
    }
  }
}

TEST(ResolveONVIFProfile, MediaRequestsGoToTheMediaService) {
  ZEDEREZ_NEED_TEST_HOST(host);
  // Gives the media service a second listener on a free port of the same host; on=main and
  // on=media in the fake's output tell which one a request reached.
  Device dev(*host, nlohmann::json{{"mediaListen", host->address() + ":0"}});
  auto r = resolveONVIFProfile(core::Context::background(), dev.fake.serviceAddress(), "", "",
                               "original");
  ASSERT_TRUE(r.ok()) << r.error().text();
  auto reqs = dev.fake.waitLines("request ", 3);
  ASSERT_EQ(reqs.size(), 3u);
  // Only the first request goes to the address the caller gave; the two after it must follow the
  // announced media address. auth=none fits the empty user, for which no security header is sent.
  EXPECT_TRUE(reqs[0].starts_with("GetCapabilities auth=none on=main ")) << reqs[0];
  EXPECT_TRUE(reqs[1].starts_with("GetProfiles auth=none on=media ")) << reqs[1];
  EXPECT_TRUE(reqs[2].starts_with("GetStreamUri auth=none on=media ")) << reqs[2];
}

}  // namespace
}  // namespace zederez::media

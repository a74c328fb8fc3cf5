// Camera source strings, network addresses, pins and the destination guard.
#include <gtest/gtest.h>

#include "core/context.h"
#include "diagnostics/diagnostics.h"
#include "media/input_source.h"
#include "support/certs.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "support/test_server.h"

namespace zederez::media {
namespace {

using Args = std::vector<std::string>;

TEST(NetworkSource, DialAddressesUseTheSchemeDefaults) {
  struct Case {
    const char* text;
    const char* address;
    bool secure, http;
  } cases[] = {
      {"rtsp://10.0.0.5/live", "10.0.0.5:554", false, false},
      {"rtsps://cam.local/x", "cam.local:322", true, false},
      {"http://[fd00::7]/video", "[fd00::7]:80", false, true},
      {"https://cam/video", "cam:443", true, true},
      {"HTTP://u:p@Cam:8080/v?x=1", "Cam:8080", false, true},
  };
  for (const Case& c : cases) {
    auto src = parseNetworkSource(c.text);
    ASSERT_TRUE(src.ok()) << c.text;
    EXPECT_EQ(src->address(), c.address) << c.text;
    EXPECT_EQ(src->secure(), c.secure) << c.text;
    EXPECT_EQ(src->http(), c.http) << c.text;
  }
}

TEST(NetworkSource, PinIsNormalisedAndTravelsInTheText) {
  std::string upper;
  const std::string digest = "0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF";
  for (size_t i = 0; i < digest.size(); i += 2) {
    if (i) upper += ":";
    upper += digest.substr(i, 2);
  }
  auto src = parseNetworkSource("https://cam.local/video#tls-sha256=" + upper);
  ASSERT_TRUE(src.ok());
  std::string lower = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
  EXPECT_EQ(src->pin, lower);
  EXPECT_FALSE(src->u.hasFragment);
  EXPECT_EQ(src->String(), "https://cam.local/video#tls-sha256=" + lower);
  EXPECT_EQ(*validateNetworkSource("rtsp://cam/live#"), "rtsp://cam/live");
  auto again = validateNetworkSource(src->String());
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(*again, src->String());
}

TEST(NetworkSource, RefusedAddressesGiveTheAddressError) {
  const std::string pin(64, 'a');
  const char* bad[] = {
      "ftp://cam/x",
      "rtsp:///live",
      "rtsp:cam/live",
      "rtsp://cam/live\n",
      "http://cam/\rvideo",
      "MOCK",
      "",
      "http://",
      "cam/video",
  };
  for (const char* text : bad) {
    auto src = parseInputSource(text);
    ASSERT_FALSE(src.ok()) << text;
    EXPECT_TRUE(core::is(src.error(), diagnostics::kCameraAddress)) << text;
    EXPECT_EQ(diagnostics::diagnosticCode(src.error()), "camera_address") << text;
  }
  for (const std::string& text : std::vector<std::string>{
           "rtsp://cam/live#tls-sha256=" + pin,             // no pins on unencrypted schemes
           "http://cam/live#tls-sha256=" + pin,             //
           "rtsp://cam/live#other",                         // any other fragment
           "rtsps://cam/live#tls-sha256=" + pin.substr(1),  // 63 digits
           "https://cam/live#tls-sha256=" + std::string(64, 'g'),
           "https://cam/live#" + pin,
           std::string("rtsp://cam/\0live", 16),
       }) {
    auto src = parseNetworkSource(text);
    ASSERT_FALSE(src.ok()) << text;
    EXPECT_TRUE(src.error().sameAs(diagnostics::kCameraAddress));
  }
}

TEST(NetworkSource, UserInformationIsDecodedAndReescaped) {
  auto src = parseNetworkSource("http://us%40er:p%3Ass%2F@cam/video");
  ASSERT_TRUE(src.ok());
  EXPECT_EQ(src->u.user, "us@er");
  EXPECT_EQ(src->u.password, "p:ss/");
  EXPECT_EQ(src->u.textWithoutUser(), "http://cam/video");
  auto back = parseNetworkSource(src->String());
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->u.user, "us@er");
  EXPECT_EQ(back->u.password, "p:ss/");
  EXPECT_FALSE(parseNetworkSource("http://u:%zz@cam/").ok());
}

TEST(InputSource, RelayConfigurationOfAnAddressThatIsNotUTF8IsWrittenNotThrown) {
  // An ONVIF device may answer any bytes as its stream address.
  const RelayPathConfig config{{"source", std::string("rtsp://10.0.0.5/li\xff"
                                                      "ve")},
                               {"sourceOnDemand", true}};
  EXPECT_EQ(relayConfigJSON(config),
            "{\"source\":\"rtsp://10.0.0.5/li\xEF\xBF\xBDve\",\"sourceOnDemand\":true}");
}

TEST(InputSource, KindsAndTheirOperations) {
  auto ctx = core::Context::background();
  {
    auto s = parseInputSource("mock");
    ASSERT_TRUE(s.ok());
    EXPECT_FALSE((*s)->Hardware());
    EXPECT_EQ(*(*s)->Input(ctx, nullptr), (Args{"-f", "lavfi", "-i", "testsrc2=size=640x360"}));
    EXPECT_EQ(relayConfigJSON(*(*s)->RelayConfig()), R"({"source":"publisher"})");
    EXPECT_EQ((*s)->Prefilter(), "");
  }
  {
    auto s = parseInputSource("rtsp://admin:secret@10.0.0.5/live");
    ASSERT_TRUE(s.ok());
    EXPECT_EQ(*(*s)->Input(ctx, nullptr),
              (Args{"-rtsp_transport", "tcp", "-i", "rtsp://admin:secret@10.0.0.5/live"}));
    EXPECT_EQ(relayConfigJSON(*(*s)->RelayConfig()),
              R"({"rtspTransport":"tcp","source":"rtsp://admin:secret@10.0.0.5/live"})");
    auto feed = (*s)->Feed(ctx);
    ASSERT_TRUE(feed.ok());
    EXPECT_EQ(*feed, nullptr);
  }
  {
    const std::string pin(64, 'b');
    auto s = parseInputSource("rtsps://cam/x#tls-sha256=" + pin);
    ASSERT_TRUE(s.ok());
    auto in = (*s)->Input(ctx, nullptr);
    ASSERT_FALSE(in.ok());
    EXPECT_TRUE(in.error().sameAs(kRTSPSDirect));
    EXPECT_EQ(
        relayConfigJSON(*(*s)->RelayConfig()),
        R"({"rtspTransport":"tcp","source":"rtsps://cam/x","sourceFingerprint":")" + pin + R"("})");
  }
  {
    auto s = parseInputSource("http://u:p@10.0.0.9/video");
    ASSERT_TRUE(s.ok());
    EXPECT_EQ(*(*s)->Input(ctx, nullptr),
              (Args{"-protocol_whitelist", "pipe", "-probesize", "32", "-analyzeduration", "0",
                    "-fpsprobesize", "0", "-f", "mpjpeg", "-i", "pipe:0"}));
    EXPECT_EQ((*s)->Prefilter(), "setpts=(RTCTIME-RTCSTART)/(TB*1000000)");
    EXPECT_FALSE((*s)->RelayConfig().has_value());
  }
}

TEST(InputSource, DeviceSources) {
  auto ctx = core::Context::background();
  const std::string id(64, 'c');
  auto s = parseInputSource("device-camera:" + id);
  ASSERT_TRUE(s.ok());
  EXPECT_TRUE((*s)->Hardware());
  EXPECT_FALSE((*s)->RelayConfig().has_value());
  auto in = (*s)->Input(ctx, nullptr);
  ASSERT_FALSE(in.ok());
  EXPECT_TRUE(in.error().sameAs(diagnostics::kLocalCameraUnavailable));

  struct Devices : LocalCameraInputs {
    std::string asked;
    core::Result<Args> localCameraInput(const core::Context&, const std::string& src) override {
      asked = src;
      return Args{"-f", "v4l2", "-i", "/dev/video0"};
    }
  } devices;
  EXPECT_EQ(*(*s)->Input(ctx, &devices), (Args{"-f", "v4l2", "-i", "/dev/video0"}));
  EXPECT_EQ(devices.asked, "device-camera:" + id);

  for (const std::string& text :
       std::vector<std::string>{"device-camera:" + id.substr(1),
                                "device-camera:" + std::string(64, 'C'), "device-camera:"}) {
    auto bad = parseInputSource(text);
    ASSERT_FALSE(bad.ok()) << text;
    EXPECT_TRUE(bad.error().sameAs(diagnostics::kLocalCameraUnavailable)) << text;
  }
}

TEST(DestinationGuard, RefusesThisComputerAndSpecialAddresses) {
  InterfaceLister old = setInterfaceLister([] {
    return core::Result<std::vector<std::string>>(
        std::vector<std::string>{"192.168.1.20", "fe80::1%eth0", "10.1.2.3/24", "fd00::99"});
  });
  struct Case {
    const char* address;
    bool allowed;
  } cases[] = {
      {"127.0.0.1:80", false},
      {"127.9.9.9:8080", false},
      {"[::1]:80", false},
      {"0.0.0.0:80", false},
      {"[::]:80", false},
      {"224.0.0.251:80", false},
      {"239.255.255.250:3702", false},
      {"[ff02::1]:80", false},
      {"169.254.10.20:80", false},
      {"[fe80::5]:80", false},
      {"[febf::1]:80", false},
      {"[::ffff:127.0.0.1]:80", false},
      {"[::ffff:169.254.1.1]:80", false},
      {"192.168.1.20:80", false},
      {"[::ffff:192.168.1.20]:80", false},
      {"10.1.2.3:80", false},
      {"[fd00::99]:443", false},
      {"192.168.1.21:80", true},
      {"10.1.2.4:554", true},
      {"[fd00::7]:80", true},
      {"[fec0::1]:80", true},
      {"8.8.8.8:443", true},
      {"garbage", false},
      {"1.2.3.4", false},
      {"cam.local:80", false},
      {"1.2.3.4:", false},
      {"::1:80", false},
  };
  for (const Case& c : cases) {
    core::Error err = guardInputDestination("tcp", c.address);
    EXPECT_EQ(err.ok(), c.allowed) << c.address;
    if (!err.ok()) {
      EXPECT_TRUE(err.sameAs(diagnostics::kCameraDestinationBlocked)) << c.address;
      EXPECT_EQ(diagnostics::diagnosticCode(err), "camera_destination_blocked");
    }
  }
  setInterfaceLister(
      [] { return core::Result<std::vector<std::string>>(core::Error::New("no interfaces")); });
  EXPECT_FALSE(guardInputDestination("tcp", "192.168.1.21:80").ok());
  setInterfaceLister(old);
}

// ---- TLS: RTSPS cameras are not guarded (the relay opens their connections), so the handshake
// and pinning are shown against loopback TLS servers here; HTTPS cameras on test hosts. ----

class TLSCamera : public ::testing::Test {
 protected:
  std::unique_ptr<test::TestServer> serve(const test::TestCert& cert) {
    return std::make_unique<test::TestServer>(
        test::TestServerOptions{
            .address = "127.0.0.1", .tls = true, .certPem = cert.certPem, .keyPem = cert.keyPem},
        [](const test::TestRequest&) { return test::TestResponse{}; });
  }
  core::Context ctx = core::Context::background();
};

TEST_F(TLSCamera, SelfSignedIsPinnedOnFirstUseAndAChangeIsRefused) {
  auto cert = test::makeSelfSigned({.dnsNames = {"localhost"}, .ipAddresses = {"127.0.0.1"}});
  auto server = serve(cert);
  std::string addr = "rtsps://user:pw@127.0.0.1:" + std::to_string(server->port()) + "/cam";
  auto pinned = pinCameraCertificate(ctx, addr);
  ASSERT_TRUE(pinned.ok()) << pinned.error().text();
  EXPECT_EQ(*pinned, addr + "#tls-sha256=" + cert.sha256Hex());
  EXPECT_EQ(certificatePin(cert.certDer), cert.sha256Hex());

  auto src = parseNetworkSource(*pinned);
  ASSERT_TRUE(src.ok());
  EXPECT_TRUE(src->checkTLS(ctx).ok());
  // Already pinned: returned unchanged, no second pin.
  EXPECT_EQ(*pinCameraCertificate(ctx, *pinned), *pinned);

  // The camera now presents another certificate on the same address.
  int port = server->port();
  server.reset();
  auto other = test::makeSelfSigned({.dnsNames = {"localhost"}, .ipAddresses = {"127.0.0.1"}});
  server = serve(other);
  src->u.port = std::to_string(server->port());
  core::Error err = src->checkTLS(ctx);
  EXPECT_TRUE(err.sameAs(diagnostics::kCameraCertificateChanged)) << err.text();
  EXPECT_EQ(diagnostics::diagnosticCode(err), "camera_certificate_changed");
  (void)port;
}

TEST_F(TLSCamera, SystemTrustedCertificateIsNotPinned) {
  test::TempDir dir;
  auto ca = test::makeCA();
  auto leaf = test::makeLeaf(ca, {.dnsNames = {"localhost"}, .ipAddresses = {"127.0.0.1"}});
  test::ScopedEnv trust("SSL_CERT_FILE", ca.writeCert(dir.file("ca.pem")));
  auto server = serve(leaf);
  std::string addr = "rtsps://127.0.0.1:" + std::to_string(server->port()) + "/cam";
  auto pinned = pinCameraCertificate(ctx, addr);
  ASSERT_TRUE(pinned.ok()) << pinned.error().text();
  EXPECT_EQ(*pinned, addr);
  EXPECT_TRUE(parseNetworkSource(addr)->checkTLS(ctx).ok());

  // Same chain, wrong name: not trusted.
  core::TlsPeer peer{.host = "other.example", .chainDER = {leaf.certDer}};
  EXPECT_TRUE(
      verifyCamera("other.example", "", peer).sameAs(diagnostics::kCameraCertificateUntrusted));
  EXPECT_TRUE(verifyCamera("localhost", "", peer).ok());
  // No certificate at all.
  EXPECT_TRUE(verifyCamera("localhost", "", core::TlsPeer{})
                  .sameAs(diagnostics::kCameraCertificateUntrusted));
  EXPECT_TRUE(verifyCamera("localhost", leaf.sha256Hex(), core::TlsPeer{})
                  .sameAs(diagnostics::kCameraCertificateUntrusted));
}

TEST_F(TLSCamera, UntrustedWithoutPinAndUnreachable) {
  auto cert = test::makeSelfSigned({.dnsNames = {"localhost"}, .ipAddresses = {"127.0.0.1"}});
  auto server = serve(cert);
  auto src = parseNetworkSource("rtsps://127.0.0.1:" + std::to_string(server->port()) + "/x");
  core::Error err = src->checkTLS(ctx);
  EXPECT_TRUE(err.sameAs(diagnostics::kCameraCertificateUntrusted)) << err.text();
  // A pin of another certificate.
  src->pin = std::string(64, '0');
  EXPECT_TRUE(src->checkTLS(ctx).sameAs(diagnostics::kCameraCertificateChanged));
  // Nobody listening.
  int port = server->port();
  server.reset();
  src->u.port = std::to_string(port);
  EXPECT_TRUE(src->checkTLS(ctx).sameAs(diagnostics::kCameraUnavailable));
  // A cancelled context is reported as such.
  auto [cctx, cancel] = core::withCancel(ctx);
  cancel();
  EXPECT_TRUE(core::is(src->checkTLS(cctx), core::kCancelled));
}

TEST_F(TLSCamera, HTTPSCameraOnThisComputerIsRefusedBeforeConnecting) {
  auto cert = test::makeSelfSigned({.dnsNames = {"localhost"}, .ipAddresses = {"127.0.0.1"}});
  auto server = serve(cert);
  for (const std::string host : {"127.0.0.1", "localhost"}) {
    std::string addr = "https://" + host + ":" + std::to_string(server->port()) + "/video";
    auto pinned = pinCameraCertificate(ctx, addr);
    ASSERT_FALSE(pinned.ok());
    EXPECT_TRUE(pinned.error().sameAs(diagnostics::kCameraDestinationBlocked));
    auto feed = parseNetworkSource(addr)->openMJPEG(ctx);
    ASSERT_FALSE(feed.ok());
    EXPECT_TRUE(feed.error().sameAs(diagnostics::kCameraDestinationBlocked)) << feed.error().text();
  }
  EXPECT_EQ(server->connections(), 0u);
}

}  // namespace
}  // namespace zederez::media

// The network-namespace helper itself: test hosts, the client side, clean-up.
#include "support/netns.h"

#include <gtest/gtest.h>

#include <set>

#include "core/http.h"
#include "media/input_source.h"
#include "support/test_server.h"

namespace zederez::test {
namespace {

// Checks test namespaces from both sides. One test host is compared with this computer's own
// interfaces, and its namespace must be gone once the host leaves scope; then a network of two
// hosts is built and an HTTP request goes from the client namespace to a server bound inside host
// 1. Code passed to inside hands its results back through variables captured by reference.
// Addresses are compared as IPv4 sets, so IPv6 entries and listing order do not matter.
std::set<std::string> ipv4(const std::vector<std::string>& all) {
  std::set<std::string> out;
  for (const auto& a : all) {
    if (a.find(':') == std::string::npos) out.insert(a);
  }
  return out;
}

bool namespaceExists(const std::string& name) {
  auto out =
      core::runCapture(core::Context::background(), {.argv = {"ip", "netns", "list"}}, 1 << 20);
  // A listing that cannot be run reads as absent, so the final "is gone" check gets its meaning
  // from the earlier check that found the name.
  if (!out.ok()) return false;
  // The added newline lets the first entry match like the others. The name must be followed by a
  // space or newline, so a1 is not found when only a10 is listed.
  std::string list = "\n" + out->out;
  return list.find("\n" + name + " ") != std::string::npos ||
         list.find("\n" + name + "\n") != std::string::npos;
}

TEST(NetnsHelper, TestHostIsAnotherComputerOnALink) {
  std::string name;
  {
    ZEDEREZ_NEED_TEST_HOST(host);
    name = host->ns().name();
    EXPECT_NE(host->address(), host->localAddress());
    // Our end is one of this computer's addresses, the host's is not.
    auto own = ipv4(*media::systemInterfaceAddresses());
    EXPECT_TRUE(own.count(host->localAddress()));
    EXPECT_FALSE(own.count(host->address()));
    std::vector<std::string> inside;
    host->inside([&] { inside = *media::systemInterfaceAddresses(); });
    EXPECT_EQ(ipv4(inside), (std::set<std::string>{"127.0.0.1", host->address()}));
    EXPECT_TRUE(namespaceExists(name));
    // A process started inside sees the host's interfaces.
    auto out = host->ns().run(core::Context::background(), {"ip", "-4", "-o", "addr"});
    ASSERT_TRUE(out.ok());
    EXPECT_NE(out->out.find(host->address() + "/30"), std::string::npos);
  }
  EXPECT_FALSE(namespaceExists(name));
}

TEST(NetnsHelper, ClientNamespaceReachesOnlyItsHosts) {
  if (std::string why = netnsUnavailableReason(); !why.empty()) GTEST_SKIP() << why;
  auto net = TestNetwork::create(2);
  ASSERT_TRUE(net.ok()) << net.error().text();
  std::vector<std::string> clientAddrs;
  (*net)->client().inside([&] { clientAddrs = *media::systemInterfaceAddresses(); });
  EXPECT_EQ(ipv4(clientAddrs), (std::set<std::string>{"127.0.0.1", (*net)->clientAddress(0),
                                                      (*net)->clientAddress(1)}));
  std::unique_ptr<TestServer> server;
  (*net)->host(1).inside([&] {
    server = std::make_unique<TestServer>(
        TestServerOptions{
            .address = (*net)->hostAddress(1), .tls = false, .certPem = "", .keyPem = ""},
        [](const TestRequest&) { return TestResponse{.status = 204}; });
  });
  // Stays 0 when the request fails, which cannot be mistaken for the 204 the server sends.
  int status = 0;
  (*net)->client().inside([&] {
    core::HttpRequest req;
    req.url = "http://" + (*net)->hostAddress(1) + ":" + std::to_string(server->port()) + "/";
    auto resp = core::httpDo(core::Context::background(), req);
    if (resp.ok()) status = resp->status;
  });
  EXPECT_EQ(status, 204);
  EXPECT_EQ(server->requests().size(), 1u);
}

}  // namespace
}  // namespace zederez::test

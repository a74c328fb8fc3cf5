// WS-Discovery end to end. Probes never leave by the machine's real interfaces: the loopback
// tests point discover at a responder on 127.0.0.1 with made-up interfaces, and the namespace
// tests run the prober (onvif-probe) inside a network namespace whose only non-loopback
// interfaces are veth links to test hosts running fake-onvif.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "core/files.h"
#include "media/discovery.h"
#include "media/input_source.h"
#include "media/onvif.h"
#include "onvif_fake.h"
#include "support/netns.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace zederez::media {
namespace {

using namespace std::chrono_literals;

// Gives discovery scripted answers and checks both what it lists and what it sent. In the loopback
// tests a Responder thread records and answers the probes that loopbackOptions steers to it. The
// namespace tests start two fake cameras in a fixture, then either run the prober as a child
// process or call the library from inside the client namespace, and read the probes back from the
// fakes' output. The second fake can be set up only after the first, because it announces the
// first one's address.
std::string probeMatch(const std::string& name, const std::string& xaddrs) {
  return "<s:Envelope xmlns:s=\"http://www.w3.org/2003/05/soap-envelope\" "
         "xmlns:d=\"http://schemas.xmlsoap.org/ws/2005/04/discovery\"><s:Body><d:ProbeMatches>"
         "<d:ProbeMatch><d:Scopes>onvif://www.onvif.org/name/" +
         name + "</d:Scopes><d:XAddrs>" + xaddrs +
         "</d:XAddrs></d:ProbeMatch></d:ProbeMatches></s:Body></s:Envelope>";
}

// A UDP responder on 127.0.0.1 that records each probe and answers it with `replies(n)` (n is
// the 0-based number of the probe).
class Responder {
 public:
  explicit Responder(std::function<std::vector<std::string>(int)> replies)
      : replies_(std::move(replies)) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    // sin_port stays 0, so the kernel picks a free port; getsockname then reads back which one.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    // Started last, in the body: run uses fd_ and also stop_, mu_ and probes_, which are declared
    // after thread_ but are all constructed by now.
    thread_ = std::thread([this] { run(); });
  }
  ~Responder() {
    // The order matters: run keeps polling fd_ until it is joined, so the descriptor may be closed
    // only after that. An idle thread notices the flag within one 20 ms poll.
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  uint16_t port() const { return port_; }
  std::vector<std::string> probes() {
    // Returns a copy made under the lock, so a test can look at the probes while the thread goes
    // on recording.
    std::lock_guard lock(mu_);
    return probes_;
  }

 private:
  void run() {
    // Larger than any UDP payload, so a recorded probe is not cut short.
    std::string buf(65536, '\0');
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      // The timeout brings the loop back to stop_ even when no probe arrives; a poll error is
      // simply retried.
      if (::poll(&p, 1, 20) <= 0) continue;
      sockaddr_in from{};
      socklen_t len = sizeof from;
      ssize_t n =
          ::recvfrom(fd_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n <= 0) continue;
      int index;
      {
        // The probe is recorded before it is answered, so a caller that has received an answer
        // will find its probe in probes(). The lock ends before replies_ runs and sends.
        std::lock_guard lock(mu_);
        probes_.emplace_back(buf.data(), static_cast<size_t>(n));
        index = static_cast<int>(probes_.size()) - 1;
      }
      // Each string goes out as a datagram of its own, in order; an empty list means the probe
      // stays unanswered.
      for (const std::string& r : replies_(index)) {
        ::sendto(fd_, r.data(), r.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
      }
    }
  }

  std::function<std::vector<std::string>(int)> replies_;
  int fd_ = -1;
  uint16_t port_ = 0;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::vector<std::string> probes_;  // guarded by mu_
};

DiscoverOptions loopbackOptions(uint16_t port, int interfaces) {
  DiscoverOptions o;
  o.interfaces = [interfaces] {
    std::vector<ProbeInterface> out;
    for (int i = 0; i < interfaces; ++i) {
      out.push_back({.name = "test" + std::to_string(i), .index = 0, .address = "127.0.0.1"});
    }
    return out;
  };
  o.group = "127.0.0.1";
  o.port = port;
  o.window = 300ms;
  return o;
}

TEST(Discover, EveryInterfaceInTurnOneEntryPerAddress) {
  const std::string a = "http://10.0.0.5/onvif/device_service";
  const std::string b = "https://10.0.0.6/onvif/device_service";
  // The first interface hears junk and then Front Door at a. The second hears Front Door again,
  // which adds nothing, and Gate at a and b; a is already listed, so Gate appears with b alone.
  Responder responder([&](int n) -> std::vector<std::string> {
    if (n == 0) return {"not xml at all", probeMatch("Front%20Door", a)};
    return {probeMatch("Front%20Door", a), probeMatch("Gate", a + " " + b)};
  });
  auto found = discover(core::Context::background(), loopbackOptions(responder.port(), 2));
  EXPECT_EQ(found, (std::vector<Discovered>{{"Front Door", a, ""}, {"Gate", b, ""}}));

  auto probes = responder.probes();
  ASSERT_EQ(probes.size(), 2u);
  EXPECT_EQ(probes[0], probes[1]) << "one message id for the whole call";
  const std::string head = "<w:MessageID>uuid:";
  size_t at = probes[0].find(head);
  ASSERT_NE(at, std::string::npos);
  // 36 is the length of a UUID in its usual text form with hyphens. Rebuilding the message from
  // that id and comparing it whole checks the rest of the probe too.
  std::string uuid = probes[0].substr(at + head.size(), 36);
  EXPECT_EQ(probes[0], probeMessage(uuid));

  // The responder keeps its record between calls, so the single probe of this call is entry 2.
  auto again = discover(core::Context::background(), loopbackOptions(responder.port(), 1));
  auto all = responder.probes();
  ASSERT_EQ(all.size(), 3u);
  EXPECT_NE(all[2], all[0]) << "a new message id per call";
}

// Any host may answer: addresses that would make a configure post to this computer, a link-local
// or a multicast peer are not listed.
TEST(Discover, AnnouncedAddressesPassTheDestinationGuard) {
  InterfaceLister previous = setInterfaceLister([] {
    return core::Result<std::vector<std::string>>(std::vector<std::string>{"192.168.50.9/24"});
  });
  // The destructor puts the former lister back however the test ends, so the invented address does
  // not reach later tests in the same process.
  struct Restore {
    InterfaceLister previous;
    ~Restore() { setInterfaceLister(std::move(previous)); }
  } restore{std::move(previous)};
  // The first nine are to be dropped: loopback in IPv4, IPv6 and IPv4-mapped form, link-local,
  // multicast, the unspecified address and this computer's own. The last three stay, one of them a
  // host name, and each becomes an entry of its own under the same camera name.
  const std::string announced =
      "http://127.0.0.1:8080/onvif http://127.8.0.1/onvif https://[::1]:8443/onvif "
      "http://169.254.1.2/onvif http://[fe80::1]/onvif http://224.0.0.251/onvif "
      "http://0.0.0.0/onvif http://192.168.50.9/onvif http://[::ffff:127.0.0.1]/onvif "
      "http://10.0.0.7/onvif http://camera.example/onvif https://[fd00::7]/onvif";
  Responder responder([&](int) { return std::vector<std::string>{probeMatch("Cam", announced)}; });
  test::ScopedEnv mock("CAMERAS_MOCK", std::nullopt);
  auto found = discover(core::Context::background(), loopbackOptions(responder.port(), 1));
  EXPECT_EQ(found, (std::vector<Discovered>{{"Cam", "http://10.0.0.7/onvif", ""},
                                            {"Cam", "http://camera.example/onvif", ""},
                                            {"Cam", "https://[fd00::7]/onvif", ""}}));
}

TEST(Discover, AFloodOfAnswersIsBounded) {
  std::string many;
  for (int i = 0; i < 300; ++i) many += "http://10.1." + std::to_string(i) + ".1/onvif ";
  Responder responder([&](int) { return std::vector<std::string>{probeMatch("Spam", many)}; });
  auto found = discover(core::Context::background(), loopbackOptions(responder.port(), 1));
  // Of 300 addresses in a single answer, those for i = 0 to 255 are listed, in the order they were
  // announced.
  ASSERT_EQ(found.size(), 256u);
  EXPECT_EQ(found.front().Address, "http://10.1.0.1/onvif");
  EXPECT_EQ(found.back().Address, "http://10.1.255.1/onvif");
}

TEST(Discover, EndedContextOrMockSendsNothing) {
  Responder responder(
      [&](int) { return std::vector<std::string>{probeMatch("Cam", "http://10.0.0.5/onvif")}; });
  {
    // The context has ended before the call, so not even the first interface may be probed.
    auto [ctx, cancel] = core::withCancel(core::Context::background());
    cancel();
    EXPECT_TRUE(discover(ctx, loopbackOptions(responder.port(), 2)).empty());
  }
  {
    // With mock set, the result is one fixed entry, although the interfaces and the port would
    // have led to a live responder.
    DiscoverOptions mocked = loopbackOptions(responder.port(), 2);
    mocked.mock = true;
    EXPECT_EQ(discover(core::Context::background(), mocked),
              (std::vector<Discovered>{{"Studio · synthetic RTSP", "127.0.0.1", "mock://studio"}}));
  }
  std::this_thread::sleep_for(100ms);  // a stray probe would have arrived by now
  // One responder spans both blocks, so this single check covers the ended context and the mock.
  EXPECT_TRUE(responder.probes().empty());
}

TEST(Discover, CancelEndsTheWindowEarly) {
  Responder responder([&](int) { return std::vector<std::string>{}; });
  DiscoverOptions o = loopbackOptions(responder.port(), 3);
  o.window = std::chrono::milliseconds(60000);
  auto [ctx, cancel] = core::withCancel(core::Context::background());
  // Cancels only after a probe has arrived, so the call is known to be waiting in its first window
  // and not still on its way there.
  std::thread canceller([&] {
    while (responder.probes().empty()) std::this_thread::sleep_for(5ms);
    cancel();
  });
  auto found = discover(ctx, o);  // would take three minutes if the cancel were not seen
  canceller.join();
  EXPECT_TRUE(found.empty());
  EXPECT_EQ(responder.probes().size(), 1u) << "no further interface is probed after the end";
}

// --- in network namespaces ---

struct ProbeRun {
  nlohmann::json devices;
  // The output as printed, for failure messages: when it is not valid JSON, devices says nothing
  // about what came out.
  std::string raw;
};

// Runs the prober as a whole process inside the client namespace and waits for it to end. Its
// output goes to a file in dir, so no pipe has to be drained meanwhile. A function returning a
// value cannot use ASSERT, so failures are recorded with ADD_FAILURE and an empty run is returned,
// whose null devices match no expected list.
ProbeRun runProber(const test::NetNamespace& client, bool mock) {
  test::TempDir dir("onvif-probe");
  core::ProcessSpec spec;
  spec.argv = {ONVIF_PROBE_PATH};
  spec.extraEnv = {{"CAMERAS_MOCK", mock ? "true" : "false"}};
  spec.stdoutMode = core::Stdio::File;
  spec.stdoutFile = dir.file("out.json");
  spec.stderrMode = core::Stdio::Inherit;
  auto [ctx, cancel] = core::withTimeout(core::Context::background(), 60s);
  auto p = client.start(ctx, spec);
  if (!p.ok()) {
    ADD_FAILURE() << p.error().text();
    return {};
  }
  EXPECT_TRUE(p->wait().ok());
  auto out = core::readFile(spec.stdoutFile);
  if (!out.ok()) {
    ADD_FAILURE() << out.error().text();
    return {};
  }
  ProbeRun r;
  r.raw = *out;
  // With exceptions turned off, malformed output gives a discarded value that equals no expected
  // array; the test then fails and shows the raw text.
  r.devices = nlohmann::json::parse(*out, nullptr, false);
  return r;
}

class DiscoverInNamespace : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::string why = test::netnsUnavailableReason(); !why.empty()) {
      GTEST_SKIP() << "network namespaces unavailable: " << why;
    }
    auto net = test::TestNetwork::create(2);
    ASSERT_TRUE(net.ok()) << net.error().text();
    net_ = std::move(*net);
    // Host 0 is "Front Door", a camera with three profiles that announces its own service;
    // host 1 announces host 0's service again (the same camera heard twice) and one address of
    // its own.
    start(0, {{"name", "Front Door"},
              {"user", "admin"},
              {"password", "door-pw"},
              {"streamUri", "rtsp://{host}:554/{token}"},
              {"profiles",
               {{{"token", "main"}, {"width", 2560}, {"height", 1440}, {"fps", 25}},
                {{"token", "sub"}, {"width", 640}, {"height", 360}, {"fps", 15}},
                {{"token", "third"}, {"width", 1280}, {"height", 720}, {"fps", 10}}}}});
    // An ASSERT inside start leaves only start. Without this check a failed first host would let
    // the next line read fakes_[0] from an empty vector.
    if (HasFatalFailure()) return;
    // Host 0 listens on port 0, so its real address is known only now that it runs. Host 1 has to
    // announce it and therefore starts second.
    frontDoor_ = fakes_[0]->serviceAddress();
    // This address is announced and compared but not contacted by these tests, so it need not be
    // the port on which host 1 really listens.
    backYard_ = "http://" + net_->hostAddress(1) + ":8000/onvif/device_service";
    start(1, {{"name", "Back Yard"}, {"xaddrs", {frontDoor_, backYard_}}});
  }

  void start(size_t i, const nlohmann::json& settings) {
    std::string path = dir_.file("host" + std::to_string(i) + ".json");
    ASSERT_TRUE(core::writeFileAtomic(path, settings.dump(), 0600).ok());
    const test::NetNamespace& ns = net_->host(i);
    fakes_.push_back(std::make_unique<testing::FakeOnvif>(
        std::vector<std::string>{"--listen", net_->hostAddress(i) + ":0", "--config", path,
                                 "--discovery", net_->hostAddress(i)},
        [&ns](const core::Context& ctx, core::ProcessSpec spec) { return ns.start(ctx, spec); }));
    // Waits until the fake reports its discovery side; a probe sent earlier could be lost and the
    // camera would be missing from the list.
    ASSERT_FALSE(fakes_.back()->waitFor("discovery ").empty());
  }

  test::TempDir dir_{"onvif-disc"};
  std::unique_ptr<test::TestNetwork> net_;
  std::vector<std::unique_ptr<testing::FakeOnvif>> fakes_;  // destroyed before the network
  std::string frontDoor_, backYard_;
};

TEST_F(DiscoverInNamespace, ListsEachCameraOnceNamedFromItsScope) {
  ProbeRun run = runProber(net_->client(), false);
  // The order follows the links: host 0 is heard first and takes frontDoor_, so host 1 adds only
  // its own address. There is no url key because the prober leaves out an empty one.
  EXPECT_EQ(run.devices,
            nlohmann::json::parse(R"([{"name":"Front Door","address":")" + frontDoor_ +
                                  R"("},{"name":"Back Yard","address":")" + backYard_ + R"("}])"))
      << run.raw;

  // One probe reached each host, by that host's own link, all with the call's one message id.
  std::string id;
  for (size_t i = 0; i < 2; ++i) {
    auto probes = fakes_[i]->waitLines("probe ", 1);
    ASSERT_EQ(probes.size(), 1u) << "host " << i;
    std::string line = probes[0];
    EXPECT_NE(line.find(" exact=1 "), std::string::npos) << line;
    // The source address is the client's end of link i, which shows that the probe left by that
    // interface.
    EXPECT_NE(line.find(" from " + net_->clientAddress(i) + ":"), std::string::npos) << line;
    // waitLines returns the text after the prefix, so the first word of the line is the message
    // id.
    std::string thisId = line.substr(0, line.find(' '));
    if (i == 0) id = thisId;
    EXPECT_EQ(thisId, id);
  }
}

// What "configure" does after "discover": the announced service resolves to the efficient
// profile's stream on the camera's own host.
TEST_F(DiscoverInNamespace, TheDiscoveredServiceResolves) {
  // Starts as an error because a failed ASSERT inside the lambda leaves only the lambda; the check
  // after it then still fails.
  core::Result<std::string> rtsp = core::Error::New("not run");
  net_->client().inside([&] {
    auto found = discover(core::Context::background());
    ASSERT_FALSE(found.empty());
    ASSERT_EQ(found[0].Address, frontDoor_);
    rtsp = resolveONVIFProfile(core::Context::background(), found[0].Address, "admin", "door-pw",
                               "efficient");
  });
  ASSERT_TRUE(rtsp.ok()) << rtsp.error().text();
  // The smallest profile is sub at 640x360, yet efficient settles on third at 1280x720 and 10 fps.
  EXPECT_EQ(*rtsp, "rtsp://" + net_->hostAddress(0) + ":554/third");
}

TEST_F(DiscoverInNamespace, ProbesEveryUpIPv4AddressButLoopbackInOrder) {
  auto list = [&] {
    std::vector<ProbeInterface> out;
    net_->client().inside([&] { out = systemProbeInterfaces(); });
    return out;
  };
  auto before = list();
  ASSERT_EQ(before.size(), 2u);
  EXPECT_EQ(before[0].address, net_->clientAddress(0));
  EXPECT_EQ(before[1].address, net_->clientAddress(1));
  EXPECT_NE(before[0].index, 0u);
  // Ascending interface index is the order in which the links are probed.
  EXPECT_LT(before[0].index, before[1].index);

  // A second address of the first link comes right after its first; a link that is down is
  // left out.
  auto ctx = core::Context::background();
  auto add = net_->client().run(ctx, {"ip", "addr", "add", "192.0.2.77/32", "dev", before[0].name});
  // Both parts are needed: the first says that ip could be run, the second that it exited with
  // success.
  ASSERT_TRUE(add.ok() && add->status.ok());
  auto down = net_->client().run(ctx, {"ip", "link", "set", before[1].name, "down"});
  ASSERT_TRUE(down.ok() && down->status.ok());
  auto after = list();
  // Still two entries, but not the same two: the first link gained an address and the second link
  // dropped out, so the addresses have to be compared as well as the count.
  ASSERT_EQ(after.size(), 2u);
  EXPECT_EQ(after[0].address, net_->clientAddress(0));
  EXPECT_EQ(after[1].address, "192.0.2.77");
  EXPECT_EQ(after[1].name, before[0].name);
}

TEST_F(DiscoverInNamespace, MockListsOnlyTheSyntheticCamera) {
  ProbeRun run = runProber(net_->client(), true);
  EXPECT_EQ(run.devices, nlohmann::json::parse(R"([{"name":"Studio · synthetic RTSP",)"
                                               R"("address":"127.0.0.1","url":"mock://studio"}])"))
      << run.raw;
  // Both fakes are up and listening, so the lack of probe lines means that nothing was sent.
  for (auto& fake : fakes_) EXPECT_TRUE(fake->lines("probe ").empty());
}

}  // namespace
}  // namespace zederez::media

// Test hosts in network namespaces: a peer that is neither loopback nor one of this computer's
// addresses, reachable over a veth pair, made by the test and removed with it. Nothing leaves by
// the machine's real interfaces.
//
//   ZEDEREZ_NEED_TEST_HOST(host);                    // GTEST_SKIP when namespaces are unavailable
//   auto cam = host->start(ctx, {.argv = {fakeCamera, "--listen", host->address() + ":0"}});
//   host->inside([&] { server = std::make_unique<test::TestServer>(opts, handler); });
//   // ... talk to http://<host->address()>:PORT from this process ...
//
// A client side: a namespace whose only non-loopback interfaces are veth links to test hosts, for
// running our own process (discovery, multicast) away from the real network:
//
//   auto net = ZTRY(test::TestNetwork::create(2));   // client + 2 hosts
//   net->client().start(ctx, {.argv = {zederez, ...}});
//   net->host(0).address();                          // as seen from the client
//
// Needs root and iproute2 (`ip netns`). Each namespace, link and subnet is unique per process and
// call (10.213.0.0/16 split into /30s), so tests may run in parallel.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/process.h"

namespace zederez::test {

// Why namespaces cannot be used here ("" when they can): not root, no `ip`, or `ip netns add`
// failing. Probes once per process.
std::string netnsUnavailableReason();

class NetNamespace {
 public:
  // A new namespace with its loopback up. Error when `ip netns add` fails.
  static core::Result<std::unique_ptr<NetNamespace>> create();
  // Kills every process still inside and deletes the namespace (its veth ends go with it).
  ~NetNamespace();
  NetNamespace(const NetNamespace&) = delete;
  NetNamespace& operator=(const NetNamespace&) = delete;

  const std::string& name() const { return name_; }
  // Starts `spec` inside the namespace (`ip netns exec NAME argv...`), bound to `ctx`.
  core::Result<core::Process> start(const core::Context& ctx, core::ProcessSpec spec) const;
  // Runs a command inside to completion (outputs capped at 1 MiB).
  core::Result<core::Output> run(const core::Context& ctx, std::vector<std::string> argv) const;
  // Runs `fn` on a thread that has joined the namespace: sockets it creates (a TestServer's
  // listener, for instance) live in the namespace and keep working from any thread after.
  void inside(const std::function<void()>& fn) const;

 private:
  explicit NetNamespace(std::string name) : name_(std::move(name)) {}
  std::string name_;
};

// The two addresses of a veth pair in a fresh /30.
struct VethLink {
  std::string outerAddress;  // the end in `outer` (or in this process's namespace)
  std::string innerAddress;  // the end in `inner`
  std::string outerDevice, innerDevice;
};
// Links `inner` with `outer` (null: this process's own namespace) by a veth pair, addresses
// assigned and links up.
core::Result<VethLink> linkNamespaces(const NetNamespace* outer, const NetNamespace& inner);

// A namespace linked to this process's namespace: a test host.
class TestHost {
 public:
  static core::Result<std::unique_ptr<TestHost>> create();
  // The host's address (inside the namespace) and ours on the link.
  const std::string& address() const { return link_.innerAddress; }
  const std::string& localAddress() const { return link_.outerAddress; }
  const NetNamespace& ns() const { return *ns_; }
  core::Result<core::Process> start(const core::Context& ctx, core::ProcessSpec spec) const {
    return ns_->start(ctx, std::move(spec));
  }
  void inside(const std::function<void()>& fn) const { ns_->inside(fn); }

 private:
  std::unique_ptr<NetNamespace> ns_;
  VethLink link_;
};

// A client namespace with `hosts` test hosts linked to it (and nothing else).
class TestNetwork {
 public:
  static core::Result<std::unique_ptr<TestNetwork>> create(size_t hosts);
  const NetNamespace& client() const { return *client_; }
  const NetNamespace& host(size_t i) const { return *hosts_.at(i); }
  // Host i's address as the client sees it, and the client's address on that link.
  const std::string& hostAddress(size_t i) const { return links_.at(i).innerAddress; }
  const std::string& clientAddress(size_t i) const { return links_.at(i).outerAddress; }
  size_t size() const { return hosts_.size(); }

 private:
  std::unique_ptr<NetNamespace> client_;
  std::vector<std::unique_ptr<NetNamespace>> hosts_;  // destroyed before the client
  std::vector<VethLink> links_;
};

}  // namespace zederez::test

// Declares `var` as a std::unique_ptr<TestHost>, or skips the test with the reason.
#define ZEDEREZ_NEED_TEST_HOST(var)                                                  \
  std::unique_ptr<::zederez::test::TestHost> var;                                    \
  do {                                                                               \
    if (std::string why_ = ::zederez::test::netnsUnavailableReason(); !why_.empty()) \
      GTEST_SKIP() << "network namespaces unavailable: " << why_;                    \
    auto made_ = ::zederez::test::TestHost::create();                                \
    if (!made_.ok()) GTEST_SKIP() << "test host: " << made_.error().text();          \
    var = std::move(*made_);                                                         \
  } while (0)

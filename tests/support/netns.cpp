/*
 * Builds isolated networks for tests by running the ip program: namespaces, veth pairs between
 * them, and processes or functions placed inside. Names carry the process id and a number from one
 * shared counter, which keeps parallel test processes apart and lets a later one recognise and
 * delete what a dead one left. A NetNamespace owns its namespace and removes it on destruction.
 * TestHost links one namespace to the test's own, while TestNetwork links each host to a common
 * client.
 */
#include "netns.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

namespace zederez::test {

namespace {

// Shared by namespace names and links, so the numbers of either kind can have gaps.
std::atomic<int> counter{0};

// Turns a non-zero exit of ip into an error as well, so callers need only check ok(). args must
// not be empty, because the message reads its first element.
core::Result<core::Output> ip(std::vector<std::string> args) {
  core::ProcessSpec spec;
  spec.argv = {"ip"};
  for (auto& a : args) spec.argv.push_back(std::move(a));
  auto ctx = core::Context::background();
  auto [tctx, cancel] = core::withTimeout(ctx, std::chrono::seconds(20));
  auto out = core::runCapture(tctx, spec, 1 << 20);
  if (!out.ok()) return out.error();
  if (!out->status.ok()) {
    return core::Error::New("ip " + spec.argv.at(1) + " failed: " + out->err);
  }
  return out;
}

std::set<std::string> ownIPv4() {
  std::set<std::string> out;
  ifaddrs* list = nullptr;
  // On failure the set is empty, which means no address counts as taken. Only the caller's current
  // namespace is seen.
  if (getifaddrs(&list) != 0) return out;
  for (ifaddrs* a = list; a; a = a->ifa_next) {
    if (a->ifa_addr && a->ifa_addr->sa_family == AF_INET) {
      char buf[INET_ADDRSTRLEN];
      inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(a->ifa_addr)->sin_addr, buf, sizeof buf);
      out.insert(buf);
    }
  }
  freeifaddrs(list);
  return out;
}

// Namespaces left by test processes that died before their destructors ran.
void removeStale() {
  auto list = ip({"netns", "list"});
  if (!list.ok()) return;
  std::istringstream in(list->out);
  std::string line;
  while (std::getline(in, line)) {
    // ip may print an id after the name, as in "zt812n3 (id: 0)", so the line is cut at the first
    // space.
    std::string name = line.substr(0, line.find(' '));
    int pid = 0, n = 0;
    // "zt812n3" yields pid 812 and n 3. Names of another form and our own namespaces are left
    // alone.
    if (std::sscanf(name.c_str(), "zt%dn%d", &pid, &n) != 2 || pid == getpid()) continue;
    // Signal 0 sends nothing and only tests for the process. ESRCH alone means it is gone; another
    // error, such as a lack of permission, keeps the namespace.
    if (::kill(pid, 0) != 0 && errno == ESRCH) (void)ip({"netns", "del", name});
  }
}

}  // namespace

// Works out the answer once per process and keeps it; an empty string means namespaces can be
// used. The last test creates a real namespace, which is deleted again when probe goes out of
// scope.
std::string netnsUnavailableReason() {
  static std::once_flag once;
  static std::string reason;
  std::call_once(once, [] {
    if (geteuid() != 0) {
      reason = "not running as root";
      return;
    }
    if (!core::lookPath("ip")) {
      reason = "the ip program (iproute2) is missing";
      return;
    }
    removeStale();
    auto probe = NetNamespace::create();
    if (!probe.ok()) reason = probe.error().text();
  });
  return reason;
}

core::Result<std::unique_ptr<NetNamespace>> NetNamespace::create() {
  std::string name = "zt" + std::to_string(getpid()) + "n" + std::to_string(counter++);
  if (auto r = ip({"netns", "add", name}); !r.ok()) return r.error();
  // Owned before the loopback is brought up, so a failure there still deletes the namespace.
  std::unique_ptr<NetNamespace> ns(new NetNamespace(name));
  if (auto r = ip({"-n", name, "link", "set", "lo", "up"}); !r.ok()) return r.error();
  return ns;
}

NetNamespace::~NetNamespace() {
  // Processes are killed first because deleting the name alone would leave them running, and they
  // would keep the namespace alive.
  if (auto pids = ip({"netns", "pids", name_}); pids.ok()) {
    std::istringstream in(pids->out);
    int pid;
    while (in >> pid) ::kill(pid, SIGKILL);
  }
  (void)ip({"netns", "del", name_});
}

core::Result<core::Process> NetNamespace::start(const core::Context& ctx,
                                                core::ProcessSpec spec) const {
  // {"sleep", "5"} becomes ip netns exec NAME sleep 5; the other settings in spec stay as given.
  std::vector<std::string> argv = {"ip", "netns", "exec", name_};
  argv.insert(argv.end(), spec.argv.begin(), spec.argv.end());
  spec.argv = std::move(argv);
  return core::Process::start(ctx, spec);
}

// Unlike ip() above, a non-zero exit is not made an error here, so callers must look at the
// status.
core::Result<core::Output> NetNamespace::run(const core::Context& ctx,
                                             std::vector<std::string> argv) const {
  core::ProcessSpec spec;
  spec.argv = {"ip", "netns", "exec", name_};
  spec.argv.insert(spec.argv.end(), argv.begin(), argv.end());
  return core::runCapture(ctx, spec, 1 << 20);
}

void NetNamespace::inside(const std::function<void()>& fn) const {
  std::string path = "/var/run/netns/" + name_;
  // setns changes only the calling thread, so a thread made for this call joins the namespace and
  // the caller stays where it was. fn has finished when inside returns, and it must not throw,
  // since an exception leaving a thread ends the program.
  std::thread t([&] {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0) {
      if (fd >= 0) ::close(fd);
      std::fprintf(stderr, "netns: cannot join %s\n", name_.c_str());
      std::abort();  // running fn in the wrong namespace would reach the real network
    }
    ::close(fd);
    fn();
  });
  t.join();
}

core::Result<VethLink> linkNamespaces(const NetNamespace* outer, const NetNamespace& inner) {
  static std::mutex mu;
  std::lock_guard lock(mu);
  std::set<std::string> taken = ownIPv4();
  int n = counter++;
  // A /30 of 10.213.0.0/16 chosen from the process id and a counter, skipping any whose first
  // address this computer already has (another test process's link).
  unsigned subnet = (static_cast<unsigned>(getpid()) * 37u + static_cast<unsigned>(n)) % 16384u;
  std::string a, b;
  for (int tries = 0; tries < 16384; ++tries, subnet = (subnet + 1) % 16384u) {
    unsigned hi = subnet >> 6, lo = (subnet & 63u) << 2;
    a = "10.213." + std::to_string(hi) + "." + std::to_string(lo + 1);
    b = "10.213." + std::to_string(hi) + "." + std::to_string(lo + 2);
    if (!taken.count(a) && !taken.count(b)) break;
  }
  VethLink link;
  link.outerAddress = a;
  link.innerAddress = b;
  // Linux allows at most 15 characters in a device name, hence the short form, such as zv1000x2a.
  link.outerDevice = "zv" + std::to_string(getpid()) + "x" + std::to_string(n) + "a";
  link.innerDevice = "zv" + std::to_string(getpid()) + "x" + std::to_string(n) + "b";
  auto in = [](const NetNamespace* ns, std::vector<std::string> args) {
    // A null namespace means the one the test itself runs in, so no -n is added.
    if (ns) args.insert(args.begin(), {"-n", ns->name()});
    return ip(std::move(args));
  };
  if (auto r = in(outer, {"link", "add", link.outerDevice, "type", "veth", "peer", "name",
                          link.innerDevice, "netns", inner.name()});
      !r.ok()) {
    return r.error();
  }
  // All four commands run, in this order, before the loop looks at the first result; the earliest
  // error is the one returned. Deleting the outer device removes its peer too.
  for (auto r : {in(outer, {"addr", "add", a + "/30", "dev", link.outerDevice}),
                 in(outer, {"link", "set", link.outerDevice, "up"}),
                 in(&inner, {"addr", "add", b + "/30", "dev", link.innerDevice}),
                 in(&inner, {"link", "set", link.innerDevice, "up"})}) {
    if (!r.ok()) {
      (void)in(outer, {"link", "del", link.outerDevice});
      return r.error();
    }
  }
  return link;
}

core::Result<std::unique_ptr<TestHost>> TestHost::create() {
  auto host = std::make_unique<TestHost>();
  host->ns_ = ZTRY(NetNamespace::create());
  host->link_ = ZTRY(linkNamespaces(nullptr, *host->ns_));
  return host;
}

core::Result<std::unique_ptr<TestNetwork>> TestNetwork::create(size_t hosts) {
  auto net = std::make_unique<TestNetwork>();
  net->client_ = ZTRY(NetNamespace::create());
  for (size_t i = 0; i < hosts; ++i) {
    // The host and its link are added in the same round, so links_[i] belongs to hosts_[i]. Hosts
    // are linked to the client only, not to each other.
    net->hosts_.push_back(ZTRY(NetNamespace::create()));
    net->links_.push_back(ZTRY(linkNamespaces(net->client_.get(), *net->hosts_.back())));
  }
  return net;
}

}  // namespace zederez::test

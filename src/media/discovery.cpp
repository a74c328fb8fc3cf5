/*
 * Finds cameras by multicasting one probe from each given IPv4 address in turn and gathering the
 * XML answers into one list. discover makes a wake descriptor that the context's end writes to,
 * then calls probeFrom per address, passing along the result list and the set of addresses already
 * listed. probeFrom reads datagrams until its window closes; what parseDiscovery finds in them
 * must pass the size limit, the address check and the duplicate check to be listed. The
 * subscription has to end before the wake descriptor closes, because its callback writes to that
 * descriptor number.
 */
#include "media/discovery.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <set>

#include "core/random.h"
#include "media/input_source.h"
#include "media/onvif_xml.h"

namespace zederez::media {

namespace {

namespace x = onvif_xml;

// The largest UDP payload over IPv4 is 65507 bytes, so a recv into a buffer of this size does not
// cut an answer short.
constexpr size_t kDatagramMax = 65536;
// Any host on the network may answer, as often as it likes; past this many cameras the rest are
// dropped, so a flood of answers cannot grow the list (and the command result) without bound.
constexpr size_t kMaxDiscovered = 256;

// A descriptor closed when the holder goes.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  // A copy would close the same descriptor number twice, and by then the number may belong to
  // something else.
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

bool isHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
// Meant only for characters that isHex accepts; others fall through to the upper-case branch. 'F'
// gives 5 + 10 = 15.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

// Path unescaping: %XX becomes the byte; a malformed escape makes the whole text unusable.
std::optional<std::string> pathUnescape(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    // The second digit sits at i + 2, so "%4" (size 2) is refused before anything past the end is
    // read, while "%41" (size 3) gives 4 * 16 + 1 = 65, 'A'.
    if (i + 2 >= s.size() || !isHex(s[i + 1]) || !isHex(s[i + 2])) return std::nullopt;
    out += static_cast<char>(hexValue(s[i + 1]) * 16 + hexValue(s[i + 2]));
    i += 2;
  }
  return out;
}

// Splits on runs of white space and yields no empty entries: " a  b " gives "a" and "b", blank
// text gives nothing.
std::vector<std::string> fields(std::string_view s) {
  std::vector<std::string> out;
  size_t i = 0;
  auto space = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
  };
  while (i < s.size()) {
    while (i < s.size() && space(s[i])) ++i;
    size_t b = i;
    while (i < s.size() && !space(s[i])) ++i;
    if (i > b) out.emplace_back(s.substr(b, i - b));
  }
  return out;
}

// Any host on the network may answer a probe: an announced address that names this computer
// (loopback, one of its own addresses), a link-local or multicast one is not listed, so that a
// configure does not send camera credentials there. Host names are checked when dialled.
bool announcedAddressAllowed(const std::string& address) {
  auto u = parseUrl(address);
  if (!u.ok()) return false;
  unsigned char ip[16];
  const bool literal =
      inet_pton(AF_INET, u->host.c_str(), ip) == 1 || inet_pton(AF_INET6, u->host.c_str(), ip) == 1;
  if (!literal) return true;
  // The guard insists on a numeric port, so a URL without one gets its scheme's default. An IPv6
  // host also needs brackets to keep its colons apart from the port's, as in "[2001:db8::1]:80".
  const std::string port = !u->port.empty() ? u->port : u->scheme == "https" ? "443" : "80";
  const bool v6 = u->host.find(':') != std::string::npos;
  const std::string hostPort = v6 ? "[" + u->host + "]:" + port : u->host + ":" + port;
  return guardInputDestination(v6 ? "tcp6" : "tcp4", hostPort).ok();
}

// Sends one probe from `iface` and collects the answers until the window closes, a read fails
// or the context ends.
void probeFrom(const core::Context& ctx, const ProbeInterface& iface, const std::string& probe,
               const DiscoverOptions& options, int wake, std::set<std::string>& seen,
               std::vector<Discovered>& found) {
  sockaddr_in local{};
  local.sin_family = AF_INET;
  if (inet_pton(AF_INET, iface.address.c_str(), &local.sin_addr) != 1) return;
  sockaddr_in dest{};
  dest.sin_family = AF_INET;
  dest.sin_port = htons(options.port);
  if (inet_pton(AF_INET, options.group.c_str(), &dest.sin_addr) != 1) return;

  Fd sock(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (sock.get() < 0) return;
  // sin_port is still zero, so the kernel picks a free port; answers sent back to the probe's
  // source arrive there.
  if (::bind(sock.get(), reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) return;
  // The probe leaves by this interface and no other; without this the routing table would pick
  // one for the group address.
  ip_mreqn mreq{};
  mreq.imr_address = local.sin_addr;
  mreq.imr_ifindex = static_cast<int>(iface.index);
  if (::setsockopt(sock.get(), IPPROTO_IP, IP_MULTICAST_IF, &mreq, sizeof mreq) != 0) return;

  const auto deadline = std::chrono::steady_clock::now() + options.window;
  if (::sendto(sock.get(), probe.data(), probe.size(), 0, reinterpret_cast<sockaddr*>(&dest),
               sizeof dest) < 0) {
    return;
  }
  std::string buf(kDatagramMax, '\0');
  while (!ctx.done()) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return;
    pollfd fds[2] = {{sock.get(), POLLIN, 0}, {wake, POLLIN, 0}};
    // The cast above dropped the fraction, so one is added: with 5.7 ms left, poll waits up to 6
    // ms instead of waking early. A time-out leaves both revents zero, and the loop head then ends
    // the window.
    int n = ::poll(fds, 2, static_cast<int>(left.count()) + 1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents != 0) return;  // the context ended
    if (fds[0].revents == 0) continue;
    // Linux can report a datagram as ready and then drop it for a bad checksum; without
    // MSG_DONTWAIT the recv could then block past the deadline.
    ssize_t got = ::recv(sock.get(), buf.data(), buf.size(), MSG_DONTWAIT);
    if (got < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return;
    }
    for (Discovered& d : parseDiscovery(std::string_view(buf.data(), static_cast<size_t>(got)))) {
      // found spans the whole discover call, so cameras from earlier interfaces count towards the
      // limit too.
      if (found.size() >= kMaxDiscovered) break;
      if (!announcedAddressAllowed(d.Address)) continue;
      // seen is shared by all interfaces of a call: a camera that answers on two is listed once,
      // with the name from its first accepted answer. insert copies the address before d is moved
      // from.
      if (seen.insert(d.Address).second) found.push_back(std::move(d));
    }
  }
}

}  // namespace

// uuid goes in without XML escaping, so it must hold no markup characters.
std::string probeMessage(std::string_view uuid) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?><e:Envelope "
         "xmlns:e=\"http://www.w3.org/2003/05/soap-envelope\" "
         "xmlns:w=\"http://schemas.xmlsoap.org/ws/2004/08/addressing\" "
         "xmlns:d=\"http://schemas.xmlsoap.org/ws/2005/04/discovery\" "
         "xmlns:dn=\"http://www.onvif.org/ver10/network/wsdl\"><e:Header><w:MessageID>uuid:" +
         std::string(uuid) +
         "</w:MessageID><w:To>urn:schemas-xmlsoap-org:ws:2005:04:discovery</w:To><w:Action>"
         "http://schemas.xmlsoap.org/ws/2005/04/discovery/Probe</w:Action></e:Header><e:Body>"
         "<d:Probe><d:Types>dn:NetworkVideoTransmitter</d:Types></d:Probe></e:Body></e:Envelope>";
}

std::vector<Discovered> parseDiscovery(std::string_view reply) {
  auto doc = x::parse(reply);
  if (!doc) return {};
  std::string scopes, xaddrs;
  x::forEachElement(*doc, [&](pugi::xml_node n) {
    if (x::named(n, "Scopes")) scopes = x::text(n);
    if (x::named(n, "XAddrs")) xaddrs = x::text(n);
    return true;
  });
  std::string name = "ONVIF camera";
  for (const std::string& scope : fields(scopes)) {
    size_t at = scope.find("/name/");
    if (at == std::string::npos) continue;
    // at + 6 skips "/name/" itself, so a scope ending in "/name/Front%20Door" gives "Front Door".
    // A later name scope replaces an earlier one; a malformed escape leaves the name as it was.
    if (auto n = pathUnescape(std::string_view(scope).substr(at + 6))) name = std::move(*n);
  }
  std::vector<Discovered> out;
  for (const std::string& entry : fields(xaddrs)) {
    auto u = parseUrl(entry);
    if (!u.ok() || (u->scheme != "http" && u->scheme != "https")) continue;
    out.push_back(Discovered{.Name = name, .Address = entry, .URL = ""});
  }
  return out;
}

std::vector<ProbeInterface> systemProbeInterfaces() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return {};
  std::vector<ProbeInterface> out;
  for (ifaddrs* a = list; a; a = a->ifa_next) {
    // getifaddrs can list an interface that has no address, with ifa_addr null.
    if (!a->ifa_addr || a->ifa_addr->sa_family != AF_INET || !a->ifa_name) continue;
    if ((a->ifa_flags & IFF_UP) == 0 || (a->ifa_flags & IFF_LOOPBACK) != 0) continue;
    char text[INET_ADDRSTRLEN];
    const auto* sin = reinterpret_cast<const sockaddr_in*>(a->ifa_addr);
    if (!inet_ntop(AF_INET, &sin->sin_addr, text, sizeof text)) continue;
    out.push_back({.name = a->ifa_name, .index = ::if_nametoindex(a->ifa_name), .address = text});
  }
  ::freeifaddrs(list);
  // The sort has to be stable: the addresses of one interface share an index and must keep their
  // listed order.
  std::stable_sort(out.begin(), out.end(), [](const ProbeInterface& l, const ProbeInterface& r) {
    return l.index < r.index;
  });
  return out;
}

std::vector<Discovered> discover(const core::Context& ctx) { return discover(ctx, {}); }

std::vector<Discovered> discover(const core::Context& ctx, const DiscoverOptions& options) {
  if (options.mock) {
    return {Discovered{
        .Name = "Studio · synthetic RTSP", .Address = "127.0.0.1", .URL = "mock://studio"}};
  }
  std::vector<Discovered> found;
  if (ctx.done()) return found;
  Fd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (wake.get() < 0) return found;
  // Makes the eventfd readable when the context ends, which breaks off the poll in probeFrom.
  // Nothing reads it back, so it stays readable.
  core::Subscription sub = ctx.onDone([fd = wake.get()] {
    uint64_t one = 1;
    (void)!::write(fd, &one, sizeof one);
  });

  const std::string probe = probeMessage(core::newUUID());
  std::vector<ProbeInterface> ifaces =
      options.interfaces ? options.interfaces() : systemProbeInterfaces();
  std::set<std::string> seen;
  for (const ProbeInterface& iface : ifaces) {
    // probeFrom gives no reason for returning: a socket failure moves on to the next address,
    // while an ended context has to stop the loop here.
    if (ctx.done()) break;
    probeFrom(ctx, iface, probe, options, wake.get(), seen, found);
  }
  sub.reset();  // before `wake` closes
  return found;
}

}  // namespace zederez::media

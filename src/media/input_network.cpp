// The network side of camera sources: the destination guard, the TLS handshake with its dial
// control, certificate verification and pinning.
#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <netdb.h>
#include <netinet/in.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "core/digest.h"
#include "diagnostics/diagnostics.h"
#include "media/input_source.h"

namespace zederez::media {

namespace {

// An IP address as 4 or 16 bytes, IPv4-mapped IPv6 turned into IPv4.
struct IP {
  int family = 0;
  unsigned char b[16] = {};
  bool operator==(const IP& o) const {
    return family == o.family && std::memcmp(b, o.b, family == AF_INET ? 4 : 16) == 0;
  }
};

void unmap(IP& ip) {
  static const unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (ip.family == AF_INET6 && std::memcmp(ip.b, kMapped, 12) == 0) {
    ip.family = AF_INET;
    std::memmove(ip.b, ip.b + 12, 4);
    std::memset(ip.b + 4, 0, 12);
  }
}

// Reads a literal address, not a host name. ip is meaningful only when this returns true.
bool parseIP(std::string_view text, IP& ip) {
  std::string t(text);
  // inet_pton takes no zone, so "fe80::1%eth0" is read as "fe80::1".
  if (size_t pct = t.find('%'); pct != std::string::npos) t.resize(pct);  // zone
  if (inet_pton(AF_INET, t.c_str(), ip.b) == 1) {
    ip.family = AF_INET;
  } else if (inet_pton(AF_INET6, t.c_str(), ip.b) == 1) {
    ip.family = AF_INET6;
  } else {
    return false;
  }
  unmap(ip);
  return true;
}

// Expects an address that has been through unmap; a mapped loopback address would match none of
// the IPv6 rules below.
bool forbiddenKind(const IP& ip) {
  const unsigned char* b = ip.b;
  if (ip.family == AF_INET) {
    if (b[0] == 127) return true;                                       // loopback
    if (b[0] == 0 && b[1] == 0 && b[2] == 0 && b[3] == 0) return true;  // unspecified
    // The mask covers first bytes 224 to 239: 239 is 0xef, and 0xef & 0xf0 is 0xe0.
    if ((b[0] & 0xf0) == 0xe0) return true;                             // multicast
    if (b[0] == 169 && b[1] == 254) return true;                        // link-local
    return false;
  }
  static const unsigned char kZero[16] = {};
  if (std::memcmp(b, kZero, 15) == 0 && (b[15] == 0 || b[15] == 1)) return true;  // ::, ::1
  if (b[0] == 0xff) return true;                                                  // multicast
  if (b[0] == 0xfe && (b[1] & 0xc0) == 0x80) return true;                         // fe80::/10
  return false;
}

std::mutex listerMu;
InterfaceLister customLister;  // guarded by listerMu; null means the system's

core::Error blocked() { return diagnostics::kCameraDestinationBlocked; }

}  // namespace

core::Result<std::vector<std::string>> systemInterfaceAddresses() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return core::sysError("getifaddrs", errno);
  std::vector<std::string> out;
  for (ifaddrs* a = list; a; a = a->ifa_next) {
    if (!a->ifa_addr) continue;
    char buf[INET6_ADDRSTRLEN] = {};
    if (a->ifa_addr->sa_family == AF_INET) {
      inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(a->ifa_addr)->sin_addr, buf, sizeof buf);
    } else if (a->ifa_addr->sa_family == AF_INET6) {
      inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(a->ifa_addr)->sin6_addr, buf,
                sizeof buf);
    } else {
      continue;
    }
    out.emplace_back(buf);
  }
  freeifaddrs(list);
  return out;
}

// Returns the previous lister so that the caller can put it back; an empty one brings back the
// system's list.
InterfaceLister setInterfaceLister(InterfaceLister lister) {
  std::lock_guard lock(listerMu);
  return std::exchange(customLister, std::move(lister));
}

core::Error guardInputDestination(std::string_view, std::string_view address) {
  // "ip:port" or "[ip]:port".
  std::string_view host;
  // The last colon parts off the port, since an IPv6 host has colons of its own:
  // "[2001:db8::1]:554" splits into "[2001:db8::1]" and "554".
  size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) return blocked();
  host = address.substr(0, colon);
  std::string_view port = address.substr(colon + 1);
  if (port.empty() || port.find_first_not_of("0123456789") != std::string_view::npos) {
    return blocked();
  }
  if (host.starts_with("[")) {
    if (!host.ends_with("]")) return blocked();
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string_view::npos) {
    // Without brackets, "2001:db8::1:554" could be an address with or without a port.
    return blocked();
  }
  IP ip;
  if (!parseIP(host, ip)) return blocked();
  if (forbiddenKind(ip)) return blocked();
  InterfaceLister lister;
  {
    std::lock_guard lock(listerMu);
    // Copied under the lock but called after its release, so a lister that itself calls
    // setInterfaceLister does not deadlock.
    lister = customLister;
  }
  auto addrs = lister ? lister() : systemInterfaceAddresses();
  // Without the list, this computer's own addresses cannot be ruled out.
  if (!addrs.ok()) return blocked();
  for (const std::string& a : *addrs) {
    std::string_view text = a;
    if (size_t slash = text.find('/'); slash != std::string_view::npos) {
      text = text.substr(0, slash);  // a prefix: compare its address part
    }
    IP own;
    if (parseIP(text, own) && own == ip) return blocked();
  }
  return {};
}

// Writes a resolved address out as text and hands it to guardInputDestination, so both forms share
// one set of rules. A null, too short or other-family address is refused.
core::Error guardSockaddr(const sockaddr* addr, socklen_t len) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (addr == nullptr) return blocked();
  if (addr->sa_family == AF_INET && len >= static_cast<socklen_t>(sizeof(sockaddr_in))) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(addr);
    inet_ntop(AF_INET, &in->sin_addr, buf, sizeof buf);
    return guardInputDestination("tcp4",
                                 std::string(buf) + ":" + std::to_string(ntohs(in->sin_port)));
  }
  if (addr->sa_family == AF_INET6 && len >= static_cast<socklen_t>(sizeof(sockaddr_in6))) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(addr);
    inet_ntop(AF_INET6, &in6->sin6_addr, buf, sizeof buf);
    return guardInputDestination(
        "tcp6", "[" + std::string(buf) + "]:" + std::to_string(ntohs(in6->sin6_port)));
  }
  return blocked();
}

// ---- certificates ----

std::string certificatePin(std::string_view certDER) { return core::sha256Hex(certDER); }

namespace {

// d2i_X509 advances the pointer it is given, hence the local p. The result is null for bytes that
// do not parse; otherwise the caller frees it.
X509* parseDER(const std::string& der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  return d2i_X509(nullptr, &p, static_cast<long>(der.size()));
}

// Checks the peer's chain and name against the system's certificate store. peer.chainDER must not
// be empty, which verifyCamera ensures.
bool systemTrusts(const std::string& serverName, const core::TlsPeer& peer) {
  X509* leaf = parseDER(peer.chainDER[0]);
  if (!leaf) return false;
  STACK_OF(X509)* inter = sk_X509_new_null();
  for (size_t i = 1; i < peer.chainDER.size(); ++i) {
    // The stack takes the certificate over, and sk_X509_pop_free frees it below. These only help
    // to build a path to a root in the store; they are not trusted themselves.
    if (X509* c = parseDER(peer.chainDER[i])) sk_X509_push(inter, c);
  }
  X509_STORE* store = X509_STORE_new();
  X509_STORE_CTX* sctx = X509_STORE_CTX_new();
  bool ok = false;
  if (store && sctx && X509_STORE_set_default_paths(store) == 1 &&
      X509_STORE_CTX_init(sctx, store, leaf, inter) == 1) {
    X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(sctx);
    X509_STORE_CTX_set_purpose(sctx, X509_PURPOSE_SSL_SERVER);
    unsigned char ipbuf[16];
    bool isIP = inet_pton(AF_INET, serverName.c_str(), ipbuf) == 1 ||
                inet_pton(AF_INET6, serverName.c_str(), ipbuf) == 1;
    int set = isIP ? X509_VERIFY_PARAM_set1_ip_asc(param, serverName.c_str())
                   : X509_VERIFY_PARAM_set1_host(param, serverName.c_str(), serverName.size());
    ok = set == 1 && X509_verify_cert(sctx) == 1;
  }
  X509_STORE_CTX_free(sctx);
  X509_STORE_free(store);
  sk_X509_pop_free(inter, X509_free);
  X509_free(leaf);
  // SSL_get_error looks at this thread's error queue, so entries left by a failed check could
  // distort a later TLS call.
  ERR_clear_error();
  return ok;
}

}  // namespace

// A pin, when given, decides alone: the leaf's hash must equal it, and neither serverName nor the
// system store is consulted. Without a pin the system store decides.
core::Error verifyCamera(const std::string& serverName, const std::string& pin,
                         const core::TlsPeer& peer) {
  if (peer.chainDER.empty()) return diagnostics::kCameraCertificateUntrusted;
  if (!pin.empty()) {
    std::string got = certificatePin(peer.chainDER[0]);
    // Lengths must agree before the loop indexes both strings. The loop collects the differences
    // of all characters instead of stopping at the first, so its duration does not depend on where
    // they differ. The text is compared as it stands, so the pin must be spelled as sha256Hex
    // writes it.
    unsigned char diff = got.size() == pin.size() ? 0 : 1;
    if (diff == 0) {
      for (size_t i = 0; i < pin.size(); ++i) {
        diff |= static_cast<unsigned char>(got[i] ^ pin[i]);
      }
    }
    return diff == 0 ? core::Error() : diagnostics::kCameraCertificateChanged;
  }
  return systemTrusts(serverName, peer) ? core::Error() : diagnostics::kCameraCertificateUntrusted;
}

// ---- the handshake ----

namespace {

const core::Error kDialTimeout = core::timeoutError("camera dial timed out");

// Waits until `fd` is ready for `events` or the wake descriptor fires.
core::Error waitReady(int fd, short events, int wake, const core::Context& ctx,
                      const std::atomic<bool>& timedOut) {
  // The poll has no limit of its own: the context or the dial timer ends it by writing to the wake
  // descriptor.
  for (;;) {
    pollfd p[2] = {{fd, events, 0}, {wake, POLLIN, 0}};
    int n = ::poll(p, 2, -1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return core::sysError("poll", errno);
    // Looked at before the socket, so an ended context or limit wins over a socket that is ready
    // at the same moment.
    if (p[1].revents) {
      if (ctx.done()) return ctx.err();
      if (timedOut) return kDialTimeout;
    }
    // Errors and hang-ups count as ready too; the caller's next step, SO_ERROR or SSL_connect,
    // brings out the failure.
    if (p[0].revents) return {};
  }
}

// Owns its descriptor. Ownership passes on with std::exchange(fd, -1); a plain copy would close
// the descriptor twice.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// Runs the client handshake on a connected, non-blocking fd, then hands the peer's certificates to
// tls.verify. The fd stays the caller's, as SSL_free does not close one set with SSL_set_fd.
core::Error tlsOver(int fd, const TLSSettings& tls, int wake, const core::Context& ctx,
                    const std::atomic<bool>& timedOut) {
  SSL_CTX* sctx = SSL_CTX_new(TLS_client_method());
  if (!sctx) return core::Error::New("TLS setup failed");
  // OpenSSL's own verdict must not end the handshake, or a self-signed camera could never be
  // pinned; tls.verify judges the certificates afterwards.
  SSL_CTX_set_verify(sctx, SSL_VERIFY_NONE, nullptr);
  SSL* ssl = SSL_new(sctx);
  core::Error result;
  if (!ssl) {
    result = core::Error::New("TLS setup failed");
  } else {
    unsigned char ipbuf[16];
    bool isIP = inet_pton(AF_INET, tls.serverName.c_str(), ipbuf) == 1 ||
                inet_pton(AF_INET6, tls.serverName.c_str(), ipbuf) == 1;
    // Server name indication carries host names only, so an IP literal is left out.
    if (!isIP && !tls.serverName.empty()) SSL_set_tlsext_host_name(ssl, tls.serverName.c_str());
    SSL_set_fd(ssl, fd);
    for (;;) {
      int r = SSL_connect(ssl);
      if (r == 1) break;
      int e = SSL_get_error(ssl, r);
      if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
        result = waitReady(fd, e == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, wake, ctx, timedOut);
        if (!result.ok()) break;
        continue;
      }
      result = core::Error::New("TLS handshake failed");
      break;
    }
    if (result.ok()) {
      core::TlsPeer peer{.host = tls.serverName, .chainDER = {}};
      // Borrowed from ssl, so it is not freed here. On the client side the leaf comes first, where
      // verifyCamera looks for it.
      STACK_OF(X509)* chain = SSL_get_peer_cert_chain(ssl);
      for (int i = 0; chain && i < sk_X509_num(chain); ++i) {
        unsigned char* der = nullptr;
        int len = i2d_X509(sk_X509_value(chain, i), &der);
        if (len > 0) {
          peer.chainDER.emplace_back(reinterpret_cast<char*>(der), static_cast<size_t>(len));
          OPENSSL_free(der);
        }
      }
      if (peer.chainDER.empty()) {
        if (X509* leaf = SSL_get1_peer_certificate(ssl)) {
          unsigned char* der = nullptr;
          int len = i2d_X509(leaf, &der);
          if (len > 0) peer.chainDER.emplace_back(reinterpret_cast<char*>(der), len);
          OPENSSL_free(der);
          X509_free(leaf);
        }
      }
      result = tls.verify ? tls.verify(peer) : core::Error();
    }
    SSL_free(ssl);
  }
  SSL_CTX_free(sctx);
  ERR_clear_error();
  return result;
}

// One name look-up through getaddrinfo_a, so that the caller can stop waiting for a silent
// resolver when its context or its limit ends. The request is shared by the caller and the
// completion notification (run on a resolver thread of the C library); the last one to let go
// frees it, so a look-up still running when the caller gives up ends harmlessly on its own.
struct Lookup {
  // getaddrinfo_a works through the pointers in cb until the request ends, so the strings and
  // hints live here and not on the caller's stack.
  std::string host, port;
  addrinfo hints{};
  gaicb cb{};
  int done = -1;  // eventfd written when the look-up has completed
  std::atomic<int> refs{2};

  ~Lookup() {
    if (cb.ar_result) freeaddrinfo(cb.ar_result);
    if (done >= 0) ::close(done);
  }
  static void release(Lookup* l) {
    if (l->refs.fetch_sub(1) == 1) delete l;
  }
  static void completed(sigval v) {
    auto* l = static_cast<Lookup*>(v.sival_ptr);
    // The write has to come before release, which may delete l and close done.
    uint64_t one = 1;
    (void)!::write(l->done, &one, sizeof one);
    release(l);
  }
};

// The addresses of `host`:`port` (the caller frees them), or the context's error, the dial
// time-out, or camera unavailable when the name does not resolve.
core::Result<addrinfo*> resolveWithin(const std::string& host, const std::string& port, int wake,
                                      const core::Context& ctx, const std::atomic<bool>& timedOut) {
  auto* l = new Lookup;
  l->host = host;
  l->port = port;
  l->hints.ai_family = AF_UNSPEC;
  l->hints.ai_socktype = SOCK_STREAM;
  l->cb.ar_name = l->host.c_str();
  l->cb.ar_service = l->port.c_str();
  l->cb.ar_request = &l->hints;
  l->done = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  sigevent ev{};
  ev.sigev_notify = SIGEV_THREAD;
  ev.sigev_value.sival_ptr = l;
  ev.sigev_notify_function = &Lookup::completed;
  gaicb* list[1] = {&l->cb};
  // On failure no notification will come to drop the second reference, so the request is deleted
  // directly.
  if (l->done < 0 || getaddrinfo_a(GAI_NOWAIT, list, 1, &ev) != 0) {
    delete l;
    return diagnostics::kCameraUnavailable;
  }
  core::Error err;
  for (;;) {
    pollfd p[2] = {{l->done, POLLIN, 0}, {wake, POLLIN, 0}};
    int n = ::poll(p, 2, -1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      err = core::sysError("poll", errno);
      break;
    }
    if (p[0].revents) break;
    if (ctx.done()) {
      err = ctx.err();
      break;
    }
    if (timedOut) {
      err = kDialTimeout;
      break;
    }
  }
  if (!err.ok()) {
    // A request still queued is taken back and never notified; one under way notifies later.
    if (gai_cancel(&l->cb) == EAI_CANCELED) Lookup::release(l);
    // This is the caller's own reference; the release above stood in for the notification that a
    // cancelled request no longer gets.
    Lookup::release(l);
    return err;
  }
  addrinfo* res = nullptr;
  // Taking ar_result out keeps ~Lookup from freeing a list that now belongs to the caller.
  if (gai_error(&l->cb) == 0) res = std::exchange(l->cb.ar_result, nullptr);
  Lookup::release(l);
  if (!res) return diagnostics::kCameraUnavailable;
  return res;
}

}  // namespace

// Resolves the host, tries its addresses in order until one connects, then runs TLS over that
// connection. The context and the ten-second timer write to one wake descriptor that every wait
// watches, so the limit covers all steps together, not each address anew.
core::Error networkSource::handshake(const core::Context& ctx, const TLSSettings& tls) const {
  if (ctx.done()) return ctx.err();
  Fd wake{::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)};
  if (wake.fd < 0) return diagnostics::kCameraUnavailable;
  auto poke = [fd = wake.fd] {
    uint64_t one = 1;
    (void)!::write(fd, &one, sizeof one);
  };
  // Locals are destroyed in reverse order, so the timer and the subscription go before timedOut
  // and wake, which their callbacks use.
  std::atomic<bool> timedOut{false};
  auto sub = ctx.onDone(poke);
  // The limit covers the dial and the handshake: a peer that accepts and then stays silent must
  // not hold the caller for ever.
  core::Timer timer =
      ctx.clock().startTimer(ctx.clock().steadyNow() + std::chrono::seconds(10), [&timedOut, poke] {
        // Set before the poke, so that the wait it ends finds the flag.
        timedOut = true;
        poke();
      });
  std::string addr = address();
  size_t colon = addr.rfind(':');
  std::string host = u.host, port = addr.substr(colon + 1);
  // The look-up counts against the same limit and context as the dial.
  auto resolved = resolveWithin(host, port, wake.fd, ctx, timedOut);
  if (!resolved.ok()) return ctx.done() ? ctx.err() : cameraConnectionError(resolved.error());
  addrinfo* res = *resolved;
  core::Error first;
  core::Error result;
  bool connected = false;
  Fd sock;
  for (addrinfo* ai = res; ai && !connected; ai = ai->ai_next) {
    if (http()) {
      // Checks the very address that connect gets below, so the judgement falls on what the name
      // resolved to. A refused address is passed over and the next one tried.
      if (core::Error g = guardSockaddr(ai->ai_addr, ai->ai_addrlen); !g.ok()) {
        if (first.ok()) first = g;
        continue;
      }
    }
    Fd s{::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol)};
    if (s.fd < 0) continue;
    int r = ::connect(s.fd, ai->ai_addr, ai->ai_addrlen);
    core::Error e;
    if (r != 0 && errno != EINPROGRESS) {
      e = core::sysError("connect", errno);
    } else if (r != 0) {
      e = waitReady(s.fd, POLLOUT, wake.fd, ctx, timedOut);
      // POLLOUT only says that the attempt is over; SO_ERROR tells whether it succeeded.
      if (e.ok()) {
        int soerr = 0;
        socklen_t l = sizeof soerr;
        getsockopt(s.fd, SOL_SOCKET, SO_ERROR, &soerr, &l);
        if (soerr != 0) e = core::sysError("connect", soerr);
      }
    }
    if (!e.ok()) {
      if (first.ok()) first = e;
      if (ctx.done() || timedOut) break;
      continue;
    }
    // Taken out of s, whose destructor would otherwise close the connection at the end of this
    // pass.
    sock.fd = std::exchange(s.fd, -1);
    connected = true;
  }
  freeaddrinfo(res);
  if (!connected) {
    if (ctx.done()) return ctx.err();
    return cameraConnectionError(first);
  }
  result = tlsOver(sock.fd, tls, wake.fd, ctx, timedOut);
  if (!result.ok() && ctx.done()) return ctx.err();
  return cameraConnectionError(result);
}

// Adds a pin only when the system store does not vouch for the camera's certificate; a trusted
// camera stays unpinned and can renew its certificate. A source without TLS, or with a pin
// already, is not dialled.
core::Result<std::string> pinCameraCertificate(const core::Context& ctx, std::string_view text) {
  networkSource src = ZTRY(parseNetworkSource(text));
  if (src.secure() && src.pin.empty()) {
    std::string host = src.u.host;
    std::string leaf;
    bool trusted = false;
    TLSSettings tls{.serverName = host, .verify = [&](const core::TlsPeer& peer) -> core::Error {
                      if (peer.chainDER.empty()) return diagnostics::kCameraCertificateUntrusted;
                      leaf = peer.chainDER[0];
                      // The empty pin asks for the system store's verdict, which is only noted.
                      // Returning no error lets the handshake succeed, so that an untrusted leaf
                      // can be pinned below.
                      trusted = verifyCamera(host, "", peer).ok();
                      return {};
                    }};
    ZCHECK(src.handshake(ctx, tls));
    if (!trusted) src.pin = certificatePin(leaf);
  }
  return src.String();
}

}  // namespace zederez::media

/*
 * Performs HTTP(S) requests over libcurl's multi interface, following redirects itself so that the
 * caller's rules apply again on each hop. The request function checks the headers, then loops:
 * every pass builds a fresh easy handle and a Hop record, drives the transfer until it finishes or
 * the context ends, and then returns the response or prepares the next address. The curl and
 * OpenSSL callbacks get the Hop as their user pointer; they fill in the response there and store
 * the error when a hook refuses. Since curl reports such a refusal only as a general failure code,
 * the stored errors are consulted before that code is translated. One multi handle serves all hops
 * of a call, so a later hop can reuse an earlier connection unless hooks or the request forbid it.
 */
#include "core/http.h"

#include <curl/curl.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <signal.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdlib>
#include <mutex>

#include "core/text.h"

namespace zederez::core {

const Error kHttpBodyTooLarge = Error::New("response body too large");
const Error kHttpBadHeader = Error::New("http: invalid request header");

// The pointer refers into `headers`, so it is valid only while this response lives and its header
// list is unchanged. With duplicates, the first to arrive wins.
const std::string* HttpResponse::header(std::string_view name) const {
  for (const auto& h : headers) {
    if (equalFold(h.name, name)) return &h.value;
  }
  return nullptr;
}

std::function<Error(int, const std::string&, const std::string&)> refuseRedirects(Error err) {
  return [err](int, const std::string&, const std::string&) { return err; };
}

namespace {

// Runs once per process, before the first curl call of a request. Ignoring SIGPIPE is
// process-wide, so it affects other writers too: they get EPIPE instead of the signal.
void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    // With CURLOPT_NOSIGNAL a peer closing a TLS connection could otherwise end the process.
    ::signal(SIGPIPE, SIG_IGN);
  });
}

// Other 3xx codes, such as 300 and 304, are not followed and reach the caller as ordinary
// responses.
bool isRedirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

struct UrlParts {
  std::string scheme, host, port;
};

UrlParts parseUrl(const std::string& url) {
  UrlParts out;
  CURLU* u = curl_url();
  if (curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK) {
    auto get = [&](CURLUPart part, std::string& dst, unsigned flags) {
      char* v = nullptr;
      if (curl_url_get(u, part, &v, flags) == CURLUE_OK && v) dst = v;
      curl_free(v);
    };
    get(CURLUPART_SCHEME, out.scheme, 0);
    get(CURLUPART_HOST, out.host, 0);
    get(CURLUPART_PORT, out.port, CURLU_DEFAULT_PORT);
  }
  curl_url_cleanup(u);
  if (out.host.size() > 2 && out.host.front() == '[' && out.host.back() == ']') {
    out.host = out.host.substr(1, out.host.size() - 2);
  }
  out.host = toLower(out.host);
  return out;
}

// One request/response exchange (one hop of a request).
struct Hop {
  const HttpRequest* req = nullptr;
  std::string host;
  bool followRedirects = false;
  CURL* easy = nullptr;

  HttpResponse resp;
  bool headDone = false;  // the current response's head has ended (trailers may follow)
  bool started = false;   // the body's first bytes have arrived
  bool discard = false;   // a redirect we will follow: its body is dropped

  Error stopErr;  // a callback stopped the transfer (body cap, onBody)
  Error destErr;  // the destination hook refused a connection
  Error tlsErr;   // the verification hook refused the peer
  char errbuf[CURL_ERROR_SIZE] = {};
};

// curl calls this once per header line, status line and closing blank line included. Returning
// anything but `len` aborts the transfer.
size_t onHeader(char* data, size_t size, size_t n, void* p) {
  auto* hop = static_cast<Hop*>(p);
  size_t len = size * n;
  std::string_view line(data, len);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.substr(0, 5) == "HTTP/") {
    hop->resp.headers.clear();  // an interim (1xx) response came before
    hop->headDone = false;
  } else if (line.empty()) {
    // The head has already been reported, so a blank line after trailers must not call onHeaders
    // again.
    if (hop->headDone) return len;
    long status = 0;
    curl_easy_getinfo(hop->easy, CURLINFO_RESPONSE_CODE, &status);
    // For 100 followed by 200, the first blank line stops here; the 200 status line then clears
    // the interim headers, and its own blank line reaches the hook.
    if (status < 200) return len;  // the end of an interim answer's head
    hop->headDone = true;
    if (hop->req->onHeaders) {
      HttpResponse head;
      head.status = static_cast<int>(status);
      head.headers = hop->resp.headers;
      char* url = nullptr;
      curl_easy_getinfo(hop->easy, CURLINFO_EFFECTIVE_URL, &url);
      if (url) head.url = url;
      if (Error e = hop->req->onHeaders(head); !e.ok()) {
        hop->stopErr = e;
        return 0;
      }
    }
  } else if (!line.empty() && (line.front() == ' ' || line.front() == '\t')) {
    // A line starting with a blank continues the previous header: "a" followed by "  b" is stored
    // as "a b".
    if (!hop->resp.headers.empty()) {
      hop->resp.headers.back().value.append(" ").append(trim(line));
    }
  } else if (size_t colon = line.find(':'); colon != std::string_view::npos) {
    hop->resp.headers.push_back({trim(line.substr(0, colon)), trim(line.substr(colon + 1))});
  }
  return len;
}

size_t onWrite(char* data, size_t size, size_t n, void* p) {
  auto* hop = static_cast<Hop*>(p);
  size_t len = size * n;
  // Status and address are set at the first chunk because onBody receives `resp` while the
  // transfer is still running.
  if (!hop->started) {
    hop->started = true;
    long status = 0;
    curl_easy_getinfo(hop->easy, CURLINFO_RESPONSE_CODE, &status);
    hop->resp.status = static_cast<int>(status);
    char* url = nullptr;
    curl_easy_getinfo(hop->easy, CURLINFO_EFFECTIVE_URL, &url);
    if (url) hop->resp.url = url;
    char* next = nullptr;
    curl_easy_getinfo(hop->easy, CURLINFO_REDIRECT_URL, &next);
    // Decided once per hop: the body of a redirect about to be offered to the policy reaches
    // neither onBody nor the buffer.
    hop->discard = hop->followRedirects && isRedirect(status) && next != nullptr;
  }
  if (hop->discard) return len;
  std::string_view chunk(data, len);
  if (hop->req->onBody) {
    if (Error e = hop->req->onBody(hop->resp, chunk); !e.ok()) {
      hop->stopErr = e;
      return 0;
    }
    return len;
  }
  // Checked before appending, so the buffer never exceeds the limit: with a limit of 10 and 8
  // bytes held, a chunk of 2 fits and a chunk of 3 fails.
  if (hop->resp.body.size() + len > hop->req->bodyLimit) {
    hop->stopErr = kHttpBodyTooLarge;
    return 0;
  }
  hop->resp.body.append(chunk);
  return len;
}

// Runs after name resolution and before connecting, so the hook judges the actual address. A
// refusal only rules out this address; curl may try the host's next one, which is why the first
// refusal is kept and reported only if no connection succeeds.
curl_socket_t onOpenSocket(void* p, curlsocktype purpose, struct curl_sockaddr* a) {
  auto* hop = static_cast<Hop*>(p);
  if (hop->req->destination && purpose == CURLSOCKTYPE_IPCXN) {
    if (Error e = hop->req->destination(&a->addr, a->addrlen); !e.ok()) {
      if (hop->destErr.ok()) hop->destErr = e;
      return CURL_SOCKET_BAD;
    }
  }
  return ::socket(a->family, a->socktype | SOCK_CLOEXEC, a->protocol);
}

// The first call only measures. The second writes and advances the pointer it is given, hence the
// separate `q`. A certificate that cannot be encoded yields an empty string.
std::string der(X509* cert) {
  int n = i2d_X509(cert, nullptr);
  if (n <= 0) return {};
  std::string out(static_cast<size_t>(n), '\0');
  auto* q = reinterpret_cast<unsigned char*>(out.data());
  i2d_X509(cert, &q);
  return out;
}

// Takes the place of OpenSSL's chain check: 1 accepts the peer, 0 ends the handshake. No trust,
// expiry or host name check is made here, so the hook has to make those it needs.
int onVerifyChain(X509_STORE_CTX* sctx, void* arg) {
  auto* hop = static_cast<Hop*>(arg);
  TlsPeer peer;
  peer.host = hop->host;
  X509* leaf = X509_STORE_CTX_get0_cert(sctx);
  if (leaf) peer.chainDER.push_back(der(leaf));
  if (STACK_OF(X509)* chain = X509_STORE_CTX_get0_untrusted(sctx)) {
    for (int i = 0; i < sk_X509_num(chain); ++i) {
      X509* c = sk_X509_value(chain, i);
      // The presented chain normally contains the leaf as well, which was already put first.
      if (leaf && X509_cmp(c, leaf) == 0) continue;
      peer.chainDER.push_back(der(c));
    }
  }
  if (Error e = hop->req->verifyTls(peer); !e.ok()) {
    hop->tlsErr = e;
    X509_STORE_CTX_set_error(sctx, X509_V_ERR_APPLICATION_VERIFICATION);
    return 0;
  }
  X509_STORE_CTX_set_error(sctx, X509_V_OK);
  return 1;
}

CURLcode onSslContext(CURL*, void* sslctx, void* p) {
  auto* hop = static_cast<Hop*>(p);
  auto* ctx = static_cast<SSL_CTX*>(sslctx);
  if (hop->req->verifyTls) {
    // The hook replaces the chain check; VERIFY_PEER makes its refusal abort the handshake.
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    SSL_CTX_set_cert_verify_callback(ctx, onVerifyChain, hop);
  } else if (const char* extra = std::getenv("SSL_CERT_FILE"); extra && *extra) {
    // An extra trusted CA file beside the system roots (a missing file adds nothing).
    (void)X509_STORE_load_file(SSL_CTX_get_cert_store(ctx), extra);
    // A failed load leaves entries in OpenSSL's error queue that could be mistaken for a failure
    // of the handshake.
    ERR_clear_error();
  }
  return CURLE_OK;
}

// Owns the handles of one request; the context's wake-up is unregistered before the multi goes.
struct Session {
  CURLM* multi = curl_multi_init();
  Subscription wake;
  ~Session() {
    wake.reset();
    curl_multi_cleanup(multi);
  }
};

// Cleans up one hop on every exit from the loop body. The order matters: the easy handle leaves
// the multi before it is destroyed, and the header list goes last because curl uses it without
// copying.
struct EasyGuard {
  CURLM* multi;
  CURL* easy;
  curl_slist* headers = nullptr;
  bool added = false;
  ~EasyGuard() {
    if (added) curl_multi_remove_handle(multi, easy);
    curl_easy_cleanup(easy);
    curl_slist_free_all(headers);
  }
};

Error transportError(CURLcode rc, const char* errbuf) {
  HttpTransportError d;
  d.curlCode = rc;
  switch (rc) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      d.kind = HttpTransportError::Kind::Resolve;
      break;
    case CURLE_COULDNT_CONNECT:
      d.kind = HttpTransportError::Kind::Connect;
      break;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
      d.kind = HttpTransportError::Kind::Tls;
      break;
    default:
      break;
  }
  // The error buffer usually says more than the code's fixed text, but curl may leave it empty.
  std::string reason = (errbuf && *errbuf) ? errbuf : curl_easy_strerror(rc);
  return Error::withDetail("http: " + reason, d);
}

// A header line is built from name and value as given: CR, LF or NUL in either would end the line
// early and let the rest pass as headers of its own.
bool headerIsSafe(const HttpHeader& h) {
  if (h.name.empty()) return false;
  for (char c : h.name) {
    if (c == ':' || static_cast<unsigned char>(c) <= ' ' || c == 0x7f) return false;
  }
  return h.value.find_first_of(std::string_view("\r\n\0", 3)) == std::string::npos;
}

void dropHeaders(std::vector<HttpHeader>& headers, std::initializer_list<std::string_view> names) {
  std::erase_if(headers, [&](const HttpHeader& h) {
    for (auto n : names) {
      if (equalFold(h.name, n)) return true;
    }
    return false;
  });
}

}  // namespace

Result<HttpResponse> httpDo(const Context& ctx, const HttpRequest& req) {
  ZCHECK(ctx.err());
  for (const auto& h : req.headers) {
    if (!headerIsSafe(h)) return kHttpBadHeader;
  }
  globalInit();
  using SteadyClock = std::chrono::steady_clock;
  const bool timed = req.timeout > Duration::zero();
  // One deadline covers all hops: with 30 s allowed and 10 s spent on the first, the next gets 20
  // s.
  const auto deadline = SteadyClock::now() + req.timeout;
  const bool hooked = req.destination || req.verifyTls;

  Session session;
  if (!session.multi) return Error::New("http: cannot create a transfer");
  CURLM* multi = session.multi;
  // The context may end on another thread; curl_multi_wakeup may be called from there and cuts the
  // poll below short.
  session.wake = ctx.onDone([multi] { curl_multi_wakeup(multi); });

  // Working copies, since a redirect may change the method, address, body and headers while `req`
  // stays as given.
  std::string method = req.method.empty() ? "GET" : req.method;
  std::string url = req.url;
  std::string body = req.body;
  std::vector<HttpHeader> headers = req.headers;

  for (int redirects = 0;;) {
    // Must be declared before the guard: the easy handle holds pointers to this record and its
    // error buffer, and locals are destroyed in reverse order.
    Hop hop;
    hop.req = &req;
    hop.host = parseUrl(url).host;
    hop.followRedirects = static_cast<bool>(req.redirect);
    EasyGuard g{multi, curl_easy_init()};
    if (!g.easy) return Error::New("http: cannot create a transfer");
    CURL* e = g.easy;
    hop.easy = e;

    curl_easy_setopt(e, CURLOPT_URL, url.c_str());
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, hop.errbuf);
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, onHeader);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, &hop);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, onWrite);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, &hop);
    curl_easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, onOpenSocket);
    curl_easy_setopt(e, CURLOPT_OPENSOCKETDATA, &hop);
    curl_easy_setopt(e, CURLOPT_SSL_CTX_FUNCTION, onSslContext);
    curl_easy_setopt(e, CURLOPT_SSL_CTX_DATA, &hop);
    // With curl's own checks left on, a peer accepted by the hook could still be refused.
    if (req.verifyTls) {
      curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 0L);
      curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 0L);
    }
    if (hooked || !req.keepAlive) {
      // A connection checked by these hooks (or asked to be fresh) is never shared or resumed.
      curl_easy_setopt(e, CURLOPT_FRESH_CONNECT, 1L);
      curl_easy_setopt(e, CURLOPT_FORBID_REUSE, 1L);
      curl_easy_setopt(e, CURLOPT_SSL_SESSIONID_CACHE, 0L);
    }
    if (req.noProxy) curl_easy_setopt(e, CURLOPT_PROXY, "");
    if (req.acceptEncoding) curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, "");
    // Rounded up to at least 1 ms, because curl reads 0 as its default: 500 µs would otherwise
    // become 0.
    if (req.connectTimeout > Duration::zero()) {
      curl_easy_setopt(
          e, CURLOPT_CONNECTTIMEOUT_MS,
          static_cast<long>(std::max<int64_t>(
              1,
              std::chrono::duration_cast<std::chrono::milliseconds>(req.connectTimeout).count())));
    }
    if (timed) {
      auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now());
      // Must return here, as a timeout of 0 would mean no limit to curl.
      if (left.count() <= 0) return timeoutError("http request timed out");
      curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(left.count()));
    }
    // Lets curl fail early when the announced length is too large; onWrite catches bodies whose
    // length is not announced.
    if (!req.onBody) {
      curl_easy_setopt(e, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(req.bodyLimit));
    }

    bool sendsBody = !body.empty() || method == "POST" || method == "PUT" || method == "PATCH";
    if (method == "GET") {
      curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
    } else if (method == "HEAD") {
      curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
    } else {
      // POST needs no custom verb because setting the post fields selects it; PUT and PATCH need
      // both.
      if (method != "POST" || !sendsBody) {
        curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, method.c_str());
      }
    }
    if (sendsBody && method != "GET" && method != "HEAD") {
      // The explicit size lets the body contain NUL bytes. curl does not copy the data, so `body`
      // must stay unchanged until the transfer ends.
      curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
      curl_easy_setopt(e, CURLOPT_POSTFIELDS, body.data());
    }
    bool hasContentType = false;
    for (const auto& h : headers) {
      std::string line = h.name;
      // In curl's list syntax "Name;" sends a header with an empty value, whereas "Name:" would
      // remove it.
      line.append(h.value.empty() ? ";" : ": " + h.value);
      g.headers = curl_slist_append(g.headers, line.c_str());
      if (equalFold(h.name, "Content-Type")) hasContentType = true;
    }
    if (sendsBody) {
      // No 100-continue round trip, and no content type the caller did not ask for.
      g.headers = curl_slist_append(g.headers, "Expect:");
      if (!hasContentType) g.headers = curl_slist_append(g.headers, "Content-Type:");
    }
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, g.headers);

    if (curl_multi_add_handle(multi, e) != CURLM_OK) {
      return Error::New("http: cannot start a transfer");
    }
    g.added = true;

    CURLcode rc = CURLE_OK;
    bool finished = false;
    while (!finished) {
      int running = 0;
      if (CURLMcode mc = curl_multi_perform(multi, &running); mc != CURLM_OK) {
        return Error::New(std::string("http: ") + curl_multi_strerror(mc));
      }
      int queued = 0;
      while (CURLMsg* msg = curl_multi_info_read(multi, &queued)) {
        if (msg->msg == CURLMSG_DONE && msg->easy_handle == e) {
          rc = msg->data.result;
          finished = true;
        }
      }
      if (finished) break;
      if (Error err = ctx.err(); !err.ok()) return err;
      // Sleeps until a socket is ready, curl's own timer is due or the context wakes us.
      curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
      if (Error err = ctx.err(); !err.ok()) return err;
    }
    // An ended context takes precedence even over a transfer that has just completed.
    if (Error err = ctx.err(); !err.ok()) return err;

    if (rc != CURLE_OK) {
      // Errors stored by the callbacks come first, since curl's code only says that a callback
      // aborted. The destination error needs the connect code as well: after one refused address
      // another may have connected and failed for a different reason.
      if (!hop.stopErr.ok()) return hop.stopErr;
      if (!hop.tlsErr.ok()) return hop.tlsErr;
      if (!hop.destErr.ok() && rc == CURLE_COULDNT_CONNECT) return hop.destErr;
      if (rc == CURLE_FILESIZE_EXCEEDED) return kHttpBodyTooLarge;
      if (rc == CURLE_OPERATION_TIMEDOUT) return timeoutError("http request timed out");
      return transportError(rc, hop.errbuf);
    }

    // Set again here because onWrite never runs for a response without a body.
    long status = 0;
    curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
    hop.resp.status = static_cast<int>(status);
    char* effective = nullptr;
    curl_easy_getinfo(e, CURLINFO_EFFECTIVE_URL, &effective);
    if (effective) hop.resp.url = effective;
    char* nextRaw = nullptr;
    curl_easy_getinfo(e, CURLINFO_REDIRECT_URL, &nextRaw);
    if (!req.redirect || !isRedirect(status) || nextRaw == nullptr) return std::move(hop.resp);

    std::string next = nextRaw;
    // The loop itself does not cap the number of redirects; the policy gets the count, starting at
    // 1, and can refuse.
    ZCHECK(req.redirect(++redirects, url, next));
    // A 302 after POST continues as GET without a body, while a 302 after PUT repeats the PUT with
    // its body. HEAD stays HEAD even on 303.
    if (status == 303 || ((status == 301 || status == 302) && method == "POST")) {
      if (method != "HEAD") method = "GET";
      body.clear();
      dropHeaders(headers, {"Content-Type", "Content-Length"});
    }
    UrlParts from = parseUrl(url), to = parseUrl(next);
    // A change of scheme or port counts too, so going from http to https on the same host drops
    // these. They stay dropped on later hops, even if a redirect leads back.
    if (from.host != to.host || from.port != to.port || from.scheme != to.scheme) {
      dropHeaders(headers, {"Authorization", "Cookie", "Proxy-Authorization"});
    }
    url = std::move(next);
  }
}

}  // namespace zederez::core

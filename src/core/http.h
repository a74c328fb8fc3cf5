// Outbound HTTP(S): one libcurl wrapper for the workspace, cameras, ONVIF, downloads, the relay's
// API and the model server. Callers set the rules; the wrapper enforces them on every hop.
//
//   core::HttpRequest req{.method = "POST", .url = origin + "/api/device/sync"};
//   req.headers = {{"Content-Type", "application/json"}};
//   req.body = payload;
//   req.timeout = 15s;
//   req.bodyLimit = 2 << 20;                               // larger replies fail
//   req.redirect = core::refuseRedirects;                  // or a policy of the caller's
//   auto resp = ZTRY(core::httpDo(ctx, req));
//
// Failures: the context's error when it ended; a time-out error (core::isTimeout) when
// `timeout` passed; kHttpBodyTooLarge past `bodyLimit`; the policy's or hook's own error when one
// refused; kHttpBadHeader for a header that could split the request; otherwise a transport error
// with curl's reason (detail HttpTransportError).
//
// Thread-safe; callbacks run on the calling thread. `timeout` is real time (the context's clock
// governs only the context's own deadline). Only http and https are spoken, HTTP/1.1.
#pragma once

#include <sys/socket.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "core/context.h"
#include "core/result.h"

namespace zederez::core {

struct HttpHeader {
  std::string name{};
  std::string value{};
};

// What a TLS verification hook sees: the host name asked for and the chain the server
// presented, leaf first, each certificate in DER.
struct TlsPeer {
  std::string host{};
  std::vector<std::string> chainDER{};
};

struct HttpResponse {
  int status = 0;
  std::vector<HttpHeader> headers{};  // in arrival order, of the final response only
  std::string body{};                 // empty when `onBody` consumed it
  std::string url{};                  // the final address after redirects
  // First header with this name (any letter case), or null.
  const std::string* header(std::string_view name) const;
};

struct HttpRequest {
  std::string method = "GET";
  std::string url{};
  std::vector<HttpHeader> headers{};
  std::string body{};
  Duration timeout = std::chrono::seconds(30);  // whole exchange; zero for none
  Duration connectTimeout = std::chrono::seconds(10);
  size_t bodyLimit = 64u << 20;  // of a buffered body; with `onBody` the callback decides

  // Called before following each redirect with the 1-based count and the next address; an
  // error refuses it and becomes the request's error. Null follows none (the 3xx is returned).
  // 303, and 301/302 after a POST, continue as GET without the body; 307/308 repeat the request.
  // Authorization and Cookie headers are not sent on to another host.
  std::function<Error(int count, const std::string& from, const std::string& to)> redirect{};

  // Called for every connection with the resolved address before it is connected; an error
  // refuses it and becomes the request's error.
  std::function<Error(const sockaddr* addr, socklen_t len)> destination{};

  // Replaces certificate verification: called with the presented chain during the handshake;
  // an error aborts the handshake and becomes the request's error. Null: the system roots (plus
  // the CA file named by SSL_CERT_FILE, when set) and the host name, as usual.
  std::function<Error(const TlsPeer& peer)> verifyTls{};

  // Called once the head of each response has arrived (status and every header, before any of
  // its body; interim 1xx answers excepted, redirects included), so a caller can measure time
  // limits to the head rather than to the first body byte. An error stops the transfer and
  // becomes the request's error.
  std::function<Error(const HttpResponse& head)> onHeaders{};

  // Streams the body: called with each chunk as it arrives (the response's headers are known);
  // an error stops the transfer and becomes the request's error.
  std::function<Error(const HttpResponse& head, std::string_view chunk)> onBody{};

  bool noProxy = true;          // never use a proxy from the environment
  bool acceptEncoding = false;  // ask for compressed replies
  bool keepAlive = true;        // false: a new connection, closed after the exchange
};
// Connections live for one call (its redirects may reuse one); none is shared between calls, so
// a connection checked by one request's hooks never serves another.

extern const Error kHttpBodyTooLarge;  // "response body too large"
// A request header whose name is empty or holds a separator, control character or space, or whose
// value holds CR, LF or NUL; nothing is sent.
extern const Error kHttpBadHeader;  // "http: invalid request header"

// Detail of a transport failure (no answer came): what went wrong, for diagnostics.
struct HttpTransportError {
  enum class Kind { Resolve, Connect, Tls, Other };
  Kind kind = Kind::Other;
  int curlCode = 0;
};

Result<HttpResponse> httpDo(const Context& ctx, const HttpRequest& req);

// A redirect policy that refuses every redirect with `err`.
std::function<Error(int, const std::string&, const std::string&)> refuseRedirects(Error err);

}  // namespace zederez::core

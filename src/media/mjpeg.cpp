/*
 * Opens a camera's MJPEG stream over HTTP and hands its body on as a byte stream.
 * networkSource::openMJPEG sends the request, answers at most one authentication challenge, and
 * checks the status and content type before it returns the stream. Each request runs on a
 * BodyStream worker thread, which passes the response head and then body chunks through a bounded
 * queue to the caller; one mutex and condition variable guard that exchange. The caller must wait
 * for the head before it reads, and close() ends the worker.
 */
#include "media/mjpeg.h"

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

#include "core/digest.h"
#include "core/encoding.h"
#include "core/http.h"
#include "core/random.h"
#include "core/text.h"
#include "diagnostics/diagnostics.h"
#include "media/input_source.h"

namespace zederez::media {

namespace {

// Backslash-escapes quotes and backslashes, so a"b is sent as "a\"b". Other characters pass
// unchanged, which is why digestAuthorization checks its values for line breaks.
std::string quote(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

bool hasLineBreak(std::string_view s) { return s.find_first_of("\r\n") != std::string_view::npos; }

bool keyChar(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-'; }
bool space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

}  // namespace

// Scans like the pattern ([A-Za-z-]+)\s*=\s*(?:"((?:[^"\\]|\\.)*)"|([^\s,]+)), leftmost match
// first, without a backtracking engine (a camera's header must not be able to exhaust the stack).
std::map<std::string, std::string> parseDigestParams(const std::string& text) {
  // Keys are lowercased and a repeated key keeps its last value. For example, Realm="cam",
  // qop="auth,auth-int" gives realm = cam and qop = auth,auth-int; the comma inside the quotes
  // does not split the value.
  std::map<std::string, std::string> out;
  size_t i = 0, n = text.size();
  while (i < n) {
    if (!keyChar(text[i])) {
      ++i;
      continue;
    }
    size_t keyStart = i, keyEnd = i;
    while (keyEnd < n && keyChar(text[keyEnd])) ++keyEnd;
    size_t j = keyEnd;
    while (j < n && space(text[j])) ++j;
    if (j >= n || text[j] != '=') {
      i = keyEnd;  // a match starting inside this key would fail the same way
      continue;
    }
    ++j;
    while (j < n && space(text[j])) ++j;
    std::string value;
    size_t end = std::string::npos;
    if (j < n && text[j] == '"') {
      size_t k = j + 1;
      bool closed = false;
      while (k < n) {
        if (text[k] == '"') {
          closed = true;
          break;
        }
        // Skips the escaped character as well, so \" does not close the string. A backslash at the
        // very end leaves it unclosed.
        if (text[k] == '\\') {
          if (k + 1 >= n) break;
          k += 2;
          continue;
        }
        ++k;
      }
      if (closed) {
        std::string_view raw(text.data() + j + 1, k - j - 1);
        for (size_t m = 0; m < raw.size(); ++m) {
          if (raw[m] == '\\' && m + 1 < raw.size() && (raw[m + 1] == '"' || raw[m + 1] == '\\')) {
            value += raw[m + 1];
            ++m;
          } else {
            value += raw[m];
          }
        }
        end = k + 1;
      }
    }
    // Reached for a bare value and also for a quote that never closes: realm="cam one then yields
    // the value "cam with its leading quote, and scanning resumes at the space.
    if (end == std::string::npos) {
      size_t k = j;
      while (k < n && !space(text[k]) && text[k] != ',') ++k;
      if (k == j) {
        // An empty value stores nothing. Resuming after the key still moves forward, so in a=,b=1
        // the key a is dropped and b is found.
        i = keyEnd;
        continue;
      }
      value = text.substr(j, k - j);
      end = k;
    }
    out[core::toLower(std::string_view(text).substr(keyStart, keyEnd - keyStart))] = value;
    i = end;
  }
  return out;
}

std::string digestAuthorization(const std::map<std::string, std::string>& params,
                                const std::string& user, const std::string& password,
                                const std::string& uri) {
  auto get = [&](const char* k) -> const std::string* {
    auto it = params.find(k);
    return it == params.end() ? nullptr : &it->second;
  };
  // Uppercased for the comparisons below, and sent back in that form. An absent algorithm is
  // computed as MD5 and left out of the answer.
  std::string algorithm;
  if (const std::string* a = get("algorithm")) {
    for (char c : *a) algorithm += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  std::string base = algorithm;
  bool sess = false;
  // Removes the five-character suffix: SHA-256-SESS becomes SHA-256 with sess set.
  if (base.ends_with("-SESS")) {
    sess = true;
    base.resize(base.size() - 5);
  }
  bool sha256;
  if (base.empty() || base == "MD5") {
    sha256 = false;
  } else if (base == "SHA-256") {
    sha256 = true;
  } else {
    return "";
  }
  const std::string* nonce = get("nonce");
  if (!nonce) return "";
  std::string realm = get("realm") ? *get("realm") : "";
  const std::string* opaque = get("opaque");
  // A line break inside one of these values would end the Authorization header early and start
  // another, so no answer is built.
  if (hasLineBreak(user) || hasLineBreak(realm) || hasLineBreak(*nonce) ||
      (opaque && hasLineBreak(*opaque))) {
    return "";
  }
  std::string cnonce = core::randomHex(8);
  auto H = [&](std::string_view s) { return sha256 ? core::sha256Hex(s) : core::md5Hex(s); };
  std::string ha1 = H(user + ":" + realm + ":" + password);
  // The session variants hash the nonce and cnonce into ha1, so the cnonce must be sent even when
  // the challenge has no qop.
  if (sess) ha1 = H(ha1 + ":" + *nonce + ":" + cnonce);
  // The method is fixed to GET, and uri must be the target really requested, because the server
  // computes the same hash from its own view of the request.
  std::string ha2 = H("GET:" + uri);
  std::string out = "Digest username=" + quote(user) + ", realm=" + quote(realm) +
                    ", nonce=" + quote(*nonce) + ", uri=" + quote(uri);
  bool auth = false;
  const std::string* qop = get("qop");
  if (qop) {
    // Looks for the exact item auth in a comma-separated list: "auth-int, auth" matches on its
    // second item, while "auth-int" alone does not and leads to an empty answer below.
    std::string_view list = *qop;
    while (!list.empty()) {
      size_t c = list.find(',');
      if (core::trim(list.substr(0, c)) == "auth") auth = true;
      if (c == std::string_view::npos) break;
      list = list.substr(c + 1);
    }
  }
  if (auth) {
    // The count 00000001, cnonce and qop in this hash must match the fields sent on the next line,
    // since the server rebuilds the hash from them.
    std::string response = H(ha1 + ":" + *nonce + ":00000001:" + cnonce + ":auth:" + ha2);
    out += ", response=" + quote(response) + ", qop=auth, nc=00000001, cnonce=" + quote(cnonce);
  } else if (qop) {
    return "";
  } else {
    out += ", response=" + quote(H(ha1 + ":" + *nonce + ":" + ha2));
    if (sess) out += ", cnonce=" + quote(cnonce);
  }
  if (!algorithm.empty()) out += ", algorithm=" + algorithm;
  if (opaque) out += ", opaque=" + quote(*opaque);
  return out;
}

// Returns the first Digest challenge that can be answered, wherever it stands in the list; Basic
// is used only after all values were tried. With Basic listed before Digest MD5, Digest wins; if
// the Digest algorithm is unsupported, Basic is sent. An empty result means nothing could be
// answered.
std::string answerChallenge(const std::vector<std::string>& values,
                            const std::optional<Credentials>& credentials, const std::string& uri) {
  std::string user = credentials ? credentials->user : "";
  std::string pass = credentials ? credentials->password : "";
  bool basic = false;
  for (const std::string& v : values) {
    std::string t = core::trim(v);
    size_t sp = t.find(' ');
    std::string scheme = t.substr(0, sp);
    std::string params = sp == std::string::npos ? "" : t.substr(sp + 1);
    if (core::equalFold(scheme, "basic")) {
      basic = true;
    } else if (core::equalFold(scheme, "digest")) {
      std::string answer = digestAuthorization(parseDigestParams(params), user, pass, uri);
      if (!answer.empty()) return answer;
    }
  }
  if (basic) return "Basic " + core::base64Encode(user + ":" + pass);
  return "";
}

// ---- the stream ----

namespace {

constexpr auto kHeaderLimit = std::chrono::seconds(15);
// Tested before a chunk is added, so the queue can pass this limit by up to one chunk.
constexpr size_t kQueueLimit = 1 << 20;  // bytes buffered ahead of the reader
constexpr size_t kDiscardLimit = 64 << 10;

// One GET whose body is read as a stream. The request runs on a task of its own; the opener
// waits for the response head (or the end, or the header limit, measured to the head's arrival
// and not to the first body byte), then reads the body.
class BodyStream final : public ByteStream {
 public:
  // The callbacks and the worker hold this, so the object must stay in place until close() has
  // joined the worker.
  BodyStream(const core::Context& parent, core::HttpRequest req) {
    auto [c, cancel] = core::withCancel(parent);
    ctx_ = c;
    cancel_ = std::move(cancel);
    req.onHeaders = [this](const core::HttpResponse& head) { return onHead(head); };
    req.onBody = [this](const core::HttpResponse& head, std::string_view chunk) {
      return onBody(head, chunk);
    };
    worker_ = std::thread([this, req = std::move(req)] {
      auto resp = core::httpDo(ctx_, req);
      std::lock_guard lock(mu_);
      finished_ = true;
      if (!resp.ok()) {
        err_ = resp.error();
      } else if (!headKnown_) {
        head_ = *resp;
        head_.body.clear();
        headKnown_ = true;
      }
      cv_.notify_all();
    });
  }
  ~BodyStream() override { close(); }

  // Waits for the response head. Error: the transfer's failure, or a time-out.
  core::Result<core::HttpResponse> awaitHead(const core::Context& ctx) {
    std::atomic<bool> late{false};
    core::Timer timer = ctx.clock().startTimer(ctx.clock().steadyNow() + kHeaderLimit, [&] {
      // Taking the mutex before notifying prevents a lost wake-up: the waiter is either before its
      // check of the condition or already asleep.
      std::lock_guard lock(mu_);
      late = true;
      cv_.notify_all();
    });
    auto sub = ctx.onDone([this] {
      std::lock_guard lock(mu_);
      cv_.notify_all();
    });
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return headKnown_ || finished_ || late || ctx.done(); });
    // The head is tested first, so a transfer that has already finished, or a limit that passes at
    // the same moment, does not hide a head that arrived.
    if (headKnown_) return head_;
    if (finished_) return err_;
    if (ctx.done()) return ctx.err();
    return core::timeoutError("camera response headers timed out");
  }

  // Blocks until there is data, the end or a close. Queued bytes are delivered before the
  // transfer's error or end, but a close drops them. One call takes from one chunk only: with 1000
  // bytes in front and n = 600, it returns 600, then 400.
  core::Result<size_t> read(char* buf, size_t n) override {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return !chunks_.empty() || finished_ || closed_; });
    if (closed_) return core::kCancelled;
    if (chunks_.empty()) {
      if (!err_.ok()) return err_;
      return kEndOfStream;
    }
    std::string& front = chunks_.front();
    size_t take = std::min(n, front.size() - frontOff_);
    std::memcpy(buf, front.data() + frontOff_, take);
    frontOff_ += take;
    queued_ -= take;
    if (frontOff_ == front.size()) {
      chunks_.pop_front();
      frontOff_ = 0;
    }
    // Wakes onBody, which may be waiting for room in the queue.
    cv_.notify_all();
    return take;
  }

  // The flag is set first so that a worker blocked on a full queue gives up, then the request is
  // cancelled and joined. The mutex must be free by then, because the worker takes it once more
  // before it ends. A second call is harmless, as the destructor relies on.
  void close() override {
    {
      std::lock_guard lock(mu_);
      closed_ = true;
      cv_.notify_all();
    }
    cancel_();
    if (worker_.joinable()) worker_.join();
  }

 private:
  core::Error onHead(const core::HttpResponse& head) {
    if (head.status >= 300 && head.status < 400) return {};  // a redirect, followed or refused
    std::lock_guard lock(mu_);
    if (!headKnown_) {
      head_ = head;
      head_.body.clear();
      headKnown_ = true;
      cv_.notify_all();
    }
    return {};
  }

  core::Error onBody(const core::HttpResponse& head, std::string_view chunk) {
    std::unique_lock lock(mu_);
    if (head.status >= 300 && head.status < 400) return {};  // a redirect's own body
    if (!headKnown_) {
      head_ = head;
      head_.body.clear();
      headKnown_ = true;
      cv_.notify_all();
    }
    // The body of an error response is counted and dropped, so a short 401 page lets the transfer
    // end normally, while more than 64 KiB aborts it. The head is already published by now, so
    // awaitHead still returns it.
    if (head.status != 200) {
      discarded_ += chunk.size();
      return discarded_ > kDiscardLimit ? core::Error::New("error body too long") : core::Error();
    }
    // Holds up the HTTP transfer while the reader is behind, which bounds memory; read() or
    // close() releases it.
    cv_.wait(lock, [&] { return queued_ < kQueueLimit || closed_; });
    if (closed_) return core::kCancelled;
    chunks_.emplace_back(chunk);
    queued_ += chunk.size();
    cv_.notify_all();
    return {};
  }

  core::Context ctx_ = core::Context::background();
  core::Cancel cancel_;
  std::mutex mu_;
  std::condition_variable cv_;
  // Guarded by mu_:
  bool headKnown_ = false, finished_ = false, closed_ = false;
  core::HttpResponse head_;
  core::Error err_;
  std::deque<std::string> chunks_;
  size_t frontOff_ = 0, queued_ = 0, discarded_ = 0;
  std::thread worker_;  // last: started after everything it uses exists
};

// The media type of a Content-Type value and its boundary parameter.
bool multipartWithBoundary(const std::string* contentType) {
  if (!contentType) return false;
  std::string_view v = *contentType;
  size_t semi = v.find(';');
  if (!core::equalFold(core::trim(v.substr(0, semi)), "multipart/x-mixed-replace")) return false;
  while (semi != std::string_view::npos) {
    v = v.substr(semi + 1);
    semi = v.find(';');
    std::string param = core::trim(v.substr(0, semi));
    size_t eq = param.find('=');
    if (eq == std::string::npos) continue;
    if (!core::equalFold(core::trim(std::string_view(param).substr(0, eq)), "boundary")) continue;
    std::string value = core::trim(std::string_view(param).substr(eq + 1));
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
      value = value.substr(1, value.size() - 2);
    }
    return !value.empty();
  }
  return false;
}

}  // namespace

core::Result<FeedStream> networkSource::openMJPEG(const core::Context& ctx) const {
  std::optional<Credentials> creds;
  if (u.hasUser) creds = Credentials{u.user, u.password};
  const std::string firstScheme = u.scheme;
  const std::string firstAddress = core::toLower(address());
  // The user and password are kept out of the URL and are used only to answer a 401 challenge.
  std::string url = u.textWithoutUser();
  std::string authorization;
  // Allows one answer per call, so the loop sends at most two requests: a second 401 falls through
  // to the credentials error.
  bool answered = false;
  for (;;) {
    core::HttpRequest req;
    req.method = "GET";
    req.url = url;
    req.timeout = core::Duration::zero();  // the body is endless; the head has its own limit
    req.connectTimeout = std::chrono::seconds(10);
    req.bodyLimit = SIZE_MAX;
    req.keepAlive = false;
    req.acceptEncoding = false;
    req.noProxy = true;
    if (!authorization.empty()) req.headers.push_back({"Authorization", authorization});
    req.destination = [](const sockaddr* addr, socklen_t len) { return guardSockaddr(addr, len); };
    if (secure()) {
      std::string host = u.host, p = pin;
      req.verifyTls = [host, p](const core::TlsPeer& peer) { return verifyCamera(host, p, peer); };
    }
    req.redirect = [&](int count, const std::string&, const std::string& to) -> core::Error {
      if (count >= 4) return diagnostics::kCameraRedirect;
      // A fragment is never sent and says nothing about where the stream is.
      auto next = parseNetworkSource(std::string_view(to).substr(0, to.find('#')));
      // A redirect must keep the original scheme and address and carry no user. Moving from http
      // to https on the same host is therefore refused, while another path on the same camera is
      // followed.
      if (!next.ok() || next->u.hasUser || next->u.scheme != firstScheme ||
          core::toLower(next->address()) != firstAddress) {
        return diagnostics::kCameraRedirect;
      }
      return {};
    };
    auto stream = std::make_unique<BodyStream>(ctx, req);
    auto head = stream->awaitHead(ctx);
    if (!head.ok()) {
      stream->close();
      return cameraConnectionError(head.error());
    }
    int status = head->status;
    if (status == 401 && creds && !answered) {
      stream->close();
      std::vector<std::string> challenges;
      for (const auto& h : head->headers) {
        if (core::equalFold(h.name, "WWW-Authenticate")) challenges.push_back(h.value);
      }
      // The challenge came from the address reached after redirects, so the answer is computed for
      // that target and the retry goes straight to it. If /video redirected to /live, the hash
      // covers /live.
      auto final = parseUrl(head->url.empty() ? url : head->url);
      if (!final.ok()) return diagnostics::kCameraUnavailable;
      final->hasUser = false;
      authorization = answerChallenge(challenges, creds, final->requestURI());
      if (authorization.empty()) return diagnostics::kCameraCredentials;
      url = final->textWithoutUser();
      answered = true;
      continue;
    }
    // Covers a 401 with no credentials to offer, a 401 after the one answer, and any 403.
    if (status == 401 || status == 403) {
      stream->close();
      return diagnostics::kCameraCredentials;
    }
    if (status == 200) {
      if (!multipartWithBoundary(head->header("Content-Type"))) {
        stream->close();
        return diagnostics::kCameraNotMJPEG;
      }
      // Ownership passes to the caller with the worker still filling the queue; closing or
      // destroying the stream stops it.
      return FeedStream(std::move(stream));
    }
    stream->close();
    return diagnostics::kCameraUnavailable;
  }
}

}  // namespace zederez::media

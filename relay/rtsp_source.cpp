/*
 * Pulls a stream from an RTSP camera and hands its description and packets to the SourceEvents
 * callbacks, reconnecting until stopped. The run coroutine calls session once per attempt; that
 * connects, sends DESCRIBE, a SETUP per track and PLAY, then forwards interleaved frames until an
 * error or a stop. A one-second tick runs beside it and closes the connection when no data comes.
 * Each finished attempt raises attempt_, which marks leftover handlers as stale. RtspSource gives
 * the stop signal, while State lives on as long as the coroutine or a handler holds it.
 */
#include "relay/rtsp_source.h"

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <chrono>
#include <stdexcept>

#include "core/digest.h"
#include "core/text.h"
#include "relay/auth.h"
#include "relay/log.h"
#include "relay/net.h"
#include "relay/rtsp_message.h"
#include "relay/sdp.h"
#include "relay/url.h"

namespace zederez::relay {

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr auto kReadTimeout = 10s;
constexpr auto kKeepAlive = 15s;
constexpr auto kMaxBackoff = 30s;

using Headers = std::vector<std::pair<std::string, std::string>>;

// Carries a text meant for the log: run prints it as the reason for the retry.
struct SourceError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

bool isIpAddress(const std::string& host) {
  ErrorCode ec;
  asio::ip::make_address(host, ec);
  return !ec;
}

// Holds both what lasts for the source's lifetime and what session() resets for each connection.
// Nothing here is locked, so stop() must not run at the same time as the handlers of io.
class State : public std::enable_shared_from_this<State> {
 public:
  State(asio::io_context& io, std::string path, PathConf conf, Url url, SourceEvents ev)
      : io_(io),
        path_(std::move(path)),
        conf_(std::move(conf)),
        url_(std::move(url)),
        ev_(std::move(ev)),
        backoffTimer_(io),
        tickTimer_(io),
        tls_(asio::ssl::context::tls_client) {
    if (url_.scheme == "rtsps") setUpTls();
  }

  // Takes the shared_ptr by value, so the coroutine itself keeps State alive after RtspSource is
  // gone. Errors end one attempt and not the loop; only stopped_ ends that.
  static asio::awaitable<void> run(std::shared_ptr<State> self) {
    auto backoff = std::chrono::duration_cast<Clock::duration>(1s);
    while (!self->stopped_) {
      bool wasReady = false;
      std::string reason;
      try {
        co_await self->session(wasReady);
        reason = "connection closed";
      } catch (const SourceError& e) {
        reason = e.what();
      } catch (const boost::system::system_error& e) {
        reason = e.code().message();
      } catch (const std::exception& e) {
        reason = "unexpected failure";
      }
      self->attemptDone();
      if (self->stopped_) break;
      // lost() is reported only for attempts that got as far as ready(), so the two calls come in
      // pairs.
      if (wasReady) {
        backoff = 1s;
        self->ev_.lost();  // may stop this source
        if (self->stopped_) break;
      }
      logWarn("source " + self->path_ + " (" + self->hostPort() + "): " + reason + "; retrying");
      self->backoffTimer_.expires_after(backoff);
      try {
        // stop() cancels this wait, which then throws; the error is swallowed and the loop
        // condition ends the coroutine.
        co_await self->backoffTimer_.async_wait(asio::use_awaitable);
      } catch (const boost::system::system_error&) {
      }
      // Attempts that fail in a row wait 1, 2, 4, 8, 16 and then 30 seconds. One that became ready
      // starts again at 1.
      backoff = std::min<Clock::duration>(backoff * 2, kMaxBackoff);
    }
  }

  // Only raises the flag and cancels what is pending; the coroutine notices this when it next
  // resumes and ends by itself.
  void stop() {
    stopped_ = true;
    attemptDone();
    ErrorCode ec;
    backoffTimer_.cancel(ec);
  }

 private:
  // Used for log lines, so the user name and password of the URL stay out of them.
  std::string hostPort() const { return url_.host + ":" + std::to_string(url_.port); }

  void attemptDone() {
    // Makes the tick of the ended attempt return even if its handler was already queued when the
    // timer was cancelled.
    ++attempt_;
    ErrorCode ec;
    tickTimer_.cancel(ec);
    if (conn_) conn_->close();
  }

  void setUpTls() {
    tls_.set_verify_mode(asio::ssl::verify_peer);
    if (!conf_.sourceFingerprint.empty()) {
      // The pin replaces chain validation: only the leaf's own bytes matter.
      std::string pin = conf_.sourceFingerprint;
      tls_.set_verify_callback([pin](bool, asio::ssl::verify_context& vc) {
        X509_STORE_CTX* ctx = vc.native_handle();
        // Depth 0 is the camera's own certificate. Those above it are accepted unseen, because the
        // pin alone decides.
        if (X509_STORE_CTX_get_error_depth(ctx) != 0) return true;
        X509* cert = X509_STORE_CTX_get_current_cert(ctx);
        unsigned char* der = nullptr;
        // With a null pointer i2d_X509 allocates the buffer itself, hence the OPENSSL_free below.
        int len = i2d_X509(cert, &der);
        if (len <= 0) return false;
        bool ok = fingerprintMatches(
            std::string_view(reinterpret_cast<const char*>(der), static_cast<size_t>(len)), pin);
        OPENSSL_free(der);
        return ok;
      });
    } else {
      ErrorCode ec;
      tls_.set_default_verify_paths(ec);
    }
  }

  // Keeps the read deadline and sends keep-alives while playing; closes the connection when the
  // camera goes quiet.
  void tick(unsigned attempt) {
    tickTimer_.expires_after(1s);
    tickTimer_.async_wait([self = shared_from_this(), attempt](const ErrorCode& ec) {
      if (ec || self->stopped_ || attempt != self->attempt_) return;
      auto now = Clock::now();
      // Checked once a second, so a silent camera is dropped 10 to 11 seconds after its last data.
      // The close makes the pending read in session() fail, which leads to the retry.
      if (now - self->lastData_ > kReadTimeout) {
        self->timedOut_ = true;
        if (self->conn_) self->conn_->close();
        return;
      }
      // playing_ is set after the PLAY answer, so a keep-alive does not mix with the writes of
      // request(). writing_ prevents a second one while the first is unfinished. Its answer is
      // read and ignored by the frame loop.
      if (self->playing_ && now - self->lastKeepAlive_ > kKeepAlive && !self->writing_) {
        self->lastKeepAlive_ = now;
        self->writing_ = true;
        // The text and the connection are captured by the handler, because both must last until
        // the write completes.
        auto text = std::make_shared<std::string>(self->requestText("OPTIONS", self->base_, {}));
        auto conn = self->conn_;
        conn->write({asio::buffer(*text)},
                    [self, text, conn](const ErrorCode&, size_t) { self->writing_ = false; });
      }
      self->tick(attempt);
    });
  }

  // Builds the text for one sending and advances cseq_, so a repeated request must be built anew.
  // The digest covers method and URI, so it is computed per request with the next nonce count.
  std::string requestText(const std::string& method, const std::string& uri,
                          std::vector<std::pair<std::string, std::string>> headers) {
    headers.emplace_back("User-Agent", "zederez-relay");
    if (!sessionId_.empty()) headers.emplace_back("Session", sessionId_);
    if (!challenge_.empty()) {
      std::string a = answerChallenge(challenge_, url_.user, url_.pass, method, uri, ++nc_);
      if (!a.empty()) headers.emplace_back("Authorization", a);
    }
    return formatRequest(method, uri, ++cseq_, headers);
  }

  // Returns the answer to the latest request. Frames, requests from the camera and answers with
  // another CSeq are skipped, since a camera may send them in between.
  asio::awaitable<RtspMessage> readResponse() {
    for (;;) {
      auto kind = parser_.next();
      if (kind == RtspParser::Kind::Error) throw SourceError("bad answer: " + parser_.error());
      if (kind == RtspParser::Kind::Message) {
        RtspMessage& m = parser_.message();
        if (m.response && m.header("CSeq") == std::to_string(cseq_)) co_return std::move(m);
        continue;
      }
      if (kind == RtspParser::Kind::Frame) continue;
      size_t n = co_await conn_->coReadSome(asio::buffer(parser_.prepare(16384), 16384));
      lastData_ = Clock::now();
      parser_.commit(n);
    }
  }

  asio::awaitable<RtspMessage> request(std::string method, std::string uri, Headers headers) {
    for (int round = 0;; ++round) {
      std::string text = requestText(method, uri, headers);
      co_await conn_->coWrite(asio::buffer(text));
      RtspMessage m = co_await readResponse();
      // The first 401 supplies the challenge, and the request is sent once more with credentials.
      // If the same challenge comes back it has already been answered, so the credentials are
      // wrong; a new one, such as a fresh nonce, gets one more try.
      if (m.status == 401 && round == 0 && url_.hasUserInfo) {
        auto www = m.headers_named("WWW-Authenticate");
        if (!www.empty() && challenge_ != www) {
          challenge_ = std::move(www);
          // The count belongs to a nonce, so a new challenge starts it over and the next request
          // uses 1.
          nc_ = 0;
          continue;
        }
      }
      if (m.status == 401) throw SourceError("camera refused the credentials (401)");
      if (m.status != 200) {
        throw SourceError(method + " answered " + std::to_string(m.status));
      }
      co_return m;
    }
  }

  // Runs one connection from connect to failure. wasReady is set through the reference because the
  // function mostly ends by throwing, and run still has to know how far it got.
  asio::awaitable<void> session(bool& wasReady) {
    unsigned attempt = attempt_;
    // State is reused between attempts, so bytes, ids and flags of the previous connection must be
    // cleared before anything is sent.
    parser_ = RtspParser();
    cseq_ = 0;
    sessionId_.clear();
    challenge_.clear();  // a nonce belongs to the connection that offered it
    playing_ = false;
    timedOut_ = false;
    writing_ = false;
    lastData_ = Clock::now();
    tcp::socket socket(io_);
    if (url_.scheme == "rtsps") {
      conn_ = std::make_shared<TlsStream>(std::move(socket), tls_);
    } else {
      conn_ = std::make_shared<TcpStream>(std::move(socket));
    }
    // Started before the connect, so the read deadline covers the setup steps as well.
    tick(attempt);
    tcp::resolver resolver(io_);
    auto endpoints =
        co_await resolver.async_resolve(url_.host, std::to_string(url_.port), asio::use_awaitable);
    // Closing the connection does not cancel the resolver, so a stop during the lookup is noticed
    // here.
    if (stopped_ || attempt != attempt_) throw SourceError("stopped");
    co_await asio::async_connect(conn_->socket(), endpoints, asio::use_awaitable);
    ErrorCode ec;
    conn_->socket().set_option(tcp::no_delay(true), ec);
    if (auto* tls = dynamic_cast<TlsStream*>(conn_.get())) {
      SSL* ssl = tls->tls().native_handle();
      // Server name indication carries host names and not address literals, so it is left out for
      // an IP.
      if (!isIpAddress(url_.host)) SSL_set_tlsext_host_name(ssl, url_.host.c_str());
      // Without a pin the certificate must also match the host, and OpenSSL checks addresses and
      // names through different calls. With a pin the callback decides alone.
      if (conf_.sourceFingerprint.empty()) {
        if (isIpAddress(url_.host)) {
          X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), url_.host.c_str());
        } else {
          SSL_set1_host(ssl, url_.host.c_str());
        }
      }
      try {
        co_await tls->tls().async_handshake(asio::ssl::stream_base::client, asio::use_awaitable);
      } catch (const boost::system::system_error&) {
        // tick closes the connection on a timeout, which looks like any other failed handshake;
        // timedOut_ tells the two apart in the log.
        throw SourceError(timedOut_ ? "TLS handshake timed out"
                                    : "TLS handshake failed (certificate not accepted?)");
      }
    }
    std::string address = url_.withoutUserInfo();
    // Header lists are named locals: GCC 12 miscompiles braced lists inside co_await.
    Headers describeHeaders{{"Accept", "application/sdp"}};
    RtspMessage describe = co_await request("DESCRIBE", address, describeHeaders);
    auto sdp = parseSdp(describe.body);
    if (!sdp.ok()) throw SourceError("bad description: " + sdp.error().text());
    // Track controls may be relative, so the base comes from the answer if it names one and
    // otherwise from the request address.
    base_ = describe.header("Content-Base");
    if (base_.empty()) base_ = describe.header("Content-Location");
    if (base_.empty()) base_ = address;
    channelTrack_.fill(-1);
    for (size_t i = 0; i < sdp->media.size(); ++i) {
      std::string uri = resolveControl(base_, sdp->controls[i]);
      // Proposes channels 0-1 for the first track, 2-3 for the second and so on. Channel numbers
      // are one byte, so 128 tracks are the most that fit.
      int first = static_cast<int>(2 * i);
      if (first + 1 > 255) throw SourceError("too many tracks");
      Headers setupHeaders{
          {"Transport", "RTP/AVP/TCP;unicast;interleaved=" + std::to_string(first) + "-" +
                            std::to_string(first + 1)}};
      RtspMessage setup = co_await request("SETUP", uri, setupHeaders);
      std::string transport = setup.header("Transport");
      // The camera may choose other channels, and its answer wins. If it names none but mentions
      // TCP, the proposed pair stands; an answer without either is refused.
      if (auto p = transport.find("interleaved="); p != std::string::npos) {
        int a = -1, b = -1;
        if (std::sscanf(transport.c_str() + p + 12, "%d-%d", &a, &b) == 2 && a >= 0 && a <= 255 &&
            b >= 0 && b <= 255) {
          first = a;
          channelTrack_[b] = static_cast<int16_t>(i);
          channelControl_[b] = true;
        }
      } else if (transport.find("TCP") == std::string::npos &&
                 transport.find("tcp") == std::string::npos) {
        throw SourceError("camera refused TCP transport");
      }
      if (channelTrack_[first + 1] < 0 && first + 1 <= 255) {
        channelTrack_[first + 1] = static_cast<int16_t>(i);
        channelControl_[first + 1] = true;
      }
      // Written last, so the media channel takes precedence if the camera gave the same number for
      // both.
      channelTrack_[first] = static_cast<int16_t>(i);
      channelControl_[first] = false;
      if (sessionId_.empty()) {
        std::string s = setup.header("Session");
        // The first SETUP supplies the session id without its parameters; requestText then adds it
        // to the requests that follow.
        sessionId_ = s.substr(0, s.find(';'));
      }
    }
    Headers playHeaders{{"Range", "npt=0.000-"}};
    std::string playUri = resolveControl(base_, sdp->sessionControl);
    co_await request("PLAY", playUri, playHeaders);
    if (stopped_ || attempt != attempt_) throw SourceError("stopped");
    playing_ = true;
    lastKeepAlive_ = Clock::now();
    // Set before ready() is called, so that run reports lost() for this attempt however it ends.
    wasReady = true;
    logInfo("source " + path_ + " (" + hostPort() + "): connected");
    ev_.ready(Description{serveSdp(*sdp), sdp->media.size()});
    for (;;) {
      for (;;) {
        // Checked before each parser step, because ready() and packet() run outside code that may
        // stop this source in the meantime.
        if (stopped_ || attempt != attempt_) co_return;
        auto kind = parser_.next();
        if (kind == RtspParser::Kind::NeedMore) break;
        if (kind == RtspParser::Kind::Error) throw SourceError("bad data: " + parser_.error());
        if (kind == RtspParser::Kind::Frame) {
          InterleavedFrame& f = parser_.frame();
          int16_t track = channelTrack_[f.channel];
          if (track >= 0) {
            // Frames on channels that no SETUP claimed are dropped by the check above.
            ev_.packet(Packet{static_cast<uint8_t>(track), channelControl_[f.channel], f.data});
          }
        }
      }
      size_t n = co_await conn_->coReadSome(asio::buffer(parser_.prepare(65536), 65536));
      lastData_ = Clock::now();
      parser_.commit(n);
    }
  }

  asio::io_context& io_;
  std::string path_;
  PathConf conf_;
  Url url_;
  SourceEvents ev_;
  asio::steady_timer backoffTimer_;
  asio::steady_timer tickTimer_;
  asio::ssl::context tls_;
  std::shared_ptr<NetStream> conn_;  // shared with a keep-alive write in flight
  RtspParser parser_;
  bool stopped_ = false;
  unsigned attempt_ = 0;
  unsigned cseq_ = 0;
  unsigned nc_ = 0;
  std::vector<std::string> challenge_;
  std::string sessionId_;
  std::string base_;
  bool playing_ = false;
  bool timedOut_ = false;
  bool writing_ = false;
  Clock::time_point lastData_;
  Clock::time_point lastKeepAlive_;
  std::array<int16_t, 256> channelTrack_{};
  std::array<bool, 256> channelControl_{};
};

// The handle given to the owner. Destroying it stops the source, while the coroutine finishes on
// its own copy of the state.
class RtspSource : public Source {
 public:
  explicit RtspSource(std::shared_ptr<State> s) : state_(std::move(s)) {}
  ~RtspSource() override { state_->stop(); }

 private:
  std::shared_ptr<State> state_;
};

}  // namespace

// Hashes the certificate's DER bytes and compares the hex text with the lower-cased pin, so a pin
// may be written in capitals.
bool fingerprintMatches(std::string_view der, std::string_view pin) {
  return core::sha256Hex(der) == core::toLower(pin);
}

// Returns null if the source URL does not parse. Otherwise the coroutine is started on io at once,
// and the caller must keep the returned object for as long as the stream is wanted.
std::unique_ptr<Source> makeRtspSource(asio::io_context& io, const std::string& path,
                                       const PathConf& conf, SourceEvents events) {
  auto url = parseUrl(conf.source);
  if (!url.ok()) return nullptr;  // paths are validated before they get here
  auto state = std::make_shared<State>(io, path, conf, *url, std::move(events));
  asio::co_spawn(io, State::run(state), asio::detached);
  return std::make_unique<RtspSource>(state);
}

}  // namespace zederez::relay

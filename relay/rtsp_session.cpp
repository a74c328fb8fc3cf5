/*
 * Serves one RTSP connection as a state machine driven by reads, timers and hub callbacks. Bytes
 * go from onRead through the parser to handle, which checks CSeq and Session before it picks a
 * method handler, or to handleFrame, which passes a publisher's media to its stream. A reader goes
 * through an optional DESCRIBE, then SETUP and PLAY; a publisher through ANNOUNCE, SETUP of every
 * track and RECORD. Answers and media packets share one queue, which flush writes in batches, one
 * write at a time. Pending operations hold a shared_ptr to the session, so it outlives them.
 */
#include "relay/rtsp_session.h"

#include <limits.h>

#include "core/random.h"
#include "core/text.h"
#include "relay/log.h"
#include "relay/url.h"

namespace zederez::relay {

namespace {

// The same 60 seconds that the Session headers announce as timeout=60.
constexpr auto kIdleBeforePlay = std::chrono::seconds(60);
constexpr auto kPublisherSilence = std::chrono::seconds(10);
constexpr auto kOnDemandWait = std::chrono::seconds(10);
// One flush takes at most this many queue items, so even a batch made up of packets alone stays
// within IOV_MAX buffers.
constexpr size_t kReadChunk = 64 * 1024;
// Queue items per write: a packet is two buffers, and one sendmsg takes up to IOV_MAX of them.
constexpr size_t kMaxBatch = IOV_MAX / 2;
constexpr int kMaxAuthFailures = 5;
constexpr int kClosingTicks = 3;  // idle checks (2 s apart) a closing session may take

// The interleaved channels a Transport header asks for; false when it is not TCP interleaved
// or malformed. `record` tells whether mode=record was asked.
struct TransportSpec {
  bool tcp = false;
  // Still -1 with tcp set means that the client named no channels; onSetup then picks the next
  // pair itself.
  int first = -1;
  int second = -1;
  bool record = false;
};

// Works on a lower-cased copy, so matching ignores case. For
// "RTP/AVP;unicast,RTP/AVP/TCP;interleaved=2-3" the first alternative is skipped and the second
// gives first 2 and second 3. A TCP alternative with unusable channels clears tcp again and the
// search goes on to the next one.
TransportSpec parseTransport(const std::string& header) {
  TransportSpec t;
  // Several alternatives may be listed, separated by commas: take the first TCP one.
  std::string h = core::toLower(header);
  size_t start = 0;
  while (start <= h.size()) {
    size_t end = h.find(',', start);
    if (end == std::string::npos) end = h.size();
    std::string alt = h.substr(start, end - start);
    start = end + 1;
    if (alt.find("rtp/avp/tcp") == std::string::npos) continue;
    t.tcp = true;
    if (auto p = alt.find("interleaved="); p != std::string::npos) {
      int a = -1, b = -1;
      // The second channel must directly follow the first, and 254 is the highest first channel
      // because its partner has to fit the one-byte channel number. A lone "5" means 5 and 6.
      if (std::sscanf(alt.c_str() + p + 12, "%d-%d", &a, &b) == 2 && a >= 0 && a <= 254 &&
          b == a + 1) {
        t.first = a;
        t.second = b;
      } else if (std::sscanf(alt.c_str() + p + 12, "%d", &a) == 1 && a >= 0 && a <= 254) {
        t.first = a;
        t.second = a + 1;
      } else {
        t.tcp = false;
        continue;
      }
    }
    t.record = alt.find("mode=record") != std::string::npos ||
               alt.find("mode=\"record\"") != std::string::npos;
    return t;
  }
  return t;
}

}  // namespace

// The timers and the peer address are built from stream_, not from the moved-from parameter; this
// works because stream_ is declared ahead of them. The nonce is made once per connection and
// serves all its authentication challenges.
RtspSession::RtspSession(std::unique_ptr<NetStream> stream, Hub& hub, const Authenticator& auth,
                         size_t queueLimit, std::function<void(RtspSession*)> onClosed)
    : stream_(std::move(stream)),
      hub_(hub),
      auth_(auth),
      queueLimit_(queueLimit),
      onClosed_(std::move(onClosed)),
      idleTimer_(stream_->socket().get_executor()),
      describeTimer_(stream_->socket().get_executor()),
      peerIp_(peerAddress(stream_->socket())),
      nonce_(core::randomHex(16)) {
  // The array starts zeroed, and 0 is a valid track index, so unused channels have to be marked
  // with -1 here.
  channelTrack_.fill(-1);
  ErrorCode ec;
  stream_->socket().set_option(tcp::no_delay(true), ec);
}

RtspSession::~RtspSession() = default;

// The session must already be owned by a shared_ptr, because the handlers started here call
// shared_from_this. The idle check is armed before the TLS handshake so that a client stalling in
// the handshake is also dropped.
void RtspSession::start() {
  lastRead_ = std::chrono::steady_clock::now();
  armIdleCheck();
  if (auto* tls = dynamic_cast<TlsStream*>(stream_.get())) {
    auto self = shared_from_this();
    tls->tls().async_handshake(asio::ssl::stream_base::server, [self](const ErrorCode& ec) {
      if (ec) {
        logDebug("rtsp: TLS handshake with " + self->peerIp_ + " failed");
        self->close();
        return;
      }
      self->readMore();
    });
    return;
  }
  readMore();
}

// Safe to call repeatedly: closed_ is set first, so later calls and late handlers return early.
// The hub is told only if it still counts this session as reader or publisher; streamGone and
// kicked clear those flags beforehand when the hub itself ended the relation.
void RtspSession::close() {
  if (closed_) return;
  closed_ = true;
  auto self = shared_from_this();  // onClosed_ may drop the last owner
  if (role_ == Role::Reader && registered_) hub_.removeReader(path_, this);
  if (role_ == Role::Publisher && recording_) hub_.stopPublishing(path_, this);
  registered_ = false;
  recording_ = false;
  stream_ptr_.reset();
  ErrorCode ec;
  idleTimer_.cancel(ec);
  describeTimer_.cancel(ec);
  stream_->close();
  queue_.clear();
  if (onClosed_) onClosed_(this);
}

// Closes on a later turn of the executor, for callers that are inside a call from the hub or a
// stream, where close() would call back into the hub and run onClosed_ midway.
void RtspSession::postClose() {
  if (closed_) return;
  asio::post(stream_->socket().get_executor(), [self = shared_from_this()] { self->close(); });
}

// Re-arms itself every 2 seconds until the session closes. The handler holds a shared_ptr, so
// close() has to cancel the timer to let the session go.
void RtspSession::armIdleCheck() {
  idleTimer_.expires_after(std::chrono::seconds(2));
  idleTimer_.async_wait([self = shared_from_this()](const ErrorCode& ec) {
    if (ec || self->closed_) return;
    auto idle = std::chrono::steady_clock::now() - self->lastRead_;
    // Readers that play need not send anything; everyone else must keep talking.
    bool quietOk = self->playing_;
    auto limit = self->recording_ ? std::chrono::steady_clock::duration(kPublisherSilence)
                                  : std::chrono::steady_clock::duration(kIdleBeforePlay);
    if (!quietOk && idle > limit) {
      logInfo("rtsp: closing idle connection from " + self->peerIp_);
      self->close();
      return;
    }
    // A last answer that a stuck peer never takes must not hold the connection forever.
    if (self->closeAfterWrite_ && ++self->closingTicks_ > kClosingTicks) {
      self->close();
      return;
    }
    self->armIdleCheck();
  });
}

// One read is outstanding at a time: the buffer belongs to the parser and must stay untouched
// until onRead commits the bytes.
void RtspSession::readMore() {
  if (closed_) return;
  char* buf = parser_.prepare(kReadChunk);
  stream_->readSome(
      asio::buffer(buf, kReadChunk),
      [self = shared_from_this()](const ErrorCode& ec, size_t n) { self->onRead(ec, n); });
}

void RtspSession::onRead(const ErrorCode& ec, size_t n) {
  if (closed_) return;
  if (ec) {
    close();
    return;
  }
  // Bytes of whatever kind count as life, so media frames keep a publisher from reaching its
  // silence limit.
  lastRead_ = std::chrono::steady_clock::now();
  parser_.commit(n);
  // One read may hold several messages and frames, or part of one, so the parser is drained before
  // more is read.
  for (;;) {
    auto kind = parser_.next();
    if (kind == RtspParser::Kind::NeedMore) break;
    if (kind == RtspParser::Kind::Error) {
      logInfo("rtsp: bad input from " + peerIp_ + ": " + parser_.error());
      // After a parse error the position in the byte stream is lost, so the client gets one 400
      // without a CSeq and the connection ends.
      respond(400, "");
      closeAfterWrite_ = true;
      flush();
      return;
    }
    if (kind == RtspParser::Kind::Frame) {
      handleFrame(parser_.frame());
    } else if (!parser_.message().response) {
      handle(parser_.message());
    }
    // Once the session is closing no further read is started; the pending write or the idle check
    // finishes it.
    if (closed_ || closeAfterWrite_) return;
  }
  readMore();
}

void RtspSession::respond(int status, const std::string& cseq,
                          std::vector<std::pair<std::string, std::string>> headers,
                          std::string body) {
  if (closed_) return;
  headers.emplace_back("Server", "zederez-relay");
  OutItem item;
  item.data = std::make_shared<const std::string>(formatResponse(status, cseq, headers, body));
  queue_.push_back(std::move(item));
  flush();
}

// The only place that writes. It returns while a write is running, and the completion handler
// calls it again, so items leave in queue order and closeAfterWrite_ takes effect once the queue
// is empty.
void RtspSession::flush() {
  if (writing_ || closed_) return;
  if (queue_.empty()) {
    if (closeAfterWrite_) close();
    return;
  }
  inflight_.clear();
  std::vector<asio::const_buffer> bufs;
  // All items are moved into inflight_ before any buffer is taken. The buffers point into its
  // elements, including the inline 4-byte headers, so the vector must not grow or change until the
  // write completes.
  while (!queue_.empty() && inflight_.size() < kMaxBatch) {
    inflight_.push_back(std::move(queue_.front()));
    queue_.pop_front();
  }
  bufs.reserve(inflight_.size() * 2);
  for (const OutItem& it : inflight_) {
    if (it.framed) {
      bufs.emplace_back(it.header.data(), it.header.size());
      // queuedPackets_ counts media packets still in queue_; those in flight and the RTSP answers
      // do not count towards the reader's limit.
      --queuedPackets_;
    }
    bufs.emplace_back(it.data->data(), it.data->size());
  }
  writing_ = true;
  stream_->write(bufs, [self = shared_from_this()](const ErrorCode& ec, size_t) {
    self->writing_ = false;
    self->inflight_.clear();
    if (ec) {
      self->close();
      return;
    }
    self->flush();
  });
}

// Returns true when the request may go on; otherwise the 401 with its challenges has been queued
// and the caller must simply return.
bool RtspSession::authorize(const RtspMessage& m, const std::string& cseq, Action action,
                            const std::string& path) {
  std::string authorization = m.header("Authorization");
  if (auth_.allow({m.method, m.uri, authorization}, nonce_, peerIp_, action, path)) return true;
  std::vector<std::pair<std::string, std::string>> headers;
  for (auto& c : challenges(nonce_)) headers.emplace_back("WWW-Authenticate", std::move(c));
  // A first request without credentials is the normal way to get a challenge, so only rejected
  // credentials count. The fifth rejection ends the connection after its 401 is written.
  if (!authorization.empty()) {
    ++authFailures_;
    logWarn("rtsp: authentication failed for " + peerIp_ + " on path " + path);
  }
  respond(401, cseq, std::move(headers));
  if (authFailures_ >= kMaxAuthFailures) closeAfterWrite_ = true;
  return false;
}

void RtspSession::handle(const RtspMessage& m) {
  std::string cseq = m.header("CSeq");
  // CSeq must be 1 to 10 digits. Rejecting an empty one also lets an empty pendingCseq_ mean that
  // no DESCRIBE is waiting. A bad value is not echoed in the answer.
  if (cseq.empty() || cseq.size() > 10 || cseq.find_first_not_of("0123456789") != cseq.npos) {
    respond(400, "");
    closeAfterWrite_ = true;
    flush();
    return;
  }
  std::string session = m.header("Session");
  if (!session.empty()) {
    // Parameters are cut off, so "ab12;timeout=60" is compared as "ab12". Before the first SETUP
    // sessionId_ is empty, so a request that names a session then gets 454.
    session = session.substr(0, session.find(';'));
    if (session != sessionId_) {
      respond(454, cseq);
      return;
    }
  }
  const std::string& method = m.method;
  if (method == "OPTIONS") {
    respond(200, cseq,
            {{"Public",
              "DESCRIBE, ANNOUNCE, SETUP, PLAY, RECORD, TEARDOWN, GET_PARAMETER, "
              "OPTIONS"}});
  } else if (method == "GET_PARAMETER" || method == "SET_PARAMETER") {
    std::vector<std::pair<std::string, std::string>> h;
    if (!sessionId_.empty()) h.emplace_back("Session", sessionId_ + ";timeout=60");
    respond(200, cseq, h);
  } else if (method == "DESCRIBE") {
    onDescribe(m, cseq);
  } else if (method == "ANNOUNCE") {
    onAnnounce(m, cseq);
  } else if (method == "SETUP") {
    onSetup(m, cseq);
  } else if (method == "PLAY") {
    onPlay(m, cseq);
  } else if (method == "RECORD") {
    onRecord(m, cseq);
  } else if (method == "TEARDOWN") {
    respond(200, cseq);
    // TEARDOWN ends the whole connection, not just one track; the 200 goes out first.
    closeAfterWrite_ = true;
    flush();
  } else {
    respond(501, cseq);
  }
}

void RtspSession::onDescribe(const RtspMessage& m, const std::string& cseq) {
  if (role_ == Role::Publisher || !pendingCseq_.empty()) {
    respond(455, cseq);
    return;
  }
  Target t = splitTarget(m.uri);
  if (!validPathName(t.path)) {
    respond(404, cseq);
    return;
  }
  // Authorization comes before the hub lookup, so a client without access gets 401 whether or not
  // the path exists.
  if (!authorize(m, cseq, Action::Read, t.path)) return;
  if (role_ == Role::Reader) {
    if (t.path != path_ || !stream_ptr_) {
      respond(455, cseq);
      return;
    }
    answerDescribe(cseq, m.uri);
    return;
  }
  std::shared_ptr<Stream> s;
  // NotFound and NoStream leave the role at None, so the client may try again on the same
  // connection. Pending registers the reader and delays the answer until streamReady, streamGone
  // or the timer takes pendingCseq_; whichever comes first empties it, so one answer is sent.
  switch (hub_.addReader(t.path, this, &s)) {
    case Hub::Lookup::NotFound:
      respond(404, cseq);
      return;
    case Hub::Lookup::NoStream:
      respond(503, cseq);
      return;
    case Hub::Lookup::Ready:
      role_ = Role::Reader;
      path_ = t.path;
      registered_ = true;
      stream_ptr_ = std::move(s);
      answerDescribe(cseq, m.uri);
      return;
    case Hub::Lookup::Pending:
      role_ = Role::Reader;
      path_ = t.path;
      registered_ = true;
      pendingCseq_ = cseq;
      pendingUri_ = m.uri;
      describeTimer_.expires_after(kOnDemandWait);
      describeTimer_.async_wait([self = shared_from_this()](const ErrorCode& ec) {
        // Cancelling cannot stop a handler that has already been queued; the empty pendingCseq_
        // shows that the request was answered meanwhile.
        if (ec || self->closed_ || self->pendingCseq_.empty()) return;
        // The camera did not come up in time: fail the request rather than hang the reader.
        std::string c = std::exchange(self->pendingCseq_, "");
        self->hub_.removeReader(self->path_, self.get());
        self->registered_ = false;
        // Back to None, so that the client can send DESCRIBE again.
        self->role_ = Role::None;
        self->respond(503, c);
      });
      return;
  }
}

// Needs stream_ptr_ to be set. The base loses its query and gains a final slash, so that relative
// track controls resolve below the path: a URI ending in "cam?x=1" gives a base ending in "cam/".
void RtspSession::answerDescribe(const std::string& cseq, const std::string& uri) {
  std::string base = uri.substr(0, uri.find('?'));
  if (base.empty() || base.back() != '/') base += '/';
  respond(200, cseq, {{"Content-Base", base}, {"Content-Type", "application/sdp"}},
          stream_ptr_->description().sdp);
}

void RtspSession::streamReady(std::shared_ptr<Stream> stream) {
  if (closed_) return;
  // Must be set before the pending answer, which reads the description from it.
  stream_ptr_ = std::move(stream);
  if (!pendingCseq_.empty()) {
    ErrorCode ec;
    describeTimer_.cancel(ec);
    std::string c = std::exchange(pendingCseq_, "");
    answerDescribe(c, pendingUri_);
  }
}

void RtspSession::streamGone() {
  // Cleared so that close() does not ask the hub to remove this reader again.
  registered_ = false;
  stream_ptr_.reset();
  if (!pendingCseq_.empty()) {
    respond(503, std::exchange(pendingCseq_, ""));
  }
  // From here on packet() drops what arrives. The flush is posted because with an empty queue it
  // closes the session at once, which should not happen inside the caller.
  closeAfterWrite_ = true;
  asio::post(stream_->socket().get_executor(), [self = shared_from_this()] { self->flush(); });
}

void RtspSession::kicked() {
  // Cleared so that the posted close does not call stopPublishing for a path this session has
  // already lost.
  recording_ = false;
  stream_ptr_.reset();
  postClose();
}

void RtspSession::packet(const Packet& p) {
  if (!playing_ || closed_ || closeAfterWrite_) return;
  // Tracks that the reader did not set up are skipped without an error.
  if (p.track >= channels_.size() || channels_[p.track] < 0) return;
  if (queuedPackets_ >= queueLimit_) {
    // A reader this far behind would hold memory without bound: drop it, not the stream.
    logWarn("rtsp: reader " + peerIp_ + " of path " + path_ + " is too slow; closing it");
    // Stops further packets at once, since the close itself runs later.
    playing_ = false;
    postClose();
    return;
  }
  OutItem item;
  item.framed = true;
  item.header =
      frameHeader(static_cast<uint8_t>(channels_[p.track] + (p.control ? 1 : 0)), p.data->size());
  item.data = p.data;
  queue_.push_back(std::move(item));
  ++queuedPackets_;
  // Packets of one publisher read arrive back to back: write them in one go once it is handled,
  // or at once when the batch is already large.
  if (!writing_ && queuedPackets_ >= std::min(kMaxBatch, queueLimit_ / 2 + 1)) {
    flush();
  } else if (!writing_ && !flushPosted_) {
    flushPosted_ = true;
    asio::post(stream_->socket().get_executor(), [self = shared_from_this()] {
      self->flushPosted_ = false;
      self->flush();
    });
  }
}

// Stores the description and takes the publisher role, but the hub is not told until RECORD, so a
// path that is already taken would show up there and not here.
void RtspSession::onAnnounce(const RtspMessage& m, const std::string& cseq) {
  if (role_ != Role::None) {
    respond(455, cseq);
    return;
  }
  Target t = splitTarget(m.uri);
  if (!validPathName(t.path) || !t.rest.empty()) {
    respond(404, cseq);
    return;
  }
  if (!authorize(m, cseq, Action::Publish, t.path)) return;
  auto conf = hub_.pathConf(t.path);
  if (!conf) {
    respond(404, cseq);
    return;
  }
  if (!conf->isPublisher()) {
    respond(400, cseq);
    return;
  }
  auto sdp = parseSdp(m.body);
  if (!sdp.ok()) {
    logInfo("rtsp: publisher " + peerIp_ + " sent a bad description: " + sdp.error().text());
    respond(400, cseq);
    return;
  }
  announced_ = std::move(*sdp);
  announceUri_ = m.uri.substr(0, m.uri.find('?'));
  // One flag per announced track; onRecord wants all of them set.
  trackSetUp_.assign(announced_.media.size(), false);
  role_ = Role::Publisher;
  path_ = t.path;
  respond(200, cseq);
}

// Binds one track to a channel pair. The publisher branch finds the track by its announced
// control, the reader branch by trackID; both then share the channel choice and the answer.
void RtspSession::onSetup(const RtspMessage& m, const std::string& cseq) {
  if (playing_ || recording_) {
    respond(455, cseq);
    return;
  }
  TransportSpec tr = parseTransport(m.header("Transport"));
  if (!tr.tcp) {
    respond(461, cseq);
    return;
  }
  Target t = splitTarget(m.uri);
  int track = -1;
  if (role_ == Role::Publisher) {
    if (t.path != path_) {
      respond(455, cseq);
      return;
    }
    for (size_t i = 0; i < announced_.controls.size() && track < 0; ++i) {
      Target want = splitTarget(resolveControl(announceUri_, announced_.controls[i]));
      // Skipping tracks already set up lets two tracks with the same control be taken in turn;
      // repeating SETUP for a unique one gives 404.
      if (want.path == t.path && want.rest == t.rest && !trackSetUp_[i]) {
        track = static_cast<int>(i);
      }
    }
    if (track < 0) {
      respond(404, cseq);
      return;
    }
  } else {
    if (tr.record) {
      respond(455, cseq);
      return;
    }
    // A client may skip DESCRIBE, so SETUP can register the reader itself. It does not wait for an
    // on-demand source: a Pending result is undone at once and answered with 503.
    if (role_ == Role::None) {
      if (!validPathName(t.path)) {
        respond(404, cseq);
        return;
      }
      if (!authorize(m, cseq, Action::Read, t.path)) return;
      std::shared_ptr<Stream> s;
      auto r = hub_.addReader(t.path, this, &s);
      if (r != Hub::Lookup::Ready) {
        if (r == Hub::Lookup::Pending) hub_.removeReader(t.path, this);
        respond(r == Hub::Lookup::NotFound ? 404 : 503, cseq);
        return;
      }
      role_ = Role::Reader;
      path_ = t.path;
      registered_ = true;
      stream_ptr_ = std::move(s);
    }
    if (t.path != path_ || !stream_ptr_) {
      respond(455, cseq);
      return;
    }
    size_t tracks = stream_ptr_->description().tracks;
    if (t.rest.empty() && tracks == 1) {
      // The prefix is 8 characters long and the size limits allow 1 to 3 digits, so stoi cannot
      // overflow: "trackID=12" gives 12.
      track = 0;
    } else if (t.rest.rfind("trackID=", 0) == 0 && t.rest.size() > 8 && t.rest.size() < 12 &&
               t.rest.find_first_not_of("0123456789", 8) == std::string::npos) {
      track = std::stoi(t.rest.substr(8));
    }
    if (track < 0 || static_cast<size_t>(track) >= tracks) {
      respond(404, cseq);
      return;
    }
    // Keeps the channels of tracks set up earlier and marks new entries with -1.
    channels_.resize(tracks, -1);
  }
  if (tr.first < 0) {
    tr.first = nextChannel_;
    tr.second = nextChannel_ + 1;
  }
  if (tr.second > 255) {
    respond(461, cseq);
    return;
  }
  // Stays above the highest channel used so far: after a client asks for 4-5, a SETUP without
  // channels gets 6-7.
  nextChannel_ = std::max(nextChannel_, tr.second + 1);
  if (role_ == Role::Publisher) {
    trackSetUp_[track] = true;
    // A publisher needs the map from channel to track for incoming frames, while a reader needs
    // the one from track to channel for outgoing packets.
    channelTrack_[tr.first] = static_cast<int16_t>(track);
    channelControl_[tr.first] = false;
    channelTrack_[tr.second] = static_cast<int16_t>(track);
    channelControl_[tr.second] = true;
  } else {
    channels_[track] = tr.first;
  }
  // The first SETUP creates the session id and later ones keep it; PLAY is refused without it.
  if (sessionId_.empty()) sessionId_ = core::randomHex(8);
  std::string transport = "RTP/AVP/TCP;unicast;interleaved=" + std::to_string(tr.first) + "-" +
                          std::to_string(tr.second);
  if (role_ == Role::Publisher) transport += ";mode=record";
  respond(200, cseq, {{"Transport", transport}, {"Session", sessionId_ + ";timeout=60"}});
}

void RtspSession::onPlay(const RtspMessage& m, const std::string& cseq) {
  (void)m;
  bool anyTrack = false;
  for (int c : channels_) anyTrack = anyTrack || c >= 0;
  if (role_ != Role::Reader || !stream_ptr_ || !anyTrack || sessionId_.empty()) {
    respond(455, cseq);
    return;
  }
  // Queued before subscribing, so that the answer precedes the first media packet. A repeated PLAY
  // is answered too but does not subscribe twice.
  respond(200, cseq, {{"Session", sessionId_ + ";timeout=60"}, {"Range", "npt=0.000-"}});
  if (!playing_) {
    playing_ = true;
    stream_ptr_->subscribe(this);
    logInfo("rtsp: " + peerIp_ + " reads path " + path_);
  }
}

void RtspSession::onRecord(const RtspMessage& m, const std::string& cseq) {
  (void)m;
  // Starting from false for an empty list refuses RECORD when no track was announced.
  bool all = !trackSetUp_.empty();
  for (bool b : trackSetUp_) all = all && b;
  if (role_ != Role::Publisher || !all || recording_) {
    respond(455, cseq);
    return;
  }
  auto s =
      hub_.startPublishing(path_, this, Description{serveSdp(announced_), announced_.media.size()});
  if (!s.ok()) {
    respond(core::is(s.error(), Hub::kNoPath()) ? 404 : 400, cseq);
    return;
  }
  stream_ptr_ = *s;
  // Switches the idle limit from 60 to 10 seconds and makes close() call stopPublishing, so it is
  // set only after the hub has accepted the publisher.
  recording_ = true;
  respond(200, cseq, {{"Session", sessionId_ + ";timeout=60"}});
  logInfo("rtsp: " + peerIp_ + " publishes to path " + path_);
}

void RtspSession::handleFrame(const InterleavedFrame& f) {
  // Frames that come before RECORD or after a kick are dropped, as are those on channels without a
  // track.
  if (!recording_ || !stream_ptr_) return;
  int16_t track = channelTrack_[f.channel];
  if (track < 0) return;
  stream_ptr_->write(Packet{static_cast<uint8_t>(track), channelControl_[f.channel], f.data});
}

}  // namespace zederez::relay

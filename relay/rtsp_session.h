// One RTSP client connection to the relay: a reader (DESCRIBE, SETUP, PLAY) or a publisher
// (ANNOUNCE, SETUP with mode=record, RECORD), TCP-interleaved transport only.
#pragma once

#include <array>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "relay/auth.h"
#include "relay/hub.h"
#include "relay/net.h"
#include "relay/rtsp_message.h"
#include "relay/sdp.h"

namespace zederez::relay {

class RtspSession : public std::enable_shared_from_this<RtspSession>,
                    public Reader,
                    public Publisher {
 public:
  // `queueLimit` bounds the packets waiting to be written to a reader; a reader that falls that
  // far behind is dropped. `onClosed` runs once when the session ends.
  RtspSession(std::unique_ptr<NetStream> stream, Hub& hub, const Authenticator& auth,
              size_t queueLimit, std::function<void(RtspSession*)> onClosed);
  ~RtspSession() override;

  // Begins serving (after the TLS handshake when the stream is TLS).
  void start();
  // Ends the connection at once and leaves the hub.
  void close();

  void streamReady(std::shared_ptr<Stream> stream) override;
  void streamGone() override;
  void packet(const Packet& p) override;
  void kicked() override;

 private:
  enum class Role { None, Reader, Publisher };
  struct OutItem {
    std::array<uint8_t, 4> header{};
    bool framed = false;
    std::shared_ptr<const std::string> data;
  };

  void readMore();
  void onRead(const ErrorCode& ec, size_t n);
  void handle(const RtspMessage& m);
  void handleFrame(const InterleavedFrame& f);
  void respond(int status, const std::string& cseq,
               std::vector<std::pair<std::string, std::string>> headers = {},
               std::string body = {});
  void flush();
  void postClose();
  void armIdleCheck();
  bool authorize(const RtspMessage& m, const std::string& cseq, Action action,
                 const std::string& path);

  void onDescribe(const RtspMessage& m, const std::string& cseq);
  void answerDescribe(const std::string& cseq, const std::string& uri);
  void onAnnounce(const RtspMessage& m, const std::string& cseq);
  void onSetup(const RtspMessage& m, const std::string& cseq);
  void onPlay(const RtspMessage& m, const std::string& cseq);
  void onRecord(const RtspMessage& m, const std::string& cseq);

  std::unique_ptr<NetStream> stream_;
  Hub& hub_;
  const Authenticator& auth_;
  size_t queueLimit_;
  std::function<void(RtspSession*)> onClosed_;
  asio::steady_timer idleTimer_;
  asio::steady_timer describeTimer_;
  std::string peerIp_;
  std::string nonce_;
  std::string sessionId_;
  RtspParser parser_;
  bool closed_ = false;
  bool closeAfterWrite_ = false;
  int closingTicks_ = 0;
  int authFailures_ = 0;
  std::chrono::steady_clock::time_point lastRead_;

  Role role_ = Role::None;
  std::string path_;  // the path this session reads or publishes
  std::shared_ptr<Stream> stream_ptr_;
  bool registered_ = false;  // a reader registered with the hub
  // Reader: the interleaved channel of each track's RTP (-1 when not set up).
  std::vector<int> channels_;
  bool playing_ = false;
  std::string pendingCseq_, pendingUri_;  // a DESCRIBE waiting for an on-demand source
  int nextChannel_ = 0;
  // Publisher: its description, which tracks are set up, what each channel carries.
  Sdp announced_;
  std::string announceUri_;
  std::vector<bool> trackSetUp_;
  std::array<int16_t, 256> channelTrack_{};  // track index, -1 none; odd/even from the base
  std::array<bool, 256> channelControl_{};
  bool recording_ = false;

  std::deque<OutItem> queue_;
  size_t queuedPackets_ = 0;
  std::vector<OutItem> inflight_;
  bool writing_ = false;
  bool flushPosted_ = false;
};

}  // namespace zederez::relay

// A browser stand-in for tests: a GStreamer webrtcbin offerer that opens a data channel (or
// none) and records every message it receives, in order.
//
//   test::OfferPeer peer({.dataChannel = true});
//   std::string offer = peer.offer();            // complete, every candidate included
//   peer.answer(sdpOfTheAnswer);
//   ASSERT_TRUE(peer.waitText("done", 10s));
//   peer.binary();                               // the binary messages joined
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace zederez::test {

struct PeerMessage {
  bool text = false;
  std::string data;
};

struct OfferPeerOptions {
  bool dataChannel = true;
  // Adds a receive-only H.264 video transceiver (a live-view viewer).
  bool video = false;
  // ICE on 127.0.0.1 only (else every interface but loopback, libnice's default).
  bool loopback = true;
};

class OfferPeer {
 public:
  explicit OfferPeer(OfferPeerOptions options = {});
  ~OfferPeer();
  OfferPeer(const OfferPeer&) = delete;
  OfferPeer& operator=(const OfferPeer&) = delete;

  // The offer with every gathered candidate; "" when negotiation failed.
  std::string offer();
  // Applies the answer; false when it was refused.
  bool answer(const std::string& sdp);
  // Waits for a text message equal to `text`.
  bool waitText(const std::string& text, std::chrono::milliseconds limit);
  // Waits until `n` decoded video frames arrived (needs `video`).
  bool waitVideoFrames(size_t n, std::chrono::milliseconds limit);
  std::vector<PeerMessage> messages() const;
  // The binary messages joined in order.
  std::string binary() const;
  // Closes the channel and the connection now.
  void close();

  struct State;

 private:
  std::shared_ptr<State> s_;
};

}  // namespace zederez::test

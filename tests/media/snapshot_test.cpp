#include "media/snapshot.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <random>

#include "media/webrtc_peer.h"

namespace zederez::media {
namespace {

using namespace std::chrono_literals;

std::string filler(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::string out(n, '\0');
  for (char& c : out) c = static_cast<char>(rng());
  return out;
}

std::string answerSDP(const std::string& record) {
  auto v = nlohmann::json::parse(record);
  EXPECT_EQ(v.at("type"), "answer");
  return v.at("sdp").get<std::string>();
}

TEST(StripMDNSCandidates, DropsOnlyLocalNameCandidates) {
  const std::string offer =
      "v=0\r\n"
      "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n"
      "a=candidate:1 1 udp 2113937151 0b2e3c4d-aaaa.local 50123 typ host\r\n"
      "a=candidate:2 1 udp 2113937151 127.0.0.1 50124 typ host\r\n"
      "a=candidate:3 1 tcp 2113937151 HOST.LOCAL 9 typ host tcptype active\r\n"
      "a=candidate:4 1 udp 1 local 1 typ host\r\n"
      "a=mid:0\r\n";
  const std::string want =
      "v=0\r\n"
      "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n"
      "a=candidate:2 1 udp 2113937151 127.0.0.1 50124 typ host\r\n"
      "a=candidate:4 1 udp 1 local 1 typ host\r\n"
      "a=mid:0\r\n";
  EXPECT_EQ(stripMDNSCandidates(offer), want);
}

TEST(FrameAnswer, RefusesEmptyOrOversizedPicturesBeforeAnyConnection) {
  FrameSessions sessions;
  auto ctx = core::Context::background();
  for (size_t size : {size_t{0}, kSnapshotMaxJPEG + 1}) {
    // The offer is not even looked at: no peer connection is made.
    auto r = sessions.frameAnswer(ctx, ctx, std::string(size, 'x'), "not an offer");
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(core::is(r.error(), kSnapshotUnavailable)) << size;
  }
  EXPECT_EQ(sessions.open(), 0u);
  auto bad = sessions.frameAnswer(ctx, ctx, "jpeg", "garbage");
  ASSERT_FALSE(bad.ok());
  EXPECT_TRUE(core::is(bad.error(), kSnapshotOffer));
}

// The whole path against a real WebRTC peer: messages of 16,384 bytes, the last shorter, then
// "done"; byte-identical once joined.
TEST(FrameAnswer, SendsThePictureInMessagesThenDone) {
  struct Case {
    size_t size;
    size_t messages;
  };
  FrameSessions sessions;
  auto ctx = core::Context::background();
  for (Case c : {Case{100000, 7}, Case{16384, 1}, Case{2'000'000, 123}}) {
    const std::string jpeg = filler(c.size, static_cast<uint32_t>(c.size));
    test::OfferPeer peer;
    const std::string offer = peer.offer();
    ASSERT_FALSE(offer.empty());
    auto answer = sessions.frameAnswer(ctx, ctx, jpeg, offer);
    ASSERT_TRUE(answer.ok()) << answer.error().text();
    const std::string sdp = answerSDP(*answer);
    EXPECT_NE(sdp.find("a=candidate:"), std::string::npos) << "no trickle ICE: candidates inline";
    EXPECT_EQ(sdp.find(" typ srflx"), std::string::npos);
    EXPECT_EQ(sdp.find(" typ relay"), std::string::npos);
    ASSERT_TRUE(peer.answer(sdp));
    ASSERT_TRUE(peer.waitText("done", 30s)) << c.size;
    const auto messages = peer.messages();
    ASSERT_EQ(messages.size(), c.messages + 1) << c.size;
    for (size_t i = 0; i + 1 < c.messages; ++i) {
      EXPECT_FALSE(messages[i].text);
      EXPECT_EQ(messages[i].data.size(), kSnapshotMessage);
    }
    EXPECT_EQ(messages[c.messages - 1].data.size(), c.size - (c.messages - 1) * kSnapshotMessage);
    EXPECT_TRUE(messages.back().text);
    EXPECT_TRUE(peer.binary() == jpeg) << "joined messages differ from the picture";
  }
  EXPECT_EQ(100000 - 6 * kSnapshotMessage, 1696u);
}

TEST(FrameAnswer, SessionWithoutChannelExpiresAfterAMinute) {
  core::FakeClock clock;
  FrameSessions sessions(clock);
  auto ctx = core::Context::background();
  test::OfferPeer peer({.dataChannel = false, .video = true});
  const std::string offer = peer.offer();
  ASSERT_FALSE(offer.empty());
  auto answer = sessions.frameAnswer(ctx, ctx, "jpeg", offer);
  // webrtcbin answers an offer without a data channel too; the session just never sends.
  ASSERT_TRUE(answer.ok()) << answer.error().text();
  EXPECT_EQ(sessions.open(), 1u);
  clock.advance(kSnapshotSessionLife - 1s);
  EXPECT_EQ(sessions.open(), 1u);
  clock.advance(1s);
  for (int i = 0; i < 200 && sessions.open() != 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(sessions.open(), 0u);
}

TEST(FrameAnswer, EndOfTheLifetimeClosesEverySession) {
  FrameSessions sessions;
  auto [life, endLife] = core::withCancel(core::Context::background());
  auto ctx = core::Context::background();
  std::vector<std::unique_ptr<test::OfferPeer>> peers;
  for (int i = 0; i < 3; ++i) {
    peers.push_back(std::make_unique<test::OfferPeer>());
    auto answer = sessions.frameAnswer(ctx, life, "jpeg", peers.back()->offer());
    ASSERT_TRUE(answer.ok()) << answer.error().text();
    // The answer is never applied: the browser never connects.
  }
  EXPECT_EQ(sessions.open(), 3u);
  endLife();
  for (int i = 0; i < 200 && sessions.open() != 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(sessions.open(), 0u);
}

TEST(FrameAnswer, CancelledCommandReturnsItsError) {
  FrameSessions sessions;
  auto [ctx, cancel] = core::withCancel(core::Context::background());
  cancel();
  test::OfferPeer peer;
  auto r = sessions.frameAnswer(ctx, ctx, "jpeg", peer.offer());
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(core::is(r.error(), core::kCancelled));
  EXPECT_EQ(sessions.open(), 0u);
}

}  // namespace
}  // namespace zederez::media

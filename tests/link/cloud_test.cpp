/*
 * Drives the cloud client against a scripted in-process workspace and, in the CloudHttp tests,
 * against a real local HTTP server. The scripted tests share one fake clock between client and
 * workspace, so clock offsets, retry waits and rewritten expiry times come out as exact numbers.
 * Handlers run inside the request, which lets them advance that clock to act out a slow reply or
 * change their answer from call to call. Tests of waiting calls put the client on a second thread,
 * wait until its timer is set, and only then move the clock.
 */
#include "link/cloud.h"

#include <gtest/gtest.h>

#include <thread>

#include "core/text.h"
#include "link/link_fixtures.h"
#include "support/test_server.h"

namespace zederez::link {
namespace {

using namespace std::chrono_literals;
using test::FakeWorkspace;

const core::WallTime kNow{std::chrono::seconds(1767225600)};  // 2026-01-01T00:00:00Z

// A value is read as whole seconds or as an HTTP date measured from kNow. Whatever is neither, and
// a count of zero or less, gives the 10 s default. Usable waits are held between 1 s and 1 h, so
// 7200 becomes 1 h, and a date an hour in the past becomes 1 s rather than the default.
TEST(RetryAfter, Table) {
  struct Case {
    std::optional<std::string> header;
    core::Duration want;
  };
  const std::vector<Case> cases = {
      {std::nullopt, 10s},
      {"0", 10s},
      {"-5", 10s},
      {"soon", 10s},
      {"", 10s},
      {"1", 1s},
      {"5", 5s},
      {" 42 ", 42s},
      {"3600", 1h},
      {"7200", 1h},
      {"99999999999999999999999", 1h},
      {"Thu, 01 Jan 2026 00:02:00 GMT", 120s},     // IMF-fixdate
      {"Thursday, 01-Jan-26 00:02:00 GMT", 120s},  // RFC 850
      {"Thu Jan  1 00:02:00 2026", 120s},          // asctime
      {"Thu, 01 Jan 2026 05:00:00 GMT", 1h},       // far ahead: clamped
      {"Wed, 31 Dec 2025 23:00:00 GMT", 1s},       // in the past
      {"Thu, 01 Jan 2026 00:00:00.5 GMT", 10s},    // not one of the forms
      {"Thu, 32 Jan 2026 00:02:00 GMT", 10s},      // no such day
      {"Thu, 01 Jan 2026 00:02:00 UTC", 10s},
      // Dates beyond what the clock can hold in nanoseconds still clamp, without overflow.
      {"Sun Nov  6 08:49:37 9914", 1h},
      {"Fri, 31 Dec 9999 23:59:59 GMT", 1h},
      {"Sat, 01 Jan 0000 00:00:00 GMT", 1s},
  };
  for (const auto& c : cases) {
    // A missing header is passed as a null pointer, apart from the row whose header is present but
    // empty; both must give 10 s.
    const std::string* h = c.header ? &*c.header : nullptr;
    EXPECT_EQ(retryAfterWait(h, kNow), c.want) << (c.header ? *c.header : "<missing>");
  }
}

// The offset is the server time less the midpoint between sending and receiving. In the first row
// the header says base + 7000 ms and a 4 s trip has its midpoint at base + 2000 ms, which leaves 5
// s. A trip of 10 s still counts and one of 11 s does not; the lowest and highest accepted header
// values each have a neighbour one millisecond outside that is refused.
TEST(ClockLearning, Limits) {
  const int64_t base = 1767225600000;  // server time on the same instant as kNow
  struct Case {
    std::string header;
    // Added to kNow to give the time of receipt; sending is at kNow itself.
    core::Duration roundTrip;
    bool learned;
    core::Duration offset;  // when learned
  };
  const std::vector<Case> cases = {
      {std::to_string(base + 5000 + 2000), 4s, true, 5s},  // midpoint is 2 s after sending
      {std::to_string(base - 3000), 0s, true, -3s},
      {"1577836800000", 0s, true, core::WallTime(std::chrono::milliseconds(1577836800000)) - kNow},
      {"1577836799999", 0s, false, {}},
      {std::to_string(base + 1000), 11s, false, {}},
      {std::to_string(base + 1000 + 5000), 10s, true, 1s},
      {"12x", 0s, false, {}},
      {"", 0s, false, {}},
      {"1.7e12", 0s, false, {}},
      {"7258118400000", 0s, true, core::WallTime(std::chrono::milliseconds(7258118400000)) - kNow},
      // Beyond what the clock holds in nanoseconds: ignored, not overflowed.
      {"7258118400001", 0s, false, {}},
      {"1767225605000200", 0s, false, {}},
  };
  for (const auto& c : cases) {
    ClockOffset clock;
    // Starting from a known 9 s makes a refused value visible: the offset must stay at 9 s,
    // neither changing nor falling back to zero.
    ASSERT_TRUE(clock.learnClock(std::to_string(base + 9000), kNow, kNow));  // offset 9 s first
    const bool learned = clock.learnClock(c.header, kNow, kNow + c.roundTrip);
    EXPECT_EQ(learned, c.learned) << c.header;
    EXPECT_EQ(clock.offset(), c.learned ? c.offset : core::Duration(9s)) << c.header;
  }
}

// The member order matters: ws keeps a reference to clock and ctx is built from it, so clock has
// to be declared before both.
class CloudTest : public ::testing::Test {
 protected:
  core::FakeClock clock;
  FakeWorkspace ws{clock};
  core::Context ctx = core::Context::background(clock);

  // The client sends through a transport that holds a pointer to ws, and it reads the fixture's
  // clock, so it must not outlive the fixture.
  Cloud make(std::string origin = "https://w.example", Vault* vault = nullptr) {
    return Cloud(CloudOptions{.origin = std::move(origin),
                              .vault = vault,
                              .locale = "pl",
                              .clock = &clock,
                              .transport = ws.transport()});
  }
  // The header carries whole milliseconds, so a test that expects an exact offset has to pass a
  // time without a finer part.
  static core::HttpHeader serverTime(core::WallTime t) {
    return {"X-Zederez-Server-Time", std::to_string(core::unixMillis(t))};
  }
};

TEST_F(CloudTest, TrailingSlashesDoNotChangeTheAddress) {
  for (const char* origin : {"https://w.example", "https://w.example/", "https://w.example///"}) {
    EXPECT_EQ(make(origin).address("device/sync"), "https://w.example/api/device/sync") << origin;
  }
}

// The 401 reply has no wait header, so its error carries the 10 s default. The 503 reply spells
// the header name in lower case and its 7 s must still be found.
TEST_F(CloudTest, StatusErrorsCarryStatusAndRetryWait) {
  ws.setHandler([](const test::SeenRequest& r) -> core::Result<core::HttpResponse> {
    if (r.path == "device/time") return FakeWorkspace::reply(401, "{}");
    return FakeWorkspace::reply(503, "busy", {{"retry-after", "7"}});
  });
  Cloud cloud = make();
  core::Error e401 = cloud.postTime(ctx);
  EXPECT_EQ(e401.text(), "cloud status 401");
  ASSERT_NE(core::as<CloudError>(e401), nullptr);
  EXPECT_EQ(core::as<CloudError>(e401)->retryAfter, 10s);

  core::Error e503 = cloud.Call(ctx, "device/diagnostics", "{}");
  // The cast gives null for an error of another kind, so it is asserted before the fields are
  // read.
  const CloudError* ce = core::as<CloudError>(e503);
  ASSERT_NE(ce, nullptr);
  EXPECT_EQ(ce->status, 503);
  EXPECT_EQ(ce->retryAfter, 7s);
}

TEST_F(CloudTest, TransportFailuresAreCloudUnavailable) {
  ws.setHandler([](const test::SeenRequest&) -> core::Result<core::HttpResponse> {
    return core::timeoutError("operation timed out after 35000 ms");
  });
  Cloud cloud = make();
  core::Error err = cloud.postTime(ctx);
  EXPECT_TRUE(err.sameAs(kCloudUnavailable));
  EXPECT_EQ(err.text(), "cloud unavailable");
  // An ok cause means that no error is wrapped: the transport's own text, with its timeout, is
  // dropped and not carried along.
  EXPECT_EQ(err.cause().ok(), true) << "the cause is not kept";
}

TEST_F(CloudTest, SyncRewritesExpiriesToTheLocalClock) {
  const core::WallTime server = clock.now() + 5s;  // workspace clock 5 s ahead
  // The raw expiry is 60 s past the local now; on the local clock that is 55 s.
  const int64_t expires = core::unixMillis(clock.now()) + 60000;
  // The fake clock stands still during the request, so sending, receiving and their midpoint are
  // one instant and the offset is exactly 5 s.
  ws.setHandler([&](const test::SeenRequest&) -> core::Result<core::HttpResponse> {
    return FakeWorkspace::reply(
        200,
        R"({"protocolVersion":3,"commands":[{"id":"c1","data":{"type":"test","payload":{"cameraId":"a"},"expires":)" +
            std::to_string(expires) + "}}]}",
        {serverTime(server)});
  });
  Cloud cloud = make();
  auto sync = cloud.sync(ctx, StatusReport{});
  ASSERT_TRUE(sync.ok()) << sync.error().text();
  ASSERT_EQ(sync->commands.size(), 1u);
  EXPECT_EQ(sync->commands[0].data.expires, core::unixMillis(clock.now()) + 55000);
  // The payload is handed on as its JSON text, not taken apart.
  EXPECT_EQ(sync->commands[0].data.payload.text, R"({"cameraId":"a"})");
  EXPECT_EQ(cloud.offset(), 5s);
  // serverNow adds the offset to the local time and localTime takes it away again, so the two
  // conversions undo each other.
  EXPECT_EQ(cloud.serverNow(), clock.now() + 5s);
  EXPECT_EQ(cloud.localTime(server), clock.now());
}

TEST_F(CloudTest, ExpiriesAreFlooredToTheMillisecondAndNeverWrap) {
  // The reply takes 3 ms, so the midpoint and the offset (5 s - 1.5 ms) fall between
  // milliseconds; an expiry on the local clock is rounded down, as that instant's millisecond.
  const int64_t sent = core::unixMillis(clock.now());
  const std::string body = R"({"protocolVersion":3,"commands":[)"
                           R"({"id":"a","data":{"type":"t","expires":)" +
                           std::to_string(sent + 65000) +
                           R"(}},{"id":"b","data":{"type":"t","expires":9223372036854775807}},)"
                           R"({"id":"c","data":{"type":"t","expires":-9223372036854775807}}]})";
  int64_t ahead = 5000;
  ws.setHandler([&](const test::SeenRequest&) -> core::Result<core::HttpResponse> {
    // Read before the clock moves, so the server time belongs to the moment of sending. The
    // midpoint lies 1.5 ms later, which makes the offset 4998.5 ms instead of 5000.
    const std::string server = std::to_string(core::unixMillis(clock.now()) + ahead);
    clock.advance(3ms);
    return FakeWorkspace::reply(200, body, {{"X-Zederez-Server-Time", server}});
  });
  Cloud cloud = make();
  auto sync = cloud.sync(ctx, StatusReport{});
  ASSERT_TRUE(sync.ok()) << sync.error().text();
  EXPECT_EQ(cloud.offset(), 5000ms - 1500us);
  ASSERT_EQ(sync->commands.size(), 3u);
  EXPECT_EQ(sync->commands[0].data.expires, sent + 60001);  // 60,001.5 ms ahead, rounded down
  // Taking 4998.5 ms from the largest value leaves a half millisecond, and rounding down makes
  // that 4999 less.
  EXPECT_EQ(sync->commands[1].data.expires, INT64_MAX - 4999);
  // The raw value is one above the smallest, so subtracting the offset would leave the range; the
  // result stops at INT64_MIN.
  EXPECT_EQ(sync->commands[2].data.expires, INT64_MIN) << "far past stays in the past";

  ahead = -5000;  // the workspace clock behind: the far future must not wrap into the past
  auto behind = cloud.sync(ctx, StatusReport{});
  ASSERT_TRUE(behind.ok()) << behind.error().text();
  // The offset is now -5001.5 ms, so the rewrite adds to a value that is already the largest. It
  // has to stay there, or a command without a near expiry would look long expired.
  EXPECT_EQ(behind->commands[1].data.expires, INT64_MAX);
}

TEST_F(CloudTest, SlowResponseDoesNotChangeTheOffset) {
  bool slow = false;
  ws.setHandler([&](const test::SeenRequest&) -> core::Result<core::HttpResponse> {
    const core::WallTime server = clock.now() + (slow ? 30s : 2s);
    // The handler runs between the client's two clock readings, so this makes the trip 11 s, more
    // than the 10 s that still counts. If the reply were used, the offset would become 30 s less
    // half of 11 s, which is 24.5 s. The call itself still succeeds.
    if (slow) clock.advance(11s);
    return FakeWorkspace::reply(200, "{}", {serverTime(server)});
  });
  Cloud cloud = make();
  ASSERT_TRUE(cloud.postTime(ctx).ok());
  EXPECT_EQ(cloud.offset(), 2s);
  slow = true;
  ASSERT_TRUE(cloud.postTime(ctx).ok());
  EXPECT_EQ(cloud.offset(), 2s);
}

// Every body arrives with status 200, so the refusal comes from the content: a wrong version, no
// version, a field of the wrong type, text that is not JSON, or a top level that is not an object.
TEST_F(CloudTest, OtherProtocolVersionsAreInvalid) {
  for (const char* body : {R"({"protocolVersion":2})", R"({"cameras":[]})", "not json",
                           R"({"protocolVersion":3,"cameras":{}})", "[]"}) {
    ws.setHandler([&](const test::SeenRequest&) -> core::Result<core::HttpResponse> {
      return FakeWorkspace::reply(200, body);
    });
    auto sync = make().sync(ctx, StatusReport{});
    ASSERT_FALSE(sync.ok()) << body;
    EXPECT_TRUE(sync.error().sameAs(kInvalidCloudResponse)) << body;
  }
}

// Sync and pairing replies of deeply nested brackets (1 MiB at most is read) are invalid replies.
TEST_F(CloudTest, DeeplyNestedRepliesAreInvalidCloudResponses) {
  // A parser that takes a stack frame for each bracket can run out of stack at such depths, so a
  // failure here may be a crash and not a failed check.
  for (size_t depth : {size_t{20000}, size_t{100000}, size_t{500000}}) {
    const std::string deep = std::string(depth, '[') + std::string(depth, ']');
    // Version 3 is what sync asks for, so it is the nesting that sync refuses here, not the
    // version.
    const std::string body = R"({"":)" + deep + R"(,"protocolVersion":3,"pending":false})";
    ws.setHandler([&](const test::SeenRequest&) -> core::Result<core::HttpResponse> {
      return FakeWorkspace::reply(200, body);
    });
    Cloud cloud = make();
    auto sync = cloud.sync(ctx, StatusReport{});
    ASSERT_FALSE(sync.ok()) << depth;
    EXPECT_TRUE(sync.error().sameAs(kInvalidCloudResponse));
    auto pair = cloud.pair(ctx, "host", "key");
    ASSERT_FALSE(pair.ok()) << depth;
    EXPECT_TRUE(pair.error().sameAs(kInvalidCloudResponse));
    auto status = cloud.pairStatus(ctx, "code", "secret");
    ASSERT_FALSE(status.ok()) << depth;
    EXPECT_TRUE(status.error().sameAs(kInvalidCloudResponse));
  }
}

// The workspace is 1.5 s behind, so the offset is -1500 ms and is added to local times on the way
// out: 10000 becomes 8500 and 20000 becomes 18500. A time of 0 means not set and must stay 0, not
// turn into -1500. The epoch is no time and keeps its value.
TEST_F(CloudTest, WireHealthMovesOnlySetTimes) {
  ws.setHandler([&](const test::SeenRequest&) -> core::Result<core::HttpResponse> {
    return FakeWorkspace::reply(200, "{}", {serverTime(clock.now() - 1500ms)});
  });
  Cloud cloud = make();
  ASSERT_TRUE(cloud.postTime(ctx).ok());
  auto out = cloud.wireHealth(
      {{.agentPatrolAt = 10000, .agentEpoch = 2, .cameraId = "a", .lastFrame = 20000},
       {.cameraId = "b", .lastFrame = 0}});
  EXPECT_EQ(out[0].agentPatrolAt, 8500);
  EXPECT_EQ(out[0].lastFrame, 18500);
  EXPECT_EQ(out[0].agentEpoch, 2);
  EXPECT_EQ(out[1].agentPatrolAt, 0);
  EXPECT_EQ(out[1].lastFrame, 0);
  // The free function accepts null and then reports no offset.
  EXPECT_EQ(offset(nullptr), core::Duration(0));
}

TEST_F(CloudTest, PairRequestWithAHostNameThatIsNotUtf8IsStillSent) {
  ws.setHandler([](const test::SeenRequest&) -> core::Result<core::HttpResponse> {
    return FakeWorkspace::reply(200, R"({"code":"K","secret":"s","verificationUrl":"u"})");
  });
  Cloud cloud = make();
  // Starts out as an error, so a call that never assigned it cannot pass for a reply.
  core::Result<PairReply> reply = core::Error::New("not run");
  ASSERT_NO_THROW(reply = cloud.pair(ctx, "host\xff", "PEM"));
  ASSERT_TRUE(reply.ok()) << reply.error().text();
  EXPECT_EQ(reply->code, "K");
  auto requests = ws.requests("device/pair");
  ASSERT_EQ(requests.size(), 1u);
  // The single byte FF is not valid UTF-8 and is replaced by U+FFFD, which is EF BF BD in UTF-8;
  // the rest of the name is kept.
  EXPECT_EQ(requests[0].body, "{\"name\":\"host\xEF\xBF\xBD\",\"publicKey\":\"PEM\"}");
}

// pairStatus repeats the request by itself after 503 and 429 and returns on the first other reply.
// The requests go out at 0 s, 5 s and 15 s, and the third one answers with pending.
TEST_F(CloudTest, PairStatusWaitsOutBusyRepliesAndEndsOnOthers) {
  int calls = 0;
  ws.setHandler([&](const test::SeenRequest&) -> core::Result<core::HttpResponse> {
    ++calls;
    if (calls == 1) return FakeWorkspace::reply(503, "", {{"Retry-After", "5"}});
    if (calls == 2) return FakeWorkspace::reply(429, "");  // no header: 10 s
    if (calls == 3) return FakeWorkspace::reply(200, R"({"pending":true})");
    return FakeWorkspace::reply(404, "");
  });
  Cloud cloud = make();
  core::Result<PairStatus> first = core::Error::New("not run");
  std::thread t([&] { first = cloud.pairStatus(ctx, "ABCD", "s3cret"); });
  // The clock may move only once the worker has set its timer. Advancing earlier would start the 5
  // s wait from a later time, and the steps below would not reach its end.
  ASSERT_TRUE(clock.awaitTimers(1));
  clock.advance(4999ms);
  EXPECT_EQ(calls, 1) << "not before the 5 seconds have passed";
  clock.advance(1ms);
  // The next timer is set after the second request has been answered, so the count is settled when
  // this returns.
  ASSERT_TRUE(clock.awaitTimers(1));
  EXPECT_EQ(calls, 2);
  clock.advance(10s);
  t.join();
  ASSERT_TRUE(first.ok());
  EXPECT_TRUE(first->pending);
  auto requests = ws.requests("device/pair/status");
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[1].at - requests[0].at, 5s);
  EXPECT_EQ(requests[2].at - requests[1].at, 10s);
  EXPECT_TRUE(requests[0].body == R"({"code":"ABCD","secret":"s3cret"})");

  // The fourth reply is 404, which is not waited out, so this call can run on the test's own
  // thread without blocking on the fake clock.
  auto gone = cloud.pairStatus(ctx, "ABCD", "s3cret");
  ASSERT_FALSE(gone.ok());
  EXPECT_EQ(gone.error().text(), "cloud status 404");
}

// Nobody advances the clock, so only the cancel can end the 30 s wait. Here the caller gets the
// cancellation itself; a cancel during the request, as in the last CloudHttp test, is reported as
// kCloudUnavailable.
TEST_F(CloudTest, PairStatusReturnsTheContextErrorWhenCancelledWhileWaiting) {
  ws.setHandler([](const test::SeenRequest&) -> core::Result<core::HttpResponse> {
    return FakeWorkspace::reply(503, "", {{"Retry-After", "30"}});
  });
  Cloud cloud = make();
  auto [c, cancel] = core::withCancel(ctx);
  core::Result<PairStatus> r = core::Error::New("not run");
  // The context is copied by an init-capture because it is a structured binding, which a C++17
  // lambda cannot capture by name.
  std::thread t([&, c = c] { r = cloud.pairStatus(c, "A", "B"); });
  ASSERT_TRUE(clock.awaitTimers(1));
  cancel();
  t.join();
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(core::is(r.error(), core::kCancelled));
}

// Over real HTTP: headers, the reply cap and refused connections.
TEST(CloudHttp, HeadersAndBearerOnlyWhenPaired) {
  test::TestServer server([](const test::TestRequest&) {
    return test::TestResponse{.body = R"({"protocolVersion":3})"};
  });
  test::TestKeys keys;
  test::TempDir dir;
  test::writeVaultFile(dir.path(), keys.sealer, "", "");
  auto vault = Vault::Open(dir.path(), keys.sealer);
  ASSERT_TRUE(vault.ok());
  // No clock or transport is given, so the client uses its real ones. The extra slash on the
  // origin must not show up in the request target checked below.
  Cloud cloud(CloudOptions{.origin = server.url() + "/", .vault = vault->get(), .locale = "pl"});
  auto ctx = core::Context::background();
  ASSERT_TRUE(cloud.sync(ctx, StatusReport{}).ok());
  (*vault)->withData([](Config& c) {
    // The same client is used before and after this change, so the credential has to be read from
    // the vault for each request and not once at construction.
    c.credential = "tok-123";
    return 0;
  });
  ASSERT_TRUE(cloud.sync(ctx, StatusReport{}).ok());

  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].target, "/api/device/sync");
  EXPECT_EQ(reqs[0].header("Content-Type"), "application/json");
  EXPECT_EQ(reqs[0].header("Accept-Language"), "pl");
  EXPECT_EQ(reqs[0].header("Authorization"), "") << "no credential before pairing";
  // Compared inside EXPECT_TRUE, so a failure does not print the header that was received.
  EXPECT_TRUE(reqs[1].header("Authorization") == "Bearer tok-123");
  // A search with rfind from position 0 can match only at the start, so this checks the beginning
  // of the body.
  EXPECT_EQ(reqs[0].body.rfind(R"({"status":"online","cameraMock":false)", 0), 0u);
}

TEST(CloudHttp, RepliesAreCutAtTwoMebibytes) {
  // Builds a body of exactly the given size: the head, a filler of x, and two closing characters.
  // The size must be at least the head plus two, or the unsigned subtraction wraps.
  auto bodyOf = [](size_t size) {
    std::string head = R"({"protocolVersion":3,"hardwareMode":")";
    return head + std::string(size - head.size() - 2, 'x') + "\"}";
  };
  // The handler reads this by reference at each request, so it has to be set before each sync; the
  // initial 0 is too small for bodyOf.
  size_t size = 0;
  test::TestServer server(
      [&](const test::TestRequest&) { return test::TestResponse{.body = bodyOf(size)}; });
  Cloud cloud(CloudOptions{.origin = server.url()});
  auto ctx = core::Context::background();
  size = kMaxReplyBytes;
  EXPECT_TRUE(cloud.sync(ctx, StatusReport{}).ok()) << "exactly 2 MiB is read whole";
  size = kMaxReplyBytes + 1;
  // One byte over the cap means that the closing brace is cut off. What remains is not valid JSON,
  // so the long reply shows up as an invalid one.
  auto cut = cloud.sync(ctx, StatusReport{});
  ASSERT_FALSE(cut.ok());
  EXPECT_TRUE(cut.error().sameAs(kInvalidCloudResponse));
}

TEST(CloudHttp, RefusedConnectionAndCancellationAreCloudUnavailable) {
  std::string origin;
  {
    // The inner scope ends the server before the client connects, which leaves an address where
    // nothing listens.
    test::TestServer gone([](const test::TestRequest&) { return test::TestResponse{}; });
    origin = gone.url();
  }
  Cloud cloud(CloudOptions{.origin = origin});
  EXPECT_TRUE(cloud.postTime(core::Context::background()).sameAs(kCloudUnavailable));

  test::TestServer slow([](const test::TestRequest&) {
    return test::TestResponse{.delay = std::chrono::milliseconds(5000)};
  });
  Cloud slowCloud(CloudOptions{.origin = slow.url()});
  auto [ctx, cancel] = core::withCancel(core::Context::background());
  // The reply is held back for 5 s, so the cancel after 100 ms arrives while the request is still
  // open.
  std::thread t([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    cancel();
  });
  EXPECT_TRUE(slowCloud.postTime(ctx).sameAs(kCloudUnavailable));
  t.join();
}

}  // namespace
}  // namespace zederez::link

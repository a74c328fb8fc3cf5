/*
 * Checks live viewing over WHEP by running LiveViews against a local HTTP server that records what
 * it receives. View posts an SDP offer and returns the answer as JSON; a Location header on the
 * same host gives it a session, which counts as pending until its DELETE is sent. A session ends
 * when its lifetime context ends, when its time bound passes or when the LiveViews object is
 * destroyed. The first two happen in the background, so tests poll the server's record, and each
 * test declares the server before the views so that it outlives them.
 */
#include "media/live_view.h"

#include <gtest/gtest.h>

#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "core/encoding.h"
#include "support/ports.h"
#include "support/test_server.h"

namespace zederez::media {
namespace {

using namespace std::chrono_literals;

// A WHEP endpoint that answers every POST with `status`, `body` and `location`.
struct FakeWHEP {
  int status = 201;
  std::string body = "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\n";
  std::string location = "/cam-1/whep/session-1";
  // The handler reads the fields above through this on each request, so a test can change them
  // between calls. The server stays the last member: it is built after those fields and destroyed
  // before them. DELETE is answered first, so a failing status affects only the POST.
  test::TestServer server{[this](const test::TestRequest& req) {
    if (req.method == "DELETE") return test::TestResponse{.status = 200};
    test::TestResponse r{.status = status, .body = body};
    if (!location.empty()) r.headers = {{"Location", location}};
    return r;
  }};

  std::vector<test::TestRequest> deletes() const {
    std::vector<test::TestRequest> out;
    for (auto& r : server.requests()) {
      if (r.method == "DELETE") out.push_back(r);
    }
    return out;
  }
};

// Waits up to about 3 seconds (300 rounds of 10 ms) and returns as soon as the condition holds,
// with one last check after the final sleep.
bool eventually(const std::function<bool()>& pred) {
  for (int i = 0; i < 300; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return pred();
}

const std::string kAuth = "Basic " + core::base64Encode("zederez-stream:pw");

TEST(LiveView, PostsTheOfferAndDeletesTheSessionWhenTheLifetimeEnds) {
  FakeWHEP whep;
  LiveViews views(whep.server.url(), "pw");
  auto ctx = core::Context::background();
  // The lifetime is separate from the request context, so ending it must not depend on the request
  // being cancelled.
  auto [life, endLife] = core::withCancel(ctx);
  auto answer = views.View(ctx, life, "cam-1", "v=0 offer");
  ASSERT_TRUE(answer.ok()) << answer.error().text();
  // ordered_json keeps insertion order, so this compares the exact text, with sdp before type.
  EXPECT_EQ(*answer, nlohmann::ordered_json({{"sdp", whep.body}, {"type", "answer"}}).dump());

  auto requests = whep.server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].target, "/cam-1/whep");
  EXPECT_EQ(requests[0].header("Content-Type"), "application/sdp");
  EXPECT_EQ(requests[0].header("Authorization"), kAuth);
  EXPECT_EQ(requests[0].body, "v=0 offer");

  EXPECT_EQ(views.pending(), 1u);
  // An absent request cannot be polled for; the pause gives a premature DELETE time to show up.
  std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(whep.deletes().empty()) << "no DELETE while the lifetime lasts";
  endLife();
  ASSERT_TRUE(eventually([&] { return whep.deletes().size() == 1; }));
  EXPECT_EQ(whep.deletes()[0].target, "/cam-1/whep/session-1");
  EXPECT_EQ(whep.deletes()[0].header("Authorization"), kAuth);
  EXPECT_TRUE(eventually([&] { return views.pending() == 0; }));
}

TEST(LiveView, SessionsEndAfterThirtyMinutesAtMost) {
  FakeWHEP whep;
  LiveViews views(whep.server.url(), "pw");
  core::FakeClock clock;
  // Only the lifetime runs on the fake clock. The pauses below are real time, which lets
  // background work react to each advance.
  auto life = core::Context::background(clock);
  auto answer = views.View(core::Context::background(), life, "cam-1", "offer");
  ASSERT_TRUE(answer.ok());
  clock.advance(kViewSessionBound - 1s);
  std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(whep.deletes().empty());
  clock.advance(1s);
  EXPECT_TRUE(eventually([&] { return whep.deletes().size() == 1; }));
}

TEST(LiveView, DestroyingTheViewsEndsEverySession) {
  FakeWHEP whep;
  {
    LiveViews views(whep.server.url(), "pw");
    auto ctx = core::Context::background();
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(views.View(ctx, ctx, "cam-1", "offer").ok());
    EXPECT_EQ(views.pending(), 3u);
  }
  // Checked without polling: the destructor has to finish all three DELETEs before it returns.
  EXPECT_EQ(whep.deletes().size(), 3u);
}

TEST(LiveView, LocationOnAnotherHostIsNeverDeleted) {
  FakeWHEP whep;
  const std::string port = std::to_string(whep.server.port());
  // Each location differs from the server's address in one way: host name, loopback address, port,
  // scheme or user part. The view itself still succeeds, but no session is kept for it.
  for (const std::string& location :
       {"http://other.example:" + port + "/cam-1/whep/s", "//127.0.0.2:" + port + "/s",
        "http://127.0.0.1:" + std::to_string(test::freePort()) + "/s",
        "https://127.0.0.1:" + port + "/s", "http://user@127.0.0.1:" + port + "/s"}) {
    whep.location = location;
    LiveViews views(whep.server.url(), "pw");
    auto ctx = core::Context::background();
    ASSERT_TRUE(views.View(ctx, ctx, "cam-1", "offer").ok()) << location;
    EXPECT_EQ(views.pending(), 0u) << location;
  }
  EXPECT_TRUE(whep.deletes().empty());
}

TEST(LiveView, RelayRefusalCarriesItsStatus) {
  FakeWHEP whep;
  LiveViews views(whep.server.url(), "pw");
  auto ctx = core::Context::background();
  // 200 is in the list because the default 201 is what succeeds elsewhere; another 2xx status with
  // the same body is still a refusal.
  for (int status : {404, 400, 500, 200}) {
    whep.status = status;
    auto r = views.View(ctx, ctx, "cam-1", "offer");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text(), "camera not ready or unsupported codec (media status " +
                                    std::to_string(status) + ")");
    ASSERT_NE(core::as<MediaStatus>(r.error()), nullptr);
    EXPECT_EQ(core::as<MediaStatus>(r.error())->status, status);
  }
  EXPECT_EQ(views.pending(), 0u);
  EXPECT_TRUE(whep.deletes().empty());
}

TEST(LiveView, NoAnswerOrAnOversizedOneIsUnableToStart) {
  auto ctx = core::Context::background();
  {
    LiveViews views("http://127.0.0.1:" + std::to_string(test::freePort()), "pw");
    auto r = views.View(ctx, ctx, "cam-1", "offer");
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(core::is(r.error(), kLiveViewStart));
  }
  FakeWHEP whep;
  // One byte over the limit fails, while a body of exactly the limit, tried below, is accepted.
  whep.body = std::string(kViewAnswerLimit + 1, 'a');
  LiveViews views(whep.server.url(), "pw");
  auto r = views.View(ctx, ctx, "cam-1", "offer");
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(core::is(r.error(), kLiveViewStart));
  whep.body = std::string(kViewAnswerLimit, 'a');
  EXPECT_TRUE(views.View(ctx, ctx, "cam-1", "offer").ok());
}

TEST(LiveView, CameraIdsThatWouldChangeTheAddressAreRefused) {
  FakeWHEP whep;
  LiveViews views(whep.server.url(), "pw");
  auto ctx = core::Context::background();
  // Each id would alter the request path, start a query or fragment, or need escaping. The empty
  // request record shows that they are refused before anything is sent.
  for (const char* id : {"", "..", "a/b", "cam?x=1", "cam#x", "cam 1", "%2e%2e"}) {
    EXPECT_FALSE(views.View(ctx, ctx, id, "offer").ok()) << id;
  }
  EXPECT_TRUE(whep.server.requests().empty());
}

TEST(SameHostLocation, ResolvesAgainstTheWHEPAddress) {
  const std::string base = "http://127.0.0.1:18889/cam/whep";
  struct Case {
    const char* location;
    const char* want;
  } cases[] = {
      {"/cam/whep/abc", "http://127.0.0.1:18889/cam/whep/abc"},
      {"whep/abc", "http://127.0.0.1:18889/cam/whep/abc"},
      {"http://127.0.0.1:18889/x", "http://127.0.0.1:18889/x"},
      {"//127.0.0.1:18889/y", "http://127.0.0.1:18889/y"},
      {"http://localhost:18889/x", ""},
      {"http://127.0.0.1/x", ""},
      {"http://127.0.0.1:18890/x", ""},
      {"ftp://127.0.0.1:18889/x", ""},
      {"", ""},
      {"/a b", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(sameHostLocation(base, c.location), c.want) << c.location;
}

}  // namespace
}  // namespace zederez::media

/*
 * Drives httpDo against local test servers and checks what the server received as well as what the
 * caller got back. A request passes its optional hooks in turn: destination before connecting,
 * verifyTls before anything is sent over TLS, onHeaders when a head arrives, onBody for each chunk
 * and redirect before each hop. An error returned by a hook ends the request and can be found in
 * the result with is. Other failures are told apart by kind: time-out, ended context, oversized
 * body, bad header or transport error. Several tests also count requests or connections to prove
 * that a refusal came early enough.
 */
#include "core/http.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <atomic>
#include <mutex>
#include <set>
#include <thread>

#include "core/process.h"
#include "support/certs.h"
#include "support/ports.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "support/test_server.h"

using namespace std::chrono_literals;

namespace zederez::core {
namespace {

using test::TestRequest;
using test::TestResponse;
using test::TestServer;

// A bound on tests that would otherwise hang when the behaviour under test is broken.
constexpr auto kBackstop = 20s;

TEST(Http, ExchangesMethodHeadersAndBody) {
  TestServer server([](const TestRequest& r) {
    // The status depends on the target, so a 201 proves that the path arrived intact, and the
    // echoed body shows the method, the token and the payload.
    return TestResponse{.status = r.target == "/api/device/sync" ? 201 : 404,
                        .headers = {{"X-Zederez-Server-Time", "1767323045123"}},
                        .body = r.method + " " + r.header("x-token") + " " + r.body};
  });
  HttpRequest req{.method = "POST", .url = server.url() + "/api/device/sync"};
  req.headers = {{"X-Token", "t1"}, {"Content-Type", "application/json"}};
  req.body = R"({"a":1})";
  auto resp = httpDo(Context::background(), req);
  ASSERT_TRUE(resp.ok()) << resp.error().text();
  EXPECT_EQ(resp->status, 201);
  EXPECT_EQ(resp->body, R"(POST t1 {"a":1})");
  ASSERT_NE(resp->header("x-zederez-server-time"), nullptr);
  // Header lookup ignores case: the same field is found in lower case above and in upper case
  // here.
  EXPECT_EQ(*resp->header("X-ZEDEREZ-SERVER-TIME"), "1767323045123");
  EXPECT_EQ(resp->header("X-Missing"), nullptr);
  EXPECT_EQ(resp->url, server.url() + "/api/device/sync");

  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].header("Content-Type"), "application/json");
  // An absent header reads as an empty string on the server side. No Expect header means the body
  // is sent without first waiting for a 100 Continue.
  EXPECT_EQ(seen[0].header("Expect"), "");

  // A failing status is an answer, not an error.
  auto missing = httpDo(Context::background(), {.url = server.url() + "/nope"});
  ASSERT_TRUE(missing.ok());
  EXPECT_EQ(missing->status, 404);
  // The two spaces separate the method from an absent token and an empty body.
  EXPECT_EQ(missing->body, "GET  ");
}

TEST(Http, HeadReadsNoBody) {
  TestServer server([](const TestRequest&) { return TestResponse{.body = "twelve bytes"}; });
  auto resp = httpDo(Context::background(), {.method = "HEAD", .url = server.url()});
  ASSERT_TRUE(resp.ok()) << resp.error().text();
  EXPECT_EQ(resp->status, 200);
  EXPECT_TRUE(resp->body.empty());
  ASSERT_NE(resp->header("Content-Length"), nullptr);
  // The length describes the body a GET would have returned, 12 bytes for "twelve bytes", although
  // none of it is delivered. A client that waited for those bytes would hang.
  EXPECT_EQ(*resp->header("Content-Length"), "12");
  EXPECT_EQ(server.requests().at(0).method, "HEAD");
}

// The client must not make up a type for the body. HTTP libraries commonly add a form type to a
// POST by default, so POST and PUT are both tried.
TEST(Http, BodyWithoutContentTypeGetsNone) {
  TestServer server([](const TestRequest&) { return TestResponse{}; });
  for (std::string method : {"POST", "PUT"}) {
    auto resp = httpDo(Context::background(),
                       {.method = method, .url = server.url() + "/x", .body = "raw"});
    ASSERT_TRUE(resp.ok()) << resp.error().text();
  }
  for (const auto& r : server.requests()) {
    EXPECT_EQ(r.header("Content-Type"), "") << r.method;
    EXPECT_EQ(r.body, "raw") << r.method;
  }
  EXPECT_EQ(server.requests().at(1).method, "PUT");
}

// The limit is inclusive and holds whether or not the size is known in advance. The chunked reply
// is ten writes of 100 bytes, so it fits a limit of 1000, fails at 999 only near its end, and
// fails at 50 within the first write.
TEST(Http, BodyLimit) {
  TestServer server([](const TestRequest& r) {
    TestResponse resp;
    if (r.target == "/chunked") {
      resp.stream = [](test::ChunkWriter& w) {
        for (int i = 0; i < 10; ++i) w.write(std::string(100, 'c'));
      };
    } else {
      resp.body = std::string(1000, 'b');
    }
    return resp;
  });
  struct {
    std::string path;
    size_t limit;
    bool ok;
  } cases[] = {{"/fixed", 1000, true},
               {"/fixed", 999, false},
               {"/chunked", 1000, true},
               {"/chunked", 999, false},
               {"/chunked", 50, false}};
  for (const auto& c : cases) {
    auto resp = httpDo(Context::background(), {.url = server.url() + c.path, .bodyLimit = c.limit});
    if (c.ok) {
      ASSERT_TRUE(resp.ok()) << c.path << " " << resp.error().text();
      EXPECT_EQ(resp->body.size(), 1000u);
    } else {
      ASSERT_FALSE(resp.ok()) << c.path << " " << c.limit;
      EXPECT_TRUE(is(resp.error(), kHttpBodyTooLarge)) << resp.error().text();
    }
  }
}

// The request's own time-out and the context's end are different errors: the first satisfies
// isTimeout, the second is kDeadlineExceeded or kCancelled and does not count as a time-out.
// Callers can so tell a slow server from their own decision to stop.
TEST(Http, TimeoutIsATimeoutAndContextEndsAreTheContexts) {
  TestServer server([](const TestRequest&) { return TestResponse{.delay = 10s}; });
  auto slow = httpDo(Context::background(), {.url = server.url(), .timeout = 200ms});
  ASSERT_FALSE(slow.ok());
  EXPECT_TRUE(isTimeout(slow.error())) << slow.error().text();
  EXPECT_FALSE(is(slow.error(), kDeadlineExceeded));

  auto [ctx, cancel] = withTimeout(Context::background(), 200ms);
  // The request's time-out is set far beyond the context's 200ms, so only the context can end this
  // transfer.
  auto past = httpDo(ctx, {.url = server.url(), .timeout = kBackstop});
  ASSERT_FALSE(past.ok());
  EXPECT_TRUE(is(past.error(), kDeadlineExceeded)) << past.error().text();
  EXPECT_FALSE(isTimeout(past.error()));

  auto [ended, cancelEnded] = withCancel(Context::background());
  cancelEnded();
  // The earlier requests may already be recorded, so the check compares with this count and not
  // with zero. A context that has already ended must stop the call before anything is sent.
  size_t before = server.requests().size();
  auto early = httpDo(ended, {.url = server.url()});
  ASSERT_FALSE(early.ok());
  EXPECT_TRUE(is(early.error(), kCancelled));
  EXPECT_EQ(server.requests().size(), before);
}

TEST(Http, CancelStopsATransferMidStream) {
  TestServer server([](const TestRequest&) {
    TestResponse r;
    r.stream = [](test::ChunkWriter& w) {
      // The stream has no end of its own; it stops when a write or a sleep reports failure, which
      // lets the server finish after the client has gone.
      while (w.write("frame\n")) {
        if (!w.sleep(10ms)) return;
      }
    };
    return r;
  });
  auto [ctx, cancel] = withCancel(Context::background());
  std::atomic<int> chunks{0};
  std::thread canceller;
  HttpRequest req{.url = server.url() + "/stream", .timeout = kBackstop};
  req.onBody = [&, c = &cancel](const HttpResponse&, std::string_view) {
    // Cancelled from another thread while the body is still flowing.
    if (chunks++ == 0) canceller = std::thread([c] { (*c)(); });
    return Error();
  };
  auto resp = httpDo(ctx, req);
  // The thread uses cancel through a pointer, so it must be joined before this scope ends. It is
  // not joinable if no chunk ever arrived.
  if (canceller.joinable()) canceller.join();
  ASSERT_FALSE(resp.ok());
  EXPECT_TRUE(is(resp.error(), kCancelled)) << resp.error().text();
  EXPECT_GE(chunks.load(), 1);
}

TEST(Http, OnBodyStreamsChunksWithTheHeadAndCanStop) {
  TestServer server([](const TestRequest& r) {
    TestResponse resp{.headers = {{"Content-Type", "multipart/x-mixed-replace; boundary=b"}}};
    int n = r.target == "/five" ? 5 : 1000;
    resp.stream = [n](test::ChunkWriter& w) {
      // The short pause spreads the writes out, and the loop ends early once a write fails because
      // the client has stopped.
      for (int i = 0; i < n && w.write("c" + std::to_string(i) + ";"); ++i) w.sleep(2ms);
    };
    return resp;
  });
  std::string seen;
  HttpRequest req{.url = server.url() + "/five", .timeout = kBackstop};
  req.onBody = [&](const HttpResponse& head, std::string_view chunk) {
    EXPECT_EQ(head.status, 200);
    EXPECT_NE(head.header("content-type"), nullptr);
    // Chunks are appended and not compared one by one, since the network may merge or split what
    // the server wrote.
    seen.append(chunk);
    return Error();
  };
  auto resp = httpDo(Context::background(), req);
  ASSERT_TRUE(resp.ok()) << resp.error().text();
  EXPECT_EQ(seen, "c0;c1;c2;c3;c4;");
  // With onBody set, the body goes to the hook alone and the response keeps only its head.
  EXPECT_TRUE(resp->body.empty());
  EXPECT_EQ(resp->status, 200);

  const Error kEnough = Error::New("enough frames");
  size_t bytes = 0;
  req.url = server.url() + "/endless";
  req.onBody = [&](const HttpResponse&, std::string_view chunk) {
    bytes += chunk.size();
    // Nine bytes are the first three pieces, "c0;c1;c2;", so the transfer is stopped long before
    // the server's 1000 writes are done.
    return bytes >= 9 ? kEnough : Error();
  };
  auto stopped = httpDo(Context::background(), req);
  ASSERT_FALSE(stopped.ok());
  EXPECT_TRUE(is(stopped.error(), kEnough)) << stopped.error().text();
}

// The head is handed over when it arrives: a server that holds its body back until the client
// has seen the head is not waited for.
TEST(Http, OnHeadersComesWithTheHeadBeforeAnyBody) {
  std::atomic<bool> headSeen{false};
  std::atomic<bool> heldBack{false};
  TestServer server([&](const TestRequest& r) {
    TestResponse resp{.headers = {{"Content-Type", "multipart/x-mixed-replace; boundary=b"},
                                  {"X-Camera", "front"}}};
    if (r.target == "/moved") return TestResponse{.status = 302, .headers = {{"Location", "/"}}};
    resp.stream = [&](test::ChunkWriter& w) {
      // Waits at most 500 times 10ms, about 5 seconds, for the client to report the head. The
      // bound is shorter than kBackstop, so a client that delivers the head late fails on heldBack
      // and not on a time-out.
      for (int i = 0; i < 500 && !headSeen; ++i) w.sleep(10ms);
      // Records whether the head had been seen before the first body byte was written; the final
      // check relies on this and not on the order of events alone.
      heldBack = headSeen.load();
      w.write("frame");
    };
    return resp;
  });
  std::vector<std::string> events;
  HttpRequest req{.url = server.url() + "/moved", .timeout = kBackstop};
  req.redirect = [](int, const std::string&, const std::string&) { return Error(); };
  req.onHeaders = [&](const HttpResponse& head) {
    const std::string* camera = head.header("X-Camera");
    events.push_back("head " + std::to_string(head.status) + " " + (camera ? *camera : "-"));
    // Only the final head releases the body. The 302 head is reported through the same hook and
    // must not do so.
    if (head.status == 200) headSeen = true;
    return Error();
  };
  req.onBody = [&](const HttpResponse&, std::string_view chunk) {
    events.push_back("body " + std::string(chunk));
    return Error();
  };
  auto resp = httpDo(Context::background(), req);
  ASSERT_TRUE(resp.ok()) << resp.error().text();
  // Each hop reports its own head, and "-" marks the redirect's missing X-Camera header.
  EXPECT_EQ(events, (std::vector<std::string>{"head 302 -", "head 200 front", "body frame"}));
  EXPECT_TRUE(heldBack) << "the head was reported only with the body";

  // A refusal at the head stops the transfer and is the request's error.
  const Error kNotWanted = Error::New("not wanted");
  // Reset so that the server holds the body back again: the refusal then has to come from the
  // head, as the new hook never sets the flag.
  headSeen = false;
  req.url = server.url() + "/";
  req.onHeaders = [&](const HttpResponse&) { return kNotWanted; };
  auto refused = httpDo(Context::background(), req);
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(is(refused.error(), kNotWanted)) << refused.error().text();
}

// A server where /r/<status>/<n> redirects with <status> to /r/<status>/<n-1>, and /r/<s>/0
// reports what it was sent.
TestServer redirectServer() {
  return TestServer([](const TestRequest& r) {
    int status = 0, n = 0;
    // Both numbers must parse and n must be above zero to redirect; otherwise, as for /r/302/0,
    // the request is echoed back.
    if (sscanf(r.target.c_str(), "/r/%d/%d", &status, &n) == 2 && n > 0) {
      return TestResponse{
          .status = status,
          .headers = {{"Location", "/r/" + std::to_string(status) + "/" + std::to_string(n - 1)}},
          .body = "moved"};
    }
    // The echo joins method, body, Content-Type and Authorization with colons, so "GET:::tok"
    // means a GET without body or type that still carries its authorization.
    return TestResponse{.body = r.method + ":" + r.body + ":" + r.header("Content-Type") + ":" +
                                r.header("Authorization")};
  });
}

// After 301, 302 and 303 a POST becomes a GET and loses its body and Content-Type; 307 and 308
// repeat it unchanged. Authorization stays in all five cases because each hop remains on the same
// server.
TEST(Http, RedirectsChangeMethodByStatus) {
  TestServer server = redirectServer();
  struct {
    int status;
    std::string want;
  } cases[] = {{301, "GET:::tok"},
               {302, "GET:::tok"},
               {303, "GET:::tok"},
               {307, "POST:data:text/plain:tok"},
               {308, "POST:data:text/plain:tok"}};
  for (const auto& c : cases) {
    std::vector<std::string> hops;
    // Starting at 2 gives two hops, which shows that the changed or kept method also holds on the
    // second redirect.
    HttpRequest req{.method = "POST",
                    .url = server.url() + "/r/" + std::to_string(c.status) + "/2"};
    req.body = "data";
    req.headers = {{"Content-Type", "text/plain"}, {"Authorization", "tok"}};
    req.redirect = [&](int count, const std::string& from, const std::string& to) {
      // The count starts at 1, and both addresses are absolute although the Location header is
      // relative. Cutting off the server's own address leaves just the paths to compare.
      hops.push_back(std::to_string(count) + " " + from.substr(server.url().size()) + " " +
                     to.substr(server.url().size()));
      return Error();
    };
    auto resp = httpDo(Context::background(), req);
    ASSERT_TRUE(resp.ok()) << resp.error().text();
    EXPECT_EQ(resp->status, 200);
    EXPECT_EQ(resp->body, c.want) << c.status;
    std::string s = std::to_string(c.status);
    EXPECT_EQ(hops, (std::vector<std::string>{"1 /r/" + s + "/2 /r/" + s + "/1",
                                              "2 /r/" + s + "/1 /r/" + s + "/0"}));
    EXPECT_EQ(resp->url, server.url() + "/r/" + s + "/0");
  }
}

// There are three outcomes: a policy that returns an error ends the request, one that returns an
// empty Error lets the hop go on, and with no policy the 302 itself is the answer, with its
// headers and body.
TEST(Http, RedirectPolicyRefusesAndNullPolicyReturnsTheRedirect) {
  TestServer server = redirectServer();
  const Error kTooMany = Error::New("too many redirects");
  HttpRequest req{.url = server.url() + "/r/302/5"};
  req.redirect = [&](int count, const std::string&, const std::string&) {
    return count > 2 ? kTooMany : Error();
  };
  auto refused = httpDo(Context::background(), req);
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(is(refused.error(), kTooMany));
  // The requests are for 5, 4 and 3; the third redirect, to 2, is turned down while the count is
  // 3.
  EXPECT_EQ(server.requests().size(), 3u);  // the refused hop was never requested

  auto refuseAll = httpDo(Context::background(), {.url = server.url() + "/r/302/1",
                                                  .redirect = refuseRedirects(kTooMany)});
  ASSERT_FALSE(refuseAll.ok());
  EXPECT_TRUE(is(refuseAll.error(), kTooMany));

  auto unfollowed = httpDo(Context::background(), {.url = server.url() + "/r/302/1"});
  ASSERT_TRUE(unfollowed.ok());
  EXPECT_EQ(unfollowed->status, 302);
  ASSERT_NE(unfollowed->header("Location"), nullptr);
  EXPECT_EQ(*unfollowed->header("Location"), "/r/302/0");
  EXPECT_EQ(unfollowed->body, "moved");
}

TEST(Http, CredentialsAreNotForwardedToAnotherHost) {
  // Declared before origin because origin's handler refers to it and so must not outlive it.
  TestServer target = redirectServer();
  TestServer origin([&](const TestRequest&) {
    return TestResponse{.status = 302, .headers = {{"Location", target.url() + "/r/302/0"}}};
  });
  HttpRequest req{.url = origin.url() + "/start"};
  req.headers = {{"Authorization", "Bearer secret"}, {"X-Other", "kept"}};
  req.redirect = [](int, const std::string&, const std::string&) { return Error(); };
  auto resp = httpDo(Context::background(), req);
  ASSERT_TRUE(resp.ok()) << resp.error().text();
  // The last field is empty: Authorization was dropped on the way to the second server, while the
  // unrelated X-Other header below was passed on.
  EXPECT_EQ(resp->body, "GET:::");
  ASSERT_EQ(target.requests().size(), 1u);
  EXPECT_EQ(target.requests()[0].header("X-Other"), "kept");
}

TEST(Http, HeadersThatCouldSplitTheRequestAreRefusedAndNothingIsSent) {
  TestServer server([](const TestRequest&) { return TestResponse{.status = 200}; });
  // Covers CR LF, a lone LF, a lone CR and a NUL in a value, then a line break, a space and
  // nothing at all in a name. Any line break would let one header become two on the wire.
  const std::vector<HttpHeader> bad = {
      {"Authorization", "Bearer abc\r\nX-Injected: 1"},
      {"Authorization", "Bearer abc\nX-Injected: 1"},
      {"Authorization", "Bearer abc\rX-Injected: 1"},
      {"Authorization", std::string("Bearer abc\0X-Injected: 1", 25)},
      {"X-Injected: 1\r\nAuthorization", "x"},
      {"X Bad", "x"},
      {"", "x"},
  };
  for (const auto& h : bad) {
    HttpRequest req{.url = server.url() + "/"};
    // The bad header comes second, after a valid one, so the check has to look at the whole list.
    req.headers = {{"Accept", "*/*"}, h};
    auto resp = httpDo(Context::background(), req);
    ASSERT_FALSE(resp.ok()) << h.name;
    EXPECT_TRUE(resp.error().sameAs(kHttpBadHeader)) << resp.error().text();
  }
  // Not even a connection was opened, so the headers are checked before any network work.
  EXPECT_EQ(server.connections(), 0u);

  // A tab inside a value and an empty value are ordinary.
  HttpRequest req{.url = server.url() + "/"};
  req.headers = {{"X-Tabbed", "a\tb"}, {"X-Empty", ""}};
  auto resp = httpDo(Context::background(), req);
  ASSERT_TRUE(resp.ok()) << resp.error().text();
  // The count is 1 because none of the refused requests reached the server.
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests()[0].header("X-Tabbed"), "a\tb");
}

TEST(Http, KeepAliveFalseUsesFreshConnections) {
  for (bool keepAlive : {true, false}) {
    TestServer server = redirectServer();
    // Starting at 2 makes three requests in one call: they share one connection with keep-alive
    // and use three without it.
    HttpRequest req{.url = server.url() + "/r/307/2", .keepAlive = keepAlive};
    req.redirect = [](int, const std::string&, const std::string&) { return Error(); };
    auto resp = httpDo(Context::background(), req);
    ASSERT_TRUE(resp.ok()) << resp.error().text();
    std::set<int> conns;
    // The set keeps each connection number once, so its size is the number of distinct
    // connections.
    for (const auto& r : server.requests()) conns.insert(r.connection);
    EXPECT_EQ(conns.size(), keepAlive ? 1u : 3u) << keepAlive;
  }
}

TEST(Http, DestinationHookSeesTheResolvedAddressAndCanRefuse) {
  TestServer server([](const TestRequest&) { return TestResponse{.body = "ok"}; });
  const Error kPrivate = Error::New("destination not allowed");
  HttpRequest req{.url = server.url() + "/x"};
  req.destination = [&](const sockaddr*, socklen_t) { return kPrivate; };
  auto refused = httpDo(Context::background(), req);
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(is(refused.error(), kPrivate)) << refused.error().text();
  // The hook runs before connecting, so a refused address never sees even a connection attempt.
  EXPECT_EQ(server.connections(), 0u);
  EXPECT_TRUE(server.requests().empty());

  std::vector<std::string> seen;
  // A name is used here so that the hook has to be given the resolved address. The name may
  // resolve to IPv6 as well as IPv4, so both families are handled.
  req.url = "http://localhost:" + std::to_string(server.port()) + "/x";
  req.destination = [&](const sockaddr* sa, socklen_t) {
    char text[INET6_ADDRSTRLEN] = {};
    int port = 0;
    if (sa->sa_family == AF_INET) {
      auto* in = reinterpret_cast<const sockaddr_in*>(sa);
      inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
      // Ports in a sockaddr are in network byte order and must be converted before they are
      // compared or printed.
      port = ntohs(in->sin_port);
    } else if (sa->sa_family == AF_INET6) {
      auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
      inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof text);
      port = ntohs(in6->sin6_port);
    }
    seen.push_back(std::string(text) + " " + std::to_string(port));
    return Error();
  };
  auto allowed = httpDo(Context::background(), req);
  ASSERT_TRUE(allowed.ok()) << allowed.error().text();
  EXPECT_EQ(allowed->body, "ok");
  // Searches the list and does not expect a single entry, because other addresses of localhost may
  // have been offered to the hook too.
  EXPECT_NE(std::find(seen.begin(), seen.end(), "127.0.0.1 " + std::to_string(server.port())),
            seen.end());
}

// A check of the first address alone would let a public server send the client on to an internal
// one. The hook must therefore run again for the redirect's target.
TEST(Http, DestinationHookGuardsEveryRedirectHop) {
  TestServer inside([](const TestRequest&) { return TestResponse{.body = "private"}; });
  TestServer outside([&](const TestRequest&) {
    return TestResponse{.status = 302, .headers = {{"Location", inside.url() + "/admin"}}};
  });
  const Error kBlocked = Error::New("destination blocked");
  HttpRequest req{.url = outside.url() + "/start"};
  req.redirect = [](int, const std::string&, const std::string&) { return Error(); };
  req.destination = [&](const sockaddr* sa, socklen_t) {
    auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    // The two servers are told apart by port: the first hop is allowed and only the redirect's
    // target is blocked.
    return sa->sa_family == AF_INET && ntohs(in->sin_port) == inside.port() ? kBlocked : Error();
  };
  auto resp = httpDo(Context::background(), req);
  ASSERT_FALSE(resp.ok());
  EXPECT_TRUE(is(resp.error(), kBlocked)) << resp.error().text();
  // One request outside shows that the first hop went through; no connection inside shows that the
  // second was stopped before connecting.
  EXPECT_EQ(outside.requests().size(), 1u);
  EXPECT_EQ(inside.connections(), 0u);
}

TEST(Http, CompressedRepliesAreDecodedAndCappedAfterDecoding) {
  // Runs the gzip command with a megabyte of one repeated letter on its input, so the test needs
  // that program installed.
  auto gz = runCapture(Context::background(), {.argv = {"gzip", "-c"}}, 1 << 20,
                       std::string(1 << 20, 'z'));
  ASSERT_TRUE(gz.ok() && gz->status.ok());
  ASSERT_LT(gz->out.size(), 10000u);  // a small reply that inflates to a megabyte
  TestServer server([&](const TestRequest& r) {
    // Compresses only when the client asks for it, so the plain reply below also proves that no
    // Accept-Encoding is sent by default.
    if (r.header("Accept-Encoding").find("gzip") == std::string::npos) {
      return TestResponse{.body = "plain"};
    }
    return TestResponse{.headers = {{"Content-Encoding", "gzip"}}, .body = gz->out};
  });
  auto plain = httpDo(Context::background(), {.url = server.url()});
  ASSERT_TRUE(plain.ok());
  EXPECT_EQ(plain->body, "plain");

  auto inflated = httpDo(Context::background(), {.url = server.url(), .acceptEncoding = true});
  ASSERT_TRUE(inflated.ok()) << inflated.error().text();
  EXPECT_EQ(inflated->body, std::string(1 << 20, 'z'));

  // The limit of 100000 is above the compressed size, which is under 10000, and far below the
  // decoded 1048576 bytes. The request can therefore fail only if decoded bytes are counted, which
  // is what stops a small reply from filling memory.
  auto capped = httpDo(Context::background(),
                       {.url = server.url(), .bodyLimit = 100000, .acceptEncoding = true});
  ASSERT_FALSE(capped.ok());
  EXPECT_TRUE(is(capped.error(), kHttpBodyTooLarge)) << capped.error().text();
}

// Sockets opened for a transfer must be closed on exec. A child that held one would keep the
// connection open after the parent had closed it.
TEST(Http, ChildStartedDuringATransferInheritsNoneOfItsDescriptors) {
  TestServer server([](const TestRequest&) {
    TestResponse r;
    r.stream = [](test::ChunkWriter& w) { w.write("one"), w.sleep(50ms), w.write("two"); };
    return r;
  });
  std::string fds;
  HttpRequest req{.url = server.url(), .timeout = kBackstop};
  req.onBody = [&](const HttpResponse&, std::string_view) {
    // Runs the child only on the first chunk, inside the callback, while the transfer's socket is
    // certainly open.
    if (fds.empty()) {
      auto out =
          runCapture(Context::background(), {.argv = {"sh", "-c", "ls -1 /proc/$$/fd"}}, 4096);
      fds = out.ok() ? out->out : out.error().text();
    }
    return Error();
  };
  auto resp = httpDo(Context::background(), req);
  ASSERT_TRUE(resp.ok()) << resp.error().text();
  // An inherited socket would appear as a further number in this list.
  EXPECT_EQ(fds, "0\n1\n2\n");
}

TEST(Http, ConnectTimeoutIsATimeout) {
  // A listener whose queue is full and never accepted: new connections get no answer.
  int lfd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // The port is still zero here, so the kernel picks a free one; getsockname then writes it into
  // addr for the connections below.
  ASSERT_EQ(bind(lfd, reinterpret_cast<sockaddr*>(&addr), len), 0);
  ASSERT_EQ(listen(lfd, 0), 0);
  ASSERT_EQ(getsockname(lfd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  std::vector<int> fillers;
  for (int i = 0; i < 4; ++i) {
    // Non-blocking, so that connect returns at once even when the queue is full. Whether it
    // succeeds doesn't matter, only that the attempts take up the queue.
    int c = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    (void)connect(c, reinterpret_cast<sockaddr*>(&addr), len);
    fillers.push_back(c);
  }
  // No overall time-out: only the connect time-out can end it before the context's backstop.
  auto [ctx, cancel] = withTimeout(Context::background(), 10s);
  auto resp = httpDo(ctx, {.url = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)),
                           .timeout = Duration::zero(),
                           .connectTimeout = 300ms});
  // Everything is closed before the first assertion, because a failing ASSERT returns from the
  // test and would leak the descriptors.
  for (int c : fillers) close(c);
  close(lfd);
  ASSERT_FALSE(resp.ok());
  // An expired context would not count as a time-out, so this also proves that the 300ms connect
  // limit ended the call and not the 10 second context.
  EXPECT_TRUE(isTimeout(resp.error())) << resp.error().text();
}

TEST(Http, EnvironmentProxyIsUsedOnlyWhenAllowed) {
  TestServer server([](const TestRequest&) { return TestResponse{.body = "direct"}; });
  TestServer proxy([](const TestRequest&) { return TestResponse{.body = "proxied"}; });
  test::ScopedEnv httpProxy("http_proxy", proxy.url());
  // Both spellings are cleared because an exclusion list in the environment could exempt the
  // loopback address and make the proxied request go direct.
  test::ScopedEnv noProxy("no_proxy", std::nullopt);
  test::ScopedEnv noProxyUpper("NO_PROXY", std::nullopt);
  auto direct = httpDo(Context::background(), {.url = server.url() + "/x"});
  ASSERT_TRUE(direct.ok()) << direct.error().text();
  EXPECT_EQ(direct->body, "direct");
  // By default the proxy variable is ignored, although it is set; the environment counts only when
  // noProxy is false.
  EXPECT_TRUE(proxy.requests().empty());

  auto viaProxy = httpDo(Context::background(), {.url = server.url() + "/x", .noProxy = false});
  ASSERT_TRUE(viaProxy.ok()) << viaProxy.error().text();
  EXPECT_EQ(viaProxy->body, "proxied");
  ASSERT_EQ(proxy.requests().size(), 1u);
  // A client names the full address in the request line when it talks to a proxy, and only the
  // path when it talks to the server itself.
  EXPECT_EQ(proxy.requests()[0].target, server.url() + "/x");
}

// The kind separates a server that accepted and then hung up, which is Other, from one that was
// never reached, which is Connect.
TEST(Http, TransportFailuresCarryTheirKind) {
  TestServer hangup([](const TestRequest&) { return TestResponse{.closeWithoutAnswer = true}; });
  auto nothing = httpDo(Context::background(), {.url = hangup.url()});
  ASSERT_FALSE(nothing.ok());
  ASSERT_NE(as<HttpTransportError>(nothing.error()), nullptr) << nothing.error().text();
  EXPECT_EQ(as<HttpTransportError>(nothing.error())->kind, HttpTransportError::Kind::Other);

  int port = test::freePort();  // nobody listens there
  auto refused = httpDo(Context::background(), {.url = "http://127.0.0.1:" + std::to_string(port)});
  ASSERT_FALSE(refused.ok());
  ASSERT_NE(as<HttpTransportError>(refused.error()), nullptr) << refused.error().text();
  EXPECT_EQ(as<HttpTransportError>(refused.error())->kind, HttpTransportError::Kind::Connect);
}

class HttpTls : public ::testing::Test {
 protected:
  test::TempDir dir;
  test::TestCert ca = test::makeCA();
  test::TestCert leaf =
      test::makeLeaf(ca, {.dnsNames = {"localhost"}, .ipAddresses = {"127.0.0.1"}});

  static test::TestHandler hello() {
    return [](const TestRequest&) { return TestResponse{.body = "secure"}; };
  }
  // The optional chain is appended after the server's own certificate, since a PEM chain has to
  // start with the leaf.
  static test::TestServerOptions tlsWith(const test::TestCert& c, std::string chain = "") {
    return {.tls = true, .certPem = c.certPem + chain, .keyPem = c.keyPem};
  }
};

TEST_F(HttpTls, DefaultVerificationTrustsTheCAFileAndChecksTheHost) {
  TestServer server(tlsWith(leaf), hello());
  {
    // The inner scope restores the variable before the trusted value is set, so the two settings
    // don't overlap. Without the CA file the same server must fail as a Tls error.
    test::ScopedEnv none("SSL_CERT_FILE", std::nullopt);
    auto untrusted = httpDo(Context::background(), {.url = server.url()});
    ASSERT_FALSE(untrusted.ok());
    ASSERT_NE(as<HttpTransportError>(untrusted.error()), nullptr) << untrusted.error().text();
    EXPECT_EQ(as<HttpTransportError>(untrusted.error())->kind, HttpTransportError::Kind::Tls);
  }
  test::ScopedEnv trust("SSL_CERT_FILE", ca.writeCert(dir.file("ca.pem")));
  auto trusted = httpDo(Context::background(), {.url = server.url() + "/"});
  ASSERT_TRUE(trusted.ok()) << trusted.error().text();
  EXPECT_EQ(trusted->body, "secure");

  // Signed by the trusted CA, but for another name.
  TestServer other(tlsWith(test::makeLeaf(ca, {.dnsNames = {"camera.test"}})), hello());
  auto wrongName = httpDo(Context::background(), {.url = other.url()});
  ASSERT_FALSE(wrongName.ok());
  // A trusted signature is not enough: the leaf names only camera.test, while the client connects
  // to another host.
  EXPECT_EQ(as<HttpTransportError>(wrongName.error())->kind, HttpTransportError::Kind::Tls);
}

TEST_F(HttpTls, VerificationHookSeesTheChainAndDecides) {
  // With no CA file set, the test CA is unknown to the default check, so success here can only
  // come from the hook's decision.
  test::ScopedEnv none("SSL_CERT_FILE", std::nullopt);
  TestServer server(tlsWith(leaf, ca.certPem), hello());
  std::vector<TlsPeer> peers;
  HttpRequest req{.url = server.url() + "/x"};
  req.verifyTls = [&](const TlsPeer& peer) {
    peers.push_back(peer);
    return Error();
  };
  auto accepted = httpDo(Context::background(), req);
  ASSERT_TRUE(accepted.ok()) << accepted.error().text();
  EXPECT_EQ(accepted->body, "secure");
  // The hook is called once for the connection, not once for each certificate in the chain.
  ASSERT_EQ(peers.size(), 1u);
  EXPECT_EQ(peers[0].host, "127.0.0.1");
  ASSERT_EQ(peers[0].chainDER.size(), 2u);
  // The leaf comes first and its issuer second, so a pin on the server's own certificate has to
  // compare entry 0.
  EXPECT_EQ(peers[0].chainDER[0], leaf.certDer);
  EXPECT_EQ(peers[0].chainDER[1], ca.certDer);

  const Error kPin = Error::New("certificate does not match the pin");
  req.verifyTls = [&](const TlsPeer&) { return kPin; };
  size_t before = server.requests().size();
  auto refused = httpDo(Context::background(), req);
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(is(refused.error(), kPin)) << refused.error().text();
  // The count has not moved, so the refusal came before the request and its headers were sent.
  EXPECT_EQ(server.requests().size(), before);
}

TEST_F(HttpTls, HookPinsASelfSignedCertificate) {
  test::ScopedEnv none("SSL_CERT_FILE", std::nullopt);
  test::TestCert self = test::makeSelfSigned({.ipAddresses = {"127.0.0.1"}});
  TestServer server(tlsWith(self), hello());
  const Error kPin = Error::New("pin mismatch");
  // The server presents self both times. Pinning leaf, a valid certificate that is not the one
  // served, must fail, which shows that the hook really compares and does not just accept.
  for (const auto* pinned : {&self, &leaf}) {
    HttpRequest req{.url = server.url()};
    req.verifyTls = [&](const TlsPeer& peer) {
      // The empty check must come first, because reading entry 0 of an empty chain is undefined.
      // An empty chain counts as a mismatch.
      return !peer.chainDER.empty() && peer.chainDER[0] == pinned->certDer ? Error() : kPin;
    };
    auto resp = httpDo(Context::background(), req);
    EXPECT_EQ(resp.ok(), pinned == &self) << (resp.ok() ? "" : resp.error().text());
  }
}

}  // namespace
}  // namespace zederez::core

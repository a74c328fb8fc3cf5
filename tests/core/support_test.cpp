// The test server is relied on by every subsystem's tests; these show it behaves as documented.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <thread>

#include "core/http.h"
#include "support/temp_dir.h"
#include "support/test_server.h"

using namespace std::chrono_literals;

namespace zederez::test {
namespace {

TEST(TestSupport, TempDirIsPrivateAndRemovedWithItsContents) {
  // Kept outside the inner block so that the path can be checked after the directory object is
  // gone.
  std::string path;
  {
    TempDir dir;
    path = dir.path();
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    // Without write permission, to show that clean-up copes with more than plain files.
    ASSERT_EQ(mkdir(dir.file("locked").c_str(), 0500), 0);
    FILE* f = fopen(dir.file("x").c_str(), "w");
    ASSERT_NE(f, nullptr);
    fclose(f);
  }
  struct stat st {};
  EXPECT_NE(stat(path.c_str(), &st), 0);
}

TEST(TestSupport, StopEndsAStreamingResponse) {
  auto server = std::make_unique<TestServer>([](const TestRequest&) {
    TestResponse r;
    // The body has no end of its own. The loop leaves only when write or sleep returns false, so
    // stop() has to bring that about.
    r.stream = [](ChunkWriter& w) {
      while (w.write("x")) {
        if (!w.sleep(5ms)) return;
      }
    };
    return r;
  });
  std::atomic<bool> started{false};
  core::HttpRequest req{.url = server->url(), .timeout = 20s};
  req.onBody = [&](const core::HttpResponse&, std::string_view) {
    // Set once a piece of the body has arrived, so stop() is called in the middle of a response
    // and not before it.
    started = true;
    return core::Error();
  };
  // The request may well fail when the server goes away, so its result is ignored.
  std::thread client([&] { (void)core::httpDo(core::Context::background(), req); });
  while (!started) std::this_thread::sleep_for(1ms);
  server->stop();  // returns only once every connection thread has ended
  client.join();
  EXPECT_EQ(server->requests().size(), 1u);
}

}  // namespace
}  // namespace zederez::test

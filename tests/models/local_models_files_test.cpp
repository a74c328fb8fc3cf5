/*
 * Checks how local model and runtime files are described, fetched, verified and unpacked, using
 * real files, a local TLS server and archives built on the spot. The tests follow a file on its
 * way in: a catalog gives address, checksum and size, a download grows in a .part file until it is
 * verified and renamed, and an archive is unpacked into a destination directory. DownloadTest and
 * ExtractTest own a temporary directory per test, so no state carries over. Refusals are mostly
 * compared by error identity, and many tests also look at what is left on disk.
 */
#include "models/local_models_files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>

#include "core/digest.h"
#include "core/files.h"
#include "models/archive_fixture.h"
#include "models/test_files.h"
#include "support/certs.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "support/test_server.h"

namespace zederez::models {
namespace {

using test::pseudoRandom;
using test::readAll;
using test::writeAll;

namespace fs = std::filesystem;
using test::ArchiveEntry;
using test::dirEntry;
using test::fileEntry;

// Directories are listed as well as files. The result is sorted because directory iteration has no
// fixed order. fs::relative resolves symbolic links, so a link would show up under its target's
// path; tests that care about links use lstat.
std::vector<std::string> treeOf(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    out.push_back(fs::relative(e.path(), dir).string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

// ---------------------------------------------------------------- catalog

TEST(LocalCatalog, BuiltinListsEveryBuildAndTheTwoModelFiles) {
  auto cat = parseLocalCatalog(builtinLocalCatalogJSON());
  ASSERT_TRUE(cat.ok()) << cat.error().text();
  struct Row {
    const char* key;
    size_t archives;
  };
  for (const Row& r :
       {Row{"windows-amd64-cpu", 1}, Row{"windows-amd64-cuda", 2}, Row{"linux-amd64-cpu", 1},
        Row{"linux-amd64-cuda", 2}, Row{"linux-arm64-cpu", 1}, Row{"darwin-amd64-cpu", 1},
        Row{"darwin-arm64-cpu", 1}}) {
    // This has to be an assertion, because at() on the next line would throw for a missing key.
    ASSERT_EQ(cat->runtime.count(r.key), 1u) << r.key;
    EXPECT_EQ(cat->runtime.at(r.key).size(), r.archives) << r.key;
    for (const auto& a : cat->runtime.at(r.key)) {
      // rfind with position 0 tests for a prefix: it can match at the start or not at all.
      EXPECT_EQ(a.url.rfind("https://github.com/ggml-org/llama.cpp/releases/download/b11960/", 0),
                0u)
          << a.url;
    }
  }
  // Together with the seven rows above, this proves that the catalog has no further build keys.
  EXPECT_EQ(cat->runtime.size(), 7u);
  EXPECT_EQ(cat->runtime.count("darwin-amd64-cuda"), 0u);
  // The CUDA build comes before its CUDA runtime libraries.
  const auto& cuda = cat->runtime.at("linux-amd64-cuda");
  EXPECT_NE(cuda[0].url.find("llama-b11960-bin-ubuntu-cuda-12.8-x64.tar.gz"), std::string::npos);
  EXPECT_EQ(cuda[1].size, 594371478);
  // The whole artifact is compared, so address, checksum and size are pinned together. Moving to
  // another build means changing all three here, as well as the prefix above.
  EXPECT_EQ(cat->runtime.at("linux-amd64-cpu")[0],
            (localArtifact{"https://github.com/ggml-org/llama.cpp/releases/download/b11960/"
                           "llama-b11960-bin-ubuntu-x64.tar.gz",
                           "31cc3a6bc638ac6c48dc4b1b74888f1eaadf3d14227c1e5f67daf9a49541d97a",
                           22686210}));

  const auto& files = cat->models.at("lfm3-vl-2b");
  // Stops the test before files[0] and files[1] are read if an entry is missing.
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(files[0].url,
            "https://huggingface.co/LiquidAI/LFM3-VL-2B-GGUF/resolve/"
            "1add221a5ea6c047fcf1eaaf2d247939d7cf8849/LFM3-VL-2B-Q8_0.gguf");
  EXPECT_EQ(files[0].size, 1846238496);
  EXPECT_EQ(files[1].sha256, "c5c5b58d544a18da919172d2d0368090ea1a4a351b6feb7f8a326a264a5918ab");
  EXPECT_EQ(files[1].size, 203031872);
}

TEST(LocalCatalog, BuildTargetKeys) {
  // The expected names are written out for Linux on amd64, so the test holds just for a build with
  // that target.
  EXPECT_EQ(localPlatformKey("cpu"), "linux-amd64-cpu");
  EXPECT_EQ(localPlatformKey("cuda"), "linux-amd64-cuda");
  EXPECT_EQ(localRuntimeDirName("cpu"), "runtime-b11960-linux-amd64-cpu");
}

TEST(LocalCatalog, RefusesDocumentsThatBreakTheRules) {
  const std::string sha(64, 'a');
  // Wraps one artifact in an otherwise valid document, so that a refusal can be put down to the
  // artifact alone.
  auto doc = [&](const std::string& artifact) {
    return R"({"runtime": {"linux-amd64-cpu": [)" + artifact + "]}}";
  };
  // The first three break the document itself: no text, an array at the top, no runtime section.
  // The artifacts then each break one rule: plain http, upper-case digits in the checksum, 63
  // digits instead of 64, size 0, size as a string, no size. The last lists a build without
  // archives.
  const std::vector<std::string> bad = {
      "",
      "[]",
      R"({"models": {}})",
      doc(R"({"url": "http://example.test/a.tar.gz", "sha256": ")" + sha + R"(", "size": 1})"),
      doc(R"({"url": "https://example.test/a.tar.gz", "sha256": ")" + std::string(64, 'A') +
          R"(", "size": 1})"),
      doc(R"({"url": "https://example.test/a.tar.gz", "sha256": ")" + sha.substr(1) +
          R"(", "size": 1})"),
      doc(R"({"url": "https://example.test/a.tar.gz", "sha256": ")" + sha + R"(", "size": 0})"),
      doc(R"({"url": "https://example.test/a.tar.gz", "sha256": ")" + sha + R"(", "size": "1"})"),
      doc(R"({"url": "https://example.test/a.tar.gz", "sha256": ")" + sha + R"("})"),
      R"({"runtime": {"linux-amd64-cpu": []}})",
  };
  for (const auto& d : bad) {
    auto r = parseLocalCatalog(d);
    ASSERT_FALSE(r.ok()) << d;
    EXPECT_TRUE(core::is(r.error(), kInvalidLocalCatalog)) << d;
  }
  // The counterpart to the refusals: the same shape with https, 64 lower-case digits and a
  // positive size is accepted.
  EXPECT_TRUE(parseLocalCatalog(doc(R"({"url": "https://example.test/a.tar.gz", "sha256": ")" +
                                    sha + R"(", "size": 5})"))
                  .ok());
}

TEST(LocalCatalog, DownloadsAreKeptUnderTheLastPathElement) {
  struct Case {
    std::string url, name;
  } cases[] = {
      {"https://h/LiquidAI/m/resolve/abc/LFM3-VL-2B-Q8_0.gguf", "LFM3-VL-2B-Q8_0.gguf"},
      {"https://h/a/rt.tar.gz?download=1#part", "rt.tar.gz"},  // query and fragment dropped
      {"https://h/a/b#frag/ment", "b"},
      {"https://h/dir/", ""},
      {"plain-name", "plain-name"},
  };
  for (const Case& c : cases) EXPECT_EQ(urlFileName(c.url), c.name) << c.url;
}

TEST(LocalCatalogDeathTest, AnUnreadableOverrideStopsTheProcess) {
  // A fresh process: this one may have read its catalog already.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // In the threadsafe style the child process runs this test again from the top, so it makes its
  // own directory and catalog file.
  test::TempDir dir;
  // The artifact uses http and has neither checksum nor size. If the catalog were accepted, the
  // child would reach _Exit(0) and the expected exit code 1 would not match.
  writeAll(dir.file("catalog.json"), R"({"runtime": {"x": [{"url": "http://x"}]}})");
  EXPECT_EXIT(
      {
        ::setenv(kLocalCatalogEnv, dir.file("catalog.json").c_str(), 1);
        (void)localModelCatalog();
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(1), "invalid local model catalog");
}

// ---------------------------------------------------------------- hashing and verification

TEST(LocalHash, HashesInBlocksReportsEvery64MiBAndHonoursTheContext) {
  test::TempDir dir;
  const std::string path = dir.file("sparse.bin");
  // Two full steps of 64 MiB and a rest of 2 MiB and 7 bytes, 136314887 bytes in all, so the last
  // report cannot fall on a step.
  const int64_t size = (130ll << 20) + 7;
  {
    int fd = ::open(path.c_str(), O_CREAT | O_WRONLY, 0600);
    ASSERT_GE(fd, 0);
    // Writing just the last four bytes gives the file its full length without storing the rest.
    // The hole reads back as zeros, which is what `expected` holds below.
    ASSERT_EQ(::pwrite(fd, "tail", 4, size - 4), 4);
    ::close(fd);
  }
  std::vector<int64_t> reports;
  auto sum = hashLocalFileProgress(core::Context::background(), path,
                                   [&](int64_t n) { reports.push_back(n); });
  ASSERT_TRUE(sum.ok()) << sum.error().text();
  std::string expected(static_cast<size_t>(size), '\0');
  std::memcpy(expected.data() + size - 4, "tail", 4);
  EXPECT_EQ(*sum, core::sha256Hex(expected));
  // The reports are running totals, not block sizes: 67108864, 134217728, then the full length at
  // the end of the file.
  EXPECT_EQ(reports, (std::vector<int64_t>{64ll << 20, 128ll << 20, size}));

  auto [ctx, cancel] = core::withCancel(core::Context::background());
  // The context is cancelled before hashing starts, so this covers a context that is already done,
  // not one that ends midway.
  cancel();
  auto cancelled = hashLocalFileProgress(ctx, path);
  ASSERT_FALSE(cancelled.ok());
  EXPECT_TRUE(core::is(cancelled.error(), core::kCancelled));

  // A directory can be opened for reading on POSIX systems, so it needs a refusal of its own.
  auto notRegular = hashLocalFileProgress(core::Context::background(), dir.path());
  ASSERT_FALSE(notRegular.ok());
  EXPECT_TRUE(core::is(notRegular.error(), kRegularFileRequired));
}

TEST(LocalHash, VerifyChecksSizeBeforeHash) {
  test::TempDir dir;
  const std::string path = dir.file("m.gguf");
  writeAll(path, "model bytes");
  auto ctx = core::Context::background();
  const std::string good = core::sha256Hex("model bytes");
  // "model bytes" is 11 bytes long, so size and checksum both agree here. The next two calls each
  // spoil one of them.
  EXPECT_TRUE(verifyLocalArtifact(ctx, path, "https://h/m.gguf", good, 11).ok());
  EXPECT_TRUE(
      core::is(verifyLocalArtifact(ctx, path, "https://h/m.gguf", good, 12), kModelSizeMismatch));
  EXPECT_TRUE(
      core::is(verifyLocalArtifact(ctx, path, "https://h/m.gguf", core::sha256Hex("other"), 11),
               kModelChecksumMismatch));
  // A missing file keeps its own error instead of being reported as a mismatch, so a caller can
  // tell absent from damaged.
  EXPECT_TRUE(core::isNotExist(verifyLocalArtifact(ctx, dir.file("none"), "", good, 11)));
}

TEST(LocalHash, RemainingBytes) {
  test::TempDir dir;
  const std::string path = dir.file("m.gguf");
  EXPECT_EQ(localRemaining(path, "", "", 100), 100);
  writeAll(path + ".part", std::string(30, 'x'));
  // The 30 bytes in the .part file count as done: 100 - 30 = 70.
  EXPECT_EQ(localRemaining(path, "", "", 100), 70);
  writeAll(path + ".part", std::string(100, 'x'));
  // A .part file that already has the full length earns no credit, so the whole 100 is counted
  // again.
  EXPECT_EQ(localRemaining(path, "", "", 100), 100);
  writeAll(path, std::string(99, 'x'));
  // The final file is one byte short, so it does not count as present, and the full-length .part
  // file beside it still earns nothing.
  EXPECT_EQ(localRemaining(path, "", "", 100), 100);
  writeAll(path, std::string(100, 'x'));
  // With the right length under the final name nothing is left to fetch, whatever the .part file
  // holds.
  EXPECT_EQ(localRemaining(path, "", "", 100), 0);
}

// ---------------------------------------------------------------- downloads

// A TLS file server trusted through SSL_CERT_FILE; `respond` decides each answer.
class DownloadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ca_ = test::makeCA();
    auto leaf = test::makeLeaf(ca_, {.dnsNames = {"localhost"}, .ipAddresses = {"127.0.0.1"}});
    // The variable must be set before the first download, and it stays set for as long as the
    // fixture lives. The authority is created for this test, so no system store knows it.
    trust_ = std::make_unique<test::ScopedEnv>("SSL_CERT_FILE", ca_.writeCert(dir_.file("ca.pem")));
    server_ = std::make_unique<test::TestServer>(
        test::TestServerOptions{.tls = true, .certPem = leaf.certPem, .keyPem = leaf.keyPem},
        [this](const test::TestRequest& r) {
          // mu_ is held while the answer is made, so answers are produced one at a time. A
          // callback must not call respond(), which would wait for the same lock.
          std::lock_guard lock(mu_);
          return respond_(r);
        });
    // 3158073 bytes: three whole blocks of 1 MiB and a shorter rest, so a download also has to
    // handle an incomplete last block.
    data_ = pseudoRandom((3u << 20) + 12345, 7);
    sum_ = core::sha256Hex(data_);
    path_ = dir_.file("model.gguf");
  }

  // Replaces the answer under the lock, so a test can change the server's behaviour between
  // downloads. respond_ starts out empty, so this must be called before the first request.
  void respond(std::function<test::TestResponse(const test::TestRequest&)> fn) {
    std::lock_guard lock(mu_);
    respond_ = std::move(fn);
  }
  // Answers Range requests properly.
  test::TestResponse serve(const test::TestRequest& r) {
    std::string range = r.header("Range");
    if (range.rfind("bytes=", 0) == 0) {
      // stoul stops at the dash, so "bytes=1000-" gives 1000. An end offset in the request would
      // be ignored.
      size_t from = std::stoul(range.substr(6));
      test::TestResponse resp{.status = 206, .body = data_.substr(from)};
      // The last position is inclusive, hence size - 1. A request from 1000 is answered with
      // "bytes 1000-3158072/3158073".
      resp.headers = {{"Content-Range", "bytes " + std::to_string(from) + "-" +
                                            std::to_string(data_.size() - 1) + "/" +
                                            std::to_string(data_.size())}};
      return resp;
    }
    return test::TestResponse{.body = data_};
  }
  std::string url() const { return server_->url() + "/files/model.gguf"; }
  // Runs a download with the fixture's address, checksum and size. Without a progress vector the
  // reports are dropped.
  core::Error download(std::vector<int64_t>* progress = nullptr) {
    return downloadLocalArtifact(core::Context::background(), path_, url(), sum_,
                                 static_cast<int64_t>(data_.size()), [&](int64_t n) {
                                   if (progress) progress->push_back(n);
                                 });
  }

  test::TempDir dir_;
  test::TestCert ca_;
  std::unique_ptr<test::ScopedEnv> trust_;
  std::mutex mu_;
  std::function<test::TestResponse(const test::TestRequest&)> respond_;  // guarded by mu_
  // Declared after mu_ and respond_, so the lock and the callback that its handler uses outlive
  // it.
  std::unique_ptr<test::TestServer> server_;
  std::string data_, sum_, path_;
};

TEST_F(DownloadTest, FreshDownloadVerifiesAndRenamesIntoPlace) {
  respond([this](const test::TestRequest& r) { return serve(r); });
  std::vector<int64_t> progress;
  ASSERT_TRUE(download(&progress).ok());
  EXPECT_EQ(readAll(path_), data_);
  EXPECT_FALSE(core::exists(path_ + ".part"));
  struct stat st {};
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  // The finished file is readable and writable by its owner and nobody else.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(progress.front(), 1 << 20);  // whole blocks
  // Progress counts up to the full size, including the last incomplete block.
  EXPECT_EQ(progress.back(), static_cast<int64_t>(data_.size()));
  ASSERT_EQ(server_->requests().size(), 1u);
  EXPECT_EQ(server_->requests()[0].header("Range"), "");

  // Already in place: nothing is fetched.
  progress.clear();
  ASSERT_TRUE(download(&progress).ok());
  EXPECT_EQ(server_->requests().size(), 1u);
  // A file that is already complete still reports once, with the full size, so a progress display
  // reaches its end although no request is made.
  EXPECT_EQ(progress, (std::vector<int64_t>{static_cast<int64_t>(data_.size())}));
}

TEST_F(DownloadTest, InterruptedTransferResumesWithRange) {
  // 1053576 bytes: one whole block and 5000 more, so the break falls inside a block.
  const size_t cut = (1u << 20) + 5000;
  respond([&](const test::TestRequest&) {
    test::TestResponse r;
    // The header promises the whole length, but the connection closes after `cut` bytes. The
    // client sees a broken transfer, not a short file that ended properly.
    r.raw = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(data_.size()) +
            "\r\nConnection: close\r\n\r\n" + data_.substr(0, cut);
    return r;
  });
  EXPECT_FALSE(download().ok());
  ASSERT_TRUE(core::exists(path_ + ".part"));
  // The 5000 bytes after the last whole block are kept too, so none of what arrived has to be
  // fetched again.
  EXPECT_EQ(readAll(path_ + ".part"), data_.substr(0, cut));
  // 3158073 - 1053576 = 2104497 bytes are still to come.
  EXPECT_EQ(localRemaining(path_, url(), sum_, static_cast<int64_t>(data_.size())),
            static_cast<int64_t>(data_.size() - cut));

  respond([this](const test::TestRequest& r) { return serve(r); });
  ASSERT_TRUE(download().ok());
  EXPECT_EQ(readAll(path_), data_);
  auto reqs = server_->requests();
  ASSERT_EQ(reqs.size(), 2u);
  // The second request starts at 1053576, the length of the .part file, which is the first byte
  // not yet held.
  EXPECT_EQ(reqs[1].header("Range"), "bytes=" + std::to_string(cut) + "-");
}

TEST_F(DownloadTest, PartOf1000BytesResumesAndA200AnswerRestartsFromZero) {
  writeAll(path_ + ".part", data_.substr(0, 1000));
  respond([this](const test::TestRequest& r) { return serve(r); });
  ASSERT_TRUE(download().ok());
  EXPECT_EQ(readAll(path_), data_);
  EXPECT_EQ(server_->requests().back().header("Range"), "bytes=1000-");

  ASSERT_TRUE(core::removeFile(path_).ok());
  writeAll(path_ + ".part", std::string(1000, 'z'));  // not a prefix: only a restart can succeed
  respond([this](const test::TestRequest&) { return test::TestResponse{.body = data_}; });
  ASSERT_TRUE(download().ok());
  EXPECT_EQ(readAll(path_), data_);
  // The client did ask to resume, and the server answered 200 with the full body. Appending that
  // to the 1000 wrong bytes would spoil the file, so the .part file has to be started over.
  EXPECT_EQ(server_->requests().back().header("Range"), "bytes=1000-");
}

TEST_F(DownloadTest, RefusedAnswersAndTheirLeftovers) {
  // These are correct first bytes, so each case begins as a resume from offset 1000 and a failure
  // comes from the answer alone.
  const std::string prefix = data_.substr(0, 1000);
  struct Case {
    const char* name;
    std::function<test::TestResponse(const test::TestRequest&)> respond;
    core::Error want;
    bool partKept;
  };
  std::vector<Case> cases = {
      {"range from another offset",
       [&](const test::TestRequest&) {
         // The body begins at 999 although 1000 was asked for. Appending it would repeat one byte
         // and shift all that follows.
         test::TestResponse r{.status = 206, .body = data_.substr(999)};
         r.headers = {{"Content-Range", "bytes 999-" + std::to_string(data_.size() - 1) + "/" +
                                            std::to_string(data_.size())}};
         return r;
       },
       kInvalidDownloadRange, true},
      {"206 without Content-Range",
       [&](const test::TestRequest&) {
         // The body is the right one, but without Content-Range nothing says where it starts, so
         // it is refused.
         return test::TestResponse{.status = 206, .body = data_.substr(1000)};
       },
       kInvalidDownloadRange, true},
      {"one byte too many",
       [&](const test::TestRequest&) { return test::TestResponse{.body = data_ + "!"}; },
       kDownloadTooLarge, true},
      {"not found", [&](const test::TestRequest&) { return test::TestResponse{.status = 404}; },
       kDownloadUnavailable, true},
      {"wrong bytes",
       [&](const test::TestRequest&) {
         // One flipped bit leaves the length intact, so the fault shows up just in the checksum.
         // This is the case where the .part file is deleted: resuming from wrong bytes could not
         // lead to a file that verifies.
         std::string bad = data_;
         bad[bad.size() / 2] ^= 1;
         return test::TestResponse{.body = bad};
       },
       kModelChecksumMismatch, false},
      {"redirect to http",
       [&](const test::TestRequest&) {
         // The first address is https, so the rule has to be applied to the redirect target as
         // well.
         test::TestResponse r{.status = 302};
         r.headers = {{"Location", "http://127.0.0.1:1/model.gguf"}};
         return r;
       },
       kDownloadRedirect, true},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Written anew for each case, because the case before may have changed or deleted it.
    writeAll(path_ + ".part", prefix);
    respond(c.respond);
    core::Error err = download();
    EXPECT_TRUE(core::is(err, c.want)) << err.text();
    EXPECT_EQ(core::exists(path_ + ".part"), c.partKept);
    // Whatever went wrong, nothing may appear under the final name, since a file there is taken
    // for complete.
    EXPECT_FALSE(core::exists(path_));
  }
}

TEST_F(DownloadTest, RedirectChainsOfAtMostTenHttpsHops) {
  respond([this](const test::TestRequest& r) {
    // /hop/N redirects to /hop/N-1; /hop/0 serves the file.
    if (r.target.rfind("/hop/", 0) == 0) {
      // "/hop/10" gives 10, so the number in the address is also the number of redirects before
      // the file is served.
      int n = std::stoi(r.target.substr(5));
      if (n > 0) {
        test::TestResponse resp{.status = 302};
        resp.headers = {{"Location", server_->url() + "/hop/" + std::to_string(n - 1)}};
        return resp;
      }
    }
    return serve(r);
  });
  // Clears both files first. A finished file from an earlier call would otherwise end the download
  // without a request, and the redirects would not be followed.
  auto fetch = [&](int hops) {
    (void)core::removeFile(path_);
    (void)core::removeFile(path_ + ".part");
    return downloadLocalArtifact(core::Context::background(), path_,
                                 server_->url() + "/hop/" + std::to_string(hops), sum_,
                                 static_cast<int64_t>(data_.size()));
  };
  // The limit is exact: ten redirects still lead to the file, the eleventh is refused.
  EXPECT_TRUE(fetch(10).ok());
  EXPECT_TRUE(core::is(fetch(11), kDownloadRedirect));
}

TEST_F(DownloadTest, PlainHttpFailsBeforeAnyNetworkAccess) {
  test::TestServer plain([](const test::TestRequest&) { return test::TestResponse{.body = "x"}; });
  core::Error err = downloadLocalArtifact(core::Context::background(), path_,
                                          plain.url() + "/model.gguf", sum_, 1);
  EXPECT_TRUE(core::is(err, kHTTPSDownloadRequired));
  // Connections are counted, not requests, so this shows that the address is refused before a
  // socket is opened.
  EXPECT_EQ(plain.connections(), 0u);
  EXPECT_FALSE(core::exists(path_ + ".part"));
}

// ---------------------------------------------------------------- archive paths

TEST(LocalArchive, SafeArchivePathTable) {
  struct Case {
    const char* name;
    const char* want;  // null: refused
  };
  // Dot-dot steps are allowed as long as they stay below the root: a/../b ends as b, while
  // a/../../x climbs above it. Backslashes count as separators, so ..\x and \abs are refused like
  // their slash forms. A colon is refused in any element, as in a/c:/x, because Windows gives it a
  // meaning.
  for (const Case& c : std::vector<Case>{
           {"bin/llama-server", "/d/bin/llama-server"},
           {"a/../b", "/d/b"},
           {"./lib//libx.so", "/d/lib/libx.so"},
           {"a\\b", "/d/a/b"},
           {"../x", nullptr},
           {"a/../../x", nullptr},
           {"..", nullptr},
           {"/abs", nullptr},
           {"\\abs", nullptr},
           {"C:x", nullptr},
           {"a/c:/x", nullptr},
           {"..\\x", nullptr},
       }) {
    auto r = safeArchivePath("/d", c.name);
    if (c.want) {
      ASSERT_TRUE(r.ok()) << c.name;
      EXPECT_EQ(*r, c.want) << c.name;
    } else {
      ASSERT_FALSE(r.ok()) << c.name;
      EXPECT_TRUE(core::is(r.error(), kUnsafeArchivePath)) << c.name;
    }
  }
}

// Builds an archive in the temporary directory and unpacks it into dest_ beside it. Anything that
// escapes by one level therefore lands where expectNothingOutside() can see it.
class ExtractTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(core::makeDirs(dest_).ok()); }
  core::Error extract(const std::vector<ArchiveEntry>& entries, bool zip = false) {
    const std::string archive = dir_.file(zip ? "rt.zip" : "rt.tar.gz");
    test::writeArchive(archive, entries, zip);
    return extractLocalRuntime(archive, dest_);
  }
  // Nothing may appear beside the destination and the archive.
  void expectNothingOutside() {
    std::vector<std::string> top;
    for (const auto& e : fs::directory_iterator(dir_.path())) top.push_back(e.path().filename());
    std::sort(top.begin(), top.end());
    // Archive names start with "rt." in these tests, so besides "dest" nothing else is accepted.
    for (const auto& t : top) EXPECT_TRUE(t == "dest" || t.rfind("rt.", 0) == 0) << t;
  }
  test::TempDir dir_;
  // Initialised from dir_, so it must stay declared after it.
  std::string dest_ = dir_.file("dest");
};

TEST_F(ExtractTest, TarFilesDirectoriesAndLinkChainsBecomePlainFiles) {
  // The links come before their targets, so they cannot be settled while reading in order. One
  // target goes through "sub", which does not exist, so the path has to be worked out as text. No
  // entry creates lib, so parent directories must be made as needed.
  ASSERT_TRUE(extract({dirEntry("bin"), fileEntry("bin/llama-server", "program"),
                       test::linkEntry("lib/libggml.so", "libggml.so.1"),
                       test::linkEntry("lib/libggml.so.1", "libggml.so.1.2"),
                       test::linkEntry("lib/libggml.so.1.2", "sub/../libggml.so.1.2.3"),
                       fileEntry("lib/libggml.so.1.2.3", "library bytes"),
                       test::linkEntry("bin/libup.so", "../lib/libggml.so.1.2.3")})
                  .ok());
  EXPECT_EQ(treeOf(dest_), (std::vector<std::string>{
                               "bin", "bin/libup.so", "bin/llama-server", "lib", "lib/libggml.so",
                               "lib/libggml.so.1", "lib/libggml.so.1.2", "lib/libggml.so.1.2.3"}));
  for (const char* rel :
       {"lib/libggml.so", "lib/libggml.so.1", "lib/libggml.so.1.2", "bin/libup.so"}) {
    const std::string p = dest_ + "/" + rel;
    struct stat st {};
    // lstat, not stat: stat would follow a leftover link and report a regular file.
    ASSERT_EQ(::lstat(p.c_str(), &st), 0) << rel;
    EXPECT_TRUE(S_ISREG(st.st_mode)) << rel;
    // The archive says 0755, so 0700 shows that the mode is set by the extraction and not taken
    // from the archive.
    EXPECT_EQ(st.st_mode & 0777, 0700u) << rel;
    EXPECT_EQ(readAll(p), "library bytes") << rel;
  }
  struct stat st {};
  ASSERT_EQ(::stat((dest_ + "/lib").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(ExtractTest, RefusedTarArchives) {
  struct Case {
    const char* name;
    std::vector<ArchiveEntry> entries;
    core::Error want;
  };
  // Link targets obey the same path rules as names: from lib, ../../outside leaves the root. A
  // cycle and a link to a directory fail differently, since no regular file ever turns up to copy.
  // Hard links, devices and pipes are refused by kind, even when the hard link's target is in the
  // archive.
  const std::vector<Case> cases = {
      {"climbs out", {fileEntry("../x", "evil")}, kUnsafeArchivePath},
      {"climbs out later",
       {fileEntry("ok", "x"), fileEntry("a/../../x", "evil")},
       kUnsafeArchivePath},
      {"absolute", {fileEntry("/abs", "evil")}, kUnsafeArchivePath},
      {"drive colon", {fileEntry("C:x", "evil")}, kUnsafeArchivePath},
      {"symlink out", {test::linkEntry("lib/evil", "../../outside")}, kUnsafeArchivePath},
      {"absolute symlink", {test::linkEntry("lib/evil", "/etc/passwd")}, kUnsafeArchivePath},
      {"absolute symlink at the top", {test::linkEntry("evil", "/etc/passwd")}, kUnsafeArchivePath},
      {"symlink cycle",
       {test::linkEntry("lib/a", "b"), test::linkEntry("lib/b", "a")},
       kUnresolvedLibrary},
      {"symlink to a directory",
       {dirEntry("lib"), fileEntry("lib/x", "x"), test::linkEntry("l", "lib")},
       kUnresolvedLibrary},
      {"hard link",
       {fileEntry("a", "bytes"), ArchiveEntry{ArchiveEntry::Hardlink, "b", "", "a"}},
       kUnsupportedEntry},
      {"device", {ArchiveEntry{ArchiveEntry::CharDevice, "null", "", ""}}, kUnsupportedEntry},
      {"fifo", {ArchiveEntry{ArchiveEntry::Fifo, "pipe", "", ""}}, kUnsupportedEntry},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from an empty destination, so the check for an empty tree below speaks for
    // this case alone.
    ASSERT_TRUE(core::removeAll(dest_).ok());
    ASSERT_TRUE(core::makeDirs(dest_).ok());
    core::Error err = extract(c.entries);
    EXPECT_TRUE(core::is(err, c.want)) << err.text();
    // Entries written before the refused one are gone too.
    EXPECT_TRUE(treeOf(dest_).empty());
    expectNothingOutside();
  }
}

TEST_F(ExtractTest, LinkChainsLongerThanTenPassesStayUnresolved) {
  // Each pass resolves links whose target already exists; listed deepest-last, a chain of ten
  // links needs ten passes and one of eleven cannot finish.
  auto chain = [](int links) {
    // Builds l0 -> l1 -> ... and puts the real file last. With three links, the first pass can
    // settle just l2, because l1 and l0 were looked at before their targets existed; each later
    // pass settles one more.
    std::vector<ArchiveEntry> e;
    for (int i = 0; i < links; ++i) {
      e.push_back(test::linkEntry("l" + std::to_string(i), "l" + std::to_string(i + 1)));
    }
    e.push_back(fileEntry("l" + std::to_string(links), "end"));
    return e;
  };
  // Without this, l0 and the others from the chain before would already be in the destination.
  auto fresh = [&] {
    ASSERT_TRUE(core::removeAll(dest_).ok());
    ASSERT_TRUE(core::makeDirs(dest_).ok());
  };
  ASSERT_TRUE(extract(chain(3)).ok());
  EXPECT_EQ(readAll(dest_ + "/l0"), "end");
  fresh();
  ASSERT_TRUE(extract(chain(10)).ok());
  EXPECT_EQ(readAll(dest_ + "/l0"), "end");
  fresh();
  // After ten passes l1 to l10 exist but l0 is still open, so the archive fails as a whole.
  EXPECT_TRUE(core::is(extract(chain(11)), kUnresolvedLibrary));
}

TEST_F(ExtractTest, DuplicateEntriesFailOnTheExclusiveCreate) {
  core::Error err = extract({fileEntry("bin/x", "one"), fileEntry("bin/x", "two")});
  ASSERT_FALSE(err.ok());
  // The second entry must not overwrite the first. The system's own error number is kept, and the
  // first file and its directory are removed again.
  EXPECT_EQ(core::pathErrno(err), EEXIST);
  EXPECT_TRUE(treeOf(dest_).empty());
}

TEST_F(ExtractTest, AFailedArchiveKeepsWhatAnEarlierArchivePutThere) {
  ASSERT_TRUE(extract({fileEntry("build/llama-server", "program")}).ok());
  // The first entry is good and gets written before the second is refused, so there is something
  // to undo.
  core::Error err = extract({fileEntry("cudart/lib.so", "lib"), fileEntry("../x", "evil")});
  EXPECT_TRUE(core::is(err, kUnsafeArchivePath)) << err.text();
  // cudart is gone and build is untouched: cleaning up covers what the failed archive added, not
  // the whole destination. Archives can therefore be unpacked one after another into the same
  // directory.
  EXPECT_EQ(treeOf(dest_), (std::vector<std::string>{"build", "build/llama-server"}));
}

TEST_F(ExtractTest, DeclaredSizesOver4GiBAreRefusedBeforeWriting) {
  const std::string archive = dir_.file("rt.tar.gz");
  // The header declares 5 GiB with no data behind it, so the refusal has to rest on the declared
  // size. The 1024 zero bytes are the two empty blocks that end a tar.
  test::writeGzip(archive, test::ustarHeader("huge.bin", 5ull << 30) + std::string(1024, '\0'));
  core::Error err = extractLocalRuntime(archive, dest_);
  EXPECT_TRUE(core::is(err, kRuntimeArchiveTooLarge)) << err.text();
  EXPECT_TRUE(treeOf(dest_).empty());

  // Two entries whose sum passes the bound: the second is refused.
  test::writeGzip(archive, test::ustarHeader("a.bin", 0) +
                               test::ustarHeader("b.bin", (4ull << 30) + 1) +
                               std::string(1024, '\0'));
  // The second entry declares 4294967297 bytes, one more than 4 GiB, so this also pins the edge of
  // the limit. The empty first entry is allowed.
  err = extractLocalRuntime(archive, dest_);
  EXPECT_TRUE(core::is(err, kRuntimeArchiveTooLarge)) << err.text();
}

TEST_F(ExtractTest, ShortEntryIsAnError) {
  const std::string archive = dir_.file("rt.tar.gz");
  // The header promises 4096 bytes and 512 follow, so a cut-off archive must not pass as a shorter
  // file.
  test::writeGzip(archive, test::ustarHeader("short.bin", 4096) + std::string(512, 'x'));
  EXPECT_FALSE(extractLocalRuntime(archive, dest_).ok());
}

TEST_F(ExtractTest, ZipFilesAndRefusedSymlinks) {
  ASSERT_TRUE(extract({dirEntry("build/"), fileEntry("build/bin/llama-server.exe", "exe"),
                       fileEntry("build/ggml.dll", "dll")},
                      true)
                  .ok());
  // The directory entry "build/" appears without its slash, and build/bin is created although it
  // has no entry.
  EXPECT_EQ(treeOf(dest_),
            (std::vector<std::string>{"build", "build/bin", "build/bin/llama-server.exe",
                                      "build/ggml.dll"}));
  EXPECT_EQ(readAll(dest_ + "/build/ggml.dll"), "dll");

  ASSERT_TRUE(core::removeAll(dest_).ok());
  ASSERT_TRUE(core::makeDirs(dest_).ok());
  // In a zip a symlink is refused outright, even though this one points to a file in the same
  // archive, which a tar would turn into a copy.
  EXPECT_TRUE(
      core::is(extract({fileEntry("a", "x"), test::linkEntry("b", "a")}, true), kZipSymlink));
  EXPECT_TRUE(core::is(extract({fileEntry("../x", "evil")}, true), kUnsafeArchivePath));
  expectNothingOutside();
}

// ---------------------------------------------------------------- resource copies

TEST(LocalBundled, UsesOnlyAVerifiedCopyWithTheOverrideChecksum) {
  test::TempDir dir;
  const std::string first = dir.file("res1"), second = dir.file("res2");
  ASSERT_TRUE(core::makeDirs(first).ok());
  ASSERT_TRUE(core::makeDirs(second).ok());
  // The order matters: the directories are searched from first to last. The setting is not tied to
  // this test, so it is emptied again at the end.
  setLocalResourceDirsForTest({first, second});
  auto ctx = core::Context::background();
  const std::string url = "https://github.com/x/releases/download/b1/rt.tar.gz";
  const std::string body = "archive bytes";

  // No copy exists yet, and that is reported as an empty path, not as an error.
  EXPECT_EQ(localBundledArchive(ctx, url, core::sha256Hex(body), 13), "");
  // "corrupt bytes" is 13 bytes long, just like the real body, so the size agrees and the checksum
  // has to reject it.
  writeAll(first + "/rt.tar.gz", "corrupt bytes");
  writeAll(second + "/rt.tar.gz", body);
  // A bad copy does not end the search; the next directory is still tried.
  EXPECT_EQ(localBundledArchive(ctx, url, core::sha256Hex(body), 13), second + "/rt.tar.gz");
  writeAll(first + "/rt.tar.gz", body);
  // Once both copies are good, the earlier directory wins.
  EXPECT_EQ(localBundledArchive(ctx, url, core::sha256Hex(body), 13), first + "/rt.tar.gz");

  // A catalog archive with an override row: the resource copy must match the override; a copy
  // that matches the catalog instead is not used.
  const std::string macURL =
      "https://github.com/ggml-org/llama.cpp/releases/download/b11960/"
      "llama-b11960-bin-macos-x64.tar.gz";
  const std::string catalogSHA = "d1e6c9ddcaed9a3b1bb8f3d946bdb3481c7b919357a4029dcb747762397f1da5";
  writeAll(first + "/llama-b11960-bin-macos-x64.tar.gz", body);
  EXPECT_EQ(localBundledArchive(ctx, macURL, catalogSHA, 13), "");
  // The override row is tied to its own address.
  writeAll(first + "/other.tar.gz", body);
  EXPECT_EQ(localBundledArchive(ctx, "https://github.com/x/other.tar.gz", catalogSHA, 13), "");
  setLocalResourceDirsForTest({});
}

}  // namespace
}  // namespace zederez::models

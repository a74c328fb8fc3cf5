// The relay's fixed ports: a busy one stops the start, named, before anything is written.
#include <arpa/inet.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "media/relay_control.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace zederez::media {
namespace {

int listenOn(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd, 1) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool emptyDir(const std::string& path) {
  DIR* d = ::opendir(path.c_str());
  if (!d) return false;
  bool empty = true;
  while (dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") empty = false;
  }
  ::closedir(d);
  return empty;
}

TEST(RelayPorts, BusyWebRTCPortFailsTheStartNamingItBeforeAnyFile) {
  test::TempDir data;
  // The tools are present, so only the port can stop the start.
  test::ScopedEnv mtx("MEDIAMTX_PATH", "/bin/sh");
  test::ScopedEnv ff("FFMPEG_PATH", "/bin/sh");
  int webrtc = listenOn(18889);
  ASSERT_GE(webrtc, 0) << "127.0.0.1:18889 is taken by another program";
  auto r = startMedia(core::Context::background(), data.path());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(),
            "connector port 127.0.0.1:18889 is already in use; stop the other Zederez first");
  EXPECT_TRUE(emptyDir(data.path())) << "nothing written";

  // With the API port busy too, the earlier one in order is named.
  int apiPort = listenOn(19997);
  ASSERT_GE(apiPort, 0);
  r = startMedia(core::Context::background(), data.path());
  EXPECT_NE(r.error().text().find("127.0.0.1:18889"), std::string::npos);
  ::close(webrtc);
  r = startMedia(core::Context::background(), data.path());
  EXPECT_NE(r.error().text().find("127.0.0.1:19997"), std::string::npos);
  ::close(apiPort);
  EXPECT_TRUE(emptyDir(data.path()));
}

}  // namespace
}  // namespace zederez::media

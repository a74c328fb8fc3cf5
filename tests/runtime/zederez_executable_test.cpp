// Runs the built zederez executable the way a user does.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>
#include <string>
#include <vector>

#include "core/files.h"
#include "core/process.h"
#include "support/log_line_check.h"
#include "support/temp_dir.h"

// POSIX has programs declare environ themselves. It must stand outside the namespace, or it would
// name a different variable.
extern char** environ;

namespace zederez {
namespace {

using test::isLogLine;

// Our environment without the marks of a service-manager start, so the program counts as
// interactive even when the tests themselves run under systemd.
std::map<std::string, std::string> interactiveEnv() {
  std::map<std::string, std::string> env;
  for (char** e = environ; *e != nullptr; e++) {
    std::string_view kv(*e);
    // Splits at the first '=', so "A=b=c" gives the name A and the value "b=c". Entries without
    // '=' are skipped, and emplace keeps the first of two equal names.
    size_t eq = kv.find('=');
    if (eq == std::string_view::npos) continue;
    env.emplace(kv.substr(0, eq), kv.substr(eq + 1));
  }
  // systemd sets this variable for the services it starts.
  env.erase("INVOCATION_ID");
  return env;
}

// Runs the binary in cwd with both output streams captured and a 30 second limit. If the run
// itself fails, the test is marked failed but goes on with an empty Output; a non-zero exit status
// is left for the caller to check.
core::Output runZederez(const std::string& cwd, std::vector<std::string> args) {
  core::ProcessSpec spec;
  spec.argv = {ZEDEREZ_BINARY};
  spec.argv.insert(spec.argv.end(), args.begin(), args.end());
  spec.dir = cwd;
  spec.env = interactiveEnv();
  spec.stdoutMode = core::Stdio::Pipe;
  spec.stderrMode = core::Stdio::Pipe;
  auto [ctx, cancel] = core::withTimeout(core::Context::background(), std::chrono::seconds(30));
  auto out = core::runCapture(ctx, spec, 1 << 20);
  EXPECT_TRUE(out.ok()) << out.error().text();
  return out.ok() ? *out : core::Output{};
}

// Names come in directory order, unsorted. A directory that cannot be opened gives an empty list,
// just like an empty one.
std::vector<std::string> entries(const std::string& dir) {
  std::vector<std::string> names;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (dirent* e = ::readdir(d)) {
      std::string n = e->d_name;
      if (n != "." && n != "..") names.push_back(n);
    }
    ::closedir(d);
  }
  return names;
}

TEST(ZederezExecutable, HelpListsEveryOption) {
  test::TempDir dir;
  core::Output out = runZederez(dir.path(), {"-h"});
  EXPECT_EQ(out.status.code, 0);
  for (const char* text :
       {"-env string", "configuration file", "-data string", "local data directory",
        "-service string", "install, uninstall, start, stop", "-desktop",
        "run installed background Zederez", "-stop", "stop the installed background Zederez",
        "-allow-local-models", "approve local AI setup on this computer and exit", "-ui",
        "host Zederez's windows (started by the desktop Zederez)"}) {
    EXPECT_NE(out.out.find(text), std::string::npos) << text;
  }
}

// With both flags given, -ui must win over -service install. The working directory is the fresh
// temporary one, so a file written there would show up in entries.
TEST(ZederezExecutable, HostWindowsExitsTwoAndTouchesNothing) {
  test::TempDir dir;
  core::Output out = runZederez(dir.path(), {"-ui", "-service", "install"});
  EXPECT_EQ(out.status.code, 2);
  EXPECT_EQ(out.out, "");
  EXPECT_EQ(out.err, "");
  EXPECT_TRUE(entries(dir.path()).empty());
}

TEST(ZederezExecutable, AllowLocalModelsWritesTheMarker) {
  test::TempDir dir;
  const std::string data = dir.file("D");
  // The relative "D" must resolve against the child's working directory, which makes it the same
  // place as data above.
  core::Output out = runZederez(dir.path(), {"-allow-local-models", "-data", "D"});
  EXPECT_EQ(out.status.code, 0) << out.err;
  auto text = core::readFile(data + "/local-models/approved");
  ASSERT_TRUE(text.ok()) << text.error().text();
  EXPECT_EQ(*text, "Local model setup approved on this computer.\n");
  struct stat st {};
  ASSERT_EQ(::stat((data + "/local-models/approved").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((data + "/local-models").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // Exactly one entry also proves that no temporary file stays behind next to the marker.
  EXPECT_EQ(entries(data + "/local-models"), std::vector<std::string>{"approved"});
}

TEST(ZederezExecutable, FailuresAreOneLogLineWithTheCode) {
  test::TempDir dir;
  // Foreground without the configuration file in the working directory.
  core::Output missingConfig = runZederez(dir.path(), {"-data", "store"});
  EXPECT_EQ(missingConfig.status.code, 1);
  // isLogLine matches the whole of stderr: 20 characters of timestamp, 13 of "local_storage" and a
  // newline make 34, so a second line or extra detail fails the check.
  EXPECT_TRUE(isLogLine(missingConfig.err, "local_storage")) << missingConfig.err;
  // Stopping a desktop Zederez that is not running fails visibly.
  core::Output stop = runZederez(dir.path(), {"-stop", "-data", "D"});
  EXPECT_EQ(stop.status.code, 1);
  EXPECT_TRUE(isLogLine(stop.err, "local_storage")) << stop.err;
  // Bad arguments: status 2 with the parser's message.
  core::Output bad = runZederez(dir.path(), {"-nonsense"});
  EXPECT_EQ(bad.status.code, 2);
  // Only a part is matched here, since the parser may print more around its message.
  EXPECT_NE(bad.err.find("flag provided but not defined: -nonsense"), std::string::npos);
}

}  // namespace
}  // namespace zederez

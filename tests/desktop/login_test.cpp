// Launch at login (the autostart entry and its escaping, the macOS property list) and the
// keep-awake preference file.
#include "desktop/login.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "core/files.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace zederez::desktop {
namespace {

// Keeps only the permission bits, so a regular file with mode 0100600 compares as 0600. A failed
// stat gives 0, which matches none of the modes expected below, so a missing file shows up as a
// failed comparison.
mode_t modeOf(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 0777 : 0;
}

// The Exec= line of an entry's text.
std::string execLine(const std::string& entry) {
  // The leading newline ties the match to the start of a line, so a key that merely ends in the
  // same letters, such as TryExec=, is not picked up. An entry without the key gives an empty
  // string.
  const std::string mark = "\nExec=";
  size_t at = entry.find(mark);
  if (at == std::string::npos) return "";
  at += mark.size();
  // If the value is the last text and has no newline after it, find gives npos and the length
  // becomes huge; substr then cuts it at the end of the text.
  return entry.substr(at, entry.find('\n', at) - at);
}

// Writes each path with linuxLoginEntry and reads it back with parseDesktopExec, so the two must
// stay inverses of each other. A mistake made alike in both would pass here, which is why the next
// test pins the escaped text itself.
TEST(DesktopExec, PathsRoundTripThroughTheEscaping) {
  const std::vector<std::string> paths = {
      "/usr/bin/zederez",
      "/home/ann/My Apps/zederez",
      "/opt/100% sure/zederez",
      "/opt/say \"hi\"/zederez",
      "/opt/back\\slash/zed`er`ez",
      "/opt/$HOME/it's (mine)/a&b;c|d*e?f#g~h<i>j",
      "/opt/\xC5\xBC\xC3\xB3\xC5\x82w/zederez",
  };
  for (const std::string& path : paths) {
    auto entry = linuxLoginEntry(path);
    ASSERT_TRUE(entry.ok()) << path;
    auto args = parseDesktopExec(execLine(*entry));
    ASSERT_TRUE(args.ok()) << path << ": " << args.error().text() << " in " << execLine(*entry);
    // Exactly two arguments must come back: a space or shell character in the path must not split
    // it, and the flag must not be swallowed by the quoting.
    EXPECT_EQ(*args, (std::vector<std::string>{path, "-desktop"})) << execLine(*entry);
  }
}

TEST(DesktopExec, EscapedForms) {
  // Each row is a path and its exact escaped form. A space forces quotes, while a percent sign is
  // only doubled. Quotes and backslashes pass through two layers, the argument quoting and then
  // the string escaping of the desktop file: a quote ends up behind two backslashes, and one
  // backslash becomes four.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/usr/bin/zederez", "/usr/bin/zederez"},
      {"/a b/z", "\"/a b/z\""},
      {"/a%b/z", "/a%%b/z"},
      {"/a \"b\"/z", "\"/a \\\\\"b\\\\\"/z\""},
      {"/a\\b/z", "\"/a\\\\\\\\b/z\""},
  };
  for (const auto& [path, want] : cases) {
    auto got = desktopExecArgument(path);
    ASSERT_TRUE(got.ok()) << path;
    EXPECT_EQ(*got, want) << path;
  }
  EXPECT_FALSE(desktopExecArgument("/a\nb").ok()) << "control characters are refused";
  EXPECT_FALSE(parseDesktopExec("/usr/bin/z %u").ok()) << "a field code is not a path";
  EXPECT_FALSE(parseDesktopExec("\"/unterminated").ok());
}

TEST(LaunchAtLogin, OnWritesTheEntryAndOffRemovesIt) {
  test::TempDir dir;
  // Points the config directory into the temporary one, so the entry lands there. The test never
  // creates config or autostart, so setLinuxLogin has to make them, and with mode 0700 as checked
  // below.
  test::ScopedEnv config("XDG_CONFIG_HOME", dir.file("config"));
  const std::string exe = "/opt/Corvanta Zederez/bin/zederez";
  const std::string path = dir.file("config/autostart/com.corvanta.zederez.desktop");
  ASSERT_EQ(linuxLoginPath().valueOr(""), path);
  EXPECT_FALSE(linuxLoginEnabled());

  ASSERT_TRUE(setLinuxLogin(true, exe).ok());
  EXPECT_TRUE(linuxLoginEnabled());
  auto text = core::readFile(path);
  ASSERT_TRUE(text.ok());
  // The space in the directory name calls for quotes, and the flag has to stay outside them to
  // remain an argument of its own.
  EXPECT_EQ(execLine(*text), "\"/opt/Corvanta Zederez/bin/zederez\" -desktop");
  EXPECT_NE(text->find("[Desktop Entry]\nType=Application\n"), std::string::npos);
  EXPECT_EQ(modeOf(path), 0600u);
  EXPECT_EQ(modeOf(dir.file("config/autostart")), 0700u);

  ASSERT_TRUE(setLinuxLogin(true, exe).ok()) << "enabling twice replaces the entry";
  ASSERT_TRUE(setLinuxLogin(false, exe).ok());
  EXPECT_FALSE(core::exists(path));
  EXPECT_FALSE(linuxLoginEnabled());
  EXPECT_TRUE(setLinuxLogin(false, exe).ok()) << "a missing entry is fine to remove";
}

TEST(LaunchAtLogin, TemporaryAndRemovableLocationsAreRefused) {
  test::TempDir dir;
  test::ScopedEnv config("XDG_CONFIG_HOME", dir.file("config"));
  // Set to a directory outside the usual temporary places, so the /scratch/tmp row can be refused
  // only through this variable.
  test::ScopedEnv tmp("TMPDIR", "/scratch/tmp");
  // The flag says whether the location must be refused. A .mount_ directory counts anywhere in the
  // path, even under a home directory, and prefixes match whole path components: /tmp/zederez is
  // refused but /tmpfoo/zederez is allowed.
  const std::vector<std::pair<const char*, bool>> cases = {
      {"/tmp/zederez/bin/zederez", true},
      {"/var/tmp/z/zederez", true},
      {"/media/ann/USB/zederez", true},
      {"/run/media/ann/USB/zederez", true},
      {"/mnt/stick/zederez", true},
      {"/scratch/tmp/zederez", true},
      {"/tmp/.mount_ZederezX/usr/bin/zederez", true},
      {"/home/ann/Apps/.mount_x/zederez", true},
      {"/usr/local/bin/zederez", false},
      {"/home/ann/.local/bin/zederez", false},
      {"/tmpfoo/zederez", false},
  };
  for (const auto& [exe, refused] : cases) {
    EXPECT_EQ(!loginLocationRefusal(exe).ok(), refused) << exe;
    if (refused) {
      core::Error err = setLinuxLogin(true, exe);
      EXPECT_NE(err.text().find("move Zederez"), std::string::npos) << exe;
      EXPECT_FALSE(linuxLoginEnabled()) << "no entry written for " << exe;
    }
  }
}

TEST(LaunchAtLogin, MacPropertyList) {
  auto plist = macLoginPlist("/Applications/A&B <Z>.app/Contents/MacOS/Zederez");
  ASSERT_TRUE(plist.ok());
  // rfind with position 0 can match only at the very start, so this is a prefix test: nothing, not
  // even a blank, may precede the XML declaration.
  EXPECT_EQ(plist->rfind("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!DOCTYPE plist PUBLIC "
                         "\"-//Apple//DTD PLIST 1.0//EN\"",
                         0),
            0u);
  // The fragments include line breaks and indentation, so a change of layout in the generator
  // fails here even if the property list means the same. The path holds &, < and >, which must
  // arrive as XML entities.
  for (const char* part : {
           "<plist version=\"1.0\">",
           "<key>Label</key>\n  <string>com.corvanta.zederez</string>",
           "<string>/Applications/A&amp;B &lt;Z&gt;.app/Contents/MacOS/Zederez</string>\n"
           "    <string>-desktop</string>",
           "<key>RunAtLoad</key>\n  <true/>",
           "<key>SuccessfulExit</key>\n    <false/>",
           "<key>ThrottleInterval</key>\n  <integer>60</integer>",
           "<key>LimitLoadToSessionType</key>\n  <string>Aqua</string>",
       }) {
    EXPECT_NE(plist->find(part), std::string::npos) << part;
  }
  // An absolute path outside a bundle, a relative path inside one and an empty path all get the
  // same message, so being in an .app is not enough without an absolute path.
  for (const char* bad : {"/usr/bin/zederez", "Zederez.app/Contents/MacOS/Zederez", ""}) {
    auto r = macLoginPlist(bad);
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_EQ(r.error().text(), "launch at login requires an installed app bundle");
  }
}

TEST(AwakePreference, ReadRules) {
  struct Case {
    const char* name;
    std::optional<std::string> file;
    bool value, error;
  };
  // A missing file or member means off without an error, while a file that is there but unusable
  // is an error. In the error rows value is false because that is the fallback passed to valueOr
  // below.
  const std::vector<Case> cases = {
      {"no file", std::nullopt, false, false},
      {"empty object", "{}", false, false},
      {"on", "{\"keepAwake\":true}", true, false},
      {"off", "{\"keepAwake\":false}", false, false},
      {"not JSON", "keep awake please", false, true},
      {"not an object", "[true]", false, true},
      {"not a boolean", "{\"keepAwake\":\"yes\"}", false, true},
  };
  for (const auto& c : cases) {
    // A new directory for each row keeps one row's file from being read by the next.
    test::TempDir dir;
    if (c.file) {
      ASSERT_TRUE(core::writeFileAtomic(dir.file(kPreferencesFile), *c.file).ok());
    }
    auto r = awakePreference(dir.path());
    EXPECT_EQ(!r.ok(), c.error) << c.name;
    EXPECT_EQ(r.valueOr(false), c.value) << c.name;
  }
}

TEST(AwakePreference, SavedPrivatelyAndReadBack) {
  test::TempDir dir;
  ASSERT_TRUE(saveAwakePreference(dir.path(), true).ok());
  EXPECT_EQ(modeOf(dir.file(kPreferencesFile)), 0600u);
  EXPECT_EQ(core::readFile(dir.file(kPreferencesFile)).valueOr(""), "{\"keepAwake\":true}");
  EXPECT_TRUE(awakePreference(dir.path()).valueOr(false));
  ASSERT_TRUE(saveAwakePreference(dir.path(), false).ok());
  // The fallback is the opposite of the expected value, so a failed read cannot pass for a saved
  // false.
  EXPECT_FALSE(awakePreference(dir.path()).valueOr(true));
  // The directory has to exist already: saving reports an error instead of creating it.
  EXPECT_FALSE(saveAwakePreference(dir.file("missing"), true).ok());
}

}  // namespace
}  // namespace zederez::desktop

/*
 * Turns launch at login on and off for Linux and keeps the keep-awake preference in a JSON file.
 * Switching it on checks where the executable lies, escapes its path for the Exec line and writes
 * an autostart entry; switching it off removes that entry, and the entry's existence is the whole
 * on/off state. The Exec parser undoes the same two levels of escaping that the writer applies.
 * For macOS the code only builds the launch agent's text and leaves the writing to its caller.
 */
#include "desktop/login.h"

#include <cstdlib>
#include <nlohmann/json.hpp>

#include "core/files.h"
#include "core/json.h"

namespace zederez::desktop {

namespace {

// A relative value counts as unset, so the paths built from it don't depend on the working
// directory.
std::string envPath(const char* name) {
  const char* v = std::getenv(name);
  return v && *v == '/' ? std::string(v) : std::string();
}

// Characters that make the Desktop Entry rules quote an argument.
bool reserved(char c) {
  // The percent sign is not in this set: it needs doubling, not quoting, and the writer and parser
  // handle it separately.
  return std::string_view(" \t\n\"'\\><~|&;$*?#()`").find(c) != std::string_view::npos;
}

// Works in one pass over the input, so the ampersands it adds are not escaped again.
std::string xmlEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&apos;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

bool startsWith(std::string_view s, std::string_view prefix) {
  return s.substr(0, prefix.size()) == prefix;
}

}  // namespace

core::Result<std::string> xdgBaseDir(const char* variable, std::string_view underHome) {
  // The variable's value stands for the whole base, so underHome is added only to the home
  // directory.
  if (std::string base = envPath(variable); !base.empty()) return base;
  const std::string home = envPath("HOME");
  if (home.empty()) return core::Error::New("cannot find the home directory");
  return home + "/" + std::string(underHome);
}

core::Result<std::string> linuxLoginPath() {
  return ZTRY(xdgBaseDir("XDG_CONFIG_HOME", ".config")) + "/autostart/" + kLoginEntryName;
}

// Two levels of escaping are applied, the quoting first and the string level over it. The path /a
// b$c becomes "/a b\$c" and then "/a b\\$c", quotes included; one backslash in a path ends up as
// four.
core::Result<std::string> desktopExecArgument(std::string_view arg) {
  if (arg.empty()) return core::Error::New("empty argument");
  bool quote = false;
  for (char c : arg) {
    // The cast matters where char is signed: the bytes of a UTF-8 name would be negative and be
    // refused as control characters.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
      return core::Error::New("launch at login cannot use a path with control characters");
    }
    // The whole argument has to be examined before writing starts, because the opening quote comes
    // first.
    quote = quote || reserved(c);
  }
  // Quoting level: inside double quotes, `"`, `` ` ``, `$` and `\` take a backslash.
  std::string quoted;
  if (quote) quoted += '"';
  for (char c : arg) {
    if (quote && (c == '"' || c == '`' || c == '$' || c == '\\')) quoted += '\\';
    quoted += c;
    if (c == '%') quoted += '%';  // field codes: a literal percent is doubled
  }
  if (quote) quoted += '"';
  // String level, applied before the quoting when read: every backslash is doubled.
  std::string out;
  for (char c : quoted) {
    out += c;
    if (c == '\\') out += '\\';
  }
  return out;
}

// Accepts only complete, literal arguments: field codes, unknown escapes and unquoted reserved
// characters are errors, not guesses.
core::Result<std::vector<std::string>> parseDesktopExec(std::string_view value) {
  // String level first.
  std::string s;
  for (size_t i = 0; i < value.size(); i++) {
    if (value[i] != '\\') {
      s += value[i];
      continue;
    }
    if (++i == value.size()) return core::Error::New("dangling escape");
    switch (value[i]) {
      case 's':
        s += ' ';
        break;
      case 'n':
        s += '\n';
        break;
      case 't':
        s += '\t';
        break;
      case 'r':
        s += '\r';
        break;
      case '\\':
        s += '\\';
        break;
      default:
        return core::Error::New("unknown escape");
    }
  }
  std::vector<std::string> args;
  std::string cur;
  bool inArg = false;
  for (size_t i = 0; i < s.size(); i++) {
    char c = s[i];
    // Only a space separates arguments; an unquoted tab or newline reaches the reserved check and
    // fails.
    if (c == ' ') {
      if (inArg) args.push_back(std::move(cur));
      // A moved-from string has no promised content, so it is emptied explicitly.
      cur.clear();
      inArg = false;
      continue;
    }
    // Tracks that an argument has begun even if it has no characters, so a pair of empty quotes
    // yields an empty argument while repeated spaces yield none.
    inArg = true;
    if (c == '"') {
      // Ends with i on the closing quote, which the outer loop then steps over. Quoted text joins
      // its neighbours: a"b c"d is the single argument ab cd.
      for (i++;; i++) {
        if (i == s.size()) return core::Error::New("unterminated quote");
        if (s[i] == '"') break;
        if (s[i] == '\\') {
          if (++i == s.size()) return core::Error::New("dangling escape");
          // Only these four may follow a backslash inside quotes; i now stands on the escaped
          // character, which is added below.
          if (std::string_view("\"`$\\").find(s[i]) == std::string_view::npos) {
            return core::Error::New("invalid quoted escape");
          }
        }
        if (s[i] == '%') {
          if (i + 1 == s.size() || s[i + 1] != '%') return core::Error::New("field code");
          i++;
        }
        cur += s[i];
      }
      continue;
    }
    if (reserved(c)) return core::Error::New("reserved character outside quotes");
    if (c == '%') {
      if (i + 1 == s.size() || s[i + 1] != '%') return core::Error::New("field code");
      i++;
    }
    cur += c;
  }
  if (inArg) args.push_back(std::move(cur));
  return args;
}

core::Result<std::string> linuxLoginEntry(const std::string& executable) {
  if (executable.empty() || executable.front() != '/') {
    return core::Error::New("cannot find executable path");
  }
  const std::string exec = ZTRY(desktopExecArgument(executable));
  return std::string(
             "[Desktop Entry]\n"
             "Type=Application\n"
             "Name=Corvanta Zederez\n"
             "Comment=Starts monitoring when you sign in\n"
             "Exec=") +
         exec +
         " -desktop\n"
         "Icon=com.corvanta.zederez\n"
         "Terminal=false\n"
         "X-GNOME-Autostart-enabled=true\n";
}

core::Error loginLocationRefusal(const std::string& executable) {
  static const core::Error refused = core::Error::New(
      "move Zederez to a permanent location (not a temporary or removable one) before enabling "
      "launch at login");
  // Each prefix ends in a slash, so /tmp/app is refused but /tmpfiles/app is not.
  std::vector<std::string> temporary = {"/tmp/",   "/var/tmp/",   "/dev/shm/", "/run/user/",
                                        "/media/", "/run/media/", "/mnt/"};
  if (std::string t = envPath("TMPDIR"); !t.empty()) {
    // The same slash is added to TMPDIR when its value lacks one.
    temporary.push_back(t.back() == '/' ? t : t + "/");
  }
  const std::string path = core::absPath(executable);
  for (const std::string& prefix : temporary) {
    if (startsWith(path, prefix)) return refused;
  }
  // A mounted AppImage's contents vanish when it ends.
  if (path.find("/.mount_") != std::string::npos) return refused;
  return {};
}

core::Error setLinuxLogin(bool enabled, const std::string& executable) {
  const std::string path = ZTRY(linuxLoginPath());
  // Comes before the location check, so launch at login can be switched off even from a place
  // where enabling is refused.
  if (!enabled) return core::removeFile(path);
  ZCHECK(loginLocationRefusal(executable));
  const std::string text = ZTRY(linuxLoginEntry(executable));
  ZCHECK(core::makeDirs(core::dirName(path), 0700));
  // Written atomically, so a login never reads half an entry; 0600 keeps it to the user.
  return core::writeFileAtomic(path, text, 0600);
}

// Looks only for the file, not at its contents or the executable it names. If the path cannot be
// worked out, the answer is off.
bool linuxLoginEnabled() {
  auto path = linuxLoginPath();
  return path.ok() && core::exists(*path);
}

core::Result<std::string> macLoginPlist(const std::string& executablePath) {
  // The path must lie inside an app bundle, for example /Applications/X.app/Contents/MacOS/x; a
  // bare binary is refused.
  if (executablePath.empty() || executablePath.front() != '/' ||
      executablePath.find(".app/Contents/MacOS/") == std::string::npos) {
    return core::Error::New("launch at login requires an installed app bundle");
  }
  // With these keys launchd starts the program at login and again after an unsuccessful exit, at
  // least 60 s apart; a normal quit stays quit.
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
         "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
         "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
         "<plist version=\"1.0\">\n"
         "<dict>\n"
         "  <key>Label</key>\n"
         "  <string>com.corvanta.zederez</string>\n"
         "  <key>ProgramArguments</key>\n"
         "  <array>\n"
         "    <string>" +
         xmlEscape(executablePath) +
         "</string>\n"
         "    <string>-desktop</string>\n"
         "  </array>\n"
         "  <key>RunAtLoad</key>\n"
         "  <true/>\n"
         "  <key>KeepAlive</key>\n"
         "  <dict>\n"
         "    <key>SuccessfulExit</key>\n"
         "    <false/>\n"
         "  </dict>\n"
         "  <key>ThrottleInterval</key>\n"
         "  <integer>60</integer>\n"
         "  <key>LimitLoadToSessionType</key>\n"
         "  <string>Aqua</string>\n"
         "</dict>\n"
         "</plist>\n";
}

core::Result<bool> awakePreference(const std::string& dataDir) {
  auto text = core::readFile(core::joinPath(dataDir, kPreferencesFile), 64 << 10);
  if (!text.ok()) {
    // No file yet means the default, off, as does an object without the key. Other read errors,
    // bad JSON or a value that isn't a boolean are reported, so damage is not mistaken for "off".
    if (core::isNotExist(text.error())) return false;
    return text.error();
  }
  auto parsed = core::parseJSON(*text);
  if (!parsed.ok()) return core::wrap(parsed.error(), "decode desktop preferences: %w");
  const nlohmann::json& j = *parsed;
  if (!j.is_object()) return core::Error::New("decode desktop preferences: not a JSON object");
  auto it = j.find("keepAwake");
  if (it == j.end()) return false;
  if (!it->is_boolean()) return core::Error::New("decode desktop preferences: keepAwake");
  return it->get<bool>();
}

core::Error saveAwakePreference(const std::string& dataDir, bool keepAwake) {
  // The file is replaced as a whole and afterwards holds this one key.
  const nlohmann::json j = {{"keepAwake", keepAwake}};
  return core::writeFileAtomic(core::joinPath(dataDir, kPreferencesFile), core::dumpJSON(j), 0600);
}

}  // namespace zederez::desktop

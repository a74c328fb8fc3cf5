// The two desktop settings that survive restarts: launch at login (an XDG autostart entry that
// runs the executable with -desktop; the macOS LaunchAgent text is built here too) and keeping
// the computer awake while monitoring (`desktop-preferences.json` in the data directory).
//
//   ZCHECK(desktop::setLinuxLogin(true, executable));   // writes the autostart entry
//   bool on = desktop::linuxLoginEnabled();
//   auto keepAwake = desktop::awakePreference(dataDir); // false without a file
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace zederez::desktop {

inline constexpr const char* kLoginEntryName = "com.corvanta.zederez.desktop";
inline constexpr const char* kPreferencesFile = "desktop-preferences.json";

// The XDG base directory named by `variable` when it holds an absolute path, else
// $HOME/`underHome`; an error when neither is known.
core::Result<std::string> xdgBaseDir(const char* variable, std::string_view underHome);

// $XDG_CONFIG_HOME/autostart/com.corvanta.zederez.desktop (~/.config when unset or relative); an
// error when neither that nor the home directory is known.
core::Result<std::string> linuxLoginPath();

// One argument of an Exec= value, quoted and escaped by the Desktop Entry rules (the quoting
// rules, "%%" for "%", then the string escapes). Control characters are refused.
core::Result<std::string> desktopExecArgument(std::string_view arg);
// The arguments of an Exec= value as written in the file (the inverse of the above).
core::Result<std::vector<std::string>> parseDesktopExec(std::string_view value);

// The autostart entry's text for the absolute `executable`.
core::Result<std::string> linuxLoginEntry(const std::string& executable);

// Why launch at login cannot use `executable` (it lives in a temporary or removable location,
// where it may be gone at the next sign-in); ok otherwise.
core::Error loginLocationRefusal(const std::string& executable);

// Writes (atomically, 0600) or removes the autostart entry; a missing entry is fine to remove.
core::Error setLinuxLogin(bool enabled, const std::string& executable);
bool linuxLoginEnabled();

// The LaunchAgent property list for an executable inside an installed app bundle.
core::Result<std::string> macLoginPlist(const std::string& executablePath);

// The keep-awake preference: a missing file is off without error; a read or decode error is
// returned (and means off).
core::Result<bool> awakePreference(const std::string& dataDir);
core::Error saveAwakePreference(const std::string& dataDir, bool keepAwake);

}  // namespace zederez::desktop

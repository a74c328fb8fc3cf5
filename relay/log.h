// The relay's log: one line per event on standard error, "YYYY/MM/DD HH:MM:SS LVL text", filtered
// by the configured level. Never given a password or a URL with user information.
#pragma once

#include <string_view>

#include "relay/config.h"

namespace zederez::relay {

void setLogLevel(LogLevel level);
void logAt(LogLevel level, std::string_view text);
inline void logError(std::string_view t) { logAt(LogLevel::Error, t); }
inline void logWarn(std::string_view t) { logAt(LogLevel::Warn, t); }
inline void logInfo(std::string_view t) { logAt(LogLevel::Info, t); }
inline void logDebug(std::string_view t) { logAt(LogLevel::Debug, t); }

}  // namespace zederez::relay

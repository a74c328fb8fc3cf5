/*
 * Drops events above a process-wide level and writes the others to standard error, each as one
 * finished string in a single call.
 */
#include "relay/log.h"

#include <atomic>
#include <cstdio>
#include <ctime>
#include <string>

namespace zederez::relay {

namespace {
std::atomic<int> gLevel{static_cast<int>(LogLevel::Info)};
}

void setLogLevel(LogLevel level) { gLevel = static_cast<int>(level); }

void logAt(LogLevel level, std::string_view text) {
  if (static_cast<int>(level) > gLevel.load()) return;
  // Indexed by the numeric value of LogLevel, so this order must follow the enum's.
  static const char* kNames[] = {"ERR", "WAR", "INF", "DEB"};
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S", &tm);
  std::string line =
      std::string(stamp) + " " + kNames[static_cast<int>(level)] + " " + std::string(text) + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
}

}  // namespace zederez::relay

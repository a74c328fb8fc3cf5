// The configuration file: a dotenv file of `KEY=VALUE` lines, loaded into the process
// environment without overriding variables that are already set.
//
//   ZCHECK(runtime::loadConfiguration(envFile));   // "read configuration: open …: No such file"
//
// Syntax: blank lines and lines starting with "#" are skipped; an optional "export " prefix;
// values may be bare (a " #" starts a comment, surrounding blanks are dropped), in single quotes
// (taken literally) or in double quotes (\n, \r, \t, \", \\ and \$ escapes); quoted values may
// span lines. A later line for the same key replaces an earlier one. No variable expansion.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "core/result.h"

namespace zederez::runtime {

// Parses dotenv text. Errors name the line number only, never its content (values are secrets).
core::Result<std::map<std::string, std::string>> parseDotenv(std::string_view text);

// Reads and parses the file (at most 1 MiB); every failure is wrapped in
// "read configuration: %w".
core::Result<std::map<std::string, std::string>> readConfiguration(const std::string& path);

// readConfiguration, then sets each variable that the environment does not hold yet.
core::Error loadConfiguration(const std::string& path);

}  // namespace zederez::runtime

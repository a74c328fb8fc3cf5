// The command line: single-dash long options parsed like an ordinary flag parser ("-data D",
// "-data=D", "--data D"; switches as "-ui" or "-ui=false"; parsing stops at the first argument
// that is not an option, or after "--").
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace zederez::runtime {

struct Options {
  std::string env = ".env.local";  // -env
  std::string data = ".data";      // -data
  std::string service;             // -service
  bool desktop = false;            // -desktop
  bool stop = false;               // -stop
  bool allowLocalModels = false;   // -allow-local-models
  bool ui = false;                 // -ui
};

struct CommandLine {
  Options options;
  bool help = false;  // -h or -help: print usage and exit 0
};

// Parses the arguments after the program name. Unknown options, a missing value and a switch
// given a value other than true/false are errors whose text names the option.
core::Result<CommandLine> parseCommandLine(const std::vector<std::string>& args);

// The usage text `-h` prints: every option with its help text and default.
std::string usage(std::string_view program);

}  // namespace zederez::runtime

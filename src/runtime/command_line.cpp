/*
 * Turns program arguments into Options and prints the matching usage text, both driven by the
 * kOptions table. parseCommandLine splits each argument into a name and an optional value, finds
 * the name in the table and writes through the entry's member pointer. A repeated option therefore
 * overwrites the earlier value. An option added to the table is parsed and listed without further
 * code.
 */
#include "runtime/command_line.h"

#include <optional>

namespace zederez::runtime {

namespace {

// Exactly one of text and flag is set in each entry; the parser tests flag first and otherwise
// writes through text, so an entry with neither would dereference a null member pointer.
struct OptionSpec {
  const char* name;
  const char* help;
  std::string Options::*text = nullptr;  // a text option, else a switch
  bool Options::*flag = nullptr;
};

// In the order usage lists them (by name).
const OptionSpec kOptions[] = {
    {"allow-local-models", "approve local AI setup on this computer and exit", nullptr,
     &Options::allowLocalModels},
    {"data", "local data directory", &Options::data, nullptr},
    {"desktop", "run installed background Zederez", nullptr, &Options::desktop},
    {"env", "configuration file", &Options::env, nullptr},
    {"service", "install, uninstall, start, stop", &Options::service, nullptr},
    {"stop", "stop the installed background Zederez", nullptr, &Options::stop},
    {"ui", "host Zederez's windows (started by the desktop Zederez)", nullptr, &Options::ui},
};

const OptionSpec* findOption(std::string_view name) {
  for (const OptionSpec& o : kOptions) {
    if (name == o.name) return &o;
  }
  return nullptr;
}

// Accepts just these spellings; others, such as "yes" or an empty value, give nullopt, which the
// caller turns into an error.
std::optional<bool> parseBool(std::string_view v) {
  if (v == "1" || v == "t" || v == "T" || v == "true" || v == "TRUE" || v == "True") return true;
  if (v == "0" || v == "f" || v == "F" || v == "false" || v == "FALSE" || v == "False") {
    return false;
  }
  return std::nullopt;
}

}  // namespace

core::Result<CommandLine> parseCommandLine(const std::vector<std::string>& args) {
  CommandLine cl;
  for (size_t i = 0; i < args.size(); i++) {
    std::string_view arg = args[i];
    // A lone "-" is too short to be an option and ends parsing as well.
    if (arg.size() < 2 || arg[0] != '-') break;  // first non-option argument
    size_t dashes = arg[1] == '-' ? 2 : 1;
    if (dashes == 2 && arg.size() == 2) break;  // "--" ends the options
    std::string_view name = arg.substr(dashes);
    // Rejects forms such as "---data" and "-=x", which leave no usable name.
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return core::Error::New("bad flag syntax: " + std::string(arg));
    }
    std::optional<std::string_view> value;
    // Only the first "=" splits, so "-data=a=b" gives the value "a=b", and "-data=" gives an empty
    // value that still counts as given.
    if (size_t eq = name.find('='); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }
    const OptionSpec* opt = findOption(name);
    if (opt == nullptr) {
      // Help returns at once, so later arguments are not checked; options already read stay in cl.
      if (name == "h" || name == "help") {
        cl.help = true;
        return cl;
      }
      return core::Error::New("flag provided but not defined: -" + std::string(name));
    }
    if (opt->flag != nullptr) {
      // A switch takes a value only after "=". With "-ui false", ui becomes true and parsing then
      // stops at "false".
      bool on = true;
      if (value) {
        auto b = parseBool(*value);
        if (!b) {
          return core::Error::New("invalid boolean value \"" + std::string(*value) + "\" for -" +
                                  std::string(name));
        }
        on = *b;
      }
      cl.options.*(opt->flag) = on;
      continue;
    }
    if (!value) {
      if (i + 1 >= args.size()) {
        return core::Error::New("flag needs an argument: -" + std::string(name));
      }
      // The next argument is taken whatever it looks like: "-data -ui" sets data to "-ui".
      // Advancing i keeps it from being parsed again as an option.
      value = args[++i];
    }
    cl.options.*(opt->text) = std::string(*value);
  }
  return cl;
}

std::string usage(std::string_view program) {
  // A fresh Options supplies the defaults, so the text follows the initialisers in the struct. An
  // empty default, as for service, is not printed.
  const Options defaults;
  std::string out = "Usage of " + std::string(program) + ":\n";
  for (const OptionSpec& o : kOptions) {
    out += "  -" + std::string(o.name);
    if (o.text != nullptr) out += " string";
    out += "\n    \t" + std::string(o.help);
    if (o.text != nullptr && !(defaults.*(o.text)).empty()) {
      out += " (default \"" + defaults.*(o.text) + "\")";
    }
    out += "\n";
  }
  return out;
}

}  // namespace zederez::runtime

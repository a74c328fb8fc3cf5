/*
 * Runs parseCommandLine over tables of argument lists and checks the text that usage returns.
 * Accepted lists are compared field by field with an expected Options, rejected lists by their
 * exact error text, and help requests through the separate help flag of the result. Every row is a
 * parse of its own, so no state passes from one row to the next.
 */
#include "runtime/command_line.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zederez::runtime {
namespace {

using Args = std::vector<std::string>;

TEST(CommandLine, ParsesOptionsLikeAFlagParser) {
  struct Case {
    Args args;
    Options want;
  };
  // Edits a default Options, so that a row states just what its arguments change and the other
  // fields must still hold their defaults.
  auto with = [](auto edit) {
    Options o;
    edit(o);
    return o;
  };
  // An option that needs a value takes the next argument whatever it looks like, and the last of a
  // repeated option wins. A bare switch means true, while the form with "=" sets it explicitly.
  const std::vector<Case> cases = {
      {{}, Options{}},
      {{"-data", "D"}, with([](Options& o) { o.data = "D"; })},
      {{"-data=D"}, with([](Options& o) { o.data = "D"; })},
      {{"--data", "D"}, with([](Options& o) { o.data = "D"; })},
      {{"-data", "-ui"}, with([](Options& o) { o.data = "-ui"; })},  // a value, not a switch
      {{"-env", "a.env", "-env", "b.env"}, with([](Options& o) { o.env = "b.env"; })},
      {{"-data="}, with([](Options& o) { o.data = ""; })},
      {{"-ui"}, with([](Options& o) { o.ui = true; })},
      {{"-ui=false"}, with([](Options& o) { o.ui = false; })},
      {{"-stop=true", "-desktop=1"}, with([](Options& o) { o.stop = o.desktop = true; })},
      {{"-allow-local-models", "-data", "/x"}, with([](Options& o) {
         o.allowLocalModels = true;
         o.data = "/x";
       })},
      {{"-desktop", "-service", "install"}, with([](Options& o) {
         o.desktop = true;
         o.service = "install";
       })},
      // Parsing stops at the first argument that is not an option, and after "--".
      {{"-data", "D", "extra", "-ui"}, with([](Options& o) { o.data = "D"; })},
      {{"--", "-ui"}, Options{}},
      {{"-", "-ui"}, Options{}},
  };
  for (const Case& c : cases) {
    // The joined arguments label a failing row; the label is empty for the empty list.
    std::string name;
    for (const auto& a : c.args) name += a + " ";
    auto cl = parseCommandLine(c.args);
    ASSERT_TRUE(cl.ok()) << name << cl.error().text();
    EXPECT_FALSE(cl->help) << name;
    const Options& o = cl->options;
    EXPECT_EQ(o.env, c.want.env) << name;
    EXPECT_EQ(o.data, c.want.data) << name;
    EXPECT_EQ(o.service, c.want.service) << name;
    EXPECT_EQ(o.desktop, c.want.desktop) << name;
    EXPECT_EQ(o.stop, c.want.stop) << name;
    EXPECT_EQ(o.allowLocalModels, c.want.allowLocalModels) << name;
    EXPECT_EQ(o.ui, c.want.ui) << name;
  }
}

// The table above compares with Options{} and would pass with other defaults too, so the strings
// themselves are fixed here.
TEST(CommandLine, Defaults) {
  Options o;
  EXPECT_EQ(o.env, ".env.local");
  EXPECT_EQ(o.data, ".data");
  EXPECT_EQ(o.service, "");
}

TEST(CommandLine, RejectsBadArguments) {
  // The first bad argument decides the error even after valid ones, and names are case-sensitive:
  // "-Data" is unknown although "-data" exists.
  const std::vector<std::pair<Args, std::string>> cases = {
      {{"-bogus"}, "flag provided but not defined: -bogus"},
      {{"-ui", "-Data", "x"}, "flag provided but not defined: -Data"},
      {{"-env"}, "flag needs an argument: -env"},
      {{"-data", "D", "-service"}, "flag needs an argument: -service"},
      {{"-ui=maybe"}, "invalid boolean value \"maybe\" for -ui"},
      {{"---ui"}, "bad flag syntax: ---ui"},
      {{"-=x"}, "bad flag syntax: -=x"},
  };
  for (const auto& [args, text] : cases) {
    auto cl = parseCommandLine(args);
    ASSERT_FALSE(cl.ok()) << text;
    EXPECT_EQ(cl.error().text(), text);
  }
}

// "-bogus" is an error by itself, so the last list succeeds just because nothing after "-h" is
// looked at.
TEST(CommandLine, HelpStopsParsing) {
  for (const Args& args :
       {Args{"-h"}, Args{"-help"}, Args{"--help"}, Args{"-ui", "-h", "-bogus"}}) {
    auto cl = parseCommandLine(args);
    ASSERT_TRUE(cl.ok()) << args.back();
    EXPECT_TRUE(cl->help);
  }
}

TEST(CommandLine, UsageListsEveryOptionWithItsHelpText) {
  const std::string text = usage("zederez");
  const std::vector<std::pair<std::string, std::string>> options = {
      {"-env string", "configuration file (default \".env.local\")"},
      {"-data string", "local data directory (default \".data\")"},
      {"-service string", "install, uninstall, start, stop"},
      {"-desktop", "run installed background Zederez"},
      {"-stop", "stop the installed background Zederez"},
      {"-allow-local-models", "approve local AI setup on this computer and exit"},
      {"-ui", "host Zederez's windows (started by the desktop Zederez)"},
  };
  // The text searched for includes the indent, the tab and both line ends, so words added after an
  // option or after its help fail the row. The order of the options is not checked.
  for (const auto& [option, help] : options) {
    // Each option on its own line, its help text on the next.
    EXPECT_NE(text.find("  " + option + "\n    \t" + help + "\n"), std::string::npos) << option;
  }
}

}  // namespace
}  // namespace zederez::runtime

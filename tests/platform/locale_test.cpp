#include "platform/locale.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "core/context.h"
#include "core/process.h"

namespace zederez::platform {
namespace {

TEST(Locale, PreferredLanguageFromTheEnvironment) {
  using Env = std::map<std::string, std::string>;
  const std::vector<std::pair<Env, std::string>> cases = {
      {{}, ""},
      {{{"LANG", "pl_PL.UTF-8"}}, "pl-PL"},
      {{{"LANG", "en_US.UTF-8"}, {"LC_MESSAGES", "pl_PL.UTF-8"}}, "pl-PL"},
      {{{"LC_MESSAGES", "en_GB"}, {"LC_ALL", "de_DE@euro"}}, "de-DE"},
      {{{"LC_ALL", "en_US.UTF-8"}, {"LANGUAGE", "pl_PL:en_US"}}, "pl-PL"},
      {{{"LANGUAGE", "pl"}}, "pl"},
      {{{"LANGUAGE", ""}, {"LANG", "pl_PL.UTF-8"}}, "pl-PL"},     // empty list: next variable
      {{{"LANGUAGE", ":en"}, {"LANG", "pl_PL.UTF-8"}}, "pl-PL"},  // empty first entry too
      {{{"LC_ALL", ""}, {"LANG", "C.UTF-8"}}, "C"},
  };
  for (const auto& [env, want] : cases) {
    auto lookup = [&env](const char* name) -> const char* {
      auto it = env.find(name);
      return it == env.end() ? nullptr : it->second.c_str();
    };
    std::string name;
    for (const auto& [k, v] : env) name += k + "=" + v + " ";
    EXPECT_EQ(preferredLanguage(lookup), want) << name;
  }
}

TEST(Locale, PolishOnlyForPlOrPlDash) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"pl", "pl"}, {"pl-PL", "pl"}, {"pl-", "pl"}, {"plx", "en"}, {"en-PL", "en"},
      {"en", "en"}, {"", "en"},      {"PL", "en"},  {"C", "en"},   {"de-DE", "en"},
  };
  for (const auto& [language, want] : cases) {
    EXPECT_EQ(localeFromLanguage(language), want) << language;
  }
}

// A child process with an environment of the test's choosing reports its locale, then again after
// it changed LANGUAGE to the opposite language: the first answer follows the environment it was
// started with and the second stays the same.
TEST(Locale, ProcessLocaleIsFixed) {
  struct Case {
    std::map<std::string, std::string> env;
    std::string laterLanguage;
    std::string want;
  };
  const std::vector<Case> cases = {
      {{{"LANGUAGE", "pl_PL:en"}}, "en", "pl"},
      {{{"LANG", "de_DE.UTF-8"}}, "pl", "en"},
      {{{"LC_ALL", "pl_PL.UTF-8"}, {"LANG", "en_US.UTF-8"}}, "en", "pl"},
      {{}, "pl", "en"},
  };
  for (const auto& c : cases) {
    core::ProcessSpec spec{.argv = {LOCALE_PROBE_PATH, c.laterLanguage}, .env = c.env};
    spec.stdoutMode = core::Stdio::Pipe;
    auto out = core::runCapture(core::Context::background(), spec, 4096);
    ASSERT_TRUE(out.ok()) << out.error().text();
    EXPECT_TRUE(out->status.ok());
    EXPECT_EQ(out->out, c.want + "\n" + c.want + "\n") << c.env.size() << " variables";
  }
}

}  // namespace
}  // namespace zederez::platform

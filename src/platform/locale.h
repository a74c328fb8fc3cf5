// The Zederez's own locale, "pl" or "en", fixed once at process start from the user's first
// preferred language (on Linux: the environment's LANGUAGE, LC_ALL, LC_MESSAGES, LANG).
//
//   platform::zederezLocale();   // "pl" for LANGUAGE=pl_PL:en, "en" for LANG=de_DE.UTF-8
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace zederez::platform {

// Reads one environment variable; null when unset.
using EnvLookup = std::function<const char*(const char*)>;

// The user's first preferred language as a tag ("pl-PL", "en"): the first entry of LANGUAGE,
// else LC_ALL, LC_MESSAGES, LANG, each cut before "." or "@", "_" read as "-". "" when none is
// set.
std::string preferredLanguage(const EnvLookup& getenv);

// "pl" for "pl" or any tag beginning with "pl-", "en" for everything else.
std::string localeFromLanguage(std::string_view language);

// The process-wide locale: computed on the first call (main makes it before parsing options)
// from the process environment, unchanged afterwards.
const std::string& zederezLocale();

}  // namespace zederez::platform

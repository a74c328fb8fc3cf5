/*
 * Works out the interface language from the locale environment variables and reduces it to "pl" or
 * "en". The first variable that yields a value decides, LANGUAGE before the others, and
 * zederezLocale keeps its first result for the life of the process.
 */
#include <cstdlib>

#include "platform/locale.h"

namespace zederez::platform {

namespace {

std::string tagOf(std::string_view value) {
  // Drops the encoding and modifier: "pl_PL.UTF-8" becomes "pl-PL" and "sr_RS@latin" becomes
  // "sr-RS".
  value = value.substr(0, value.find_first_of(".@"));
  std::string tag(value);
  for (char& c : tag) {
    if (c == '_') c = '-';
  }
  return tag;
}

}  // namespace

std::string preferredLanguage(const EnvLookup& getenv) {
  if (const char* language = getenv("LANGUAGE"); language != nullptr) {
    std::string_view list(language);
    // LANGUAGE is a colon-separated list and only its first entry counts: "pl:en" gives "pl". An
    // empty first entry falls through to the other variables.
    std::string first = tagOf(list.substr(0, list.find(':')));
    if (!first.empty()) return first;
  }
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* value = getenv(name);
    if (value == nullptr || *value == '\0') continue;
    return tagOf(value);
  }
  return "";
}

std::string localeFromLanguage(std::string_view language) {
  // The hyphen keeps other tags that merely begin with "pl" from matching. An empty tag or "C"
  // ends up as "en".
  if (language == "pl" || language.starts_with("pl-")) return "pl";
  return "en";
}

const std::string& zederezLocale() {
  static const std::string locale =
      localeFromLanguage(preferredLanguage([](const char* name) { return std::getenv(name); }));
  return locale;
}

}  // namespace zederez::platform

/*
 * Checks configuration reading at three levels: parseDotenv on plain text, loadConfiguration,
 * which puts a file's variables into the process environment, and flagEnv, which reads one
 * variable as a switch. A file is parsed as a whole before any variable is set, and variables that
 * already exist keep their value. The environment belongs to the whole process, so each test first
 * brings its variables into a known state with ScopedEnv.
 */
#include "runtime/dotenv.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <string>

#include "core/files.h"
#include "diagnostics/diagnostics.h"
#include "diagnostics/flag_env.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace zederez::runtime {
namespace {

using Vars = std::map<std::string, std::string>;

TEST(Dotenv, ParsesTheUsualForms) {
  // Unquoted values lose the blanks around them and a comment that follows a blank. Single quotes
  // keep backslashes and "$" as written, while double quotes resolve escapes and may span lines. A
  // repeated name takes its last value, and "export" directly before "=" is an ordinary name.
  const std::vector<std::pair<std::string, Vars>> cases = {
      {"", {}},
      {"# only a comment\n\n   \n", {}},
      {"A=1", {{"A", "1"}}},
      {"A=1\nB=two words\n", {{"A", "1"}, {"B", "two words"}}},
      {"  A = spaced  \n", {{"A", "spaced"}}},
      {"export API_ORIGIN=https://example.test\n", {{"API_ORIGIN", "https://example.test"}}},
      {"A=\n", {{"A", ""}}},
      {"A=1 # comment\n", {{"A", "1"}}},
      {"A=pass#word\n", {{"A", "pass#word"}}},  // no blank before "#": part of the value
      {"A=x=y\n", {{"A", "x=y"}}},
      {"A='single $x \\n'\n", {{"A", "single $x \\n"}}},
      {"A=\"esc \\\"q\\\" \\\\ \\n \\t\"\n", {{"A", "esc \"q\" \\ \n \t"}}},
      {"A=\"# not a comment\" # comment\n", {{"A", "# not a comment"}}},
      {"A=\"line one\nline two\"\nB=2\n", {{"A", "line one\nline two"}, {"B", "2"}}},
      {"A=1\r\nB=2\r\n", {{"A", "1"}, {"B", "2"}}},
      {"A=first\nA=second\n", {{"A", "second"}}},
      {"export=1\n", {{"export", "1"}}},
  };
  for (const auto& [text, want] : cases) {
    auto vars = parseDotenv(text);
    ASSERT_TRUE(vars.ok()) << text << ": " << vars.error().text();
    EXPECT_EQ(*vars, want) << text;
  }
}

TEST(Dotenv, RejectsMalformedLinesWithoutEchoingThem) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"A=1\njust-a-secret-value\n", "line 2: "},
      {"=secretvalue\n", "line 1: "},
      {"A=1\n\nB=\"unterminated secretvalue\n", "line 3: "},
      {"A=\"quoted\" secretvalue\n", "line 1: "},
      {"A B=secretvalue\n", "line 1: "},
  };
  for (const auto& [text, prefix] : cases) {
    auto vars = parseDotenv(text);
    ASSERT_FALSE(vars.ok()) << text;
    EXPECT_TRUE(vars.error().text().starts_with(prefix)) << vars.error().text();
    EXPECT_EQ(vars.error().text().find("secret"), std::string::npos) << vars.error().text();
  }
}

TEST(Dotenv, ExistingEnvironmentWins) {
  test::TempDir dir;
  const std::string path = dir.file(".env.local");
  ASSERT_TRUE(core::writeFileAtomic(
                  path, "ZEDEREZ_DOTENV_TEST_SET=from-file\nZEDEREZ_DOTENV_TEST_NEW=from-file\n")
                  .ok());
  test::ScopedEnv set("ZEDEREZ_DOTENV_TEST_SET", "from-environment");
  // Starts out unset whatever the shell exported, so the value found below must have come from the
  // file.
  test::ScopedEnv fresh("ZEDEREZ_DOTENV_TEST_NEW", std::nullopt);
  ASSERT_TRUE(loadConfiguration(path).ok());
  EXPECT_STREQ(std::getenv("ZEDEREZ_DOTENV_TEST_SET"), "from-environment");
  EXPECT_STREQ(std::getenv("ZEDEREZ_DOTENV_TEST_NEW"), "from-file");
}

// A loader that tested for an empty value in place of an unset variable would take the file's
// value here.
TEST(Dotenv, EmptyButSetVariableIsNotOverridden) {
  test::TempDir dir;
  const std::string path = dir.file(".env");
  ASSERT_TRUE(core::writeFileAtomic(path, "ZEDEREZ_DOTENV_TEST_EMPTY=from-file\n").ok());
  test::ScopedEnv empty("ZEDEREZ_DOTENV_TEST_EMPTY", "");
  ASSERT_TRUE(loadConfiguration(path).ok());
  EXPECT_STREQ(std::getenv("ZEDEREZ_DOTENV_TEST_EMPTY"), "");
}

// The wrapping must keep the cause: isNotExist and diagnosticCode both still recognise the missing
// file beneath the added prefix.
TEST(Dotenv, MissingFileIsAWrappedReadError) {
  test::TempDir dir;
  const std::string path = dir.file("missing.env");
  core::Error err = loadConfiguration(path);
  ASSERT_FALSE(err.ok());
  EXPECT_TRUE(err.text().starts_with("read configuration: ")) << err.text();
  EXPECT_NE(err.text().find(path), std::string::npos);  // the cause's text follows the colon
  EXPECT_TRUE(core::isNotExist(err));
  EXPECT_EQ(diagnostics::diagnosticCode(err), "local_storage");
}

// The valid line comes before the broken one, so a loader that set variables while still parsing
// would leave the first one behind.
TEST(Dotenv, MalformedFileFailsWithoutSettingAnything) {
  test::TempDir dir;
  const std::string path = dir.file(".env");
  ASSERT_TRUE(core::writeFileAtomic(path, "ZEDEREZ_DOTENV_TEST_PARTIAL=1\nbroken line\n").ok());
  test::ScopedEnv partial("ZEDEREZ_DOTENV_TEST_PARTIAL", std::nullopt);
  core::Error err = loadConfiguration(path);
  ASSERT_FALSE(err.ok());
  EXPECT_TRUE(err.text().starts_with("read configuration: "));
  EXPECT_EQ(std::getenv("ZEDEREZ_DOTENV_TEST_PARTIAL"), nullptr);
}

TEST(FlagEnv, TrueInAnyLetterCase) {
  // Just the word "true" counts, in any letter case; "1", "yes" and a blank on either side all
  // read as false. std::nullopt stands for an unset variable.
  const std::vector<std::pair<std::optional<std::string>, bool>> cases = {
      {"true", true},        {"TRUE", true},   {"True", true},    {"tRuE", true},
      {std::nullopt, false}, {"", false},      {"1", false},      {"yes", false},
      {"true ", false},      {" true", false}, {"truest", false}, {"tru", false},
  };
  for (const auto& [value, want] : cases) {
    test::ScopedEnv env("ZEDEREZ_FLAGENV_TEST", value);
    // Keeps the unset row apart from the empty one in a failure message, where both would
    // otherwise print nothing.
    EXPECT_EQ(diagnostics::flagEnv("ZEDEREZ_FLAGENV_TEST"), want) << value.value_or("<unset>");
  }
}

}  // namespace
}  // namespace zederez::runtime

/*
 * Reads a dotenv file and puts its variables into the process environment. loadConfiguration calls
 * readConfiguration, which reads the text and gives it to parseDotenv, where a Parser walks it
 * once from start to end. The whole file is parsed before the first variable is set, so a syntax
 * error leaves the environment unchanged.
 */
#include "runtime/dotenv.h"

#include <cerrno>
#include <cstdlib>

#include "core/files.h"

namespace zederez::runtime {

namespace {

constexpr size_t kMaxConfiguration = 1 << 20;

bool isKeyChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '.' || c == '-';
}

// Counting "\r" as blank lets files with CRLF line ends parse like others. A newline is not blank,
// because it ends an entry.
bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

core::Error lineError(int line, std::string_view what) {
  return core::Error::New("line " + std::to_string(line) + ": " + std::string(what));
}

// A single-use cursor over the text: pos_ only moves forward, and s_ is a view, so the text must
// outlive the parser. peek and advance do no bounds check; callers test atEnd first.
class Parser {
 public:
  explicit Parser(std::string_view text) : s_(text) {}

  core::Result<std::map<std::string, std::string>> parse() {
    std::map<std::string, std::string> vars;
    while (!atEnd()) {
      skipBlanks();
      if (atEnd()) break;
      if (peek() == '\n') {
        advance();
        continue;
      }
      if (peek() == '#') {
        skipLine();
        continue;
      }
      // Kept because a quoted value may span lines, and its error should name the line where the
      // entry began.
      const int keyLine = line_;
      std::string key = readKey();
      // The word is a prefix only when a blank follows, so "export=1" defines a variable named
      // export.
      if (key == "export" && !atEnd() && isBlank(peek())) {
        skipBlanks();
        key = readKey();
      }
      if (key.empty()) return lineError(keyLine, "expected a variable name");
      skipBlanks();
      if (atEnd() || peek() != '=') return lineError(keyLine, "expected \"=\" after the name");
      advance();
      // Stops at a newline, so "KEY=" at the end of a line gives an empty value instead of reading
      // the next line.
      skipBlanks();
      std::string value;
      if (!atEnd() && (peek() == '"' || peek() == '\'')) {
        auto quoted = readQuoted(keyLine);
        if (!quoted.ok()) return quoted.error();
        value = std::move(*quoted);
        skipBlanks();
        if (!atEnd() && peek() == '#') skipLine();
        // The newline itself is left for the main loop, which skips it as a blank line.
        if (!atEnd() && peek() != '\n') return lineError(line_, "unexpected text after the value");
      } else {
        value = readBare();
      }
      vars[std::move(key)] = std::move(value);
    }
    return vars;
  }

 private:
  bool atEnd() const { return pos_ >= s_.size(); }
  char peek() const { return s_[pos_]; }
  void advance() {
    // Lines are counted here alone, so every move through the text must go through advance.
    if (s_[pos_] == '\n') line_++;
    pos_++;
  }
  void skipBlanks() {
    while (!atEnd() && isBlank(peek())) advance();
  }
  void skipLine() {
    while (!atEnd() && peek() != '\n') advance();
  }
  std::string readKey() {
    std::string key;
    while (!atEnd() && isKeyChar(peek())) {
      key += peek();
      advance();
    }
    return key;
  }
  // Up to the end of the line or a " #" comment, surrounding blanks dropped.
  std::string readBare() {
    std::string value;
    while (!atEnd() && peek() != '\n') {
      // A "#" starts a comment only at the start of the value or after a blank: "a#b" stays whole,
      // while "a #b" gives "a".
      if (peek() == '#' && (value.empty() || isBlank(value.back()))) {
        skipLine();
        break;
      }
      value += peek();
      advance();
    }
    while (!value.empty() && isBlank(value.back())) value.pop_back();
    return value;
  }
  core::Result<std::string> readQuoted(int keyLine) {
    const char quote = peek();
    advance();
    std::string value;
    while (!atEnd()) {
      char c = peek();
      // Stepping past the character before testing it leaves the cursor behind the closing quote
      // on return.
      advance();
      if (c == quote) return value;
      // Single-quoted text skips this branch, so its backslashes stay as they are.
      if (quote == '"' && c == '\\' && !atEnd()) {
        char e = peek();
        advance();
        switch (e) {
          case 'n':
            value += '\n';
            break;
          case 'r':
            value += '\r';
            break;
          case 't':
            value += '\t';
            break;
          case '"':
          case '\\':
          case '$':
            value += e;
            break;
          default:
            // An unknown escape keeps its backslash: \d stays as two characters.
            value += '\\';
            value += e;
        }
        continue;
      }
      value += c;
    }
    return lineError(keyLine, "unterminated quoted value");
  }

  std::string_view s_;
  size_t pos_ = 0;
  int line_ = 1;
};

}  // namespace

core::Result<std::map<std::string, std::string>> parseDotenv(std::string_view text) {
  return Parser(text).parse();
}

core::Result<std::map<std::string, std::string>> readConfiguration(const std::string& path) {
  auto text = core::readFile(path, kMaxConfiguration);
  if (!text.ok()) return core::wrap(text.error(), "read configuration: %w");
  auto vars = parseDotenv(*text);
  if (!vars.ok())
    return core::wrap(core::pathError("parse", path, vars.error()), "read configuration: %w");
  return vars;
}

core::Error loadConfiguration(const std::string& path) {
  auto vars = ZTRY(readConfiguration(path));
  for (const auto& [key, value] : vars) {
    // With overwrite 0, setenv succeeds without changing a variable that exists, even an empty
    // one. If a call fails, the variables set before it remain.
    if (::setenv(key.c_str(), value.c_str(), /*overwrite=*/0) != 0) {
      return core::wrap(core::sysError("setenv", errno), "read configuration: %w");
    }
  }
  return {};
}

}  // namespace zederez::runtime

// Checks the shape of one line of the Zederez's logs without trusting the code that writes them.
#pragma once

#include <string>

namespace zederez::test {

// True when `line` is "YYYY/MM/DD HH:MM:SS " + text + "\n".
inline bool isLogLine(const std::string& line, const std::string& text) {
  const std::string shape = "dddd/dd/dd dd:dd:dd ";
  if (line.size() != shape.size() + text.size() + 1 || line.back() != '\n') return false;
  for (size_t i = 0; i < shape.size(); i++) {
    bool digit = line[i] >= '0' && line[i] <= '9';
    if (shape[i] == 'd' ? !digit : line[i] != shape[i]) return false;
  }
  return line.compare(shape.size(), text.size(), text) == 0;
}

}  // namespace zederez::test

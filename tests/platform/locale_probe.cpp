// locale-probe: prints the process locale, then sets LANGUAGE to its argument and prints the
// locale again, one a line. The locale test starts it with environments of its own choosing.
#include <cstdlib>
#include <iostream>

#include "platform/locale.h"

int main(int argc, char** argv) {
  std::cout << zederez::platform::zederezLocale() << "\n";
  ::setenv("LANGUAGE", argc > 1 ? argv[1] : "", 1);
  std::cout << zederez::platform::zederezLocale() << "\n";
  return 0;
}

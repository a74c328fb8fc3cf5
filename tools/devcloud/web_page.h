// The workspace page of devcloud: plain HTML, JavaScript and CSS from tools/devcloud/web/, built
// into the program (no build step for the page itself, nothing loaded from elsewhere).
#pragma once

#include <string_view>
#include <vector>

namespace zederez::devcloud {

struct WebFile {
  std::string_view path;
  std::string_view contentType;
  std::string_view body;
};

const std::vector<WebFile>& webFiles();

}  // namespace zederez::devcloud

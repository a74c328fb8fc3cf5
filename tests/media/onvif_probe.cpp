// onvif-probe: runs WS-Discovery once and prints the cameras found as a JSON array
// ([{"name":…,"address":…,"url":…}], "url" omitted when empty). Tests run it inside a network
// namespace of their own, so the probes never reach the machine's real interfaces.
#include <iostream>
#include <nlohmann/json.hpp>

#include "core/context.h"
#include "diagnostics/flag_env.h"
#include "media/discovery.h"

int main() {
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  zederez::media::DiscoverOptions options;
  options.mock = zederez::diagnostics::flagEnv("CAMERAS_MOCK");
  for (const auto& d : zederez::media::discover(zederez::core::Context::background(), options)) {
    nlohmann::ordered_json e = {{"name", d.Name}, {"address", d.Address}};
    if (!d.URL.empty()) e["url"] = d.URL;
    out.push_back(e);
  }
  std::cout << out.dump() << "\n";
  return 0;
}

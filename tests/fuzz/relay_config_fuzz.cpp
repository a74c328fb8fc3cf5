// The relay's configuration text and the address forms inside it: any text parses to a
// configuration or an error; accepted paths satisfy the path rules.
#include "fuzz_util.h"
#include "relay/config.h"

using namespace zederez;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in = fuzz::text(data, size);
  auto cidr = relay::parseCidr(in);
  if (cidr) {
    FUZZ_CHECK(cidr->prefix >= 0 && cidr->prefix <= 128);
    (void)relay::cidrContains(*cidr, "10.1.2.3");
    (void)relay::cidrContains(*cidr, "fd00::7");
  }
  (void)relay::parseEndpoint(in);
  (void)relay::validPathName(in);
  auto config = relay::parseConfig(in);
  if (config.ok()) {
    for (const auto& [name, conf] : config->paths) FUZZ_CHECK(relay::validPathName(name));
  }
  return 0;
}

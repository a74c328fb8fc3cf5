// Camera source strings from the workspace: any text parses to a source or an error; a network
// address normalises to a text that parses again to itself.
#include "fuzz_util.h"
#include "media/input_source.h"

using namespace zederez;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in = fuzz::text(data, size);
  auto source = media::parseInputSource(in);
  if (source.ok()) {
    (void)(*source)->Hardware();
    (void)(*source)->Prefilter();
    (void)(*source)->RelayConfig();
  }
  auto url = media::parseUrl(in);
  if (url.ok()) {
    (void)url->textWithoutUser();
    (void)url->hostPort();
    (void)url->requestURI();
    (void)media::parseUrl(url->text());
  }
  auto network = media::parseNetworkSource(in);
  if (network.ok()) {
    (void)network->address();
    (void)network->tlsConfig();
    std::string normal = network->String();
    auto again = media::validateNetworkSource(normal);
    FUZZ_CHECK(again.ok());
    FUZZ_CHECK(*again == normal);
  }
  return 0;
}

// Camera source strings from the workspace: any text parses to a source or an error; a network
// address normalises to a text that parses again to itself, and the relay reads an RTSP
// address it accepts as naming the same host and port.
#include <charconv>

#include "fuzz_util.h"
#include "media/input_source.h"
#include "relay/url.h"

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
    // The relay pulls an RTSP camera from this text; when it reads it (it is stricter about
    // spaces and escapes), it must name the same host and port.
    if (!network->http()) {
      auto relayUrl = relay::parseUrl(network->u.text());
      if (relayUrl.ok()) {
        FUZZ_CHECK(relayUrl->host == network->u.host);
        const std::string& port = network->u.port;  // digits as written ("09" is 9)
        unsigned number = 0;
        std::from_chars(port.data(), port.data() + port.size(), number);
        FUZZ_CHECK(port.empty() || relayUrl->port == number);
      }
    }
    std::string normal = network->String();
    auto again = media::validateNetworkSource(normal);
    FUZZ_CHECK(again.ok());
    FUZZ_CHECK(*again == normal);
  }
  return 0;
}

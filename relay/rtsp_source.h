// Pulling a camera (or another relay) over RTSP/RTSPS with TCP-interleaved transport, answering
// Basic or Digest challenges with the URL's user information, and feeding the hub. RTSPS checks
// the camera's leaf certificate against the pin, or without one against the system roots and
// the host name. After a failure it reconnects with a doubling back-off (1 s to 30 s).
#pragma once

#include <memory>
#include <string>

#include "relay/hub.h"

namespace boost::asio {
class io_context;
}

namespace zederez::relay {

std::unique_ptr<Source> makeRtspSource(boost::asio::io_context& io, const std::string& path,
                                       const PathConf& conf, SourceEvents events);

// True when the SHA-256 of `der` in hex equals `pin` (letter case ignored).
bool fingerprintMatches(std::string_view der, std::string_view pin);

}  // namespace zederez::relay

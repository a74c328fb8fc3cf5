// libFuzzer target for the relay's parsers of outside input: RTSP byte streams, session
// descriptions, camera and request addresses, credentials and control API bodies. The first byte
// picks the parser. Built with clang only (see CMakeLists.txt).
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "relay/api_server.h"
#include "relay/auth.h"
#include "relay/hub.h"
#include "relay/rtsp_message.h"
#include "relay/sdp.h"
#include "relay/url.h"

using namespace zederez::relay;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view in(reinterpret_cast<const char*>(data + 1), size - 1);
  switch (data[0] % 5) {
    case 0: {
      // The byte stream in uneven pieces, as sockets deliver it.
      RtspParser p;
      size_t step = 1 + (data[0] >> 3);
      for (size_t i = 0; i < in.size(); i += step) {
        p.feed(in.substr(i, step));
        for (auto k = p.next(); k != RtspParser::Kind::NeedMore; k = p.next()) {
          if (k == RtspParser::Kind::Error) return 0;
          if (k == RtspParser::Kind::Message) (void)p.message().header("CSeq");
        }
      }
      break;
    }
    case 1: {
      auto sdp = parseSdp(in);
      if (sdp.ok()) {
        std::string served = serveSdp(*sdp);
        for (const auto& c : sdp->controls) (void)resolveControl("rtsp://h:1/p/", c);
        if (!parseSdp(served).ok()) __builtin_trap();  // what we serve must parse again
      }
      break;
    }
    case 2: {
      auto url = parseUrl(in);
      if (url.ok()) (void)parseUrl(url->withoutUserInfo());
      (void)splitTarget(in);
      break;
    }
    case 3: {
      static const Authenticator auth({User{"u", "p", {}, {{Action::Read, ""}}}});
      (void)auth.allow({"DESCRIBE", "rtsp://h/cam", in}, "nonce", "127.0.0.1", Action::Read, "cam");
      (void)answerChallenge({std::string(in)}, "u", "p", "DESCRIBE", "rtsp://h/cam", 1);
      break;
    }
    case 4: {
      Hub hub([](const std::string&, const PathConf&, SourceEvents) {
        return std::make_unique<Source>();
      });
      (void)handleApi(hub, "POST", "/v3/config/paths/add/cam", in);
      (void)handleApi(hub, "GET", std::string("/v3/config/paths/get/") + std::string(in), "");
      break;
    }
  }
  return 0;
}

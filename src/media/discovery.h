// WS-Discovery of ONVIF cameras: one probe per local IPv4 address, multicast to
// 239.255.255.250:3702 out of that address's interface only, and the answers read for a short
// window.
//
//   for (const media::Discovered& cam : media::discover(ctx)) show(cam.Name, cam.Address);
//
// Calls run on the caller's task; nothing is shared between calls.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"

namespace zederez::media {

// One camera found (JSON keys "name", "address", "url").
struct Discovered {
  std::string Name;     // from the camera's scopes, "ONVIF camera" when it names none
  std::string Address;  // one ONVIF service address (http or https) it announced
  std::string URL;      // a ready source; only the synthetic test camera has one
  bool operator==(const Discovered&) const = default;
};

// One local IPv4 address to probe from, with its interface.
struct ProbeInterface {
  std::string name;     // interface name ("eth0")
  unsigned index = 0;   // interface index; 0 when unknown (the address alone selects it)
  std::string address;  // dotted IPv4
};

// The IPv4 addresses of every interface that is up and not a loopback, interfaces in the system's
// order (by index), each interface's addresses in the order listed. Empty when unreadable.
std::vector<ProbeInterface> systemProbeInterfaces();

struct DiscoverOptions {
  // The addresses to probe from; null lists the system's (systemProbeInterfaces).
  std::function<std::vector<ProbeInterface>()> interfaces{};
  // Where each probe goes. Tests point this at a loopback responder.
  std::string group = "239.255.255.250";
  uint16_t port = 3702;
  // How long answers are read after each probe (real time, like a socket deadline).
  std::chrono::milliseconds window{1200};
  // CAMERAS_MOCK: only the synthetic camera is listed and nothing is sent.
  bool mock = false;
};

// Probes every address in turn (one UUID for the whole call) and returns the cameras in the
// order found, one entry per service address (at most 256); an address whose host is a literal
// that the camera destination guard refuses (loopback, link-local, multicast, this computer's
// own) is left out. With `mock`, only the
// synthetic camera ("Studio · synthetic RTSP", "127.0.0.1", "mock://studio") and nothing is
// sent. Never fails: unusable interfaces or sockets are skipped. Returns early, with what it has,
// when `ctx` ends.
std::vector<Discovered> discover(const core::Context& ctx);
std::vector<Discovered> discover(const core::Context& ctx, const DiscoverOptions& options);

// The probe datagram for MessageID "uuid:" + `uuid`.
std::string probeMessage(std::string_view uuid);

// The cameras one ProbeMatches answer announces: one entry per http(s) entry of the last
// XAddrs, named from the last Scopes. Malformed (or DOCTYPE-bearing) XML gives none.
std::vector<Discovered> parseDiscovery(std::string_view reply);

}  // namespace zederez::media

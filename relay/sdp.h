// Session descriptions: split into the session part and one section per media, so the relay can
// serve a publisher's or camera's description with its own track controls.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace zederez::relay {

struct Sdp {
  std::vector<std::string> session;             // lines before the first m=, without a=control
  std::vector<std::vector<std::string>> media;  // each section's lines, m= first, no a=control
  std::vector<std::string> controls;            // each section's a=control value ("" when none)
  std::string sessionControl;                   // the session-level a=control value
};

// Parses a description of at most 64 KiB and 64 media sections; it must start with "v=0" and
// have at least one "m=" line.
core::Result<Sdp> parseSdp(std::string_view text);

// The description as the relay serves it: session-level "a=control:*" and "trackID=N" per media.
std::string serveSdp(const Sdp& sdp);

// The absolute address of a media control, resolved against `base` (Content-Base or the request
// address): absolute controls stay as they are, "*" or empty means the base itself.
std::string resolveControl(std::string_view base, std::string_view control);

}  // namespace zederez::relay

// ONVIF: the RTSP address of a camera's media profile, asked over SOAP with a WS-Security
// UsernameToken.
//
//   auto rtsp = ZTRY(media::resolveONVIFProfile(ctx, "http://10.0.0.7/onvif/device_service",
//                                               user, password, "efficient"));
//   // rtsp carries no credentials; the caller inserts them.
//
// Replies are untrusted: at most 2 MiB, read with a DTD-free XML reader (no DOCTYPE, no entity
// definitions, bounded nesting). A look-up of the first element of a kind reads a malformed reply
// only up to its first XML error; an element not complete by then is "not found".
#pragma once

#include <string>
#include <string_view>

#include "core/context.h"
#include "core/result.h"

namespace zederez::media {

extern const core::Error kONVIFServiceAddress;  // "invalid ONVIF service address"
extern const core::Error kONVIFUnreachable;     // "ONVIF service unreachable"
extern const core::Error kONVIFRedirect;        // "camera redirects are not followed"
// Base of "ONVIF authentication or service failed (<status>); try manual RTSP" (the status
// rides in an ONVIFStatus detail).
extern const core::Error kONVIFServiceFailed;
extern const core::Error kONVIFRejected;    // "ONVIF request rejected; check credentials ..."
extern const core::Error kONVIFMediaHost;   // "camera did not return a media service on the ..."
extern const core::Error kONVIFNoProfile;   // "no ONVIF media profile found"
extern const core::Error kONVIFStreamHost;  // "camera returned an RTSP host different from ..."

struct ONVIFStatus {
  int status = 0;
};

// Largest SOAP answer read (2 MiB); a longer one is refused.
inline constexpr size_t kSOAPAnswerLimit = 2u << 20;

// The RTSP address (without credentials) of the camera's profile: "efficient" picks the cheapest
// adequate profile, anything else the first. The media service and the stream must be on the
// service address's host. Errors: the sentinels above, soap's errors, the RTSP address errors.
core::Result<std::string> resolveONVIFProfile(const core::Context& ctx,
                                              const std::string& serviceAddress,
                                              const std::string& user, const std::string& password,
                                              const std::string& choice);

// POSTs `body` in a SOAP 1.2 envelope (with a UsernameToken digest when `user` is not empty) to
// `endpoint`, 8 seconds at most, redirects refused, every address dialled through the camera
// destination guard (guardSockaddr). Returns the answer bytes, or
// runtime::kCameraDestinationBlocked, kONVIFUnreachable (no answer), kONVIFRedirect,
// kONVIFServiceFailed (status 300 or more), kONVIFRejected (a SOAP fault), core::kHttpBodyTooLarge
// (over 2 MiB), the context's error.
core::Result<std::string> soap(const core::Context& ctx, const std::string& endpoint,
                               const std::string& user, const std::string& password,
                               const std::string& action, const std::string& body);

// The envelope soap sends, for a given nonce (raw bytes) and Created time text.
std::string soapEnvelope(const std::string& user, const std::string& password,
                         const std::string& body, std::string_view nonce, std::string_view created);
// Base64(SHA-1(nonce ‖ created ‖ password)): the UsernameToken password digest.
std::string passwordDigest(std::string_view nonce, std::string_view created,
                           std::string_view password);

// The first XAddr inside a Media element of a GetCapabilities answer; "" when none.
std::string mediaAddress(std::string_view answer);
// The token of the first Profiles element of a GetProfiles answer; "" when none.
std::string firstProfile(std::string_view answer);
// The token of the lightest profile of the first profile's source and codec that is still at
// least 1280×720 at 5 frames per second, else the first profile's; "" when there is none.
std::string efficientProfile(std::string_view answer);
// The first Uri of a GetStreamUri answer; "" when none.
std::string streamURI(std::string_view answer);
// `text` with the XML special characters (and tab, line feed, carriage return) escaped; invalid
// UTF-8 and characters XML cannot carry become U+FFFD.
std::string xmlText(std::string_view text);

}  // namespace zederez::media

/*
 * Defines the shared error sentinels and reduces an error to a fixed code. diagnosticCode() tries
 * the sentinel table first, then broader kinds of error, then a catch-all.
 */
#include "diagnostics/diagnostics.h"

#include <utility>

#include "core/error.h"

namespace zederez::diagnostics {

using core::Error;

const Error kCameraCertificateChanged = Error::New(
    "Camera certificate changed since it was connected. Save the camera connection again if you "
    "replaced it.");
const Error kCameraCertificateUntrusted = Error::New(
    "Camera certificate is not trusted. Save the camera connection again to trust its current "
    "certificate.");
const Error kCameraDestinationBlocked =
    Error::New("HTTP camera addresses cannot point at this computer or a link-local address.");
const Error kCameraRedirect =
    Error::New("Camera address redirects elsewhere. Enter the final stream address.");
const Error kCameraNotMJPEG = Error::New("This address is not a multipart MJPEG stream.");
const Error kCameraCredentials = Error::New("Camera rejected the username or password.");
const Error kCameraUnavailable =
    Error::New("Camera image unavailable. Check the connection and try again.");
const Error kCameraAddress = Error::New("Check the camera address and try again.");
const Error kLocalCameraUnavailable = Error::New(
    "Zederez camera unavailable. Connect it, allow camera access and close other camera apps.");
const Error kCorruptProtectedData = Error::New("corrupt protected data");
const Error kZederezRemoved = Error::New("zederez removed from its workspace");
const Error kPairingAgain = Error::New("zederez credential forgotten; pairing again");

std::string diagnosticCode(const Error& err) {
  if (err.ok()) return "";
  // Holds addresses, so an error is matched against the shared sentinels themselves. Specific
  // causes stand before cancellation and deadline: an error matching both kCameraUnavailable and
  // kDeadlineExceeded gives "camera_unavailable".
  static const std::pair<const Error*, const char*> kTable[] = {
      {&kCameraCertificateChanged, "camera_certificate_changed"},
      {&kCameraCertificateUntrusted, "camera_certificate_untrusted"},
      {&kCameraDestinationBlocked, "camera_destination_blocked"},
      {&kCameraRedirect, "camera_redirect"},
      {&kCameraNotMJPEG, "camera_not_mjpeg"},
      {&kCameraCredentials, "camera_credentials"},
      {&kCameraUnavailable, "camera_unavailable"},
      {&kCameraAddress, "camera_address"},
      {&kLocalCameraUnavailable, "local_camera_unavailable"},
      {&kCorruptProtectedData, "local_storage"},
      {&kZederezRemoved, "zederez_removed"},
      {&kPairingAgain, "pairing_again"},
      {&core::kCancelled, "command_cancelled"},
      {&core::kDeadlineExceeded, "connection_timeout"},
  };
  for (const auto& [sentinel, code] : kTable) {
    if (core::is(err, *sentinel)) return code;
  }
  // Tested after the table, so a path error that also matches a sentinel keeps the more precise
  // code. A plain failure to open a file gives "local_storage", and its path stays out of the
  // result.
  if (core::as<core::PathError>(err) != nullptr) return "local_storage";
  // Catches time-outs that do not match kDeadlineExceeded. A path error that is also a time-out
  // has already returned "local_storage".
  if (core::isTimeout(err)) return "connection_timeout";
  // Unrecognised errors share one code, so their text is never passed on.
  return "zederez_internal";
}

const char* buildPlatform() {
#if defined(__APPLE__)
  constexpr const char* os = "darwin";
#else
  constexpr const char* os = "linux";
#endif
#if defined(__x86_64__)
  constexpr const char* arch = "amd64";
#elif defined(__aarch64__)
  constexpr const char* arch = "arm64";
#else
  constexpr const char* arch = "unknown";
#endif
  // Static because the caller receives a pointer into this string, which must outlive the call.
  static const std::string platform = std::string(os) + "/" + arch;
  return platform.c_str();
}

}  // namespace zederez::diagnostics

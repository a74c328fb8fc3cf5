// Diagnostic codes: every error that leaves a component is reduced to a short, stable code, so no
// raw error text (which may hold addresses, user names or paths) goes out.
//
// The fixed errors the table names are defined here, beside the table, so every subsystem that
// raises one and every reporter that reduces one share the same sentinel:
//
//   return core::wrap(diagnostics::kCameraCredentials, "open stream: %w");
//   diagnostics::diagnosticCode(err);  // "camera_credentials"
#pragma once

#include <string>

#include "core/error.h"

namespace zederez::diagnostics {

extern const core::Error kCameraCertificateChanged;
extern const core::Error kCameraCertificateUntrusted;
extern const core::Error kCameraDestinationBlocked;
extern const core::Error kCameraRedirect;
extern const core::Error kCameraNotMJPEG;
extern const core::Error kCameraCredentials;
extern const core::Error kCameraUnavailable;
extern const core::Error kCameraAddress;
extern const core::Error kLocalCameraUnavailable;
extern const core::Error kCorruptProtectedData;  // "corrupt protected data"
extern const core::Error kZederezRemoved;        // "zederez removed from its workspace"
extern const core::Error kPairingAgain;          // "zederez credential forgotten; pairing again"

// The code of `err` by the table, first match wins; "" for an ok error.
std::string diagnosticCode(const core::Error& err);

// Version and platform reported with diagnostics and status.
inline constexpr const char* kVersion = "3.3.16";
const char* buildPlatform();  // "linux/amd64" on this build target

}  // namespace zederez::diagnostics

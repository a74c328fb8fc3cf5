#include "diagnostics/diagnostics.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

namespace zederez::diagnostics {
namespace {

core::Error wrap3(const core::Error& e) {
  return core::wrap(core::wrap(core::wrap(e, "one: %w"), "two: %w"), "three: %w");
}

TEST(DiagnosticCode, EverySentinelSurvivesWrapping) {
  const std::vector<std::pair<const core::Error*, std::string>> cases = {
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
  for (const auto& [sentinel, code] : cases) {
    EXPECT_EQ(diagnosticCode(*sentinel), code) << code;
    EXPECT_EQ(diagnosticCode(wrap3(*sentinel)), code) << code;
  }
}

TEST(DiagnosticCode, OrderOfTheTable) {
  struct Case {
    const char* name;
    core::Error err;
    const char* code;
  };
  const std::vector<Case> cases = {
      {"ok", {}, ""},
      {"anything else", core::Error::New("boom"), "zederez_internal"},
      // Identity, not text: a look-alike is not the sentinel.
      {"same text, other error", core::Error::New("corrupt protected data"), "zederez_internal"},
      {"path error", core::pathError("open", "/x/credentials.bin", ENOENT), "local_storage"},
      {"wrapped path error", wrap3(core::pathError("rename", "/x/a", EACCES)), "local_storage"},
      {"network time-out", core::timeoutError("operation timed out"), "connection_timeout"},
      // Corrupt data wins over cancellation, deadline, path and time-out further out.
      {"corrupt inside a time-out",
       core::Error::withDetail("timed out", core::Timeout{},
                               core::wrap(kCorruptProtectedData, "context canceled: %w")),
       "local_storage"},
      {"corrupt inside a path error",
       core::pathError("read", "/x/journal", core::wrap(kCorruptProtectedData, "decode: %w")),
       "local_storage"},
      {"removed inside a path error", core::pathError("read", "/x", kZederezRemoved),
       "zederez_removed"},
      {"camera inside a time-out",
       core::Error::withDetail("timed out", core::Timeout{}, wrap3(kCameraAddress)),
       "camera_address"},
      // Cancellation and deadline come before path errors and time-outs.
      {"cancel inside a path error", core::pathError("write", "/x", core::kCancelled),
       "command_cancelled"},
      {"deadline inside a path error", core::pathError("write", "/x", core::kDeadlineExceeded),
       "connection_timeout"},
      {"cancel inside a time-out",
       core::Error::withDetail("timed out", core::Timeout{}, wrap3(core::kCancelled)),
       "command_cancelled"},
      // A path error comes before a network time-out.
      {"path error inside a time-out",
       core::Error::withDetail("timed out", core::Timeout{}, core::pathError("open", "/x", EIO)),
       "local_storage"},
  };
  for (const Case& c : cases) EXPECT_EQ(diagnosticCode(c.err), c.code) << c.name;
}

TEST(Diagnostics, PlatformIsTheBuildTarget) {
#if defined(__linux__) && defined(__x86_64__)
  EXPECT_STREQ(buildPlatform(), "linux/amd64");
#endif
  EXPECT_STREQ(kVersion, "3.3.16");
}

}  // namespace
}  // namespace zederez::diagnostics

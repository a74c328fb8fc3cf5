// Diagnostic records for the workspace: at most one per stage and code every 5 minutes, sent one
// per flush once the Zederez holds a credential.
//
//   diagnostics::diagnosticReporter reporter(cloud, clock);
//   reporter.record("runtime", err);  // queued as {"code":"camera_address","stage":"runtime",...}
//   reporter.flush(ctx);              // after every accepted sync
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "core/clock.h"
#include "core/context.h"
#include "core/error.h"
#include "core/thread_annotations.h"

namespace zederez::diagnostics {

// Body of `device/diagnostics`.
struct Diagnostic {
  std::string code;
  std::string stage;  // "command", "runtime" or "startup"
  std::string version;
  std::string platform;

  bool operator==(const Diagnostic&) const = default;
};

// {"code":…,"stage":…,"version":…,"platform":…}, compact, in that order.
std::string diagnosticJSON(const Diagnostic& d);

// Where records go: the workspace client implements it.
class DiagnosticPoster {
 public:
  virtual ~DiagnosticPoster() = default;
  // True when the vault holds a credential.
  virtual bool paired() = 0;
  // Posts one record to `device/diagnostics`; `ctx` carries the call's time-out.
  virtual core::Error postDiagnostic(const core::Context& ctx, const Diagnostic& d) = 0;
};

class diagnosticReporter {
 public:
  static constexpr std::chrono::seconds kResendAfter{300};
  static constexpr std::chrono::seconds kPostTimeout{5};

  // `poster` and `clock` must outlive the reporter.
  diagnosticReporter(DiagnosticPoster& poster, core::Clock& clock);

  // Queues the record of `err` for `stage`. Ignores ok errors, cancellations, stages other than
  // "command", "runtime" and "startup", and keys sent within the last 300 seconds.
  void record(std::string_view stage, const core::Error& err);

  // When paired, posts one pending record (5-second time-out); on success it leaves `pending`
  // and its send time is noted. Returns the post's error (ok when nothing was due or sent).
  core::Error flush(const core::Context& ctx);

  size_t pendingCount() const;

 private:
  DiagnosticPoster& poster_;
  core::Clock& clock_;
  mutable core::Mutex mu_;
  std::map<std::string, Diagnostic> pending_ ZEDEREZ_GUARDED_BY(mu_);  // key stage + ":" + code
  std::map<std::string, core::Instant> last_ ZEDEREZ_GUARDED_BY(mu_);  // time of the last send
};

}  // namespace zederez::diagnostics

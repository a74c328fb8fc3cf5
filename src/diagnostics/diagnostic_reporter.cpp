/*
 * Holds failures until they can be delivered. record() files one under stage and code, and flush()
 * copies the first waiting record, posts it with the mutex released, and only after success drops
 * it and stamps its send time. Both maps share that mutex, so the two calls may come from
 * different threads.
 */
#include "diagnostics/diagnostic_reporter.h"

#include <nlohmann/json.hpp>

#include "core/json.h"
#include "core/thread_annotations.h"
#include "diagnostics/diagnostics.h"

namespace zederez::diagnostics {

std::string diagnosticJSON(const Diagnostic& d) {
  nlohmann::ordered_json j;
  j["code"] = d.code;
  j["stage"] = d.stage;
  j["version"] = d.version;
  j["platform"] = d.platform;
  return core::dumpJSON(j);
}

diagnosticReporter::diagnosticReporter(DiagnosticPoster& poster, core::Clock& clock)
    : poster_(poster), clock_(clock) {}

void diagnosticReporter::record(std::string_view stage, const core::Error& err) {
  if (err.ok() || core::is(err, core::kCancelled)) return;
  if (stage != "command" && stage != "runtime" && stage != "startup") return;
  Diagnostic d{diagnosticCode(err), std::string(stage), kVersion, buildPlatform()};
  std::string key = d.stage + ":" + d.code;
  core::MutexLock lock(mu_);
  if (auto it = last_.find(key);
      it != last_.end() && clock_.steadyNow() - it->second < kResendAfter) {
    return;
  }
  // A repeat of a waiting key replaces it, so the map cannot grow with the number of failures.
  pending_[key] = std::move(d);
}

core::Error diagnosticReporter::flush(const core::Context& ctx) {
  if (!poster_.paired()) return {};
  std::string key;
  Diagnostic d;
  {
    core::MutexLock lock(mu_);
    if (pending_.empty()) return {};
    key = pending_.begin()->first;
    d = pending_.begin()->second;
  }
  // No lock while posting: record() from the command runner must not wait on the network.
  auto [callCtx, cancel] = core::withTimeout(ctx, kPostTimeout);
  core::Error err = poster_.postDiagnostic(callCtx, d);
  // A failed post leaves the record waiting and unstamped, so a later flush can send it again.
  if (!err.ok()) return err;
  core::MutexLock lock(mu_);
  pending_.erase(key);
  last_[key] = clock_.steadyNow();
  return {};
}

size_t diagnosticReporter::pendingCount() const {
  core::MutexLock lock(mu_);
  return pending_.size();
}

}  // namespace zederez::diagnostics

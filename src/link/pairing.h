// Pairing by device code, and what to do when the workspace later refuses the credential.
//
//   link::PairingOptions opt{.hook = [&](const std::string& url) { model.pair(url); }};
//   ZCHECK(link::pair(ctx, *vault, cloud, dataDir, opt));   // ok also when cancelled
//   if (vault->credential().empty()) return {};             // cancelled
#pragma once

#include <cstdio>
#include <functional>
#include <optional>
#include <string>

#include "core/clock.h"
#include "core/context.h"
#include "core/error.h"
#include "core/thread_annotations.h"

namespace zederez::link {

class Cloud;
class Vault;

inline constexpr const char* kPairingFile = "pairing.json";
inline constexpr core::Duration kPairPollInterval = std::chrono::seconds(2);

struct PairingOptions {
  // The computer's name sent with the request; the host name when unset.
  std::optional<std::string> name;
  // Called once per issued code with the verification address (the desktop's pairing hook).
  std::function<void(const std::string& url)> hook;
  // Clears every camera's watcher data before a code is requested; its error ends pairing.
  std::function<core::Error()> clearWatcherBuffer;
  // Where the pairing text is printed (standard output when null).
  std::FILE* out = nullptr;
};

// Requests a code, prints it, writes `pairing.json` (0600) and polls every 2 seconds until the
// workspace confirms it; then stores id and credential in the vault, saves it and removes
// `pairing.json`. Returns ok with a credential in the vault, ok without one when `ctx` ended
// (`pairing.json` stays), or the error that ended pairing.
core::Error pair(const core::Context& ctx, Vault& vault, Cloud& cloud, const std::string& dataDir,
                 const PairingOptions& options = {});

// The computer's host name ("" when it cannot be read).
std::string hostName();

inline constexpr const char* kRefusalsFile = "refusals.json";

// The series of refused credentials (process-wide through `zederezRefused`; tests make their own).
// Bound to a data directory, the series is kept in its `refusals.json` (0600) as well, so that it
// survives the process: a service that exits after each refusal still forgets a revoked credential.
class RefusalCounter {
 public:
  static constexpr int kForgetAfterCount = 3;
  static constexpr core::Duration kForgetAfter = std::chrono::seconds(90);

  // Keeps the series in `dataDir`/refusals.json from now on, and takes up the series found there
  // when this counter has none (an unreadable file counts as none and is removed).
  void persistIn(const std::string& dataDir);
  // Counts one refusal at `now` (wall time, which also holds across processes). From the third
  // refusal on, once 90 seconds have passed since the first, forgets credential, id and staged
  // camera sources, saves the vault and returns diagnostics::kPairingAgain (or the save's error);
  // otherwise diagnostics::kZederezRemoved. A clock set back before the first refusal restarts the
  // 90 seconds from `now`.
  core::Error refused(Vault& vault, core::WallTime now);
  // A successful sync (or a new pairing) starts a new series; the file goes.
  void reset();

 private:
  void saveLocked() ZEDEREZ_REQUIRES(mu_);

  core::Mutex mu_;
  std::optional<core::WallTime> first_ ZEDEREZ_GUARDED_BY(mu_);
  int count_ ZEDEREZ_GUARDED_BY(mu_) = 0;
  std::string file_ ZEDEREZ_GUARDED_BY(mu_);  // "" when not persisted
};

RefusalCounter& processRefusals();
inline core::Error zederezRefused(Vault& vault, core::WallTime now) {
  return processRefusals().refused(vault, now);
}

struct RetryState {
  std::string text;
  core::Duration wait{0};
};
// What the desktop shows after a failed attempt, and how long it waits before the next.
RetryState zederezRetryState(const core::Error& err);

}  // namespace zederez::link

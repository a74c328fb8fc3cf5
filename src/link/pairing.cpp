/*
 * Obtains a workspace credential by device code and gives it up again once the workspace has
 * refused it for long enough. `pair` asks for a code, shows it, polls for the confirmation and
 * stores the result in the vault. RefusalCounter holds the first refusal's time and a count under
 * one mutex, and mirrors them to a file once it is bound to a directory. The error it returns for
 * a refusal is what `zederezRetryState` turns into a text and a wait.
 */
#include "link/pairing.h"

#include <unistd.h>

#include <climits>
#include <nlohmann/json.hpp>

#include "core/files.h"
#include "core/json.h"
#include "core/thread_annotations.h"
#include "diagnostics/diagnostics.h"
#include "link/cloud.h"
#include "link/vault.h"

namespace zederez::link {

std::string hostName() {
  // The buffer is zeroed and its last byte is never offered to gethostname, so the name is
  // terminated even if the call fills all it was given.
  char buf[HOST_NAME_MAX + 1] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return "";
  return buf;
}

core::Error pair(const core::Context& ctx, Vault& vault, Cloud& cloud, const std::string& dataDir,
                 const PairingOptions& options) {
  if (options.clearWatcherBuffer) ZCHECK(options.clearWatcherBuffer());
  const std::string publicKey = ZTRY(vault.PublicKey());
  auto reply = cloud.pair(ctx, options.name ? *options.name : hostName(), publicKey);
  // An ended context counts as cancellation and gives ok, whatever error the request itself
  // returned; the poll below does the same.
  if (!reply.ok()) return ctx.done() ? core::Error() : reply.error();

  std::FILE* out = options.out ? options.out : stdout;
  std::fprintf(out, "\nPair this Zederez: %s\nPairing code: %s\n", reply->verificationUrl.c_str(),
               reply->code.c_str());
  // Polling may go on for a long time, so the code must not sit in a stdio buffer meanwhile.
  std::fflush(out);

  const std::string file = core::joinPath(dataDir, kPairingFile);
  nlohmann::ordered_json pending = {{"code", reply->code}, {"url", reply->verificationUrl}};
  (void)core::writeFileAtomic(file, core::dumpJSON(pending) + "\n",
                              core::kSecretMode);  // best effort
  if (options.hook) options.hook(reply->verificationUrl);

  for (;;) {
    if (!core::pause(ctx, kPairPollInterval)) return {};
    auto status = cloud.pairStatus(ctx, reply->code, reply->secret);
    if (!status.ok()) return ctx.done() ? core::Error() : status.error();
    if (status->pending) continue;
    // A confirmation without a credential would leave a Zederez that can never sync; one that is
    // not a plain token would be sent as more than the one header it belongs in.
    if (!isPlainToken(status->credential) || !isPlainToken(status->id)) {
      return kInvalidCloudResponse;
    }
    // Id and credential change and are saved inside one `withData` call. A failed save returns
    // here, before the pairing file is removed.
    ZCHECK(vault.withData([&](Config& c) {
      c.id = status->id;
      c.credential = status->credential;
      return vault.saveLocked();
    }));
    (void)core::removeFile(file);
    return {};
  }
}

void RefusalCounter::persistIn(const std::string& dataDir) {
  core::MutexLock lock(mu_);
  file_ = core::joinPath(dataDir, kRefusalsFile);
  // A series already in memory wins and overwrites the file; the file is read only when there is
  // none.
  if (first_) {
    saveLocked();
    return;
  }
  auto text = core::readFile(file_, 4096);
  if (!text.ok()) return;
  auto parsed = core::parseJSON(*text);
  const nlohmann::json j = parsed.ok() ? std::move(*parsed) : nlohmann::json();
  const auto first = j.is_object() ? j.find("first") : j.end();
  const auto count = j.is_object() ? j.find("count") : j.end();
  if (first == j.end() || count == j.end() || !first->is_number_integer() ||
      !count->is_number_integer() || count->get<int64_t>() < 1 ||
      count->get<int64_t>() > 1'000'000) {
    (void)core::removeFile(file_);
    return;
  }
  first_ = core::WallTime(std::chrono::milliseconds(first->get<int64_t>()));
  count_ = static_cast<int>(count->get<int64_t>());
}

void RefusalCounter::saveLocked() {
  if (file_.empty()) return;
  if (!first_) {
    (void)core::removeFile(file_);
    return;
  }
  nlohmann::json j = {
      {"first",
       std::chrono::duration_cast<std::chrono::milliseconds>(first_->time_since_epoch()).count()},
      {"count", count_}};
  // Best effort: without the file the series is only as long as this process.
  (void)core::writeFileAtomic(file_, core::dumpJSON(j) + "\n", core::kSecretMode);
}

core::Error RefusalCounter::refused(Vault& vault, core::WallTime now) {
  core::MutexLock lock(mu_);
  // Only the start moves when the clock went back; the count stays. With two refusals counted from
  // 100 s, one at 50 s makes the count 3 but the elapsed time 0, so nothing is forgotten yet.
  if (!first_ || now < *first_) first_ = now;
  ++count_;
  // Both limits must hold. Refusals at 0, 30 and 60 s reach the count but not the time; a fourth
  // at 90 s meets both.
  if (count_ >= kForgetAfterCount && now - *first_ >= kForgetAfter) {
    first_.reset();
    count_ = 0;
    saveLocked();
    ZCHECK(vault.withData([&](Config& c) {
      c.credential.clear();
      c.id.clear();
      c.cameras.clear();
      return vault.saveLocked();
    }));
    return diagnostics::kPairingAgain;
  }
  saveLocked();
  return diagnostics::kZederezRemoved;
}

void RefusalCounter::reset() {
  core::MutexLock lock(mu_);
  if (!first_ && count_ == 0) return;
  first_.reset();
  count_ = 0;
  saveLocked();
}

RefusalCounter& processRefusals() {
  static RefusalCounter* counter = new RefusalCounter();
  return *counter;
}

RetryState zederezRetryState(const core::Error& err) {
  using namespace std::chrono_literals;
  // No wait here: the credential is already cleared, so the next attempt can pair at once.
  if (core::is(err, diagnostics::kPairingAgain)) return {"Getting a new pairing code", 0s};
  if (core::is(err, diagnostics::kZederezRemoved)) {
    return {"This Zederez was removed from its workspace. Pairing again shortly.", 30s};
  }
  return {"Unable to connect. Retrying automatically.", 30s};
}

}  // namespace zederez::link

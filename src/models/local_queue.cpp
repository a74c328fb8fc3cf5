/*
 * Lets one request per role run at a time: acquire waits for the role's busy flag to clear, and
 * release() on the result gives the role back through put.
 */
#include "models/local_queue.h"

namespace zederez::models {

localQueue::Release& localQueue::Release::operator=(Release&& o) noexcept {
  if (this != &o) {
    // Gives back the role held so far; overwriting it would leave that role busy.
    release();
    q_ = o.q_;
    role_ = o.role_;
    o.q_ = nullptr;
  }
  return *this;
}

void localQueue::Release::release() {
  if (q_) q_->put(role_);
  q_ = nullptr;
}

void localQueue::put(int role) {
  {
    std::lock_guard lock(mu_);
    busy_[static_cast<size_t>(role)] = false;
  }
  // Waiters of different roles share this condition, so waking just one could pick the wrong role.
  freed_.notify_all();
}

core::Result<localQueue::Release> localQueue::acquire(const core::Context& ctx, int role) {
  if (role < 0 || role >= kLocalRoles) return core::Error::New("unknown request role");
  // The context's end must wake the wait below; the lock orders it against the check.
  auto sub = ctx.onDone([this] {
    std::lock_guard lock(mu_);
    freed_.notify_all();
  });
  std::unique_lock lock(mu_);
  for (;;) {
    if (core::Error e = ctx.err(); !e.ok()) return e;
    if (!busy_[static_cast<size_t>(role)]) break;
    freed_.wait(lock);
  }
  busy_[static_cast<size_t>(role)] = true;
  return Release(this, role);
}

}  // namespace zederez::models

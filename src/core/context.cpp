/*
 * Cancellation runs through a tree of shared states: a child registers a callback on its parent,
 * and that callback ends the child with the parent's error. A cancel, a deadline timer or the
 * parent may call end(); the first cause sticks and later calls do nothing. end() runs the
 * registered callbacks, which is how the signal reaches grandchildren and sleeping pauses. The
 * callbacks made here for children and timers hold weak pointers, so neither a parent nor a clock
 * keeps a child alive.
 */
#include "core/context.h"

#include <condition_variable>
#include <map>
#include <thread>
#include <vector>

#include "core/thread_annotations.h"

namespace zederez::core {

namespace detail {

struct ContextState : std::enable_shared_from_this<ContextState> {
  explicit ContextState(Clock& c) : clock(&c) {}

  // Not owned: the clock must outlive every context built on it.
  Clock* clock;
  std::optional<Instant> deadline;

  Mutex mu;
  std::condition_variable_any cv;
  Error err ZEDEREZ_GUARDED_BY(mu);
  // Ids only grow, so the map's order is registration order, and end() runs the callbacks in that
  // order.
  std::map<uint64_t, std::function<void()>> callbacks ZEDEREZ_GUARDED_BY(mu);
  uint64_t nextId ZEDEREZ_GUARDED_BY(mu) = 1;
  bool firing ZEDEREZ_GUARDED_BY(mu) = false;
  std::thread::id firingThread ZEDEREZ_GUARDED_BY(mu);

  // Links that keep the state ending with its parent and its deadline; dropped once ended.
  Subscription parentLink;
  Timer deadlineTimer;

  void end(const Error& cause) {
    std::vector<std::function<void()>> fns;
    {
      MutexLock lock(mu);
      if (!err.ok()) return;
      err = cause;
      // Taken out under the lock but run after it is released: the link made by withCancel locks
      // this same mutex to read the error.
      for (auto& [id, fn] : callbacks) fns.push_back(std::move(fn));
      callbacks.clear();
      firing = true;
      firingThread = std::this_thread::get_id();
    }
    cv.notify_all();
    for (auto& fn : fns) fn();
    {
      MutexLock lock(mu);
      firing = false;
    }
    // The first notification serves wait(), which watches `err`; this one serves
    // Subscription::reset(), which watches `firing`.
    cv.notify_all();
    // Both may run on this very thread (from the parent's or the timer's callback); they know.
    parentLink.reset();
    deadlineTimer.cancel();
  }
};

}  // namespace detail

using detail::ContextState;

Subscription& Subscription::operator=(Subscription&& other) noexcept {
  if (this != &other) {
    reset();
    state_ = std::move(other.state_);
    id_ = std::exchange(other.id_, 0);
  }
  return *this;
}

void Subscription::reset() {
  if (!state_) return;
  {
    UniqueLock lock(state_->mu);
    // An erased entry had not started, so there is nothing to wait for. If end() already took it,
    // wait for the whole batch to finish, except on the firing thread, which would be waiting for
    // itself.
    if (state_->callbacks.erase(id_) == 0 && state_->firing &&
        state_->firingThread != std::this_thread::get_id()) {
      while (state_->firing) state_->cv.wait(lock);
    }
  }
  // Dropped only after the lock's scope has closed: this may be the last reference, and the mutex
  // dies with the state.
  state_.reset();
  id_ = 0;
}

Context Context::background(Clock& clock) { return Context(std::make_shared<ContextState>(clock)); }

Error Context::err() const {
  MutexLock lock(state_->mu);
  return state_->err;
}

Clock& Context::clock() const { return *state_->clock; }

std::optional<Instant> Context::deadline() const { return state_->deadline; }

std::optional<Duration> Context::remaining() const {
  if (!state_->deadline) return std::nullopt;
  return *state_->deadline - state_->clock->steadyNow();
}

void Context::wait() const {
  UniqueLock lock(state_->mu);
  while (state_->err.ok()) state_->cv.wait(lock);
}

Subscription Context::onDone(std::function<void()> fn) const {
  uint64_t id;
  {
    MutexLock lock(state_->mu);
    // Check and insertion share one lock, so a callback is either seen by end() or run below; none
    // falls between the two.
    if (state_->err.ok()) {
      id = state_->nextId++;
      state_->callbacks.emplace(id, std::move(fn));
      return Subscription(state_, id);
    }
  }
  fn();
  return Subscription();
}

Cancel& Cancel::operator=(Cancel&& other) noexcept {
  if (this != &other) {
    (*this)();
    state_ = std::move(other.state_);
  }
  return *this;
}

void Cancel::cancel(const Error& cause) const {
  if (state_) state_->end(cause);
}

std::pair<Context, Cancel> withCancel(const Context& parent) {
  auto child = std::make_shared<ContextState>(*parent.state_->clock);
  child->deadline = parent.state_->deadline;
  // The child's link holds a strong reference to the parent, so a strong one back from the
  // callback would form a cycle.
  std::weak_ptr<ContextState> weak = child;
  std::weak_ptr<ContextState> weakParent = parent.state_;
  Subscription link = parent.onDone([weak, weakParent] {
    auto c = weak.lock();
    auto p = weakParent.lock();
    if (!c || !p) return;
    Error cause;
    {
      MutexLock lock(p->mu);
      // Copied out so that the parent's lock is released before end() takes the child's.
      cause = p->err;
    }
    c->end(cause);
  });
  {
    // The parent may already have ended, in which case the callback ran inline above.
    MutexLock lock(child->mu);
    if (child->err.ok()) child->parentLink = std::move(link);
  }
  Context ctx(child);
  ctx.values_ = parent.values_;
  return {std::move(ctx), Cancel(child)};
}

std::pair<Context, Cancel> withDeadline(const Context& parent, Instant at) {
  auto [ctx, cancel] = withCancel(parent);
  auto& st = ctx.state_;
  // With a parent deadline at 10 s and `at` at 30 s, the child keeps 10 s and needs no timer: the
  // parent's end reaches it through the link.
  if (st->deadline && *st->deadline <= at) return {std::move(ctx), std::move(cancel)};
  st->deadline = at;
  if (at <= st->clock->steadyNow()) {
    st->end(kDeadlineExceeded);
    return {std::move(ctx), std::move(cancel)};
  }
  std::weak_ptr<ContextState> weak = st;
  Timer t = st->clock->startTimer(at, [weak] {
    if (auto c = weak.lock()) c->end(kDeadlineExceeded);
  });
  MutexLock lock(st->mu);
  // The timer may have fired already, and then end() has passed the point where it cancels
  // deadlineTimer. `t` is declared before the lock, so its destructor, which can wait for the
  // callback, runs with the mutex free.
  if (st->err.ok()) st->deadlineTimer = std::move(t);
  return {std::move(ctx), std::move(cancel)};
}

std::pair<Context, Cancel> withTimeout(const Context& parent, Duration d) {
  return withDeadline(parent, parent.clock().steadyNow() + d);
}

bool pauseUntil(const Context& ctx, Instant at) {
  if (ctx.done()) return false;
  if (at <= ctx.clock().steadyNow()) return true;
  struct Waiter {
    Mutex mu;
    std::condition_variable_any cv;
    int outcome ZEDEREZ_GUARDED_BY(mu) = 0;  // 1 elapsed, 2 ended
  };
  auto w = std::make_shared<Waiter>();
  auto wake = [w](int why) {
    {
      MutexLock lock(w->mu);
      // The first outcome wins: a context that ends just after the time elapsed does not turn a
      // true result into false.
      if (w->outcome == 0) w->outcome = why;
    }
    w->cv.notify_all();
  };
  Subscription sub = ctx.onDone([wake] { wake(2); });
  Timer timer = ctx.clock().startTimer(at, [wake] { wake(1); });
  // Declared after `sub` and `timer` on purpose: the lock is released before their destructors
  // wait for a callback that may itself need this mutex.
  UniqueLock lock(w->mu);
  while (w->outcome == 0) w->cv.wait(lock);
  return w->outcome == 1;
}

bool pause(const Context& ctx, Duration d) { return pauseUntil(ctx, ctx.clock().steadyNow() + d); }

Ticker::Ticker(const Context& ctx, Duration period)
    : ctx_(ctx), period_(period), next_(ctx.clock().steadyNow() + period) {}

bool Ticker::wait() {
  if (!pauseUntil(ctx_, next_)) return false;
  Instant now = ctx_.clock().steadyNow();
  next_ += period_;
  // With a period of 10 s and a tick due at 10 s, a return at 12 s sets the next to 20 s. A return
  // at 27 s finds 20 s already past and restarts from now, at 37 s.
  if (next_ <= now) next_ = now + period_;
  return true;
}

}  // namespace zederez::core

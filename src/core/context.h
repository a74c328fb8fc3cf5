// Cancellation, deadlines and request-scoped values, passed as the first argument of anything that
// waits or does I/O.
//
//   auto [ctx, cancel] = core::withTimeout(parent, 45s);   // `cancel` also fires when destroyed
//   if (!core::pause(ctx, 2s)) return ctx.err();          // kCancelled or kDeadlineExceeded
//   auto sub = ctx.onDone([&] { curl_multi_wakeup(m); });  // unregistered when `sub` dies
//
//   struct AgentRole { using Type = int; };
//   auto roleCtx = ctx.withValue<AgentRole>(2);
//   const int* role = roleCtx.value<AgentRole>();           // null when not set
//
// A child never outlives its parent's deadline and ends when the parent ends. Contexts are cheap
// handles; copies share one cancellation state.
#pragma once

#include <any>
#include <functional>
#include <memory>
#include <optional>
#include <typeindex>
#include <utility>

#include "core/clock.h"
#include "core/error.h"

namespace zederez::core {

namespace detail {
struct ContextState;
struct ContextValue {
  std::type_index key;
  std::any value;
  std::shared_ptr<const ContextValue> next;
};
}  // namespace detail

// A registration made by `Context::onDone`. Destroying it unregisters the callback and, if the
// callback is running on another thread, waits for it to finish.
class Subscription {
 public:
  Subscription() = default;
  Subscription(Subscription&& other) noexcept
      : state_(std::move(other.state_)), id_(std::exchange(other.id_, 0)) {}
  Subscription& operator=(Subscription&& other) noexcept;
  Subscription(const Subscription&) = delete;
  Subscription& operator=(const Subscription&) = delete;
  ~Subscription() { reset(); }
  void reset();

 private:
  friend class Context;
  Subscription(std::shared_ptr<detail::ContextState> s, uint64_t id)
      : state_(std::move(s)), id_(id) {}
  std::shared_ptr<detail::ContextState> state_;
  uint64_t id_ = 0;
};

class Context {
 public:
  // A context that never ends, on `clock` (the system clock unless a test gives a fake one).
  static Context background(Clock& clock = systemClock());

  // Ok while live; kCancelled or kDeadlineExceeded (or the error given to cancel) once ended.
  Error err() const;
  bool done() const { return !err().ok(); }
  Clock& clock() const;
  std::optional<Instant> deadline() const;
  // Time left before the deadline (nullopt without one; zero or less once passed).
  std::optional<Duration> remaining() const;

  // Blocks until the context ends.
  void wait() const;
  // Runs `fn` once when the context ends: on the ending thread, or right here when it already
  // has. `fn` must be short and must not block.
  [[nodiscard]] Subscription onDone(std::function<void()> fn) const;

  template <class Key>
  Context withValue(typename Key::Type v) const {
    Context c = *this;
    c.values_ = std::make_shared<const detail::ContextValue>(
        detail::ContextValue{std::type_index(typeid(Key)), std::any(std::move(v)), values_});
    return c;
  }
  template <class Key>
  const typename Key::Type* value() const {
    for (const detail::ContextValue* v = values_.get(); v; v = v->next.get()) {
      if (v->key == std::type_index(typeid(Key))) {
        return std::any_cast<typename Key::Type>(&v->value);
      }
    }
    return nullptr;
  }

 private:
  friend class Cancel;
  friend std::pair<Context, class Cancel> withCancel(const Context&);
  friend std::pair<Context, class Cancel> withDeadline(const Context&, Instant);
  explicit Context(std::shared_ptr<detail::ContextState> s) : state_(std::move(s)) {}

  std::shared_ptr<detail::ContextState> state_;
  std::shared_ptr<const detail::ContextValue> values_;
};

// Ends a context made by withCancel/withDeadline/withTimeout. Calling it again is harmless.
// Destroying it cancels too, so a child context cannot outlive the scope that made it; call
// `release()` to hand the context's life to someone else instead.
class Cancel {
 public:
  Cancel() = default;
  Cancel(Cancel&&) noexcept = default;
  Cancel& operator=(Cancel&& other) noexcept;
  Cancel(const Cancel&) = delete;
  Cancel& operator=(const Cancel&) = delete;
  ~Cancel() { (*this)(); }

  void operator()() const { cancel(kCancelled); }
  // Ends the context with a particular cause (it must wrap or be kCancelled/kDeadlineExceeded to
  // be recognised as a cancellation).
  void cancel(const Error& cause) const;
  void release() { state_.reset(); }

 private:
  friend std::pair<Context, Cancel> withCancel(const Context&);
  friend std::pair<Context, Cancel> withDeadline(const Context&, Instant);
  explicit Cancel(std::shared_ptr<detail::ContextState> s) : state_(std::move(s)) {}
  std::shared_ptr<detail::ContextState> state_;
};

std::pair<Context, Cancel> withCancel(const Context& parent);
// The child's deadline is the earlier of `at` and the parent's.
std::pair<Context, Cancel> withDeadline(const Context& parent, Instant at);
std::pair<Context, Cancel> withTimeout(const Context& parent, Duration d);

// Waits `d` on the context's clock. True when the time elapsed, false when the context ended
// first (or had already ended).
bool pause(const Context& ctx, Duration d);
bool pauseUntil(const Context& ctx, Instant at);

// Ticks every `period` on the context's clock, starting one period from construction. A tick
// missed because the caller was busy is dropped rather than queued.
class Ticker {
 public:
  Ticker(const Context& ctx, Duration period);
  // Waits for the next tick; false once the context has ended.
  bool wait();

 private:
  Context ctx_;
  Duration period_;
  Instant next_;
};

}  // namespace zederez::core

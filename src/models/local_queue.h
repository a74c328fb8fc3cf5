// Admission of model requests: one place per request role (0 patrol, 1 watcher review, 2 chat),
// so each role has at most one request in flight and different roles never wait for each other.
//
//   auto slot = ZTRY(models.queue().acquire(ctx, role));   // waits for the role's place
//   ... the request ...
//   // the place is given back when `slot` goes away (or slot.release())
#pragma once

#include <array>
#include <condition_variable>
#include <mutex>

#include "core/context.h"
#include "core/result.h"

namespace zederez::models {

inline constexpr int kLocalRoles = 3;

class localQueue {
 public:
  // The held place of one role; releases it once, on release() or destruction.
  class Release {
   public:
    Release() = default;
    Release(Release&& o) noexcept : q_(o.q_), role_(o.role_) { o.q_ = nullptr; }
    Release& operator=(Release&& o) noexcept;
    Release(const Release&) = delete;
    Release& operator=(const Release&) = delete;
    ~Release() { release(); }
    void release();

   private:
    friend class localQueue;
    Release(localQueue* q, int role) : q_(q), role_(role) {}
    localQueue* q_ = nullptr;
    int role_ = 0;
  };

  // Waits until the role's place is free and takes it; the context's error if it ends first.
  // A role outside 0..2 is an error. The queue must outlive every Release it hands out.
  core::Result<Release> acquire(const core::Context& ctx, int role);

 private:
  void put(int role);

  std::mutex mu_;
  std::condition_variable freed_;
  std::array<bool, kLocalRoles> busy_{};  // guarded by mu_
};

}  // namespace zederez::models

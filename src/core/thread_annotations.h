// Locks that say what they guard. clang's thread-safety analysis (-Wthread-safety, run by
// scripts/check-thread-safety) then rejects a read or write of guarded state without its lock;
// under g++ the macros expand to nothing.
//
//   class Counter {
//    public:
//     void add() ZEDEREZ_EXCLUDES(mu_) {
//       core::MutexLock lock(mu_);
//       addLocked();
//     }
//     void waitForOne() {
//       core::UniqueLock lock(mu_);
//       while (n_ == 0) changed_.wait(lock);
//     }
//    private:
//     void addLocked() ZEDEREZ_REQUIRES(mu_) { ++n_; changed_.notify_all(); }
//     core::Mutex mu_;
//     std::condition_variable_any changed_;
//     int n_ ZEDEREZ_GUARDED_BY(mu_) = 0;
//   };
//
// libstdc++'s std::mutex carries no capability attribute, so shared state uses `core::Mutex`
// (or `core::SharedMutex`) and the scoped locks below; a condition variable is a
// std::condition_variable_any waiting on a `core::UniqueLock`. A predicate passed to `wait` is
// a separate function to the analysis: write the loop out, as above.
#pragma once

#include <mutex>
#include <shared_mutex>

#if defined(__clang__)
#define ZEDEREZ_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define ZEDEREZ_THREAD_ANNOTATION(x)
#endif

#define ZEDEREZ_CAPABILITY(x) ZEDEREZ_THREAD_ANNOTATION(capability(x))
#define ZEDEREZ_SCOPED_CAPABILITY ZEDEREZ_THREAD_ANNOTATION(scoped_lockable)
#define ZEDEREZ_GUARDED_BY(x) ZEDEREZ_THREAD_ANNOTATION(guarded_by(x))
#define ZEDEREZ_PT_GUARDED_BY(x) ZEDEREZ_THREAD_ANNOTATION(pt_guarded_by(x))
#define ZEDEREZ_REQUIRES(...) ZEDEREZ_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define ZEDEREZ_REQUIRES_SHARED(...) \
  ZEDEREZ_THREAD_ANNOTATION(requires_shared_capability(__VA_ARGS__))
#define ZEDEREZ_ACQUIRE(...) ZEDEREZ_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define ZEDEREZ_ACQUIRE_SHARED(...) \
  ZEDEREZ_THREAD_ANNOTATION(acquire_shared_capability(__VA_ARGS__))
#define ZEDEREZ_RELEASE(...) ZEDEREZ_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define ZEDEREZ_RELEASE_SHARED(...) \
  ZEDEREZ_THREAD_ANNOTATION(release_shared_capability(__VA_ARGS__))
#define ZEDEREZ_TRY_ACQUIRE(...) ZEDEREZ_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define ZEDEREZ_EXCLUDES(...) ZEDEREZ_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define ZEDEREZ_RETURN_CAPABILITY(x) ZEDEREZ_THREAD_ANNOTATION(lock_returned(x))
#define ZEDEREZ_NO_THREAD_SAFETY_ANALYSIS ZEDEREZ_THREAD_ANNOTATION(no_thread_safety_analysis)

namespace zederez::core {

// std::mutex as a capability. Meets Lockable, so std::condition_variable_any can wait on a lock
// of it.
class ZEDEREZ_CAPABILITY("mutex") Mutex {
 public:
  void lock() ZEDEREZ_ACQUIRE() { mu_.lock(); }
  void unlock() ZEDEREZ_RELEASE() { mu_.unlock(); }
  bool try_lock() ZEDEREZ_TRY_ACQUIRE(true) { return mu_.try_lock(); }

 private:
  std::mutex mu_;
};

// std::shared_mutex as a capability: writers lock, readers lock_shared.
class ZEDEREZ_CAPABILITY("shared_mutex") SharedMutex {
 public:
  void lock() ZEDEREZ_ACQUIRE() { mu_.lock(); }
  void unlock() ZEDEREZ_RELEASE() { mu_.unlock(); }
  void lock_shared() ZEDEREZ_ACQUIRE_SHARED() { mu_.lock_shared(); }
  void unlock_shared() ZEDEREZ_RELEASE_SHARED() { mu_.unlock_shared(); }

 private:
  std::shared_mutex mu_;
};

// Holds `mu` for its scope, as std::lock_guard.
class ZEDEREZ_SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mu) ZEDEREZ_ACQUIRE(mu) : mu_(mu) { mu_.lock(); }
  ~MutexLock() ZEDEREZ_RELEASE() { mu_.unlock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  Mutex& mu_;
};

// Holds `mu` for its scope and may let go of it in between, as std::unique_lock: this is the
// lock a std::condition_variable_any waits on (it unlocks and relocks through lock/unlock).
class ZEDEREZ_SCOPED_CAPABILITY UniqueLock {
 public:
  explicit UniqueLock(Mutex& mu) ZEDEREZ_ACQUIRE(mu) : mu_(mu) { mu_.lock(); }
  ~UniqueLock() ZEDEREZ_RELEASE() {
    if (held_) mu_.unlock();
  }
  void lock() ZEDEREZ_ACQUIRE() {
    mu_.lock();
    held_ = true;
  }
  void unlock() ZEDEREZ_RELEASE() {
    held_ = false;
    mu_.unlock();
  }
  UniqueLock(const UniqueLock&) = delete;
  UniqueLock& operator=(const UniqueLock&) = delete;

 private:
  Mutex& mu_;
  bool held_ = true;
};

// Holds `mu` exclusively for its scope.
class ZEDEREZ_SCOPED_CAPABILITY WriterLock {
 public:
  explicit WriterLock(SharedMutex& mu) ZEDEREZ_ACQUIRE(mu) : mu_(mu) { mu_.lock(); }
  ~WriterLock() ZEDEREZ_RELEASE() { mu_.unlock(); }
  WriterLock(const WriterLock&) = delete;
  WriterLock& operator=(const WriterLock&) = delete;

 private:
  SharedMutex& mu_;
};

// Holds `mu` shared for its scope.
class ZEDEREZ_SCOPED_CAPABILITY ReaderLock {
 public:
  explicit ReaderLock(SharedMutex& mu) ZEDEREZ_ACQUIRE_SHARED(mu) : mu_(mu) { mu_.lock_shared(); }
  ~ReaderLock() ZEDEREZ_RELEASE() { mu_.unlock_shared(); }
  ReaderLock(const ReaderLock&) = delete;
  ReaderLock& operator=(const ReaderLock&) = delete;

 private:
  SharedMutex& mu_;
};

}  // namespace zederez::core

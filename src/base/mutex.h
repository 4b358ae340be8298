// A mutex and scoped locks the compiler can check (see thread_annotations.h):
// a member marked GUARDED_BY(mu_) may only be touched while a MutexLock or
// UniqueLock on mu_ is in scope, and a function marked REQUIRES(mu_) only
// called then.
#pragma once

#include <condition_variable>
#include <mutex>

#include "base/thread_annotations.h"

namespace base {

// std::mutex with the analysis' attributes. lock/unlock/try_lock keep the
// standard names, so std::condition_variable_any and std::scoped_lock take
// it as it is (the analysis does not follow those, though).
class CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void lock() ACQUIRE() { mu_.lock(); }
  void unlock() RELEASE() { mu_.unlock(); }
  bool try_lock() TRY_ACQUIRE(true) { return mu_.try_lock(); }

  // Tells the analysis the caller holds it (no check at run time).
  void AssertHeld() const ASSERT_CAPABILITY(this) {}

  // The wrapped mutex, for a std::condition_variable (see UniqueLock).
  std::mutex& native() { return mu_; }

 private:
  std::mutex mu_;
};

// Holds mu from construction to the end of the scope.
class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mu) ACQUIRE(mu) : mu_(mu) { mu_.lock(); }
  ~MutexLock() RELEASE() { mu_.unlock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  Mutex& mu_;
};

// A scoped lock that can be let go and taken again inside its scope, and
// waited on with a std::condition_variable. Held at construction; released
// at the end of the scope when held then.
class SCOPED_CAPABILITY UniqueLock {
 public:
  explicit UniqueLock(Mutex& mu) ACQUIRE(mu) : lock_(mu.native()) {}
  ~UniqueLock() RELEASE() {}
  UniqueLock(const UniqueLock&) = delete;
  UniqueLock& operator=(const UniqueLock&) = delete;

  void Lock() ACQUIRE() { lock_.lock(); }
  void Unlock() RELEASE() { lock_.unlock(); }

  // Lets the mutex go while waiting on cv and holds it again on return
  // (spurious wake-ups included), so the analysis sees it held throughout.
  void Wait(std::condition_variable& cv) { cv.wait(lock_); }
  template <class Duration>
  std::cv_status WaitFor(std::condition_variable& cv, const Duration& d) {
    return cv.wait_for(lock_, d);
  }

 private:
  std::unique_lock<std::mutex> lock_;
};

}  // namespace base

// Compiled (not run) by the base_thread_safety_* tests: with no CASE it must
// build cleanly under -Wthread-safety -Werror; each CASE is one fault the
// analysis must reject. The writer pattern mirrors the data store's: a
// scoped hold that a commit ends early.
#include "base/mutex.h"

namespace {

class Account {
 public:
  class SCOPED_CAPABILITY Hold {
   public:
    explicit Hold(Account* a) ACQUIRE(a->mu_) : a_(a) { a_->mu_.lock(); }
    ~Hold() RELEASE() {
      if (held_) a_->mu_.unlock();
    }

   private:
    friend class Account;
    Account* a_;
    bool held_ = true;
  };

  int Read() {
    base::MutexLock lock(mu_);
    return balance_;
  }
  int Add(int n) EXCLUDES(mu_) {
    Hold hold(this);
    balance_ += n;
    if (n == 0) return 0;  // the hold lets go here
    commitHeld(hold);
#if CASE == 3
    return balance_;  // touched after the commit let the mutex go
#else
    return n;
#endif
  }
  int Wait(std::condition_variable& cv) {
    base::UniqueLock lock(mu_);
    while (balance_ == 0) lock.Wait(cv);
    lock.Unlock();
#if CASE == 4
    return balance_;  // read after Unlock
#else
    lock.Lock();
    return balance_;
#endif
  }
#if CASE == 1
  int Unlocked() { return balance_; }  // no lock at all
#endif
#if CASE == 2
  void Forgot() { addHeld(1); }  // a REQUIRES helper called without the lock
#endif

 private:
  void addHeld(int n) REQUIRES(mu_) { balance_ += n; }
  void commitHeld(Hold& hold) RELEASE(mu_) {
    hold.held_ = false;
    mu_.unlock();
  }

  base::Mutex mu_;
  int balance_ GUARDED_BY(mu_) = 0;
};

}  // namespace

int main() {
  Account a;
  return a.Add(1) + a.Read() == 2 ? 0 : 1;
}

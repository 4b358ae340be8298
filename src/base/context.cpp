/*
 * Keeps a tree of contexts, each of which ends once with a single error. WithDeadline builds a
 * child and ties it to its parent's callback list and, if needed, to the shared timer queue. The
 * cancel function, the parent and the timer then all lead to cancel(), which stores the error,
 * wakes waiters, runs callbacks without the lock and detaches the child. A child owns its parent,
 * while callbacks hold the child weakly, so no ownership cycle forms.
 */
#include "base/context.h"

#include "base/guarded.h"
#include "base/timer_queue.h"

namespace base {

// Defined only here, so code that sees just the header cannot build the constructor's argument and
// has to use the factories.
struct Context::Private {};

namespace {

// Far enough to mean "never", near enough not to overflow steady_clock.
constexpr std::chrono::nanoseconds kForever = std::chrono::hours(24 * 365 * 100);

// The cap is 876,000 hours, about 3.2e18 ns, while a signed 64-bit count reaches about 9.2e18,
// which leaves room for the clock's own reading.
SteadyTime addClamped(SteadyTime base, std::chrono::nanoseconds d) {
  if (d > kForever) d = kForever;
  return base + std::chrono::duration_cast<SteadyTime::duration>(d);
}

// Cancels the deadline timer when the context ends or goes away.
struct DeadlineTimer {
  explicit DeadlineTimer(TimerQueue::Id i) : id(i) {}
  ~DeadlineTimer() { TimerQueue::Shared().Cancel(id); }
  TimerQueue::Id id;
};

const Context* backgroundRaw();

}  // namespace

Error CanceledError() { return Error("context canceled", ErrorKind::Canceled); }
Error DeadlineExceededError() { return Error("context deadline exceeded", ErrorKind::DeadlineExceeded); }

// ---- Registration ----

Context::Registration::Registration(Registration&& o) noexcept : ctx_(std::move(o.ctx_)), id_(o.id_) {
  o.ctx_.reset();
  o.id_ = 0;
}

Context::Registration& Context::Registration::operator=(Registration&& o) noexcept {
  if (this != &o) {
    Reset();
    ctx_ = std::move(o.ctx_);
    id_ = o.id_;
    o.ctx_.reset();
    o.id_ = 0;
  }
  return *this;
}

Context::Registration::~Registration() { Reset(); }

// Clears the handle before unregistering, so a repeated call does nothing. An expired context has
// no list left to clean.
void Context::Registration::Reset() {
  auto ctx = ctx_.lock();
  ctx_.reset();
  uint64_t id = id_;
  id_ = 0;
  if (ctx && id != 0) ctx->unregister(id);
}

// ---- Context ----

Context::Context(Private) {}

Context::~Context() = default;

bool Context::Done() const {
  std::lock_guard lk(mu_);
  return err_.has_value();
}

std::optional<Error> Context::Err() const {
  std::lock_guard lk(mu_);
  return err_;
}

// Needs no lock because WithDeadline sets the value before the child is shared.
std::optional<SteadyTime> Context::Deadline() const { return deadline_; }

void Context::Wait() const {
  std::unique_lock lk(mu_);
  cv_.wait(lk, [&] { return err_.has_value(); });
}

bool Context::WaitFor(std::chrono::nanoseconds d) const {
  std::unique_lock lk(mu_);
  if (d <= std::chrono::nanoseconds::zero()) return err_.has_value();
  return cv_.wait_until(lk, addClamped(std::chrono::steady_clock::now(), d), [&] { return err_.has_value(); });
}

Context::Registration Context::OnDone(std::function<void()> fn) const {
  Registration reg;
  if (this == backgroundRaw()) return reg;  // never ends: keeping fn would only leak it
  {
    // cancel() sets err_ under the same mutex, so fn is either listed in time for its loop or run
    // below, never both and never lost.
    std::lock_guard lk(mu_);
    if (!err_) {
      uint64_t id = next_id_++;
      callbacks_.emplace_back(id, std::move(fn));
      reg.ctx_ = weak_from_this();
      reg.id_ = id;
      return reg;
    }
  }
  RunGuarded("context.OnDone", fn, nullptr);
  return reg;
}

// A callback still listed is removed and will not run. One that has already finished matches
// neither the list nor running_id_, so the call returns at once.
void Context::unregister(uint64_t id) const {
  std::function<void()> dropped;  // destroyed after the lock is released
  std::unique_lock lk(mu_);
  for (auto it = callbacks_.begin(); it != callbacks_.end(); ++it) {
    if (it->first == id) {
      dropped = std::move(it->second);
      callbacks_.erase(it);
      lk.unlock();
      return;
    }
  }
  // Running right now on another thread: wait so that the caller may free
  // what the callback uses. On the running thread itself, return at once.
  cv_.wait(lk, [&] { return running_id_ != id || running_thread_ == std::this_thread::get_id(); });
}

void Context::cancel(const Error& err) {
  std::unique_lock lk(mu_);
  if (err_) return;
  err_ = err;
  cv_.notify_all();
  running_thread_ = std::this_thread::get_id();
  while (!callbacks_.empty()) {
    // Take the entry off the list before unlocking, since callbacks and other threads may change
    // the list meanwhile.
    auto fn = std::move(callbacks_.front().second);
    running_id_ = callbacks_.front().first;
    callbacks_.pop_front();
    lk.unlock();
    RunGuarded("context.OnDone", fn, nullptr);
    // Destroy the captures before running_id_ is cleared, so that a waiting unregister() returns
    // only once they are gone too.
    fn = nullptr;
    lk.lock();
    running_id_ = 0;
    cv_.notify_all();
  }
  // Leave the parent's list and drop the timer: a long-lived parent must not
  // collect finished children.
  Registration parent_reg = std::move(parent_reg_);
  std::shared_ptr<void> timer = std::move(timer_);
  // Both handles are destroyed after this unlock. Releasing parent_reg may wait for the parent's
  // callback on another thread, and that callback needs this mutex to finish.
  lk.unlock();
}

// ---- factories ----

namespace {

const Context* backgroundRaw() { return Background().get(); }

}  // namespace

ContextPtr Background() {
  static const ContextPtr root = std::make_shared<Context>(Context::Private{});
  return root;
}

std::pair<ContextPtr, CancelFunc> WithCancel(const ContextPtr& parent) {
  return WithDeadline(parent, SteadyTime::max());
}

std::pair<ContextPtr, CancelFunc> WithDeadline(const ContextPtr& parent_in, SteadyTime deadline) {
  ContextPtr parent = parent_in ? parent_in : Background();
  auto child = std::make_shared<Context>(Context::Private{});
  child->parent_ = parent;
  auto parent_deadline = parent->Deadline();
  // With a parent due in 1 h, a child asking for 10 min gets its own timer; one asking for 2 h
  // inherits the parent's deadline and ends through the parent.
  bool own_deadline = deadline != SteadyTime::max() && (!parent_deadline || deadline < *parent_deadline);
  child->deadline_ = own_deadline ? std::optional<SteadyTime>(deadline) : parent_deadline;

  std::weak_ptr<Context> weak = child;
  CancelFunc cancel = [weak] {
    if (auto c = weak.lock()) c->cancel(CanceledError());
  };

  const Context* p = parent.get();
  // The raw p stays valid while c is held, because the child's parent_ owns it. If the parent has
  // already ended, this runs at once and ends the child here.
  Context::Registration reg = parent->OnDone([weak, p] {
    auto c = weak.lock();
    if (!c) return;
    auto err = p->Err();
    c->cancel(err ? *err : CanceledError());
  });
  {
    std::lock_guard lk(child->mu_);
    // cancel() empties parent_reg_ only once, so an ended child must not receive the handle; reg
    // then unregisters itself on return.
    if (!child->err_) child->parent_reg_ = std::move(reg);
  }
  if (child->Done()) return {child, cancel};

  if (own_deadline) {
    if (std::chrono::steady_clock::now() >= deadline) {
      child->cancel(DeadlineExceededError());
    } else {
      auto id = TimerQueue::Shared().At(deadline, [weak] {
        if (auto c = weak.lock()) c->cancel(DeadlineExceededError());
      });
      auto timer = std::make_shared<DeadlineTimer>(id);
      std::unique_lock lk(child->mu_);
      // The timer may fire, or another thread may end the parent, before the handle is stored, so
      // check again under the lock.
      if (!child->err_) {
        child->timer_ = std::move(timer);
      } else {
        lk.unlock();  // already over: the timer handle cancels itself here
      }
    }
  }
  return {child, cancel};
}

std::pair<ContextPtr, CancelFunc> WithTimeout(const ContextPtr& parent, std::chrono::nanoseconds timeout) {
  return WithDeadline(parent, addClamped(std::chrono::steady_clock::now(), timeout));
}

}  // namespace base

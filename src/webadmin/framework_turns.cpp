/*
 * Rations access to the framework: a fixed number of places and a first-come line, both guarded by
 * one mutex. Ask settles a claim as holding, waiting, lapsed or refused, and the claim's
 * destructor passes its place on to the line. Wake-ups are gathered while the mutex is held and
 * run only after it is released. FrameworkTurn wraps one claim: Enter turns the verdict into a
 * call context, and that context's presence unlocks the capability getters.
 */
#include "webadmin/framework_turns.h"

#include <algorithm>
#include <tuple>
#include <utility>

#include "webadmin/api.h"

namespace webadmin {

namespace {

// What a request whose deadline passed in line calls instead of the
// framework: every call fails as one that ran out of time, and none is made.
class LapsedFramework final : public AccountController, public InactiveMemberController {
 public:
  base::Result<std::vector<nlohmann::json>> FrameworkAccounts(const base::ContextPtr&) override {
    return base::Fail(base::DeadlineExceededError());
  }
  base::Result<std::vector<nlohmann::json>> FrameworkGroups(const base::ContextPtr&, const std::string&) override {
    return base::Fail(base::DeadlineExceededError());
  }
  base::Result<nlohmann::json> OfflineFrameworkAccount(const base::ContextPtr&, const std::string&) override {
    return base::Fail(base::DeadlineExceededError());
  }
  base::Result<nlohmann::json> ReloginFrameworkAccount(const base::ContextPtr&, const std::string&) override {
    return base::Fail(base::DeadlineExceededError());
  }
  base::Result<nlohmann::json> ExecuteInactiveMemberAction(const base::ContextPtr&, const std::string&,
                                                           const std::string&, const std::string&, int64_t, int64_t,
                                                           bool) override {
    return base::Fail(base::DeadlineExceededError());
  }
};

// One stateless instance serves every lapsed turn, so the pointers handed out stay valid after a
// turn ends.
LapsedFramework& lapsedFramework() {
  static LapsedFramework lapsed;
  return lapsed;
}

// Call with mu_ released: a callback may itself call Ask or OnPlace, which lock it. Entries are
// empty for waiters that never set a callback.
void runAll(std::vector<std::function<void()>>& fns) {
  for (auto& fn : fns) {
    if (fn) fn();
  }
}

}  // namespace

std::shared_ptr<FrameworkAdmission> FrameworkAdmission::New(int places, int line,
                                                            std::shared_ptr<const base::Clock> clock) {
  return std::make_shared<FrameworkAdmission>(Private{}, places, line, std::move(clock));
}

// Out-of-range arguments are clamped: places below 1 become 1, and a negative line becomes 0.
FrameworkAdmission::FrameworkAdmission(Private, int places, int line, std::shared_ptr<const base::Clock> clock)
    : line_bound_(std::max(0, line)),
      clock_(clock ? std::move(clock) : base::DefaultClock()),
      free_(std::max(1, places)) {}

FrameworkAdmission::Counts FrameworkAdmission::Current() const {
  base::MutexLock lk(mu_);
  return Counts{held_, static_cast<int>(line_.size())};
}

// Scans the whole line because arrival order is not deadline order: a 20 s claim behind an 80 s
// one lapses first. A deadline equal to now counts as passed.
void FrameworkAdmission::dropLapsedLocked(base::SteadyTime now, std::vector<std::function<void()>>& wake) {
  for (auto it = line_.begin(); it != line_.end();) {
    Claim* c = *it;
    if (c->deadline_ > now) {
      ++it;
      continue;
    }
    // Every claim in line is this admission's.
    c->admission_->mu_.AssertHeld();
    c->state_ = Claim::State::kLapsed;
    wake.push_back(std::move(c->on_place_));
    // A moved-from std::function has an unspecified value, so it is cleared explicitly.
    c->on_place_ = nullptr;
    it = line_.erase(it);
  }
}

FrameworkAdmission::Verdict FrameworkAdmission::Claim::Ask() {
  std::vector<std::function<void()>> wake;
  Verdict verdict = Verdict::kFull;
  {
    base::MutexLock lk(admission_->mu_);
    FrameworkAdmission& a = *admission_;
    a.mu_.AssertHeld();
    const base::SteadyTime now = a.clock_->Monotonic();
    switch (state_) {
      case State::kHeld:
        return Verdict::kPlace;
      case State::kLapsed:
        return Verdict::kLapsed;
      case State::kFull:
        return Verdict::kFull;
      case State::kInLine:
        if (deadline_ > now) return Verdict::kWait;
        // A claim is in line_ exactly while its state is kInLine, so find always succeeds. Its
        // callback is dropped unrun, since the caller learns the outcome from the return value.
        a.line_.erase(std::find(a.line_.begin(), a.line_.end(), this));
        state_ = State::kLapsed;
        on_place_ = nullptr;
        return Verdict::kLapsed;
      case State::kNone:
        break;
    }
    // Tested before the free places, so a claim that arrives out of time takes none even when one
    // is free.
    if (deadline_ <= now) {
      state_ = State::kLapsed;
      return Verdict::kLapsed;
    }
    // A free place means nobody is in line: freed places go to the line.
    if (a.free_ > 0) {
      // free_ and held_ move together; their sum stays the number of places.
      --a.free_;
      ++a.held_;
      state_ = State::kHeld;
      return Verdict::kPlace;
    }
    // Waiters whose deadline passed count no more against the bound.
    a.dropLapsedLocked(now, wake);
    if (static_cast<int>(a.line_.size()) >= a.line_bound_) {
      state_ = State::kFull;
      verdict = Verdict::kFull;
    } else {
      state_ = State::kInLine;
      a.line_.push_back(this);
      verdict = Verdict::kWait;
    }
  }
  runAll(wake);
  return verdict;
}

// Needs no lock: it reads only the claim's constant members and the clock.
base::Nanos FrameworkAdmission::Claim::Left() const {
  return std::max(base::Nanos::zero(), deadline_ - admission_->clock_->Monotonic());
}

void FrameworkAdmission::Claim::OnPlace(std::function<void()> fn) {
  {
    // State check and store share one lock, so a place handed over between Ask returning kWait and
    // this call is not missed: fn then runs below, outside the lock.
    base::MutexLock lk(admission_->mu_);
    if (state_ == State::kNone || state_ == State::kInLine) {
      on_place_ = std::move(fn);
      return;
    }
  }
  if (fn) fn();
}

// Claims that were never asked, lapsed or were refused hold nothing and change no count.
FrameworkAdmission::Claim::~Claim() {
  std::vector<std::function<void()>> wake;
  {
    base::MutexLock lk(admission_->mu_);
    FrameworkAdmission& a = *admission_;
    a.mu_.AssertHeld();
    if (state_ == State::kInLine) {
      a.line_.erase(std::find(a.line_.begin(), a.line_.end(), this));
    } else if (state_ == State::kHeld) {
      // The place goes to the first in line that may still use it.
      a.dropLapsedLocked(a.clock_->Monotonic(), wake);
      if (a.line_.empty()) {
        ++a.free_;
        --a.held_;
      } else {
        // A handover leaves held_ as it is and free_ at 0, so no newcomer can slip in between.
        // With one place and a line of lapsed A and live B, A is woken first, then B, and held_
        // stays 1.
        Claim* next = a.line_.front();
        a.line_.pop_front();
        next->admission_->mu_.AssertHeld();
        next->state_ = State::kHeld;
        wake.push_back(std::move(next->on_place_));
        next->on_place_ = nullptr;
      }
    }
  }
  runAll(wake);
}

// Both casts share ownership of status, keeping it alive for the turn; each yields null if the
// object lacks that interface.
FrameworkTurn::FrameworkTurn(std::unique_ptr<FrameworkAdmission::Claim> claim, std::shared_ptr<StatusProvider> status,
                             base::ContextPtr request_ctx)
    : claim_(std::move(claim)),
      accounts_(std::dynamic_pointer_cast<AccountController>(status)),
      inactive_(std::dynamic_pointer_cast<InactiveMemberController>(status)),
      request_ctx_(std::move(request_ctx)) {}

FrameworkTurn::~FrameworkTurn() { End(); }

// Cancels the calls' context before releasing the place, so the next holder starts after these
// calls were told to stop. The destructor runs this again after an explicit End and finds no claim
// left.
void FrameworkTurn::End() {
  if (cancel_) cancel_();
  claim_.reset();
}

AccountController* FrameworkTurn::Accounts() const {
  // ctx_ is set only by an Enter that returned true, so it serves as the gate here.
  if (!ctx_ || !accounts_) return nullptr;
  return lapsed_ ? &lapsedFramework() : accounts_.get();
}

InactiveMemberController* FrameworkTurn::InactiveMembers() const {
  if (!ctx_ || !inactive_) return nullptr;
  return lapsed_ ? &lapsedFramework() : inactive_.get();
}

bool FrameworkTurn::Enter(Response& resp) {
  waiting_ = false;
  // A repeated Enter keeps the first context, so the deadline is not restarted.
  if (ctx_) return true;
  switch (claim_->Ask()) {
    case FrameworkAdmission::Verdict::kPlace:
      // Time in line is already spent: a 20 s deadline after 5 s of waiting leaves the calls 15 s.
      std::tie(ctx_, cancel_) = base::WithTimeout(request_ctx_, claim_->Left());
      return true;
    case FrameworkAdmission::Verdict::kWait:
      waiting_ = true;
      return false;
    case FrameworkAdmission::Verdict::kLapsed:
      lapsed_ = true;
      std::tie(ctx_, cancel_) = base::WithTimeout(request_ctx_, base::Nanos::zero());
      return true;
    case FrameworkAdmission::Verdict::kFull:
      break;
  }
  WriteError(resp, 503, kFrameworkBusyText);
  return false;
}

}  // namespace webadmin

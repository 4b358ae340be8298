#include "webadmin/framework_turns.h"

#include <algorithm>
#include <tuple>
#include <utility>

#include "webadmin/api.h"

namespace webadmin {

std::shared_ptr<FrameworkAdmission> FrameworkAdmission::New(int places, base::Nanos patience,
                                                            std::shared_ptr<const base::Clock> clock) {
  return std::make_shared<FrameworkAdmission>(Private{}, places, patience, std::move(clock));
}

FrameworkAdmission::FrameworkAdmission(Private, int places, base::Nanos patience,
                                       std::shared_ptr<const base::Clock> clock)
    : patience_(patience), clock_(clock ? std::move(clock) : base::DefaultClock()), free_(std::max(1, places)) {}

FrameworkAdmission::Counts FrameworkAdmission::Current() const {
  base::MutexLock lk(mu_);
  return Counts{static_cast<int>(held_.size()), static_cast<int>(line_.size())};
}

base::Nanos FrameworkAdmission::leftLocked(const Claim& c, base::SteadyTime now) const {
  // Every place is taken when anyone waits, so held_ is not empty then.
  if (held_.empty()) return base::Nanos::zero();
  return std::min(*held_.rbegin(), c.arrived_) + patience_ - now;
}

FrameworkAdmission::Verdict FrameworkAdmission::Claim::Ask() {
  FrameworkAdmission& a = *admission_;
  base::MutexLock lk(a.mu_);
  if (state_ == State::kHeld) return Verdict::kPlace;
  const base::SteadyTime now = a.clock_->Monotonic();
  if (state_ == State::kNone) {
    // A free place means nobody is in line: freed places go to the line.
    if (a.free_ > 0) {
      --a.free_;
      state_ = State::kHeld;
      started_ = now;
      a.held_.insert(now);
      return Verdict::kPlace;
    }
    arrived_ = now;
    if (a.leftLocked(*this, now) <= base::Nanos::zero()) return Verdict::kBusy;
    state_ = State::kInLine;
    a.line_.push_back(this);
    return Verdict::kWait;
  }
  if (a.leftLocked(*this, now) > base::Nanos::zero()) return Verdict::kWait;
  a.line_.erase(std::find(a.line_.begin(), a.line_.end(), this));
  state_ = State::kNone;
  on_place_ = nullptr;
  return Verdict::kBusy;
}

base::Nanos FrameworkAdmission::Claim::Left() const {
  FrameworkAdmission& a = *admission_;
  base::MutexLock lk(a.mu_);
  if (state_ != State::kInLine) return base::Nanos::zero();
  return std::max(base::Nanos::zero(), a.leftLocked(*this, a.clock_->Monotonic()));
}

void FrameworkAdmission::Claim::OnPlace(std::function<void()> fn) {
  {
    base::MutexLock lk(admission_->mu_);
    if (state_ != State::kHeld) {
      on_place_ = std::move(fn);
      return;
    }
  }
  if (fn) fn();
}

FrameworkAdmission::Claim::~Claim() {
  FrameworkAdmission& a = *admission_;
  std::function<void()> wake;
  {
    base::MutexLock lk(a.mu_);
    if (state_ == State::kInLine) {
      a.line_.erase(std::find(a.line_.begin(), a.line_.end(), this));
    } else if (state_ == State::kHeld) {
      a.held_.erase(a.held_.find(started_));
      if (a.line_.empty()) {
        ++a.free_;
      } else {
        Claim* next = a.line_.front();
        a.line_.pop_front();
        next->state_ = State::kHeld;
        next->started_ = a.clock_->Monotonic();
        a.held_.insert(next->started_);
        wake = std::move(next->on_place_);
      }
    }
  }
  if (wake) wake();
}

FrameworkTurn::FrameworkTurn(std::unique_ptr<FrameworkAdmission::Claim> claim, std::shared_ptr<StatusProvider> status,
                             base::ContextPtr request_ctx, base::Nanos deadline)
    : claim_(std::move(claim)),
      accounts_(std::dynamic_pointer_cast<AccountController>(status)),
      inactive_(std::dynamic_pointer_cast<InactiveMemberController>(status)),
      request_ctx_(std::move(request_ctx)),
      deadline_(deadline) {}

FrameworkTurn::~FrameworkTurn() { End(); }

void FrameworkTurn::End() {
  if (cancel_) cancel_();
  claim_.reset();
}

bool FrameworkTurn::Enter(Response& resp) {
  waiting_ = false;
  if (ctx_) return true;
  switch (claim_->Ask()) {
    case FrameworkAdmission::Verdict::kPlace:
      std::tie(ctx_, cancel_) = base::WithTimeout(request_ctx_, deadline_);
      return true;
    case FrameworkAdmission::Verdict::kWait:
      waiting_ = true;
      return false;
    case FrameworkAdmission::Verdict::kBusy:
      break;
  }
  WriteError(resp, 503, kFrameworkBusyText);
  return false;
}

}  // namespace webadmin

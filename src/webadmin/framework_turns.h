// Turns at the framework for the console's requests that wait on it: how
// many of the console's handler threads such requests may hold, who waits
// for a place and for how long, and the one way a route reaches the
// framework (FrameworkTurn, handed to the routes the route table marks).
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <set>
#include <string_view>

#include "base/context.h"
#include "base/mutex.h"
#include "base/time.h"
#include "webadmin/capabilities.h"
#include "webadmin/http.h"

namespace webadmin {

// The answer to a framework-bound request for which no place comes.
inline constexpr std::string_view kFrameworkBusyText = "框架繁忙：等待框架应答的请求过多，请稍后重试";

// Places for the requests that wait on the framework, one handler thread
// each: a framework that takes calls and never answers holds at most
// `places` threads, until the calls' deadlines, and login, health, the page
// and every other route keep the rest. A request that finds every place
// taken waits for one without holding a thread (the server parks it, see
// Resume), in order of arrival: at most `patience`, and only while a call
// holding a place began less than `patience` ago (a framework that answers
// frees places in a moment). When every place is held by a call that has
// waited longer (the framework hangs), it is refused at once; as soon as
// any call comes back, its place goes to the first in line (or to the next
// request), and those after it may wait again. Thread-safe; every decision
// reads the injected clock.
class FrameworkAdmission : public std::enable_shared_from_this<FrameworkAdmission> {
 public:
  enum class Verdict { kPlace, kWait, kBusy };

  // One request's claim. Gives back its place, or its place in line, when
  // it ends. Thread-safe.
  class Claim {
   public:
    explicit Claim(std::shared_ptr<FrameworkAdmission> admission) : admission_(std::move(admission)) {}
    ~Claim();
    Claim(const Claim&) = delete;
    Claim& operator=(const Claim&) = delete;

    // kPlace: holds a place from now until the claim ends (asked again,
    // still kPlace). kWait: in line; ask again when OnPlace runs or Left()
    // has passed. kBusy: refused (and out of the line).
    Verdict Ask();
    // While in line: how long it may still wait, from now.
    base::Nanos Left() const;
    // fn runs once a place is handed to this claim: on the thread that
    // frees it, or at once when it already has one. Replaces an earlier fn.
    void OnPlace(std::function<void()> fn);

   private:
    friend class FrameworkAdmission;
    enum class State { kNone, kInLine, kHeld };
    const std::shared_ptr<FrameworkAdmission> admission_;
    // Under admission_->mu_.
    State state_ = State::kNone;
    base::SteadyTime arrived_{};
    base::SteadyTime started_{};  // when the place was taken
    std::function<void()> on_place_;
  };

  struct Counts {
    int held = 0;
    int waiting = 0;
  };

  static std::shared_ptr<FrameworkAdmission> New(int places, base::Nanos patience,
                                                 std::shared_ptr<const base::Clock> clock);
  std::unique_ptr<Claim> NewClaim() { return std::make_unique<Claim>(shared_from_this()); }
  Counts Current() const;

  // Implementation detail, public for make_shared.
  struct Private {};
  FrameworkAdmission(Private, int places, base::Nanos patience, std::shared_ptr<const base::Clock> clock);

 private:
  // How long c may wait from now; zero or less: not at all.
  base::Nanos leftLocked(const Claim& c, base::SteadyTime now) const REQUIRES(mu_);

  const base::Nanos patience_;
  const std::shared_ptr<const base::Clock> clock_;
  mutable base::Mutex mu_;
  int free_ GUARDED_BY(mu_);
  std::multiset<base::SteadyTime> held_ GUARDED_BY(mu_);  // when each place was taken
  std::deque<Claim*> line_ GUARDED_BY(mu_);               // first come first
};

// A framework-bound request's way to the framework: the manager's framework
// capabilities, and the request's turn at it. The route table hands one to
// every route that may call the framework; no other route can reach these
// capabilities. Enter takes the place before the first call: a request that
// has to wait for it gives its thread back and its handler is run again
// from the start once it has one (or its patience is out), so what a
// handler does before Enter must only read. Used by one request at a time.
class FrameworkTurn {
 public:
  FrameworkTurn(std::unique_ptr<FrameworkAdmission::Claim> claim, std::shared_ptr<StatusProvider> status,
                base::ContextPtr request_ctx, base::Nanos deadline);
  ~FrameworkTurn();
  FrameworkTurn(const FrameworkTurn&) = delete;
  FrameworkTurn& operator=(const FrameworkTurn&) = delete;

  // Whether the runtime offers them; asking takes no place.
  bool HasAccounts() const { return accounts_ != nullptr; }
  bool HasInactiveMembers() const { return inactive_ != nullptr; }

  // True: the place is held and the calls below may go. False: return at
  // once; resp holds 503 kFrameworkBusyText, or nothing while the request
  // waits for a place (Waiting()).
  bool Enter(Response& resp);
  bool Waiting() const { return waiting_; }
  // While waiting: see Claim::Left and Claim::OnPlace.
  base::Nanos WaitLeft() const { return claim_->Left(); }
  void OnPlace(std::function<void()> fn) { claim_->OnPlace(std::move(fn)); }
  // After the handler's last run: ends the calls' context and gives the
  // place back. Nothing may be asked of the turn after.
  void End();

  // After Enter: the context of the calls (the request's, cut at the
  // route's deadline from when the place was taken) and the capabilities.
  // Null before.
  const base::ContextPtr& Context() const { return ctx_; }
  AccountController* Accounts() const { return ctx_ ? accounts_.get() : nullptr; }
  InactiveMemberController* InactiveMembers() const { return ctx_ ? inactive_.get() : nullptr; }

 private:
  std::unique_ptr<FrameworkAdmission::Claim> claim_;
  std::shared_ptr<AccountController> accounts_;
  std::shared_ptr<InactiveMemberController> inactive_;
  base::ContextPtr request_ctx_;
  base::Nanos deadline_;
  bool waiting_ = false;
  base::ContextPtr ctx_;
  base::CancelFunc cancel_;
};

}  // namespace webadmin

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
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/mutex.h"
#include "base/time.h"
#include "webadmin/capabilities.h"
#include "webadmin/http.h"

namespace webadmin {

// The answer to a framework-bound request that finds the line full.
inline constexpr std::string_view kFrameworkBusyText = "框架繁忙：等待框架应答的请求过多，请稍后重试";

// How many framework-bound requests may wait in line for a place.
inline constexpr int kFrameworkLine = 64;

// Places for the requests that wait on the framework, one handler thread
// each: a framework that takes calls and never answers holds at most
// `places` threads, until the calls' deadlines, and login, health, the page
// and every other route keep the rest. A request that finds every place
// taken waits for one without holding a thread (the server parks it, see
// Resume), first come first served, until its own deadline, counted from
// when the request came (NewClaim); a place given back goes at once to the first in line
// whose deadline has not passed. It is refused only when its deadline
// passes in line, or at once when `line` requests already wait. A hung
// framework thus costs each waiting request its deadline and nothing else.
//
// Thread-safe: every method of the admission and of its claims may be
// called from any thread; a Claim is used by one request at a time. Every
// decision reads the injected clock.
class FrameworkAdmission : public std::enable_shared_from_this<FrameworkAdmission> {
 public:
  enum class Verdict {
    kPlace,   // holds a place until the claim ends
    kWait,    // in line
    kLapsed,  // its deadline passed before a place came (out of line)
    kFull,    // the line was full (never in line)
  };

  // One request's claim, with its deadline. Gives back its place, or its
  // place in line, when it ends.
  class Claim {
   public:
    Claim(std::shared_ptr<FrameworkAdmission> admission, base::SteadyTime deadline)
        : admission_(std::move(admission)), deadline_(deadline) {}
    ~Claim();
    Claim(const Claim&) = delete;
    Claim& operator=(const Claim&) = delete;

    // kPlace: holds a place from now until the claim ends (asked again,
    // still kPlace). kWait: in line; ask again when OnPlace runs or Left()
    // has passed. kLapsed, kFull: refused, and asked again the same.
    Verdict Ask();
    // How long until its deadline, from now (zero once it passed).
    base::Nanos Left() const;
    // fn runs once a place is handed to this claim, or once its deadline
    // is found passed while it is in line: on the thread that finds it, or
    // at once when it already has one of the two. Replaces an earlier fn.
    void OnPlace(std::function<void()> fn);

   private:
    friend class FrameworkAdmission;
    enum class State { kNone, kInLine, kHeld, kLapsed, kFull };
    const std::shared_ptr<FrameworkAdmission> admission_;
    const base::SteadyTime deadline_;
    State state_ GUARDED_BY(admission_->mu_) = State::kNone;
    std::function<void()> on_place_ GUARDED_BY(admission_->mu_);
  };

  struct Counts {
    int held = 0;
    int waiting = 0;
  };

  // places: at least 1; line: how many may wait (0: none).
  static std::shared_ptr<FrameworkAdmission> New(int places, int line, std::shared_ptr<const base::Clock> clock);
  // A claim whose deadline is `deadline` from now.
  // The deadline counts from arrived, the request's arrival on this
  // admission's clock; from now when that is unknown (the zero time).
  std::unique_ptr<Claim> NewClaim(base::Nanos deadline, base::SteadyTime arrived = {}) {
    const base::SteadyTime from = arrived == base::SteadyTime{} ? clock_->Monotonic() : arrived;
    return std::make_unique<Claim>(shared_from_this(), from + deadline);
  }
  Counts Current() const;

  // Implementation detail, public for make_shared.
  struct Private {};
  FrameworkAdmission(Private, int places, int line, std::shared_ptr<const base::Clock> clock);

 private:
  // Takes out of the line every claim whose deadline has passed by now and
  // adds its wake-up to wake.
  void dropLapsedLocked(base::SteadyTime now, std::vector<std::function<void()>>& wake) REQUIRES(mu_);

  const int line_bound_;
  const std::shared_ptr<const base::Clock> clock_;
  mutable base::Mutex mu_;
  int free_ GUARDED_BY(mu_);
  int held_ GUARDED_BY(mu_) = 0;
  std::deque<Claim*> line_ GUARDED_BY(mu_);  // first come first
};

// A framework-bound request's way to the framework: the manager's framework
// capabilities, and the request's turn at it. The route table hands one to
// every route that may call the framework; no other route can reach these
// capabilities. Enter takes the place before the first call: a request that
// has to wait for it gives its thread back and its handler is run again
// from the start once it has one (or its deadline is out), so what a
// handler does before Enter must only read. Used by one request at a time.
class FrameworkTurn {
 public:
  // claim carries the route's deadline, counted from when the request came;
  // the calls get what remains of it once the place is taken.
  FrameworkTurn(std::unique_ptr<FrameworkAdmission::Claim> claim, std::shared_ptr<StatusProvider> status,
                base::ContextPtr request_ctx);
  ~FrameworkTurn();
  FrameworkTurn(const FrameworkTurn&) = delete;
  FrameworkTurn& operator=(const FrameworkTurn&) = delete;

  // Whether the runtime offers them; asking takes no place.
  bool HasAccounts() const { return accounts_ != nullptr; }
  bool HasInactiveMembers() const { return inactive_ != nullptr; }

  // True: the calls below may go. That is also so when the deadline passed
  // in line: then every call fails at once with "context deadline exceeded"
  // without reaching the framework, so the route answers as it answers a
  // call that ran out of time. False: return at once; resp holds 503
  // kFrameworkBusyText (the line was full), or nothing while the request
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
  // route's deadline) and the capabilities. Null before.
  const base::ContextPtr& Context() const { return ctx_; }
  AccountController* Accounts() const;
  InactiveMemberController* InactiveMembers() const;

 private:
  std::unique_ptr<FrameworkAdmission::Claim> claim_;
  std::shared_ptr<AccountController> accounts_;
  std::shared_ptr<InactiveMemberController> inactive_;
  base::ContextPtr request_ctx_;
  bool waiting_ = false;
  bool lapsed_ = false;
  base::ContextPtr ctx_;
  base::CancelFunc cancel_;
};

}  // namespace webadmin

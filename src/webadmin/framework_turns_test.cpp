// Places at the framework, decided on a fake clock: every step is a call
// on this thread, so nothing here sleeps or races.
#include "webadmin/framework_turns.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "webadmin/testing_runtime.h"

namespace webadmin {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using Verdict = FrameworkAdmission::Verdict;
using Claims = std::vector<std::unique_ptr<FrameworkAdmission::Claim>>;

class FrameworkAdmissionTest : public ::testing::Test {
 protected:
  std::shared_ptr<FrameworkAdmission> make(int places, int line = kFrameworkLine) {
    return FrameworkAdmission::New(places, line, clock_);
  }
  // n new claims with that deadline and what each asked got.
  std::vector<Verdict> ask(FrameworkAdmission& a, Claims& claims, int n, base::Nanos deadline = seconds(20)) {
    std::vector<Verdict> got;
    for (int i = 0; i < n; ++i) {
      claims.push_back(a.NewClaim(deadline));
      got.push_back(claims.back()->Ask());
    }
    return got;
  }
  static void end(Claims& claims, size_t i) { claims.at(i).reset(); }

  std::shared_ptr<base::FakeClock> clock_ =
      std::make_shared<base::FakeClock>(base::SystemTime(std::chrono::hours(1000)));
};

const Verdict P = Verdict::kPlace, W = Verdict::kWait, L = Verdict::kLapsed, F = Verdict::kFull;

// Beyond the places a request waits in line, and each place given back goes
// to the first in line, waking it on the thread that gave it back.
TEST_F(FrameworkAdmissionTest, ALineServedInOrderAsPlacesComeBack) {
  auto a = make(2);
  Claims c;
  EXPECT_EQ(ask(*a, c, 4), (std::vector<Verdict>{P, P, W, W}));
  EXPECT_EQ(c[2]->Left(), seconds(20));
  EXPECT_EQ(a->Current().held, 2);
  EXPECT_EQ(a->Current().waiting, 2);
  std::vector<int> woken;
  c[2]->OnPlace([&] { woken.push_back(2); });
  c[3]->OnPlace([&] { woken.push_back(3); });

  clock_->Advance(milliseconds(400));
  end(c, 0);  // answered
  EXPECT_EQ(woken, std::vector<int>{2});
  EXPECT_EQ(c[2]->Ask(), P);
  EXPECT_EQ(c[2]->Left(), milliseconds(19600));  // what remains for its calls
  EXPECT_EQ(c[3]->Ask(), W);
  EXPECT_EQ(c[3]->Left(), milliseconds(19600));  // its own deadline, from when it came
  // A newcomer joins the line behind it rather than taking the next place.
  EXPECT_EQ(ask(*a, c, 1), std::vector<Verdict>{W});
  end(c, 1);
  EXPECT_EQ(woken, (std::vector<int>{2, 3}));
  EXPECT_EQ(c[3]->Ask(), P);
  EXPECT_EQ(c[4]->Ask(), W);
  EXPECT_EQ(a->Current().held, 2);
  EXPECT_EQ(a->Current().waiting, 1);
}

// A request waits up to its own deadline, however long the calls holding
// the places have run (a hung framework): then it is refused and leaves the
// line, woken if a place comes after, and a place given back later is free
// for the next one. Each route's deadline counts for its own requests.
TEST_F(FrameworkAdmissionTest, AWaiterIsRefusedAtItsDeadline) {
  auto a = make(1);
  Claims c;
  EXPECT_EQ(ask(*a, c, 1), std::vector<Verdict>{P});
  clock_->Advance(seconds(300));  // the framework hangs: the place is held long
  // Deadlines of the lists, of offline and of relogin.
  EXPECT_EQ(ask(*a, c, 1, seconds(20)), std::vector<Verdict>{W});
  EXPECT_EQ(ask(*a, c, 1, seconds(25)), std::vector<Verdict>{W});
  EXPECT_EQ(ask(*a, c, 1, seconds(80)), std::vector<Verdict>{W});
  bool woken = false;
  c[1]->OnPlace([&] { woken = true; });
  clock_->Advance(milliseconds(19999));
  EXPECT_EQ(c[1]->Ask(), W);
  EXPECT_EQ(c[1]->Left(), milliseconds(1));
  clock_->Advance(milliseconds(1));
  EXPECT_EQ(c[1]->Ask(), L);
  EXPECT_EQ(c[1]->Ask(), L);  // and stays so
  EXPECT_EQ(c[1]->Left(), seconds(0));
  EXPECT_EQ(c[2]->Ask(), W);
  EXPECT_EQ(c[3]->Ask(), W);
  EXPECT_EQ(a->Current().waiting, 2);
  clock_->Advance(seconds(5));
  EXPECT_EQ(c[2]->Ask(), L);
  EXPECT_EQ(c[3]->Ask(), W);
  EXPECT_EQ(c[3]->Left(), seconds(55));
  clock_->Advance(seconds(55));
  EXPECT_EQ(c[3]->Ask(), L);
  EXPECT_EQ(a->Current().waiting, 0);
  end(c, 0);
  EXPECT_FALSE(woken);
  EXPECT_EQ(a->Current().held, 0);
  EXPECT_EQ(ask(*a, c, 1), std::vector<Verdict>{P});
  // A request that came with its deadline already passed takes no place.
  EXPECT_EQ(ask(*a, c, 1, seconds(0)), std::vector<Verdict>{L});
}

// The line holds `line` waiters: one more is refused at once and never
// joins it, while the places and the waiters stay as they were. A waiter
// whose deadline passed no longer counts against the bound.
TEST_F(FrameworkAdmissionTest, AFullLineRefusesAtOnce) {
  auto a = make(1, 2);
  Claims c;
  EXPECT_EQ(ask(*a, c, 1), std::vector<Verdict>{P});
  EXPECT_EQ(ask(*a, c, 1, seconds(5)), std::vector<Verdict>{W});
  EXPECT_EQ(ask(*a, c, 3), (std::vector<Verdict>{W, F, F}));
  EXPECT_EQ(c[3]->Ask(), F);  // asked again: the same
  EXPECT_EQ(a->Current().held, 1);
  EXPECT_EQ(a->Current().waiting, 2);
  end(c, 3);  // a refused claim gives back nothing
  EXPECT_EQ(a->Current().waiting, 2);
  clock_->Advance(seconds(5));
  bool woken = false;
  c[1]->OnPlace([&] { woken = true; });
  EXPECT_EQ(ask(*a, c, 1), std::vector<Verdict>{W});  // c[1]'s place in line went
  EXPECT_TRUE(woken);                                  // and it was told
  EXPECT_EQ(c[1]->Ask(), L);
  EXPECT_EQ(ask(*a, c, 1), std::vector<Verdict>{F});
  // Without a line every request beyond the places is refused.
  auto none = make(1, 0);
  Claims d;
  EXPECT_EQ(ask(*none, d, 2), (std::vector<Verdict>{P, F}));
}

// A place given back goes past a waiter whose deadline has passed (it is
// woken to answer as out of time) to the next one in line.
TEST_F(FrameworkAdmissionTest, APlacePassesAWaiterThatRanOutToTheNext) {
  auto a = make(1);
  Claims c;
  EXPECT_EQ(ask(*a, c, 1), std::vector<Verdict>{P});
  EXPECT_EQ(ask(*a, c, 1, seconds(5)), std::vector<Verdict>{W});
  EXPECT_EQ(ask(*a, c, 1, seconds(20)), std::vector<Verdict>{W});
  std::vector<int> woken;
  c[1]->OnPlace([&] { woken.push_back(1); });
  c[2]->OnPlace([&] { woken.push_back(2); });
  clock_->Advance(seconds(6));
  end(c, 0);
  EXPECT_EQ(woken, (std::vector<int>{1, 2}));
  EXPECT_EQ(c[1]->Ask(), L);
  EXPECT_EQ(c[2]->Ask(), P);
  EXPECT_EQ(c[2]->Left(), seconds(14));
  EXPECT_EQ(a->Current().held, 1);
  EXPECT_EQ(a->Current().waiting, 0);
}

// After one call ran out its deadline, a burst beyond the places on a
// framework that answers again waits and gets every place in turn.
TEST_F(FrameworkAdmissionTest, ABurstAfterATimeOutIsServed) {
  auto a = make(4);
  Claims c;
  EXPECT_EQ(ask(*a, c, 1), std::vector<Verdict>{P});
  clock_->Advance(seconds(20));
  end(c, 0);  // its deadline passed
  clock_->Advance(seconds(10));
  EXPECT_EQ(ask(*a, c, 6), (std::vector<Verdict>{P, P, P, P, W, W}));
  int woken = 0;
  c[5]->OnPlace([&] { ++woken; });
  c[6]->OnPlace([&] { ++woken; });
  clock_->Advance(seconds(6));  // the framework answers each after 6 s
  end(c, 1);
  end(c, 2);
  EXPECT_EQ(woken, 2);
  EXPECT_EQ(c[5]->Ask(), P);
  EXPECT_EQ(c[6]->Ask(), P);
  EXPECT_EQ(c[6]->Left(), seconds(14));
}

// A claim that ends gives back what it holds: its place in line, or a place
// handed to it that it has not taken up yet, which goes on to the next in
// line. A wake-up asked for after the place came runs at once.
TEST_F(FrameworkAdmissionTest, AClaimThatEndsGivesBackWhatItHolds) {
  auto a = make(1);
  Claims c;
  EXPECT_EQ(ask(*a, c, 4), (std::vector<Verdict>{P, W, W, W}));
  end(c, 2);
  EXPECT_EQ(a->Current().waiting, 2);
  end(c, 0);  // the place goes to c[1], which never asks again
  EXPECT_EQ(a->Current().waiting, 1);
  bool woken = false;
  c[1]->OnPlace([&] { woken = true; });
  EXPECT_TRUE(woken);
  end(c, 1);
  EXPECT_EQ(c[3]->Ask(), P);
  end(c, 3);
  EXPECT_EQ(a->Current().held, 0);
  EXPECT_EQ(ask(*a, c, 1), std::vector<Verdict>{P});
}

// The turn a route gets: the framework's capabilities only once it holds a
// place, the route's deadline on its calls, 503 when the line is full.
TEST(FrameworkTurnTest, CapabilitiesOnlyWithAPlace) {
  auto clock = std::make_shared<base::FakeClock>(base::SystemTime(std::chrono::hours(1000)));
  auto a = FrameworkAdmission::New(1, 0, clock);
  auto runtime = std::make_shared<testing::FakeRuntime>();
  FrameworkTurn first(a->NewClaim(seconds(20)), runtime, base::Background());
  EXPECT_TRUE(first.HasAccounts());
  EXPECT_TRUE(first.HasInactiveMembers());
  EXPECT_EQ(first.Accounts(), nullptr);
  EXPECT_EQ(first.Context(), nullptr);
  Response resp;
  const auto before = std::chrono::steady_clock::now();
  ASSERT_TRUE(first.Enter(resp));
  ASSERT_TRUE(first.Context() && first.Context()->Deadline());
  EXPECT_GE(*first.Context()->Deadline(), before + seconds(20));
  EXPECT_LE(*first.Context()->Deadline(), std::chrono::steady_clock::now() + seconds(20));
  EXPECT_EQ(first.Accounts(), runtime.get());
  EXPECT_EQ(first.InactiveMembers(), runtime.get());
  EXPECT_TRUE(first.Enter(resp));  // again: the same place
  EXPECT_EQ(resp.body, "");

  FrameworkTurn second(a->NewClaim(seconds(20)), std::make_shared<testing::FakeStatus>(), base::Background());
  EXPECT_FALSE(second.HasAccounts());
  EXPECT_FALSE(second.Enter(resp));
  EXPECT_FALSE(second.Waiting());
  EXPECT_EQ(resp.status, 503);
  EXPECT_EQ(resp.body, "{\"code\":503,\"message\":\"" + std::string(kFrameworkBusyText) + "\"}\n");
  EXPECT_EQ(second.Accounts(), nullptr);
}

// A turn that waited gets what remains of its deadline for its calls; one
// whose deadline passed in line gets capabilities that fail at once as a
// call out of time does, and the framework is not asked.
TEST(FrameworkTurnTest, AWaitCountsAgainstTheDeadline) {
  auto clock = std::make_shared<base::FakeClock>(base::SystemTime(std::chrono::hours(1000)));
  auto a = FrameworkAdmission::New(1, kFrameworkLine, clock);
  auto runtime = std::make_shared<testing::FakeRuntime>();
  auto holder = std::make_unique<FrameworkTurn>(a->NewClaim(seconds(20)), runtime, base::Background());
  Response resp;
  ASSERT_TRUE(holder->Enter(resp));
  FrameworkTurn waiter(a->NewClaim(seconds(20)), runtime, base::Background());
  FrameworkTurn late(a->NewClaim(seconds(25)), runtime, base::Background());
  for (FrameworkTurn* t : {&waiter, &late}) {
    EXPECT_FALSE(t->Enter(resp));
    EXPECT_TRUE(t->Waiting());
    EXPECT_EQ(t->Accounts(), nullptr);
  }
  EXPECT_EQ(resp.body, "");
  EXPECT_EQ(waiter.WaitLeft(), seconds(20));
  bool woken = false;
  waiter.OnPlace([&] { woken = true; });
  clock->Advance(seconds(5));
  holder.reset();
  EXPECT_TRUE(woken);
  const auto before = std::chrono::steady_clock::now();
  ASSERT_TRUE(waiter.Enter(resp));
  ASSERT_TRUE(waiter.Context()->Deadline());
  EXPECT_GE(*waiter.Context()->Deadline(), before + seconds(15));
  EXPECT_LE(*waiter.Context()->Deadline(), std::chrono::steady_clock::now() + seconds(15));
  EXPECT_EQ(waiter.Accounts(), runtime.get());

  clock->Advance(seconds(20));  // late's 25 s are out
  ASSERT_TRUE(late.Enter(resp));
  EXPECT_FALSE(late.Waiting());
  EXPECT_EQ(resp.body, "");
  ASSERT_TRUE(late.Context()->Err());
  EXPECT_TRUE(late.Context()->Err()->Is(base::ErrorKind::DeadlineExceeded));
  ASSERT_NE(late.Accounts(), nullptr);
  ASSERT_NE(late.InactiveMembers(), nullptr);
  auto list = late.Accounts()->FrameworkAccounts(late.Context());
  ASSERT_FALSE(list);
  EXPECT_EQ(list.error().message(), "context deadline exceeded");
  EXPECT_TRUE(list.error().Is(base::ErrorKind::DeadlineExceeded));
  EXPECT_FALSE(late.Accounts()->FrameworkGroups(late.Context(), "10001"));
  EXPECT_FALSE(late.Accounts()->ReloginFrameworkAccount(late.Context(), "10001"));
  EXPECT_FALSE(late.Accounts()->OfflineFrameworkAccount(late.Context(), "10001"));
  EXPECT_FALSE(late.InactiveMembers()->ExecuteInactiveMemberAction(late.Context(), "10001", "20002", "query", 30, 5,
                                                                   false));
  std::lock_guard lk(runtime->mu);
  EXPECT_EQ(runtime->list_calls, 0);
  EXPECT_TRUE(runtime->deadlines.empty());
  EXPECT_TRUE(runtime->actions.empty());
}

}  // namespace
}  // namespace webadmin

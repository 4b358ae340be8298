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
  std::shared_ptr<FrameworkAdmission> make(int places) { return FrameworkAdmission::New(places, seconds(1), clock_); }
  // n new claims and what each asked got.
  std::vector<Verdict> ask(FrameworkAdmission& a, Claims& claims, int n) {
    std::vector<Verdict> got;
    for (int i = 0; i < n; ++i) {
      claims.push_back(a.NewClaim());
      got.push_back(claims.back()->Ask());
    }
    return got;
  }
  static void end(Claims& claims, size_t i) { claims.at(i).reset(); }

  std::shared_ptr<base::FakeClock> clock_ =
      std::make_shared<base::FakeClock>(base::SystemTime(std::chrono::hours(1000)));
};

const Verdict P = Verdict::kPlace, W = Verdict::kWait, B = Verdict::kBusy;

// Beyond the places a request waits in line, and each place given back goes
// to the first in line, waking it on the thread that gave it back.
TEST_F(FrameworkAdmissionTest, ALineServedInOrderAsPlacesComeBack) {
  auto a = make(2);
  Claims c;
  EXPECT_EQ(ask(*a, c, 4), (std::vector<Verdict>{P, P, W, W}));
  EXPECT_EQ(c[2]->Left(), seconds(1));
  EXPECT_EQ(a->Current().held, 2);
  EXPECT_EQ(a->Current().waiting, 2);
  std::vector<int> woken;
  c[2]->OnPlace([&] { woken.push_back(2); });
  c[3]->OnPlace([&] { woken.push_back(3); });

  clock_->Advance(milliseconds(400));
  end(c, 0);  // answered
  EXPECT_EQ(woken, std::vector<int>{2});
  EXPECT_EQ(c[2]->Ask(), P);
  EXPECT_EQ(c[3]->Ask(), W);
  EXPECT_EQ(c[3]->Left(), milliseconds(600));  // its own patience, from when it came
  // A newcomer joins the line behind it rather than taking the next place.
  EXPECT_EQ(ask(*a, c, 1), std::vector<Verdict>{W});
  end(c, 1);
  EXPECT_EQ(woken, (std::vector<int>{2, 3}));
  EXPECT_EQ(c[3]->Ask(), P);
  EXPECT_EQ(c[4]->Ask(), W);
  EXPECT_EQ(a->Current().held, 2);
  EXPECT_EQ(a->Current().waiting, 1);
}

// A request waits at most its patience; then it is refused and leaves the
// line, and a place given back later is free for the next one.
TEST_F(FrameworkAdmissionTest, AWaiterIsRefusedWhenItsPatienceIsOut) {
  auto a = make(1);
  Claims c;
  EXPECT_EQ(ask(*a, c, 2), (std::vector<Verdict>{P, W}));
  bool woken = false;
  c[1]->OnPlace([&] { woken = true; });
  clock_->Advance(milliseconds(999));
  EXPECT_EQ(c[1]->Ask(), W);
  EXPECT_EQ(c[1]->Left(), milliseconds(1));
  clock_->Advance(milliseconds(1));
  EXPECT_EQ(c[1]->Ask(), B);
  EXPECT_EQ(a->Current().waiting, 0);
  end(c, 0);
  EXPECT_FALSE(woken);
  EXPECT_EQ(ask(*a, c, 1), std::vector<Verdict>{P});
}

// While every place is held by a call older than the patience, the
// framework hangs: a request is refused at once instead of waiting. As soon
// as one call comes back (answered or run out), the next request has its
// place and those after it may wait again.
TEST_F(FrameworkAdmissionTest, AHungFrameworkIsRefusedAtOnceUntilACallComesBack) {
  auto a = make(2);
  Claims c;
  EXPECT_EQ(ask(*a, c, 2), (std::vector<Verdict>{P, P}));
  clock_->Advance(milliseconds(500));
  EXPECT_EQ(ask(*a, c, 1), std::vector<Verdict>{W});  // may still be answered in a moment
  clock_->Advance(milliseconds(500));
  EXPECT_EQ(c[2]->Ask(), B);
  clock_->Advance(seconds(10));
  EXPECT_EQ(ask(*a, c, 3), (std::vector<Verdict>{B, B, B}));
  end(c, 0);
  EXPECT_EQ(ask(*a, c, 2), (std::vector<Verdict>{P, W}));
  EXPECT_EQ(c[7]->Left(), seconds(1));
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
  clock_->Advance(milliseconds(500));
  end(c, 1);
  end(c, 2);
  EXPECT_EQ(woken, 2);
  EXPECT_EQ(c[5]->Ask(), P);
  EXPECT_EQ(c[6]->Ask(), P);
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
// place, the route's deadline on its calls, 503 when refused.
TEST(FrameworkTurnTest, CapabilitiesOnlyWithAPlace) {
  auto clock = std::make_shared<base::FakeClock>(base::SystemTime(std::chrono::hours(1000)));
  auto a = FrameworkAdmission::New(1, milliseconds(0), clock);
  auto runtime = std::make_shared<testing::FakeRuntime>();
  FrameworkTurn first(a->NewClaim(), runtime, base::Background(), seconds(20));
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

  FrameworkTurn second(a->NewClaim(), std::make_shared<testing::FakeStatus>(), base::Background(), seconds(20));
  EXPECT_FALSE(second.HasAccounts());
  EXPECT_FALSE(second.Enter(resp));
  EXPECT_FALSE(second.Waiting());
  EXPECT_EQ(resp.status, 503);
  EXPECT_EQ(resp.body, "{\"code\":503,\"message\":\"" + std::string(kFrameworkBusyText) + "\"}\n");
  EXPECT_EQ(second.Accounts(), nullptr);
}

}  // namespace
}  // namespace webadmin

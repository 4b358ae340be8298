#include "base/context.h"

#include <atomic>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "base/testing_support.h"
#include "base/timer_queue.h"

namespace base {
namespace {

using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;

TEST(ContextTest, BackgroundNeverEnds) {
  auto bg = Background();
  EXPECT_FALSE(bg->Done());
  EXPECT_FALSE(bg->Err().has_value());
  EXPECT_FALSE(bg->Deadline().has_value());
  EXPECT_FALSE(bg->WaitFor(1ms));
  EXPECT_TRUE(bg->SleepFor(1ms));
  EXPECT_EQ(bg, Background());
}

TEST(ContextTest, CancelPropagatesDownNotUp) {
  auto [parent, cancel_parent] = WithCancel(Background());
  auto [child, cancel_child] = WithCancel(parent);
  auto [grandchild, cancel_grandchild] = WithCancel(child);
  auto [sibling, cancel_sibling] = WithCancel(parent);

  cancel_child();
  EXPECT_TRUE(child->Done());
  EXPECT_TRUE(grandchild->Done());
  EXPECT_FALSE(parent->Done());
  EXPECT_FALSE(sibling->Done());
  ASSERT_TRUE(grandchild->Err().has_value());
  EXPECT_EQ(grandchild->Err()->message(), "context canceled");
  EXPECT_TRUE(grandchild->Err()->Is(ErrorKind::Canceled));

  cancel_parent();
  cancel_parent();  // idempotent
  EXPECT_TRUE(sibling->Done());
  EXPECT_TRUE(sibling->WaitFor(0ns));
  EXPECT_FALSE(sibling->SleepFor(1h));  // returns at once
  sibling->Wait();

  // A child of an ended parent starts ended.
  auto [late, cancel_late] = WithCancel(parent);
  EXPECT_TRUE(late->Done());
  cancel_late();
  cancel_grandchild();
  cancel_sibling();
}

TEST(ContextTest, DeadlineEndsWithDeadlineExceededAndFiresOnDone) {
  auto before = Steady::now();
  auto [ctx, cancel] = WithTimeout(Background(), 20ms);
  ASSERT_TRUE(ctx->Deadline().has_value());
  EXPECT_GE(*ctx->Deadline(), before + 20ms);
  std::atomic<int> fired{0};
  auto reg = ctx->OnDone([&] { ++fired; });
  // Only the timer can end it: nothing here polls Done(). It never ends
  // before its deadline, however late it may end on a busy machine.
  ctx->Wait();
  EXPECT_GE(Steady::now(), *ctx->Deadline());
  // Waiters wake before the callbacks have finished running, as in Go.
  EXPECT_TRUE(base::testing::Eventually([&] { return fired.load() != 0; }));
  EXPECT_EQ(fired.load(), 1);
  ASSERT_TRUE(ctx->Err().has_value());
  EXPECT_EQ(ctx->Err()->message(), "context deadline exceeded");
  EXPECT_TRUE(ctx->Err()->Is(ErrorKind::DeadlineExceeded));
  cancel();  // after the deadline: the error stays
  EXPECT_TRUE(ctx->Err()->Is(ErrorKind::DeadlineExceeded));
}

TEST(ContextTest, DeadlinesCombineWithTheParent) {
  auto [parent, cancel_parent] = WithTimeout(Background(), 1h);
  auto [shorter, c1] = WithTimeout(parent, 10min);
  auto [longer, c2] = WithTimeout(parent, 2h);
  auto [plain, c3] = WithCancel(parent);
  EXPECT_EQ(longer->Deadline(), parent->Deadline());
  EXPECT_EQ(plain->Deadline(), parent->Deadline());
  EXPECT_LT(*shorter->Deadline(), *parent->Deadline());

  auto [expired, c4] = WithDeadline(parent, Steady::now() - 1s);
  EXPECT_TRUE(expired->Done());
  EXPECT_TRUE(expired->Err()->Is(ErrorKind::DeadlineExceeded));

  // A parent's deadline reaches the child with the parent's error.
  auto [p2, c5] = WithTimeout(Background(), 5ms);
  auto [kid, c6] = WithCancel(p2);
  kid->Wait();
  EXPECT_TRUE(kid->Err()->Is(ErrorKind::DeadlineExceeded));
  for (auto* c : {&cancel_parent, &c1, &c2, &c3, &c4, &c5, &c6}) (*c)();
}

TEST(ContextTest, EndedOrDroppedContextsReleaseTheirTimers) {
  auto& q = TimerQueue::Shared();
  size_t before = q.Pending();
  {
    auto [ctx, cancel] = WithTimeout(Background(), 1h);
    auto [child, cancel_child] = WithTimeout(ctx, 30min);
    EXPECT_EQ(q.Pending(), before + 2);
    cancel();  // reaches the child too
    EXPECT_EQ(q.Pending(), before);
  }
  {
    auto [ctx, cancel] = WithTimeout(Background(), 1h);
    EXPECT_EQ(q.Pending(), before + 1);
  }
  EXPECT_EQ(q.Pending(), before);
}

TEST(ContextTest, OnDoneRegistrations) {
  auto [ctx, cancel] = WithCancel(Background());
  int a = 0, b = 0, c = 0;
  auto ra = ctx->OnDone([&] { ++a; });
  auto rb = ctx->OnDone([&] { ++b; });
  rb.Reset();  // unregistered: never runs
  {
    auto rc = ctx->OnDone([&] { ++c; });
  }  // destroyed: unregistered too
  Context::Registration moved = std::move(ra);
  cancel();
  cancel();
  EXPECT_EQ(a, 1);
  EXPECT_EQ(b, 0);
  EXPECT_EQ(c, 0);

  int late = 0;
  auto rl = ctx->OnDone([&] { ++late; });  // already ended: runs at once
  EXPECT_EQ(late, 1);

  // A throwing callback does not stop the others.
  auto [ctx2, cancel2] = WithCancel(Background());
  int after = 0;
  auto r1 = ctx2->OnDone([] { throw std::runtime_error("bad callback"); });
  auto r2 = ctx2->OnDone([&] { ++after; });
  cancel2();
  EXPECT_EQ(after, 1);
}

TEST(ContextTest, CallbackMayDropItsOwnRegistrationAndTheContext) {
  auto [ctx, cancel] = WithCancel(Background());
  auto reg = std::make_shared<Context::Registration>();
  ContextPtr keep = ctx;
  bool ran = false;
  *reg = ctx->OnDone([&] {
    ran = true;
    reg->Reset();  // on the running thread: must not wait for itself
    keep.reset();
  });
  ctx.reset();
  cancel();
  EXPECT_TRUE(ran);
}

TEST(ContextTest, NullParentMeansBackground) {
  auto [ctx, cancel] = WithCancel(nullptr);
  EXPECT_FALSE(ctx->Done());
  cancel();
  EXPECT_TRUE(ctx->Done());
}

}  // namespace
}  // namespace base

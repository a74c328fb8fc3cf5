#include "core/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

using namespace std::chrono_literals;

namespace zederez::core {
namespace {

TEST(Context, CancelReleasesEveryPauseQuickly) {
  auto [ctx, cancel] = withCancel(Context::background());
  std::vector<std::thread> waiters;
  std::atomic<int> released{0};
  for (int i = 0; i < 8; i++) {
    waiters.emplace_back([&, c = ctx] {
      EXPECT_FALSE(pause(c, 1h));
      released++;
    });
  }
  std::this_thread::sleep_for(20ms);
  auto start = std::chrono::steady_clock::now();
  cancel();
  for (auto& t : waiters) t.join();
  EXPECT_EQ(released, 8);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 500ms);
  EXPECT_TRUE(is(ctx.err(), kCancelled));
}

TEST(Context, DeadlineOnFakeClockEndsPauseWithoutSleeping) {
  FakeClock clock;
  auto [ctx, cancel] = withTimeout(Context::background(clock), 30s);
  std::atomic<bool> result{true};
  std::thread t([&, c = ctx] { result = pause(c, 1h); });
  ASSERT_TRUE(clock.awaitTimers(2));  // the deadline and the pause
  clock.advance(29s);
  EXPECT_FALSE(ctx.done());
  clock.advance(1s);
  t.join();
  EXPECT_FALSE(result);
  EXPECT_TRUE(is(ctx.err(), kDeadlineExceeded));
}

TEST(Context, DeadlineReleasesEveryPauseOnItAndItsChildren) {
  FakeClock clock;
  auto [ctx, cancel] = withTimeout(Context::background(clock), 30s);
  auto [child, cancelChild] = withCancel(ctx);
  std::atomic<int> released{0};
  std::vector<std::thread> waiters;
  for (int i = 0; i < 8; i++) {
    waiters.emplace_back([&, c = i % 2 ? ctx : child] {
      if (!pause(c, 1h)) released++;
    });
  }
  ASSERT_TRUE(clock.awaitTimers(9));  // the deadline and eight pauses
  clock.advance(30s);
  for (auto& t : waiters) t.join();
  EXPECT_EQ(released, 8);
  EXPECT_TRUE(is(child.err(), kDeadlineExceeded));
}

TEST(Context, PauseElapsesOnFakeClock) {
  FakeClock clock;
  auto ctx = Context::background(clock);
  std::atomic<bool> result{false};
  std::thread t([&] { result = pause(ctx, 30s); });
  ASSERT_TRUE(clock.awaitTimers(1));
  clock.advance(30s);
  t.join();
  EXPECT_TRUE(result);
}

TEST(Context, ChildEndsWithParentAndKeepsEarlierDeadline) {
  FakeClock clock;
  auto [parent, cancelParent] = withTimeout(Context::background(clock), 10s);
  auto [child, cancelChild] = withTimeout(parent, 1h);
  ASSERT_TRUE(child.deadline());
  EXPECT_EQ(*child.deadline(), *parent.deadline());
  auto [grandchild, cancelGrandchild] = withCancel(child);
  cancelParent();
  EXPECT_TRUE(is(child.err(), kCancelled));
  EXPECT_TRUE(is(grandchild.err(), kCancelled));
}

TEST(Context, CancellingChildLeavesParent) {
  auto [parent, cancelParent] = withCancel(Context::background());
  { auto [child, cancelChild] = withCancel(parent); }  // destroying the Cancel ends the child
  EXPECT_FALSE(parent.done());
}

TEST(Context, PastDeadlineIsAlreadyEnded) {
  FakeClock clock;
  auto [ctx, cancel] = withTimeout(Context::background(clock), -1s);
  EXPECT_TRUE(is(ctx.err(), kDeadlineExceeded));
  EXPECT_FALSE(pause(ctx, 1s));
  auto [child, cancelChild] = withCancel(ctx);
  EXPECT_TRUE(is(child.err(), kDeadlineExceeded));
}

TEST(Context, OnDoneRunsOnceAndInlineWhenAlreadyEnded) {
  auto [ctx, cancel] = withCancel(Context::background());
  int calls = 0;
  auto sub = ctx.onDone([&] { calls++; });
  cancel();
  cancel();
  EXPECT_EQ(calls, 1);
  auto late = ctx.onDone([&] { calls++; });
  EXPECT_EQ(calls, 2);
  int never = 0;
  auto [other, cancelOther] = withCancel(Context::background());
  {
    auto s = other.onDone([&] { never++; });
  }
  cancelOther();
  EXPECT_EQ(never, 0);
}

struct Role {
  using Type = int;
};
struct Name {
  using Type = std::string;
};

TEST(Context, ValuesAreScopedAndInherited) {
  auto base = Context::background();
  EXPECT_EQ(base.value<Role>(), nullptr);
  auto a = base.withValue<Role>(1).withValue<Name>("x");
  auto b = a.withValue<Role>(2);
  auto [child, cancel] = withCancel(b);
  EXPECT_EQ(*a.value<Role>(), 1);
  EXPECT_EQ(*child.value<Role>(), 2);
  EXPECT_EQ(*child.value<Name>(), "x");
}

TEST(Ticker, TicksOnPeriodAndStopsWithContext) {
  FakeClock clock;
  auto [ctx, cancel] = withCancel(Context::background(clock));
  std::atomic<int> ticks{0};
  std::thread t([&, c = ctx] {
    Ticker ticker(c, 1s);
    while (ticker.wait()) ticks++;
  });
  for (int i = 1; i <= 3; i++) {
    ASSERT_TRUE(clock.awaitTimers(1));
    clock.advance(1s);
    while (ticks < i) std::this_thread::yield();
  }
  ASSERT_TRUE(clock.awaitTimers(1));
  cancel();
  t.join();
  EXPECT_EQ(ticks, 3);
}

}  // namespace
}  // namespace zederez::core

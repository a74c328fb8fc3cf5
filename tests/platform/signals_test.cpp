/*
 * Checks that a SignalContext is cancelled by one of its signals or by its parent, reports which
 * signal came, and puts the earlier handler back when destroyed.
 */
#include "platform/signals.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>

using namespace std::chrono_literals;

namespace zederez::platform {
namespace {

TEST(SignalContext, SignalEndsTheContextAndHandlersAreRestored) {
  struct sigaction before {};
  ASSERT_EQ(::sigaction(SIGUSR1, nullptr, &before), 0);
  {
    SignalContext sig(core::Context::background(), {SIGUSR1, SIGUSR2});
    EXPECT_FALSE(sig.context().done());
    EXPECT_EQ(sig.received(), 0);
    ASSERT_EQ(::kill(::getpid(), SIGUSR2), 0);
    // Bounds the wait, so a lost signal shows up as failed checks after 10 seconds and not as a
    // hang.
    auto [bounded, cancel] = core::withTimeout(sig.context(), 10s);
    bounded.wait();
    EXPECT_TRUE(sig.context().done());
    EXPECT_TRUE(core::is(sig.context().err(), core::kCancelled));
    EXPECT_EQ(sig.received(), SIGUSR2);
  }
  struct sigaction after {};
  ASSERT_EQ(::sigaction(SIGUSR1, nullptr, &after), 0);
  EXPECT_EQ(after.sa_handler, before.sa_handler);
}

TEST(SignalContext, ParentEndEndsItToo) {
  auto [parent, cancel] = core::withCancel(core::Context::background());
  SignalContext sig(parent, {SIGUSR1});
  cancel();
  EXPECT_TRUE(sig.context().done());
  // Zero tells the parent's cancellation from a signal.
  EXPECT_EQ(sig.received(), 0);
}

}  // namespace
}  // namespace zederez::platform

// The virtual clock: time stands still while a thread of the run works, and jumps to the next
// deadline once all of them wait; a notify wakes a waiter at the time it was sent.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "platform/clock.h"
#include "platform/kernel.h"
#include "platform/portable_timer.h"

namespace r9 {
namespace {

using std::chrono::milliseconds;

class VirtualClockTest : public ::testing::Test {
 protected:
  void SetUp() override { clock.Install(); }
  void TearDown() override { clock.Uninstall(); }
  int64_t Elapsed() const { return clock.Elapsed().count(); }
  VirtualClock clock;
};

TEST_F(VirtualClockTest, AWaitThatNobodyEndsLastsExactlyItsBound) {
  std::mutex m;
  ClockCondition condition;
  std::unique_lock lock(m);
  EXPECT_FALSE(condition.wait_for(lock, std::chrono::seconds(60), [] { return false; }));
  EXPECT_EQ(Elapsed(), 60000);
  Sleep(500);
  EXPECT_EQ(Elapsed(), 60500);
  ReplyEvent event;
  EXPECT_EQ(event.Wait(30000), WAIT_TIMEOUT);
  EXPECT_EQ(Elapsed(), 90500);
  EXPECT_FALSE(clock.Stalled());
}

// The answer comes from another thread of the run after its own pause: the wait ends then, not
// at its bound, whichever thread the machine happens to run first.
TEST_F(VirtualClockTest, AnEventSetByAnotherThreadEndsTheWaitAtTheTimeItWasSet) {
  struct Case {
    uint32_t pauseMs, waitMs;
    uint32_t result;
    int64_t endsAt;
  };
  const Case cases[] = {
      {500, 30000, WAIT_OBJECT_0, 500}, {1001, 1000, WAIT_TIMEOUT, 1000}, {0, 1000, WAIT_OBJECT_0, 0}};
  for (const Case& c : cases) {
    const int64_t start = Elapsed();
    ReplyEvent event;
    std::thread setter = StartThread([&] {
      Sleep(c.pauseMs);
      event.SetEvent();
    });
    EXPECT_EQ(event.Wait(c.waitMs), c.result) << c.pauseMs;
    EXPECT_EQ(Elapsed() - start, c.endsAt) << c.pauseMs;
    // A join is no wait on the clock: the setter's pause must end first.
    if (c.result == WAIT_TIMEOUT) {
      EXPECT_EQ(event.Wait(INFINITE), WAIT_OBJECT_0);
    }
    setter.join();
  }
}

// Work in a thread of the run holds the clock: a wait elsewhere cannot time out meanwhile.
TEST_F(VirtualClockTest, TimeStandsStillWhileAThreadOfTheRunWorks) {
  std::atomic<bool> worked{false};
  ReplyEvent done;
  std::thread worker = StartThread([&] {
    std::this_thread::sleep_for(milliseconds(50));  // real work, not a wait on the clock
    worked = true;
    done.SetEvent();
  });
  EXPECT_EQ(done.Wait(1), WAIT_OBJECT_0);
  EXPECT_TRUE(worked);
  EXPECT_EQ(Elapsed(), 0);
  worker.join();
}

void CountTick(uint32_t, uint32_t, uintptr_t user, uintptr_t, uintptr_t) {
  ++*reinterpret_cast<std::atomic<int>*>(user);
}

// A periodic tick with nothing to do does not stop the clock every millisecond: a minute's wait
// beside a 1 ms timer costs a few ticks, not sixty thousand.
TEST_F(VirtualClockTest, IdleTicksOfAPeriodicTimerAreSkipped) {
  PortableTimer timer;
  std::atomic<int> ticks{0};
  const uint32_t id = timer.timeSetEvent(1, 1, CountTick, reinterpret_cast<uintptr_t>(&ticks), TIME_PERIODIC);
  ASSERT_NE(id, 0u);
  Sleep(60000);
  EXPECT_EQ(Elapsed(), 60000);
  EXPECT_LT(ticks.load(), 100);
  EXPECT_EQ(timer.timeKillEvent(id), TIMERR_NOERROR);
}

}  // namespace
}  // namespace r9

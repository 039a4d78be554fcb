// The computer kept awake on Windows: the thread's execution state, set and cleared on the one
// thread that holds it, through the system's own SetThreadExecutionState (Wine's here).
#include <gtest/gtest.h>

#include <mutex>
#include <thread>
#include <vector>

#include "platform/win32/execution_state_inhibitor.h"

namespace r9 {
namespace {

// One call the inhibitor made through the hook: the flags passed, the thread it ran on and what
// the hook returned; the defaulted == lets whole records be compared.
struct Call {
  EXECUTION_STATE flags;
  std::thread::id thread;
  EXECUTION_STATE answer;
  bool operator==(const Call&) const = default;
};
std::mutex callsMutex;
std::vector<Call> calls;
// When set, the hook answers 0 without reaching the system, as a refusal would; a test that sets
// it puts it back for the tests after it.
bool refuse = false;

// Given to the inhibitor in place of the system call; it records under the mutex because the
// inhibitor calls it from the worker thread, not the test's.
EXECUTION_STATE WINAPI RecordingSetState(EXECUTION_STATE flags) {
  const EXECUTION_STATE answer = refuse ? 0 : ::SetThreadExecutionState(flags);
  std::lock_guard lock(callsMutex);
  calls.push_back({flags, std::this_thread::get_id(), answer});
  return answer;
}

TEST(ExecutionState, SetAndClearedOnTheThreadThatHoldsIt) {
  calls.clear();
  refuse = false;
  ExecutionStateInhibitor inhibitor(RecordingSetState);
  std::string problem;
  std::thread::id worker;
  // Acquire and both Releases run on one thread, so every recorded thread id can be checked
  // against it; join makes problem and worker readable afterwards.
  std::thread([&] {
    worker = std::this_thread::get_id();
    problem = inhibitor.Acquire();
    inhibitor.Release();
    inhibitor.Release();  // nothing held: nothing called
  }).join();
  EXPECT_EQ(problem, "");
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].flags, EXECUTION_STATE(ES_CONTINUOUS | ES_SYSTEM_REQUIRED));
  EXPECT_EQ(calls[1].flags, EXECUTION_STATE(ES_CONTINUOUS));
  for (const Call& c : calls) {
    EXPECT_EQ(c.thread, worker);
    EXPECT_NE(c.answer, 0u) << "the system refused " << c.flags;
  }
}

TEST(ExecutionState, ARefusalIsToldAndNothingIsCleared) {
  calls.clear();
  refuse = true;
  ExecutionStateInhibitor inhibitor(RecordingSetState);
  // After a refused Acquire nothing is held, so the Release below makes no second call and the
  // count stays 1.
  EXPECT_NE(inhibitor.Acquire(), "");
  inhibitor.Release();
  EXPECT_EQ(calls.size(), 1u);
  refuse = false;
}

TEST(ExecutionState, IsThisSystemsInhibitor) {
  EXPECT_NE(dynamic_cast<ExecutionStateInhibitor*>(&DefaultSleepInhibitor()), nullptr);
}

}  // namespace
}  // namespace r9

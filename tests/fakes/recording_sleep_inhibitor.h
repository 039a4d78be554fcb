// A sleep inhibitor that records its calls and the threads they came from, and runs a hook at
// each, on the caller's thread (set the hooks before the run starts).
#pragma once

#include <atomic>
#include <functional>
#include <string>
#include <thread>

#include "platform/sleep_inhibitor.h"

namespace r9::test {

class RecordingSleepInhibitor : public SleepInhibitor {
 public:
  std::string Acquire() override {
    acquireThread = std::this_thread::get_id();
    ++acquired;
    if (onAcquire) onAcquire();
    return problem;
  }
  void Release() override {
    releaseThread = std::this_thread::get_id();
    ++released;
    if (onRelease) onRelease();
  }
  void Reset() {
    acquired = released = 0;
    onAcquire = onRelease = nullptr;
    problem.clear();
  }

  std::string problem;  // what Acquire answers: empty when the computer is kept awake
  std::function<void()> onAcquire;
  std::function<void()> onRelease;
  std::atomic<int> acquired{0};
  std::atomic<int> released{0};
  // Read once the worker has been joined.
  std::thread::id acquireThread;
  std::thread::id releaseThread;
};

}  // namespace r9::test

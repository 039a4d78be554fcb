// The one clock that every wait, sleep and timer of the hub, the port classes, the transports
// and the simulated device reads.
//
// By default it is the monotonic clock and every wait is an ordinary timed wait. A test can
// install a VirtualClock instead: its time stands still while any thread of the run works, and
// jumps to the earliest deadline once every one of them waits (on a ClockCondition, an event, a
// sleep or a timer). A 60-second wait for an answer that never comes then costs nothing, and
// what happens in which order depends only on the run's own times, not on how busy the machine
// is.
//
// A thread belongs to the run when the run's threads start it through StartThread (or it is the
// one that installed the clock). Every blocking wait of such a thread must go through this file:
// a thread that blocks elsewhere for long (a wait on a std::condition_variable, a read from a
// pipe) holds the clock still.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

namespace r9 {

// A clock type in the shape of std::chrono's, so that code written for steady_clock reads this
// one by changing only its alias.
struct WaitClock {
  using duration = std::chrono::steady_clock::duration;
  using rep = duration::rep;
  using period = duration::period;
  using time_point = std::chrono::steady_clock::time_point;
  static constexpr bool is_steady = true;
  static time_point now() noexcept;
};

// A condition variable whose waits the clock sees. The same calls as std::condition_variable.
class ClockCondition {
 public:
  ClockCondition() = default;
  ClockCondition(const ClockCondition&) = delete;
  ClockCondition& operator=(const ClockCondition&) = delete;

  void notify_one();
  void notify_all();

  void wait(std::unique_lock<std::mutex>& lock) { (void)wait_until(lock, WaitClock::time_point::max()); }
  template <class Predicate>
  void wait(std::unique_lock<std::mutex>& lock, Predicate ready) {
    while (!ready()) wait(lock);
  }
  std::cv_status wait_until(std::unique_lock<std::mutex>& lock, WaitClock::time_point deadline) {
    return WaitUntil(lock, deadline, false);
  }
  template <class Predicate>
  bool wait_until(std::unique_lock<std::mutex>& lock, WaitClock::time_point deadline, Predicate ready) {
    while (!ready())
      if (wait_until(lock, deadline) == std::cv_status::timeout) return ready();
    return true;
  }
  template <class Rep, class Period, class Predicate>
  bool wait_for(std::unique_lock<std::mutex>& lock, std::chrono::duration<Rep, Period> timeout, Predicate ready) {
    return wait_until(lock, Deadline(timeout), ready);
  }
  // A wait that has nothing to do when it ends, like a periodic tick with an empty queue: a
  // virtual clock does not stop at its deadline while another wait's comes later, but wakes it
  // together with the next one that is due (or at its own deadline when no other wait has one).
  template <class Predicate>
  bool wait_until_idle(std::unique_lock<std::mutex>& lock, WaitClock::time_point deadline, Predicate ready) {
    while (!ready())
      if (WaitUntil(lock, deadline, true) == std::cv_status::timeout) return ready();
    return true;
  }

  template <class Rep, class Period>
  static WaitClock::time_point Deadline(std::chrono::duration<Rep, Period> timeout) {
    const auto now = WaitClock::now();
    if (timeout >= std::chrono::duration_cast<std::chrono::duration<Rep, Period>>(WaitClock::time_point::max() - now))
      return WaitClock::time_point::max();
    return now + std::chrono::duration_cast<WaitClock::duration>(timeout);
  }

 private:
  std::cv_status WaitUntil(std::unique_lock<std::mutex>& lock, WaitClock::time_point deadline, bool idle);
  friend struct VirtualClockWaiters;

  std::condition_variable cv_;
  // Threads of a virtual clock's run listed as waiting here. A waiter is counted before it lets
  // go of its lock, so a notify that follows a change made under that lock sees it.
  std::atomic<int> virtualWaiters_{0};
};

// Sleeps on the clock.
void ClockSleepFor(WaitClock::duration duration);

// Starts a thread that belongs to the calling thread's run (when a virtual clock runs).
std::thread StartThread(std::function<void()> body);

// A clock whose time moves only when every thread of the run waits. One at a time per process.
class VirtualClock {
 public:
  VirtualClock();
  ~VirtualClock();
  VirtualClock(const VirtualClock&) = delete;
  VirtualClock& operator=(const VirtualClock&) = delete;

  // Makes this the process's clock, with the calling thread as the run's first thread. Every
  // thread that this one starts through StartThread, and those they start, join the run.
  void Install();
  // Gives the process its monotonic clock back. Called by the installing thread once every
  // other thread of the run has ended.
  void Uninstall();

  WaitClock::time_point Now() const;
  // Time since Install.
  std::chrono::milliseconds Elapsed() const;
  // Whether every thread of the run once waited with no deadline at all: nothing could ever
  // have moved on.
  bool Stalled() const;
  // How many times the clock has jumped.
  uint64_t Jumps() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace r9

#include "platform/clock.h"

#include <algorithm>
#include <atomic>
#include <vector>

namespace r9 {

struct VirtualClockWaiters {
  static std::atomic<int>& Of(const ClockCondition* condition) {
    return const_cast<ClockCondition*>(condition)->virtualWaiters_;
  }
};

namespace {

void CountWaiter(const ClockCondition* condition, int change) { VirtualClockWaiters::Of(condition) += change; }

// One thread's wait as the virtual clock sees it.
struct Waiter {
  const ClockCondition* condition = nullptr;  // null: a sleep, which only time ends
  WaitClock::time_point deadline;
  bool idle = false;
  bool woken = false;
  bool timedOut = false;
  std::condition_variable wake;
};

}  // namespace

struct VirtualClock::Impl {
  mutable std::mutex mutex;
  std::atomic<int64_t> now{0};  // steady_clock ticks since its epoch
  WaitClock::time_point start;
  int running = 0;  // threads of the run that are not waiting on the clock
  std::vector<Waiter*> waiters;
  bool stalled = false;
  uint64_t jumps = 0;

  WaitClock::time_point Now() const { return WaitClock::time_point(WaitClock::duration(now.load())); }

  // Called with the clock's lock held, the thread's own lock (if any) released only once the
  // waiter is listed, so that a notify that follows a change under that lock finds it.
  std::cv_status Block(Waiter& waiter, std::unique_lock<std::mutex>* own) {
    std::unique_lock lock(mutex);
    if (waiter.deadline <= Now()) return std::cv_status::timeout;
    waiters.push_back(&waiter);
    if (waiter.condition) CountWaiter(waiter.condition, 1);
    --running;
    if (running == 0) AdvanceLocked();
    if (own) own->unlock();
    waiter.wake.wait(lock, [&] { return waiter.woken; });
    waiters.erase(std::find(waiters.begin(), waiters.end(), &waiter));
    if (waiter.condition) CountWaiter(waiter.condition, -1);
    lock.unlock();
    if (own) own->lock();
    return waiter.timedOut ? std::cv_status::timeout : std::cv_status::no_timeout;
  }

  void WakeLocked(Waiter* waiter, bool timedOut) {
    waiter->woken = true;
    waiter->timedOut = timedOut;
    ++running;
    waiter->wake.notify_one();
  }

  void Notify(const ClockCondition* condition, bool all) {
    std::lock_guard lock(mutex);
    for (Waiter* waiter : waiters) {
      if (waiter->woken || waiter->condition != condition) continue;
      WakeLocked(waiter, false);
      if (!all) break;
    }
  }

  void ThreadEnded() {
    std::lock_guard lock(mutex);
    --running;
    if (running == 0) AdvanceLocked();
  }

  // Every thread waits: time jumps to the earliest deadline of a wait that has something to do
  // (an idle tick's only when no other wait has one), and every wait due by then ends.
  void AdvanceLocked() {
    WaitClock::time_point next = WaitClock::time_point::max();
    for (bool idle : {false, true}) {
      for (const Waiter* waiter : waiters)
        if (!waiter->woken && waiter->idle == idle && waiter->deadline < next) next = waiter->deadline;
      if (next != WaitClock::time_point::max()) break;
    }
    if (next == WaitClock::time_point::max()) {
      stalled = true;
      return;
    }
    if (next > Now()) {
      now.store(next.time_since_epoch().count());
      ++jumps;
    }
    for (Waiter* waiter : waiters)
      if (!waiter->woken && waiter->deadline <= next) WakeLocked(waiter, true);
  }
};

namespace {

std::atomic<VirtualClock::Impl*> activeClock{nullptr};
// The run the calling thread belongs to; null outside every run.
thread_local VirtualClock::Impl* threadRun = nullptr;

// The virtual clock when the calling thread is one of its run's.
VirtualClock::Impl* RunClock() {
  VirtualClock::Impl* clock = activeClock.load(std::memory_order_acquire);
  return clock != nullptr && clock == threadRun ? clock : nullptr;
}

// A thread outside the run while a virtual clock runs waits in real time for as long as the
// virtual deadline is away.
WaitClock::time_point RealDeadline(WaitClock::time_point deadline) {
  VirtualClock::Impl* clock = activeClock.load(std::memory_order_acquire);
  if (clock == nullptr || deadline == WaitClock::time_point::max()) return deadline;
  const auto left = deadline - clock->Now();
  return std::chrono::steady_clock::now() + std::max(left, WaitClock::duration::zero());
}

}  // namespace

WaitClock::time_point WaitClock::now() noexcept {
  if (VirtualClock::Impl* clock = activeClock.load(std::memory_order_acquire)) return clock->Now();
  return std::chrono::steady_clock::now();
}

void ClockCondition::notify_one() {
  if (virtualWaiters_.load() == 0) {
    cv_.notify_one();
    return;
  }
  if (VirtualClock::Impl* clock = activeClock.load(std::memory_order_acquire)) clock->Notify(this, false);
  cv_.notify_one();
}

void ClockCondition::notify_all() {
  if (virtualWaiters_.load() == 0) {
    cv_.notify_all();
    return;
  }
  if (VirtualClock::Impl* clock = activeClock.load(std::memory_order_acquire)) clock->Notify(this, true);
  cv_.notify_all();
}

std::cv_status ClockCondition::WaitUntil(std::unique_lock<std::mutex>& lock, WaitClock::time_point deadline,
                                         bool idle) {
  if (VirtualClock::Impl* clock = RunClock()) {
    Waiter waiter;
    waiter.condition = this;
    waiter.deadline = deadline;
    waiter.idle = idle;
    return clock->Block(waiter, &lock);
  }
  const WaitClock::time_point real = RealDeadline(deadline);
  if (real == WaitClock::time_point::max()) {
    cv_.wait(lock);
    return std::cv_status::no_timeout;
  }
  return cv_.wait_until(lock, real);
}

void ClockSleepFor(WaitClock::duration duration) {
  if (VirtualClock::Impl* clock = RunClock()) {
    Waiter waiter;
    waiter.deadline = clock->Now() + std::max(duration, WaitClock::duration::zero());
    clock->Block(waiter, nullptr);
    return;
  }
  std::this_thread::sleep_until(RealDeadline(WaitClock::now() + duration));
}

std::thread StartThread(std::function<void()> body) {
  VirtualClock::Impl* clock = RunClock();
  if (clock != nullptr) {
    std::lock_guard lock(clock->mutex);
    ++clock->running;
  }
  return std::thread([clock, body = std::move(body)] {
    threadRun = clock;
    body();
    if (clock != nullptr) clock->ThreadEnded();
    threadRun = nullptr;
  });
}

VirtualClock::VirtualClock() : impl_(std::make_unique<Impl>()) {
  // A fixed start, so that a run's times read the same every time it is run.
  impl_->start = WaitClock::time_point(std::chrono::hours(1));
  impl_->now.store(impl_->start.time_since_epoch().count());
}

VirtualClock::~VirtualClock() {
  if (activeClock.load() == impl_.get()) Uninstall();
}

void VirtualClock::Install() {
  {
    std::lock_guard lock(impl_->mutex);
    impl_->running = 1;
  }
  threadRun = impl_.get();
  activeClock.store(impl_.get(), std::memory_order_release);
}

void VirtualClock::Uninstall() {
  activeClock.store(nullptr, std::memory_order_release);
  threadRun = nullptr;
}

WaitClock::time_point VirtualClock::Now() const { return impl_->Now(); }

std::chrono::milliseconds VirtualClock::Elapsed() const {
  return std::chrono::duration_cast<std::chrono::milliseconds>(impl_->Now() - impl_->start);
}

bool VirtualClock::Stalled() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->stalled;
}

uint64_t VirtualClock::Jumps() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->jumps;
}

}  // namespace r9

// Every wait, pause and period of the update, in milliseconds. The defaults are the device's
// protocol constants; only tests shrink them.
#pragma once

#include <cstdint>

namespace r9 {

struct Timings {
  uint32_t identifyWaitMs = 30000;  // Identity Request, Enter-update and Finish-update replies
  uint32_t eraseWaitMs = 60000;     // one Erase frame
  uint32_t readWaitMs = 60000;      // one Read request of a version stamp
  uint32_t blockWaitMs = 1000;      // one Write-block frame
  uint32_t resendPauseMs = 100;     // before an Erase or Write-block frame is sent again
  uint32_t enterPauseMs = 500;      // after the device has entered its update mode
  // After an erase's answer, and after a refused or cut-short read, before the next frame: a
  // doubled copy of that answer (a cable or a JACK cycle that repeats itself) arrives within
  // this and is then dropped as stale, instead of passing for the next request's answer (and
  // leaving a region unerased under its writes, or a readable flash taken for unreadable).
  uint32_t settleMs = 50;
  uint32_t timerPeriodMs = 1;       // the reply dispatcher's tick
  // A wait for the device tells the view each time it has lasted this long again (the console
  // prints "still waiting for the device", or what an erase has taken so far), so that no wait
  // leaves the console 5 s without a line, a busy machine's delay included.
  uint32_t waitNoticeMs = 4000;
  // The read-back's Read requests and the fences between them are this program's own, so their
  // waits are too: this margin plus twice the time that the request and its reply take on the
  // slowest link the device is used on, a MIDI cable at 31,250 baud (3,125 bytes a second).
  // About 6 s for the largest read, 1 s for a 4-byte one; never more than readWaitMs.
  uint32_t readBackMarginMs = 1000;
  uint32_t slowestLinkBytesPerSecond = 3125;

  // How soon the host reacts; what goes over the wire and every bound above stay the same.
  // true: a send sleeps until the driver sets its done event, and the input port's callback
  // wakes the dispatcher as soon as a message is queued (the tick still runs). false (the
  // polled timing): a send tests MHDR_DONE every millisecond, and a reply waits for the next
  // tick. The timer of Windows cannot be woken early: there replies always wait for the tick.
  bool eventDriven = true;
};

// The wait for the answer to a request of the read-back, when the request and its answer take
// wireBytes on the cable together.
inline uint32_t ReadBackWaitMs(const Timings& t, uint32_t wireBytes) {
  const uint64_t wire = uint64_t(wireBytes) * 2000 / (t.slowestLinkBytesPerSecond ? t.slowestLinkBytesPerSecond : 1);
  const uint64_t wait = t.readBackMarginMs + wire;
  return uint32_t(wait < t.readWaitMs ? wait : t.readWaitMs);
}

// The polled timing, for comparison in tests and benchmarks.
inline Timings PolledTimings(Timings timings = Timings()) {
  timings.eventDriven = false;
  return timings;
}

}  // namespace r9

// The whole update's progress and the time it has left, told from the worker's events.
//
// The work is the bytes to erase, write and read back as the plan tells them: what the device
// already holds and the update leaves as it is counts for nothing. The time left is the work still to do at the rates this run has shown: milliseconds per byte
// erased, written and read back. Until the read-back has timed itself, a byte read is taken to
// cost kReadCostOfWrite of a byte written (on the device's USB link a read moves its bytes
// without the flash's write time). Once an erase and a block have been timed, the share is the
// time spent over the time spent and left, so the share and the time left tell one story; until
// then it is the bytes written and read over those planned, and the time left is not known.
// Work the plan did not hold (a repair after the read-back) is added when it begins, so the
// share may go back: the worker tells the repair in a line of its own first.
//
// Not thread-safe: the view that owns it serialises the calls. Times are a steady clock in
// milliseconds, passed in, so the arithmetic can be tested without a clock.
#pragma once

#include <cstdint>
#include <string>

#include "updater/dialog_view.h"

namespace r9 {

class UpdateEstimate {
 public:
  void OnEvent(const WorkerEvent& event, int64_t nowMs);

  // An update's plan has been told: until then there is nothing to estimate (a version check, a
  // verify, the identification).
  bool Planned() const { return planned_; }
  // The share of the work done, 0 to 1; an erase under way moves it as its expected time passes.
  double Fraction(int64_t nowMs) const;
  // Milliseconds left, or -1 while no erase and no block have been timed.
  int64_t MillisecondsLeft(int64_t nowMs) const;
  // "41% of the update, about 0:38 left"; "41% of the update" while the time left is not known.
  std::string Text(int64_t nowMs) const;

  // The line of a wait for the device: during an erase, what it is ("erasing image 133's
  // region: 20 s so far, about 22 s expected"), unless it has lasted well past what this run's
  // erases suggest; then, and for every other wait, "still waiting for the device (20 s of 60 s)".
  std::string WaitLine(const WorkerEvent& waiting) const;
  // While an erase is under way, its line as of now ("erasing image 133's region: 4 s so far,
  // about 22 s expected"); "" when none is, or when it has lasted well past what was expected.
  std::string EraseLine(int64_t nowMs) const;

 private:
  // Whether the rates that the work left needs are known: an erase and a block timed, or, for
  // an update that erases and writes nothing, the read-back's (or the blocks') rate.
  bool Timed() const;
  double EraseMsPerByte() const;
  double WriteMsPerByte() const;
  double ReadMsPerByte() const;
  // Of the erase under way: the milliseconds it has run and the bytes that stand for them.
  double EraseRunningMs(int64_t nowMs) const;

  // The erase under way is expected to take this long; -1 while no erase has been timed.
  double ExpectedEraseMs() const;
  // The erase under way has lasted well past its expected time.
  bool EraseOverrun(int64_t waitedMs) const;

  bool planned_ = false;
  int64_t planStart_ = 0;  // when the plan was told: the update's elapsed time counts from here
  // What the update holds (raised when more begins than was planned).
  double eraseTotal_ = 0, writeTotal_ = 0, readTotal_ = 0;
  double eraseBegun_ = 0, writeBegun_ = 0, readBegun_ = 0;

  double erasedBytes_ = 0;  // erases answered
  double eraseMs_ = 0;      // the time they took
  bool erasing_ = false;
  int64_t eraseStart_ = 0;
  double eraseSize_ = 0;
  uint32_t eraseAddress_ = 0;

  double writtenBytes_ = 0;
  double writeMs_ = 0;
  int64_t writeMark_ = -1;  // when the write under way began or last moved; -1: none

  double readBase_ = 0;  // bytes of the read-backs before the one under way
  double readPass_ = 0;  // bytes of the one under way done
  double readMs_ = 0;
  int64_t readMark_ = -1;
};

// Before a read-back has been timed, a byte read back is taken to cost this much of a byte
// written. Measured on the simulated device's realistic model (bench/estimate_bench.cpp).
constexpr double kReadCostOfWrite = 0.35;

// The line an event of its own is told with, "" for the others: "still waiting for the device
// (10 s of 60 s)", "block 0x066000 sent again (3/32)", "erase 0x170000 sent again (2/7)", "no
// answer from the device: asking again (3/32)". UpdateEstimate::WaitLine tells an erase's waits.
std::string WorkerEventLine(const WorkerEvent& event);

// The image the plan writes at address (the erase rows share their write row's address); 0
// when none.
uint32_t ImageAtAddress(uint32_t address);

// "0:38", "12:05", "1:02:03".
std::string FormatDuration(int64_t milliseconds);

}  // namespace r9

/*
 * Turns the update worker's events into the update's share done, its time left and the lines shown
 * during waits. OnEvent folds each event into byte counts and measured milliseconds per byte for
 * erasing, writing and reading back. Within a run the totals only grow: they take the plan and any
 * work begun beyond it. Once Timed holds, MillisecondsLeft multiplies the bytes still to do by
 * those rates, and Fraction becomes elapsed time over elapsed plus left. kRunBegins clears
 * everything, so it must come before a run's other events.
 */
#include "updater/update_estimate.h"

#include <algorithm>
#include <cstdio>

#include "firmware/image_set.h"

namespace r9 {
namespace {

// An erase that runs longer than expected stands still short of its end, not past it.
constexpr double kRunningEraseCap = 0.95;
// An erase's wait is told as the erase until it has lasted this much longer than expected
// (half its expected time, and at least this many milliseconds).
constexpr double kEraseOverrunMs = 5000;

}  // namespace

void UpdateEstimate::OnEvent(const WorkerEvent& event, int64_t nowMs) {
  switch (event.kind) {
    case WorkerEventKind::kRunBegins:
      *this = UpdateEstimate();
      return;
    // A plan told again after work has begun adds to the work already begun. For example, 1000
    // erase bytes begun and a plan of 500 give at least 1500. The elapsed time still counts from
    // the first plan.
    case WorkerEventKind::kPlanned:
      if (!planned_) planStart_ = nowMs;
      planned_ = true;
      eraseTotal_ = std::max<double>(eraseTotal_, eraseBegun_ + event.erase);
      writeTotal_ = std::max<double>(writeTotal_, writeBegun_ + event.write);
      readTotal_ = std::max<double>(readTotal_, readBegun_ + event.read);
      return;
    // Clearing both marks keeps an erase's time out of the write and read rates. eraseTotal_ is
    // raised here when a repair erases more than the plan held.
    case WorkerEventKind::kEraseBegin:
      erasing_ = true;
      eraseStart_ = nowMs;
      eraseAddress_ = event.address;
      eraseSize_ = event.size;
      eraseBegun_ += event.size;
      eraseTotal_ = std::max(eraseTotal_, eraseBegun_);
      writeMark_ = readMark_ = -1;
      return;
    case WorkerEventKind::kEraseEnd:
      // A write or read-back clears erasing_ when it begins, so a late erase end adds neither
      // bytes nor time.
      if (!erasing_) return;
      erasing_ = false;
      erasedBytes_ += eraseSize_;
      eraseMs_ += double(nowMs - eraseStart_);
      return;
    case WorkerEventKind::kWriteBegin:
      erasing_ = false;
      writeBegun_ += event.size;
      writeTotal_ = std::max(writeTotal_, writeBegun_);
      writeMark_ = nowMs;
      readMark_ = -1;
      return;
    case WorkerEventKind::kWritten:
      writtenBytes_ += event.size;
      // A block with no mark adds bytes but no time. This happens when an erase or read-back began
      // after the last write began.
      if (writeMark_ >= 0) writeMs_ += double(nowMs - writeMark_);
      writeMark_ = nowMs;
      return;
    // Each read-back is a new pass: the bytes of the pass before move into readBase_. For example,
    // a 2000-byte read-back, a repair, then another 2000 bytes gives a base of 2000 and 4000
    // begun.
    case WorkerEventKind::kReadBegin:
      erasing_ = false;
      readBase_ += readPass_;
      readPass_ = 0;
      readBegun_ = readBase_ + event.size;
      readTotal_ = std::max(readTotal_, readBegun_);
      readMark_ = nowMs;
      writeMark_ = -1;
      return;
    case WorkerEventKind::kRead: {
      // Absolute within the read-back: a read-back that starts over sampled counts nothing twice.
      const double done = std::max<double>(readPass_, event.done);
      // Time is counted only when the bytes move on, measured from the last move.
      if (readMark_ >= 0 && done > readPass_) readMs_ += double(nowMs - readMark_);
      if (done > readPass_) readMark_ = nowMs;
      readPass_ = done;
      return;
    }
    // These events only carry a line of their own and change no count.
    case WorkerEventKind::kWaiting:
    case WorkerEventKind::kEraseResent:
    case WorkerEventKind::kBlockResent:
    case WorkerEventKind::kNoAnswer:
      return;
  }
}

bool UpdateEstimate::Timed() const {
  if (!planned_) return false;
  // An update that erases or writes needs both an erase and a block timed. A read-only run needs
  // either nothing left to read or a read rate.
  if (eraseTotal_ > 0 || writeTotal_ > 0) return erasedBytes_ > 0 && writtenBytes_ > 0 && writeMs_ > 0;
  return readTotal_ <= readBase_ + readPass_ || ReadMsPerByte() > 0;
}

double UpdateEstimate::EraseMsPerByte() const { return erasedBytes_ > 0 ? eraseMs_ / erasedBytes_ : 0; }
double UpdateEstimate::WriteMsPerByte() const { return writtenBytes_ > 0 ? writeMs_ / writtenBytes_ : 0; }
double UpdateEstimate::ReadMsPerByte() const {
  const double read = readBase_ + readPass_;
  // Until a read-back is timed, a read byte costs 0.35 of a write byte: 2 ms per byte written
  // gives 0.7 ms per byte read.
  return read > 0 && readMs_ > 0 ? readMs_ / read : WriteMsPerByte() * kReadCostOfWrite;
}

double UpdateEstimate::EraseRunningMs(int64_t nowMs) const {
  if (!erasing_) return 0;
  const double expected = eraseSize_ * EraseMsPerByte();
  // Capped at 95% of its expected time, so an overrunning erase never counts as finished. With
  // 20000 ms expected and 30000 ms run, 19000 ms is subtracted.
  return std::min(double(nowMs - eraseStart_), expected * kRunningEraseCap);
}

double UpdateEstimate::Fraction(int64_t nowMs) const {
  const int64_t left = MillisecondsLeft(nowMs);
  if (left >= 0) {
    const double elapsed = double(std::max<int64_t>(0, nowMs - planStart_));
    // Elapsed 30 s with 10 s left gives 0.75; with nothing elapsed and nothing left, the update is
    // done.
    return elapsed + double(left) > 0 ? elapsed / (elapsed + double(left)) : 1.0;
  }
  // The byte fallback counts writes and reads only: erase bytes are left out.
  const double done = writtenBytes_ + readBase_ + readPass_;
  const double total = writeTotal_ + readTotal_;
  // A plan with nothing to do is done.
  if (total <= 0) return planned_ ? 1 : 0;
  return std::clamp(done / total, 0.0, 1.0);
}

int64_t UpdateEstimate::MillisecondsLeft(int64_t nowMs) const {
  if (!Timed()) return -1;
  const double eraseLeft = (eraseTotal_ - erasedBytes_) * EraseMsPerByte() - EraseRunningMs(nowMs);
  const double writeLeft = (writeTotal_ - writtenBytes_) * WriteMsPerByte();
  const double readLeft = (readTotal_ - readBase_ - readPass_) * ReadMsPerByte();
  // Each part is clamped separately, so a running erase's share cannot cut the write or read time.
  // The 0.5 rounds to the nearest millisecond.
  return int64_t(std::max(0.0, eraseLeft) + std::max(0.0, writeLeft) + std::max(0.0, readLeft) + 0.5);
}

std::string UpdateEstimate::Text(int64_t nowMs) const {
  char text[64];
  // The share is truncated: 0.999 shows as 99%.
  std::snprintf(text, sizeof text, "%d%% of the update", int(Fraction(nowMs) * 100));
  const int64_t left = MillisecondsLeft(nowMs);
  if (left < 0) return text;
  return std::string(text) + ", about " + FormatDuration(left) + " left";
}

double UpdateEstimate::ExpectedEraseMs() const { return erasedBytes_ > 0 ? eraseSize_ * EraseMsPerByte() : -1; }

bool UpdateEstimate::EraseOverrun(int64_t waitedMs) const {
  const double expected = ExpectedEraseMs();
  // The margin is at least 5000 ms or half the expected time. Expected 4000 ms overruns past 9000
  // ms; expected 20000 ms overruns past 30000 ms.
  return expected >= 0 && double(waitedMs) > expected + std::max(kEraseOverrunMs, expected / 2);
}

std::string UpdateEstimate::EraseLine(int64_t nowMs) const {
  const int64_t waited = std::max<int64_t>(0, nowMs - eraseStart_);
  if (!erasing_ || EraseOverrun(waited)) return "";
  const uint32_t image = ImageAtAddress(eraseAddress_);
  char what[64];
  if (image != 0)
    std::snprintf(what, sizeof what, "erasing image %u's region", unsigned(image));
  else
    std::snprintf(what, sizeof what, "erasing the region at 0x%06X", unsigned(eraseAddress_));
  char text[128];
  const double expected = ExpectedEraseMs();
  if (expected < 0)
    std::snprintf(text, sizeof text, "%s: %d s so far", what, int(waited / 1000));
  else
    std::snprintf(text, sizeof text, "%s: %d s so far, about %d s expected", what, int(waited / 1000),
                  std::max(1, int((expected + 500) / 1000)));
  return text;
}

std::string UpdateEstimate::WaitLine(const WorkerEvent& waiting) const {
  // The wait's milliseconds are counted from the erase's start.
  const std::string erase = EraseLine(eraseStart_ + int64_t(waiting.done));
  return erase.empty() ? WorkerEventLine(waiting) : erase;
}

uint32_t ImageAtAddress(uint32_t address) {
  for (const UpdateStep& step : UpdatePlan)
    if (step.kind == kStepWrite && step.address == address) return step.resourceId;
  return 0;
}

std::string WorkerEventLine(const WorkerEvent& event) {
  char text[96];
  switch (event.kind) {
    case WorkerEventKind::kWaiting:
      // Time waited is truncated and the limit rounded up: 9500 of 60000 ms shows "9 s of 60 s".
      std::snprintf(text, sizeof text, "still waiting for the device (%u s of %u s)", unsigned(event.done / 1000),
                    unsigned((event.total + 999) / 1000));
      return text;
    case WorkerEventKind::kEraseResent:
    case WorkerEventKind::kBlockResent:
      std::snprintf(text, sizeof text, "%s 0x%06X sent again (%u/%u)",
                    event.kind == WorkerEventKind::kEraseResent ? "erase" : "block", unsigned(event.address),
                    unsigned(event.done), unsigned(event.total));
      return text;
    case WorkerEventKind::kNoAnswer:
      std::snprintf(text, sizeof text, "no answer from the device: asking again (%u/%u)", unsigned(event.done),
                    unsigned(event.total));
      return text;
    default:
      return "";
  }
}

std::string FormatDuration(int64_t milliseconds) {
  // Rounds to the nearest second and treats negatives as 0. For example, 3723400 ms is 3723 s and
  // shows as "1:02:03".
  const int64_t seconds = std::max<int64_t>(0, (milliseconds + 500) / 1000);
  char text[32];
  if (seconds >= 3600)
    std::snprintf(text, sizeof text, "%d:%02d:%02d", int(seconds / 3600), int(seconds / 60 % 60), int(seconds % 60));
  else
    std::snprintf(text, sizeof text, "%d:%02d", int(seconds / 60), int(seconds % 60));
  return text;
}

}  // namespace r9

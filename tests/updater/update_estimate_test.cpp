// The whole update's share and time left, from events with times the test chooses.
#include "updater/update_estimate.h"

#include <gtest/gtest.h>

namespace r9 {
namespace {

WorkerEvent Event(WorkerEventKind kind, uint32_t size = 0, uint32_t done = 0) {
  WorkerEvent e;
  e.kind = kind;
  e.size = size;
  e.done = done;
  return e;
}

WorkerEvent Plan(uint32_t erase, uint32_t write, uint32_t read) {
  WorkerEvent e = Event(WorkerEventKind::kPlanned);
  e.erase = erase;
  e.write = write;
  e.read = read;
  return e;
}

class UpdateEstimateTest : public ::testing::Test {
 protected:
  // A plan of two 4 KiB erases, 8 KiB to write and 8 KiB to read back; the first erase takes
  // 400 ms, the first block 400 ms: an erased byte is worth a written byte.
  void StartTimed() {
    e.OnEvent(Event(WorkerEventKind::kRunBegins), 0);
    e.OnEvent(Plan(8192, 8192, 8192), 0);
    e.OnEvent(Event(WorkerEventKind::kEraseBegin, 4096), 0);
    e.OnEvent(Event(WorkerEventKind::kEraseEnd, 4096), 400);
    e.OnEvent(Event(WorkerEventKind::kWriteBegin, 4096), 400);
    e.OnEvent(Event(WorkerEventKind::kWritten, 4096), 800);
  }
  UpdateEstimate e;
};

TEST_F(UpdateEstimateTest, NoTimeLeftUntilAnEraseAndABlockAreTimed) {
  EXPECT_FALSE(e.Planned());
  e.OnEvent(Plan(8192, 8192, 8192), 0);
  EXPECT_TRUE(e.Planned());
  EXPECT_EQ(e.Text(0), "0% of the update");
  e.OnEvent(Event(WorkerEventKind::kWriteBegin, 4096), 0);
  e.OnEvent(Event(WorkerEventKind::kWritten, 4096), 400);
  // Erases count nothing yet: 4 KiB of the 16 KiB to write and read.
  EXPECT_EQ(e.MillisecondsLeft(400), -1);
  EXPECT_EQ(e.Text(400), "25% of the update");
}

TEST_F(UpdateEstimateTest, ShareAndTimeLeftOnceTimed) {
  StartTimed();
  // Done: one erase (worth 4 KiB) and 4 KiB written, of 8 + 8 + 8 KiB.
  EXPECT_NEAR(e.Fraction(800), 8192.0 / 24576, 1e-9);
  // Left: an erase (400 ms), a block (400 ms) and 8 KiB of reads at the write's rate (800 ms).
  EXPECT_EQ(e.MillisecondsLeft(800), 1600);
  EXPECT_EQ(e.Text(800), "33% of the update, about 0:02 left");
}

TEST_F(UpdateEstimateTest, AnEraseUnderWayMovesTheShareButNeverPastItsEnd) {
  StartTimed();
  e.OnEvent(Event(WorkerEventKind::kEraseBegin, 4096), 800);
  const double before = e.Fraction(800);
  EXPECT_GT(e.Fraction(1000), before);
  EXPECT_EQ(e.MillisecondsLeft(1000), 1400);
  // Long past its expected 400 ms it stands short of the erase's end.
  EXPECT_LT(e.Fraction(60000), (8192.0 + 4096) / 24576);
  EXPECT_GT(e.MillisecondsLeft(60000), 1200);
  e.OnEvent(Event(WorkerEventKind::kEraseEnd, 4096), 1200);
  EXPECT_NEAR(e.Fraction(1200), (8192.0 + 4096) / 24576, 0.02);
}

TEST_F(UpdateEstimateTest, TheReadBackTimesItselfOnceItHasBegun) {
  StartTimed();
  e.OnEvent(Event(WorkerEventKind::kEraseBegin, 4096), 800);
  e.OnEvent(Event(WorkerEventKind::kEraseEnd, 4096), 1200);
  e.OnEvent(Event(WorkerEventKind::kWriteBegin, 4096), 1200);
  e.OnEvent(Event(WorkerEventKind::kWritten, 4096), 1600);
  e.OnEvent(Event(WorkerEventKind::kReadBegin, 8192), 1600);
  EXPECT_EQ(e.MillisecondsLeft(1600), 800) << "at the write's rate";
  e.OnEvent(Event(WorkerEventKind::kRead, 0, 4096), 1700);  // four times as fast
  EXPECT_EQ(e.MillisecondsLeft(1700), 100);
  // A read-back that starts over (sampled) counts no byte twice.
  e.OnEvent(Event(WorkerEventKind::kRead, 0, 2048), 1750);
  EXPECT_NEAR(e.Fraction(1750), 20480.0 / 24576, 1e-9);
  e.OnEvent(Event(WorkerEventKind::kRead, 0, 8192), 1800);
  EXPECT_EQ(e.Text(1800), "100% of the update, about 0:00 left");
}

// Each block's time runs from the block before it, not from its image's start: two blocks of
// one image, 400 ms and then 200 ms, are 600 ms for 8 KiB; two reads of one read-back, 200 ms
// and then 100 ms, are 300 ms for 4 KiB.
TEST_F(UpdateEstimateTest, EachBlockIsTimedFromTheOneBefore) {
  e.OnEvent(Event(WorkerEventKind::kRunBegins), 0);
  e.OnEvent(Plan(4096, 12288, 8192), 0);
  e.OnEvent(Event(WorkerEventKind::kEraseBegin, 4096), 0);
  e.OnEvent(Event(WorkerEventKind::kEraseEnd, 4096), 400);
  e.OnEvent(Event(WorkerEventKind::kWriteBegin, 12288), 400);
  e.OnEvent(Event(WorkerEventKind::kWritten, 4096), 800);
  e.OnEvent(Event(WorkerEventKind::kWritten, 4096), 1000);
  // Left: a block (300 ms) and 8 KiB of reads (600 ms) at 600 ms per 8 KiB written.
  EXPECT_EQ(e.MillisecondsLeft(1000), 900);
  e.OnEvent(Event(WorkerEventKind::kWritten, 4096), 1200);
  e.OnEvent(Event(WorkerEventKind::kReadBegin, 8192), 1200);
  e.OnEvent(Event(WorkerEventKind::kRead, 0, 2048), 1400);
  e.OnEvent(Event(WorkerEventKind::kRead, 0, 4096), 1500);
  // Left: 4 KiB of reads at 300 ms per 4 KiB read.
  EXPECT_EQ(e.MillisecondsLeft(1500), 300);
}

TEST_F(UpdateEstimateTest, WorkBeyondThePlanGrowsTheWholeAndANewRunStartsOver) {
  StartTimed();
  const double before = e.Fraction(800);
  // A repair writes an image the plan did not hold.
  e.OnEvent(Event(WorkerEventKind::kWriteBegin, 16384), 800);
  EXPECT_LT(e.Fraction(800), before);
  e.OnEvent(Event(WorkerEventKind::kRunBegins), 900);
  EXPECT_FALSE(e.Planned());
  EXPECT_EQ(e.Fraction(900), 0);
  EXPECT_EQ(e.MillisecondsLeft(900), -1);
}

TEST(FormatDuration, MinutesAndSecondsThenHours) {
  const std::pair<int64_t, const char*> cases[] = {
      {0, "0:00"}, {499, "0:00"}, {500, "0:01"}, {38000, "0:38"}, {725000, "12:05"}, {3723000, "1:02:03"},
  };
  for (auto [ms, text] : cases) EXPECT_EQ(FormatDuration(ms), text) << ms;
}

TEST(WorkerEventLine, WaitsAndResendsHaveALineTheRestNone) {
  WorkerEvent wait = Event(WorkerEventKind::kWaiting, 0, 10000);
  wait.total = 60000;
  EXPECT_EQ(WorkerEventLine(wait), "still waiting for the device (10 s of 60 s)");
  WorkerEvent block = Event(WorkerEventKind::kBlockResent, 4096, 3);
  block.address = 0x66000;
  block.total = 32;
  EXPECT_EQ(WorkerEventLine(block), "block 0x066000 sent again (3/32)");
  WorkerEvent erase = Event(WorkerEventKind::kEraseResent, 0x1000, 2);
  erase.address = 0x170000;
  erase.total = 7;
  EXPECT_EQ(WorkerEventLine(erase), "erase 0x170000 sent again (2/7)");
  EXPECT_EQ(WorkerEventLine(Event(WorkerEventKind::kWritten, 4096)), "");
}

}  // namespace
}  // namespace r9

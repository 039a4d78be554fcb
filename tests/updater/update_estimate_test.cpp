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
  // Until then the share is the bytes: 4 KiB of the 16 KiB to write and read.
  EXPECT_EQ(e.MillisecondsLeft(400), -1);
  EXPECT_EQ(e.Text(400), "25% of the update");
}

TEST_F(UpdateEstimateTest, ShareAndTimeLeftOnceTimed) {
  StartTimed();
  // Left: an erase (400 ms), a block (400 ms) and 8 KiB of reads at the prior share of the
  // write's rate.
  const int64_t left = 800 + int64_t(800 * kReadCostOfWrite + 0.5);
  EXPECT_EQ(e.MillisecondsLeft(800), left);
  // The share is the time spent over the time spent and left.
  EXPECT_NEAR(e.Fraction(800), 800.0 / (800 + left), 1e-3);
  EXPECT_EQ(e.Text(800), "42% of the update, about 0:01 left");
}

TEST_F(UpdateEstimateTest, AnEraseUnderWayMovesTheShareButNeverPastItsEnd) {
  StartTimed();
  e.OnEvent(Event(WorkerEventKind::kEraseBegin, 4096), 800);
  const double before = e.Fraction(800);
  EXPECT_GT(e.Fraction(1000), before);
  EXPECT_EQ(e.MillisecondsLeft(1000), e.MillisecondsLeft(800) - 200);
  // Long past its expected 400 ms it stands short of the erase's end.
  EXPECT_GT(e.MillisecondsLeft(60000), e.MillisecondsLeft(800) - 400);
  e.OnEvent(Event(WorkerEventKind::kEraseEnd, 4096), 1200);
  EXPECT_GT(e.Fraction(1200), before);
}

TEST_F(UpdateEstimateTest, TheReadBackTimesItselfOnceItHasBegun) {
  StartTimed();
  e.OnEvent(Event(WorkerEventKind::kEraseBegin, 4096), 800);
  e.OnEvent(Event(WorkerEventKind::kEraseEnd, 4096), 1200);
  e.OnEvent(Event(WorkerEventKind::kWriteBegin, 4096), 1200);
  e.OnEvent(Event(WorkerEventKind::kWritten, 4096), 1600);
  e.OnEvent(Event(WorkerEventKind::kReadBegin, 8192), 1600);
  EXPECT_EQ(e.MillisecondsLeft(1600), int64_t(800 * kReadCostOfWrite + 0.5)) << "at the prior share";
  e.OnEvent(Event(WorkerEventKind::kRead, 0, 4096), 1700);  // four times as fast
  EXPECT_EQ(e.MillisecondsLeft(1700), 100);
  // A read-back that starts over (sampled) counts no byte twice.
  e.OnEvent(Event(WorkerEventKind::kRead, 0, 2048), 1750);
  EXPECT_EQ(e.MillisecondsLeft(1750), 100);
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
  // Left: a block (300 ms) and 8 KiB of reads, each read byte at kReadCostOfWrite of a written
  // one until the read-back has timed itself (600 ms per 8 KiB written).
  EXPECT_EQ(e.MillisecondsLeft(1000), int64_t(300 + 600 * kReadCostOfWrite + 0.5));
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

// An erase's waits are told as the erase while they last about as long as this run's erases
// suggest, then as a wait for the device; before any erase is timed, without an expectation.
TEST_F(UpdateEstimateTest, EraseWaitsAreToldAsTheErase) {
  WorkerEvent erase = Event(WorkerEventKind::kEraseBegin, 4096);
  erase.address = 0x170000;
  e.OnEvent(Plan(8192, 8192, 8192), 0);
  e.OnEvent(erase, 0);
  WorkerEvent wait = Event(WorkerEventKind::kWaiting, 0, 4000);
  wait.total = 60000;
  EXPECT_EQ(e.WaitLine(wait), "erasing image 139's region: 4 s so far");
  e.OnEvent(Event(WorkerEventKind::kEraseEnd, 4096), 10000);  // 10 s a 4 KiB
  erase.address = 0x1CC000;
  e.OnEvent(erase, 10000);
  EXPECT_EQ(e.WaitLine(wait), "erasing image 136's region: 4 s so far, about 10 s expected");
  EXPECT_EQ(e.EraseLine(18000), "erasing image 136's region: 8 s so far, about 10 s expected");
  wait.done = 15000;  // up to 5 s past it
  EXPECT_EQ(e.WaitLine(wait), "erasing image 136's region: 15 s so far, about 10 s expected");
  wait.done = 16000;
  EXPECT_EQ(e.WaitLine(wait), "still waiting for the device (16 s of 60 s)");
  EXPECT_EQ(e.EraseLine(26000), "");
  e.OnEvent(Event(WorkerEventKind::kEraseEnd, 4096), 26000);
  EXPECT_EQ(e.WaitLine(wait), "still waiting for the device (16 s of 60 s)");
}

// An update that finds the images in place plans no erase and no write: it is done at once, or
// once what it reads again is read, timed by that read alone.
TEST_F(UpdateEstimateTest, APlanThatWritesNothing) {
  e.OnEvent(Plan(0, 0, 0), 0);
  EXPECT_EQ(e.Text(0), "100% of the update, about 0:00 left");
  e.OnEvent(Event(WorkerEventKind::kRunBegins), 10);
  e.OnEvent(Plan(0, 0, 8192), 10);
  EXPECT_EQ(e.Text(10), "0% of the update");
  e.OnEvent(Event(WorkerEventKind::kReadBegin, 8192), 10);
  e.OnEvent(Event(WorkerEventKind::kRead, 0, 4096), 110);
  EXPECT_EQ(e.MillisecondsLeft(110), 100);
  EXPECT_EQ(e.Text(110), "50% of the update, about 0:00 left");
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
  WorkerEvent noAnswer = Event(WorkerEventKind::kNoAnswer, 4096, 3);
  noAnswer.total = 32;
  EXPECT_EQ(WorkerEventLine(noAnswer), "no answer from the device: asking again (3/32)");
  EXPECT_EQ(WorkerEventLine(Event(WorkerEventKind::kWritten, 4096)), "");
}

}  // namespace
}  // namespace r9

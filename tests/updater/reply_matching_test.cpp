// Each wait takes only its own answer: a reply that reached the port before the request is none,
// a read takes only its own Read reply with every byte asked for, stale and doubled answers of
// another kind end no wait. The read-back reads the flash and names what differs, immune to
// doubled and late Read replies, and the update repairs what differs before Finish-update.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <thread>

#include "firmware/image_set.h"
#include "platform/backend_log.h"
#include "protocol/codec.h"
#include "tests/fakes/recording_timer_api.h"
#include "tests/updater/dialog_fixture.h"
#include "updater/strings.h"

namespace r9::test {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes ReadReply(const Bytes& data, bool goodCrc = true) {
  Bytes out(ReadReplyLength(data.size()));
  const uint32_t crc = CrcBlock(data.data(), data.size());
  BuildReadReply(out.data(), 0x3A, data.data(), data.size(), goodCrc ? crc : crc ^ 1);
  return out;
}
Bytes Status(uint8_t status) { return {0xF0, 0x7D, 0x00, 0x3A, 0x00, status, 0xF7}; }
const Bytes kAck = {0xF0, 0x7D, 0x00, 0x3A, 0x02, 0xF7};
const Bytes kIdentityReply = {0xF0, 0x7E, 0x00, 0x06, 0x02, 0x7D, 0x3A, 0x00, 0x05, 0x00, 0x00, 0x01, 0x00, 0x00, 0xF7};

// Holds the dispatcher while closed: messages reach the input port and wait there.
class DispatchGate {
 public:
  void Pass() {
    std::unique_lock<std::mutex> lock(mutex_);
    cv_.wait(lock, [&] { return open_; });
    ++passed_;
  }
  void Set(bool open) {
    std::lock_guard<std::mutex> lock(mutex_);
    open_ = open;
    cv_.notify_all();
  }
  int Passed() {
    std::lock_guard<std::mutex> lock(mutex_);
    return passed_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool open_ = true;
  int passed_ = 0;
};

// Every image the plan writes, at its address (without the BOOT image when boot is false).
void LoadImages(R9Device& device, bool boot = true) {
  for (const UpdateStep& step : UpdatePlan) {
    if (step.kind != kStepWrite || (step.address == 0 && !boot)) continue;
    FirmwareImage image;
    ASSERT_TRUE(FindFirmwareImage(step.resourceId, &image));
    device.LoadFlash(step.address, image.data, image.size);
  }
}

// The images that differ from the flash (without the BOOT image when boot is false).
std::vector<uint32_t> DifferingImages(const R9Device& device, bool boot = true) {
  std::vector<uint32_t> ids;
  const std::vector<uint8_t> flash = device.Flash();
  for (const UpdateStep& step : UpdatePlan) {
    if (step.kind != kStepWrite || (step.address == 0 && !boot)) continue;
    FirmwareImage image;
    if (!FindFirmwareImage(step.resourceId, &image) ||
        std::memcmp(flash.data() + step.address, image.data, image.size) != 0)
      ids.push_back(step.resourceId);
  }
  return ids;
}

// The lengths of the Read requests the device received from frame index first on.
std::vector<uint32_t> ReadLengths(const R9Device& device, size_t first = 0) {
  std::vector<uint32_t> lengths;
  const std::vector<ReceivedFrame> frames = device.Frames();
  for (size_t i = first; i < frames.size(); ++i)
    if (frames[i].kind == HostFrameKind::kReadRequest) lengths.push_back(Decode7To32(frames[i].bytes.data() + 11));
  return lengths;
}

class ReplyMatchingTest : public DialogFixture {
 protected:
  // A read of 4 bytes on a worker of its own, answered by the frames the test sends from the
  // device (which itself stays silent on reads).
  struct ReadRun {
    std::atomic<bool> done{false};
    int result = 99;
    uint8_t out[4] = {};
    std::thread thread;
  };
  void StartRead(ReadRun& run) {
    const uint32_t before = FramesOf(HostFrameKind::kReadRequest);
    run.thread = std::thread([this, &run] {
      run.result = dialog->ReadDeviceMemory(kBootStampAddress, 4, run.out);
      run.done = true;
    });
    ASSERT_TRUE(view.PumpUntil(*dialog, [&] { return FramesOf(HostFrameKind::kReadRequest) > before; }));
  }
  void Answer(const Bytes& frame) { device->SendDeviceFrame(frame.data(), frame.size()); }
  void Finish(ReadRun& run) {
    ASSERT_TRUE(view.PumpUntil(
        *dialog, [&] { return run.done.load(); }, std::chrono::seconds(10)));
    run.thread.join();
  }
};

// A Read reply with fewer bytes than asked for, its CRC matching, is no success: the bytes an
// earlier read left in ReadBuffer must never pass for the device's.
TEST_F(ReplyMatchingTest, ShortReadReplyFails) {
  Start("fault=silent@read:2");
  ASSERT_EQ(dialog->OpenPorts(), 0);
  {
    ReadRun first;  // answered by the device itself: FF FF FF FF
    first.thread = std::thread([&] {
      first.result = dialog->ReadDeviceMemory(kBootStampAddress, 4, first.out);
      first.done = true;
    });
    Finish(first);
    ASSERT_EQ(first.result, 0);
  }
  for (size_t bytes : {0u, 1u, 3u}) {
    SCOPED_TRACE(bytes);
    ReadRun run;
    StartRead(run);
    Answer(ReadReply(Bytes(bytes, 0x31)));
    Finish(run);
    EXPECT_EQ(run.result, -1);
  }
}

// During a read's wait only its own Read reply ends it: a doubled Identity Reply, an
// Acknowledge, a Status 00 (no answer to a read) and a longer Read reply are passed over.
TEST_F(ReplyMatchingTest, ReadTakesOnlyItsOwnReply) {
  Start("fault=silent@read:1");
  ASSERT_EQ(dialog->OpenPorts(), 0);
  ReadRun run;
  StartRead(run);
  for (const Bytes& other : {kIdentityReply, kAck, Status(0), ReadReply({1, 2, 3, 4, 5, 6})}) Answer(other);
  view.PumpUntil(
      *dialog, [] { return false; }, std::chrono::milliseconds(100));
  EXPECT_FALSE(run.done.load()) << "a reply of another kind ended the read";
  Answer(ReadReply({'1', '.', '0', '0'}));
  Finish(run);
  EXPECT_EQ(run.result, 0);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(run.out), 4), "1.00");
}

// A reply that reached the input port before the read was sent is no answer to it, whether the
// dispatcher handed it on before the read left or only after: the read returns its own bytes.
TEST_F(ReplyMatchingTest, AReplyThatCameBeforeTheReadIsNoAnswer) {
  for (const bool dispatchedBefore : {true, false}) {
    SCOPED_TRACE(dispatchedBefore ? "dispatched before the read left" : "arrived before, dispatched after");
    Start("fault=silent@read:1");
    DispatchGate gate;
    dialog->SetDispatchObserver([&](const uint8_t*, size_t) { gate.Pass(); });
    ASSERT_EQ(dialog->OpenPorts(), 0);
    if (!dispatchedBefore) gate.Set(false);
    const uint64_t arrivals = dialog->MidiInPort().ArrivalCount();
    Answer(ReadReply({'0', '.', '9', '9'}));
    ASSERT_TRUE(view.PumpUntil(*dialog, [&] {
      return dispatchedBefore ? gate.Passed() == 1 : dialog->MidiInPort().ArrivalCount() == arrivals + 1;
    }));
    ReadRun run;
    StartRead(run);
    gate.Set(true);
    ASSERT_TRUE(view.PumpUntil(*dialog, [&] { return gate.Passed() == 1; }));
    Answer(ReadReply({'1', '.', '0', '0'}));
    Finish(run);
    EXPECT_EQ(run.result, 0);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(run.out), 4), "1.00");
    dialog->SetDispatchObserver(nullptr);
    Close();
  }
}

// A reply that comes in pieces has its first piece's place in the order of arrival: one whose
// first pieces reached the port before the read was sent, and whose last piece came after, is no
// answer to the read.
TEST_F(ReplyMatchingTest, AReplyThatBeganBeforeTheReadIsNoAnswer) {
  Start("fault=silent@read:1,split=6");
  ASSERT_EQ(dialog->OpenPorts(), 0);
  const Bytes early = ReadReply({'0', '.', '9', '9'});
  const uint64_t arrivals = dialog->MidiInPort().ArrivalCount();
  device->SendDeviceFrame(early.data(), 12);
  ASSERT_TRUE(view.PumpUntil(*dialog, [&] { return dialog->MidiInPort().ArrivalCount() == arrivals + 2; }));
  ReadRun run;
  StartRead(run);
  device->SendDeviceFrame(early.data() + 12, early.size() - 12);
  Answer(ReadReply({'1', '.', '0', '0'}));
  Finish(run);
  EXPECT_EQ(run.result, 0);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(run.out), 4), "1.00");
}

// A new F0 cuts off a message whose pieces have not ended: what came of it is dropped with a
// "midi-in" line, and the message the F0 begins is read whole, its own pieces joined.
TEST_F(ReplyMatchingTest, ANewMessageCutsOffAnUnfinishedOne) {
  std::mutex mutex;
  std::vector<std::string> messages;
  SetBackendMessageSink([&](const std::string& line) {
    std::lock_guard<std::mutex> lock(mutex);
    messages.push_back(line);
  });
  struct Unset {
    ~Unset() { SetBackendMessageSink(nullptr); }
  } unset;
  const auto cutOff = [&] {
    std::lock_guard<std::mutex> lock(mutex);
    return std::count_if(messages.begin(), messages.end(), [](const std::string& m) {
      return m.rfind("midi-in: ", 0) == 0 && m.find("cut off") != std::string::npos;
    });
  };
  Start("fault=silent@read:1,split=6");
  ASSERT_EQ(dialog->OpenPorts(), 0);
  ReadRun run;
  StartRead(run);
  const Bytes cut = ReadReply({'0', '.', '9', '9'});
  device->SendDeviceFrame(cut.data(), 15);  // two pieces of 6 bytes and one of 3, without F7
  Answer(ReadReply({'1', '.', '0', '0'}));
  Finish(run);
  EXPECT_EQ(run.result, 0);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(run.out), 4), "1.00");
  EXPECT_EQ(cutOff(), 1);
  std::lock_guard<std::mutex> lock(mutex);
  EXPECT_THAT(messages, testing::Contains(testing::HasSubstr("a message of 15 bytes was cut off")));
}

// On a loaded machine the timer's ticks may come late: an answer that reached the port before
// the read's deadline, with no tick until after it, is the read's own, not a time-out. The test
// fires the ticks itself and holds them back until the read has passed its deadline (the read
// then asks for a tick).
TEST_F(ReplyMatchingTest, AnAnswerThatCameInTimeIsTakenHoweverLateTheTick) {
  RecordingTimerApi timer;
  timerApi = &timer;
  struct CloseFirst {  // the dialog goes before its timer
    std::function<void()> close;
    ~CloseFirst() { close(); }
  } closeFirst{[this] { Close(); }};
  Timings timings = FastTimings();
  timings.readWaitMs = 200;
  timings.eventDriven = false;  // no arrival asks for a tick
  Start("boot=same", timings);
  ASSERT_EQ(dialog->OpenPorts(), 0);
  const uint64_t arrivals = dialog->MidiInPort().ArrivalCount();
  const auto tickAsked = [&] {
    const std::vector<std::string> calls = timer.CallNames();
    return std::find(calls.begin(), calls.end(), "timeTriggerEvent") != calls.end();
  };
  ReadRun run;
  run.thread = std::thread([&] {
    run.result = dialog->ReadDeviceMemory(kBootStampAddress, 4, run.out);
    run.done = true;
  });
  const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!(dialog->MidiInPort().ArrivalCount() > arrivals && tickAsked()) && !run.done.load() &&
         std::chrono::steady_clock::now() < bound)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_FALSE(run.done.load()) << "the read ended before any tick";
  while (!run.done.load() && std::chrono::steady_clock::now() < bound) {
    timer.Tick(1);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  run.thread.join();
  EXPECT_EQ(run.result, 0) << "the answer waiting in the port was taken for a time-out";
  EXPECT_EQ(std::string(reinterpret_cast<char*>(run.out), 4), "1.00");
}

// An error status is the device refusing the read.
TEST_F(ReplyMatchingTest, ErrorStatusEndsARead) {
  Start("fault=silent@read:1");
  ASSERT_EQ(dialog->OpenPorts(), 0);
  ReadRun run;
  StartRead(run);
  Answer(Status(0x04));
  Finish(run);
  EXPECT_EQ(run.result, -1);
}

// A fence ends only with its own answer: a Read reply of another length that comes after the
// fence left (a late or doubled piece of the read-back) is passed over.
TEST_F(ReplyMatchingTest, OnlyItsOwnAnswerEndsAFence) {
  Timings timings = FastTimings();
  timings.settleMs = 1;  // a fence ended too early returns at once
  Start("fault=silent@read:1", timings);
  ASSERT_EQ(dialog->OpenPorts(), 0);
  std::atomic<int> result{-1};
  std::thread fence([&] { result = dialog->Resync(10000, CR9UpdaterDlg::Fence::kStampRead); });
  EXPECT_TRUE(view.PumpUntil(*dialog, [&] { return FramesOf(HostFrameKind::kReadRequest) == 1; }));
  Answer(ReadReply(Bytes(6, 0x31)));
  view.PumpUntil(
      *dialog, [] { return false; }, std::chrono::milliseconds(100));
  EXPECT_EQ(result.load(), -1) << "a Read reply of another length ended the fence";
  Answer(ReadReply({'1', '.', '0', '0'}));
  EXPECT_TRUE(view.PumpUntil(
      *dialog, [&] { return result.load() != -1; }, std::chrono::seconds(10)));
  fence.join();
  EXPECT_EQ(result.load(), 0);
}

// A doubled Identity Reply used to end the version check's SYSTEM read, and a doubled Status
// of Enter-update the BOOT read of an update.
TEST_F(ReplyMatchingTest, DoubledAnswersOfAnotherKindEndNoWait) {
  Start("fault=dup@identity:1,boot=same,system=old,preset=same,submcu=same");
  VersionCheck();
  ASSERT_EQ(view.Boxes().size(), 1u);
  EXPECT_EQ(view.Boxes()[0].text, "SYSTEM:\t\t1.09 -> 1.10\nPRESET:\t\t1.00\nBOOT:\t\t1.00\nSUBMCU:\t\t1.02");
  Close();

  Start("fault=dup@enter:1,boot=same");
  Execute();
  EXPECT_EQ(view.StatusLine(), "Version update completed.");
  EXPECT_EQ(FramesOf(HostFrameKind::kErase), 5u) << "the BOOT stamp was read from the device's own reply";
  EXPECT_TRUE(device->Violations().empty());
}

// The PRESET read's answer comes after its wait: the check goes on, and an Identity Request
// fences the late answer off, so the BOOT read gets the BOOT stamp, not the PRESET one.
TEST_F(ReplyMatchingTest, LatePresetAnswerEndsNoLaterRead) {
  Start("boot=old,system=old,preset=same,submcu=old,fault=late@read:2,late-ms=2000");
  VersionCheck();
  ASSERT_EQ(view.Boxes().size(), 1u);
  EXPECT_EQ(view.Boxes()[0].text,
            "SYSTEM:\t\t1.09 -> 1.10\nPRESET:\t\t\nBOOT:\t\t0.99 -> 1.00\nSUBMCU:\t\t1.01 -> 1.02");
  EXPECT_EQ(FramesOf(HostFrameKind::kIdentityRequest), 2u) << "the identification and one fence";
}

// A run without faults sends the frames it always sent, then, unless told not to, reads back
// every written byte between the last Write-block and Finish-update: no fence, no rewrite, and no
// two Read requests in a row of one length. By default the regions are read before the first
// erase instead of the BOOT stamp, and BOOT, which the device holds, is not read again.
TEST_F(ReplyMatchingTest, NoExtraFrameWithoutAFault) {
  struct Case {
    const char* name;
    bool verify;
    bool full;
  };
  for (const Case& c :
       {Case{"without the read-back", false, false}, Case{"--full", true, true}, Case{"by default", true, false}}) {
    SCOPED_TRACE(c.name);
    const bool verify = c.verify;
    Start("boot=same");
    dialog->SetVerifyAfterUpdate(verify);
    dialog->SetFullUpdate(c.full);
    Execute();
    EXPECT_EQ(view.StatusLine(), "Version update completed.");
    EXPECT_EQ(FramesOf(HostFrameKind::kIdentityRequest), 1u);
    EXPECT_EQ(FramesOf(HostFrameKind::kErase), 5u);
    EXPECT_EQ(FramesOf(HostFrameKind::kWriteBlock), 929u - 75u);
    const std::vector<ReceivedFrame> frames = device->Frames();
    ASSERT_FALSE(frames.empty());
    EXPECT_EQ(frames.back().kind, HostFrameKind::kFinishUpdate);
    const std::vector<uint32_t> reads = ReadLengths(*device);
    if (!verify) {
      EXPECT_EQ(reads, std::vector<uint32_t>{4u});
      EXPECT_EQ(frames.size(), 1u + 1u + 1u + 5u + (929u - 75u) + 1u);
    } else {
      // --full: the BOOT stamp, then the read-back of every byte of the plan, BOOT's too: its
      // stamp matched, but a stamp proves only the last block. By default: the first block of
      // every region the device does not hold and the whole of BOOT's, then the read-back of
      // every byte written.
      const auto firstErase = std::find_if(frames.begin(), frames.end(),
                                           [](const ReceivedFrame& f) { return f.kind == HostFrameKind::kErase; });
      const size_t checkReads =
          ReadLengths(*device).size() - ReadLengths(*device, size_t(firstErase - frames.begin())).size();
      ASSERT_GT(reads.size(), checkReads);
      uint64_t checked = 0, bytes = 0;
      for (size_t i = 0; i < reads.size(); ++i) {
        (i < checkReads ? checked : bytes) += reads[i];
        // Reads in a row; the read-back's first follows the blocks, not the check's last read.
        if (i > 0 && i != checkReads) {
          EXPECT_NE(reads[i], reads[i - 1]) << "read " << i;
        }
        EXPECT_LE(ReadReplyLength(reads[i]), 8192u);
      }
      if (c.full) {
        EXPECT_EQ(reads[0], 4u) << "the BOOT stamp";
        EXPECT_EQ(checkReads, 1u);
        EXPECT_EQ(bytes, 3802676u);
      } else {
        EXPECT_EQ(checkReads, 5u + (307200u + kMaxReadSize - 1) / kMaxReadSize) << "one read a region, BOOT's whole";
        EXPECT_GE(checked, 307200u);
        EXPECT_EQ(bytes, 3802676u - 307200u);
      }
      const auto lastWrite = std::find_if(frames.rbegin(), frames.rend(),
                                          [](const ReceivedFrame& f) { return f.kind == HostFrameKind::kWriteBlock; });
      EXPECT_EQ(size_t(lastWrite - frames.rbegin()), reads.size() - checkReads + 1)
          << "the reads come after the last block";
      EXPECT_EQ(dialog->RepairRounds(), 0);
    }
    EXPECT_TRUE(device->Violations().empty());
    Close();
  }
}

// The rules about replies still hold without the read-back: a block's answer that comes after its
// wait is fenced off with a 4-byte Read (the size every device answers). A fence whose answer came
// late or never costs one try, and the next fence asks for what nothing owed can explain: an
// Identity Reply, since a 4-byte Read reply could be the first fence's.
TEST_F(ReplyMatchingTest, LateBlockAnswerIsFencedOff) {
  struct Case {
    const char* faults;
    uint32_t stampFences;
    uint32_t identityFences;
  } cases[] = {
      // The device answers one frame after another, so a fence's answer queues behind the late
      // one. With the block's answer late by a quarter wait more than the wait W: it comes at
      // 1.25 W, the first fence's answer then at 1.25 W (1 fence) or, when that is late too, at
      // 2.5 W, inside the second fence's wait (2 W to 3 W). Every margin is a quarter wait or
      // more, so a loaded machine does not move an answer into another wait.
      {"fault=late@write:3", 1, 0},
      // Read 1 is the BOOT stamp read, read 2 the first fence.
      {"fault=late@write:3,fault=drop@read:2", 1, 1},
      {"fault=late@write:3,fault=late@read:2", 1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.faults);
    Timings timings = FastTimings();
    timings.blockWaitMs = 2000;
    Start(std::string("boot=same,late-ms=2500,") + c.faults, timings);
    dialog->SetVerifyAfterUpdate(false);
    Execute();
    EXPECT_EQ(view.StatusLine(), "Version update completed.");
    EXPECT_EQ(ReadLengths(*device), std::vector<uint32_t>(1 + c.stampFences, 4u)) << "the BOOT read and the fences";
    EXPECT_EQ(FramesOf(HostFrameKind::kIdentityRequest), 1u + c.identityFences);
    EXPECT_EQ(FramesOf(HostFrameKind::kWriteBlock), 929u - 75u + 1u);
    EXPECT_TRUE(device->Violations().empty());
    EXPECT_TRUE(DifferingImages(*device, false).empty());
    Close();
  }
}

// A silent device still fails a block within its 32 tries, fences included.
TEST_F(ReplyMatchingTest, SilentDeviceFailsABlockWithinItsTries) {
  Timings timings = FastTimings();
  timings.blockWaitMs = 40;
  // Silent from the first block on: no answer that does come has to beat the short wait.
  Start("boot=same,fault=silent@write:1", timings);
  const auto begin = std::chrono::steady_clock::now();
  Execute();
  EXPECT_EQ(BoxTexts(), std::vector<std::string>{"Time out error(2)"});
  EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(20));
  EXPECT_EQ(FramesOf(HostFrameKind::kWriteBlock), 1u) << "the block once; every later try a fence";
  // After the block, 31 fences: 4-byte reads of the BOOT stamp, or Identity Requests while
  // such a read is owed.
  const std::vector<ReceivedFrame> frames = device->Frames();
  const auto block = std::find_if(frames.begin(), frames.end(),
                                  [](const ReceivedFrame& f) { return f.kind == HostFrameKind::kWriteBlock; });
  const size_t fences = size_t(std::count_if(block, frames.end(), [](const ReceivedFrame& f) {
    return f.kind == HostFrameKind::kReadRequest || f.kind == HostFrameKind::kIdentityRequest;
  }));
  EXPECT_EQ(fences, 31u);
}

// Faults that no rule about replies can show: the update reads back, repairs, and says
// "Version update completed." only over a flash that holds the images. Every case starts from
// other firmware on a flash that ANDs writes over unerased bytes in, as one without a write
// check does, so a skipped erase would show too.
TEST_F(ReplyMatchingTest, CompletedMeansTheFlashHoldsTheImages) {
  struct Case {
    const char* options;
    bool completes;
    int repairs;              // -1: as the race between the host and the copy goes
    bool violationsExpected;  // a skipped erase that no rule about replies can see
  } cases[] = {
      // A block acknowledged and not written, in image 142 and in the SYSTEM block.
      {"fault=lose@write:100", true, 1, false},
      {"boot=same,fault=lose@write:854", true, 1, false},
      // A doubled answer just before a refusal, its copy arriving only after the next request
      // left, so that it passes for that request's own answer: the SYSTEM block's refusal ends
      // no wait of its own, and the second erase's refusal is taken for a block's, so that
      // region is written unerased.
      {"boot=same,fault=stale@write:853,fault=error@write:854", true, 1, false},
      {"fault=stale@erase:1,fault=error@erase:2", true, 1, true},
      {"fault=stale@erase:5,fault=reject@erase:6", true, -1, true},
      // A device that answers only 4-byte reads: 4-byte fences after lost answers, a sampled
      // read-back that finds a lost block.
      {"boot=same,max-read=4,fault=drop@write:10-13", true, 0, false},
      {"boot=same,max-read=4,long-read=short,fault=lose@write:500", true, 1, false},
      // Three blocks in a row not written: each sample answers FF FF FF FF, the same as the one
      // before, and is still this read's own answer.
      {"boot=same,max-read=4,fault=lose@write:10-12", true, 1, false},
      // The last, partial block of image 129 (its 284th block with BOOT skipped) not written:
      // sampled too.
      {"boot=same,max-read=4,fault=lose@write:284", true, 1, false},
      // Lost again in both repairs: the device stays in its update mode.
      {"fault=lose@write:100,fault=lose@write:950,fault=lose@write:1010", false, 2, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.options);
    Timings timings = FastTimings();
    timings.blockWaitMs = 200;
    Start(std::string("unerased=and,") + c.options, timings);
    // Other firmware: every block differs from the images, the stamps as the case says.
    const std::vector<uint8_t> before = device->Flash();
    std::vector<uint8_t> other(before.size(), 0x5A);
    for (uint32_t stamp : {kBootStampAddress, kSystemStampAddress, kPresetStampAddress, kSubMcuStampAddress})
      std::memcpy(other.data() + stamp, before.data() + stamp, 4);
    device->LoadFlash(0, other.data(), other.size());
    const bool boot = std::string(c.options).find("boot=same") == std::string::npos;
    if (!boot) {
      FirmwareImage image;
      ASSERT_TRUE(FindFirmwareImage(kImageBoot, &image));
      device->LoadFlash(0, image.data, image.size);
    }
    Execute();
    if (c.repairs >= 0) {
      EXPECT_EQ(dialog->RepairRounds(), c.repairs);
    }
    if (c.completes) {
      EXPECT_EQ(view.StatusLine(), "Version update completed.");
      EXPECT_EQ(BoxTexts(), std::vector<std::string>{});
      EXPECT_EQ(DifferingImages(*device), std::vector<uint32_t>{});
      EXPECT_FALSE(device->InUpdateMode()) << "Finish-update was sent";
      // Each repair round is told before its work; a sampled check says so after the
      // completion, with what the device was seen to do; a full one adds nothing.
      std::vector<std::string> notes = view.Notes();
      const int rounds = dialog->RepairRounds();
      ASSERT_EQ(notes.size(), size_t(rounds) + (dialog->ReadBackSampled() ? 1 : 0));
      for (int round = 1; round <= rounds; ++round)
        EXPECT_EQ(notes[round - 1], RepairRoundText(round, kMaxRepairRounds, 1));
      if (dialog->ReadBackSampled()) {
        EXPECT_THAT(notes.back(), testing::StartsWith(
                                      "The flash was checked by samples: 4 bytes of every 4096-byte block (the "
                                      "device answers only short reads: it "));
      }
    } else {
      EXPECT_EQ(BoxTexts(), std::vector<std::string>{"Transfer error occurred."});
      EXPECT_EQ(FramesOf(HostFrameKind::kFinishUpdate), 0u);
      EXPECT_TRUE(device->InUpdateMode()) << "left in its update mode for another try";
    }
    if (!c.violationsExpected) {
      EXPECT_EQ(device->Violations(), std::vector<std::string>{});
    }
    Close();
  }
}

// The run that every failure text advises: a first run cut off while its repair had not reached
// a BOOT block that was acknowledged and not written (it had erased SYSTEM and rewritten PRESET,
// and leaves SYSTEM erased, the sign of an update under way). The second run as specified
// (--full) finds BOOT's stamp equal and skips its rows, but its read-back covers BOOT and
// repairs it; by default it reads BOOT before the first erase and rewrites it from the hole on.
TEST_F(ReplyMatchingTest, ASecondRunRepairsABootItSkipped) {
  Start("fault=lose@write:5,fault=lose@write:30,fault=silent@erase:9");
  Execute();
  ASSERT_EQ(BoxTexts(), std::vector<std::string>{"Time out error(3)"});
  EXPECT_EQ(device->FlashBytes(kSystemStampAddress, 4), std::vector<uint8_t>(4, 0xFF))
      << "a SYSTEM stamp over a half-repaired flash";
  ASSERT_EQ(DifferingImages(*device), (std::vector<uint32_t>{kImageBoot, kImageSystem})) << "run 1 left a hole";
  const std::vector<uint8_t> flash = device->Flash();
  Close();

  for (const bool full : {true, false}) {
    SCOPED_TRACE(full ? "--full" : "by default");
    Start();
    device->LoadFlash(0, flash.data(), flash.size());
    dialog->SetFullUpdate(full);
    Execute();
    EXPECT_EQ(BoxTexts(), std::vector<std::string>{});
    EXPECT_EQ(view.StatusLine(), "Version update completed.");
    EXPECT_EQ(DifferingImages(*device), std::vector<uint32_t>{});
    EXPECT_EQ(dialog->RepairRounds(), full ? 1 : 0);
    EXPECT_EQ(view.Notes(), full ? (std::vector<std::string>{RepairRoundText(1, kMaxRepairRounds, 1),
                                                           kBootRewrittenUnderStamp})
                                 : std::vector<std::string>{});
    EXPECT_EQ(device->Violations(), std::vector<std::string>{});
    Close();
  }
}

// How a read-back that cannot finish ends, and that a lost answer costs a fence and one more
// read, not the version stamps' minute.
TEST_F(ReplyMatchingTest, ReadBackFailuresAreToldAsTheyAre) {
  struct Case {
    const char* options;
    const char* box;  // null: completes
  } cases[] = {
      {"boot=same,fault=drop@read:2", nullptr},
      {"boot=same,silent-after=1000", "Time out error(2)"},
      {"boot=same,fault=corrupt@read:2-100000", "Transfer error occurred."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.options);
    Timings timings = FastTimings();
    timings.readWaitMs = 60000;  // the version stamps' wait, as specified
    timings.readBackMarginMs = 300;
    timings.slowestLinkBytesPerSecond = 1000000;
    Start(c.options, timings);
    dialog->SetFullUpdate(true);  // read 1 is the BOOT stamp's, the rest the read-back's
    Execute();
    if (c.box) {
      EXPECT_EQ(BoxTexts(), std::vector<std::string>{c.box});
      EXPECT_EQ(FramesOf(HostFrameKind::kFinishUpdate), 0u);
    } else {
      EXPECT_EQ(BoxTexts(), std::vector<std::string>{});
      EXPECT_EQ(view.StatusLine(), "Version update completed.");
      // The BOOT stamp, the lost read, an Identity Request as the fence (a 4-byte Read reply
      // could be the lost read's, cut short), the lost bytes asked again, and on.
      const std::vector<uint32_t> reads = ReadLengths(*device);
      ASSERT_GT(reads.size(), 4u);
      EXPECT_EQ(reads[1], kMaxReadSize);
      EXPECT_EQ(FramesOf(HostFrameKind::kIdentityRequest), 2u) << "the identification and the fence";
      EXPECT_GE(reads[2], kMinReadBackSize) << "the lost read asked again";
      EXPECT_EQ(dialog->RepairRounds(), 0);
      EXPECT_EQ(DifferingImages(*device), std::vector<uint32_t>{});
    }
    Close();
  }
}

// A cable pulled as the read-back begins: the port refuses the first Read request, and the run
// ends at once with the port's message, without a second send and without waiting out the read's
// bound (here longer than the pump's minute) for answers that cannot come.
TEST_F(ReplyMatchingTest, APortThatRefusesAReadEndsTheReadBack) {
  Timings timings = FastTimings();
  timings.readWaitMs = 600000;
  timings.readBackMarginMs = 600000;
  Start("boot=same", timings);
  std::atomic<int> refused{0};
  dialog->SetSendResultObserver([&](const uint8_t*, bool sent) { refused += sent ? 0 : 1; });
  view.statusHook = [this](const std::string& text) {
    if (text == "Verifying flash memory.") device->Detach();
  };
  Execute();
  view.statusHook = nullptr;
  EXPECT_EQ(BoxTexts(), std::vector<std::string>{"Can't open MIDI Out device."});
  EXPECT_EQ(refused.load(), 1) << "the refused Read request was sent again";
  EXPECT_EQ(FramesOf(HostFrameKind::kFinishUpdate), 0u);
}

// One answer of the read-back lost, and the fence after it answered late, doubled or stale: none of
// them passes for the next read's answer. The read-back reads every byte of a device that answers
// full reads, finds the BOOT that differs under its equal stamp, and repairs it.
TEST_F(ReplyMatchingTest, ALostReadAnswerNeverTurnsTheReadBackToSamples) {
  const char* const cases[] = {
      "fault=drop@read:2,fault=late@read:3-4",
      "fault=drop@read:2,fault=late@identity:2",
      "fault=drop@read:2,fault=late@identity:2-3",
      "fault=drop@read:2,fault=dup@identity:2",
      "fault=drop@read:2,fault=dup@identity:2,dup-ms=30",
      "fault=drop@read:2,fault=stale@identity:2",
      "fault=drop@read:2,fault=stale@read:3",
      "fault=drop@read:2,fault=dup@read:3-4,dup-ms=30",
      "fault=drop@read:2,fault=drop@identity:2",
      // A doubled answer whose copy comes just after the next read's wait, and a stale copy of the
      // answer after that (explorer schedule Frt-320).
      "fault=dup@read:2,dup-ms=2400,fault=stale@read:4",
      // A fence's answer doubled 51 ms late, past the fence's settling pause (explorer schedules
      // Frt-410, Rrt-43), also on a device that refuses reads over 1024 bytes.
      "fault=drop@read:3,fault=dup@read:4,dup-ms=51",
      "max-read=1024,fault=drop@read:2,fault=stale@read:3",
  };
  for (const char* options : cases) {
    SCOPED_TRACE(options);
    Timings timings = FastTimings();
    // The read-back's own waits, as on a link four times a MIDI cable's speed: a fence waits about
    // 1 s, less than a late answer's 1.5 s; a full read about 2.3 s, more.
    timings.readWaitMs = Timings().readWaitMs;
    timings.slowestLinkBytesPerSecond = 12500;
    Start(std::string("boot=same,") + options, timings);
    LoadImages(*device, false);
    // One byte of BOOT away from the samples' places (the end of each block).
    const uint8_t b = uint8_t(~device->FlashBytes(100, 1)[0]);
    device->LoadFlash(100, &b, 1);
    dialog->SetFullUpdate(true);  // read 1 is the BOOT stamp's, the rest the read-back's
    Execute();
    EXPECT_EQ(BoxTexts(), std::vector<std::string>{});
    EXPECT_EQ(view.StatusLine(), "Version update completed.");
    EXPECT_FALSE(dialog->ReadBackSampled());
    // The repair round is told before its work, then what it found in BOOT.
    EXPECT_EQ(view.Notes(), (std::vector<std::string>{RepairRoundText(1, kMaxRepairRounds, 1), kBootRewrittenUnderStamp}));
    EXPECT_EQ(DifferingImages(*device), std::vector<uint32_t>{});
    EXPECT_EQ(device->Violations(), std::vector<std::string>{});
    Close();
  }
}

// A driver that hands the device's frames back in pieces: the dispatcher joins them, so the
// identification and the stamps' replies in 6-byte pieces, and full-size Read replies in 512-byte
// pieces, all arrive whole. (The whole update in 6-byte pieces is about 400,000 buffers; Wine's
// winmm emulation takes a minute over them.)
TEST_F(ReplyMatchingTest, RepliesInPiecesAreJoined) {
  Start("boot=same,system=same,preset=same,submcu=same,split=6");
  VersionCheck();
  ASSERT_EQ(view.Boxes().size(), 1u);
  EXPECT_EQ(view.Boxes()[0].text, "SYSTEM:\t\t1.10 -> 1.10\nPRESET:\t\t1.00\nBOOT:\t\t1.00\nSUBMCU:\t\t1.02");
  Close();

  Start("boot=same,split=512");
  Execute();
  EXPECT_EQ(BoxTexts(), std::vector<std::string>{});
  EXPECT_EQ(view.StatusLine(), "Version update completed.");
  EXPECT_FALSE(dialog->ReadBackSampled());
  const std::vector<uint32_t> reads = ReadLengths(*device);
  EXPECT_EQ(*std::max_element(reads.begin(), reads.end()), kMaxReadSize);
  EXPECT_EQ(dialog->RepairRounds(), 0);
  EXPECT_EQ(DifferingImages(*device), std::vector<uint32_t>{});
}

class VerifyTest : public ReplyMatchingTest {
 protected:
  void Verify() { RunToEnd(&CR9UpdaterDlg::OnVerify); }
};

// verify names each image as the version report does, and finds a change of any byte: of one
// block of image 129 and one of 136, and of the very last byte of image 129, 1,588 bytes into
// its last, partial block.
TEST_F(VerifyTest, NamesWhatDiffers) {
  Start();
  LoadImages(*device);
  Verify();
  EXPECT_EQ(dialog->GetVerifyOutcome(), VerifyOutcome::kMatch);
  ASSERT_EQ(view.Boxes().size(), 1u);
  EXPECT_THAT(view.Boxes()[0].text, testing::HasSubstr("image 136 at 0x1CC000: ok"));
  EXPECT_THAT(view.Boxes()[0].text, testing::HasSubstr("SYSTEM (image 139) at 0x170000: ok"));

  const uint8_t zero[2] = {0, 0};
  device->LoadFlash(0x66000 + 5000, zero, 2);
  device->LoadFlash(0x1CC000 + 3 * 4096 + 7, zero, 1);
  Verify();
  EXPECT_EQ(dialog->GetVerifyOutcome(), VerifyOutcome::kDiffers);
  const std::vector<VerifyImageResult> results = dialog->GetVerifyResults();
  ASSERT_EQ(results.size(), 6u);
  for (const VerifyImageResult& r : results) {
    SCOPED_TRACE(r.resourceId);
    EXPECT_TRUE(r.read);
    EXPECT_EQ(r.differingBlocks, r.resourceId == 129 || r.resourceId == 136 ? 1u : 0u);
  }
  EXPECT_THAT(view.Boxes().back().text,
              testing::HasSubstr("image 129 at 0x066000: first difference at 0x067388, 1 block differs"));
  EXPECT_THAT(view.Boxes().back().text,
              testing::HasSubstr("image 136 at 0x1CC000: first difference at 0x1CF007, 1 block differs"));

  LoadImages(*device);
  const uint8_t last = 0x00;
  const uint32_t lastByte = 0x66000 + 1050164 - 1;
  ASSERT_NE(device->FlashBytes(lastByte, 1)[0], last);
  device->LoadFlash(lastByte, &last, 1);
  Verify();
  EXPECT_EQ(dialog->GetVerifyOutcome(), VerifyOutcome::kDiffers);
  EXPECT_THAT(view.Boxes().back().text, testing::HasSubstr("image 129 at 0x066000: first difference at 0x166633"));
  // Nothing that changes the device was sent.
  EXPECT_EQ(FramesOf(HostFrameKind::kWriteBlock), 0u);
  EXPECT_EQ(FramesOf(HostFrameKind::kErase), 0u);
  EXPECT_EQ(FramesOf(HostFrameKind::kEnterUpdate), 0u);
  EXPECT_EQ(FramesOf(HostFrameKind::kFinishUpdate), 0u);
  EXPECT_TRUE(AllFiveEnabled());
  EXPECT_FALSE(dialog->MidiOutPort().IsOpen());
}

// Doubled and late Read replies: no false alarm on an intact flash, no false match on one that
// differs, whether every byte is read or 4 bytes of every block.
TEST_F(VerifyTest, ImmuneToDoubledAndLateReadReplies) {
  struct Case {
    const char* options;
    bool sampled;
  } cases[] = {
      {"scope=read,dup=1", false},
      {"scope=read,dup=0.3,seed=3", false},
      // Late by more than a read-back read's wait (about 1 s here), less than its three tries.
      {"fault=late@read:3,late-ms=1500", false},
      {"fault=stale@read:1-100000", false},
      {"max-read=4,scope=read,dup=1", true},
      {"max-read=4,scope=read,dup=0.3,seed=5", true},
      {"max-read=4,fault=late@read:40,late-ms=1500", true},
      {"max-read=4,fault=stale@read:1-100000", true},
  };
  for (const Case& c : cases) {
    for (const bool tampered : {false, true}) {
      SCOPED_TRACE(std::string(c.options) + (tampered ? ", one byte changed" : ", intact"));
      Start(c.options);
      LoadImages(*device);
      // The middle of the 5th block of image 133: sampled, the sample sits at a block's end.
      const uint32_t at = 0x4B000 + (c.sampled ? 5 * 4096 - 4 : 5 * 4096 + 100);
      if (tampered) {
        const uint8_t b = uint8_t(~device->FlashBytes(at, 1)[0]);
        device->LoadFlash(at, &b, 1);
      }
      Verify();
      ASSERT_EQ(dialog->GetVerifyOutcome(), tampered ? VerifyOutcome::kDiffers : VerifyOutcome::kMatch)
          << CR9UpdaterDlg::BuildVerifyReport(dialog->GetVerifyResults());
      EXPECT_EQ(dialog->ReadBackSampled(), c.sampled);
      for (const VerifyImageResult& r : dialog->GetVerifyResults()) {
        EXPECT_EQ(r.differingBlocks, tampered && r.resourceId == 133 ? 1u : 0u) << r.resourceId;
        if (tampered && r.resourceId == 133 && !c.sampled) {
          EXPECT_EQ(r.firstDiff, at);
        }
      }
      Close();
    }
  }
}

// A device that refuses or cuts long reads: the read-back goes smaller, down to 256 bytes, and
// below that reads 4 bytes of every block; one that refuses even those cannot be read. Each step
// rests on two refusals (or cuts) of two requests with a fence between them.
TEST_F(VerifyTest, FallsBackToSmallerReads) {
  struct Case {
    const char* options;
    std::vector<uint32_t> first;  // the first Read requests
    uint32_t largestLater;
    VerifyOutcome outcome;
    uint32_t settleMs = Timings().settleMs;
  } cases[] = {
      {"max-read=2048", {7153, 7153, 3576, 3576, 1788}, 1788, VerifyOutcome::kMatch},
      // The refusal doubled, its copy 5 ms late: dropped while the read-back settles, so it does
      // not refuse the next, smaller read, which the device takes.
      {"max-read=4000,fault=dup@read:1,dup-ms=5", {7153, 7153, 3576, 3575}, 3576, VerifyOutcome::kMatch, 300},
      {"max-read=2000,long-read=short", {7153, 7153, 2000}, 2000, VerifyOutcome::kMatch},
      {"max-read=200", {7153, 7153, 3576, 3576, 1788, 1788, 894, 894, 447, 447, 256, 256, 4}, 4, VerifyOutcome::kMatch},
      {"max-read=2",
       {7153, 7153, 3576, 3576, 1788, 1788, 894, 894, 447, 447, 256, 256, 4},
       4,
       VerifyOutcome::kUnreadable},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.options);
    Timings timings = FastTimings();
    timings.settleMs = c.settleMs;
    Start(c.options, timings);
    LoadImages(*device);
    Verify();
    EXPECT_EQ(dialog->GetVerifyOutcome(), c.outcome);
    std::vector<uint32_t> lengths = ReadLengths(*device);
    ASSERT_GE(lengths.size(), c.first.size());
    EXPECT_EQ(std::vector<uint32_t>(lengths.begin(), lengths.begin() + c.first.size()), c.first);
    EXPECT_EQ(*std::max_element(lengths.begin() + c.first.size() - 1, lengths.end()), c.largestLater);
    Close();
  }
}

// After a fence, an answer equal to an earlier one is the read's own: on a device that answers only
// 4-byte reads, a run of unwritten blocks answers FF FF FF FF again and again, and costs one fence
// per block, not one per sample.
TEST_F(VerifyTest, ARunOfUnwrittenBlocksCostsOneFenceEach) {
  Start("max-read=4");
  LoadImages(*device);
  constexpr uint32_t kBlocks = 3;
  const std::vector<uint8_t> erased(kBlocks * 4096, 0xFF);
  device->LoadFlash(0x4B000 + 10 * 4096, erased.data(), erased.size());
  Verify();
  EXPECT_EQ(dialog->GetVerifyOutcome(), VerifyOutcome::kDiffers);
  EXPECT_TRUE(dialog->ReadBackSampled());
  for (const VerifyImageResult& r : dialog->GetVerifyResults()) {
    EXPECT_EQ(r.differingBlocks, r.resourceId == 133 ? kBlocks : 0u) << r.resourceId;
  }
  // The fences of the samples: every request after the first sample that is no sample.
  const std::vector<ReceivedFrame> frames = device->Frames();
  size_t fences = 0;
  bool sampling = false;
  for (const ReceivedFrame& f : frames) {
    const bool read = f.kind == HostFrameKind::kReadRequest;
    const uint32_t length = read ? Decode7To32(f.bytes.data() + 11) : 0;
    if (read && length == 4)
      sampling = true;
    else if (sampling && (read || f.kind == HostFrameKind::kIdentityRequest))
      ++fences;
  }
  EXPECT_EQ(fences, kBlocks);
}

// The read-back's wait is 1 s plus twice the time its request and answer take on a MIDI cable
// (3,125 bytes a second), never more than the stamp reads' wait, and shorter once long reads have
// shown how fast this link is.
TEST_F(VerifyTest, ReadBackWaitFollowsTheWire) {
  Timings timings;
  Start("boot=same", timings);
  ExchangeSession& session = dialog->Session();
  EXPECT_NEAR(double(session.ReadBackWait(kMaxReadSize)), 6250.0, 10.0) << "the largest read";
  EXPECT_NEAR(double(session.ReadBackWait(4)), 1000.0, 30.0) << "a 4-byte read";
  EXPECT_GT(session.ReadBackWait(kMaxReadSize), session.ReadBackWait(kMinReadBackSize));
  Close();

  timings.readWaitMs = 3000;
  Start("boot=same", timings);
  EXPECT_EQ(dialog->Session().ReadBackWait(kMaxReadSize), 3000u) << "capped by the stamp reads' wait";
  Close();

  // A link at full speed: once a long read has come back, a lost answer costs about the margin.
  Start("boot=same", Timings());
  ASSERT_EQ(dialog->OpenPorts(), 0);
  std::vector<uint8_t> bytes(kMaxReadSize);
  ASSERT_EQ(dialog->ReadDeviceMemory(0, kMaxReadSize, bytes.data()), 0);
  EXPECT_LT(dialog->Session().ReadBackWait(kMaxReadSize), 6250u);
  EXPECT_GE(dialog->Session().ReadBackWait(kMaxReadSize), 1000u);
}

// Each reply fits one receive buffer: reads of at most the largest size, none larger.
TEST_F(VerifyTest, ReadSizes) {
  for (uint32_t size : {4096u, 7153u, 100000u}) {
    SCOPED_TRACE(size);
    Start("boot=same,system=same,preset=same,submcu=same");
    dialog->SetReadSize(size);
    Verify();
    EXPECT_EQ(dialog->GetVerifyOutcome(), VerifyOutcome::kDiffers) << "the flash holds only the stamps";
    const std::vector<uint32_t> lengths = ReadLengths(*device);
    const uint32_t largest = *std::max_element(lengths.begin(), lengths.end());
    EXPECT_EQ(largest, std::clamp(size, kMinReadBackSize, kMaxReadSize));
    EXPECT_LE(ReadReplyLength(largest), 8192u);
    Close();
  }
}

}  // namespace
}  // namespace r9::test

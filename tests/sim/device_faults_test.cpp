// Faults and timing of the simulated device: each fault kind observed on a scripted exchange,
// the same seed giving the same faults, and delayed answers leaving in order from the device's
// own thread.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <thread>

#include "protocol/codec.h"
#include "sim/r9_device.h"
#include "sim_test_util.h"

namespace r9 {
namespace {

using namespace simtest;

// Builds the device's reply to a read of data, with the CRC taken over data; goodCrc false stores
// the complemented CRC instead, so every bit of it is wrong while the bytes stay the same.
Bytes ReadReplyOf(const Bytes& data, bool goodCrc = true) {
  Bytes b(ReadReplyLength(data.size()));
  const uint32_t crc = CrcBlock(data.data(), data.size());
  BuildReadReply(b.data(), kId, data.data(), data.size(), goodCrc ? crc : ~crc);
  return b;
}

// Enter, erase two 4 KiB units, write one block into each, read the first stamp, finish.
struct Script {
  // Two different 64-byte patterns, so a stamp read back at 0x1000 or 0x2000 shows which block
  // landed, and the 0xFF of erased flash shows that none did.
  Bytes a = Pattern(64, 1), b = Pattern(64, 2);
  std::vector<Bytes> frames = {EnterFrame(),          EraseFrame(0x1000, 0x2000), WriteFrame(0x1000, a),
                               WriteFrame(0x2000, b), ReadFrame(0x1000, 4),       FinishFrame()};
  // Runs parallel to frames: entry i lists every reply expected for frame i, in order. The read
  // reply carries a's first 4 bytes because the read asks for 4 bytes at 0x1000, where a was
  // written.
  std::vector<std::vector<Bytes>> answers = {{DeviceStatus(0)},
                                             {DeviceStatus(0)},
                                             {DeviceAck()},
                                             {DeviceAck()},
                                             {ReadReplyOf(Bytes(a.begin(), a.begin() + 4))},
                                             {DeviceStatus(0)}};
};

// Each case aims one fault at a frame, either by kind and ordinal ("write:2" is the second write)
// or by position ("drop@5" is the fifth frame, the read). Its answers show what the host sees, and
// its counters and flash show what the device did.
TEST(DeviceFaultsTest, AimedFaultsHitTheirFrame) {
  const Script s;
  // The status every injected error answers with, in place of the normal reply.
  const Bytes injected = DeviceStatus(kDeviceStatusInjected);
  // The correct read reply but with its CRC complemented, which is what a corrupted read is
  // expected to look like.
  const Bytes badRead = ReadReplyOf(Bytes(s.a.begin(), s.a.begin() + 4), false);
  // A reply cut short on the cable: its first half, then the end byte.
  Bytes cutRead(s.answers[4][0].begin(), s.answers[4][0].begin() + s.answers[4][0].size() / 2);
  // Closing the half with the end byte keeps it a complete message on the cable, just too short.
  cutRead.push_back(kSysExEnd);
  struct Case {
    const char* options;
    std::vector<std::vector<Bytes>> answers;  // per scripted frame
    // Checks only the counters that tell this fault apart. For dup@enter:1, 6 frames plus one
    // duplicate give framesSent == 7.
    std::function<bool(const SimCounters&)> counted;
    // A dropped reply still leaves b written. An error, or silence from the second write on,
    // leaves the erased 0xFF.
    Bytes at0x2000;  // first 4 bytes of the second block afterwards
  } cases[] = {
      {"fault=drop@write:2",
       {{DeviceStatus(0)}, {DeviceStatus(0)}, {DeviceAck()}, {}, s.answers[4], {DeviceStatus(0)}},
       [](const SimCounters& c) { return c.droppedReplies == 1 && c.acknowledgedWrites == 2; },
       Bytes(s.b.begin(), s.b.begin() + 4)},
      {"fault=drop@5",
       {{DeviceStatus(0)}, {DeviceStatus(0)}, {DeviceAck()}, {DeviceAck()}, {}, {DeviceStatus(0)}},
       [](const SimCounters& c) { return c.droppedReplies == 1 && c.readsAnswered == 1; },
       Bytes(s.b.begin(), s.b.begin() + 4)},
      {"fault=error@write:2",
       {{DeviceStatus(0)}, {DeviceStatus(0)}, {DeviceAck()}, {injected}, s.answers[4], {DeviceStatus(0)}},
       [](const SimCounters& c) { return c.injectedErrors == 1 && c.acknowledgedWrites == 1; },
       Bytes(4, 0xFF)},
      {"fault=error@write:1-2",
       {{DeviceStatus(0)}, {DeviceStatus(0)}, {injected}, {injected}, {ReadReplyOf(Bytes(4, 0xFF))}, {DeviceStatus(0)}},
       [](const SimCounters& c) { return c.injectedErrors == 2 && c.acknowledgedWrites == 0; },
       Bytes(4, 0xFF)},
      {"fault=dup@enter:1",
       {{DeviceStatus(0), DeviceStatus(0)},
        {DeviceStatus(0)},
        {DeviceAck()},
        {DeviceAck()},
        s.answers[4],
        {DeviceStatus(0)}},
       [](const SimCounters& c) { return c.duplicatedReplies == 1 && c.framesSent == 7; },
       Bytes(s.b.begin(), s.b.begin() + 4)},
      {"fault=corrupt@read:1",
       {{DeviceStatus(0)}, {DeviceStatus(0)}, {DeviceAck()}, {DeviceAck()}, {badRead}, {DeviceStatus(0)}},
       [](const SimCounters& c) { return c.corruptedReadReplies == 1; },
       Bytes(s.b.begin(), s.b.begin() + 4)},
      {"fault=silent@write:2",
       {{DeviceStatus(0)}, {DeviceStatus(0)}, {DeviceAck()}, {}, {}, {}},
       [](const SimCounters& c) { return c.silencedFrames == 3 && c.reboots == 0; },
       Bytes(4, 0xFF)},
      {"fault=cut@read:1",
       {{DeviceStatus(0)}, {DeviceStatus(0)}, {DeviceAck()}, {DeviceAck()}, {cutRead}, {DeviceStatus(0)}},
       [](const SimCounters& c) { return c.cutReplies == 1 && c.readsAnswered == 1; },
       Bytes(s.b.begin(), s.b.begin() + 4)},
      {"silent-after=3",
       {{DeviceStatus(0)}, {DeviceStatus(0)}, {}, {}, {}, {}},
       [](const SimCounters& c) { return c.silencedFrames == 4 && c.acknowledgedWrites == 0; },
       Bytes(4, 0xFF)},
  };
  // A fresh Rig per case, so counters, flash and recorded frames never carry over between cases.
  for (const Case& c : cases) {
    Rig rig(Parse(c.options));
    for (size_t i = 0; i < s.frames.size(); ++i)
      EXPECT_EQ(rig.Send(s.frames[i]), c.answers[i]) << c.options << " #" << i;
    EXPECT_TRUE(c.counted(rig.device.Counters())) << c.options;
    EXPECT_EQ(rig.device.FlashBytes(0x2000, 4), c.at0x2000) << c.options;
    // The device records each frame it receives, even those it leaves unanswered after
    // silent@write:2 or silent-after=3.
    EXPECT_EQ(rig.device.Frames().size(), s.frames.size()) << c.options;  // recorded even when hung
    // The streamed message is evaluated only when the expectation fails, so Violations()[0] is
    // read only when it is not empty.
    EXPECT_TRUE(rig.device.Violations().empty()) << c.options << ": " << rig.device.Violations()[0];
  }
}

// The range 1-6 includes both ends: the first six erases answer with the injected status and leave
// erasesDone at 0; the seventh succeeds and counts.
TEST(DeviceFaultsTest, ErrorsOnTheFirstSixErasesThenSuccess) {
  Rig rig(Parse("fault=error@erase:1-6"));
  rig.Send(EnterFrame());
  for (int i = 0; i < 6; ++i) EXPECT_EQ(rig.One(EraseFrame(0x0, 0x1000)), DeviceStatus(kDeviceStatusInjected)) << i;
  EXPECT_EQ(rig.device.Counters().erasesDone, 0u);
  EXPECT_EQ(rig.One(EraseFrame(0x0, 0x1000)), DeviceStatus(0));
  EXPECT_EQ(rig.device.Counters().erasesDone, 1u);
}

// One device, one cable: a late answer leaves from the device's thread and holds back every
// answer after it, so answers never overtake each other.
TEST(DeviceFaultsTest, LateAnswerHoldsBackTheAnswersAfterIt) {
  // Only the first identity request is delayed, by 20 ms; the Enter behind it is not itself late.
  Rig rig(Parse("fault=late@identity:1,late-ms=20"));
  const auto begin = std::chrono::steady_clock::now();
  // Sent directly rather than through Send, so both frames are in before either answer has left.
  rig.device.OnHostMessage(IdentityRequestFrame().data(), kIdentityRequestLength);
  const Bytes enter = EnterFrame();
  rig.device.OnHostMessage(enter.data(), enter.size());
  ASSERT_TRUE(rig.capture.WaitFor(2));
  ASSERT_TRUE(rig.device.WaitIdle(std::chrono::seconds(10)));
  // The whole exchange took at least the 20 ms delay, so the Enter answer could not have left
  // before it.
  EXPECT_GE(std::chrono::steady_clock::now() - begin, std::chrono::milliseconds(20));
  const std::vector<std::thread::id> threads = rig.capture.Threads();
  const std::vector<Bytes> got = rig.capture.Take();
  ASSERT_EQ(got.size(), 2u);
  // The identity reply expected byte for byte.
  const Bytes identityReply = {0xF0, 0x7E, 0x00, 0x06, 0x02, 0x7D, 0x3A, 0x00,
                               0x05, 0x00, 0x00, 0x01, 0x00, 0x00, 0xF7};
  EXPECT_EQ(got[0], identityReply);
  EXPECT_EQ(got[1], DeviceStatus(0)) << "the answer behind the late one waits for it";
  EXPECT_NE(threads[0], std::this_thread::get_id());
  // The Enter answer also leaves from the device's thread, because it queued behind the late one
  // instead of going out at once.
  EXPECT_NE(threads[1], std::this_thread::get_id());
  EXPECT_EQ(rig.device.Counters().lateReplies, 1u);
  // Nothing is still queued once the device is idle.
  EXPECT_EQ(rig.device.PendingReplies(), 0u);
}

// A reject refuses the frame after the time the device would have spent on it, and leaves the
// flash as it was; an error refuses at once.
TEST(DeviceFaultsTest, RejectRefusesAfterTheProcessingTime) {
  struct Case {
    const char* options;
    bool block;  // else the erase is hit
    // Least time the refusal may take. The write costs write-ms = 40. The erase costs erase-ms per
    // 4 KiB unit: 0x2000 bytes is 2 units, 2 * 30 = 60. link=ideal and latency=0 add no cable
    // time.
    uint32_t minMillis;
  } cases[] = {
      {"fault=reject@write:1,scale=1,write-ms=40,link=ideal,latency=0", true, 40},
      {"fault=reject@erase:1,scale=1,erase-ms=30,link=ideal,latency=0", false, 60},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.options);
    Rig rig(Parse(c.options));
    // Answers that take the device's time leave from its own thread.
    auto answer = [&](const Bytes& frame) {
      rig.device.OnHostMessage(frame.data(), frame.size());
      if (!rig.capture.WaitFor(1)) return Bytes{};
      const std::vector<Bytes> got = rig.capture.Take();
      return got.size() == 1 ? got[0] : Bytes{};
    };
    // Enter does no flash work, so One can take its answer at once.
    EXPECT_EQ(rig.One(EnterFrame()), DeviceStatus(0));
    const auto begin = std::chrono::steady_clock::now();
    if (c.block) {
      EXPECT_EQ(answer(EraseFrame(0x1000, 0x2000)), DeviceStatus(0));
      // Timed from here because the erase before it takes its own 2 * erase-ms, which must not
      // count toward the write's minimum.
      const auto blockBegin = std::chrono::steady_clock::now();
      EXPECT_EQ(answer(WriteFrame(0x1000, Pattern(64, 1))), DeviceStatus(kDeviceStatusRejected));
      EXPECT_GE(std::chrono::steady_clock::now() - blockBegin, std::chrono::milliseconds(c.minMillis));
      EXPECT_EQ(rig.device.FlashBytes(0x1000, 4), Bytes(4, 0xFF)) << "nothing written";
      EXPECT_EQ(rig.device.Counters().acknowledgedWrites, 0u);
    } else {
      // The loaded pattern would be lost to an erase, so finding it intact shows the rejected
      // erase changed nothing.
      const Bytes held = Pattern(16, 3);
      rig.device.LoadFlash(0x1000, held.data(), held.size());
      EXPECT_EQ(answer(EraseFrame(0x1000, 0x2000)), DeviceStatus(kDeviceStatusRejected));
      // Nothing timed runs before the erase, so the time since begin is the erase's alone.
      EXPECT_GE(std::chrono::steady_clock::now() - begin, std::chrono::milliseconds(c.minMillis));
      EXPECT_EQ(rig.device.FlashBytes(0x1000, 16), held) << "nothing erased";
      EXPECT_EQ(rig.device.Counters().erasesDone, 0u);
    }
    EXPECT_EQ(rig.device.Counters().rejectedFrames, 1u);
  }
}

// Probability 1 makes each fault certain. Without scope, drop and errors hit the write but not the
// identity request or the read; scope=identity moves them to the identity request; scope=all hits
// both. corrupt spoils the read even with scope=identity.
TEST(DeviceFaultsTest, RandomFaultsHitOnlyTheirScopeButCorruptHitsEveryRead) {
  struct Case {
    const char* options;
    bool identityAnswered, writeAnswered, readGood;
  } cases[] = {
      {"drop=1", true, false, true},
      {"errors=1", true, false, true},
      {"drop=1,scope=identity", false, true, true},
      {"drop=1,scope=all", false, false, false},
      {"corrupt=1,scope=identity", true, true, false},
  };
  for (const Case& c : cases) {
    Rig rig(Parse(c.options));
    // Flash is loaded first so the read has defined bytes to return.
    rig.device.LoadFlash(0x1000, Pattern(4096).data(), 4096);
    const std::vector<Bytes> identity = rig.Send(IdentityRequestFrame());
    rig.Send(EnterFrame());
    rig.Send(EraseFrame(0x1000, 0x1000));
    const std::vector<Bytes> write = rig.Send(WriteFrame(0x1000, Pattern(8)));
    const std::vector<Bytes> read = rig.Send(ReadFrame(0x1000, 4));
    // Answered means exactly one reply, of the identity reply's length.
    EXPECT_EQ(identity.size() == 1 && identity[0].size() == kIdentityReplyLength, c.identityAnswered) << c.options;
    EXPECT_EQ(write == std::vector<Bytes>{DeviceAck()}, c.writeAnswered) << c.options;
    // Comparing against the flash as it is now makes the check judge only the reply's framing and
    // CRC, not which data landed.
    EXPECT_EQ(read == std::vector<Bytes>{ReadReplyOf(rig.device.FlashBytes(0x1000, 4))}, c.readGood) << c.options;
  }
}

// Enter, one large erase, then 200 writes each followed by a read of its first bytes.
std::vector<Bytes> RandomScript() {
  // One erase of 0x100000 bytes covers all 200 * 64 = 12800 bytes written, so no write lands on
  // unerased flash.
  std::vector<Bytes> frames = {EnterFrame(), EraseFrame(0x0, 0x100000)};
  for (uint32_t i = 0; i < 200; ++i) {
    // Seeding the pattern with i makes each block, and so each read reply, different.
    frames.push_back(WriteFrame(i * 64, Pattern(64, uint8_t(i))));
    frames.push_back(ReadFrame(i * 64, 4));
  }
  return frames;
}

struct RandomRun {
  std::vector<Bytes> sent;
  SimCounters counters;
};

// Sends all 402 frames without waiting for any answer, then waits for the device to go idle.
// SentFrames then holds every frame the device sent, in the order it sent them.
RandomRun RunScript(const std::string& options) {
  Rig rig(Parse(options));
  for (const Bytes& f : RandomScript()) rig.device.OnHostMessage(f.data(), f.size());
  rig.device.WaitIdle(std::chrono::seconds(10));
  return {rig.device.SentFrames(), rig.device.Counters()};
}

TEST(DeviceFaultsTest, TheSameSeedGivesTheSameFaults) {
  // The trailing comma lets a seed be appended. With scope=write+read only the 400 write and read
  // frames draw faults.
  const std::string faults = "drop=0.2,errors=0.2,dup=0.2,corrupt=0.3,scope=write+read,";
  const RandomRun a = RunScript(faults + "seed=7");
  const RandomRun b = RunScript(faults + "seed=7");
  const RandomRun other = RunScript(faults + "seed=8");
  EXPECT_EQ(a.sent, b.sent);
  // A different seed must give a different exchange, otherwise the seed would not be steering the
  // faults.
  EXPECT_NE(a.sent, other.sent);
  // Every kind of fault showed up.
  EXPECT_GT(a.counters.droppedReplies, 0u);
  EXPECT_GT(a.counters.injectedErrors, 0u);
  EXPECT_GT(a.counters.duplicatedReplies, 0u);
  EXPECT_GT(a.counters.corruptedReadReplies, 0u);
  // Fewer than 400 drops: not every write and read lost its reply.
  EXPECT_LT(a.counters.droppedReplies, 400u);

  // Late answers leave from another thread, so compare what happened rather than the order.
  const RandomRun lateA = RunScript("late=0.25,late-ms=0,scope=write+read,seed=3");
  const RandomRun lateB = RunScript("late=0.25,late-ms=0,scope=write+read,seed=3");
  EXPECT_GT(lateA.counters.lateReplies, 0u);
  EXPECT_EQ(lateA.counters.lateReplies, lateB.counters.lateReplies);
  std::vector<Bytes> sortedA = lateA.sent, sortedB = lateB.sent;
  // Sorting compares the two runs as collections of frames, ignoring the order they left in.
  std::sort(sortedA.begin(), sortedA.end());
  std::sort(sortedB.begin(), sortedB.end());
  EXPECT_EQ(sortedA, sortedB);
}

// The drop count stays the same when duplicates are added, which shows each fault kind draws its
// own random numbers rather than sharing one sequence.
TEST(DeviceFaultsTest, EachFaultKindDrawsItsOwnNumbers) {
  // Adding duplicates to a seed's drops leaves the drops where they were.
  const RandomRun dropsOnly = RunScript("drop=0.3,scope=write+read,seed=11");
  const RandomRun dropsAndDups = RunScript("drop=0.3,dup=0.5,scope=write+read,seed=11");
  EXPECT_GT(dropsOnly.counters.droppedReplies, 0u);
  EXPECT_EQ(dropsOnly.counters.droppedReplies, dropsAndDups.counters.droppedReplies);
  EXPECT_GT(dropsAndDups.counters.duplicatedReplies, 0u);
}

// No scale means full speed, so every figure is 0. The usb case sets no erase-ms or write-ms and
// gets 40 per unit and 10; the ideal case sets no latency and gets 500 µs at scale 0.5, so latency
// defaults to 1 ms. scale multiplies times and divides speed: 3125 / 2 = 1562.5 B/s, 1.5 ms * 2 =
// 3000 µs.
TEST(DeviceFaultsTest, TimingModelFigures) {
  struct Case {
    const char* options;
    double bytesPerSecond;
    uint32_t latencyMicros;
    double eraseMillis;  // for a 0x234000-byte region
    double writeMillis;
  } cases[] = {
      {"", 0, 0, 0, 0},  // full speed: nothing waits
      {"scale=1,link=din,latency=1,erase-ms=40,write-ms=10", 3125, 1000, 564 * 40, 10},
      {"scale=1,link=usb,latency=0", 1000000, 0, 564 * 40, 10},
      {"scale=2,link=din,latency=1.5", 1562.5, 3000, 564 * 80, 20},
      {"scale=0.5,link=ideal,erase-ms=10,write-ms=4", 0, 500, 564 * 5, 2},
  };
  for (const Case& c : cases) {
    const SimOptions o = Parse(c.options);
    const LinkTiming t = SimLinkTiming(o);
    EXPECT_DOUBLE_EQ(t.bytesPerSecond, c.bytesPerSecond) << c.options;
    EXPECT_EQ(t.latencyMicros, c.latencyMicros) << c.options;
    // 0x234000 / 0x1000 = 0x234 = 564 units of 4 KiB, each costing erase-ms times scale.
    EXPECT_DOUBLE_EQ(EraseMillis(o, 0x234000), c.eraseMillis) << c.options;
    EXPECT_DOUBLE_EQ(WriteMillis(o), c.writeMillis) << c.options;
  }
  // A partial 4 KiB unit costs a whole one.
  EXPECT_DOUBLE_EQ(EraseMillis(Parse("scale=1,erase-ms=40"), 0x1001), 80);
}

TEST(DeviceFaultsTest, PacedAnswersKeepTheirOrderAndLeaveFromTheDevicesThread) {
  // Paced at 2 ms per erase unit and 1 ms per write, short enough to keep the test quick.
  Rig rig(Parse("scale=1,erase-ms=2,write-ms=1"));
  const Bytes data = Pattern(64);
  const std::vector<Bytes> frames = {EnterFrame(), EraseFrame(0x1000, 0x2000), WriteFrame(0x1000, data),
                                     ReadFrame(0x1000, 4)};
  // Everything is sent before any paced answer has left, so the answers could overtake each other
  // if the device allowed it.
  for (const Bytes& f : frames) rig.device.OnHostMessage(f.data(), f.size());
  ASSERT_TRUE(rig.capture.WaitFor(4));
  ASSERT_TRUE(rig.device.WaitIdle(std::chrono::seconds(10)));
  const std::vector<std::thread::id> threads = rig.capture.Threads();
  EXPECT_EQ(rig.capture.Take(), (std::vector<Bytes>{DeviceStatus(0), DeviceStatus(0), DeviceAck(),
                                                    ReadReplyOf(Bytes(data.begin(), data.begin() + 4))}));
  ASSERT_EQ(threads.size(), 4u);
  // threads[3], the read, is not checked.
  EXPECT_EQ(threads[0], std::this_thread::get_id());  // no flash work: at once
  // The first paced answer moves output to the device's thread; the write's ack behind it follows
  // there.
  EXPECT_NE(threads[1], std::this_thread::get_id());  // the erase takes its time
  EXPECT_NE(threads[2], std::this_thread::get_id());
}

}  // namespace
}  // namespace r9

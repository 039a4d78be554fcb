// The simulated device against scripted host exchanges: every answer byte for byte, and every
// protocol violation that it must notice.
#include "sim/r9_device.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>

#include "firmware/image_set.h"
#include "protocol/codec.h"
#include "sim_test_util.h"

namespace r9 {
namespace {

using namespace simtest;

// A Read reply taken apart the way the host's dispatcher does.
struct ReadReply {
  // Set only after the header, trailer and length checks all pass; when it stays false, data is
  // empty and crcMatches stays false.
  bool wellFormed = false;
  Bytes data;
  // Whether the CRC computed over the unpacked data equals the 32-bit value decoded from the five
  // bytes that follow the packed data.
  bool crcMatches = false;
};

// Accepts only a Read reply with the fixed bytes F0 7D 00 kId 60 04 30 in front and F7 last. The
// minimum of 17 is the 11 bytes up to and including the length, five CRC bytes and F7, with no
// data at all.
ReadReply TakeApart(const Bytes& m) {
  ReadReply r;
  if (m.size() < 17 || m[0] != 0xF0 || m[1] != 0x7D || m[2] != 0x00 || m[3] != kId || m[4] != 0x60 || m[5] != 0x04 ||
      m[6] != 0x30 || m.back() != 0xF7)
    return r;
  // The data length travels as two 7-bit bytes, low byte first: 4 comes as 04 00, and 200 would
  // come as 48 01.
  const size_t d = m[9] + 128 * m[10];
  // For d = 4, p is 5, since the byte-for-byte Read test below expects a 22-byte reply, which is
  // 17 + 5.
  const size_t p = PackedLength(d);
  // An exact size is required, so a truncated reply or one with extra bytes before F7 is not taken
  // apart at all.
  if (m.size() != 17 + p) return r;
  r.data.resize(d);
  Unpack7(r.data.data(), m.data() + 11, p);
  // The CRC sits right after the packed bytes, at 11 + p, and is compared against a CRC computed
  // over the unpacked bytes, not the packed ones.
  r.crcMatches = CrcBlock(r.data.data(), d) == Decode7To32(m.data() + 11 + p);
  // A reply is called well formed even when its CRC mismatches, so a test can tell a broken frame
  // from a bad checksum; the preset-read test relies on that.
  r.wellFormed = true;
  return r;
}

// This is a substring search through every recorded violation; it returns false for an empty list.
bool Mentions(const std::vector<std::string>& violations, const std::string& text) {
  for (const std::string& v : violations)
    if (v.find(text) != std::string::npos) return true;
  return false;
}

// --- Answers ---------------------------------------------------------------------------------

TEST(R9DeviceTest, AnswersTheIdentityRequestWithItsIdentityAndRevision) {
  // Each options string is parsed into a fresh device. The second case's hex digits reappear in
  // the reply: identity 3A000400 as bytes 3A 00 04 00, and revision 31303030 as 31 30 30 30, just
  // before F7.
  struct Case {
    const char* options;
    Bytes reply;
  } cases[] = {
      {"", {0xF0, 0x7E, 0x00, 0x06, 0x02, 0x7D, 0x3A, 0x00, 0x05, 0x00, 0x00, 0x01, 0x00, 0x00, 0xF7}},
      {"identity=3A000400,revision=31303030",
       {0xF0, 0x7E, 0x00, 0x06, 0x02, 0x7D, 0x3A, 0x00, 0x04, 0x00, 0x31, 0x30, 0x30, 0x30, 0xF7}},
  };
  // Each case gets its own Rig, so one case's options cannot carry over into the next.
  for (const Case& c : cases) {
    Rig rig(Parse(c.options));
    EXPECT_EQ(rig.One(IdentityRequestFrame()), c.reply) << c.options;
    EXPECT_TRUE(rig.device.Violations().empty()) << c.options;
  }
}

// A fresh Rig is not yet in the update mode. Even so, the identity request must get exactly one
// frame back, and a read must get a reply whose CRC checks.
TEST(R9DeviceTest, IdentityAndReadRequestsAreValidOutsideTheUpdateMode) {
  Rig rig;
  ASSERT_FALSE(rig.device.InUpdateMode());
  EXPECT_EQ(rig.Send(IdentityRequestFrame()).size(), 1u);
  EXPECT_TRUE(TakeApart(rig.One(ReadFrame(kBootStampAddress, 4))).crcMatches);
  EXPECT_TRUE(rig.device.Violations().empty());
}

// A default Rig accepts Enter-update with status 00 and is then in the update mode. With
// "mode=normal", the device refuses with 0x0B, and that refusal is not counted as a host
// violation.
TEST(R9DeviceTest, EnterUpdateIsAcceptedOnlyWhenStartedInTheUpdateMode) {
  Rig update;
  EXPECT_EQ(update.One(EnterFrame()), DeviceStatus(0x00));
  EXPECT_TRUE(update.device.InUpdateMode());

  Rig normal(Parse("mode=normal"));
  EXPECT_EQ(normal.One(EnterFrame()), DeviceStatus(0x0B));
  EXPECT_FALSE(normal.device.InUpdateMode());
  EXPECT_TRUE(normal.device.Violations().empty());
}

TEST(R9DeviceTest, EraseSetsExactlyTheRegionToFF) {
  Rig rig;
  // The pattern spans three 4 KiB sectors at 0x10000..0x12FFF; only the middle sector,
  // 0x11000..0x11FFF, is erased.
  const Bytes content = Pattern(3 * 4096);
  rig.device.LoadFlash(0x10000, content.data(), content.size());
  // Enter comes first, since an erase outside the update mode is refused (see the
  // outside-the-update-mode test).
  rig.Send(EnterFrame());
  EXPECT_EQ(rig.One(EraseFrame(0x11000, 0x1000)), DeviceStatus(0x00));
  const Bytes after = rig.device.FlashBytes(0x10000, 3 * 4096);
  EXPECT_TRUE(std::equal(after.begin(), after.begin() + 4096, content.begin()));
  EXPECT_TRUE(std::all_of(after.begin() + 4096, after.begin() + 8192, [](uint8_t b) { return b == 0xFF; }));
  EXPECT_TRUE(std::equal(after.begin() + 8192, after.end(), content.begin() + 8192));
  EXPECT_EQ(rig.device.Counters().erasesDone, 1u);
  EXPECT_TRUE(rig.device.Violations().empty());
}

// Every bad region must bring status BadRegion and exactly one violation, and must leave both
// marks in place.
TEST(R9DeviceTest, EraseOfABadRegionGetsAnErrorStatusAndChangesNothing) {
  struct Case {
    uint32_t address, size;
  } cases[] = {
      {0x1800, 0x1000},      // address not on 4 KiB
      {0x1000, 0x800},       // size not on 4 KiB
      {0x1000, 0},           // empty
      {0x3FF000, 0x2000},    // runs past 4 MiB
      {0x400000, 0x1000},    // starts past the end
      {0xFFFFF000, 0x2000},  // wraps around 32 bits
  };
  // A fresh Rig per case keeps the violation count per case at exactly one.
  for (const Case& c : cases) {
    Rig rig;
    const Bytes mark = {0x12, 0x34};
    // The marks sit where a wrongly accepted erase would land. The mark at 0x1000 is in the first
    // three cases' regions. The mark at 0x3FF000 is where the region that runs past 4 MiB begins.
    // For the wrapping case, 0xFFFFF000 + 0x2000 in 32 bits comes to 0x1000.
    rig.device.LoadFlash(0x1000, mark.data(), 2);
    rig.device.LoadFlash(0x3FF000, mark.data(), 2);
    rig.Send(EnterFrame());
    EXPECT_EQ(rig.One(EraseFrame(c.address, c.size)), DeviceStatus(kDeviceStatusBadRegion)) << c.address;
    EXPECT_EQ(rig.device.FlashBytes(0x1000, 2), mark);
    EXPECT_EQ(rig.device.FlashBytes(0x3FF000, 2), mark);
    EXPECT_EQ(rig.device.Violations().size(), 1u) << c.address;
  }
}

TEST(R9DeviceTest, WriteBlockIntoErasedFlashIsAcknowledgedAndStored) {
  // The sizes run from one byte to 16383: small counts that leave the last packed group short or
  // just full, a whole 4 KiB block, and 16383.
  for (size_t n : {size_t(1), size_t(6), size_t(7), size_t(8), size_t(4096), size_t(16383)}) {
    Rig rig;
    rig.Send(EnterFrame());
    // The erased region is 0x66000..0x6AFFF. The largest block, 16383 bytes at 0x66003, ends at
    // 0x6A001, so the byte after it is still inside the region.
    rig.Send(EraseFrame(0x66000, 0x5000));
    // The pattern is seeded with n, so each size writes different data.
    const Bytes data = Pattern(n, uint8_t(n));
    EXPECT_EQ(rig.One(WriteFrame(0x66000 + 3, data)), DeviceAck()) << n;
    EXPECT_EQ(rig.device.FlashBytes(0x66000 + 3, uint32_t(n)), data) << n;
    // The byte right after the block must still be FF, which proves the write stored no more than
    // n bytes.
    EXPECT_EQ(rig.device.FlashBytes(0x66000 + 3 + uint32_t(n), 1), Bytes{0xFF}) << n;
    EXPECT_EQ(rig.device.Counters().acknowledgedWrites, 1u);
    // gtest evaluates the streamed message only on failure, so Violations()[0] is read only when
    // the list is not empty.
    EXPECT_TRUE(rig.device.Violations().empty()) << n << ": " << rig.device.Violations()[0];
  }
}

TEST(R9DeviceTest, ReadRequestGetsThePackedBytesAndTheirCrc) {
  Rig rig;
  const Bytes stamp = {'1', '.', '1', '0'};
  rig.device.LoadFlash(kSystemStampAddress, stamp.data(), 4);
  const Bytes reply = rig.One(ReadFrame(kSystemStampAddress, 4));
  // F0 7D 00 3A 60 04 30 00 00, d = 4, one group of four, the CRC, F7.
  ASSERT_EQ(reply.size(), 22u);
  // The nine header bytes are followed by the length 04 00, a high-bit byte of 00 (none of the
  // ASCII bytes has bit 7 set), and then the four data bytes unchanged.
  EXPECT_EQ(Bytes(reply.begin(), reply.begin() + 16),
            (Bytes{0xF0, 0x7D, 0x00, 0x3A, 0x60, 0x04, 0x30, 0x00, 0x00, 0x04, 0x00, 0x00, '1', '.', '1', '0'}));
  // The 32-bit CRC goes out as five 7-bit bytes, which is why the reply carries five bytes between
  // the data and F7.
  uint8_t crc[5];
  Encode32To7(CrcBlock(stamp.data(), 4), crc);
  EXPECT_EQ(Bytes(reply.begin() + 16, reply.begin() + 21), Bytes(crc, crc + 5));
  EXPECT_EQ(reply.back(), 0xF7);

  // Longer reads cross packed groups; bytes with bit 7 set travel in the high-bit byte.
  const Bytes data = Pattern(13, 0x80);
  // Thirteen bytes are more than the four above and cross group boundaries. Seeded at 0x80, the
  // pattern gives bytes that carry bit 7, so the round trip through TakeApart has to restore those
  // bits.
  rig.device.LoadFlash(0x200000, data.data(), data.size());
  const ReadReply r = TakeApart(rig.One(ReadFrame(0x200000, 13)));
  EXPECT_TRUE(r.wellFormed);
  EXPECT_TRUE(r.crcMatches);
  EXPECT_EQ(r.data, data);
}

TEST(R9DeviceTest, StampPresetsAreWhatTheStampAddressesRead) {
  uint8_t carriedBoot[4], carriedSystem[4], carriedPreset[4], carriedSubMcu[4];
  // LoadImageBytes returns 0 on success. The bytes it reads are what the "same" presets must put
  // at each stamp address.
  ASSERT_EQ(LoadImageBytes(kImageBoot, 307196, 4, carriedBoot), 0);
  ASSERT_EQ(LoadImageBytes(kImageSystem, 4064, 4, carriedSystem), 0);
  ASSERT_EQ(LoadImageBytes(kImagePreset, 110588, 4, carriedPreset), 0);
  ASSERT_EQ(LoadImageBytes(kImageSubMcu, 20448, 4, carriedSubMcu), 0);
  const Bytes erased = {0xFF, 0xFF, 0xFF, 0xFF};
  struct Case {
    const char* options;
    uint32_t address;
    Bytes expected;
  } cases[] = {
      {"", kBootStampAddress, erased},
      {"", kSystemStampAddress, erased},
      {"boot=same", kBootStampAddress, Bytes(carriedBoot, carriedBoot + 4)},
      {"boot=old", kBootStampAddress, Bytes{'0', '.', '9', '9'}},
      {"boot=erased", kBootStampAddress, erased},
      {"system=same", kSystemStampAddress, Bytes(carriedSystem, carriedSystem + 4)},
      {"system=old", kSystemStampAddress, Bytes{'1', '.', '0', '9'}},
      {"preset=same", kPresetStampAddress, Bytes(carriedPreset, carriedPreset + 4)},
      {"submcu=same", kSubMcuStampAddress, Bytes(carriedSubMcu, carriedSubMcu + 4)},
      {"submcu=old", kSubMcuStampAddress, Bytes{'1', '.', '0', '1'}},
  };
  // Default options leave every stamp erased. "same" copies the image's stamp, "old" puts in a
  // fixed older string, and "erased" gives FF bytes.
  for (const Case& c : cases) {
    Rig rig(Parse(c.options));
    const ReadReply r = TakeApart(rig.One(ReadFrame(c.address, 4)));
    // No case fails a preset read, so every reply's CRC has to match whatever the bytes are.
    EXPECT_TRUE(r.crcMatches) << c.options;
    EXPECT_EQ(r.data, c.expected) << c.options << " at " << c.address;
  }
}

// A failing preset read shows up only as a bad CRC in an otherwise well-formed reply. It is not
// reported as a violation, since the host did nothing wrong.
TEST(R9DeviceTest, PresetReadFailuresCorruptOnlyThePresetStampCrc) {
  struct Case {
    const char* options;
    bool firstGood, secondGood;
  } cases[] = {
      {"preset-read=ok", true, true},
      {"preset-read=fail", false, false},
      {"preset-read=fail-once", false, true},
  };
  for (const Case& c : cases) {
    // "preset=same" gives the preset stamp real content; the system stamp read before it must stay
    // good in every case, which ties the failure to the preset address.
    Rig rig(Parse(std::string("preset=same,") + c.options));
    EXPECT_TRUE(TakeApart(rig.One(ReadFrame(kSystemStampAddress, 4))).crcMatches) << c.options;
    const ReadReply first = TakeApart(rig.One(ReadFrame(kPresetStampAddress, 4)));
    const ReadReply second = TakeApart(rig.One(ReadFrame(kPresetStampAddress, 4)));
    EXPECT_TRUE(first.wellFormed && second.wellFormed) << c.options;
    // "fail-once" spoils only the first preset read; "fail" spoils both.
    EXPECT_EQ(first.crcMatches, c.firstGood) << c.options;
    EXPECT_EQ(second.crcMatches, c.secondGood) << c.options;
    EXPECT_TRUE(rig.device.Violations().empty()) << c.options;
  }
}

TEST(R9DeviceTest, FinishUpdateLeavesTheUpdateModeLikeAReboot) {
  Rig rig;
  rig.Send(EnterFrame());
  // The erase is made in the session that Finish ends.
  rig.Send(EraseFrame(0x0, 0x1000));
  EXPECT_EQ(rig.One(FinishFrame()), DeviceStatus(0x00));
  EXPECT_FALSE(rig.device.InUpdateMode());
  // Finish counts as a reboot, and after it the device accepts Enter again with status 00.
  EXPECT_EQ(rig.device.Counters().reboots, 1u);
  EXPECT_TRUE(rig.device.Violations().empty());

  // A new session needs a new Enter-update, and its own erases.
  EXPECT_EQ(rig.One(EnterFrame()), DeviceStatus(0x00));
  // The bytes at 0 are still FF from the earlier session's erase, so the write is stored and
  // acknowledged, but it is reported because erased regions count only within their own session.
  EXPECT_EQ(rig.One(WriteFrame(0x0, Pattern(16))), DeviceAck());
  EXPECT_TRUE(Mentions(rig.device.Violations(), "outside the regions erased"));
}

TEST(R9DeviceTest, ResentBlockOverTheSameDataIsAcknowledgedWithoutAViolation) {
  Rig rig;
  rig.Send(EnterFrame());
  // This erases 0x4B000..0x65FFF, so the 4 KiB block at 0x4B000 lies well inside it.
  rig.Send(EraseFrame(0x4B000, 0x1B000));
  const Bytes block = WriteFrame(0x4B000, Pattern(4096));
  EXPECT_EQ(rig.One(block), DeviceAck());
  EXPECT_EQ(rig.One(block), DeviceAck());
  // The second send puts identical data over already written bytes. That counts as an identical
  // rewrite, is acknowledged again, and is not refused as unerased.
  EXPECT_EQ(rig.device.Counters().identicalRewrites, 1u);
  EXPECT_EQ(rig.device.Counters().acknowledgedWrites, 2u);
  EXPECT_TRUE(rig.device.Violations().empty());
}

TEST(R9DeviceTest, CountsFramesByKind) {
  Rig rig;
  rig.Send(IdentityRequestFrame());
  rig.Send(EnterFrame());
  rig.Send(EraseFrame(0x1000, 0x2000));
  rig.Send(WriteFrame(0x1000, Pattern(100)));
  rig.Send(WriteFrame(0x2000, Pattern(100)));
  rig.Send(ReadFrame(0x1000, 4));
  rig.Send(FinishFrame());
  const SimCounters c = rig.device.Counters();
  // All seven frames are counted, and each gets exactly one frame back, since framesSent is also
  // 7.
  EXPECT_EQ(c.framesReceived, 7u);
  EXPECT_EQ(c.Of(HostFrameKind::kIdentityRequest), 1u);
  EXPECT_EQ(c.Of(HostFrameKind::kEnterUpdate), 1u);
  EXPECT_EQ(c.Of(HostFrameKind::kErase), 1u);
  EXPECT_EQ(c.Of(HostFrameKind::kWriteBlock), 2u);
  EXPECT_EQ(c.Of(HostFrameKind::kReadRequest), 1u);
  EXPECT_EQ(c.Of(HostFrameKind::kFinishUpdate), 1u);
  EXPECT_EQ(c.framesSent, 7u);
  const std::vector<ReceivedFrame> frames = rig.device.Frames();
  ASSERT_EQ(frames.size(), 7u);
  // The fourth recorded frame has index 4, so frame indices start at 1, which matches the "host
  // frame 3" wording in the malformed-frame test.
  EXPECT_EQ(frames[3].index, 4u);
  EXPECT_EQ(frames[3].kind, HostFrameKind::kWriteBlock);
  EXPECT_EQ(frames[3].bytes, WriteFrame(0x1000, Pattern(100)));
  EXPECT_TRUE(rig.device.Violations().empty());
}

TEST(R9DeviceTest, TheWholePlanLeavesTheImagesInFlashWithoutAViolation) {
  // Both stamps start out old, so the final read can show that the plan's writes replaced the boot
  // preset.
  Rig rig(Parse("boot=old,system=old"));
  ASSERT_EQ(rig.One(IdentityRequestFrame()).size(), kIdentityReplyLength);
  ASSERT_EQ(rig.One(EnterFrame()), DeviceStatus(0));
  for (const UpdateStep& step : UpdatePlan) {
    // An erase step is sent as it stands and must get status 00; every other step writes an image.
    if (step.kind == kStepErase) {
      ASSERT_EQ(rig.One(EraseFrame(step.address, step.size)), DeviceStatus(0)) << step.address;
      continue;
    }
    FirmwareImage image;
    ASSERT_TRUE(FindFirmwareImage(step.resourceId, &image));
    // A step size of zero means the whole image.
    const uint32_t size = step.size ? step.size : image.size;
    for (uint32_t offset = 0; offset < size; offset += 4096) {
      // Blocks are at most 4096 bytes, and the last one is whatever is left: an image of 10000
      // bytes would go out as 4096, 4096 and 1808.
      const Bytes block(image.data + offset, image.data + std::min<uint32_t>(size, offset + 4096));
      ASSERT_EQ(rig.One(WriteFrame(step.address + offset, block)), DeviceAck()) << step.resourceId << "+" << offset;
    }
  }
  ASSERT_EQ(rig.One(FinishFrame()), DeviceStatus(0));
  // The streamed Violations()[0] is evaluated only if the list is not empty, as gtest builds the
  // message only on failure.
  EXPECT_TRUE(rig.device.Violations().empty()) << rig.device.Violations()[0];
  // 929 is the total number of 4 KiB-or-shorter blocks over every write step of the plan, each
  // acknowledged once.
  EXPECT_EQ(rig.device.Counters().acknowledgedWrites, 929u);

  for (const FirmwareImageInfo& info : kFirmwareImages) {
    FirmwareImage image;
    ASSERT_TRUE(FindFirmwareImage(info.id, &image));
    // Each listed image must sit byte for byte at its flash address after Finish.
    EXPECT_EQ(rig.device.FlashBytes(info.flashAddress, image.size), Bytes(image.data, image.data + image.size))
        << info.id;
  }
  // Image 129 is shorter than its region: the rest stays erased.
  EXPECT_EQ(rig.device.FlashBytes(0x66000 + 1050164, 4), Bytes(4, 0xFF));
  uint8_t carried[4];
  ASSERT_EQ(LoadImageBytes(kImageBoot, 307196, 4, carried), 0);
  // The boot stamp now reads the image's own bytes instead of the "old" preset.
  EXPECT_EQ(TakeApart(rig.One(ReadFrame(kBootStampAddress, 4))).data, Bytes(carried, carried + 4));
}

// --- Violations ------------------------------------------------------------------------------

Bytes WithByte(Bytes b, size_t at, uint8_t value) {
  // The frame is taken by value and changed in the copy; at() throws if the offset lies past the
  // end.
  b.at(at) = value;
  return b;
}
Bytes Without(Bytes b, size_t at) {
  // This shortens the copy by one byte at the given offset.
  b.erase(b.begin() + at);
  return b;
}
Bytes With(Bytes b, uint8_t extra) {
  // The extra byte goes in just before the last byte, so a frame's closing F7 stays last while the
  // frame grows by one.
  b.insert(b.end() - 1, extra);
  return b;
}

TEST(R9DeviceTest, ReportsEachMalformedFrame) {
  // A block whose last group is short: its high-bit byte may only use the bits of present bytes.
  Bytes badPacking = WriteFrame(0x1000, Bytes{0x01, 0x02, 0x03});
  // Setting this bit makes the high-bit byte claim a bit for a byte that the three-byte block does
  // not carry.
  badPacking[12] |= 0x01;
  Bytes badCrc = WriteFrame(0x1000, Pattern(64));
  // Flipping a bit in the second-to-last byte changes the CRC trailer but not the data, so only
  // the CRC check can catch it.
  badCrc[badCrc.size() - 2] ^= 0x01;
  Bytes badCount = WriteFrame(0x1000, Pattern(64));
  // The count now says 65 while 64 bytes are carried.
  badCount[10] = 65;
  Bytes readWrongSelector = WithByte(ReadFrame(0x0, 4), 5, 0x31);
  // An empty answers list means the device must send nothing back. Some faults are still acted on:
  // a wrong header byte 2 still enters with 00, and a wrong identity device ID still gets the
  // identity reply.
  struct Case {
    const char* what;
    Bytes frame;
    std::string violation;
    std::vector<Bytes> answers;
  } cases[] = {
      {"no F7", WithByte(EnterFrame(), 5, 0x00), "does not end with F7", {DeviceStatus(kDeviceStatusBadFrame)}},
      {"high byte",
       WithByte(EraseFrame(0x1000, 0x1000), 7, 0x81),
       "has byte 81 at offset 7",
       {DeviceStatus(kDeviceStatusBadFrame)}},
      {"long Enter",
       With(EnterFrame(), 0x00),
       "enter frame is 7 bytes, expected 6",
       {DeviceStatus(kDeviceStatusBadFrame)}},
      {"short Erase",
       Without(EraseFrame(0x1000, 0x1000), 14),
       "erase frame is 15 bytes, expected 16",
       {DeviceStatus(kDeviceStatusBadFrame)}},
      {"long Identity Request", With(IdentityRequestFrame(), 0x00), "identity frame is 7 bytes", {}},
      {"header byte 2", WithByte(EnterFrame(), 2, 0x01), "has 01 at offset 2, expected 00", {DeviceStatus(0x00)}},
      {"identity device ID",
       WithByte(IdentityRequestFrame(), 2, 0x10),
       "device ID 10",
       {{0xF0, 0x7E, 0x00, 0x06, 0x02, 0x7D, 0x3A, 0x00, 0x05, 0x00, 0x00, 0x01, 0x00, 0x00, 0xF7}}},
      {"not SysEx", Bytes{0x90, 0x40, 0x7F}, "not a SysEx message", {}},
      {"other maker", Bytes{0xF0, 0x41, 0x10, 0x42, 0x12, 0xF7}, "unexpected frame starting F0 41", {}},
      {"unknown universal", Bytes{0xF0, 0x7E, 0x00, 0x09, 0x01, 0xF7}, "unexpected frame", {}},
      {"host sub-command 05",
       Bytes{0xF0, 0x7D, 0x00, kId, 0x05, 0xF7},
       "sub-command 05 is never sent",
       {DeviceStatus(0x01)}},
      {"write packing", badPacking, "high bits of missing bytes", {DeviceStatus(kDeviceStatusBadFrame)}},
      {"write CRC", badCrc, "does not match the data", {DeviceStatus(kDeviceStatusBadCrc)}},
      {"write count", badCount, "write frame of 65 data bytes", {DeviceStatus(kDeviceStatusBadFrame)}},
      {"write header only",
       Bytes{0xF0, 0x7D, 0x00, kId, 0x02, 0x00, 0xF7},
       "too short",
       {DeviceStatus(kDeviceStatusBadFrame)}},
      {"read selector", readWrongSelector, "selector 31", {DeviceStatus(kDeviceStatusBadFrame)}},
      {"read too long", ReadFrame(0x0, 16384), "larger than a reply", {DeviceStatus(kDeviceStatusBadRegion)}},
      {"read past the end", ReadFrame(0x3FFFFE, 4), "outside the flash", {DeviceStatus(kDeviceStatusBadRegion)}},
  };
  // Enter and one erase come first in every case, so the faulty frame is always host frame 3.
  // Afterwards 0x1000 must still be erased, which proves that no rejected write landed.
  for (const Case& c : cases) {
    Rig rig;
    rig.Send(EnterFrame());
    rig.Send(EraseFrame(0x1000, 0x1000));
    ASSERT_TRUE(rig.device.Violations().empty());
    // Send returns every frame the device sent in reply, in order.
    EXPECT_EQ(rig.Send(c.frame), c.answers) << c.what;
    const std::vector<std::string> v = rig.device.Violations();
    ASSERT_EQ(v.size(), 1u) << c.what;
    EXPECT_NE(v[0].find(c.violation), std::string::npos) << c.what << " gave: " << v[0];
    EXPECT_NE(v[0].find("host frame 3"), std::string::npos) << v[0];
    EXPECT_EQ(rig.device.FlashBytes(0x1000, 4), Bytes(4, 0xFF)) << c.what;
  }
}

TEST(R9DeviceTest, ReportsAWrongDeviceIdInEveryMakerFrame) {
  // The identity request goes first in each run below, so 00 counts as wrong there.
  const uint8_t wrong = 0x00;  // what a host sends before it has identified the device
  struct Case {
    const char* what;
    Bytes frame;
  } cases[] = {
      {"enter", EnterFrame(wrong)},
      {"erase", EraseFrame(0x1000, 0x1000, wrong)},
      {"write", WriteFrame(0x1000, Pattern(8), wrong)},
      {"read", ReadFrame(0x0, 4, wrong)},
      {"finish", FinishFrame(wrong)},
  };
  for (const Case& c : cases) {
    Rig rig;
    rig.Send(IdentityRequestFrame());
    rig.Send(EnterFrame());
    rig.Send(EraseFrame(0x1000, 0x1000));
    // Only the violation is checked here, not whether or how the device answered.
    rig.Send(c.frame);
    const std::vector<std::string> v = rig.device.Violations();
    // Exactly one violation per frame: the identity request, Enter and the erase before it must
    // raise none.
    ASSERT_EQ(v.size(), 1u) << c.what;
    EXPECT_NE(v[0].find("DeviceId 00, expected 3A"), std::string::npos) << v[0];
  }
}

TEST(R9DeviceTest, ReportsWritesIntoUnerasedFlashAndOutsideErasedRegions) {
  Rig rig;
  rig.Send(EnterFrame());
  rig.Send(EraseFrame(0x4B000, 0x1000));
  // Frames so far: Enter is 1, Erase is 2 and this write is 3; the violations below count on from
  // there.
  ASSERT_EQ(rig.One(WriteFrame(0x4B000, Pattern(4096, 1))), DeviceAck());

  // Different data over written bytes: refused, nothing changes.
  EXPECT_EQ(rig.One(WriteFrame(0x4B000, Pattern(4096, 2))), DeviceStatus(kDeviceStatusNotErased));
  // The refused block must not have changed any byte of the first block.
  EXPECT_EQ(rig.device.FlashBytes(0x4B000, 4096), Pattern(4096, 1));
  // Erased-looking flash that this session never erased: written, but the host broke the rule.
  EXPECT_EQ(rig.One(WriteFrame(0x4C000, Pattern(16))), DeviceAck());
  // A block that starts inside an erased region and runs out of it.
  rig.Send(EraseFrame(0x50000, 0x1000));
  // The region erased is 0x50000..0x50FFF. A block of 0x200 bytes at 0x50F00 ends at 0x510FF, and
  // the message gives that inclusive end.
  EXPECT_EQ(rig.One(WriteFrame(0x50F00, Pattern(0x200))), DeviceAck());

  const std::vector<std::string> v = rig.device.Violations();
  // There are exactly three violations: the refused rewrite (frame 4), the write at 0x4C000 (frame
  // 5) and the overrunning block (frame 7).
  ASSERT_EQ(v.size(), 3u);
  EXPECT_NE(v[0].find("host frame 4: write into unerased flash at 0x04B000..0x04BFFF"), std::string::npos) << v[0];
  EXPECT_NE(v[1].find("host frame 5: write at 0x04C000..0x04C00F outside the regions erased"), std::string::npos)
      << v[1];
  EXPECT_NE(v[2].find("host frame 7: write at 0x050F00..0x0510FF outside"), std::string::npos) << v[2];
}

TEST(R9DeviceTest, AdjacentErasesMakeOneRegionForWrites) {
  Rig rig;
  rig.Send(EnterFrame());
  rig.Send(EraseFrame(0x2000, 0x1000));
  // The second erase lies below the first, so the two regions must merge whatever the order of the
  // erases.
  rig.Send(EraseFrame(0x1000, 0x1000));
  // The block 0x1800..0x27FF crosses the 0x2000 boundary between the two erases.
  EXPECT_EQ(rig.One(WriteFrame(0x1800, Pattern(0x1000))), DeviceAck());
  EXPECT_TRUE(rig.device.Violations().empty());
}

TEST(R9DeviceTest, ReportsEraseWriteAndFinishOutsideTheUpdateMode) {
  struct Case {
    const char* what;
    std::vector<Bytes> before;
    Bytes frame;
    std::string violation;
  } cases[] = {
      {"erase before Enter", {}, EraseFrame(0x1000, 0x1000), "Erase frame outside the update mode"},
      {"write before Enter", {}, WriteFrame(0x1000, Pattern(8)), "Write-block frame outside the update mode"},
      {"finish before Enter", {}, FinishFrame(), "Finish-update frame outside the update mode"},
      {"erase after Finish", {EnterFrame(), FinishFrame()}, EraseFrame(0x1000, 0x1000), "Erase frame outside"},
      {"write after Finish",
       {EnterFrame(), EraseFrame(0x1000, 0x1000), FinishFrame()},
       WriteFrame(0x1000, Pattern(8)),
       "Write-block frame outside"},
  };
  // Each frame is refused with 0x0B, the same status a normal-mode device gives Enter, and brings
  // exactly one violation. The erase made before Finish in the last case does not make the later
  // write valid.
  for (const Case& c : cases) {
    Rig rig;
    for (const Bytes& f : c.before) rig.Send(f);
    EXPECT_EQ(rig.One(c.frame), DeviceStatus(0x0B)) << c.what;
    const std::vector<std::string> v = rig.device.Violations();
    ASSERT_EQ(v.size(), 1u) << c.what;
    EXPECT_NE(v[0].find(c.violation), std::string::npos) << v[0];
    // FF at 0x1000 shows that neither a refused erase nor a refused write touched the flash.
    EXPECT_EQ(rig.device.FlashBytes(0x1000, 8), Bytes(8, 0xFF)) << c.what;
  }
}

// --- The device's own requests ---------------------------------------------------------------

TEST(R9DeviceTest, SendsItsOwnRequestsAndRecordsTheHostsAnswers) {
  // The requests cover the identity request, maker sub-commands 01, 03, 04 and 05, an unknown 33
  // and a raw universal frame. The answers show what the device expects: Status 00 for 01, 04 and
  // 05; Status 01 for 33 and 06 03; a host identity reply for the identity request; and nothing
  // for 03.
  struct Case {
    const char* what;
    std::function<void(R9Device&)> send;
    Bytes request;
    Bytes answer;  // empty: the host is not to answer
  } cases[] = {
      {"identity",
       [](R9Device& d) { d.SendIdentityRequest(); },
       {0xF0, 0x7E, 0x00, 0x06, 0x01, 0xF7},
       HostIdentityReplyFrame()},
      {"01", [](R9Device& d) { d.SendMakerRequest(0x01); }, {0xF0, 0x7D, 0x00, kId, 0x01, 0xF7}, StatusFrame(0)},
      {"03", [](R9Device& d) { d.SendMakerRequest(0x03); }, {0xF0, 0x7D, 0x00, kId, 0x03, 0xF7}, {}},
      {"04", [](R9Device& d) { d.SendMakerRequest(0x04); }, {0xF0, 0x7D, 0x00, kId, 0x04, 0xF7}, StatusFrame(0)},
      {"05", [](R9Device& d) { d.SendMakerRequest(0x05); }, {0xF0, 0x7D, 0x00, kId, 0x05, 0xF7}, StatusFrame(0)},
      {"unknown 33",
       [](R9Device& d) { d.SendMakerRequest(0x33); },
       {0xF0, 0x7D, 0x00, kId, 0x33, 0xF7},
       StatusFrame(1)},
      {"universal 06 03",
       [](R9Device& d) {
         const uint8_t f[] = {0xF0, 0x7E, 0x00, 0x06, 0x03, 0xF7};
         d.SendDeviceFrame(f, sizeof f);
       },
       {0xF0, 0x7E, 0x00, 0x06, 0x03, 0xF7},
       StatusFrame(1)},
  };
  for (const Case& c : cases) {
    Rig rig;
    // Identifying first puts the device in the state in which a session's answers come.
    rig.Send(IdentityRequestFrame());
    c.send(rig.device);
    // The capture must hold just the request, which means Send already took the identity reply
    // away.
    EXPECT_EQ(rig.capture.Take(), std::vector<Bytes>{c.request}) << c.what;
    if (!c.answer.empty()) {
      // A host answer must not make the device send anything back.
      EXPECT_TRUE(rig.Send(c.answer).empty()) << c.what;
    }
    const std::vector<DeviceRequestRecord> records = rig.device.DeviceRequests();
    // Exactly one record is kept even for 03, whose answer stays empty.
    ASSERT_EQ(records.size(), 1u) << c.what;
    EXPECT_EQ(records[0].request, c.request) << c.what;
    EXPECT_EQ(records[0].answer, c.answer) << c.what;
    EXPECT_TRUE(rig.device.Violations().empty()) << c.what << ": " << rig.device.Violations()[0];
  }
}

TEST(R9DeviceTest, ReportsWrongAndUnsolicitedHostAnswers) {
  struct Case {
    const char* what;
    int request;  // maker sub-command, -1 identity request, -2 none
    Bytes answer;
    std::string violation;
  } cases[] = {
      {"status 01 to 05", 0x05, StatusFrame(1), "device request 05 answered with Status 01, expected Status 00"},
      {"status 00 to unknown", 0x33, StatusFrame(0), "answered with Status 00, expected Status 01"},
      {"status to identity", -1, StatusFrame(0), "expected a Host Identity Reply"},
      {"identity reply to 01", 0x01, HostIdentityReplyFrame(), "answered with a Host Identity Reply"},
      {"answer to 03", 0x03, StatusFrame(0), "unsolicited status frame"},
      {"answer to nothing", -2, StatusFrame(0), "unsolicited status frame"},
      {"identity reply to nothing", -2, HostIdentityReplyFrame(), "unsolicited host-identity frame"},
  };
  // Each case either answers the wrong way or answers where nothing is pending. An answer to 03
  // counts as unsolicited, like one with no request at all.
  for (const Case& c : cases) {
    Rig rig;
    rig.Send(IdentityRequestFrame());
    if (c.request == -1) rig.device.SendIdentityRequest();
    if (c.request >= 0) rig.device.SendMakerRequest(uint8_t(c.request));
    // The request is thrown away, so that Send returns only the device's reaction to the answer.
    rig.capture.Take();
    EXPECT_TRUE(rig.Send(c.answer).empty()) << c.what;
    const std::vector<std::string> v = rig.device.Violations();
    ASSERT_EQ(v.size(), 1u) << c.what;
    EXPECT_NE(v[0].find(c.violation), std::string::npos) << c.what << " gave: " << v[0];
  }
}

TEST(R9DeviceTest, AcceptsDeviceId00InAnswersOnlyBeforeItWasIdentified) {
  Rig early;
  // No identity request has come yet, so an answer carrying DeviceId 00 is accepted.
  early.device.SendMakerRequest(0x05);
  early.Send(StatusFrame(0, 0x00));
  EXPECT_TRUE(early.device.Violations().empty());

  Rig late;
  late.Send(IdentityRequestFrame());
  late.device.SendMakerRequest(0x05);
  late.Send(StatusFrame(0, 0x00));
  // Once identified, the same answer is reported for its DeviceId.
  EXPECT_TRUE(Mentions(late.device.Violations(), "DeviceId 00, expected 3A"));
}

TEST(R9DeviceTest, MatchesAnswersToRequestsOldestFirst) {
  Rig rig;
  // Two requests wait at once: 01 expects Status 00, and 33 expects Status 01.
  rig.device.SendMakerRequest(0x01);
  rig.device.SendMakerRequest(0x33);
  rig.Send(StatusFrame(0, 0x00));
  rig.Send(StatusFrame(1, 0x00));
  const std::vector<DeviceRequestRecord> r = rig.device.DeviceRequests();
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[0].answer, StatusFrame(0, 0x00));
  // Answers are paired with requests in sending order; the opposite pairing would give each
  // request the wrong status and raise violations.
  EXPECT_EQ(r[1].answer, StatusFrame(1, 0x00));
  EXPECT_TRUE(rig.device.Violations().empty());
}

}  // namespace
}  // namespace r9

namespace r9 {
namespace {

// A device given a flash file lives through several runs: what one writes, the next reads.
TEST(R9DeviceFlashFile, KeepsTheFlashAcrossDevices) {
  // The process ID keeps the name apart from other runs. Removing any leftover file makes sure the
  // first device starts with no file, and so from its presets.
  const std::string path = ::testing::TempDir() + "r9-flash-" + std::to_string(::getpid()) + ".bin";
  std::remove(path.c_str());
  SimOptions options;
  options.flashFile = path;
  options.boot = StampPreset::kOld;
  const uint8_t marker[4] = {'M', 'A', 'R', 'K'};
  {
    // Each device lives in its own scope. The second device sees the marker, so the flash had
    // reached the file by the time the first device was gone.
    R9Device first(options);
    EXPECT_EQ(first.FlashBytes(0x4AFFC, 4), (std::vector<uint8_t>{'0', '.', '9', '9'})) << "no file yet: presets";
    first.LoadFlash(0x100000, marker, 4);
  }
  // The second device asks for an erased boot stamp, but its file already holds the old one.
  options.boot = StampPreset::kErased;
  {
    R9Device second(options);
    EXPECT_EQ(second.FlashBytes(0x100000, 4), std::vector<uint8_t>(marker, marker + 4));
    EXPECT_EQ(second.FlashBytes(0x4AFFC, 4), (std::vector<uint8_t>{'0', '.', '9', '9'})) << "the file wins";
  }
  // A file of another size is no flash image: the device starts from its presets.
  { std::ofstream(path, std::ios::binary | std::ios::trunc) << "short"; }
  std::vector<uint8_t> flash;
  // The five-byte file is refused because its size is not the flash size.
  EXPECT_FALSE(R9Device::LoadFlashFile(path, &flash));
  std::remove(path.c_str());
}

#ifndef _WIN32
// The flash is saved through a new file of its own beside the flash file: a file of the user's
// whose name such a file could have had is left as it was, a file loaded as the flash keeps its
// mode, and a symbolic link is followed (its target gets the flash) instead of being replaced.
TEST(R9DeviceFlashFile, SavesIntoTheFileItLoadedAndLeavesTheUsersFilesAlone) {
  namespace fs = std::filesystem;
  // The group-read bit makes the mode one that a file newly written with default permissions would
  // be unlikely to match, so a replaced file would show.
  const fs::perms mode = fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read;
  // One pass names the image file directly, and the other names a symbolic link to it.
  for (const bool viaLink : {false, true}) {
    SCOPED_TRACE(viaLink ? "flash= a link to the file" : "flash= the file");
    // Each pass gets a folder of its own; create_directory must return true, meaning it made the
    // folder just now.
    const fs::path folder = fs::path(::testing::TempDir()) / ("r9-flash-" + std::to_string(::getpid()));
    fs::remove_all(folder);
    ASSERT_TRUE(fs::create_directory(folder));
    // The destructor removes the folder even when an ASSERT leaves the loop body early.
    struct RemoveAll {
      fs::path folder;
      ~RemoveAll() { fs::remove_all(folder); }
    } removeAll{folder};
    const fs::path image = folder / "flash.bin", link = folder / "link.bin";
    { std::ofstream(image, std::ios::binary) << std::string(kDeviceFlashSize, '\xFF'); }
    fs::permissions(image, mode);
    // The link's target is relative, so it resolves inside the folder.
    fs::create_symlink("flash.bin", link);
    // There is one user file per possible name, one beside the image and one beside the link, so
    // whichever path the device works from, a user file already has the new-file name.
    const std::vector<fs::path> mine = {folder / "flash.bin.r9sim-new", folder / "link.bin.r9sim-new"};
    for (const fs::path& file : mine) std::ofstream(file) << "mine\n";

    const std::string given = (viaLink ? link : image).string();
    std::string error;
    // CheckFlashFile must accept the given path, or it fills error with the reason.
    ASSERT_TRUE(R9Device::CheckFlashFile(given, &error)) << error;
    SimOptions options;
    options.flashFile = given;
    const uint8_t marker[4] = {'M', 'A', 'R', 'K'};
    {
      R9Device device(options);
      device.LoadFlash(0x100000, marker, 4);
    }
    EXPECT_TRUE(fs::is_symlink(link)) << "the link was replaced";
    std::vector<uint8_t> flash;
    // The marker is read back through the image path, so with a link it must have reached the
    // link's target.
    ASSERT_TRUE(R9Device::LoadFlashFile(image.string(), &flash));
    EXPECT_EQ(std::vector<uint8_t>(flash.begin() + 0x100000, flash.begin() + 0x100004),
              std::vector<uint8_t>(marker, marker + 4));
    EXPECT_EQ(fs::status(image).permissions(), mode);
    for (const fs::path& file : mine) {
      std::ifstream in(file);
      std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      EXPECT_EQ(text, "mine\n") << file;
    }
    std::vector<std::string> names;
    // The folder must hold exactly the four names: no new file left behind, and none of the user's
    // files removed.
    for (const fs::directory_entry& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"flash.bin", "flash.bin.r9sim-new", "link.bin", "link.bin.r9sim-new"}))
        << "the folder holds other files than before";
  }
}
#endif

}  // namespace
}  // namespace r9

// A second run writes only what is missing: what the device holds before the first erase
// decides which regions are erased and written, and from where.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <utility>

#include "firmware/image_set.h"
#include "protocol/codec.h"
#include "tests/updater/dialog_fixture.h"
#include "updater/strings.h"

namespace r9::test {
namespace {

using Range = std::pair<uint32_t, uint32_t>;  // [first, end)

constexpr uint32_t kSystemRegion = 0x170000;
constexpr uint32_t kRegion136 = 0x1CC000;
constexpr uint32_t kRegion136End = 0x1CC000 + 0x234000;

FirmwareImage Image(uint32_t id) {
  FirmwareImage image;
  EXPECT_TRUE(FindFirmwareImage(id, &image)) << id;
  return image;
}

// A flash holding every carried image at its address, erased elsewhere.
std::vector<uint8_t> HeldFlash() {
  std::vector<uint8_t> flash(kDeviceFlashSize, 0xFF);
  for (const FirmwareImageInfo& info : kFirmwareImages) {
    const FirmwareImage image = Image(info.id);
    std::copy(image.data, image.data + image.size, flash.begin() + info.flashAddress);
  }
  return flash;
}

// An older version of an image: one byte differs in every block.
void MakeOlder(std::vector<uint8_t>* flash, uint32_t id) {
  for (const FirmwareImageInfo& info : kFirmwareImages)
    if (info.id == id)
      for (uint32_t at = 0; at < info.size; at += 4096) (*flash)[info.flashAddress + at + 100] ^= 0x5A;
}

void EraseRange(std::vector<uint8_t>* flash, uint32_t first, uint32_t end) {
  std::fill(flash->begin() + first, flash->begin() + end, 0xFF);
}

// "" when every region holds its image and is erased beyond it, else what differs.
std::string FlashDifference(const std::vector<uint8_t>& flash) {
  for (const UpdateStep& erase : UpdatePlan) {
    if (erase.kind != kStepErase) continue;
    for (const FirmwareImageInfo& info : kFirmwareImages) {
      if (info.flashAddress != erase.address) continue;
      const FirmwareImage image = Image(info.id);
      if (std::memcmp(flash.data() + erase.address, image.data, image.size) != 0)
        return "image " + std::to_string(info.id);
      if (!std::all_of(flash.begin() + erase.address + image.size, flash.begin() + erase.address + erase.size,
                       [](uint8_t b) { return b == 0xFF; }))
        return "beyond image " + std::to_string(info.id);
    }
  }
  return "";
}

class RegionCheckTest : public DialogFixture {
 protected:
  // Starts a device whose flash holds flash, in a new session of its update mode.
  void StartHolding(const std::vector<uint8_t>& flash, const std::string& options = "") {
    Start(options);
    device->LoadFlash(0, flash.data(), flash.size());
  }

  std::vector<ReceivedFrame> FramesOfKind(HostFrameKind kind) {
    std::vector<ReceivedFrame> of;
    for (const ReceivedFrame& f : device->Frames())
      if (f.kind == kind) of.push_back(f);
    return of;
  }
  // Every Erase frame's region, in order.
  std::vector<Range> Erases() {
    std::vector<Range> erases;
    for (const ReceivedFrame& f : FramesOfKind(HostFrameKind::kErase)) {
      const uint32_t address = Decode7To32(f.bytes.data() + 5);
      erases.emplace_back(address, address + Decode7To32(f.bytes.data() + 10));
    }
    return erases;
  }
  // The Write-block frames as runs of consecutive addresses, in order.
  std::vector<Range> Writes() {
    std::vector<Range> runs;
    for (const ReceivedFrame& f : FramesOfKind(HostFrameKind::kWriteBlock)) {
      const uint32_t address = Decode7To32(f.bytes.data() + 5);
      const uint32_t n = uint32_t(f.bytes[10]) | uint32_t(f.bytes[11]) << 7;
      if (!runs.empty() && runs.back().second == address)
        runs.back().second = address + n;
      else
        runs.emplace_back(address, address + n);
    }
    return runs;
  }
  // The bytes Read requests asked for within [first, end).
  uint64_t BytesReadIn(uint32_t first, uint32_t end) {
    uint64_t bytes = 0;
    for (const ReceivedFrame& f : FramesOfKind(HostFrameKind::kReadRequest)) {
      const uint32_t address = Decode7To32(f.bytes.data() + 6);
      if (address >= first && address < end) bytes += Decode7To32(f.bytes.data() + 11);
    }
    return bytes;
  }

  void ExpectCompletedWithTheImages() {
    EXPECT_TRUE(view.Boxes().empty()) << BoxTexts()[0];
    EXPECT_EQ(view.StatusLine(), "Version update completed.");
    EXPECT_TRUE(device->Violations().empty()) << device->Violations()[0];
    EXPECT_EQ(FlashDifference(device->Flash()), "");
  }
};

// The first run stops inside image 136 (the device goes silent and the window is closed); the
// second erases SYSTEM, then image 136's region from the first block the first run did not
// write, writes from there and writes image 139 last. The other regions are left as they are.
TEST_F(RegionCheckTest, ASecondRunWritesOnlyWhatTheFirstLeftOut) {
  constexpr uint32_t kCutAt = 865;  // of 929 blocks: the 501st of image 136's
  Start("fault=silent@write:" + std::to_string(kCutAt));
  dialog->OnExecute();
  ASSERT_TRUE(view.PumpUntil(*dialog, [&] { return FramesOf(HostFrameKind::kWriteBlock) >= kCutAt; }));
  view.Close();
  dialog->OnDestroy();
  dialog.reset();
  const std::vector<uint8_t> cut = device->Flash();
  device.reset();
  const uint32_t cutAddress = kRegion136 + 500 * 4096;
  ASSERT_NE(FlashDifference(cut), "");
  ASSERT_EQ(cut[cutAddress - 1], Image(136).data[cutAddress - 1 - kRegion136]) << "block 500 was written";
  ASSERT_EQ(cut[cutAddress], 0xFF) << "block 501 was not";

  StartHolding(cut);
  Execute();
  ExpectCompletedWithTheImages();
  EXPECT_EQ(Erases(), (std::vector<Range>{{kSystemRegion, kSystemRegion + 0x1000}, {cutAddress, kRegion136End}}));
  EXPECT_EQ(Writes(), (std::vector<Range>{{cutAddress, kRegion136End}, {kSystemRegion, kSystemRegion + 0x1000}}));
  EXPECT_THAT(view.StatusLines(), ::testing::Contains("Already up to date.")) << "the regions left pass their steps";
  EXPECT_EQ(view.StepCounters().back(), "12/12");
}

// What the device holds before the update decides what is erased and written.
TEST_F(RegionCheckTest, WhatIsErasedAndWrittenFollowsWhatTheDeviceHolds) {
  constexpr uint32_t kCut = kRegion136 + 300 * 4096;
  struct Case {
    const char* name;
    std::function<void(std::vector<uint8_t>*)> prepare;
    const char* options;
    std::vector<Range> erases;
    std::vector<Range> writes;
  };
  const Range system{kSystemRegion, kSystemRegion + 0x1000};
  const Range whole136{kRegion136, kRegion136End};
  const Case cases[] = {
      {"every image but 136",
       [](std::vector<uint8_t>* f) { MakeOlder(f, 136); },
       "",
       {system, whole136},
       {whole136, system}},
      {"every image", [](std::vector<uint8_t>*) {}, "", {}, {}},
      {"a part of 136 erased, refused",
       [](std::vector<uint8_t>* f) {
         EraseRange(f, kSystemRegion, kSystemRegion + 0x1000);
         EraseRange(f, kCut + 10, kRegion136End);
       },
       "fault=error@erase:2",
       {system, {kCut, kRegion136End}, whole136},
       {whole136, system}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> flash = HeldFlash();
    c.prepare(&flash);
    StartHolding(flash, c.options);
    Execute();
    ExpectCompletedWithTheImages();
    EXPECT_EQ(Erases(), c.erases);
    EXPECT_EQ(Writes(), c.writes);
    EXPECT_EQ(FramesOf(HostFrameKind::kFinishUpdate), 1u);
    const std::vector<std::string> notes = view.Notes();
    const bool held = std::find(notes.begin(), notes.end(), kImagesAlreadyHeld) != notes.end();
    EXPECT_EQ(held, c.erases.empty()) << "the console and the run log say when nothing was written";
    Close();
  }
}

// Over older firmware every region differs from its first block: the check costs at most two
// reads a region, and the plan's frames follow.
TEST_F(RegionCheckTest, OlderFirmwareIsReadBrieflyAndWrittenInFull) {
  std::vector<uint8_t> flash = HeldFlash();
  for (const FirmwareImageInfo& info : kFirmwareImages) MakeOlder(&flash, info.id);
  StartHolding(flash);
  Execute();
  ExpectCompletedWithTheImages();
  size_t readsBeforeErase = 0;
  for (const ReceivedFrame& f : device->Frames()) {
    if (f.kind == HostFrameKind::kErase) break;
    if (f.kind == HostFrameKind::kReadRequest) ++readsBeforeErase;
  }
  EXPECT_LE(readsBeforeErase, 2u * 6u);
  std::vector<Range> planErases;
  for (const UpdateStep& step : UpdatePlan)
    if (step.kind == kStepErase) planErases.emplace_back(step.address, step.address + step.size);
  EXPECT_EQ(Erases(), planErases);
  EXPECT_EQ(device->Counters().acknowledgedWrites, 929u);
}

// The plan as specified, BOOT's stamp rule included: asked for, or for a device whose reads
// cannot prove a region (it answers only short reads).
TEST_F(RegionCheckTest, TheSpecifiedPlanWhenAskedOrWhenReadsCannotProve) {
  struct Case {
    const char* name;
    const char* options;
    bool full;
  };
  for (const Case& c : {Case{"--full", "", true}, Case{"4-byte reads", "max-read=4", false}}) {
    SCOPED_TRACE(c.name);
    StartHolding(HeldFlash(), c.options);
    dialog->SetFullUpdate(c.full);
    Execute();
    ExpectCompletedWithTheImages();
    EXPECT_EQ(FramesOf(HostFrameKind::kErase), 5u) << "every region but BOOT, whose stamp is held";
    EXPECT_EQ(device->Counters().acknowledgedWrites, 929u - 75u);
    Close();
  }
}

// A region whose check saw an answer it did not ask for is read again after the update; one
// whose reads were each answered by their own reply is not.
TEST_F(RegionCheckTest, OnlyARegionReadWithNothingInDoubtIsProvenByTheCheck) {
  // Read 1 is SYSTEM's region, read 2 the first of image 133's: its answer comes twice.
  StartHolding(HeldFlash(), "fault=dup@read:2");
  Execute();
  ExpectCompletedWithTheImages();
  EXPECT_EQ(FramesOf(HostFrameKind::kErase), 0u);
  EXPECT_EQ(BytesReadIn(0x4B000, 0x66000), 2u * 110592u) << "image 133's region is read again";
  EXPECT_EQ(BytesReadIn(kRegion136, kRegion136End), 2310144u) << "image 136's only by the check";
}

}  // namespace
}  // namespace r9::test

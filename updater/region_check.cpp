// The check before the first erase and the plan that follows it, run on the update worker's
// thread (see region_check.h).
//
// The check reads with the read-back's span reader, so its reads follow the same rules: no two
// requests in a row of one length, only a reply of the asked length is the read's own, and a
// fence before a read that follows a timed-out one. A device that refuses reads down to the
// read-back's smallest size, or one that stops answering, gets the plan as specified: a sample
// of 4 bytes cannot prove that a block holds its image.
#include <algorithm>
#include <cstdio>
#include <mutex>

#include "firmware/image_set.h"
#include "platform/backend_log.h"
#include "platform/kernel.h"
#include "updater/r9_updater_dlg.h"
#include "updater/strings.h"

namespace r9 {
namespace {

constexpr uint32_t kEraseBlock = 4096;  // the device erases in 4 KiB blocks

std::string Hex6(uint32_t v) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%06X", unsigned(v));
  return text;
}

// The first offset of [at, at + n) of the region at which the flash read into flash differs from
// what the region must hold: the image's bytes, then erased flash (FF). UINT32_MAX: none.
uint32_t FirstDifference(const uint8_t* flash, uint32_t n, const uint8_t* image, uint32_t imageBytes, uint32_t at) {
  for (uint32_t i = 0; i < n; ++i) {
    const uint32_t o = at + i;
    const uint8_t expected = o < imageBytes ? image[o] : 0xFF;
    if (flash[i] != expected) return o;
  }
  return UINT32_MAX;
}

void TellPlanned(DialogView& view, uint32_t erase, uint32_t write, uint32_t read) {
  WorkerEvent plan;
  plan.kind = WorkerEventKind::kPlanned;
  plan.erase = erase;
  plan.write = write;
  plan.read = read;
  view.OnWorkerEvent(plan);
}

}  // namespace

uint32_t RegionCheck::ProvenBytes() const { return proven ? std::min(keep, imageBytes) : 0; }

std::string RegionCheckLine(const RegionCheck& region) {
  std::string line = "image " + std::to_string(region.resourceId) + " at " + Hex6(region.address) + ": ";
  if (region.Left())
    line += "holds its image: left as it is";
  else if (region.keep == 0)
    line += "differs from its first block: erased and written";
  else
    line += "differs from " + Hex6(region.address + region.keep) + ": erased and written from there";
  if (region.keep > 0 && !region.proven) line += " (read again after the update: an answer was in doubt)";
  return line;
}

uint64_t CR9UpdaterDlg::ReadDoubts() {
  // Replies still kept here came after every request had its answer: no wait will take them.
  std::lock_guard<std::mutex> lock(repliesMutex_);
  return untakenTotal_ + replies_.size() + session_.Troubles() + session_.FencesDone() + session_.AnsweredOwed();
}

RegionCheck* CR9UpdaterDlg::RegionAt(uint32_t address) {
  for (RegionCheck& region : regions_)
    if (address >= region.address && address - region.address < region.size) return &region;
  return nullptr;
}

uint32_t CR9UpdaterDlg::ProvenBytes(uint32_t resourceId) const {
  for (const RegionCheck& region : regions_)
    if (region.resourceId == resourceId) return region.ProvenBytes();
  return 0;
}

int CR9UpdaterDlg::CheckRegions() {
  regions_.clear();
  std::vector<RegionCheck> regions;
  std::vector<const uint8_t*> images;
  int32_t total = 0;
  for (const UpdateStep& erase : UpdatePlan) {
    if (erase.kind != kStepErase) continue;
    const auto write = std::find_if(UpdatePlan.begin(), UpdatePlan.end(), [&](const UpdateStep& s) {
      return s.kind == kStepWrite && s.address == erase.address;
    });
    FirmwareImage image;
    // Anything the plan holds that the check cannot follow is left to the plan, which tells it.
    if (write == UpdatePlan.end() || !FindFirmwareImage(write->resourceId, &image) || write->size > image.size)
      return 0;
    RegionCheck region;
    region.resourceId = write->resourceId;
    region.address = erase.address;
    region.size = erase.size;
    region.writeSize = write->size;
    region.imageBytes = write->size == 0 ? image.size : write->size;
    if (region.imageBytes > region.size || region.address % kEraseBlock != 0) return 0;
    regions.push_back(region);
    images.push_back(image.data);
    total += int32_t(region.size);
  }

  SetStatusLine(kCheckingFlash);
  View().SetProgressRange(total);
  View().SetProgressPos(0);
  std::vector<uint8_t> flash(kMaxReadSize);
  int32_t progress = 0;
  for (size_t i = 0; i < regions.size(); ++i) {
    RegionCheck& region = regions[i];
    const uint64_t doubts = ReadDoubts();
    region.keep = region.size;
    uint32_t n = 0;
    for (uint32_t at = 0; at < region.size; at += n) {
      // As the read-back reads: pieces of the read size, never two of one length in a row.
      n = std::min(std::clamp(session_.ReadSize(), kMinReadBackSize, kMaxReadSize), region.size - at);
      if (n == session_.LastReadLength() && n < region.size - at) --n;
      const ReadResult read = session_.ReadSpan(region.address + at, n, flash.data());
      if (read == ReadResult::kAborted || aborted_.load()) return -1;
      if (read != ReadResult::kOk) {
        LogBackendMessage("update", ("the flash could not be read at " + Hex6(region.address + at) +
                                     " before the erase: every region is erased and written")
                                        .c_str());
        return 0;
      }
      const uint32_t differs = FirstDifference(flash.data(), n, images[i], region.imageBytes, at);
      if (differs != UINT32_MAX) {
        region.keep = differs / kEraseBlock * kEraseBlock;
        break;
      }
      progress += int32_t(n);
      View().SetProgressPos(progress);
    }
    progress += int32_t(region.size - std::min(region.keep, region.size));
    View().SetProgressPos(progress);
    region.proven = ReadDoubts() == doubts && !session_.OwesAnything();
  }
  regions_ = std::move(regions);
  for (const RegionCheck& region : regions_) LogBackendMessage("update", RegionCheckLine(region).c_str());
  return 0;
}

void CR9UpdaterDlg::PassStep() {
  View().SetProgressRange(1);
  View().SetProgressPos(1);
  SetStatusLine(LoadString(IDS_ALREADY_UP_TO_DATE));
}

int CR9UpdaterDlg::RunCheckedPlan() {
  // SYSTEM goes first and last whenever anything is written, equal or not.
  const bool anything = std::any_of(regions_.begin(), regions_.end(), [](const RegionCheck& r) { return !r.Left(); });
  const auto isSystem = [](const RegionCheck& r) { return r.resourceId == kImageSystem; };
  // What will be erased, written and read back, for the time left.
  uint32_t erase = 0, write = 0, read = 0;
  for (const RegionCheck& r : regions_) {
    if (r.Left() && !(anything && isSystem(r))) {
      read += r.imageBytes - r.ProvenBytes();
      continue;
    }
    const uint32_t keep = isSystem(r) ? 0 : r.keep;
    erase += r.size - keep;
    write += r.imageBytes - std::min(keep, r.imageBytes);
    read += r.imageBytes - (r.proven ? std::min(keep, r.imageBytes) : 0);
  }
  // The plan's stamp rule does not apply: BOOT was read like every other region.
  bootWritten_ = true;
  TellPlanned(View(), erase, write, read);

  for (size_t row = 0; row < UpdatePlan.size(); ++row) {
    const UpdateStep& step = UpdatePlan[row];
    char text[16];
    std::snprintf(text, sizeof text, "%d/%d", int(row) + 1, int(kPlanRows));
    View().SetStepCounter(text);
    RegionCheck* region = RegionAt(step.address);
    if (!region) {
      ShowErrorAndRestore(IDS_TRANSFER_ERROR);
      return -1;
    }
    const bool system = isSystem(*region);
    if (step.kind == kStepErase) {
      if (system && anything) {
        if (EraseRegion(region->address, region->size) != 0) return -1;
      } else if (region->Left()) {
        PassStep();
      } else if (region->keep == 0) {
        if (EraseRegion(region->address, region->size) != 0) return -1;
      } else {
        const int erased = EraseRegion(region->address + region->keep, region->size - region->keep, true);
        if (erased < 0) return -1;
        if (erased == 1) {
          LogBackendMessage("update", ("the device refused to erase a part of the region at " + Hex6(region->address) +
                                       ": the whole region is erased and written")
                                          .c_str());
          Sleep(GetTimings().resendPauseMs);
          if (EraseRegion(region->address, region->size) != 0) return -1;
        }
      }
      continue;
    }
    // A write row: from where the region's erase began (an erase forgets what it erased).
    if (step.kind == kStepWrite) {
      if (region->keep >= region->imageBytes) {
        PassStep();
        continue;
      }
      if (WriteImage(step.address, step.size, step.resourceId, region->keep) != 0) return -1;
    }
  }
  return 0;
}

bool CR9UpdaterDlg::ImagesWereHeld() const {
  return !regions_.empty() && repairRounds_.load() == 0 &&
         std::all_of(regions_.begin(), regions_.end(), [](const RegionCheck& r) { return r.Left(); });
}

}  // namespace r9

// The read-back: reads the device's flash and compares it with the carried images, region by
// region as the update plan writes them. An update runs it before Finish-update and repairs
// what differs; `verify` runs it alone, sending nothing that changes the device.
//
// Replies carry neither a sequence number nor an address, so each read must be told apart from
// the one before by its reply alone:
//  - reads of every byte never ask for one length twice in a row, and only a reply of the
//    asked length is the read's own, so a doubled copy of the previous reply never ends the
//    next read; a range that differs is read once more before it counts;
//  - a device that refuses (or cuts) reads down to kMinReadBackSize gets 4 bytes of every block
//    instead, each at an offset where the image's bytes differ from erased flash and from the
//    previous sample's, so that a copy of the previous reply shows as a difference, never as a
//    match; a differing sample is read once more before it counts. An answer equal to one of the
//    last few is passed over as a late copy, until a fence has emptied the link: after that it
//    is the read's own (a run of unwritten blocks answers FF FF FF FF again and again).
// Every reply fits one 8,192-byte receive buffer: reads are at most kMaxReadSize bytes.
//
// The read-back's waits are bounded by the bytes on the wire (Timings::readBackMarginMs), so a
// lost answer costs seconds; a device that stops answering ends it as a time-out.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

#include "firmware/image_set.h"
#include "platform/backend_log.h"
#include "updater/r9_updater_dlg.h"
#include "updater/strings.h"

namespace r9 {
namespace {

constexpr uint32_t kCompareBlock = 4096;  // differences are counted in blocks as they are written
constexpr uint32_t kSampleLength = 4;
constexpr int kBadReplyTries = 3;  // replies that fail their CRC before a read gives up
// Waits that time out before a read gives up: the read's own and the fences before its next
// tries. Each is bounded by the bytes on the wire, so an answer that comes up to about twice
// that late still gets through, and a device that went silent is told within seconds.
constexpr int kTimeoutTries = 3;
// Waits of any kind before a sample gives up, also while late answers keep coming in.
constexpr int kMaxWaits = 8;

std::string Hex6(uint32_t v) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%06X", unsigned(v));
  return text;
}

// Where in the block [at, at + n) of the image to take a 4-byte sample: the last offset whose
// bytes are not all erased (FF) and differ from the expected bytes of the samples before (a
// block cut short, not written or not erased shows, and a late copy of an earlier reply is
// told from this sample's own). A block of nothing but FF is sampled at its end.
uint32_t SampleOffset(const uint8_t* image, uint32_t at, uint32_t n, const std::vector<std::vector<uint8_t>>& earlier) {
  if (n < kSampleLength) return at;
  uint32_t fallback = UINT32_MAX;
  for (uint32_t o = at + n - kSampleLength + 1; o-- > at;) {
    const uint8_t* b = image + o;
    const bool erased = b[0] == 0xFF && b[1] == 0xFF && b[2] == 0xFF && b[3] == 0xFF;
    if (erased) continue;
    const bool seen = std::any_of(earlier.begin(), earlier.end(), [&](const std::vector<uint8_t>& e) {
      return std::equal(e.begin(), e.end(), b, b + kSampleLength);
    });
    if (!seen) return o;
    if (fallback == UINT32_MAX) fallback = o;
  }
  return fallback != UINT32_MAX ? fallback : at + n - kSampleLength;
}

// The read-back's progress for the view: its size at the start, then the bytes done so far.
void TellRead(DialogView& view, WorkerEventKind kind, uint32_t bytes) {
  WorkerEvent event;
  event.kind = kind;
  (kind == WorkerEventKind::kReadBegin ? event.size : event.done) = bytes;
  view.OnWorkerEvent(event);
}

}  // namespace

namespace {

VerifyOutcome OutcomeOf(ReadResult result) {
  switch (result) {
    case ReadResult::kAborted:
      return VerifyOutcome::kAborted;
    case ReadResult::kTimeout:
      return VerifyOutcome::kTimeout;
    case ReadResult::kSendFailed:
      return VerifyOutcome::kSendFailed;
    default:
      return VerifyOutcome::kUnreadable;
  }
}

void NoteDifference(VerifyImageResult* result, uint32_t offset, std::vector<bool>* blocks) {
  const uint32_t block = offset / kCompareBlock;
  if ((*blocks)[block]) return;
  (*blocks)[block] = true;
  if (result->differingBlocks++ == 0 || result->address + offset < result->firstDiff)
    result->firstDiff = result->address + offset;
}

}  // namespace

VerifyOutcome CR9UpdaterDlg::ReadBackImage(const uint8_t* image, VerifyImageResult* result, int32_t* progress) {
  std::vector<uint8_t> flash(kMaxReadSize);
  std::vector<bool> blocks((result->size + kCompareBlock - 1) / kCompareBlock);
  uint32_t n = 0;
  for (uint32_t at = result->proven; at < result->size; at += n) {
    // One read a piece, compared (and read again when it differs) as a whole. Pieces alternate
    // between two lengths, so each is one read of a length other than the one before.
    n = std::min(std::clamp(session_.ReadSize(), kMinReadBackSize, kMaxReadSize), result->size - at);
    if (n == session_.LastReadLength() && n < result->size - at) --n;
    bool same = false;
    for (int attempt = 0; attempt < 2 && !same; ++attempt) {
      const ReadResult read = session_.ReadSpan(result->address + at, n, flash.data());
      if (read == ReadResult::kRefused) return VerifyOutcome::kNotRun;  // go on sampled
      if (read != ReadResult::kOk) return OutcomeOf(read);
      same = std::equal(flash.begin(), flash.begin() + n, image + at);
    }
    if (!same)
      for (uint32_t i = 0; i < n; ++i)
        if (flash[i] != image[at + i]) NoteDifference(result, at + i, &blocks);
    *progress += int32_t(n);
    View().SetProgressPos(*progress);
    TellRead(View(), WorkerEventKind::kRead, uint32_t(*progress));
  }
  result->read = true;
  return VerifyOutcome::kMatch;
}

VerifyOutcome CR9UpdaterDlg::SampleImage(const uint8_t* image, VerifyImageResult* result, int32_t* progress,
                                         SampleMemory* memory) {
  constexpr size_t kRemembered = 3;  // earlier samples whose copies may still come
  std::vector<bool> blocks((result->size + kCompareBlock - 1) / kCompareBlock);
  std::vector<std::vector<uint8_t>>& earlier = memory->earlier;
  std::vector<std::vector<uint8_t>>& recent = memory->recent;
  const auto remember = [](std::vector<std::vector<uint8_t>>* list, std::vector<uint8_t> bytes, size_t keep) {
    list->push_back(std::move(bytes));
    if (list->size() > keep) list->erase(list->begin());
  };
  result->sampled = true;
  for (uint32_t at = result->proven; at < result->size; at += kCompareBlock) {
    const uint32_t n = std::min(kCompareBlock, result->size - at);
    const uint32_t o = SampleOffset(image, at, n, earlier);
    const uint32_t length = std::min(kSampleLength, result->size - o);
    const std::vector<uint8_t> expected(image + o, image + o + length);
    bool same = false;
    int badReplies = 0;
    int refusals = 0;
    int timeouts = 0;
    int waits = 0;
    for (int reads = 0; reads < 2 && !same;) {
      if (session_.FencesDone() != memory->fences) {
        // A fence has emptied the link: nothing from before it can still come.
        recent.clear();
        memory->fences = session_.FencesDone();
      }
      // Copies of earlier answers, this sample's first one too, may still be on their way: one
      // of those is read again behind a fence, unless this sample expects the same bytes.
      std::vector<std::vector<uint8_t>> ignore;
      for (const std::vector<uint8_t>& e : recent)
        if (e != expected) ignore.push_back(e);
      uint8_t sample[kSampleLength];
      switch (session_.Read(result->address + o, length, sample, session_.ReadBackWait(length), &ignore).result) {
        case ReadResult::kOk:
          same = std::equal(expected.begin(), expected.end(), sample);
          if (!same) remember(&recent, std::vector<uint8_t>(sample, sample + length), 2 * kRemembered);
          ++reads;
          break;
        case ReadResult::kFailed:
          if (++badReplies == kBadReplyTries) return VerifyOutcome::kUnreadable;
          break;
        case ReadResult::kRefused:
        case ReadResult::kCut:
          // A copy of the last refusal of a longer read may still be on its way: ask again.
          if (++refusals == kBadReplyTries) return VerifyOutcome::kUnreadable;
          break;
        case ReadResult::kUncertain:
          // Asked again behind a fence, which costs a round trip, not a try. A fence empties
          // the link, so this ends after one more read.
          break;
        case ReadResult::kTimeout:
          // A wait that saw a late answer come in costs no try: the device is not silent.
          if (++waits == kMaxWaits) return VerifyOutcome::kTimeout;
          if (!session_.LastTimeoutSawAnswers() && ++timeouts == kTimeoutTries) return VerifyOutcome::kTimeout;
          break;
        case ReadResult::kAborted:
          return VerifyOutcome::kAborted;
        case ReadResult::kSendFailed:
          return VerifyOutcome::kSendFailed;
      }
    }
    if (!same) NoteDifference(result, o, &blocks);
    remember(&earlier, expected, kRemembered);
    remember(&recent, expected, 2 * kRemembered);
    *progress += int32_t(n);
    View().SetProgressPos(*progress);
    TellRead(View(), WorkerEventKind::kRead, uint32_t(*progress));
  }
  result->read = true;
  return VerifyOutcome::kMatch;
}

VerifyOutcome CR9UpdaterDlg::VerifyFlash(std::vector<VerifyImageResult>* results) {
  struct Row {
    VerifyImageResult result;
    const uint8_t* image;
  };
  std::vector<Row> rows;
  int32_t total = 0;
  results->clear();
  for (const UpdateStep& step : UpdatePlan) {
    if (step.kind != kStepWrite) continue;
    Row row{};
    row.result.resourceId = step.resourceId;
    row.result.address = step.address;
    FirmwareImage image;
    if (!FindFirmwareImage(step.resourceId, &image) || step.size > image.size) {
      results->push_back(row.result);
      return VerifyOutcome::kUnreadable;
    }
    row.result.size = step.size == 0 ? image.size : step.size;
    row.result.proven = std::min(ProvenBytes(step.resourceId), row.result.size);
    row.image = image.data;
    total += int32_t(row.result.size - row.result.proven);
    rows.push_back(row);
  }

  SetStatusLine(session_.Sampled() ? kVerifyingFlashSampled : kVerifyingFlash);
  View().SetProgressRange(total);
  View().SetProgressPos(0);
  TellRead(View(), WorkerEventKind::kReadBegin, uint32_t(total));
  int32_t progress = 0;
  bool differs = false;
  SampleMemory samples{{}, {}, session_.FencesDone()};
  for (Row& row : rows) {
    VerifyImageResult& result = row.result;
    VerifyOutcome outcome = VerifyOutcome::kNotRun;
    if (!session_.Sampled()) {
      const int32_t before = progress;
      outcome = ReadBackImage(row.image, &result, &progress);
      if (outcome == VerifyOutcome::kNotRun) {
        // The device refused or cut short reads down to kMinReadBackSize, each seen twice: from
        // here on, 4 bytes of every block.
        session_.StartSampling();
        LogBackendMessage("read-back", (session_.SamplesReason() + ": 4 bytes of every block are read").c_str());
        SetStatusLine(kVerifyingFlashSampled);
        result = VerifyImageResult{result.resourceId, result.address, result.size, false, false, 0, 0, result.proven};
        progress = before;
      }
    }
    if (session_.Sampled()) outcome = SampleImage(row.image, &result, &progress, &samples);
    results->push_back(result);
    if (outcome != VerifyOutcome::kMatch) return aborted_.load() ? VerifyOutcome::kAborted : outcome;
    differs |= result.differingBlocks > 0;
  }
  return differs ? VerifyOutcome::kDiffers : VerifyOutcome::kMatch;
}

int CR9UpdaterDlg::RepairFlash(const std::vector<VerifyImageResult>& results) {
  const auto eraseRowOf = [](uint32_t address) -> const UpdateStep* {
    for (const UpdateStep& step : UpdatePlan)
      if (step.kind == kStepErase && step.address == address) return &step;
    return nullptr;
  };
  const auto writeRowOf = [](uint32_t id) -> const UpdateStep* {
    for (const UpdateStep& step : UpdatePlan)
      if (step.kind == kStepWrite && step.resourceId == id) return &step;
    return nullptr;
  };
  const UpdateStep* systemWrite = writeRowOf(kImageSystem);
  const UpdateStep* systemErase = systemWrite ? eraseRowOf(systemWrite->address) : nullptr;
  if (!systemErase || !systemWrite) {
    ShowErrorAndRestore(IDS_TRANSFER_ERROR);
    return -1;
  }
  // The SYSTEM stamp goes first, so a repair cut short leaves none over a half-written device.
  if (EraseRegion(systemErase->address, systemErase->size) != 0) return -1;
  for (const VerifyImageResult& r : results) {
    if (r.differingBlocks == 0 || r.resourceId == kImageSystem) continue;
    // The plan left BOOT alone because its stamp matched, but the stamp is only the last 4
    // bytes of its last block: the rest differs, so it is rewritten like any other image.
    if (r.resourceId == kImageBoot && !bootWritten_) View().ShowNote(kBootRewrittenUnderStamp);
    const UpdateStep* erase = eraseRowOf(r.address);
    const UpdateStep* write = writeRowOf(r.resourceId);
    if (!erase || !write) {
      ShowErrorAndRestore(IDS_TRANSFER_ERROR);
      return -1;
    }
    if (EraseRegion(erase->address, erase->size) != 0) return -1;
    if (WriteImage(write->address, write->size, write->resourceId) != 0) return -1;
  }
  return WriteImage(systemWrite->address, systemWrite->size, systemWrite->resourceId);
}

std::string CR9UpdaterDlg::FlashCheckNote(FlashCheck check, const std::string& seen) {
  switch (check) {
    case FlashCheck::kSampled:
      return FlashCheckedBySamplesText(seen);
    case FlashCheck::kSkipped:
      return kFlashNotReadBack;
    default:
      return std::string();
  }
}

std::string CR9UpdaterDlg::BuildVerifyReport(const std::vector<VerifyImageResult>& results) {
  std::string text;
  for (const VerifyImageResult& r : results) {
    if (!text.empty()) text += "\n";
    const char* label = nullptr;
    for (const FirmwareImageInfo& info : kFirmwareImages)
      if (info.id == r.resourceId) label = info.label;
    if (label)
      text += std::string(label) + " (image " + std::to_string(r.resourceId) + ")";
    else
      text += "image " + std::to_string(r.resourceId);
    text += " at " + Hex6(r.address) + ": ";
    if (!r.read)
      text += "not read";
    else if (r.differingBlocks == 0)
      text += r.sampled ? "ok (sampled)" : "ok";
    else
      text += "first difference at " + Hex6(r.firstDiff) + ", " + std::to_string(r.differingBlocks) +
              (r.differingBlocks == 1 ? " block differs" : " blocks differ") + (r.sampled ? " (sampled)" : "");
  }
  return text;
}

void CR9UpdaterDlg::StoreVerifyResults(VerifyOutcome outcome, const std::vector<VerifyImageResult>& results) {
  {
    std::lock_guard<std::mutex> lock(verifyMutex_);
    verifyResults_ = results;
  }
  verifyOutcome_.store(outcome);
}

std::vector<VerifyImageResult> CR9UpdaterDlg::GetVerifyResults() const {
  std::lock_guard<std::mutex> lock(verifyMutex_);
  return verifyResults_;
}

void CR9UpdaterDlg::OnVerify() {
  if (OpenPorts() != 0) return;
  StartRun({Control::MidiInList, Control::MidiOutList, Control::VersionCheckButton, Control::ExecuteButton,
            Control::RescanButton},
           &VerifyThreadProc);
}

unsigned VerifyThreadProc(void* parameter) {
  auto* dialog = static_cast<CR9UpdaterDlg*>(parameter);
  if (IdentifyDevice(dialog) != 0) {
    dialog->StoreVerifyResults(dialog->aborted_.load() ? VerifyOutcome::kAborted : VerifyOutcome::kIdentifyFailed, {});
    dialog->ClosePorts();
    return 0;
  }
  std::vector<VerifyImageResult> results;
  const VerifyOutcome outcome = dialog->VerifyFlash(&results);
  dialog->ClosePorts();
  dialog->StoreVerifyResults(outcome, results);
  if (outcome == VerifyOutcome::kAborted) return 0;
  if (outcome == VerifyOutcome::kSendFailed) {
    dialog->ShowErrorAndRestore(IDS_CANT_OPEN_MIDI_OUT);
    return 0;
  }
  if (!results.empty())
    dialog->View().ShowMessageBox("Verify", CR9UpdaterDlg::BuildVerifyReport(results), BoxIcon::Information);
  dialog->RestoreControls();
  return 0;
}

}  // namespace r9

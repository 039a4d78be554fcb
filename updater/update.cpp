// Device identification and the update sequence, run on the update worker's thread.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <thread>

#include "firmware/image_set.h"
#include "platform/backend_log.h"
#include "platform/kernel.h"
#include "updater/r9_updater_dlg.h"
#include "updater/strings.h"

namespace r9 {

// Rows 1 and 2 are equal; a device is accepted when its identity equals a row byte for byte.
const std::array<Identity, 3> AcceptedIdentities = {{
    {0x3A, 0x00, 0x05, 0x00},
    {0x3A, 0x00, 0x05, 0x00},
    {0x3A, 0x00, 0x04, 0x00},
}};

namespace {

constexpr int32_t kAbort = 255;
constexpr int32_t kNotInUpdateMode = 11;

std::string StepText(int row) {
  char text[16];
  std::snprintf(text, sizeof text, "%d/%d", row, int(kPlanRows));
  return text;
}

}  // namespace

int IdentifyDevice(CR9UpdaterDlg* dialog) {
  dialog->BeginRequest();
  if (dialog->SendSysEx(kIdentityRequestImage, kIdentityRequestLength) < 0) {
    dialog->ShowErrorAndRestore(IDS_CANT_OPEN_MIDI_OUT);
    return -1;
  }
  // A device that does not answer keeps this wait for half a minute: the status line says what
  // is going on until the answer comes, or until the time-out's box has told. Then the line is
  // given back as it was (an update's last text stays under a later check), but a version
  // check's failure text is not: a new check has begun.
  bool checkFailure = false;
  std::string before = dialog->ShownStatusLine(&checkFailure);
  if (checkFailure) before.clear();
  dialog->SetStatusLine(LoadString(IDS_LOOKING_FOR_DEVICE));
  // Only an Identity Reply answers the Identity Request.
  Reply reply;
  if (dialog->AwaitReply(
          dialog->GetTimings().identifyWaitMs, [](const Reply& r) { return r.kind == ReplyKind::kIdentity; }, &reply) !=
      WAIT_OBJECT_0) {
    dialog->ShowErrorAndRestore(IDS_TIMEOUT_1);
    return -1;
  }
  const int32_t status = reply.status;
  if (status == kAbort) return -1;
  dialog->SetStatusLine(before);
  if (status != 0) {
    dialog->ShowErrorAndRestore(IDS_ILLEGAL_DEVICE);
    return -1;
  }
  // Stored before the comparison: a refused identity stays in DeviceIdentity.
  const Identity identity = dialog->GetReplyIdentity();
  SetDeviceIdentity(identity);
  for (const Identity& accepted : AcceptedIdentities)
    if (accepted == identity) return 0;
  dialog->ShowErrorAndRestore(IDS_ILLEGAL_DEVICE);
  return -1;
}

void CR9UpdaterDlg::KeepAwake() {
  const std::string problem = sleep_.Acquire();
  awakeThread_.store(std::this_thread::get_id());
  if (!problem.empty()) LogBackendMessage("sleep", problem.c_str());
}

void CR9UpdaterDlg::LetSleep() {
  if (awakeThread_.load() != std::this_thread::get_id()) return;
  awakeThread_.store(std::thread::id());
  sleep_.Release();
}

unsigned UpdateThreadProc(void* parameter) {
  auto* dialog = static_cast<CR9UpdaterDlg*>(parameter);
  // However the worker ends, the computer may sleep again.
  const std::unique_ptr<CR9UpdaterDlg, void (*)(CR9UpdaterDlg*)> letSleep(dialog,
                                                                          [](CR9UpdaterDlg* d) { d->LetSleep(); });
  DialogView& view = dialog->View();
  const Timings& timings = dialog->GetTimings();

  char text[16];
  std::snprintf(text, sizeof text, "0/%d", int(kPlanRows));
  view.SetStepCounter(text);
  if (IdentifyDevice(dialog) != 0) return 0;

  // From now on a device that asks for the host's identity hears its own family and model.
  SetHostIdentity(GetDeviceIdentity());

  // Enter-update and Finish-update are answered with a Status frame, nothing else.
  const auto isStatus = [](const Reply& r) { return r.kind == ReplyKind::kStatus; };
  dialog->BeginRequest();
  const size_t enterLength = BuildEnterUpdate(SendBuffer, DeviceId());
  dialog->SendSysEx(SendBuffer, enterLength);
  dialog->SetStatusLine(LoadString(IDS_ERASING));
  Reply reply;
  if (dialog->AwaitReply(timings.identifyWaitMs, isStatus, &reply) != WAIT_OBJECT_0) {
    dialog->ShowErrorAndRestore(IDS_TIMEOUT_1);
    return 0;
  }
  const int32_t enterStatus = reply.status;
  if (enterStatus == kAbort) return 0;
  dialog->SetStatusLine("");
  if (enterStatus == kNotInUpdateMode) {
    dialog->ShowErrorAndRestore(IDS_USE_UPDATE_MODE);
    return 0;
  }
  if (enterStatus != 0) {
    dialog->ShowErrorAndRestore(IDS_TRANSFER_ERROR);
    return 0;
  }
  dialog->session_.SetUpdateMode(true);
  dialog->KeepAwake();
  Sleep(timings.enterPauseMs);

  if (dialog->RunUpdatePlan() != 0) return 0;

  // Replies carry no sequence number, so an acknowledged plan does not prove the flash. Read
  // back what this run wrote while the device is still in its update mode (after
  // Finish-update it restarts, and its ports may change) and repair what differs. A flash that
  // still differs leaves the device there for another try.
  dialog->repairRounds_.store(0);
  FlashCheck check = FlashCheck::kSkipped;
  if (dialog->verifyAfterUpdate_) {
    for (int round = 0;; ++round) {
      std::vector<VerifyImageResult> results;
      const VerifyOutcome outcome = dialog->VerifyFlash(&results);
      dialog->StoreVerifyResults(outcome, results);
      if (outcome == VerifyOutcome::kAborted) return 0;
      if (outcome == VerifyOutcome::kMatch) break;
      // A device that stops answering is told as one, as a block that gets no answer is.
      const int message = outcome == VerifyOutcome::kTimeout      ? IDS_TIMEOUT_2
                          : outcome == VerifyOutcome::kSendFailed ? IDS_CANT_OPEN_MIDI_OUT
                                                                  : IDS_TRANSFER_ERROR;
      const int advice = outcome == VerifyOutcome::kDiffers      ? IDS_ADVICE_FLASH_DIFFERS
                         : outcome == VerifyOutcome::kUnreadable ? IDS_ADVICE_UNREADABLE
                                                                 : -1;
      if (outcome != VerifyOutcome::kDiffers || round == kMaxRepairRounds) {
        dialog->ShowErrorAndRestore(message, advice);
        return 0;
      }
      dialog->repairRounds_.store(round + 1);
      LogBackendMessage("read-back", ("the flash differs: repair " + std::to_string(round + 1)).c_str());
      // The progress goes back by the repair's work: a line says why first.
      const int differing = int(std::count_if(results.begin(), results.end(),
                                              [](const VerifyImageResult& r) { return r.differingBlocks > 0; }));
      view.ShowNote(RepairRoundText(round + 1, kMaxRepairRounds, differing));
      if (dialog->RepairFlash(results) != 0) return 0;
    }
    check = dialog->session_.Sampled() ? FlashCheck::kSampled : FlashCheck::kFull;
  }

  dialog->BeginRequest();
  const size_t finishLength = BuildFinishUpdate(SendBuffer, DeviceId());
  dialog->SendSysEx(SendBuffer, finishLength);
  if (dialog->AwaitReply(timings.identifyWaitMs, isStatus, &reply) != WAIT_OBJECT_0) {
    // Every image was written (and read back equal, unless --no-verify) before the finish: the
    // device may well have finished and restarted without its answer reaching us.
    dialog->ShowErrorAndRestore(IDS_TRANSFER_ERROR, IDS_ADVICE_FINISH_UNCONFIRMED);
    return 0;
  }
  // Every image is written and acknowledged; the Finish-update reply's status is not examined.
  if (reply.kind == ReplyKind::kAbort) return 0;

  dialog->session_.SetUpdateMode(false);
  dialog->SetStatusLine(LoadString(IDS_UPDATE_COMPLETED));
  if (dialog->ImagesWereHeld()) view.ShowNote(kImagesAlreadyHeld);
  // A check that did not read every byte says so: "completed" then promises less.
  dialog->flashCheck_.store(check);
  const std::string note = CR9UpdaterDlg::FlashCheckNote(check, dialog->session_.SamplesReason());
  if (!note.empty()) view.ShowNote(note);
  dialog->RestoreControls();
  dialog->EnableCommandButtons(false);
  return 0;
}

void CR9UpdaterDlg::TellPlan(bool writeBoot) {
  // The bytes each write row sends and the read-back reads.
  const auto bytesOf = [](const UpdateStep& step) -> uint32_t {
    FirmwareImage image;
    if (step.size != 0 || !FindFirmwareImage(step.resourceId, &image)) return step.size;
    return image.size;
  };
  WorkerEvent plan;
  plan.kind = WorkerEventKind::kPlanned;
  for (const UpdateStep& step : UpdatePlan) {
    const bool boot = step.address == 0;
    // The read-back reads every image of the plan, BOOT too when its rows are skipped.
    if (step.kind == kStepWrite && verifyAfterUpdate_) plan.read += bytesOf(step);
    if (boot && !writeBoot) continue;
    if (step.kind == kStepErase) plan.erase += step.size;
    if (step.kind == kStepWrite) plan.write += bytesOf(step);
  }
  View().OnWorkerEvent(plan);
}

int CR9UpdaterDlg::RunUpdatePlan() {
  // What the device already holds is left as it is, unless the whole plan is asked for or only
  // its frames may be sent.
  if (!fullUpdate_ && verifyAfterUpdate_) {
    if (CheckRegions() != 0) return -1;
    if (!regions_.empty()) return RunCheckedPlan();
  }
  bool writeBoot = true;
  // The BOOT region is rewritten only when the device does not already hold the carried stamp.
  const bool planHasBoot =
      std::any_of(UpdatePlan.begin(), UpdatePlan.end(), [](const UpdateStep& s) { return s.address == 0; });
  if (planHasBoot) {
    uint8_t deviceStamp[4];
    if (ReadDeviceMemory(kBootStampAddress, kStampLength, deviceStamp) != 0) {
      if (aborted_.load()) return -1;
      RestoreControls();
      return -1;
    }
    uint8_t carried[4];
    if (LoadImageBytes(kImageBoot, kBootStampOffset, kStampLength, carried) == 0 &&
        std::memcmp(deviceStamp, carried, kStampLength) == 0)
      writeBoot = false;
  }

  bootWritten_ = writeBoot;
  TellPlan(writeBoot);
  for (size_t row = 0; row < UpdatePlan.size(); ++row) {
    const UpdateStep& step = UpdatePlan[row];
    View().SetStepCounter(StepText(int(row) + 1));
    const bool skip = step.address == 0 && !writeBoot;
    if (skip) continue;
    if (step.kind == kStepErase && EraseRegion(step.address, step.size) != 0) return -1;
    if (step.kind == kStepWrite && WriteImage(step.address, step.size, step.resourceId) != 0) return -1;
  }
  return 0;
}

}  // namespace r9

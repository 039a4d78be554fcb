// Flash erase and block transfer, run on the update worker's thread.
//
// Each step sends a frame, waits for the reply and then goes on, sends the same frame again, or
// gives up with its own error box. ReplyStatus 255 means the window is closing: the step ends
// at once and touches neither the window nor the device.
#include <algorithm>
#include <cstdio>

#include "firmware/image_set.h"
#include "platform/kernel.h"
#include "updater/r9_updater_dlg.h"
#include "updater/strings.h"

namespace r9 {
namespace {

constexpr int kEraseMaxErrors = 7;     // error statuses before an erase gives up
constexpr int kBlockMaxFailures = 32;  // failures of one block in a row before a write gives up
constexpr int32_t kBlockSize = 4096;
constexpr int32_t kAbort = 255;

// What the view hears besides the controls: see WorkerEvent.
void Tell(DialogView& view, WorkerEventKind kind, uint32_t address, uint32_t size, uint32_t done = 0,
          uint32_t total = 0) {
  WorkerEvent event;
  event.kind = kind;
  event.address = address;
  event.size = size;
  event.done = done;
  event.total = total;
  view.OnWorkerEvent(event);
}

}  // namespace

int CR9UpdaterDlg::EraseRegion(uint32_t address, uint32_t size, bool partOfRegion) {
  // What an erase reaches no longer holds what the check before the first erase read there.
  if (RegionCheck* region = RegionAt(address)) region->keep = std::min(region->keep, address - region->address);
  View().SetProgressRange(10);
  Tell(View(), WorkerEventKind::kEraseBegin, address, size);
  int errors = 0;
  // An erase is answered with a Status frame, nothing else.
  const auto accept = [](const Reply& r) { return r.kind == ReplyKind::kStatus; };
  for (;;) {
    BeginRequest();
    SendErase(DeviceId(), address, size);
    View().SetProgressPos(1);
    SetStatusLine(LoadString(IDS_ERASING));
    Reply reply;
    // A time-out is never followed by a resend: the device may still be erasing.
    if (AwaitReply(GetTimings().eraseWaitMs, accept, &reply) != WAIT_OBJECT_0) {
      ShowErrorAndRestore(IDS_TIMEOUT_3);
      return -1;
    }
    const int32_t status = reply.status;
    if (status == 0) {
      View().SetProgressPos(10);
      Tell(View(), WorkerEventKind::kEraseEnd, address, size);
      Sleep(GetTimings().settleMs);
      return 0;
    }
    if (status == kAbort) return -1;
    // A device that erases only whole regions refuses a part of one: the caller erases the whole.
    if (partOfRegion) return 1;
    if (++errors == kEraseMaxErrors) {
      ShowErrorAndRestore(IDS_TRANSFER_ERROR);
      return -1;
    }
    Tell(View(), WorkerEventKind::kEraseResent, address, size, uint32_t(errors + 1), kEraseMaxErrors);
    Sleep(GetTimings().resendPauseMs);
  }
}

int CR9UpdaterDlg::WriteImage(uint32_t address, uint32_t size, uint32_t resourceId, uint32_t from) {
  FirmwareImage image;
  // The build links all six images in; a missing one, or a row asking for more bytes than the
  // image holds, would send what is not there.
  if (!FindFirmwareImage(resourceId, &image) || size > image.size || from % kBlockSize != 0) {
    ShowErrorAndRestore(IDS_TRANSFER_ERROR);
    return -1;
  }
  ImageData = image.data;
  ImageSize = int32_t(size == 0 ? image.size : size);
  if (int32_t(from) >= ImageSize) return 0;
  View().SetProgressRange(ImageSize);
  View().SetProgressPos(int32_t(from));
  Tell(View(), WorkerEventKind::kWriteBegin, address + from, uint32_t(ImageSize) - from);

  // A block is answered with an Acknowledge or refused with an error status.
  const auto accept = [](const Reply& r) {
    return r.kind == ReplyKind::kAck || (r.kind == ReplyKind::kStatus && r.status != 0);
  };
  const uint32_t wait = GetTimings().blockWaitMs;
  int32_t offset = int32_t(from);
  int32_t reached = offset;  // the furthest offset acknowledged
  int32_t blockLength = kBlockSize;
  int failures = 0;
  bool refused = false;  // the last wait ended with an error status
  for (;;) {
    if (offset + blockLength > ImageSize) blockLength = ImageSize - offset;
    // Every block sent so far has had its answer, so any reply still coming means an answer
    // was doubled somewhere and the pairing may be off by as many blocks. It matters where a
    // refusal is involved: after a refusal (which may have been for a block further back), or
    // when a refusal comes after the wait has taken an Acknowledge (the copy of an earlier
    // block's). Send those blocks again too: the same bytes over the same bytes change nothing.
    size_t lateRefusals = 0;
    const size_t extra = BeginRequest(&lateRefusals);
    if ((refused || lateRefusals > 0) && extra > 0 && offset > int32_t(from)) {
      offset -= int32_t(std::min<size_t>(extra, size_t((offset - int32_t(from)) / kBlockSize))) * kBlockSize;
      blockLength = kBlockSize;
    }
    refused = false;
    SendWriteBlock(DeviceId(), ImageData + offset, address + uint32_t(offset), uint32_t(blockLength));
    char text[64];
    std::snprintf(text, sizeof text, LoadString(IDS_DATA_TRANSMIT).c_str(), offset, ImageSize);
    SetStatusLine(text);

    int messageOnGiveUp;
    bool answerMayStillCome = false;
    Reply reply;
    if (AwaitReply(wait, accept, &reply) != WAIT_OBJECT_0) {
      messageOnGiveUp = IDS_TIMEOUT_2;
      answerMayStillCome = true;
    } else {
      if (reply.kind == ReplyKind::kAbort) return -1;
      if (reply.kind == ReplyKind::kAck) {
        failures = 0;
        offset += blockLength;
        View().SetProgressPos(offset);
        // Blocks sent once more after a doubled answer were counted the first time.
        if (offset > reached) {
          Tell(View(), WorkerEventKind::kWritten, address, uint32_t(offset - reached));
          reached = offset;
        }
        if (offset >= ImageSize) return 0;
        continue;
      }
      messageOnGiveUp = IDS_TRANSFER_ERROR;
      refused = true;
    }
    // Time-outs and error statuses share one count; the failure that ends it picks the message.
    for (;;) {
      if (++failures == kBlockMaxFailures) {
        ShowErrorAndRestore(messageOnGiveUp);
        return -1;
      }
      if (!answerMayStillCome) break;
      // A device that has stopped answering costs a second per block and one per fence: each
      // try is told, so that the tries do not pass in silence.
      Tell(View(), WorkerEventKind::kNoAnswer, address + uint32_t(offset), uint32_t(blockLength),
           uint32_t(failures + 1), kBlockMaxFailures);
      // The late answer must not end the resend's wait, nor any wait after it.
      const int fence = Resync(wait, Fence::kStampRead);
      if (fence == kAbort) return -1;
      if (fence == 0) break;
      messageOnGiveUp = IDS_TIMEOUT_2;  // the fence's answer did not come either: one more try gone
    }
    Tell(View(), WorkerEventKind::kBlockResent, address + uint32_t(offset), uint32_t(blockLength),
         uint32_t(failures + 1), kBlockMaxFailures);
    Sleep(GetTimings().resendPauseMs);
  }
}

}  // namespace r9

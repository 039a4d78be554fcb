// The reply dispatcher and the request/reply handshake.
//
// The device answers asynchronously. Every received SysEx message lands in MidiIn's queue on
// the driver thread; every timer tick drains the queue here, stores the outcome of a reply in
// ReplyStatus (and its data) and signals ReplyEvent, and answers the device's own requests.
// Replies carry no sequence number: whatever comes next ends the worker's current wait.
#include <cstring>

#include "firmware/image_set.h"
#include "platform/backend_log.h"
#include "platform/kernel.h"
#include "protocol/codec.h"
#include "updater/r9_updater_dlg.h"

namespace r9 {

void CR9UpdaterDlg::OnDispatchTimer(uint32_t, uint32_t, uintptr_t user, uintptr_t, uintptr_t) {
  reinterpret_cast<CR9UpdaterDlg*>(user)->DispatchReplies();
}

void CR9UpdaterDlg::DispatchReplies() {
  std::lock_guard<std::mutex> lock(dispatchMutex_);
  // Counted for the waits that have passed their deadline (AwaitReply).
  dispatchPassesBegun_.fetch_add(1);
  struct PassEnd {
    std::atomic<uint64_t>& ended;
    ~PassEnd() { ended.fetch_add(1); }
  } passEnd{dispatchPassesEnded_};
  for (;;) {
    if (!dispatching_.load()) return;
    size_t length = 0;
    uint64_t arrival = 0;
    const uint8_t* m = MidiIn.PeekSysEx(&length, &arrival);
    if (!m) return;
    if (dispatchObserver_) dispatchObserver_(m, length);
    DispatchPiece(m, length, arrival);
    MidiIn.PopSysEx();
  }
}

// A driver may hand a SysEx message back in several buffers (at a buffer's end, or in small
// pieces as a matter of course): each comes as an entry of its own, and only the first starts
// with F0. The pieces are joined here, so the frame is acted on whole, as if it had come in one.
void CR9UpdaterDlg::DispatchPiece(const uint8_t* m, size_t length, uint64_t arrival) {
  if (length == 0) return;
  const bool starts = m[0] == kSysExStart;
  const bool ends = m[length - 1] == kSysExEnd;
  if (starts) {
    if (!unfinished_.empty()) {
      LogBackendMessage("midi-in", ("a message of " + std::to_string(unfinished_.size()) +
                                    " bytes was cut off by the next one before its end (F7): dropped")
                                       .c_str());
      unfinished_.clear();
    }
    if (ends) {
      DispatchOne(m, length, arrival);
      return;
    }
    unfinished_.assign(m, m + length);
    // Its place in the order of arrival is its first piece's: a message that began before a
    // request was sent is no answer to it.
    unfinishedArrival_ = arrival;
    unfinishedPieces_ = 1;
    return;
  }
  // A piece without a message to continue: bytes of a frame whose start was lost, or a
  // driver's stray bytes. Nothing the host can act on.
  if (unfinished_.empty()) return;
  if (unfinished_.size() + length > kMaxJoinedMessage) {
    LogBackendMessage(
        "midi-in",
        ("a message grew past " + std::to_string(kMaxJoinedMessage) + " bytes without its end (F7): dropped").c_str());
    unfinished_.clear();
    return;
  }
  unfinished_.insert(unfinished_.end(), m, m + length);
  ++unfinishedPieces_;
  if (!ends) return;
  const std::vector<uint8_t> joined = std::move(unfinished_);
  unfinished_.clear();
  if (joinObserver_) joinObserver_(joined.data(), joined.size(), unfinishedPieces_);
  DispatchOne(joined.data(), joined.size(), unfinishedArrival_);
}

void CR9UpdaterDlg::SetJoinObserver(std::function<void(const uint8_t*, size_t, size_t)> observer) {
  std::lock_guard<std::mutex> lock(dispatchMutex_);
  joinObserver_ = std::move(observer);
}

void CR9UpdaterDlg::Signal(int32_t status) {
  ReplyStatus.store(status);
  ReplyEvent_->SetEvent();
}

// Acts on one received message of the given length; never reads past it. A frame too short
// for the offsets its kind examines is dropped, except a Read reply, which ends the wait as a
// failed read.
void CR9UpdaterDlg::DispatchOne(const uint8_t* m, size_t length, uint64_t arrival) {
  if (length < 2 || m[0] != kSysExStart) return;

  if (m[1] == kMakerId) {
    if (length < 5) return;
    switch (m[4]) {
      case kSubStatus:
        if (length >= 6) {
          Record({ReplyKind::kStatus, m[5], 0, {}, arrival});
          Signal(m[5]);
        }
        return;
      case kSubEnterUpdate:
      case kSubFinishUpdate:
      case kSubDeviceRequest5:
        SendStatus(kStatusOk);
        return;
      case kSubWriteBlock:  // Acknowledge
        Record({ReplyKind::kAck, 0, 0, {}, arrival});
        Signal(0);
        return;
      case kSubDeviceRequest3:
        return;
      case kSubMemory:
        DispatchReadReply(m, length, arrival);
        return;
      default:
        SendStatus(kStatusRefused);
        return;
    }
  }

  if (m[1] == kUniversalNonRealTime) {
    if (length < 5 || m[3] != kGeneralInformation) return;
    switch (m[4]) {
      case kIdentityRequestCode: {
        uint8_t reply[kHostIdentityReplyLength];
        SendSysEx(reply, BuildHostIdentityReply(reply));
        return;
      }
      case kIdentityReplyCode:
        if (length < 10) return;
        {
          std::lock_guard<std::mutex> lock(readMutex_);
          std::memcpy(ReplyIdentity.data(), m + 6, 4);
        }
        Record({ReplyKind::kIdentity, 0, 0, {}, arrival});
        Signal(0);
        return;
      default:
        SendStatus(kStatusRefused);
        return;
    }
  }
}

void CR9UpdaterDlg::DispatchReadReply(const uint8_t* m, size_t length, uint64_t arrival) {
  if (length < 6) {
    Record({ReplyKind::kRead, 1, 0, {}, arrival});
    Signal(1);
    return;
  }
  if (m[5] != kReadReplyMarker) {
    // Not a read reply: ends the wait with the status of the previous reply. Nothing the
    // worker could take as the answer to its request.
    ReplyEvent_->SetEvent();
    return;
  }
  if (length < 11 || m[6] != kReadSelector) {
    Record({ReplyKind::kRead, 1, 0, {}, arrival});
    Signal(1);
    return;
  }
  const size_t d = size_t(m[9]) + 128 * size_t(m[10]);
  const size_t p = PackedLength(d);
  // Data, five CRC groups; the closing F7 is not looked for.
  if (length < 11 + p + 5) {
    Record({ReplyKind::kRead, 1, uint32_t(d), {}, arrival});
    Signal(1);
    return;
  }
  int32_t status = 1;
  Reply reply{ReplyKind::kRead, 1, uint32_t(d), {}, arrival};
  {
    std::lock_guard<std::mutex> lock(readMutex_);
    if (size_t(ReadPosition) + d <= kReadBufferSize) {
      uint8_t* at = ReadBuffer.get() + ReadPosition;
      Unpack7(at, m + 11, p);
      if (CrcBlock(at, d) == Decode7To32(m + 11 + p)) {
        // The worker takes the bytes from its own reply, never from whatever ReadBuffer holds.
        reply.data.assign(at, at + d);
        ReadPosition += int32_t(d);
        status = 0;
      }
    }
  }
  reply.status = status;
  Record(std::move(reply));
  Signal(status);
}

int CR9UpdaterDlg::ReadDeviceMemory(uint32_t address, uint32_t length, uint8_t* out) {
  return session_.Read(address, length, out, timings_.readWaitMs).result == ReadResult::kOk ? 0 : -1;
}

void CR9UpdaterDlg::SetDispatchObserver(std::function<void(const uint8_t*, size_t)> observer) {
  std::lock_guard<std::mutex> lock(dispatchMutex_);
  dispatchObserver_ = std::move(observer);
}

uint32_t CR9UpdaterDlg::WaitForReply(uint32_t timeoutMs) {
  // The single abort signal is taken by whichever wait runs at that moment; later waits of the
  // same worker still see ReplyStatus 255 at once.
  if (aborted_.load()) return WAIT_OBJECT_0;
  return ReplyEvent_->Wait(timeoutMs);
}

}  // namespace r9

// The reply dispatcher and the request/reply handshake.
//
// The device answers asynchronously. Every received SysEx message lands in MidiIn's queue on
// the driver thread; every timer tick drains the queue here, stores the outcome of a reply in
// ReplyStatus (and its data) and signals ReplyEvent, and answers the device's own requests.
// Replies carry no sequence number: whatever comes next ends the worker's current wait.
#include <chrono>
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
    LogBackendMessage("midi-in", ("a message grew past " + std::to_string(kMaxJoinedMessage) +
                                  " bytes without its end (F7): dropped")
                                     .c_str());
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
  return ReadOnce(address, length, out, timings_.readWaitMs) == ReadResult::kOk ? 0 : -1;
}

uint32_t CR9UpdaterDlg::ReadBackWait(uint32_t length) const {
  const uint32_t wire = uint32_t(kReadRequestLength + ReadReplyLength(length));
  const uint32_t slowest = ReadBackWaitMs(timings_, wire);
  // Once this link has carried long reads, twice the slowest of them per byte bounds the wait
  // (never more than the slowest link's): a lost answer on a fast link then costs about the
  // margin, not the seconds a MIDI cable would take.
  if (readMsPerWireByte_ <= 0) return slowest;
  const double learned = timings_.readBackMarginMs + 2 * readMsPerWireByte_ * wire;
  return learned < slowest ? uint32_t(learned) : slowest;
}

ReadResult CR9UpdaterDlg::ReadOnce(uint32_t address, uint32_t length, uint8_t* out, uint32_t waitMs, uint32_t* got,
                                   const std::vector<std::vector<uint8_t>>* ignore) {
  // The answer to a read that timed out may still come: it would pass for this read's own.
  if (readOutstanding_) {
    const Fence fence = ReadFence();
    const uint32_t fenceWait =
        fence == Fence::kIdentity
            ? ReadBackWaitMs(timings_, uint32_t(kIdentityRequestLength + kIdentityReplyLength))
            : ReadBackWait(fence == Fence::kStampRead ? uint32_t(kStampLength) : refusedRead_.length);
    switch (Resync(fenceWait, fence)) {
      case 0:
        break;
      case 255:
        return ReadResult::kAborted;
      case 2:
        return ReadResult::kSendFailed;
      default:
        return ReadResult::kTimeout;
    }
    readOutstanding_ = false;
    // The fence has emptied the link: nothing that came before it is still on its way, so an
    // answer equal to an earlier one, or as long as the fence's, is this read's own.
    ignore = nullptr;
    lastReadLength_ = 0;
  }
  const uint32_t previous = lastReadLength_;
  const size_t n = BuildReadRequest(SendBuffer, DeviceId(), address, length);
  {
    std::lock_guard<std::mutex> lock(readMutex_);
    ReadPosition = 0;
  }
  lastReadLength_ = length;
  BeginRequest();
  const auto sent = std::chrono::steady_clock::now();
  // A port that refuses the request will not carry its answer either.
  if (SendSysEx(SendBuffer, n) < 0) return ReadResult::kSendFailed;
  // Its own reply says it carries the length asked for. A device that takes only shorter
  // reads may send fewer bytes; a reply of the previous request's length is that request's
  // (a doubled answer), as is one with more bytes than asked. A refusal comes as an error
  // status.
  const auto accept = [length, previous](const Reply& r) {
    if (r.kind == ReplyKind::kStatus) return r.status != 0;
    if (r.kind != ReplyKind::kRead) return false;
    return r.length == length || (r.length < length && r.length != previous);
  };
  Reply reply;
  if (AwaitReply(waitMs, accept, &reply) != WAIT_OBJECT_0) {
    readOutstanding_ = true;
    return ReadResult::kTimeout;
  }
  if (reply.kind == ReplyKind::kAbort) return ReadResult::kAborted;
  if (ignore && reply.status == 0)
    for (const std::vector<uint8_t>& earlier : *ignore)
      if (reply.data == earlier) {
        // A late copy of an earlier answer, whose own answer is still on its way, or this read's
        // own answer: only a fence can tell.
        readOutstanding_ = true;
        return ReadResult::kUncertain;
      }
  // A refused or cut-short read is asked again smaller or elsewhere at once: first let a doubled
  // copy of this answer arrive, so that it is dropped as stale instead of answering that read.
  if (reply.kind == ReplyKind::kStatus) {
    Sleep(timings_.settleMs);
    return ReadResult::kRefused;
  }
  if (reply.status != 0 || reply.data.size() != reply.length) return ReadResult::kFailed;
  if (reply.length < length) {
    if (got) *got = reply.length;
    Sleep(timings_.settleMs);
    return ReadResult::kCut;
  }
  // A read succeeds only with its own reply's bytes, never with whatever ReadBuffer holds.
  std::memcpy(out, reply.data.data(), length);
  // Long reads show what the link carries: their time is mostly bytes on the wire, where a
  // short read's is mostly latency.
  if (length >= kMinReadBackSize) {
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - sent).count();
    const double perByte = ms / double(kReadRequestLength + ReadReplyLength(length));
    if (perByte > readMsPerWireByte_) readMsPerWireByte_ = perByte;
  }
  return ReadResult::kOk;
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

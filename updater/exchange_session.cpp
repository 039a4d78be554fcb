// The run's exchanges with the device: the rules are stated in exchange_session.h.
#include "updater/exchange_session.h"

#include <algorithm>
#include <chrono>
#include <cstring>

#include "firmware/image_set.h"
#include "platform/backend_log.h"
#include "platform/kernel.h"
#include "protocol/frames.h"
#include "updater/r9_updater_dlg.h"

namespace r9 {
namespace {

constexpr int kBadReplyTries = 3;  // replies that fail their CRC before a read gives up
// Waits that time out with nothing at all coming in before a read gives up: the read's own and
// the fences before its next tries.
constexpr int kTimeoutTries = 3;
// Waits of any kind before a read gives up, also while late answers keep coming in.
constexpr int kMaxWaits = 8;
// A fence after one that ended while late answers were arriving waits up to this many times its
// own wait (within the stamp reads' wait).
constexpr uint32_t kMaxFenceWaitFactor = 8;

// The length of the next read of the remaining bytes: at most chunk, never the previous
// request's length. The last piece of a range that would repeat it is split in two of
// different lengths.
uint32_t NextReadLength(uint32_t chunk, uint32_t remaining, uint32_t previous) {
  uint32_t n = std::min(chunk, remaining);
  if (n != previous || n < 3) return n;
  return n == remaining ? n / 2 + 1 : n - 1;
}

}  // namespace

ExchangeSession::ExchangeSession(CR9UpdaterDlg& link) : link_(link), readSize_(kMaxReadSize) {}

void ExchangeSession::Reset(uint32_t startReadSize) {
  {
    std::lock_guard<std::mutex> lock(owedMutex_);
    owed_.clear();
    currentSeq_ = 0;
  }
  updateMode_ = false;
  fenceWaitFactor_ = 1;
  lastTimeoutSawAnswers_ = false;
  lastLength_ = 0;
  readMsPerWireByte_ = 0;
  readSize_ = startReadSize;
  sampled_.store(false);
  pending_ = Observation{};
  refusedRead_ = Observation{};
  fenceDue_ = false;
  fenceAvoid_ = 0;
}

// --- What is owed ------------------------------------------------------------------------------

bool ExchangeSession::Explains(const Owed& owed, const Reply& reply) {
  if (owed.identity) return reply.kind == ReplyKind::kIdentity;
  // A read is answered with its bytes, fewer of them by a device that cuts long reads, a reply
  // that failed on the way, or an error status.
  if (reply.kind == ReplyKind::kStatus) return reply.status != 0;
  if (reply.kind != ReplyKind::kRead) return false;
  return reply.status != 0 || reply.length <= owed.length;
}

uint64_t ExchangeSession::Add(bool identity, uint32_t length) {
  std::lock_guard<std::mutex> lock(owedMutex_);
  const uint64_t seq = nextSeq_++;
  owed_.push_back({identity, length, seq});
  currentSeq_ = seq;
  return seq;
}

void ExchangeSession::Settle(uint64_t seq) {
  std::lock_guard<std::mutex> lock(owedMutex_);
  owed_.erase(std::remove_if(owed_.begin(), owed_.end(), [seq](const Owed& o) { return o.seq <= seq; }), owed_.end());
}

void ExchangeSession::SettleAll() {
  std::lock_guard<std::mutex> lock(owedMutex_);
  owed_.clear();
  currentSeq_ = 0;
}

size_t ExchangeSession::Answered() const {
  std::lock_guard<std::mutex> lock(owedMutex_);
  return answered_;
}

void ExchangeSession::Observe(const Reply& reply) {
  std::lock_guard<std::mutex> lock(owedMutex_);
  // The request being waited for is not settled by a reply its wait would not take.
  for (const Owed& o : owed_) {
    if (o.seq == currentSeq_ || !Explains(o, reply)) continue;
    const uint64_t seq = o.seq;
    owed_.erase(
        std::remove_if(owed_.begin(), owed_.end(), [&](const Owed& e) { return e.seq <= seq && e.seq != currentSeq_; }),
        owed_.end());
    ++answered_;
    return;
  }
}

bool ExchangeSession::Owes(const Reply& reply) const {
  std::lock_guard<std::mutex> lock(owedMutex_);
  return std::any_of(owed_.begin(), owed_.end(),
                     [&](const Owed& o) { return o.seq != currentSeq_ && Explains(o, reply); });
}

bool ExchangeSession::OwesAnything() const {
  std::lock_guard<std::mutex> lock(owedMutex_);
  return std::any_of(owed_.begin(), owed_.end(), [&](const Owed& o) { return o.seq != currentSeq_; });
}

// --- Fences ------------------------------------------------------------------------------------

bool ExchangeSession::PickFence(FenceKind preferred, FenceKind* fence, uint32_t avoidLength) const {
  const auto usable = [&](FenceKind kind, bool free) {
    Reply answer;
    switch (kind) {
      case FenceKind::kIdentity:
        answer.kind = ReplyKind::kIdentity;
        break;
      case FenceKind::kStampRead:
        // Samples are 4-byte reads: a late copy of the fence's answer would pass for a sample's.
        if (sampled_.load() || avoidLength == kStampLength) return false;
        answer.kind = ReplyKind::kRead;
        answer.length = kStampLength;
        break;
      case FenceKind::kRefusedRead:
        // The read the device would not take gets the same answer again: a refusal, or a reply
        // cut to the device's limit, which no sample's wait takes unless that limit is 4 bytes.
        if (!sampled_.load() || refusedRead_.length == 0 || refusedRead_.cutTo == kStampLength ||
            (refusedRead_.cutTo != 0 && refusedRead_.cutTo == avoidLength))
          return false;
        answer.kind = refusedRead_.cutTo == 0 ? ReplyKind::kStatus : ReplyKind::kRead;
        answer.status = refusedRead_.cutTo == 0 ? 2 : 0;
        answer.length = refusedRead_.cutTo;
        break;
    }
    return !free || !Owes(answer);
  };
  for (FenceKind kind : {preferred, FenceKind::kStampRead, FenceKind::kIdentity, FenceKind::kRefusedRead})
    if (usable(kind, true)) {
      *fence = kind;
      return true;
    }
  // Every kind is owed: the preferred one once more. Its answer ends it only after the owed
  // answers of its kind have come (rule 2 gives each of them to the oldest request it fits).
  if (usable(preferred, false)) {
    *fence = preferred;
    return true;
  }
  return false;
}

uint32_t ExchangeSession::FenceWait(FenceKind fence) const {
  const Timings& t = link_.GetTimings();
  uint32_t wait = 0;
  switch (fence) {
    case FenceKind::kIdentity:
      wait = ReadBackWaitMs(t, uint32_t(kIdentityRequestLength + kIdentityReplyLength));
      break;
    case FenceKind::kStampRead:
      wait = ReadBackWait(kStampLength);
      break;
    case FenceKind::kRefusedRead:
      wait = ReadBackWait(refusedRead_.length);
      break;
  }
  return uint32_t(std::min<uint64_t>(uint64_t(wait) * fenceWaitFactor_, std::max(wait, t.readWaitMs)));
}

int ExchangeSession::AwaitOwed(uint32_t timeoutMs) {
  // Every kind of fence is owed: wait for those answers instead of asking once more.
  {
    std::lock_guard<std::mutex> lock(owedMutex_);
    currentSeq_ = 0;
  }
  Reply reply;
  if (link_.AwaitReply(
          timeoutMs, [this](const Reply& r) { return Owes(r); }, &reply) != WAIT_OBJECT_0) {
    lastTimeoutSawAnswers_ = false;
    return 1;
  }
  if (reply.kind == ReplyKind::kAbort) return 255;
  Observe(reply);
  lastTimeoutSawAnswers_ = true;
  return 1;
}

int ExchangeSession::Fence(uint32_t timeoutMs, FenceKind preferred) {
  FenceKind kind;
  if (!PickFence(preferred, &kind, fenceDue_ ? fenceAvoid_ : 0))
    return AwaitOwed(timeoutMs ? timeoutMs : FenceWait(FenceKind::kIdentity));
  if (timeoutMs == 0) timeoutMs = FenceWait(kind);
  const bool identity = kind == FenceKind::kIdentity;
  const uint32_t length = kind == FenceKind::kStampRead ? kStampLength : identity ? 0 : refusedRead_.length;
  const uint32_t cutTo = refusedRead_.cutTo;
  size_t n = kIdentityRequestLength;
  const uint8_t* frame = kIdentityRequestImage;
  if (!identity) {
    // The last bytes of the BOOT stamp: every device answers a read of 4 bytes.
    n = BuildReadRequest(
        SendBuffer, DeviceId(),
        kBootStampAddress + uint32_t(kStampLength) - std::min<uint32_t>(length, uint32_t(kStampLength)), length);
    frame = SendBuffer;
  }
  link_.BeginRequest();
  const uint64_t seq = Add(identity, length);
  lastLength_ = length;
  const size_t before = Answered();
  if (link_.SendSysEx(frame, n) < 0) {
    Settle(seq);
    return 2;
  }
  const auto accept = [this, kind, cutTo](const Reply& r) {
    if (Owes(r)) return false;  // rule 3: an owed answer settles what it answers
    switch (kind) {
      case FenceKind::kIdentity:
        return r.kind == ReplyKind::kIdentity;
      case FenceKind::kStampRead:
        return r.kind == ReplyKind::kRead && r.length == kStampLength;
      case FenceKind::kRefusedRead:
        if (cutTo == 0) return r.kind == ReplyKind::kStatus && r.status != 0;
        return r.kind == ReplyKind::kRead && r.length == cutTo;
    }
    return false;
  };
  Reply reply;
  if (link_.AwaitReply(timeoutMs, accept, &reply) != WAIT_OBJECT_0) {
    std::lock_guard<std::mutex> lock(owedMutex_);
    currentSeq_ = 0;
    lastTimeoutSawAnswers_ = answered_ > before;
    if (lastTimeoutSawAnswers_) fenceWaitFactor_ = std::min(fenceWaitFactor_ * 2, kMaxFenceWaitFactor);
    return 1;
  }
  if (reply.kind == ReplyKind::kAbort) return 255;
  SettleAll();
  // A doubled copy of the fence's answer comes at once: let it in, so that the next request's
  // wait drops it as stale instead of taking it.
  Sleep(link_.GetTimings().settleMs);
  ++fencesDone_;
  fenceWaitFactor_ = 1;
  fenceDue_ = false;
  return 0;
}

int ExchangeSession::FenceBeforeRead() {
  FenceKind preferred = FenceKind::kIdentity;
  if (!sampled_.load()) {
    if (updateMode_) preferred = FenceKind::kStampRead;
  } else if (refusedRead_.length != 0 && refusedRead_.cutTo != kStampLength) {
    preferred = FenceKind::kRefusedRead;
  }
  return Fence(0, preferred);
}

// --- Reads -------------------------------------------------------------------------------------

uint32_t ExchangeSession::ReadBackWait(uint32_t length) const {
  const Timings& t = link_.GetTimings();
  const uint32_t wire = uint32_t(kReadRequestLength + ReadReplyLength(length));
  const uint32_t slowest = ReadBackWaitMs(t, wire);
  // Once this link has carried long reads, twice the slowest of them per byte bounds the wait
  // (never more than the slowest link's): a lost answer on a fast link then costs about the
  // margin, not the seconds a MIDI cable would take.
  if (readMsPerWireByte_ <= 0) return slowest;
  const double learned = t.readBackMarginMs + 2 * readMsPerWireByte_ * wire;
  return learned < slowest ? uint32_t(learned) : slowest;
}

ExchangeSession::ReadOutcome ExchangeSession::Read(uint32_t address, uint32_t length, uint8_t* out, uint32_t waitMs,
                                                   const std::vector<std::vector<uint8_t>>* ignore) {
  ReadOutcome outcome;
  // Rule 4: nothing but a fence while something is owed.
  if (fenceDue_ || OwesAnything()) {
    switch (FenceBeforeRead()) {
      case 0:
        break;
      case 255:
        outcome.result = ReadResult::kAborted;
        return outcome;
      case 2:
        outcome.result = ReadResult::kSendFailed;
        return outcome;
      default:
        outcome.result = ReadResult::kTimeout;
        return outcome;
    }
    // Rule 7: the fence has emptied the link.
    ignore = nullptr;
  }
  const uint32_t previous = lastLength_;
  const size_t n = BuildReadRequest(SendBuffer, DeviceId(), address, length);
  {
    std::lock_guard<std::mutex> lock(link_.readMutex_);
    link_.ReadPosition = 0;
  }
  link_.BeginRequest();
  const uint64_t seq = Add(false, length);
  lastLength_ = length;
  const size_t before = Answered();
  const auto sent = WaitClock::now();
  // A port that refuses the request will not carry its answer either.
  if (link_.SendSysEx(SendBuffer, n) < 0) {
    Settle(seq);
    outcome.result = ReadResult::kSendFailed;
    return outcome;
  }
  // Its own reply says it carries the length asked for. A device that takes only shorter reads
  // may send fewer bytes; a shorter reply of the previous request's length is that request's
  // (rule 5), as is one with more bytes than asked. A refusal comes as an error status.
  const auto accept = [this, length, previous](const Reply& r) {
    if (Owes(r)) return false;  // rule 3
    if (r.kind == ReplyKind::kStatus) return r.status != 0;
    if (r.kind != ReplyKind::kRead) return false;
    return r.length == length || (r.length < length && r.length != previous);
  };
  Reply reply;
  if (link_.AwaitReply(waitMs, accept, &reply) != WAIT_OBJECT_0) {
    std::lock_guard<std::mutex> lock(owedMutex_);
    currentSeq_ = 0;
    lastTimeoutSawAnswers_ = answered_ > before;
    outcome.result = ReadResult::kTimeout;
    return outcome;
  }
  if (reply.kind == ReplyKind::kAbort) {
    outcome.result = ReadResult::kAborted;
    return outcome;
  }
  SettleAll();
  if (ignore && reply.status == 0)
    for (const std::vector<uint8_t>& earlier : *ignore)
      if (reply.data == earlier) {
        // A late copy of an earlier answer, whose own answer is still on its way, or this read's
        // own answer: only a fence can tell (rule 1).
        Add(false, length);
        std::lock_guard<std::mutex> lock(owedMutex_);
        currentSeq_ = 0;
        outcome.result = ReadResult::kUncertain;
        return outcome;
      }
  // A refused or cut-short read is asked again at once: first let a doubled copy of this answer
  // arrive, so that it is dropped as stale instead of answering that read.
  if (reply.kind == ReplyKind::kStatus) {
    Sleep(link_.GetTimings().settleMs);
    outcome.result = ReadResult::kRefused;
    return outcome;
  }
  if (reply.status != 0 || reply.data.size() != reply.length) {
    outcome.result = ReadResult::kFailed;
    return outcome;
  }
  if (reply.length < length) {
    outcome.got = reply.length;
    Sleep(link_.GetTimings().settleMs);
    outcome.result = ReadResult::kCut;
    return outcome;
  }
  // A read succeeds only with its own reply's bytes, never with whatever ReadBuffer holds.
  std::memcpy(out, reply.data.data(), length);
  // Long reads show what the link carries: their time is mostly bytes on the wire, where a
  // short read's is mostly latency.
  if (length >= kMinReadBackSize) {
    const double ms = std::chrono::duration<double, std::milli>(WaitClock::now() - sent).count();
    const double perByte = ms / double(kReadRequestLength + ReadReplyLength(length));
    if (perByte > readMsPerWireByte_) readMsPerWireByte_ = perByte;
  }
  outcome.result = ReadResult::kOk;
  return outcome;
}

ReadResult ExchangeSession::ReadSpan(uint32_t address, uint32_t length, uint8_t* out) {
  readSize_ = std::clamp(readSize_, kMinReadBackSize, kMaxReadSize);
  int badReplies = 0;
  int timeouts = 0;
  int waits = 0;
  uint32_t done = 0;
  while (done < length) {
    // A refusal or a cut seen once is asked again as it was (rule 6).
    const uint32_t n = pending_.length != 0 && pending_.length <= length - done
                           ? pending_.length
                           : NextReadLength(readSize_, length - done, lastLength_);
    const ReadOutcome read = Read(address + done, n, out + done, ReadBackWait(n));
    if (read.result != ReadResult::kOk) ++troubles_;
    switch (read.result) {
      case ReadResult::kOk:
        if (pending_.length != 0)
          LogBackendMessage("read-back", ("a read of " + std::to_string(pending_.length) +
                                          " bytes turned down once was answered in full when asked again: the read "
                                          "size stays")
                                             .c_str());
        pending_ = Observation{};
        done += n;
        badReplies = 0;
        timeouts = 0;
        waits = 0;
        break;
      case ReadResult::kRefused:
      case ReadResult::kCut: {
        const Observation seen{n, read.result == ReadResult::kCut ? read.got : 0};
        if (pending_.length != seen.length || pending_.cutTo != seen.cutTo) {
          // Once is no rule: ask again behind a fence whose answer cannot look like this one.
          pending_ = seen;
          fenceDue_ = true;
          fenceAvoid_ = seen.cutTo;
          break;
        }
        pending_ = Observation{};
        // A device that refuses or cuts a long read does so again: go on with the smaller size.
        if (n <= kMinReadBackSize || readSize_ <= kMinReadBackSize ||
            (read.result == ReadResult::kCut && read.got < kMinReadBackSize)) {
          // The sampled read-back's fence asks this again: the device answers it as it did now.
          refusedRead_ = seen;
          return ReadResult::kRefused;
        }
        readSize_ = read.result == ReadResult::kCut ? read.got : std::max(kMinReadBackSize, n / 2);
        break;
      }
      case ReadResult::kFailed:
        if (++badReplies == kBadReplyTries) return ReadResult::kFailed;
        break;
      case ReadResult::kTimeout:
        if (++waits == kMaxWaits) return ReadResult::kTimeout;
        if (!lastTimeoutSawAnswers_ && ++timeouts == kTimeoutTries) return ReadResult::kTimeout;
        break;
      case ReadResult::kAborted:
      case ReadResult::kSendFailed:
      case ReadResult::kUncertain:  // not without a list of earlier answers
        return read.result;
    }
  }
  return ReadResult::kOk;
}

std::string ExchangeSession::SamplesReason() const {
  if (refusedRead_.length == 0) return std::string();
  const std::string asked = "two reads of " + std::to_string(refusedRead_.length) + " bytes";
  if (refusedRead_.cutTo == 0) return "it refused " + asked;
  return "it answered " + asked + " with " + std::to_string(refusedRead_.cutTo) + " bytes";
}

}  // namespace r9

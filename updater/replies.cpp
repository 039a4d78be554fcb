// Matching the device's replies to the worker's requests.
//
// Replies carry no sequence number, and the device answers one frame after the other. Left to
// itself, whatever reply comes next would end the current wait: an answer that comes after its
// wait has timed out (a slow device) would end the next wait, and from then on every wait would
// be ended by the answer to the frame before, so a refused block would make the updater resend
// the block after it and report success with the refused one missing. Three rules keep every
// wait to its own answer:
//  - a reply that reached the input port before the request was sent is no answer to it. This
//    is decided by the port's order of arrival, not by when the dispatcher hands the reply on,
//    so a doubled answer still queued when the next request leaves cannot end that request;
//  - each wait takes only the kinds of reply its request can get (an Acknowledge or an error
//    status for a block, a Status frame for an erase, a Read reply for a read, ...), so a
//    doubled answer of another kind never ends it;
//  - after a wait has timed out, its answer is owed: before anything else is sent that could get
//    the same kind of answer, a fence request goes out whose answer nothing owed can explain, and
//    every reply up to its answer is dropped: the device answers in order, so nothing stale is
//    left behind. The exchange session keeps what is owed (exchange_session.h); every reply that
//    no wait takes goes to it.
// These rules narrow the gap but cannot close it: a copy of an answer that arrives after the
// next request left looks like that request's own. So an update reads the flash back before it
// says it is done (verify.cpp); the rules keep a fault-free run to exactly the frames of the update
// and make the read-back rarely find anything.
#include <algorithm>
#include <chrono>
#include <utility>

#include "firmware/image_set.h"
#include "platform/kernel.h"
#include "updater/r9_updater_dlg.h"

namespace r9 {
namespace {

// Enough for every reply a worker may still be waiting for; older ones are stale anyway.
constexpr size_t kMaxKeptReplies = 256;

}  // namespace

void CR9UpdaterDlg::Record(Reply reply) {
  std::lock_guard<std::mutex> lock(repliesMutex_);
  if (replies_.size() == kMaxKeptReplies) {
    DropReplyLocked(replies_.front());
    replies_.pop_front();
  }
  replies_.push_back(std::move(reply));
}

void CR9UpdaterDlg::DropReplyLocked(const Reply& reply) { session_.Observe(reply); }

size_t CR9UpdaterDlg::BeginRequest(size_t* refusals) {
  // The event first: a reply that slips in between is dropped below, its signal only wakes the
  // wait once for nothing.
  ReplyEvent_->ResetEvent();
  session_.OtherRequest();
  std::lock_guard<std::mutex> lock(repliesMutex_);
  for (const Reply& r : replies_) {
    ++untaken_;
    ++untakenTotal_;
    if (r.kind == ReplyKind::kStatus && r.status != 0) ++untakenRefusals_;
    DropReplyLocked(r);
  }
  replies_.clear();
  // Everything that has reached the port by now came before the request.
  requestArrival_ = MidiIn.ArrivalCount();
  const size_t untaken = untaken_;
  if (refusals) *refusals = untakenRefusals_;
  untaken_ = 0;
  untakenRefusals_ = 0;
  return untaken;
}

uint32_t CR9UpdaterDlg::AwaitReply(uint32_t timeoutMs, const std::function<bool(const Reply&)>& accept, Reply* reply) {
  using Clock = WaitClock;
  const Clock::time_point start = Clock::now();
  const Clock::time_point deadline = start + std::chrono::milliseconds(timeoutMs);
  // Every waitNoticeMs the view hears how long this wait has lasted, so none is silent.
  const auto notice = std::chrono::milliseconds(std::max<uint32_t>(timings_.waitNoticeMs, 1));
  Clock::time_point nextNotice = start + notice;
  uint32_t waited = 0;
  // Once the deadline has passed: the dispatcher's pass that must have ended before the wait
  // may time out (0: not yet passed).
  uint64_t passAfterDeadline = 0;
  for (;;) {
    if (aborted_.load()) {
      *reply = Reply{ReplyKind::kAbort, 255, 0, {}, 0};
      return WAIT_OBJECT_0;
    }
    // Read before the replies are looked at: a pass keeps its replies before it counts itself
    // ended, so every reply of a pass counted here is among them.
    const uint64_t passesEnded = dispatchPassesEnded_.load();
    {
      std::lock_guard<std::mutex> lock(repliesMutex_);
      while (!replies_.empty()) {
        Reply r = std::move(replies_.front());
        replies_.pop_front();
        if (r.arrival > requestArrival_ && accept(r)) {
          *reply = std::move(r);
          return WAIT_OBJECT_0;
        }
        ++untaken_;
        ++untakenTotal_;
        if (r.kind == ReplyKind::kStatus && r.status != 0) ++untakenRefusals_;
        DropReplyLocked(r);
      }
    }
    const Clock::time_point now = Clock::now();
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
    if (left <= 0) {
      // On a loaded machine the timer's ticks may be held back past the deadline while the
      // answer waits in the input port's queue: no wait times out before a pass of the
      // dispatcher that began after its deadline has ended. (A timer that did not start brings
      // no pass: its waits time out at their deadline.)
      if (!timerRunning_.load()) return WAIT_TIMEOUT;
      if (passAfterDeadline == 0) {
        passAfterDeadline = dispatchPassesBegun_.load() + 1;
        DispatchTimer.Trigger();
      }
      if (passesEnded >= passAfterDeadline) return WAIT_TIMEOUT;
      ReplyEvent_->Wait(1);
      continue;
    }
    if (now >= nextNotice) {
      waited += uint32_t(notice.count());
      nextNotice += notice;
      WorkerEvent event;
      event.kind = WorkerEventKind::kWaiting;
      event.done = waited;
      event.total = timeoutMs;
      view_.OnWorkerEvent(event);
    }
    const auto untilNotice = std::chrono::ceil<std::chrono::milliseconds>(nextNotice - now).count();
    ReplyEvent_->Wait(uint32_t(std::clamp<int64_t>(std::min<int64_t>(left, untilNotice), 1, left)));
  }
}

}  // namespace r9

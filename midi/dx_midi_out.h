// The MIDI output port: lists the output devices, opens one without a callback, and sends
// long messages synchronously: SendLongMessage returns when the driver has finished with the
// caller's bytes, so the caller may reuse its buffer at once.
//
// Threads: a worker and the dispatcher's timer tick may send at the same time. Long messages
// leave one at a time, each whole, and each sender waits for its own. The owner's thread (or a
// finishing worker) opens and closes; a close during a send ends that send, which then returns
// false, as does every send after it. Close never releases the handle while a send uses it.
//
// How a send waits for MHDR_DONE: by testing it every millisecond (SendWait::kPoll, the port's
// default), or (SendWait::kEvent) asleep on an event that the driver sets when it marks a header
// done, where the driver offers one (MidiApi::midiOutSignalsDone); elsewhere it polls. Either
// way the wait has the same bound and ends the same way when the port closes.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

#include "platform/clock.h"
#include "platform/kernel.h"
#include "platform/midi_api.h"

namespace r9 {

enum class SendWait : uint8_t { kPoll, kEvent };

class CDxMidiOut {
 public:
  // A frame that has not left after this long fails.
  static constexpr uint32_t kDefaultSendTimeoutMs = 10000;

  explicit CDxMidiOut(MidiApi& api = DefaultMidiApi());
  ~CDxMidiOut();
  CDxMidiOut(const CDxMidiOut&) = delete;
  CDxMidiOut& operator=(const CDxMidiOut&) = delete;

  unsigned GetDeviceCount();
  // buffer holds at least kMaxPnameLen (256) bytes.
  void GetDeviceName(int index, char* buffer);
  bool Open(int index);
  bool Close();
  bool IsOpen() const;
  // The driver's text for the code that made the last Open fail; empty after a good Open.
  std::string OpenErrorText();

  // header: lpData and dwBufferLength set by the caller, dwFlags 0.
  bool SendLongMessage(MIDIHDR* header);
  bool SendShortMessage(uint32_t message);
  bool SendShortMessage(uint8_t status, uint8_t d1, uint8_t d2);

  // Called on the sender's thread once per long message that the driver is handed (after a
  // successful prepare, before the long send), in the order they leave. It must not call back
  // into the port.
  void SetSendObserver(std::function<void(const uint8_t*, size_t)> observer);
  void SetSendTimeout(uint32_t timeoutMs) { sendTimeoutMs_.store(timeoutMs); }
  // Takes effect at the next Open.
  void SetSendWait(SendWait wait) { sendWait_.store(wait); }
  // Whether the port, as it is open now, waits on the driver's done event.
  bool WaitsOnDoneEvent() const;

 private:
  // Takes the handle for one send; false when the port is closed.
  bool BeginSend(HMIDIOUT& handle, bool* onEvent = nullptr);
  void EndSend();
  // Prepare, send, wait for MHDR_DONE (bounded, and ended by a close), unprepare.
  bool Transmit(HMIDIOUT handle, MIDIHDR* header, bool onEvent);
  // Until MHDR_DONE, a close (unless ignoreClose) or the deadline.
  void WaitDone(const MIDIHDR* header, WaitClock::time_point deadline, bool onEvent, bool ignoreClose);
  bool CloseLocked();

  MidiApi& api_;
  std::string openError_;  // guarded by portMutex_

  // The port's fields: open exactly while the handle is not null.
  HMIDIOUT outputHandle_ = nullptr;
  int32_t deviceIndex_ = 0;
  // The handle was opened with the done event (CALLBACK_EVENT).
  bool openedWithEvent_ = false;
  std::atomic<SendWait> sendWait_{SendWait::kPoll};
  // Set by the driver when it marks a header done, and by Close to end a send.
  ReplyEvent doneEvent_;

  // Open and Close run one at a time.
  std::mutex portMutex_;
  // One long message on its way at a time, so frames never interleave.
  std::mutex sendMutex_;
  // Guards outputHandle_, deviceIndex_ and sendsInProgress_.
  mutable std::mutex stateMutex_;
  ClockCondition sendsEnded_;
  int sendsInProgress_ = 0;
  std::atomic<bool> closing_{false};
  std::atomic<uint32_t> sendTimeoutMs_{kDefaultSendTimeoutMs};
  std::mutex observerMutex_;
  std::function<void(const uint8_t*, size_t)> observer_;
};

}  // namespace r9

// The main dialog's hub: it owns the two MIDI ports, the dispatcher's timer, the reply handshake
// state and the version texts, and carries the operations that the workers run. It is no window:
// it talks to a DialogView, which a front-end implements.
//
// Threads that meet here:
//  - the user-interface thread: the handlers (OnInitDialog, OnExecute, OnVersionCheck,
//    OnRescanDevice, OnVersionCheckDone, OnDestroy), opening and closing the ports;
//  - the MIDI input driver thread: appends received SysEx messages to MidiIn's queue;
//  - the timer thread: DispatchReplies every tick, from OnInitDialog until OnDestroy;
//  - one worker at a time: UpdateThreadProc or VersionCheckThreadProc.
// A worker waits on ReplyEvent; the dispatcher stores ReplyStatus (and ReplyIdentity, the read
// data) before it signals, so a worker whose wait returns sees them.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "midi/dx_midi_in.h"
#include "midi/dx_midi_out.h"
#include "midi/dx_mtimer.h"
#include "platform/kernel.h"
#include "platform/sleep_inhibitor.h"
#include "protocol/frames.h"
#include "updater/dialog_view.h"
#include "updater/region_check.h"
#include "updater/exchange_session.h"
#include "updater/timings.h"

namespace r9 {

// The ports that the dialog preselects: the Japanese name in code page 932 and in UTF-8 (the
// encoding port names come in on Linux), then the two English names.
extern const std::array<std::string, 3> DefaultPortNames;
extern const char* const kDefaultPortNameUtf8;

// Where the data of Read replies lands. One Read reply carries at most 16383 bytes; a reply
// that would not fit behind ReadPosition is refused.
constexpr size_t kReadBufferSize = 65536;

// The largest read whose reply fits one 8,192-byte receive buffer of the input port: 17 + 8,175
// packed bytes, so that a driver that returns whole buffers hands it on in one piece.
constexpr uint32_t kMaxReadSize = 7153;
// The read-back goes no smaller: 4-byte reads of 3.8 MB would keep the cable busy for over half
// an hour. A device that refuses this size gets a sampled read-back instead.
constexpr uint32_t kMinReadBackSize = 256;
// The longest message the dispatcher joins from pieces: the largest reply (8,192 bytes with its
// F7), with room to spare.
constexpr size_t kMaxJoinedMessage = 16384;
// At most this many repair rounds follow a read-back that differs.
constexpr int kMaxRepairRounds = 2;

// The accepted identities, searched in order.
extern const std::array<Identity, 3> AcceptedIdentities;

// Labels of the version texts, in the order the dialog keeps them.
enum VersionSlot { kSubMcu = 0, kBoot = 1, kPreset = 2, kSystem = 3 };

// Replies, Read results and fences: see updater/exchange_session.h.

// What the verify of the flash found for one written row of the plan.
struct VerifyImageResult {
  uint32_t resourceId = 0;
  uint32_t address = 0;
  uint32_t size = 0;
  bool read = false;             // every byte (or every sample) was read back
  bool sampled = false;          // 4 bytes of every block, not every byte
  uint32_t firstDiff = 0;        // the first differing flash address, when differingBlocks > 0
  uint32_t differingBlocks = 0;  // 4096-byte blocks with at least one differing byte
  uint32_t proven = 0;           // bytes from the start that the check before the erase proved: not read
};
enum class VerifyOutcome {
  kNotRun,
  kMatch,
  kDiffers,
  kTimeout,     // the device stopped answering
  kUnreadable,  // it refused even 4-byte reads, or its replies kept failing their CRC
  kSendFailed,  // the output port refused a request
  kAborted,
  kIdentifyFailed
};
// How the last update checked the flash before it told the device it was done.
enum class FlashCheck { kNone, kFull, kSampled, kSkipped };

struct DialogConfig {
  int instanceNumber = 1;
  Timings timings;
  MidiApi* midi = nullptr;          // null: DefaultMidiApi()
  TimerApi* timer = nullptr;        // null: DefaultTimerApi()
  SleepInhibitor* sleep = nullptr;  // null: DefaultSleepInhibitor()
};

class CR9UpdaterDlg {
 public:
  explicit CR9UpdaterDlg(DialogView& view, const DialogConfig& config = {});
  ~CR9UpdaterDlg();
  CR9UpdaterDlg(const CR9UpdaterDlg&) = delete;
  CR9UpdaterDlg& operator=(const CR9UpdaterDlg&) = delete;

  // --- Window handlers (user-interface thread) ---
  bool OnInitDialog();
  void FillDeviceLists();
  int OpenPorts();
  // The port names this copy preselects, in the order they are compared.
  std::vector<std::string> WantedPortNames() const;
  // Which copy this is and the names it looks for, for a user whose list has no such port:
  // "this is copy 2: it looks for 'USB オーディオ デバイス (2)', 'USB Audio Device (2)' or
  // 'KORVEN R9 (2)'".
  std::string WantedPortsText() const;
  // Why the last port open of OpenPorts failed, naming the port and the driver's reason (or
  // that none was chosen); empty when both opened. The box keeps its own text; this goes to the
  // backend log (and so the run log), and the console prints it.
  std::string OpenProblem() const;
  void OnExecute();
  void OnVersionCheck();
  void OnRescanDevice();
  int32_t OnVersionCheckDone(uintptr_t wParam, intptr_t lParam);
  void OnAbout();
  // The window is going: stops dispatching, closes both ports, wakes a waiting worker with 255.
  void OnDestroy();

  // --- Worker services (any thread) ---
  // The error box of stringId; once it is closed, the status line shows adviceId's text (-1:
  // the advice AdviceFor gives, 0: none).
  void ShowError(int stringId, int adviceId = -1);
  void ShowErrorAndRestore(int stringId, int adviceId = -1);
  void RestoreControls();
  void EnableCommandButtons(bool enable);
  int ClosePorts();

  // --- Frame senders (worker and timer threads) ---
  int SendSysEx(const uint8_t* bytes, size_t length);
  int SendStatus(uint8_t status);
  int SendErase(uint8_t deviceId, uint32_t address, uint32_t size);
  int SendWriteBlock(uint8_t deviceId, const uint8_t* data, uint32_t address, uint32_t n);
  // Told after each SendSysEx whether the frame at bytes went out (a trace writes only those).
  void SetSendResultObserver(std::function<void(const uint8_t* bytes, bool sent)> observer);

  // --- Reply handshake ---
  static void OnDispatchTimer(uint32_t id, uint32_t msg, uintptr_t user, uintptr_t dw1, uintptr_t dw2);
  void DispatchReplies();
  int ReadDeviceMemory(uint32_t address, uint32_t length, uint8_t* out);
  uint32_t WaitForReply(uint32_t timeoutMs);
  // Called on the dispatcher's thread with each received message just before it is acted on
  // (for measurements). Set it before OnInitDialog, or while no message arrives.
  void SetDispatchObserver(std::function<void(const uint8_t*, size_t)> observer);
  // Called on the dispatcher's thread with each message joined from pieces (its bytes and how
  // many pieces), before it is acted on: the trace shows what the pieces made.
  void SetJoinObserver(std::function<void(const uint8_t*, size_t, size_t)> observer);

  // --- Matching replies to requests (worker thread) ---
  // Marks the moment just before a request leaves: every message that reached the input port
  // before it is no answer to it, however late the dispatcher hands it on. Returns how many
  // replies no wait took since the previous request (dropped as stale or of another kind, or
  // still kept), and in *refusals how many of them were error statuses.
  size_t BeginRequest(size_t* refusals = nullptr);
  // Waits up to timeoutMs for a reply that arrived after the request and that accept takes;
  // the others are dropped. WAIT_OBJECT_0 with the reply (kAbort when the window is closing),
  // or WAIT_TIMEOUT, which comes only once the dispatcher has run after the deadline: a reply
  // that reached the input port in time is taken however late the timer's tick.
  uint32_t AwaitReply(uint32_t timeoutMs, const std::function<bool(const Reply&)>& accept, Reply* reply);
  // After a timed-out wait an answer may still come and would end a later wait. A fence is a
  // request whose answer nothing owed can explain; every reply up to that answer is dropped. The
  // exchange session keeps what is owed and picks the fence (see updater/exchange_session.h).
  using Fence = FenceKind;
  // Sends a fence (fence, or the one the session picks when that kind is owed) and waits up to
  // timeoutMs for its answer. 0 in step, 1 when its answer did not come, 2 when the port refused
  // it, 255 when closing.
  int Resync(uint32_t timeoutMs, Fence fence) { return session_.Fence(timeoutMs, fence); }
  // The run's exchanges with the device (worker thread).
  ExchangeSession& Session() { return session_; }

  // --- Read-back: read the flash back and compare it with the carried images ---
  void OnVerify();  // like OnVersionCheck, with the verify worker
  // An update reads back what it wrote before Finish-update (the default). Off: the update
  // sends only the frames of the plan, and "Version update completed." rests on the replies.
  void SetVerifyAfterUpdate(bool on) { verifyAfterUpdate_ = on; }
  // On: the update erases and writes every region of the plan (BOOT's only when its stamp
  // differs), as if the device held nothing. Off (the default): what already reads equal is
  // left as it is (region_check.h).
  void SetFullUpdate(bool on) { fullUpdate_ = on; }
  // The bytes per Read request a read-back starts with (kMinReadBackSize to kMaxReadSize).
  void SetReadSize(uint32_t bytes) { startReadSize_ = bytes; }
  uint32_t GetReadSize() const { return session_.ReadSize(); }
  bool ReadBackSampled() const { return session_.Sampled(); }
  // How the last update checked the flash, and the line that tells it (empty after a full
  // read-back).
  FlashCheck GetFlashCheck() const { return flashCheck_.load(); }
  // seen: what the device did that made the read-back sample.
  static std::string FlashCheckNote(FlashCheck check, const std::string& seen = std::string());
  // Reads back every written row of the plan, BOOT included: its stamp proves only its last
  // block.
  VerifyOutcome VerifyFlash(std::vector<VerifyImageResult>* results);
  // Erases the SYSTEM region, erases and writes every other image that differs, then writes
  // the SYSTEM image: a repair cut short leaves no SYSTEM stamp. 0 done, -1 failed (a box was
  // shown) or closing.
  int RepairFlash(const std::vector<VerifyImageResult>& results);
  // Update rounds of the last update: how many repairs ran (for the front-ends and tests).
  int RepairRounds() const { return repairRounds_.load(); }
  VerifyOutcome GetVerifyOutcome() const { return verifyOutcome_.load(); }
  std::vector<VerifyImageResult> GetVerifyResults() const;
  static std::string BuildVerifyReport(const std::vector<VerifyImageResult>& results);

  // --- Engine (worker thread) ---
  // 0 erased, -1 failed (a box was shown) or closing. A part of a region (partOfRegion) that
  // the device refuses returns 1 at once, with no box: the caller erases the whole region.
  int EraseRegion(uint32_t address, uint32_t size, bool partOfRegion = false);
  // Writes the image's bytes from offset from (a multiple of 4 KiB) on.
  int WriteImage(uint32_t address, uint32_t size, uint32_t resourceId, uint32_t from = 0);
  int RunUpdatePlan();
  // Reads each region of the plan up to its first differing block (region_check.h). -1 when
  // the window is closing; 0 otherwise, with Regions() empty when the check could not be made
  // and the plan runs as specified.
  int CheckRegions();
  // The plan after a check: what reads equal is left, the rest erased and written from its
  // first differing block. 0 done, -1 failed (a box was shown) or closing.
  int RunCheckedPlan();
  const std::vector<RegionCheck>& Regions() const { return regions_; }
  // The check found every region holding its image, nothing was erased or written, and no
  // repair followed.
  bool ImagesWereHeld() const;
  // Grows with every exchange that leaves something owed or in doubt: a reply that no wait
  // took, a read that failed or timed out, a fence. Reads across which it stands still were
  // each answered by their own reply.
  uint64_t ReadDoubts();
  // Tells the view the work of the plan about to run (WorkerEventKind::kPlanned).
  void TellPlan(bool writeBoot);
  void ShowVersionReport();
  std::string BuildVersionReport() const;

  // --- State, for the front-ends and tests ---
  int32_t GetReplyStatus() const { return ReplyStatus.load(); }
  int GetBusy() const { return Busy.load(); }
  Identity GetReplyIdentity() const;
  int32_t GetReadPosition() const;
  // A copy of the first n bytes of ReadBuffer.
  std::vector<uint8_t> ReadBufferBytes(size_t n) const;
  const Timings& GetTimings() const { return timings_; }
  int GetInstanceNumber() const { return instanceNumber_; }
  const std::vector<std::string>& PortNames(PortList list) const { return list == PortList::In ? inNames_ : outNames_; }
  DialogView& View() { return view_; }
  // The workers' way to the status line: the dialog remembers the text, so that the wait for the
  // device's identity can show what it is doing and then give the line back as it was.
  // checkFailure: a text the next run forgets (a check's failure, an error's advice).
  void SetStatusLine(const std::string& text, bool checkFailure = false);
  // What the workers left on the status line, and whether it is a version check's failure text.
  std::string ShownStatusLine(bool* checkFailure = nullptr) const;
  CDxMidiIn& MidiInPort() { return MidiIn; }
  CDxMidiOut& MidiOutPort() { return MidiOut; }
  bool WorkerRunning() const { return workerRunning_.load(); }
  // Waits for a worker that has ended (or is ending) and releases its thread.
  void JoinWorker();

  // Members the workers use directly.
  const uint8_t* ImageData = nullptr;
  int32_t ImageSize = 0;

 private:
  friend unsigned UpdateThreadProc(void* parameter);
  friend unsigned VersionCheckThreadProc(void* parameter);
  friend int IdentifyDevice(CR9UpdaterDlg* dialog);
  friend unsigned VerifyThreadProc(void* parameter);
  friend class ExchangeSession;

  // The update's worker keeps the computer awake (a line in the run log when it cannot), and
  // lets it sleep once the outcome is told: before an error box, which may wait long for the
  // user, or when the worker ends. LetSleep does nothing on any other thread.
  void KeepAwake();
  void LetSleep();
  // Disables the five controls in the given order, marks the dialog busy and starts the worker.
  void StartRun(const std::array<Control, 5>& disableOrder, unsigned (*proc)(void*));
  // Starts a worker thread procedure on a thread of its own.
  void StartWorker(unsigned (*proc)(void*));
  bool OpenOutPort();
  bool OpenInPort();
  void DispatchPiece(const uint8_t* m, size_t length, uint64_t arrival);
  void DispatchOne(const uint8_t* m, size_t length, uint64_t arrival);
  void DispatchReadReply(const uint8_t* m, size_t length, uint64_t arrival);
  void Signal(int32_t status);
  // The read-back of one image: every byte, or 4 bytes of every block when sampled.
  VerifyOutcome ReadBackImage(const uint8_t* image, VerifyImageResult* result, int32_t* progress);
  // What the samples of one read-back remember from image to image: a late copy of the last
  // answer of one image may still arrive while the next image's first sample is read.
  struct SampleMemory {
    std::vector<std::vector<uint8_t>> earlier;  // what the last samples expected
    std::vector<std::vector<uint8_t>> recent;   // expected and answered since the last fence
    uint64_t fences = 0;                        // the session's fences when recent was last emptied
  };
  VerifyOutcome SampleImage(const uint8_t* image, VerifyImageResult* result, int32_t* progress, SampleMemory* memory);
  // Keeps a reply for the worker; called before the signal.
  void Record(Reply reply);
  // A reply that no wait takes may be the answer to a request still owed.
  void DropReplyLocked(const Reply& reply);

  CDxMidiIn MidiIn;
  CDxMidiOut MidiOut;
  CDxMTimer DispatchTimer;
  std::unique_ptr<ReplyEvent> ReplyEvent_;
  std::atomic<int32_t> ReplyStatus{0};
  Identity ReplyIdentity{};
  std::atomic<int> Busy{0};

 public:
  // Kept in the order SUBMCU, BOOT, PRESET, SYSTEM (VersionSlot).
  std::array<std::string, 4> DeviceVersions;
  std::array<std::string, 4> CarriedVersions;

 private:
  DialogView& view_;
  const Timings timings_;
  // Keeps the computer awake from the device's update mode until the update's outcome is told.
  SleepInhibitor& sleep_;
  // The worker that holds sleep_, which only it may release; none when nothing is held.
  std::atomic<std::thread::id> awakeThread_{};
  const int instanceNumber_;
  std::vector<std::string> inNames_;
  std::vector<std::string> outNames_;
  mutable std::mutex statusMutex_;
  std::string statusShown_;
  bool statusIsCheckFailure_ = false;
  mutable std::mutex openProblemMutex_;
  std::string openProblem_;
  // Records why a port did not open (the failed port's list and its selected index).
  void NoteOpenProblem(PortList list, int index, const std::string& reason);

  // Dispatching runs while this is true. A tick holds dispatchMutex_ throughout, so OnDestroy
  // can wait for one that is half-way through before it stores the abort status.
  std::mutex dispatchMutex_;
  std::atomic<bool> dispatching_{false};
  // The dispatcher's passes begun and ended (each under dispatchMutex_), and whether its timer
  // runs at all: a wait past its deadline waits for one pass that began after it.
  std::atomic<uint64_t> dispatchPassesBegun_{0};
  std::atomic<uint64_t> dispatchPassesEnded_{0};
  std::atomic<bool> timerRunning_{false};
  // Set once the window is going, after the abort status: every later wait ends at once, so a
  // worker step that goes on after a failed wait (the PRESET read) cannot wait out its time.
  std::atomic<bool> aborted_{false};
  bool destroyed_ = false;

  // Guards ReadBuffer, ReadPosition and ReplyIdentity against a late reply dispatched while the
  // worker resets or copies them.
  mutable std::mutex readMutex_;
  std::unique_ptr<uint8_t[]> ReadBuffer;
  int32_t ReadPosition = 0;

  std::thread worker_;
  std::atomic<bool> workerRunning_{false};

  // Replies in arrival order, for the worker to match (guarded by repliesMutex_).
  std::mutex repliesMutex_;
  std::deque<Reply> replies_;
  // The input port's arrival count when the current request left (guarded by repliesMutex_).
  uint64_t requestArrival_ = 0;
  // Replies no wait took since the last BeginRequest, and the error statuses among them.
  size_t untaken_ = 0;
  size_t untakenRefusals_ = 0;
  // What was asked and what is still owed, the read size and the samples.
  ExchangeSession session_{*this};

  std::mutex sendResultMutex_;
  std::function<void(const uint8_t*, bool)> sendResultObserver_;

  bool verifyAfterUpdate_ = true;
  bool fullUpdate_ = false;
  // What the check before the first erase found (worker thread; emptied when a run starts).
  std::vector<RegionCheck> regions_;
  // Bytes of an image that the check proved and the read-back skips.
  uint32_t ProvenBytes(uint32_t resourceId) const;
  // The region of the check that holds address, or null.
  RegionCheck* RegionAt(uint32_t address);
  // Tells the step of a row left as it is.
  void PassStep();
  // Replies no wait took, over the run (guarded by repliesMutex_).
  uint64_t untakenTotal_ = 0;
  std::atomic<int> repairRounds_{0};
  bool bootWritten_ = true;  // the last update plan wrote the BOOT rows
  std::atomic<FlashCheck> flashCheck_{FlashCheck::kNone};
  void StoreVerifyResults(VerifyOutcome outcome, const std::vector<VerifyImageResult>& results);
  uint32_t startReadSize_ = kMaxReadSize;  // what each run starts with
  std::atomic<VerifyOutcome> verifyOutcome_{VerifyOutcome::kNotRun};
  mutable std::mutex verifyMutex_;
  std::vector<VerifyImageResult> verifyResults_;

  std::function<void(const uint8_t*, size_t)> dispatchObserver_;  // used on the timer's thread only
  std::function<void(const uint8_t*, size_t, size_t)> joinObserver_;
  // A message whose pieces are still coming (the timer's thread only).
  std::vector<uint8_t> unfinished_;
  uint64_t unfinishedArrival_ = 0;
  size_t unfinishedPieces_ = 0;
};

unsigned UpdateThreadProc(void* parameter);
unsigned VersionCheckThreadProc(void* parameter);
unsigned VerifyThreadProc(void* parameter);
int IdentifyDevice(CR9UpdaterDlg* dialog);

}  // namespace r9

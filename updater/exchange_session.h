// One run's exchanges with the device, from the identification to Finish-update: what was
// asked, what is still owed, how long each read may be and whether the device cuts reads.
//
// Replies carry neither a sequence number nor an address, so a reply is matched to a request by
// its kind, its length and when it came. The session keeps these rules, and checks them in one
// place (ExchangeSession::Owes and the wait of each request):
//  1. A request whose wait ends without its answer stays owed. So does a read whose answer equals
//     an earlier one while a copy of that earlier answer may still be on its way.
//  2. The device answers in order. An answer that only an owed request or a later one can
//     explain settles that request and every request owed before it (their answers came before
//     or never will). A fence that comes back settles everything owed.
//  3. A reply is a request's own only when no request owed before it can explain it.
//  4. While anything is owed, nothing but a fence is sent. A fence asks for an answer that
//     nothing owed can explain: 4 bytes of the BOOT stamp in the update mode (unless an owed read
//     could be cut to 4 bytes, or the read-back samples 4-byte reads), else an Identity Request,
//     else the read the device would not take, once more. When every kind is owed, the preferred
//     kind goes again, and its own answer ends it only after the owed ones of its kind.
//  5. A reply shorter than asked, of the length the request before asked for, is that request's
//     (a doubled copy), never a cut reply.
//  6. A run-wide change (smaller reads, samples) needs two observations from two requests, each
//     taken while nothing was owed, the second after a fence has come back. One reply, or two
//     copies of one, never changes the run; a first observation that the second does not repeat
//     is passed over.
//  7. After a fence has come back, an answer equal to an earlier one is the read's own.
//  8. The read-back's waits are its own: 1 s plus twice the wire time of the request and its
//     answer at MIDI cable speed (3,125 bytes a second), never more than the stamp reads' wait;
//     shorter once long reads of this run have shown how fast the link is. A wait that ended
//     while an owed answer was arriving is no sign of a silent device: it costs no try of the
//     read, and the next fence waits twice as long (within the same bound).
//
// Threads: the worker drives the session. The dispatcher's thread and the waits hand it every
// reply that no wait takes (Observe), under the dialog's replies lock; the owed list has a lock
// of its own, taken after that one.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace r9 {

class CR9UpdaterDlg;

// One reply as the dispatcher acted on it, kept for the worker in arrival order.
enum class ReplyKind : uint8_t {
  kStatus,    // a Status frame; status is the device's
  kAck,       // an Acknowledge frame
  kRead,      // a Read reply (status 0 with its data, or 1 when it failed)
  kIdentity,  // an Identity Reply
  kAbort,     // the window is closing (status 255)
};
struct Reply {
  ReplyKind kind = ReplyKind::kStatus;
  int32_t status = 0;
  uint32_t length = 0;        // a Read reply: the number of data bytes it said it carries
  std::vector<uint8_t> data;  // a good Read reply: those bytes
  uint64_t arrival = 0;       // its place in the input port's order of arrival (0: none)
};

// How one Read request ended.
enum class ReadResult {
  kOk,          // its own reply brought every byte asked for
  kTimeout,     // no answer within the read wait
  kAborted,     // the window is closing
  kRefused,     // an error status
  kCut,         // a good reply with fewer bytes than asked for: the device's own limit
  kFailed,      // its reply failed the CRC or was cut off on the way
  kSendFailed,  // the output port did not take the request
  kUncertain,   // its answer equals one given to an earlier read: read it again behind a fence
};

// What a fence asks for.
enum class FenceKind {
  kIdentity,     // an Identity Request
  kStampRead,    // a 4-byte Read of the BOOT stamp
  kRefusedRead,  // the read the device would not take, once more: a sampled read-back
};

class ExchangeSession {
 public:
  explicit ExchangeSession(CR9UpdaterDlg& link);

  // A new run: nothing owed, reads start at startReadSize, not sampled, not in the update mode.
  void Reset(uint32_t startReadSize);
  void SetUpdateMode(bool on) { updateMode_ = on; }
  bool InUpdateMode() const { return updateMode_; }

  // --- Rule 2: every reply that no wait took passes here (dialog's replies lock held).
  void Observe(const Reply& reply);
  // Rule 3: whether a request owed before the current one can explain the reply.
  bool Owes(const Reply& reply) const;
  bool OwesAnything() const;

  // --- Fences ---
  // The fence that rule 4 picks (preferred first when it is free); false when none can be sent.
  bool PickFence(FenceKind preferred, FenceKind* fence, uint32_t avoidLength = 0) const;
  // Sends a fence (preferred, or what rule 4 picks instead) and waits up to timeoutMs for its
  // answer. 0: everything owed is settled; 1: its answer did not come (it is owed now); 2: the
  // port refused it; 255: closing.
  int Fence(uint32_t timeoutMs, FenceKind preferred);
  // The fence before a read that must not start while something is owed, with its own wait.
  int FenceBeforeRead();
  uint64_t FencesDone() const { return fencesDone_; }

  // --- Reads ---
  struct ReadOutcome {
    ReadResult result = ReadResult::kTimeout;
    uint32_t got = 0;  // kCut: the bytes the reply brought
  };
  // One Read request of length bytes at address into out, waiting up to waitMs, behind a fence
  // when anything is owed. Unless a fence went first, a reply whose bytes equal one of ignore's
  // (the answers of the reads before it) may be a late copy of an earlier answer: kUncertain, and
  // the read stays owed.
  ReadOutcome Read(uint32_t address, uint32_t length, uint8_t* out, uint32_t waitMs,
                   const std::vector<std::vector<uint8_t>>* ignore = nullptr);
  // Whether the last wait that timed out saw an owed answer arrive (rule 8).
  bool LastTimeoutSawAnswers() const { return lastTimeoutSawAnswers_; }
  // The wait for a read-back's Read request of length bytes (rule 8).
  uint32_t ReadBackWait(uint32_t length) const;
  // Reads length bytes with Read requests of at most ReadSize() bytes, no two in a row of one
  // length, going smaller when the device refuses or cuts a long read twice (rule 6), down to
  // kMinReadBackSize. kRefused when even that is refused or cut twice: the read-back samples.
  ReadResult ReadSpan(uint32_t address, uint32_t length, uint8_t* out);
  uint32_t LastReadLength() const { return lastLength_; }
  // Reads of a span that did not end with their own good reply, over the run.
  uint64_t Troubles() const { return troubles_; }
  // Owed answers that have come, over the run.
  size_t AnsweredOwed() const { return Answered(); }

  // --- Read size and samples ---
  uint32_t ReadSize() const { return readSize_; }
  bool Sampled() const { return sampled_.load(); }
  // The read-back goes to samples from here on (after ReadSpan's kRefused).
  void StartSampling() { sampled_.store(true); }
  // What the device was seen to do that made the read-back sample, for the user's line.
  std::string SamplesReason() const;

  // A request other than the session's own left (the dialog's BeginRequest): the one before the
  // next read is no read.
  void OtherRequest() { lastLength_ = 0; }

 private:
  struct Owed {
    bool identity = false;  // else a Read request of length bytes (or a refused read again)
    uint32_t length = 0;
    uint64_t seq = 0;
  };
  static bool Explains(const Owed& owed, const Reply& reply);
  uint64_t Add(bool identity, uint32_t length);
  void Settle(uint64_t seq);  // seq and everything before it
  void SettleAll();
  size_t Answered() const;
  uint32_t FenceWait(FenceKind fence) const;
  // Waits for an owed answer without sending (rule 4, when every fence kind is owed).
  int AwaitOwed(uint32_t timeoutMs);

  CR9UpdaterDlg& link_;

  mutable std::mutex owedMutex_;
  std::vector<Owed> owed_;   // oldest first
  uint64_t currentSeq_ = 0;  // the request being waited for: not owed before itself
  uint64_t nextSeq_ = 1;
  size_t answered_ = 0;  // owed answers that have come, over the run

  bool updateMode_ = false;
  uint64_t fencesDone_ = 0;
  uint32_t fenceWaitFactor_ = 1;
  bool lastTimeoutSawAnswers_ = false;
  uint32_t lastLength_ = 0;  // the length of the request before, when it was a read
  uint64_t troubles_ = 0;
  double readMsPerWireByte_ = 0;
  uint32_t readSize_ = 0;
  std::atomic<bool> sampled_{false};
  // The read the device refused or cut, as observed once and then again.
  struct Observation {
    uint32_t length = 0;  // 0: none
    uint32_t cutTo = 0;   // 0: refused with an error status, else the bytes of the cut reply
  };
  Observation pending_;      // seen once, not yet confirmed
  Observation refusedRead_;  // seen twice: the read-back went to samples
  uint32_t fenceAvoid_ = 0;  // a fence is due before the next read, not of this length
  bool fenceDue_ = false;
};

}  // namespace r9

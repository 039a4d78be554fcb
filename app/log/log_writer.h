// The writer of a run log or a trace: lines reach the file from a thread of the log's own.
//
// The MIDI threads (the input driver's, the sender's), the dispatcher's timer and the worker
// only enqueue: they take the time, copy the frame and leave. Formatting, the frames' summaries
// and the writes happen on the writer's thread, so a slow or hung disk (a network home, a failing
// USB stick) delays no reply, no send and no close. The queue of a run log is bounded: when it
// is full, lines are dropped and counted, and the count is written where the lines are missing
// once the disk has caught up. A trace has no bound and drops nothing.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace r9 {

// Where the lines go. Write may block (that is what the writer's thread is for).
class LogSink {
 public:
  virtual ~LogSink() = default;
  // False when the bytes could not be written; the writer then writes nothing more.
  virtual bool Write(const char* data, size_t size) = 0;
};

struct LogWriterOptions {
  // Bytes that may wait in the queue (frames, texts); 0: no bound, nothing is dropped.
  size_t queueBytes = 0;
  // Write-blocks and Read replies as one short line each (FrameDescriber), else every frame whole.
  bool summarise = false;
  // Runs on the writer's thread once the sink is closed (the run log prunes its folder there).
  std::function<void()> afterClose;
};

// The line formats:
//   <seconds> out <frame>              a frame that went out, when it was handed to the port
//   # not sent: <seconds> out <frame>  a frame the port refused, timed out or lost to a close
//   <seconds> in <frame>               a frame that came in
//   <seconds> joined <frame>           the pieces of a message before it, joined
//   # <seconds> <text>                 Note: a text, one line per line of it
//   # <text>                           Backend: what a MIDI library said
//   # <seconds> <n> lines dropped (the disk did not keep up)
// An out line waits for the port's word on its frame; lines that come meanwhile wait behind it,
// so the order stays as it happened. All members may be called from any thread.
class LogWriter {
 public:
  LogWriter(std::unique_ptr<LogSink> sink, LogWriterOptions options);
  // Closes (if Close was not called) without waiting: the writer's thread holds what it needs
  // and ends once its sink is closed. Whoever must know the lines are written waits first.
  ~LogWriter();
  LogWriter(const LogWriter&) = delete;
  LogWriter& operator=(const LogWriter&) = delete;

  // Lines written as given, before everything else (the header); never dropped.
  void Header(const std::string& text);
  // The frame at bytes was handed to the port; OutResult tells whether it went out.
  void Out(const uint8_t* bytes, size_t length);
  void OutResult(const uint8_t* bytes, bool sent);
  void In(const uint8_t* bytes, size_t length);
  // A message that came in pieces (each an In), as the dispatcher joined them.
  void Joined(const uint8_t* bytes, size_t length);
  void Note(const std::string& text);
  void Backend(const std::string& text);
  // Frames still on their way are written as not sent, then lastNote (when given) as a Note
  // that is never dropped; then the sink is closed and afterClose runs. Returns at once.
  void Close(const std::string& lastNote = "");
  // Waits until everything enqueued so far has been handed to the sink (true), or the limit.
  bool WaitWritten(std::chrono::milliseconds limit);
  // Waits until the sink is closed and afterClose has run (true), or the limit.
  bool WaitClosed(std::chrono::milliseconds limit);
  // Lines dropped so far because the queue was full.
  uint64_t Dropped() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace r9

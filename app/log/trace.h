// The console's --trace file: one line per SysEx message sent or received, every byte of it, in
// the line formats of LogWriter (without summaries). It goes through a writer thread of its own
// like a run log, but with no bound: a trace drops nothing.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "app/log/log_file.h"
#include "app/log/log_writer.h"

namespace r9 {

class Trace {
 public:
  // Creates or empties the file; false when it cannot be written. Call once, before the ports'
  // observers can reach the trace.
  bool Open(const std::string& path) {
    std::unique_ptr<LogSink> sink = OpenTraceFile(path);
    if (!sink) return false;
    writer_ = std::make_unique<LogWriter>(std::move(sink), LogWriterOptions{});
    writer_->Header("# r9-updater-cli trace\n");
    return true;
  }
  ~Trace() { Close(); }
  // Frames still on their way are written as not sent; returns once every line is in the file.
  void Close() {
    if (!writer_) return;
    writer_->Close();
    writer_->WaitClosed(std::chrono::hours(24));
  }
  // Waits until every line given so far has been written (or is held behind a frame on its way).
  void Sync() {
    if (writer_) writer_->WaitWritten(std::chrono::hours(24));
  }
  void Out(const uint8_t* bytes, size_t length) {
    if (writer_) writer_->Out(bytes, length);
  }
  void OutResult(const uint8_t* bytes, bool sent) {
    if (writer_) writer_->OutResult(bytes, sent);
  }
  void In(const uint8_t* bytes, size_t length) {
    if (writer_) writer_->In(bytes, length);
  }
  // What a MIDI library said, as a comment line.
  void Backend(const std::string& text) {
    if (writer_) writer_->Backend(text);
  }
  // A message that the input driver handed back in pieces (each an "in" line), as the
  // dispatcher joined them: a "joined" line.
  void Joined(const uint8_t* bytes, size_t length) {
    if (writer_) writer_->Joined(bytes, length);
  }

 private:
  std::unique_ptr<LogWriter> writer_;
};

}  // namespace r9

#include "app/log/log_writer.h"

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "app/log/frame_summary.h"
#include "platform/system_text.h"

namespace r9 {
namespace {

using Clock = std::chrono::steady_clock;

struct Event {
  enum Kind : uint8_t { kHeader, kOut, kOutResult, kIn, kJoined, kPieces, kNote, kBackend, kDropped, kClose };
  Kind kind = kNote;
  Clock::time_point at;
  const void* key = nullptr;  // kOut, kOutResult: the frame's buffer, which pairs them
  bool sent = false;          // kOutResult
  uint64_t count = 0;         // kDropped
  std::string text;
  std::vector<uint8_t> bytes;
};

// What a queued event costs: its copy of the frame or text and the event itself.
size_t Cost(const Event& e) { return sizeof(Event) + e.text.size() + e.bytes.size(); }

// A whole SysEx message, not a piece of one that a driver handed back in parts.
bool Whole(const std::vector<uint8_t>& b) { return b.size() >= 2 && b.front() == 0xF0 && b.back() == 0xF7; }

// Pieces wait this long (by the times of the events that follow) for the dispatcher to join
// them, and at most this many bytes of them; then they are written whole where they are.
constexpr std::chrono::seconds kPieceWait{2};
constexpr size_t kPieceBytes = 32768;

}  // namespace

struct LogWriter::State {
  std::unique_ptr<LogSink> sink;
  const LogWriterOptions options;
  const Clock::time_point start = Clock::now();

  // Shared with the callers; held only to queue or take events, never while writing.
  std::mutex mutex;
  std::condition_variable wake;  // the writer's thread waits here for events
  std::condition_variable done;  // WaitWritten and WaitClosed wait here
  std::deque<Event> queue;
  size_t queuedBytes = 0;
  // Once the queue was full, lines are dropped until the disk has caught up (half the bound is
  // free again): then one line tells how many went, instead of one after every frame.
  bool dropping = false;
  uint64_t droppedSinceMarker = 0;
  uint64_t droppedTotal = 0;
  uint64_t enqueued = 0;
  uint64_t taken = 0;
  bool closing = false;
  bool closed = false;

  // The writer's thread's own.
  struct Entry {
    Event event;
    bool pending;  // an out line waiting for the port's word on its frame
  };
  std::deque<Entry> entries;
  // A run log's pieces of messages, until the dispatcher's joined message shows what they made.
  std::deque<Event> pieces;
  size_t pieceBytes = 0;
  FrameDescriber describer;
  bool sinkFailed = false;

  State(std::unique_ptr<LogSink> s, LogWriterOptions o) : sink(std::move(s)), options(std::move(o)) {}

  // Queues e; a full queue drops it (unless keep) and counts it. The first event queued after
  // drops is preceded by their count, so the gap shows where it is.
  void Push(Event&& e, bool keep) {
    {
      std::lock_guard<std::mutex> lock(mutex);
      if (closing) return;
      const size_t cost = Cost(e);
      if (options.queueBytes != 0 && !keep) {
        if (queuedBytes + cost > options.queueBytes) dropping = true;
        if (dropping && queuedBytes + cost > options.queueBytes / 2) {
          ++droppedSinceMarker;
          ++droppedTotal;
          return;
        }
        dropping = false;
        PushMarkerLocked(e.at);
      }
      queuedBytes += cost;
      queue.push_back(std::move(e));
      ++enqueued;
    }
    wake.notify_one();
  }

  void PushMarkerLocked(Clock::time_point at) {
    if (droppedSinceMarker == 0) return;
    Event marker;
    marker.kind = Event::kDropped;
    marker.at = at;
    marker.count = droppedSinceMarker;
    droppedSinceMarker = 0;
    queuedBytes += Cost(marker);
    queue.push_back(std::move(marker));
    ++enqueued;
  }

  std::string Seconds(Clock::time_point at) const {
    char text[32];
    std::snprintf(text, sizeof text, "%.6f", std::chrono::duration<double>(at - start).count());
    return text;
  }

  std::string Frame(const Event& e, const char* direction, bool committed) {
    const uint8_t* b = e.bytes.data();
    const size_t n = e.bytes.size();
    const bool out = e.kind == Event::kOut;
    const std::string frame =
        options.summarise ? describer.Describe(out, b, n, committed) : HexBytes(b, n).substr(n ? 1 : 0);
    return Seconds(e.at) + direction + frame;
  }

  void Format(const Entry& entry, std::string* text) {
    const Event& e = entry.event;
    switch (e.kind) {
      case Event::kHeader:
        *text += e.text;
        return;
      case Event::kOut:
        if (!e.sent) *text += "# not sent: ";
        *text += Frame(e, " out ", e.sent) + "\n";
        return;
      case Event::kIn:
        *text += Frame(e, " in ", true) + "\n";
        return;
      case Event::kJoined:
        *text += Frame(e, " joined ", true) + "\n";
        return;
      case Event::kPieces:
        *text += Seconds(e.at) + " in " + e.text + "\n";
        return;
      case Event::kNote: {
        const std::string head = "# " + Seconds(e.at) + " ";
        size_t begin = 0;
        do {
          const size_t end = e.text.find('\n', begin);
          *text += head + e.text.substr(begin, end - begin) + "\n";
          begin = end == std::string::npos ? end : end + 1;
        } while (begin != std::string::npos && begin < e.text.size());
        return;
      }
      case Event::kBackend:
        *text += "# " + e.text + "\n";
        return;
      case Event::kDropped:
        *text += "# " + Seconds(e.at) + " " + std::to_string(e.count) + " lines dropped (the disk did not keep up)\n";
        return;
      default:
        return;
    }
  }

  // Formats the entries at the front that are settled.
  void Settle(std::string* text) {
    while (!entries.empty() && !entries.front().pending) {
      Format(entries.front(), text);
      entries.pop_front();
    }
  }

  // Writes the oldest pieces whole, in the place they have reached.
  void ReleasePieces(size_t count) {
    for (; count > 0 && !pieces.empty(); --count) {
      pieceBytes -= pieces.front().bytes.size();
      entries.push_back({std::move(pieces.front()), false});
      pieces.pop_front();
    }
  }

  // The run of pieces that made the joined message e, if they are all here: one line for them
  // (the message itself follows, summarised); pieces before that run were not part of it.
  void Join(const Event& e) {
    for (size_t first = 0; first < pieces.size(); ++first) {
      if (pieces[first].bytes.empty() || pieces[first].bytes.front() != 0xF0) continue;
      size_t at = 0, last = first;
      bool same = true;
      for (; last < pieces.size() && at < e.bytes.size() && same; ++last) {
        const std::vector<uint8_t>& b = pieces[last].bytes;
        same = at + b.size() <= e.bytes.size() && std::equal(b.begin(), b.end(), e.bytes.begin() + long(at));
        at += b.size();
      }
      if (!same || at != e.bytes.size()) continue;
      ReleasePieces(first);
      const size_t count = last - first;
      Event line;
      line.kind = Event::kPieces;
      line.at = pieces.front().at;
      line.text = std::to_string(count) + " pieces of " + std::to_string(at) + " bytes, joined below";
      for (size_t i = 0; i < count; ++i) {
        pieceBytes -= pieces.front().bytes.size();
        pieces.pop_front();
      }
      entries.push_back({std::move(line), false});
      return;
    }
  }

  void Take(Event&& e, std::string* text) {
    if (options.summarise) {
      // Pieces that no joined message accounted for in time are written whole.
      size_t stale = 0;
      while (stale < pieces.size() && (e.at - pieces[stale].at > kPieceWait || e.kind == Event::kClose)) ++stale;
      ReleasePieces(stale);
      if (e.kind == Event::kIn && !Whole(e.bytes)) {
        pieceBytes += e.bytes.size();
        pieces.push_back(std::move(e));
        while (pieceBytes > kPieceBytes) ReleasePieces(1);
        Settle(text);
        return;
      }
      if (e.kind == Event::kJoined) Join(e);
    }
    switch (e.kind) {
      case Event::kOut:
        entries.push_back({std::move(e), true});
        break;
      case Event::kOutResult:
        // A result whose frame was dropped finds nothing to settle.
        for (Entry& entry : entries) {
          if (entry.pending && entry.event.key == e.key) {
            entry.pending = false;
            entry.event.sent = e.sent;
            break;
          }
        }
        break;
      case Event::kClose:
        for (Entry& entry : entries)
          if (entry.pending) entry.pending = false, entry.event.sent = false;
        if (!e.text.empty()) {
          e.kind = Event::kNote;
          entries.push_back({std::move(e), false});
        }
        break;
      default:
        entries.push_back({std::move(e), false});
        break;
    }
    Settle(text);
  }

  void Run() {
    for (;;) {
      std::deque<Event> batch;
      {
        std::unique_lock<std::mutex> lock(mutex);
        wake.wait(lock, [&] { return !queue.empty(); });
        batch.swap(queue);
        queuedBytes = 0;
      }
      std::string text;
      bool close = false;
      for (Event& e : batch) {
        close = close || e.kind == Event::kClose;
        Take(std::move(e), &text);
      }
      // A sink that failed once (a full disk) gets nothing more; the events are still taken, so
      // that the callers never wait.
      if (!text.empty() && !sinkFailed) sinkFailed = !sink->Write(text.data(), text.size());
      if (close) {
        sink.reset();
        if (options.afterClose) options.afterClose();
      }
      {
        std::lock_guard<std::mutex> lock(mutex);
        taken += batch.size();
        closed = close;
      }
      done.notify_all();
      if (close) return;
    }
  }
};

LogWriter::LogWriter(std::unique_ptr<LogSink> sink, LogWriterOptions options)
    : state_(std::make_shared<State>(std::move(sink), std::move(options))) {
  std::thread([state = state_] { state->Run(); }).detach();
}

LogWriter::~LogWriter() { Close(); }

namespace {

// An event stamped now, of the given kind, with a copy of a text or of a frame.
Event TextEvent(Event::Kind kind, const std::string& text) {
  Event e;
  e.kind = kind;
  e.at = Clock::now();
  e.text = text;
  return e;
}

Event FrameEvent(Event::Kind kind, const uint8_t* bytes, size_t length) {
  Event e;
  e.kind = kind;
  e.at = Clock::now();
  e.bytes.assign(bytes, bytes + length);
  return e;
}

}  // namespace

// Every text goes in as UTF-8: a port name from Windows comes in its code page.
void LogWriter::Header(const std::string& text) {
  state_->Push(TextEvent(Event::kHeader, SystemTextToUtf8(text)), true);
}

void LogWriter::Out(const uint8_t* bytes, size_t length) {
  Event e = FrameEvent(Event::kOut, bytes, length);
  e.key = bytes;
  state_->Push(std::move(e), false);
}

void LogWriter::OutResult(const uint8_t* bytes, bool sent) {
  Event e = FrameEvent(Event::kOutResult, bytes, 0);
  e.key = bytes;
  e.sent = sent;
  // Kept even when the queue is full: it is a few bytes, one per frame sent, and without it a
  // frame that was queued would hold back every line behind it until the close.
  state_->Push(std::move(e), true);
}

void LogWriter::In(const uint8_t* bytes, size_t length) {
  state_->Push(FrameEvent(Event::kIn, bytes, length), false);
}

void LogWriter::Joined(const uint8_t* bytes, size_t length) {
  state_->Push(FrameEvent(Event::kJoined, bytes, length), false);
}

void LogWriter::Note(const std::string& text) {
  state_->Push(TextEvent(Event::kNote, SystemTextToUtf8(text)), false);
}

void LogWriter::Backend(const std::string& text) {
  state_->Push(TextEvent(Event::kBackend, SystemTextToUtf8(text)), false);
}

void LogWriter::Close(const std::string& lastNote) {
  State& s = *state_;
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    if (s.closing) return;
    const Clock::time_point now = Clock::now();
    s.PushMarkerLocked(now);
    Event close;
    close.kind = Event::kClose;
    close.at = now;
    close.text = lastNote;
    s.queue.push_back(std::move(close));
    ++s.enqueued;
    s.closing = true;
  }
  s.wake.notify_one();
}

bool LogWriter::WaitWritten(std::chrono::milliseconds limit) {
  State& s = *state_;
  std::unique_lock<std::mutex> lock(s.mutex);
  const uint64_t target = s.enqueued;
  return s.done.wait_for(lock, limit, [&] { return s.taken >= target || s.closed; });
}

bool LogWriter::WaitClosed(std::chrono::milliseconds limit) {
  State& s = *state_;
  std::unique_lock<std::mutex> lock(s.mutex);
  return s.done.wait_for(lock, limit, [&] { return s.closed; });
}

uint64_t LogWriter::Dropped() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->droppedTotal;
}

}  // namespace r9

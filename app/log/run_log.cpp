#include "app/log/run_log.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <regex>
#include <system_error>

#include "app/exit_codes.h"
#include "app/log/log_file.h"
#include "app/log/trace.h"
#include "firmware/firmware_version.h"
#include "platform/backend_log.h"
#include "platform/midi_backends.h"
#include "updater/r9_updater_dlg.h"
#include "updater/strings.h"

#ifdef _WIN32
#include <process.h>
#else
#include <unistd.h>
#endif

namespace r9 {
namespace {

namespace fs = std::filesystem;

long ProcessId() {
#ifdef _WIN32
  return long(_getpid());
#else
  return long(getpid());
#endif
}

std::tm Broken(std::time_t t, bool utc) {
  std::tm tm{};
#ifdef _WIN32
  utc ? gmtime_s(&tm, &t) : localtime_s(&tm, &t);
#else
  utc ? gmtime_r(&t, &tm) : localtime_r(&t, &tm);
#endif
  return tm;
}

std::string WallTime(std::time_t t) {
  char local[64], utc[64];
  const std::tm l = Broken(t, false), u = Broken(t, true);
  std::strftime(local, sizeof local, "%Y-%m-%d %H:%M:%S %z", &l);
  std::strftime(utc, sizeof utc, "%Y-%m-%dT%H:%M:%SZ", &u);
  return std::string(local) + " (" + utc + ")";
}

std::string Quoted(const std::vector<std::string>& names, int index, bool in) {
  if (index < 0 || size_t(index) >= names.size()) return "none";
  const std::string backend = in ? MidiInBackendName(uint32_t(index)) : MidiOutBackendName(uint32_t(index));
  return std::to_string(index) + " \"" + names[size_t(index)] + "\" (" + backend + ")";
}

}  // namespace

std::string DefaultRunLogFolder() {
#ifdef _WIN32
  const char* local = std::getenv("LOCALAPPDATA");
  if (!local || !*local) return "";
  return std::string(local) + "\\R9 Updater\\logs";
#else
  const char* state = std::getenv("XDG_STATE_HOME");
  if (state && state[0] == '/') return std::string(state) + "/r9-updater/logs";
  const char* home = std::getenv("HOME");
  if (!home || home[0] != '/') return "";
  return std::string(home) + "/.local/state/r9-updater/logs";
#endif
}

std::string RunLogFileName(int64_t unixMicroseconds, int instanceNumber, long processId, const std::string& kind) {
  const std::tm tm = Broken(std::time_t(unixMicroseconds / 1000000), true);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%S", &tm);
  char name[160];
  std::snprintf(name, sizeof name, "%s.%06dZ-i%d-p%ld-%s.log", stamp, int(unixMicroseconds % 1000000), instanceNumber,
                processId, kind.c_str());
  return name;
}

bool IsRunLogFileName(const std::string& name) {
  static const std::regex pattern(R"(^[0-9]{8}T[0-9]{6}\.[0-9]{6}Z-i[0-9]+-p[0-9]+-[a-z-]+\.log$)");
  return std::regex_match(name, pattern);
}

std::optional<int> RunLogOutcome(const std::string& path) {
  std::ifstream in(fs::u8path(path), std::ios::binary);
  if (!in) return std::nullopt;
  in.seekg(0, std::ios::end);
  const std::streamoff size = in.tellg();
  const std::streamoff tail = std::min<std::streamoff>(size, 4096);
  std::string text(size_t(tail), '\0');
  in.seekg(size - tail);
  if (!in.read(text.data(), tail)) return std::nullopt;
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  const std::string last = text.substr(text.rfind('\n') == std::string::npos ? 0 : text.rfind('\n') + 1);
  // "# <seconds> outcome <code> <meaning>"
  static const std::regex outcome(R"(^# [0-9]+\.[0-9]+ outcome (-?[0-9]{1,4})( .*)?$)");
  std::smatch m;
  if (!std::regex_match(last, m, outcome)) return std::nullopt;
  return std::stoi(m[1].str());
}

size_t PruneRunLogs(const std::string& folder, RunLogLimits limits) {
  struct Log {
    fs::path path;
    std::string name;
    uintmax_t size = 0;
    bool writing = false;
    std::optional<int> outcome;
  };
  std::error_code error;
  std::vector<Log> logs;
  for (fs::directory_iterator it(fs::u8path(folder), error), end; !error && it != end; it.increment(error)) {
    Log log;
    log.path = it->path();
    log.name = log.path.filename().string();
    if (!IsRunLogFileName(log.name) || !it->is_regular_file(error)) continue;
    log.size = it->file_size(error);
    log.writing = RunLogBeingWritten(log.path.string());
    logs.push_back(std::move(log));
  }
  // The names begin with the start time, so their order is the runs' order.
  std::sort(logs.begin(), logs.end(), [](const Log& a, const Log& b) { return a.name < b.name; });
  // An empty log is one being made only while it is the newest: older ones are what a full disk
  // or a crash before the header left, and go like any other.
  if (!logs.empty() && logs.back().size == 0) logs.back().writing = true;
  for (Log& l : logs)
    if (!l.writing && l.size > 0) l.outcome = RunLogOutcome(l.path.string());

  // The newest completed update, and the first failed run after it: what support asks for
  // first, whatever ran since (a burst of failed starts pushes out neither). An empty log holds
  // no cause.
  const auto failed = [](const Log& l) { return !l.writing && l.size > 0 && (!l.outcome || *l.outcome != 0); };
  size_t completed = logs.size(), firstFailed = logs.size();
  for (size_t i = 0; i < logs.size(); ++i) {
    const bool execute =
        logs[i].name.size() > 12 && logs[i].name.compare(logs[i].name.size() - 12, 12, "-execute.log") == 0;
    if (execute && !logs[i].writing && logs[i].outcome == 0) completed = i;
  }
  for (size_t i = completed == logs.size() ? 0 : completed + 1; i < logs.size(); ++i) {
    if (failed(logs[i])) {
      firstFailed = i;
      break;
    }
  }

  size_t count = logs.size();
  uintmax_t bytes = 0;
  for (const Log& l : logs) bytes += l.size;
  size_t removed = 0;
  for (size_t i = 0; i < logs.size() && (count > limits.files || bytes > limits.bytes); ++i) {
    if (logs[i].writing || i == completed || i == firstFailed) continue;
    if (fs::remove(logs[i].path, error)) {
      ++removed;
      --count;
      bytes -= logs[i].size;
    }
  }
  return removed;
}

std::string AboutLogLine(const std::string& folder) {
  return folder.empty() ? UiText(TXT_LOGS_NONE) : FillIn(UiText(TXT_LOGS), {folder});
}

std::string AboutNotice() { return FillIn(UiText(TXT_ABOUT_NOTICE), {R9_PROGRAM_VERSION}); }

const char* RunLogOptionsHelp() {
  return "  --log DIR            write the run logs into DIR instead of the default folder\n"
         "  --no-log             write no run log\n";
}

int TakeRunLogOption(int argc, char** argv, int* i, RunLogSettings* settings, std::string* error) {
  const std::string a = argv[*i];
  const char* const exclusive = "--log and --no-log exclude each other";
  if (a == "--no-log") {
    if (!settings->folder.empty()) {
      *error = exclusive;
      return -1;
    }
    settings->enabled = false;
    return 1;
  }
  std::string value;
  if (a == "--log") {
    if (*i + 1 >= argc) {
      *error = "--log needs a DIR";
      return -1;
    }
    value = argv[++*i];
  } else if (a.rfind("--log=", 0) == 0) {
    value = a.substr(6);
  } else {
    return 0;
  }
  if (value.empty()) {
    *error = "--log needs a DIR";
    return -1;
  }
  if (!settings->enabled) {
    *error = exclusive;
    return -1;
  }
  settings->folder = value;
  return 1;
}

// ---------------------------------------------------------------------------------------------

// Whatever keeps a log from the disk is told once: a full disk would say so at every run.
struct RunRecorder::ProblemLine {
  std::mutex mutex;
  bool told = false;
  std::function<void(const std::string&)> tell;

  void Tell(const std::string& text) {
    std::lock_guard<std::mutex> lock(mutex);
    if (told) return;
    told = true;
    if (tell) tell(text);
  }
};

namespace {

// A log's file that tells the problem line when it refuses bytes (a full disk): nothing of the
// log is written after that. It lives on the log's thread, which may outlive the recorder.
class TellingSink : public LogSink {
 public:
  TellingSink(std::unique_ptr<LogSink> sink, std::function<void(bool headerWritten)> failed)
      : sink_(std::move(sink)), failed_(std::move(failed)) {}
  bool Write(const char* data, size_t size) override {
    if (sink_->Write(data, size)) {
      written_ = true;
      return true;
    }
    if (failed_) failed_(written_);
    failed_ = nullptr;
    return false;
  }

 private:
  std::unique_ptr<LogSink> sink_;
  std::function<void(bool)> failed_;
  bool written_ = false;
};

}  // namespace

struct RunRecorder::Run {
  std::string path;
  std::shared_ptr<LogWriter> log;
  RunFacts facts;  // kind, the last error box, the last status line, a report shown
};

RunRecorder::RunRecorder(std::string program, RunLogSettings settings, std::optional<std::string> simulate,
                         std::function<void(const std::string&)> problems)
    : program_(std::move(program)),
      settings_(std::move(settings)),
      simulate_(std::move(simulate)),
      problemLine_(std::make_shared<ProblemLine>()) {
  problemLine_->tell = std::move(problems);
}

RunRecorder::~RunRecorder() {
  StopWatch();
  SetBackendMessageSink(nullptr);
  {
    std::unique_lock<std::mutex> lock(mutex_);
    if (run_) EndLocked(lock, 130, "the program ended during the run");
  }
  // The logs' threads write on after this; a disk that does not take them in time costs their
  // ends, never the program's.
  WaitForLogs(kRunLogCloseWait);
}

std::string RunRecorder::Folder() const {
  if (!settings_.enabled) return "";
  return settings_.folder.empty() ? DefaultRunLogFolder() : settings_.folder;
}

void RunRecorder::Problem(const std::string& text) { problemLine_->Tell(text); }

// The observers run on the MIDI threads (the input driver's, the sender's) and the backends'
// threads: they only hand the frame to the logs' queues, under a lock that nothing holds while it
// writes.
void RunRecorder::Observe(CR9UpdaterDlg& hub, Trace* trace) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    extraTrace_ = trace;
  }
  hub.MidiOutPort().SetSendObserver([this](const uint8_t* b, size_t n) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (extraTrace_) extraTrace_->Out(b, n);
    if (run_) run_->log->Out(b, n);
  });
  hub.SetSendResultObserver([this](const uint8_t* b, bool sent) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (extraTrace_) extraTrace_->OutResult(b, sent);
    if (run_) run_->log->OutResult(b, sent);
  });
  hub.MidiInPort().SetReceiveObserver([this](const uint8_t* b, size_t n) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (extraTrace_) extraTrace_->In(b, n);
    if (run_) run_->log->In(b, n);
  });
  hub.SetJoinObserver([this](const uint8_t* b, size_t n, size_t) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (extraTrace_) extraTrace_->Joined(b, n);
    if (run_) run_->log->Joined(b, n);
  });
  SetBackendMessageSink([this](const std::string& text) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (extraTrace_) extraTrace_->Backend(text);
    if (run_) run_->log->Backend(text);
  });
}

void RunRecorder::Begin(const std::string& kind, CR9UpdaterDlg& hub, int inSelection, int outSelection) {
  StopWatch();
  {
    std::unique_lock<std::mutex> lock(mutex_);
    if (run_) EndLocked(lock, 130, "a new run began before this one had ended");
  }
  if (!settings_.enabled) return;
  // Everything that may touch the disk or the MIDI libraries happens before our lock: the
  // observers take it on the MIDI threads, and the backend log calls its sink with its own held.
  const std::vector<std::string> earlier = BackendMessages();
  // Naming a port's backend may list the ports again, and a MIDI library that says something
  // meanwhile (no JACK server) calls the sink: before our lock.
  std::string inPort = Quoted(hub.PortNames(PortList::In), inSelection, true);
  std::string outPort = Quoted(hub.PortNames(PortList::Out), outSelection, false);
  // No port of the preselected names: say which names this copy looks for.
  if (inSelection < 0) inPort += " (" + hub.WantedPortsText() + ")";
  if (outSelection < 0) outPort += " (" + hub.WantedPortsText() + ")";
  const std::string folder = Folder();
  std::string problem;
  std::unique_ptr<LogSink> file;
  fs::path path;
  const auto now = std::chrono::system_clock::now();
  if (folder.empty()) {
    problem = "no run log: no folder for it (neither XDG_STATE_HOME nor HOME is set)";
  } else {
    std::string error;
    if (!PrepareRunLogFolder(folder, settings_.folder.empty(), &error)) {
      problem = "no run log: cannot make the folder '" + folder + "': " + error;
    } else {
      const int64_t micros = std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count();
      path = fs::u8path(folder) / RunLogFileName(micros, hub.GetInstanceNumber(), ProcessId(), kind);
      file =
          settings_.createFile ? settings_.createFile(path.string(), &error) : CreateRunLogFile(path.string(), &error);
      if (!file) problem = "no run log: cannot write into the folder '" + folder + "': " + error;
    }
  }
  if (!file) {
    std::lock_guard<std::mutex> lock(mutex_);
    Problem(problem);
    return;
  }

  std::string header = "# R9 Updater run log\n";
  header += "# program " + program_ + " " R9_PROGRAM_VERSION "\n";
  header += "# firmware " R9_FIRMWARE_VERSION_TEXT "\n";
  header += "# run " + kind + ", instance " + std::to_string(hub.GetInstanceNumber()) + ", process " +
            std::to_string(ProcessId()) + "\n";
  header += "# started " + WallTime(std::chrono::system_clock::to_time_t(now)) + "\n";
  std::string backends;
  for (const std::string& b : AvailableMidiBackends()) backends += " " + b;
  header += "# backends" + backends + "\n";
  header += "# MIDI IN " + inPort + "\n";
  header += "# MIDI OUT " + outPort + "\n";
  header += "# simulated device " + (simulate_ ? "\"" + *simulate_ + "\"" : std::string("none")) + "\n";
  // What the MIDI libraries said before the run (listing the ports, for instance).
  for (const std::string& message : earlier) header += "# " + message + "\n";
  header += "# then: seconds since the start, out or in, the frame; Write-blocks and Read replies\n";
  header += "# summarised, every other frame in hex (as --trace writes them); what the user saw as\n";
  header += "# comments \"# <seconds> <what>\"; the outcome last\n";

  file = std::make_unique<TellingSink>(
      std::move(file), [problems = problemLine_, shown = path.string()](bool headerWritten) {
        problems->Tell(headerWritten ? "the run log '" + shown + "' is cut short: the disk took no more of it"
                                     : "no run log: nothing could be written into '" + shown + "'");
      });
  LogWriterOptions options;
  options.queueBytes = kRunLogQueueBytes;
  options.summarise = true;
  // Once this log is closed, the folder keeps what it should; on the log's thread, as the
  // folder may be as slow as the file.
  options.afterClose = [folder] { PruneRunLogs(folder); };
  auto run = std::make_unique<Run>();
  run->path = path.string();
  run->facts.kind = kind;
  run->log = std::make_shared<LogWriter>(std::move(file), std::move(options));
  run->log->Header(header);
  std::lock_guard<std::mutex> lock(mutex_);
  run_ = std::move(run);
}

void RunRecorder::WatchUntilEnd(CR9UpdaterDlg& hub) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!run_ || watcher_.joinable()) return;
  stopWatching_ = false;
  watcher_ = std::thread([this, &hub] {
    std::unique_lock<std::mutex> lock(mutex_);
    while (!stopWatching_ && run_) {
      // The run is over when nothing is busy and the worker has gone: the same test as the
      // console's wait for its worker.
      if (hub.GetBusy() == 0 && !hub.WorkerRunning()) {
        EndWithOutcomeLocked(lock, hub);
        break;
      }
      stop_.wait_for(lock, std::chrono::milliseconds(20));
    }
  });
}

void RunRecorder::StopWatch() {
  std::thread watcher;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopWatching_ = true;
    watcher = std::move(watcher_);
  }
  stop_.notify_all();
  if (watcher.joinable()) watcher.join();
}

void RunRecorder::EndIfOver(CR9UpdaterDlg& hub) {
  std::unique_lock<std::mutex> lock(mutex_);
  // The watcher, which holds the same lock, then finds no run and stops.
  if (run_ && hub.GetBusy() == 0 && !hub.WorkerRunning()) EndWithOutcomeLocked(lock, hub);
}

void RunRecorder::End(int exitCode, const std::string& meaning) {
  StopWatch();
  std::unique_lock<std::mutex> lock(mutex_);
  if (run_) EndLocked(lock, exitCode, meaning);
}

void RunRecorder::WindowClosed(CR9UpdaterDlg& hub) {
  StopWatch();
  std::unique_lock<std::mutex> lock(mutex_);
  if (!run_) return;
  // A run that had given the controls back had ended; one still busy was cut off.
  if (hub.GetBusy() == 0)
    EndWithOutcomeLocked(lock, hub);
  else
    EndLocked(lock, 130, "the window was closed during the run");
}

void RunRecorder::EndWithOutcomeLocked(std::unique_lock<std::mutex>& lock, CR9UpdaterDlg& hub) {
  RunFacts facts = run_->facts;
  if (facts.kind == "verify") TakeVerifyFacts(hub, &facts);
  const RunOutcome outcome = OutcomeOf(facts);
  EndLocked(lock, outcome.code, outcome.meaning);
}

void RunRecorder::EndLocked(std::unique_lock<std::mutex>& lock, int exitCode, const std::string& meaning) {
  (void)lock;
  std::unique_ptr<Run> run = std::move(run_);
  // Only queued here: the log's thread writes the outcome, closes the file and prunes the folder.
  run->log->Close("outcome " + std::to_string(exitCode) + " " + meaning);
  lastPath_ = run->path;
  closing_.erase(std::remove_if(closing_.begin(), closing_.end(),
                                [](const std::shared_ptr<LogWriter>& log) {
                                  return log->WaitClosed(std::chrono::milliseconds(0));
                                }),
                 closing_.end());
  closing_.push_back(run->log);
}

bool RunRecorder::WaitForLogs(std::chrono::milliseconds limit) {
  std::vector<std::shared_ptr<LogWriter>> logs;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    logs = closing_;
  }
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (const std::shared_ptr<LogWriter>& log : logs) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (!log->WaitClosed(std::max(left, std::chrono::milliseconds(0)))) return false;
  }
  return true;
}

void RunRecorder::Shown(const std::string& what) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (run_) run_->log->Note(what);
}

void RunRecorder::StatusLine(const std::string& text) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!run_) return;
  run_->facts.lastStatus = text;
  run_->log->Note("status " + text);
}

void RunRecorder::Box(const std::string& caption, const std::string& text, BoxIcon icon) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!run_) return;
  if (icon == BoxIcon::Stop) {
    // "In Progress." answers a second command; it is not how this run went.
    if (text != LoadString(IDS_IN_PROGRESS)) run_->facts.lastError = text;
  } else {
    run_->facts.reportShown = true;
  }
  run_->log->Note("box " + caption + ": " + text);
}

std::string RunRecorder::CurrentPath() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return run_ ? run_->path : "";
}

std::string RunRecorder::LastPath() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return lastPath_;
}

// ---------------------------------------------------------------------------------------------

void RunLogView::SetStatusLine(const std::string& text) {
  recorder_.StatusLine(text);
  view_.SetStatusLine(Localize(text));
}

void RunLogView::SetStepCounter(const std::string& text) {
  recorder_.Shown("step " + text);
  view_.SetStepCounter(text);
}

void RunLogView::ShowNote(const std::string& text) {
  recorder_.Shown(text);
  view_.ShowNote(Localize(text));
}

void RunLogView::ShowMessageBox(const std::string& caption, const std::string& text, BoxIcon icon) {
  recorder_.Box(caption, text, icon);
  view_.ShowMessageBox(Localize(caption), Localize(text), icon);
  recorder_.Shown("box closed");
}

}  // namespace r9

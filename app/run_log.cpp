/*
 * Keeps one log file per updater run. The free functions pick the log folder, name each file from
 * its start time, instance and process, read the --log options and prune old closed logs.
 * RunRecorder ties these to the hub: Observe sends the port, send-result, join and backend-message
 * callbacks into the open run's Trace under mutex_. Begin opens the file with a header, and
 * StatusLine, Box and Shown add comment lines and remember what decides the outcome. The watcher
 * thread, End or WindowClosed then writes the outcome, closes the file and prunes the folder.
 * RunLogView stands between the hub and the real view, so each text is logged as it is shown.
 */
#include "app/run_log.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <regex>
#include <system_error>

#include "app/exit_codes.h"
#include "app/trace.h"
#include "firmware/firmware_version.h"
#include "platform/backend_log.h"
#include "platform/midi_backends.h"
#include "updater/r9_updater_dlg.h"
#include "updater/strings.h"

#ifdef _WIN32
#include <process.h>
#else
#include <sys/file.h>
#include <unistd.h>
#endif

namespace r9 {
namespace {

namespace fs = std::filesystem;

// Goes into both the file name and the header, so two processes with the same instance number
// still get different names.
long ProcessId() {
#ifdef _WIN32
  return long(_getpid());
#else
  return long(getpid());
#endif
}

// A log being written holds an exclusive lock on Linux, so that a copy pruning the folder can
// tell it apart from a closed one. On Windows the C runtime opens a file without delete sharing,
// so a log being written cannot be removed anyway.
bool LockForWriting(FILE* file) {
#ifdef _WIN32
  (void)file;
  return true;
#else
  // LOCK_NB makes the call return at once rather than wait. The lock lasts until the file is
  // closed, and that is what BeingWritten tests for in other processes.
  return flock(fileno(file), LOCK_EX | LOCK_NB) == 0;
#endif
}

bool BeingWritten(const fs::path& path) {
#ifdef _WIN32
  (void)path;
  return false;  // DeleteFile refuses it
#else
  FILE* file = std::fopen(path.string().c_str(), "r");
  if (!file) return false;
  // A shared flock on a new open of the file fails only while another open holds the exclusive
  // lock LockForWriting took. Failure therefore means the log is still being written. A file that
  // cannot be opened at all counts as closed.
  const bool locked = flock(fileno(file), LOCK_SH | LOCK_NB) != 0;
  std::fclose(file);
  return locked;
#endif
}

// Uses each platform's reentrant conversion, because both the watcher thread and the
// user-interface thread can format times.
std::tm Broken(std::time_t t, bool utc) {
  std::tm tm{};
#ifdef _WIN32
  utc ? gmtime_s(&tm, &t) : localtime_s(&tm, &t);
#else
  utc ? gmtime_r(&t, &tm) : localtime_r(&t, &tm);
#endif
  return tm;
}

// Gives local time with its UTC offset, then the same instant in UTC in parentheses. A log read in
// another time zone can still place the run.
std::string WallTime(std::time_t t) {
  char local[64], utc[64];
  const std::tm l = Broken(t, false), u = Broken(t, true);
  std::strftime(local, sizeof local, "%Y-%m-%d %H:%M:%S %z", &l);
  std::strftime(utc, sizeof utc, "%Y-%m-%dT%H:%M:%SZ", &u);
  return std::string(local) + " (" + utc + ")";
}

// Describes a selected port for the header as index, quoted name and backend. An index of -1
// (nothing selected), or one past the end of names, gives "none". Example: index 1 of the inputs
// ["A","B"] gives 1 "B" followed by that backend's name in parentheses.
std::string Quoted(const std::vector<std::string>& names, int index, bool in) {
  if (index < 0 || size_t(index) >= names.size()) return "none";
  const std::string backend = in ? MidiInBackendName(uint32_t(index)) : MidiOutBackendName(uint32_t(index));
  return std::to_string(index) + " \"" + names[size_t(index)] + "\" (" + backend + ")";
}

}  // namespace

// An empty result means there is no folder, and Begin reports that as a problem. Off Windows,
// XDG_STATE_HOME is used only when it is an absolute path; otherwise HOME must be absolute.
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

// The stamp is UTC with fixed widths, so the names sort in time order. Example: a time 123456
// microseconds past its second, instance 2, process 4321 and kind "execute" gives the stamp
// followed by ".123456Z-i2-p4321-execute.log".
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
  // Only names of the RunLogFileName shape with a kind of lowercase letters and hyphens match, so
  // pruning leaves every other file in the folder alone. The regex is static, so it is compiled
  // once.
  static const std::regex pattern(R"(^[0-9]{8}T[0-9]{6}\.[0-9]{6}Z-i[0-9]+-p[0-9]+-[a-z-]+\.log$)");
  return std::regex_match(name, pattern);
}

// Returns how many files were removed. A folder that cannot be listed gives 0. An error while
// listing or testing ends the listing with what was gathered so far, and a file that cannot be
// removed is not counted.
size_t PruneRunLogs(const std::string& folder, size_t keep) {
  std::error_code error;
  std::vector<fs::path> closed;
  for (fs::directory_iterator it(fs::u8path(folder), error), end; !error && it != end; it.increment(error)) {
    const fs::path& path = it->path();
    if (!IsRunLogFileName(path.filename().string()) || !it->is_regular_file(error)) continue;
    if (!BeingWritten(path)) closed.push_back(path);
  }
  // Logs still being written were never gathered. The newest keep closed logs therefore survive
  // alongside any open ones.
  if (closed.size() <= keep) return 0;
  // The names begin with the start time, so their order is the runs' order.
  std::sort(closed.begin(), closed.end(),
            [](const fs::path& a, const fs::path& b) { return a.filename().string() < b.filename().string(); });
  size_t removed = 0;
  // Example: with keep 20 and 23 closed logs, i runs from 0 to 2 and removes the three oldest.
  for (size_t i = 0; i + keep < closed.size(); ++i)
    if (fs::remove(closed[i], error)) ++removed;
  return removed;
}

// folder is empty when logging is off or no default folder could be found.
std::string AboutLogLine(const std::string& folder) {
  return folder.empty() ? std::string("Logs: none are written") : "Logs: " + folder;
}

// R9_PROGRAM_VERSION is joined by literal concatenation, so it must expand to a string literal.
std::string AboutNotice() { return "R9 firmware updater. Program " R9_PROGRAM_VERSION; }

const char* RunLogOptionsHelp() {
  return "  --log DIR            write the run logs into DIR instead of the default folder\n"
         "  --no-log             write no run log\n";
}

// Returns 1 for --no-log, for --log DIR (advancing *i onto DIR) and for --log=DIR; 0 for any other
// argument; -1 with *error set when DIR is missing or empty. --no-log only turns logging off and
// keeps any folder given.
int TakeRunLogOption(int argc, char** argv, int* i, RunLogSettings* settings, std::string* error) {
  const std::string a = argv[*i];
  if (a == "--no-log") {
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
  // An empty folder is refused here because an empty settings folder means the default one in
  // Folder().
  if (value.empty()) {
    *error = "--log needs a DIR";
    return -1;
  }
  settings->folder = value;
  return 1;
}

// ---------------------------------------------------------------------------------------------

struct RunRecorder::Run {
  // "execute" and "version-check" are judged by what the run showed; EndWithOutcomeLocked judges
  // any other kind by the hub's verify outcome.
  std::string kind;
  std::string path;
  // Borrowed from the caller; the run does not own the hub.
  CR9UpdaterDlg* hub = nullptr;
  Trace trace;
  // For an execute run, the outcome is success only when this equals the update-completed text.
  std::string lastStatus;
  // The text of the last Stop box other than "In Progress."; when set, it decides the outcome of a
  // run of any kind.
  std::string lastError;
  // Set by any box without the Stop icon; for a version check, it means the report came up.
  bool reportShown = false;
};

RunRecorder::RunRecorder(std::string program, RunLogSettings settings, std::optional<std::string> simulate,
                         std::function<void(const std::string&)> problems)
    : program_(std::move(program)),
      settings_(std::move(settings)),
      simulate_(std::move(simulate)),
      problems_(std::move(problems)) {}

// Stops the watcher first, because it takes mutex_ and uses this object. Then it clears the
// backend sink, whose lambda captures this. Finally it closes a run still open with code 130.
RunRecorder::~RunRecorder() {
  StopWatch();
  SetBackendMessageSink(nullptr);
  std::unique_lock<std::mutex> lock(mutex_);
  if (run_) EndLocked(lock, 130, "the program ended during the run");
}

// Logging off gives "". With no --log folder, the default is used, and that can also be "".
std::string RunRecorder::Folder() const {
  if (!settings_.enabled) return "";
  return settings_.folder.empty() ? DefaultRunLogFolder() : settings_.folder;
}

void RunRecorder::Problem(const std::string& text) {
  // Called with mutex_ held.
  if (problemTold_) return;
  // problemTold_ is never reset here, so only the first problem is reported and a folder that
  // cannot be used is told once, not on every run.
  problemTold_ = true;
  if (problems_) problems_(text);
}

// Installs the observers once. Each takes mutex_ and copies the event into trace (another trace,
// such as the console's --trace; may be null) and into the open run, if any. Events that arrive
// while no run is open go into no run log. The lambdas capture this.
void RunRecorder::Observe(CR9UpdaterDlg& hub, Trace* trace) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    extraTrace_ = trace;
  }
  hub.MidiOutPort().SetSendObserver([this](const uint8_t* b, size_t n) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (extraTrace_) extraTrace_->Out(b, n);
    if (run_) run_->trace.Out(b, n);
  });
  hub.SetSendResultObserver([this](const uint8_t* b, bool sent) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (extraTrace_) extraTrace_->OutResult(b, sent);
    if (run_) run_->trace.OutResult(b, sent);
  });
  hub.MidiInPort().SetReceiveObserver([this](const uint8_t* b, size_t n) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (extraTrace_) extraTrace_->In(b, n);
    if (run_) run_->trace.In(b, n);
  });
  hub.SetJoinObserver([this](const uint8_t* b, size_t n, size_t) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (extraTrace_) extraTrace_->Joined(b, n);
    if (run_) run_->trace.Joined(b, n);
  });
  SetBackendMessageSink([this](const std::string& text) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (extraTrace_) extraTrace_->Backend(text);
    if (run_) run_->trace.Backend(text);
  });
}

// Opens the log of a run of kind, with the selected ports written into the header (-1: none). A
// run still open is first ended as cut off. Each failure (logging off, no folder, folder not made,
// file not created) leaves run_ empty, so nothing of this run is logged while the hub works as
// usual.
void RunRecorder::Begin(const std::string& kind, CR9UpdaterDlg& hub, int inSelection, int outSelection) {
  // Joins any earlier watcher, so that it cannot see and end the run opened here.
  StopWatch();
  // Before our lock: the backend log calls its sink, which takes our lock, with its own held.
  const std::vector<std::string> earlier = BackendMessages();
  // Also before our lock: naming a port's backend may list the ports again, and a MIDI library
  // that says something meanwhile (no JACK server) calls the sink.
  std::string inPort = Quoted(hub.PortNames(PortList::In), inSelection, true);
  std::string outPort = Quoted(hub.PortNames(PortList::Out), outSelection, false);
  // No port of the preselected names: say which names this copy looks for.
  if (inSelection < 0) inPort += " (" + hub.WantedPortsText() + ")";
  if (outSelection < 0) outPort += " (" + hub.WantedPortsText() + ")";
  std::unique_lock<std::mutex> lock(mutex_);
  if (run_) EndLocked(lock, 130, "a new run began before this one had ended");
  if (!settings_.enabled) return;
  const std::string folder = Folder();
  if (folder.empty()) {
    Problem("no run log: no folder for it (neither XDG_STATE_HOME nor HOME is set)");
    return;
  }
  std::error_code error;
  // Succeeds without an error when the folder already exists.
  fs::create_directories(fs::u8path(folder), error);
  if (error) {
    Problem("no run log: cannot make the folder '" + folder + "': " + error.message());
    return;
  }
  const auto now = std::chrono::system_clock::now();
  // The name uses wall-clock time; the seconds inside the trace come from the steady clock that
  // Adopt starts.
  const int64_t micros = std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count();
  const std::string name = RunLogFileName(micros, hub.GetInstanceNumber(), ProcessId(), kind);
  const fs::path path = fs::u8path(folder) / name;
  // "x": never over a file that is there already.
  FILE* file = std::fopen(path.string().c_str(), "wx");
  if (!file) {
    Problem("no run log: cannot write into the folder '" + folder + "'");
    return;
  }
  // The log is written whether or not the lock was taken.
  LockForWriting(file);
  auto run = std::make_unique<Run>();
  run->kind = kind;
  run->path = path.string();
  run->hub = &hub;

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
  for (const std::string& message : earlier) header += "# earlier: " + message + "\n";
  header += "# then: seconds since the start, out or in, the bytes (as --trace writes them); what the\n";
  header += "# user saw as comments \"# <seconds> <what>\"; the outcome last\n";
  // Observers reporting frames meanwhile wait on mutex_, which is held here, so the header always
  // comes first in the file.
  run->trace.Adopt(file, header);
  run_ = std::move(run);
}

// Starts one watcher that checks the hub every 20 ms and ends the run with its outcome once the
// hub is idle. It does nothing when no run is open or a watcher already exists. hub is captured by
// reference, so it must outlive the thread.
void RunRecorder::WatchUntilEnd(CR9UpdaterDlg& hub) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!run_ || watcher_.joinable()) return;
  // Cleared here because StopWatch leaves it set.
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
      // wait_for releases mutex_ while waiting, so the observers can log between checks;
      // StopWatch's notify_all cuts the wait short.
      stop_.wait_for(lock, std::chrono::milliseconds(20));
    }
  });
}

// The thread is moved out under the lock but joined outside it. The watcher needs mutex_ to see
// stopWatching_ and leave, so joining while holding the lock would never return. With no watcher
// running, this only sets the flag.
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

// With no run open, the call only stops the watcher.
void RunRecorder::End(int exitCode, const std::string& meaning) {
  StopWatch();
  std::unique_lock<std::mutex> lock(mutex_);
  if (run_) EndLocked(lock, exitCode, meaning);
}

// The watcher is stopped first, so it and this call cannot both end the same run.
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

// A Stop box's text decides the exit code first, through ExitCodeForMessage. Otherwise an execute
// run succeeds only if its last status is the completed text, and a version check only if a report
// box came up. Any other kind goes by the hub's verify outcome. Example: a verify with no error
// box and kDiffers gives kExitTransfer with "the verify failed".
void RunRecorder::EndWithOutcomeLocked(std::unique_lock<std::mutex>& lock, CR9UpdaterDlg& hub) {
  const Run& run = *run_;
  int code = kExitSilentFailure;
  std::string meaning;
  if (!run.lastError.empty()) {
    code = ExitCodeForMessage(run.lastError);
    meaning = run.lastError;
  } else if (run.kind == "execute") {
    const bool done = run.lastStatus == LoadString(IDS_UPDATE_COMPLETED);
    code = done ? kExitSuccess : kExitSilentFailure;
    meaning = done ? run.lastStatus : "the BOOT version stamp could not be read; nothing was written";
  } else if (run.kind == "version-check") {
    code = run.reportShown ? kExitSuccess : kExitSilentFailure;
    meaning = run.reportShown ? "the version report was shown" : "a version stamp could not be read";
  } else {
    const VerifyOutcome outcome = hub.GetVerifyOutcome();
    code = outcome == VerifyOutcome::kMatch     ? kExitSuccess
           : outcome == VerifyOutcome::kDiffers ? kExitTransfer
           : outcome == VerifyOutcome::kTimeout ? kExitTimeout
                                                : kExitSilentFailure;
    meaning = code == kExitSuccess ? "the flash equals the carried images" : "the verify failed";
  }
  EndLocked(lock, code, meaning);
}

// Precondition: run_ is set and mutex_ is held through lock, which is taken only to show that.
// lastPath_ keeps the closed log's path for LastPath. Pruning comes after Close, so this log
// counts among the closed ones kept.
void RunRecorder::EndLocked(std::unique_lock<std::mutex>& lock, int exitCode, const std::string& meaning) {
  (void)lock;
  std::unique_ptr<Run> run = std::move(run_);
  // Close then turns any frame still waiting for its send result into a "# not sent" line after
  // this note.
  run->trace.Note("outcome " + std::to_string(exitCode) + " " + meaning);
  run->trace.Close();
  lastPath_ = run->path;
  // This log is closed now: the folder keeps the newest closed ones.
  PruneRunLogs(fs::path(run->path).parent_path().string(), kRunLogsKept);
}

void RunRecorder::Shown(const std::string& what) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (run_) run_->trace.Note(what);
}

// Besides the comment line, the text is kept for judging an execute run.
void RunRecorder::StatusLine(const std::string& text) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!run_) return;
  run_->lastStatus = text;
  run_->trace.Note("status " + text);
}

// A Stop box counts as an error; a box with any other icon counts as a report shown.
void RunRecorder::Box(const std::string& caption, const std::string& text, BoxIcon icon) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!run_) return;
  if (icon == BoxIcon::Stop) {
    // "In Progress." answers a second command; it is not how this run went.
    if (text != LoadString(IDS_IN_PROGRESS)) run_->lastError = text;
  } else {
    run_->reportShown = true;
  }
  run_->trace.Note("box " + caption + ": " + text);
}

// Empty while no run is open; LastPath gives the last closed log, which is empty before any run
// has ended.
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
  view_.SetStatusLine(text);
}

void RunLogView::SetStepCounter(const std::string& text) {
  // Step texts are logged with a "step " prefix and have no effect on the outcome.
  recorder_.Shown("step " + text);
  view_.SetStepCounter(text);
}

void RunLogView::ShowNote(const std::string& text) {
  recorder_.Shown(text);
  view_.ShowNote(text);
}

void RunLogView::ShowMessageBox(const std::string& caption, const std::string& text, BoxIcon icon) {
  recorder_.Box(caption, text, icon);
  view_.ShowMessageBox(caption, text, icon);
  // Written once the view's ShowMessageBox returns, so the time between the box line and this one
  // is how long the box stayed open.
  recorder_.Shown("box closed");
}

}  // namespace r9

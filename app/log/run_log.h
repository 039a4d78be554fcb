// The run log: every update, version check and verify of every front-end leaves a file that
// whoever supports the user can read, small enough to mail. It holds the program's and the
// firmware's versions, the backends and the ports, the simulated device's options, every SysEx
// message (Write-blocks and Read replies summarised, see FrameDescriber), the texts the user saw
// with their times, and the outcome as the console's exit code. It is written as the run goes,
// from a thread of its own (LogWriter), so a crash or a pulled cable leaves what happened up to
// then and a slow disk delays nothing of the run.
//
// One file per run in the log folder, named by its start time (UTC, to the microsecond), the
// instance number, the process id and the run's kind, so that copies running side by side never
// collide. The folder keeps at most kRunLogsKept logs and kRunLogBytesKept bytes; the newest log of
// a completed update and the first failed run's since then are never removed, nor is a log still
// being written. Writing a log never fails a run: a folder that cannot be made or written is
// skipped.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/exit_codes.h"
#include "app/log/log_writer.h"
#include "updater/dialog_view.h"
#include "updater/update_estimate.h"

namespace r9 {

class CR9UpdaterDlg;
class Trace;

constexpr size_t kRunLogsKept = 20;
constexpr uint64_t kRunLogBytesKept = 50ull << 20;
// What may wait for the disk: a few seconds of an update's frames at full speed.
constexpr size_t kRunLogQueueBytes = 4u << 20;
// How long the end of the program waits for its logs to reach the disk.
constexpr std::chrono::seconds kRunLogCloseWait{10};

// The folder of the logs: $XDG_STATE_HOME/r9-updater/logs (else ~/.local/state/r9-updater/logs)
// on Linux, %LOCALAPPDATA%\R9 Updater\logs on Windows; empty when the environment names none.
std::string DefaultRunLogFolder();

// The name of a run's log: "20260512T143301.123456Z-i1-p4242-execute.log".
std::string RunLogFileName(int64_t unixMicroseconds, int instanceNumber, long processId, const std::string& kind);

// True for a name that RunLogFileName makes; the folder's other files are never touched.
bool IsRunLogFileName(const std::string& name);

// The exit code in the outcome line of a closed log (its last line), if it has one.
std::optional<int> RunLogOutcome(const std::string& path);

struct RunLogLimits {
  size_t files = kRunLogsKept;
  uint64_t bytes = kRunLogBytesKept;
};

// Removes the oldest logs of folder until at most limits.files logs of at most limits.bytes
// together are left, keeping these whatever the limits: the newest log of a completed update (an
// execute whose outcome is 0), the first log after it whose run failed (its outcome is not 0, or
// it has none: it holds the cause), and every log still being written, by any copy. An empty log
// (a full disk, a crash before its header) counts as being written only while it is the newest,
// and never as a failed run's. Returns how many it removed.
size_t PruneRunLogs(const std::string& folder, RunLogLimits limits = {});

struct RunLogSettings {
  bool enabled = true;
  std::string folder;  // empty: DefaultRunLogFolder()
  // For tests: makes the file of a log at path (null: CreateRunLogFile).
  std::function<std::unique_ptr<LogSink>(const std::string& path, std::string* error)> createFile;
};

// Takes --log DIR or --no-log at argv[*i], as TakeDeviceOption does: 1 taken (*i advanced past
// its value), 0 not a log option, -1 a bad value (*error says why).
int TakeRunLogOption(int argc, char** argv, int* i, RunLogSettings* settings, std::string* error);

// The About box's line about the logs: "Logs: <folder>", or that there are none.
std::string AboutLogLine(const std::string& folder);

// The About box's notice, with the program's version: "R9 firmware updater. Program 1.0.0".
std::string AboutNotice();

// The help lines of --log and --no-log.
const char* RunLogOptionsHelp();

// The log of one front-end's runs. It watches the hub's ports (set up once with Observe), is
// told by the front-end when a run begins, hears the texts through RunLogView, and closes the
// log when the run has ended. All members may be called from any thread.
class RunRecorder {
 public:
  // program: "r9-updater-cli", "r9-updater", "Updater.exe". simulate: the option string of the
  // simulated device, when one is used. problems: where a folder that cannot be used, or a log
  // file that the disk refuses, is told, once (the console's stderr); null: nowhere. It may be
  // called on a log's thread.
  RunRecorder(std::string program, RunLogSettings settings, std::optional<std::string> simulate,
              std::function<void(const std::string&)> problems = nullptr);
  ~RunRecorder();
  RunRecorder(const RunRecorder&) = delete;
  RunRecorder& operator=(const RunRecorder&) = delete;

  // The folder the logs go to, for the About box; "" when logs are off or no folder is known.
  std::string Folder() const;
  bool Enabled() const { return settings_.enabled; }

  // Sets the hub's port observers: each frame goes into the current run's log and, when given,
  // into trace (the console's --trace file) too. Also takes the MIDI libraries' messages.
  void Observe(CR9UpdaterDlg& hub, Trace* trace = nullptr);

  // A run begins on the user-interface thread, before the hub's handler is called. kind:
  // "execute", "version-check" or "verify". Ends a run still open first.
  void Begin(const std::string& kind, CR9UpdaterDlg& hub, int inSelection, int outSelection);
  // For the windows: after the hub's handler has returned, watches the hub until the run has
  // ended (nothing busy, no worker) and closes the log with the console's exit code for it.
  void WatchUntilEnd(CR9UpdaterDlg& hub);
  // A run that has ended (nothing busy, no worker) but whose end WatchUntilEnd has not seen yet
  // ends now, as the watcher would end it: its log is then closed, its outcome on the way.
  void EndIfOver(CR9UpdaterDlg& hub);
  // The console: the run ended with this exit code; meaning says what it was (OutcomeOf).
  void End(int exitCode, const std::string& meaning);
  // The window has closed and the worker has ended: a run that was cut off ends as the console's
  // Ctrl-C does (130), one that had ended with its outcome. Call it before the hub goes.
  void WindowClosed(CR9UpdaterDlg& hub);
  // What the user saw: "status <text>", "box Error: <text>" and so on, with the time.
  void Shown(const std::string& what);
  // Texts of the view, kept to tell the outcome.
  void StatusLine(const std::string& text);
  void Box(const std::string& caption, const std::string& text, BoxIcon icon);

  // The path of the open log ("" when none), and of the last one closed; for tests.
  std::string CurrentPath() const;
  std::string LastPath() const;
  // Waits until every log ended so far is on the disk and its folder pruned (true), or the limit.
  bool WaitForLogs(std::chrono::milliseconds limit);

 private:
  struct Run;
  void EndLocked(std::unique_lock<std::mutex>& lock, int exitCode, const std::string& meaning);
  // The console's exit code for the run (OutcomeOf), told from what the user saw and the hub.
  void EndWithOutcomeLocked(std::unique_lock<std::mutex>& lock, CR9UpdaterDlg& hub);
  void StopWatch();
  void Problem(const std::string& text);

  const std::string program_;
  const RunLogSettings settings_;
  const std::optional<std::string> simulate_;
  struct ProblemLine;
  // Shared with the logs' threads, which tell a file that refused its bytes.
  const std::shared_ptr<ProblemLine> problemLine_;
  mutable std::mutex mutex_;
  std::unique_ptr<Run> run_;
  // Logs ended and still being written out by their threads.
  std::vector<std::shared_ptr<LogWriter>> closing_;
  std::string lastPath_;
  Trace* extraTrace_ = nullptr;
  // The watcher of WatchUntilEnd.
  std::thread watcher_;
  std::condition_variable stop_;
  bool stopWatching_ = false;
};

// A DialogView that hands every call to the front-end's own view, and tells the recorder the
// texts the user sees: the status line, the step counter and the boxes. The recorder gets them
// in English, the view in the user's language.
class RunLogView : public DialogView {
 public:
  RunLogView(DialogView& view, RunRecorder& recorder) : view_(view), recorder_(recorder) {}

  void ResetList(PortList list) override { view_.ResetList(list); }
  void AddListItem(PortList list, const std::string& name) override { view_.AddListItem(list, name); }
  void SetSelection(PortList list, int index) override { view_.SetSelection(list, index); }
  int GetSelection(PortList list) override { return view_.GetSelection(list); }
  void EnableControl(Control control, bool enable) override { view_.EnableControl(control, enable); }
  void SetTitle(const std::string& title) override { view_.SetTitle(title); }
  void SetStatusLine(const std::string& text) override;
  void SetStepCounter(const std::string& text) override;
  void SetProgressRange(int32_t maximum) override { view_.SetProgressRange(maximum); }
  void SetProgressPos(int32_t position) override { view_.SetProgressPos(position); }
  void ShowMessageBox(const std::string& caption, const std::string& text, BoxIcon icon) override;
  void PostVersionCheckDone(int32_t result) override { view_.PostVersionCheckDone(result); }
  void ShowAbout() override { view_.ShowAbout(); }
  // Waits, resends and, at each erase, write and read-back, the update's share and time left
  // (run_log_events.cpp).
  void OnWorkerEvent(const WorkerEvent& event) override;
  void ShowNote(const std::string& text) override;

 private:
  DialogView& view_;
  RunRecorder& recorder_;
  std::mutex estimateMutex_;
  UpdateEstimate estimate_;
};

}  // namespace r9

// The updater as a web page. The module's main() runs on a thread of its own (the hub's
// user-interface thread), not on the page's main thread: it handles the user's actions one at a
// time, and a box blocks it as a modal box blocks a window's thread, while the page itself stays
// responsive. The page's thread only hands actions over (r9_web_action) and never waits.
#include <emscripten.h>
#include <emscripten/threading.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>

#include "app/device_options.h"
#include "app/log/log_file.h"
#include "app/log/run_log.h"
#include "app/web/web_view.h"
#include "platform/instance_number.h"
#include "platform/midi_backends.h"
#include "sim/r9_device.h"
#include "sim/sim_options.h"
#include "updater/r9_updater_dlg.h"
#include "updater/strings.h"

namespace r9::web {
namespace {

// The resource ids of the commands the page sends, and its own About link.
constexpr int kExecute = 1;
constexpr int kExit = 2;
constexpr int kRescan = 1004;
constexpr int kVersionCheck = 1007;
constexpr int kAbout = 0x10;  // the window's system-menu command

// The user-interface thread's queue: actions from the page, and the version check's end.
class UiQueue {
 public:
  void Post(std::function<void()> call) {
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(call));
    wake_.notify_one();
  }
  std::function<void()> Take() {
    std::unique_lock lock(mutex_);
    wake_.wait(lock, [&] { return !queue_.empty(); });
    std::function<void()> call = std::move(queue_.front());
    queue_.pop_front();
    return call;
  }

 private:
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> queue_;
};

UiQueue& Queue() {
  static UiQueue queue;
  return queue;
}

// The actions the page has sent, handled on the user-interface thread; set once it runs.
std::atomic<std::function<void(int)>*> actionHandler{nullptr};
std::atomic<WebDialogView*> theView{nullptr};

// The value of ?simulate= in the page's address, when it has one.
std::optional<std::string> SimulateParameter() {
  const int text = MAIN_THREAD_EM_ASM_INT({
    var value = new URLSearchParams(location.search).get('simulate');
    if (value == null) return 0;
    var n = lengthBytesUTF8(value) + 1;
    var p = _malloc(n);
    stringToUTF8(value, p, n);
    return p;
  });
  if (text == 0) return std::nullopt;
  char* chars = reinterpret_cast<char*>(static_cast<uintptr_t>(text));
  std::string value(chars);
  std::free(chars);
  return value;
}

// The page's line under the window that says why the updater cannot run, or has ended.
void TellProblem(const std::string& text) {
  MAIN_THREAD_EM_ASM({ R9Page.problem(UTF8ToString($0)); }, text.c_str());
}
void TellEnded(bool withReload = true) {
  MAIN_THREAD_EM_ASM({ R9Page.ended(!!$0); }, withReload ? 1 : 0);
}

// ?simulate= that the page cannot use: what is wrong and what to change in the address, since
// loading the same address again fails the same way. why ends without a full stop.
void TellBadSimulate(const std::string& value, const std::string& why) {
  TellProblem("The address asks for the simulated device with ?simulate=" + value +
              ", which the page cannot use: " + why +
              ". Correct the part after ?simulate= in the address bar (?simulate= alone is a factory-fresh device; "
              "the keys are those of the console's --simulate) and open the address again.");
}

// The page's tests hold the run logs' writes (r9_web_test_hold_log) to see what the About box
// offers of a run whose last lines are still on their way: the About box lets them go when it
// waits for a log, or once it has read one.
class LogHold {
 public:
  void Hold() {
    std::lock_guard lock(mutex_);
    held_ = true;
  }
  void Release() {
    std::lock_guard lock(mutex_);
    held_ = false;
    released_.notify_all();
  }
  void WaitReleased() {
    std::unique_lock lock(mutex_);
    released_.wait(lock, [&] { return !held_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable released_;
  bool held_ = false;
};

LogHold& TheLogHold() {
  static LogHold hold;
  return hold;
}

// A run log's file whose writes wait while the tests hold them.
class HeldSink : public LogSink {
 public:
  explicit HeldSink(std::unique_ptr<LogSink> sink) : sink_(std::move(sink)) {}
  bool Write(const char* data, size_t size) override {
    TheLogHold().WaitReleased();
    return sink_->Write(data, size);
  }

 private:
  std::unique_ptr<LogSink> sink_;
};

std::string ReadFile(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

int Run() {
  WebDialogView view;
  theView.store(&view);
  struct Forget {
    ~Forget() { theView.store(nullptr); }
  } forget;

  InstanceLock lock;
  const int instanceNumber = ClaimInstanceNumber(lock);
  if (instanceNumber == 0) {
    char text[128];
    std::snprintf(text, sizeof text, kTooManyInstances, kMaxInstances);
    view.ShowMessageBox(LoadString(IDS_ERROR_CAPTION), text, BoxIcon::Stop);
    view.Close();
    TellEnded();
    return 7;
  }

  // ?simulate=KEYS: the built-in simulated device, with the keys of --simulate. A page has no
  // files, so a flash kept in one is refused.
  DeviceOptions options;
  options.simulate = SimulateParameter();
  std::unique_ptr<R9Device> device;
  if (options.simulate) {
    SimOptions check;
    std::string error;
    bool usable = ParseSimOptions(*options.simulate, &check, &error);
    if (usable && !check.flashFile.empty()) {
      usable = false;
      error = "flash= is refused, as a page has no files to keep the flash in";
    }
    if (usable) usable = StartSimulatedDevice(options, instanceNumber, &device, &error);
    if (!usable) {
      if (error.rfind("--simulate: ", 0) == 0) error.erase(0, 12);
      while (!error.empty() && (error.back() == '.' || error.back() == ' ')) error.pop_back();
      TellBadSimulate(*options.simulate, error);
      view.Close();
      TellEnded(false);
      return 1;
    }
  }
  SetMidiClientInstance(instanceNumber);

  // The logs live in the page's memory; the About box offers the last one as a download.
  // A log that cannot be written is told on the browser's console, once.
  RunLogSettings logSettings;
  logSettings.createFile = [](const std::string& path, std::string* error) -> std::unique_ptr<LogSink> {
    std::unique_ptr<LogSink> file = CreateRunLogFile(path, error);
    if (!file) return nullptr;
    return std::make_unique<HeldSink>(std::move(file));
  };
  RunRecorder recorder("r9-updater-web", logSettings, options.simulate,
                       [](const std::string& problem) { std::fprintf(stderr, "%s\n", problem.c_str()); });
  RunLogView logView(view, recorder);
  DialogConfig config;
  config.instanceNumber = instanceNumber;
  CR9UpdaterDlg hub(logView, config);
  recorder.Observe(hub);
  view.SetVersionCheckDoneHandler(
      [&hub](int32_t result) { Queue().Post([&hub, result] { hub.OnVersionCheckDone(0, result); }); });
  view.SetLogSource([&recorder, &hub] {
    // A run whose end the recorder's watcher has not seen yet ends now, so its log comes whole.
    recorder.EndIfOver(hub);
    std::string path = recorder.CurrentPath();
    if (path.empty()) {
      // A run that has just ended has its outcome still queued: the log's thread writes it last.
      // (The tests' hold on that thread ends as this wait begins.)
      TheLogHold().Release();
      recorder.WaitForLogs(std::chrono::seconds(2));
      path = recorder.LastPath();
    }
    LogFile log;
    if (!path.empty()) log = LogFile{path.substr(path.find_last_of('/') + 1), ReadFile(path)};
    TheLogHold().Release();
    return log;
  });

  auto startRun = [&](const char* kind, void (CR9UpdaterDlg::*handler)()) {
    const bool starts = hub.GetBusy() == 0 && !hub.WorkerRunning();
    if (starts) recorder.Begin(kind, hub, view.GetSelection(PortList::In), view.GetSelection(PortList::Out));
    (hub.*handler)();
    if (starts) recorder.WatchUntilEnd(hub);
  };
  bool exit = false;
  std::function<void(int)> onAction = [&](int id) {
    switch (id) {
      case kExecute:
        startRun("execute", &CR9UpdaterDlg::OnExecute);
        break;
      case kVersionCheck:
        startRun("version-check", &CR9UpdaterDlg::OnVersionCheck);
        break;
      case kRescan:
        hub.OnRescanDevice();
        break;
      case kAbout:
        hub.OnAbout();
        break;
      case kExit:
        exit = true;
        break;
    }
  };

  hub.OnInitDialog();
  MAIN_THREAD_EM_ASM({ R9Page.ready(); });
  actionHandler.store(&onAction);
  while (!exit) Queue().Take()();
  actionHandler.store(nullptr);

  // Exit, Escape: as when the window closes. The worker wakes with 255 and ends.
  view.Close();
  hub.OnDestroy();
  hub.JoinWorker();
  recorder.WindowClosed(hub);
  ReportSimulatedViolations(device.get());
  lock.Release();
  TellEnded();
  return 0;
}

}  // namespace
}  // namespace r9::web

// --- Called by the page's main thread; each returns at once. ---

extern "C" EMSCRIPTEN_KEEPALIVE void r9_web_action(int id) {
  r9::web::Queue().Post([id] {
    if (auto* handler = r9::web::actionHandler.load()) (*handler)(id);
  });
}

extern "C" EMSCRIPTEN_KEEPALIVE void r9_web_box_closed(int token) {
  if (auto* view = r9::web::theView.load()) view->BoxClosed(token);
}

// For the page's tests: the run logs' writes wait until the About box next waits for a log or
// has read one.
extern "C" EMSCRIPTEN_KEEPALIVE void r9_web_test_hold_log() { r9::web::TheLogHold().Hold(); }

extern "C" EMSCRIPTEN_KEEPALIVE void r9_web_selection(int list, int index) {
  if (auto* view = r9::web::theView.load()) view->SelectionChanged(list, index);
}

int main() { return r9::web::Run(); }

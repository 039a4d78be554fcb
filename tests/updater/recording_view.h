// A DialogView for tests: records every call, answers boxes at once or when the test says so,
// and queues the version check's post until the test pumps it on its own thread, which so
// plays the user-interface thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "updater/dialog_view.h"
#include "updater/r9_updater_dlg.h"

namespace r9::test {

// One recorded message box, holding the caption, text and icon exactly as passed to
// ShowMessageBox.
struct Box {
  std::string caption;
  std::string text;
  BoxIcon icon;
};

class RecordingView : public DialogView {
 public:
  // Setting the selection to -1 makes a reset list read as having no selection, the same answer
  // GetSelection gives for a list that was never touched.
  void ResetList(PortList list) override {
    std::lock_guard<std::mutex> lock(mutex_);
    lists_[list].clear();
    selection_[list] = -1;
  }
  void AddListItem(PortList list, const std::string& name) override {
    std::lock_guard<std::mutex> lock(mutex_);
    lists_[list].push_back(name);
  }
  void SetSelection(PortList list, int index) override {
    std::lock_guard<std::mutex> lock(mutex_);
    selection_[list] = index;
  }
  int GetSelection(PortList list) override {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = selection_.find(list);
    return it == selection_.end() ? -1 : it->second;
  }
  void EnableControl(Control control, bool enable) override {
    std::lock_guard<std::mutex> lock(mutex_);
    // Once Close has run, the call is dropped so nothing a closing window does gets recorded; the
    // list calls, ShowAbout and ShowNote have no such check and still record.
    if (closing_) return;
    enabled_[control] = enable;
    // enabled_ keeps only the last state per control, while enableCalls_ keeps every call in
    // order.
    enableCalls_.emplace_back(control, enable);
  }
  void SetTitle(const std::string& title) override { Record(title_, title); }
  void SetStatusLine(const std::string& text) override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (closing_) return;
      statusLines_.push_back(text);
    }
    // The hook runs after the lock is released, so it can call this view's other methods, which
    // lock mutex_, without deadlocking.
    if (statusHook) statusHook(text);
  }
  // Called on the caller's thread with every status text, after it was recorded. Set it before
  // the run starts.
  std::function<void(const std::string&)> statusHook;
  void SetStepCounter(const std::string& text) override {
    std::lock_guard<std::mutex> lock(mutex_);
    if (closing_) return;
    stepCounters_.push_back(text);
  }
  void SetProgressRange(int32_t maximum) override {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!closing_) progressRanges_.push_back(maximum);
  }
  void SetProgressPos(int32_t position) override {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!closing_) progressPos_ = position;
  }
  void ShowMessageBox(const std::string& caption, const std::string& text, BoxIcon icon) override {
    std::unique_lock<std::mutex> lock(mutex_);
    if (closing_) return;
    // The box is recorded and waiters are woken before any hold, so a test waiting on BoxCount
    // sees the box while its caller is still blocked.
    boxes_.push_back({caption, text, icon});
    changed_.notify_all();
    if (!holdBoxes_) return;
    // mine is this box's 1-based position. For example, with two boxes shown while held,
    // ReleaseBoxes sets released_ to 2 and both return, but a third box waits for the next
    // release.
    const size_t mine = boxes_.size();
    // The wait releases mutex_, so other calls and snapshots go on while this caller is blocked.
    changed_.wait(lock, [&] { return closing_ || released_ >= mine; });
  }
  void PostVersionCheckDone(int32_t result) override {
    std::lock_guard<std::mutex> lock(mutex_);
    if (closing_) return;
    // The posted result waits in posts_ until PumpUntil runs it on the pumping thread.
    posts_.push_back(result);
    changed_.notify_all();
  }
  void ShowAbout() override {
    std::lock_guard<std::mutex> lock(mutex_);
    ++abouts_;
  }
  void OnWorkerEvent(const WorkerEvent& event) override {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!closing_) events_.push_back(event);
  }
  void ShowNote(const std::string& text) override {
    std::lock_guard<std::mutex> lock(mutex_);
    notes_.push_back(text);
  }

  // --- Test controls ---
  void HoldBoxes(bool hold) {
    std::lock_guard<std::mutex> lock(mutex_);
    holdBoxes_ = hold;
  }
  void ReleaseBoxes() {
    std::lock_guard<std::mutex> lock(mutex_);
    // Only boxes shown so far are released; a box shown after this call stays blocked until the
    // next ReleaseBoxes or Close.
    released_ = boxes_.size();
    changed_.notify_all();
  }
  // The window is closing: blocked and later calls return at once.
  void Close() {
    std::lock_guard<std::mutex> lock(mutex_);
    // Setting closing_ and notifying wakes any caller blocked in ShowMessageBox, whose predicate
    // then holds.
    closing_ = true;
    changed_.notify_all();
  }

  // Plays the user-interface thread: runs posted messages on the calling thread until pred
  // holds or the time is up. Returns whether pred held.
  bool PumpUntil(CR9UpdaterDlg& dialog, const std::function<bool()>& pred,
                 std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      std::deque<int32_t> posts;
      {
        std::unique_lock<std::mutex> lock(mutex_);
        // The 2 ms bound lets pred be checked about every 2 ms even when nothing is posted; the
        // swap takes every queued post at once and leaves posts_ empty.
        changed_.wait_for(lock, std::chrono::milliseconds(2), [&] { return !posts_.empty(); });
        posts.swap(posts_);
      }
      // The handler runs outside the lock, so it can call view methods that take mutex_.
      for (int32_t result : posts) dialog.OnVersionCheckDone(0, result);
      if (pred()) return true;
      // Because pred is checked before the deadline, a pred that holds at the deadline still
      // returns true, and even a zero timeout runs one pass.
      if (std::chrono::steady_clock::now() > deadline) return false;
    }
  }

  // --- Snapshots ---
  std::vector<std::string> List(PortList list) { return Get(lists_[list]); }
  bool Enabled(Control control) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = enabled_.find(control);
    // A control never passed to EnableControl counts as enabled.
    return it == enabled_.end() ? true : it->second;
  }
  std::vector<std::pair<Control, bool>> EnableCalls() { return Get(enableCalls_); }
  std::string Title() { return Get(title_); }
  std::vector<std::string> StatusLines() { return Get(statusLines_); }
  std::string StatusLine() {
    std::lock_guard<std::mutex> lock(mutex_);
    // With no status line recorded yet, the result is an empty string.
    return statusLines_.empty() ? std::string() : statusLines_.back();
  }
  std::vector<std::string> StepCounters() { return Get(stepCounters_); }
  std::vector<int32_t> ProgressRanges() { return Get(progressRanges_); }
  int32_t ProgressPos() { return Get(progressPos_); }
  std::vector<Box> Boxes() { return Get(boxes_); }
  std::vector<std::string> Notes() { return Get(notes_); }
  size_t BoxCount() {
    std::lock_guard<std::mutex> lock(mutex_);
    return boxes_.size();
  }
  int Abouts() { return Get(abouts_); }
  std::vector<WorkerEvent> Events() { return Get(events_); }
  std::vector<WorkerEvent> Events(WorkerEventKind kind) {
    std::vector<WorkerEvent> of;
    // Filtering works on a snapshot copy, so mutex_ is not held while it runs.
    for (const WorkerEvent& e : Events())
      if (e.kind == kind) of.push_back(e);
    return of;
  }
  // Back to a new window's state.
  void Reset() {
    std::lock_guard<std::mutex> lock(mutex_);
    lists_.clear();
    selection_.clear();
    enabled_.clear();
    enableCalls_.clear();
    title_.clear();
    statusLines_.clear();
    stepCounters_.clear();
    progressRanges_.clear();
    progressPos_ = 0;
    boxes_.clear();
    notes_.clear();
    posts_.clear();
    abouts_ = 0;
    events_.clear();
    holdBoxes_ = false;
    released_ = 0;
    // Clearing closing_ and holdBoxes_ makes later calls record again and boxes return at once.
    closing_ = false;
  }

 private:
  template <typename T>
  void Record(T& field, const T& value) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!closing_) field = value;
  }
  // Returns a copy taken under the lock, so the test reads a consistent value while worker threads
  // keep writing.
  template <typename T>
  T Get(const T& field) {
    std::lock_guard<std::mutex> lock(mutex_);
    return field;
  }

  // Guards every field below; statusHook is not guarded and is only read.
  std::mutex mutex_;
  // A single condition variable serves released or closed boxes and new posts, so every change
  // uses notify_all to reach waiters of either kind.
  std::condition_variable changed_;
  std::map<PortList, std::vector<std::string>> lists_;
  std::map<PortList, int> selection_;
  std::map<Control, bool> enabled_;
  std::vector<std::pair<Control, bool>> enableCalls_;
  std::string title_;
  std::vector<std::string> statusLines_;
  std::vector<std::string> stepCounters_;
  std::vector<int32_t> progressRanges_;
  int32_t progressPos_ = 0;
  std::vector<Box> boxes_;
  std::vector<std::string> notes_;
  std::deque<int32_t> posts_;
  int abouts_ = 0;
  std::vector<WorkerEvent> events_;
  bool holdBoxes_ = false;
  // The count of boxes released so far; a held box at position n returns once this reaches n.
  size_t released_ = 0;
  bool closing_ = false;
};

}  // namespace r9::test

// The page as a DialogView. The page's main thread owns the document and never waits; every
// call here is carried to it as a proxied call and returns once the document has changed. The
// boxes are modal layers of the page: the calling thread (the hub's user-interface thread or a
// worker) waits until the user has closed the box, or the updater ends.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <set>
#include <string>

#include "updater/dialog_view.h"

namespace r9::web {

// The last run's log for the About box: its file name and its text ("" when there is none).
struct LogFile {
  std::string name;
  std::string text;
};

class WebDialogView final : public DialogView {
 public:
  WebDialogView() = default;
  ~WebDialogView() override { Close(); }

  void ResetList(PortList list) override;
  void AddListItem(PortList list, const std::string& name) override;
  void SetSelection(PortList list, int index) override;
  int GetSelection(PortList list) override { return selection_[int(list)].load(); }
  void EnableControl(Control control, bool enable) override;
  void SetTitle(const std::string& title) override;
  void SetStatusLine(const std::string& text) override;
  void SetStepCounter(const std::string& text) override;
  void SetProgressRange(int32_t maximum) override;
  void SetProgressPos(int32_t position) override;
  void ShowMessageBox(const std::string& caption, const std::string& text, BoxIcon icon) override;
  void PostVersionCheckDone(int32_t result) override;
  void ShowAbout() override;

  // Where PostVersionCheckDone goes: the user-interface thread's queue.
  void SetVersionCheckDoneHandler(std::function<void(int32_t)> handler) { versionCheckDone_ = std::move(handler); }
  // What the About box offers to save.
  void SetLogSource(std::function<LogFile()> source) { logSource_ = std::move(source); }

  // The page's thread: the user closed box token; the user picked item index of list.
  void BoxClosed(int token);
  void SelectionChanged(int list, int index);

  // The updater is ending: open boxes close, waiting callers return, later calls do nothing.
  void Close();
  bool Closing() const { return closing_.load(); }

 private:
  // Shows a box through show(token) and waits until it is closed or the updater ends.
  void RunBox(const std::function<void(int token)>& show);

  std::atomic<int> selection_[2] = {-1, -1};
  std::atomic<bool> closing_{false};
  std::mutex mutex_;
  std::condition_variable closed_;
  std::set<int> open_;  // boxes shown and not yet closed (under mutex_)
  int nextToken_ = 1;   // under mutex_
  std::function<void(int32_t)> versionCheckDone_;
  std::function<LogFile()> logSource_;
};

}  // namespace r9::web

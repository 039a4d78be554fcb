// The console front-end's DialogView: the dialog's texts, progress and boxes on a terminal or
// in a log. Calls may come from the worker or the main thread; output is serialised.
#pragma once

#include <atomic>
#include <cstdio>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "updater/dialog_view.h"
#include "updater/update_estimate.h"

namespace r9 {

class ConsoleView : public DialogView {
 public:
  // progress: where the step counter, the status line and the progress bar go; errors: where
  // error boxes go. live: redraw one line in place (a terminal) instead of plain lines.
  ConsoleView(FILE* progress, FILE* report, FILE* errors, bool live);

  void ResetList(PortList list) override;
  void AddListItem(PortList list, const std::string& name) override;
  void SetSelection(PortList list, int index) override;
  int GetSelection(PortList list) override;
  void EnableControl(Control control, bool enable) override;
  void SetTitle(const std::string& title) override;
  void SetStatusLine(const std::string& text) override;
  void SetStepCounter(const std::string& text) override;
  void SetProgressRange(int32_t maximum) override;
  void SetProgressPos(int32_t position) override;
  void ShowMessageBox(const std::string& caption, const std::string& text, BoxIcon icon) override;
  void PostVersionCheckDone(int32_t result) override;
  void ShowAbout() override;
  // Waits, resent frames and fence tries get a line each; an update's events feed the whole
  // update's share and time left. Every line has one shape: "[6/12] 41% of the update, about
  // 0:38 left  Data transmit  4096 / 110592 " (before the plan is known: "[0/12] Looking for
  // the device.").
  void OnWorkerEvent(const WorkerEvent& event) override;
  void ShowNote(const std::string& text) override;

  // Main-thread side.
  // A live line moves during an erase too: the main thread calls this every few milliseconds,
  // and the line is drawn again at most every quarter of a second. In a log, 4 s without a line
  // while a command runs bring the line as it stands now.
  void Tick();
  // The run log's path, told with the advice after an error ("" when there is no log).
  void SetLogPath(const std::string& path) {
    std::lock_guard<std::mutex> lock(mutex_);
    logPath_ = path;
  }
  // An advice line has been printed (it carries the log's path).
  bool Advised() {
    std::lock_guard<std::mutex> lock(mutex_);
    return advised_;
  }
  // The terminal's width: a live line longer than it would wrap, and \r would no longer go back
  // to its start.
  void SetColumns(int columns) { columns_ = columns > 20 ? columns : 80; }
  // A steady clock in milliseconds for the time left; tests pass their own. Set it first.
  void SetClock(std::function<int64_t()> clock) { clock_ = std::move(clock); }
  std::vector<std::string> Items(PortList list);
  bool TakeVersionCheckDone(int32_t* result);
  std::vector<std::string> ErrorTexts();
  std::string LastStatusLine();
  void Close();   // the window is closing: later calls do nothing
  void Finish();  // ends a live line so the shell prompt starts on a line of its own

 private:
  void Draw();     // with mutex_ held
  void EndLive();  // with mutex_ held
  // The line of text: "[step] share, time left  text" (with mutex_ held).
  std::string Line(const std::string& text) const;
  // The text that stands for now: the erase under way, else the status line.
  std::string CurrentText(int64_t now) const;
  // A line of its own (a stage, a wait, a resend) above a live line, or among the log's lines.
  void PrintLine(const std::string& text);  // with mutex_ held
  // The log's line when the whole update's share has moved on by 5 points.
  void PrintWhole();  // with mutex_ held

  FILE* const progress_;
  FILE* const report_;
  FILE* const errors_;
  const bool live_;
  std::mutex mutex_;
  std::map<PortList, std::vector<std::string>> items_;
  std::map<PortList, int> selection_;
  std::string step_;
  std::string status_;
  int32_t range_ = 100;
  int32_t pos_ = 0;
  int lastTenth_ = 0;
  bool transfer_ = false;  // the progress counts the bytes of an image
  std::string printedStep_;
  bool lineOpen_ = false;
  std::vector<std::string> errorTexts_;
  std::deque<int32_t> posts_;
  bool closing_ = false;
  UpdateEstimate estimate_;
  int columns_ = 80;
  std::function<int64_t()> clock_;
  int64_t lastDraw_ = 0;
  int lastWholePercent_ = -1;
  bool lastWholeTimed_ = false;
  bool running_ = false;  // a command runs (the lists are disabled)
  int64_t lastLine_ = 0;  // when the last line was printed
  std::string logPath_;
  bool advised_ = false;
};

}  // namespace r9

// What a window must do for the dialog hub. The Win32 dialog, the Qt dialog and the console
// front-end implement it; tests use a recording view.
//
// Every call may come from any thread (the user-interface thread, a worker). The view carries it
// to its own user-interface thread. Calls other than the boxes must not wait for that thread
// (post them): the user-interface thread may itself be waiting for a worker. ShowMessageBox
// blocks its caller until the user closes the box. Once the window is closing, a blocked or new
// call returns at once, so a worker can always finish.
#pragma once

#include <cstdint>
#include <string>

namespace r9 {

enum class PortList { In, Out };

// The five controls that the dialog enables and disables ("Exit" always stays enabled).
enum class Control { MidiInList, MidiOutList, ExecuteButton, RescanButton, VersionCheckButton };

enum class BoxIcon { Stop, Information };

// What a worker is doing beyond what the dialog's controls show: for the views that tell more
// (the console's time left and wait lines, the run logs). The windows show none of it.
enum class WorkerEventKind : uint8_t {
  kRunBegins,    // a command's worker is about to start (on the user-interface thread)
  kWaiting,      // a wait for the device has lasted done ms of its bound, total ms
  kPlanned,      // the update's work: erase, write and read bytes (the read-back)
  kEraseBegin,   // an Erase of size bytes at address goes out
  kEraseEnd,     // the device has answered it with success
  kWriteBegin,   // the write of size bytes at address begins
  kWritten,      // size more bytes of it are acknowledged
  kReadBegin,    // a read-back of size bytes begins
  kRead,         // done bytes of it are read back (or sampled)
  kEraseResent,  // the Erase at address is sent again: send done of at most total
  kBlockResent,  // the Write-block at address is sent again: send done of at most total
  kNoAnswer,     // a Write-block got no answer, nor did the fence after it: try done of at most total
};
struct WorkerEvent {
  WorkerEventKind kind = WorkerEventKind::kWaiting;
  uint32_t address = 0;
  uint32_t size = 0;
  uint32_t done = 0;
  uint32_t total = 0;
  uint32_t erase = 0;  // kPlanned
  uint32_t write = 0;
  uint32_t read = 0;
};

class DialogView {
 public:
  virtual ~DialogView() = default;

  // The port lists: emptied (which clears the selection), filled in device order, selected by
  // item index (-1: none). GetSelection returns -1 when nothing is selected.
  virtual void ResetList(PortList list) = 0;
  virtual void AddListItem(PortList list, const std::string& name) = 0;
  virtual void SetSelection(PortList list, int index) = 0;
  virtual int GetSelection(PortList list) = 0;

  virtual void EnableControl(Control control, bool enable) = 0;
  virtual void SetTitle(const std::string& title) = 0;
  virtual void SetStatusLine(const std::string& text) = 0;
  virtual void SetStepCounter(const std::string& text) = 0;
  virtual void SetProgressRange(int32_t maximum) = 0;  // from 0 to maximum
  virtual void SetProgressPos(int32_t position) = 0;

  // A modal box owned by the window; returns when the user has closed it.
  virtual void ShowMessageBox(const std::string& caption, const std::string& text, BoxIcon icon) = 0;

  // Posts the version check's end to the user-interface thread, which then calls
  // CR9UpdaterDlg::OnVersionCheckDone(0, result). Dropped once the window is closing.
  virtual void PostVersionCheckDone(int32_t result) = 0;

  virtual void ShowAbout() = 0;

  // Called on the worker's thread (kRunBegins on the user-interface thread); must not block.
  // Views that show no more than the controls leave it out.
  virtual void OnWorkerEvent(const WorkerEvent& event) { (void)event; }

  // A line about the run that the dialog's controls have no place for (a frame sent again, a
  // BOOT region rewritten under a matching stamp, how the flash was checked). The console prints
  // it, every run log keeps it; a window shows nothing. Any thread; never blocks.
  virtual void ShowNote(const std::string& text) { (void)text; }
};

}  // namespace r9

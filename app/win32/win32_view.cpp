/*
 * Implements the Win32 dialog view. Each call becomes a closure that runs on the dialog's thread:
 * directly when already there, otherwise queued in calls_ and drained when the dialog handles
 * kWmViewCalls. Attach must come first, since Run drops calls from other threads while dialog_ is
 * null. BeginClosing sets closing_, discards the queue and wakes any thread waiting for a message
 * box. Selections are cached in atomics and refreshed from the combo box on the dialog's thread,
 * so workers read them without touching the window.
 */
#include "app/win32/win32_view.h"

#include <memory>

#include "app/log/run_log.h"
#include "app/win32/resources.h"
#include "updater/strings.h"
// After the project's headers (see windows_headers.h).

#include "platform/win32/windows_headers.h"

// Last: its IDS_ macros would hide the string table's names.
#include "app/win32/resource.h"

namespace r9 {
namespace {

int ListId(PortList list) { return list == PortList::In ? IDC_MIDI_IN_LIST : IDC_MIDI_OUT_LIST; }

// Maps each Control to its dialog resource id; ExecuteButton is the dialog's IDOK button.
int ControlId(Control control) {
  switch (control) {
    case Control::MidiInList:
      return IDC_MIDI_IN_LIST;
    case Control::MidiOutList:
      return IDC_MIDI_OUT_LIST;
    case Control::ExecuteButton:
      return IDOK;
    case Control::RescanButton:
      return IDC_RESCAN_DEVICE;
    case Control::VersionCheckButton:
      return IDC_VERSION_CHECK;
  }
  return 0;
}

INT_PTR CALLBACK AboutProc(HWND box, UINT message, WPARAM wParam, LPARAM lParam) {
  switch (message) {
    case WM_INITDIALOG: {
      // The same title line in every instance, whatever the main window's title says.
      SetDlgItemTextA(box, IDC_STATUS_LINE, kTitle);
      // lParam is the address of RunAboutBox's logFolder string, which stays alive because
      // DialogBoxIndirectParamW does not return until the box ends.
      SetWindowTextUtf8(GetDlgItem(box, IDC_LOG_FOLDER), AboutLogLine(*reinterpret_cast<const std::string*>(lParam)));
      // The notice (the one left-aligned static text; it has no id of its own) with the version.
      for (HWND child = GetWindow(box, GW_CHILD); child; child = GetWindow(child, GW_HWNDNEXT)) {
        char cls[16] = {};
        GetClassNameA(child, cls, sizeof cls);
        // Every Static child with the SS_LEFT style gets the notice; static controls of other
        // styles keep their template text.
        if (lstrcmpiA(cls, "Static") == 0 && (GetWindowLongA(child, GWL_STYLE) & SS_TYPEMASK) == SS_LEFT)
          SetWindowTextUtf8(child, AboutNotice());
      }
      return TRUE;
    }
    case WM_COMMAND:
      if (LOWORD(wParam) == IDOK || LOWORD(wParam) == IDCANCEL) {
        // The box ends with the id of the button pressed, which RunAboutBox does not use.
        EndDialog(box, LOWORD(wParam));
        return TRUE;
      }
      break;
  }
  return FALSE;
}

}  // namespace

void RunAboutBox(HINSTANCE instance, HWND owner, const std::string& logFolder) {
  const void* about = DialogTemplate(instance, IDD_ABOUTBOX);
  // With no template in either language, no box is shown.
  if (about == nullptr) return;
  DialogBoxIndirectParamW(instance, static_cast<LPCDLGTEMPLATEW>(about), owner, AboutProc,
                          reinterpret_cast<LPARAM>(&logFolder));
}

Win32View::Win32View(HINSTANCE instance) : instance_(instance) {}

Win32View::~Win32View() = default;

void Win32View::Attach(HWND dialog) {
  // Until this runs, dialog_ is null: Run drops calls from other threads and OnDialogThread is
  // false.
  dialog_ = dialog;
  dialogThread_ = GetCurrentThreadId();
}

void Win32View::BeginClosing() {
  // The queued closures are swapped out under the lock and destroyed after it is released, when
  // dropped goes out of scope.
  std::deque<std::function<void()>> dropped;
  {
    std::lock_guard lock(mutex_);
    closing_.store(true);
    dropped.swap(calls_);
  }
  // Wakes ShowMessageBox callers so they return without their box.
  boxClosed_.notify_all();
}

bool Win32View::OnDialogThread() const { return dialog_ != nullptr && GetCurrentThreadId() == dialogThread_; }

void Win32View::RunQueuedCalls() {
  for (;;) {
    std::function<void()> call;
    {
      std::lock_guard lock(mutex_);
      // Checked on each round, so calls stop as soon as closing begins, even partway through the
      // queue.
      if (closing_.load() || calls_.empty()) return;
      call = std::move(calls_.front());
      calls_.pop_front();
    }
    // Run outside mutex_, because a call may queue more work or show a box, and either takes the
    // same non-recursive lock.
    call();
  }
}

void Win32View::Run(std::function<void()> call) {
  if (OnDialogThread()) {
    RunQueuedCalls();  // what other threads asked for first stays first
    // On the dialog's thread the call runs synchronously, before Run returns.
    if (!closing_.load()) call();
    return;
  }
  bool wake;
  {
    std::lock_guard lock(mutex_);
    // Calls from other threads are dropped before Attach and after BeginClosing.
    if (closing_.load() || dialog_ == nullptr) return;
    wake = calls_.empty();
    calls_.push_back(std::move(call));
  }
  // One wake-up serves every call queued until the dialog's thread drains the queue.
  if (wake) PostMessageA(dialog_, kWmViewCalls, 0, 0);
}

void Win32View::SelectionChanged(PortList list) {
  // CB_GETCURSEL returns CB_ERR (-1) when nothing is selected, so an emptied list caches -1.
  selection_[int(list)].store(int(SendDlgItemMessageA(dialog_, ListId(list), CB_GETCURSEL, 0, 0)));
}

void Win32View::ResetList(PortList list) {
  Run([this, list] {
    SendDlgItemMessageA(dialog_, ListId(list), CB_RESETCONTENT, 0, 0);
    // The selection is read back rather than set to -1, so the cache matches the control.
    SelectionChanged(list);
  });
}

void Win32View::AddListItem(PortList list, const std::string& name) {
  // name is copied into the closure, which may run after the caller's string is gone.
  Run([this, list, name] {
    SendDlgItemMessageA(dialog_, ListId(list), CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(name.c_str()));
  });
}

void Win32View::SetSelection(PortList list, int index) {
  Run([this, list, index] {
    SendDlgItemMessageA(dialog_, ListId(list), CB_SETCURSEL, WPARAM(index), 0);
    // The cache takes what the box actually selected: an index past the last item clears the
    // selection and caches -1.
    SelectionChanged(list);
  });
}

int Win32View::GetSelection(PortList list) {
  // Other threads get the last cached value; only the dialog's thread reads the control itself.
  if (OnDialogThread()) SelectionChanged(list);
  return selection_[int(list)].load();
}

void Win32View::EnableControl(Control control, bool enable) {
  Run([this, control, enable] { EnableWindow(GetDlgItem(dialog_, ControlId(control)), enable ? TRUE : FALSE); });
}

void Win32View::SetTitle(const std::string& title) {
  Run([this, title] { SetWindowTextUtf8(dialog_, title); });
}

void Win32View::SetItemText(int id, const std::string& text) {
  Run([this, id, text] { SetWindowTextUtf8(GetDlgItem(dialog_, id), text); });
}

void Win32View::SetStatusLine(const std::string& text) { SetItemText(IDC_STATUS_LINE, text); }

void Win32View::SetStepCounter(const std::string& text) { SetItemText(IDC_STEP_COUNTER, text); }

void Win32View::SetProgressRange(int32_t maximum) {
  // The range runs from 0 to maximum.
  Run([this, maximum] { SendDlgItemMessageA(dialog_, IDC_PROGRESS, PBM_SETRANGE32, 0, maximum); });
}

void Win32View::SetProgressPos(int32_t position) {
  Run([this, position] { SendDlgItemMessageA(dialog_, IDC_PROGRESS, PBM_SETPOS, WPARAM(position), 0); });
}

void Win32View::ShowMessageBox(const std::string& caption, const std::string& text, BoxIcon icon) {
  const UINT type = MB_OK | (icon == BoxIcon::Stop ? MB_ICONHAND : MB_ICONINFORMATION);
  if (OnDialogThread()) {
    RunQueuedCalls();
    // Shown directly, since MessageBoxW runs its own modal loop on this thread.
    if (!closing_.load()) MessageBoxW(dialog_, Wide(text).c_str(), Wide(caption).c_str(), type);
    return;
  }
  // The box is shown on the dialog's thread; this thread waits until the user has closed it,
  // or until the window closes (the box then goes with it, or never comes).
  auto closed = std::make_shared<bool>(false);
  // closed is shared because the closure may run after this thread has stopped waiting, or be
  // discarded unrun by BeginClosing.
  Run([this, caption, text, type, closed] {
    MessageBoxW(dialog_, Wide(text).c_str(), Wide(caption).c_str(), type);
    {
      std::lock_guard lock(mutex_);
      *closed = true;
    }
    boxClosed_.notify_all();
  });
  std::unique_lock lock(mutex_);
  // If Run dropped the call because closing had begun or no dialog was attached, the predicate is
  // already true and the wait returns at once.
  boxClosed_.wait(lock, [&] { return *closed || closing_.load() || dialog_ == nullptr; });
}

void Win32View::PostVersionCheckDone(int32_t result) {
  if (closing_.load() || dialog_ == nullptr) return;
  // The result travels in lParam and is handled later on the dialog's thread; the caller does not
  // wait.
  PostMessageA(dialog_, kWmVersionCheckDone, 0, LPARAM(result));
}

void Win32View::ShowAbout() {
  // Queued like any other call: a caller on another thread returns without waiting for the About
  // box to close, while on the dialog's thread the box runs modally before Run returns.
  Run([this] { RunAboutBox(instance_, dialog_, logFolder_); });
}

}  // namespace r9

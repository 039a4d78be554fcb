/*
 * Implements the dialog view for the browser page. Each setter returns once closing has begun;
 * otherwise it forwards to an R9Page function on the page's main thread with MAIN_THREAD_EM_ASM,
 * which blocks the caller until that function has run. The list selections are mirrored in
 * atomics, so GetSelection never crosses threads: ResetList and SetSelection write them here, and
 * SelectionChanged writes them from the page's thread. Message and About boxes go through RunBox,
 * which hands out a token, shows the box, and waits on closed_ until BoxClosed removes that token
 * or Close begins. Close runs at most once and tells the page to close its boxes.
 */
#include "app/web/web_view.h"

#include <emscripten.h>
#include <emscripten/threading.h>

#include "app/log/run_log.h"
#include "updater/strings.h"

namespace r9::web {
namespace {

// The resource id of a control: the page finds it by its data-id.
int ControlId(Control control) {
  switch (control) {
    case Control::MidiInList:
      return 1000;
    case Control::MidiOutList:
      return 1001;
    case Control::ExecuteButton:
      return 1;
    case Control::RescanButton:
      return 1004;
    case Control::VersionCheckButton:
      return 1007;
  }
  return 0;
}

// Shares 1000 and 1001 with ControlId's list entries, and SelectionChanged maps 1000 back to In,
// so these numbers must stay in step.
int ListId(PortList list) { return list == PortList::In ? 1000 : 1001; }

}  // namespace

void WebDialogView::ResetList(PortList list) {
  if (Closing()) return;
  // The cached selection is cleared before the page empties the list, so GetSelection reads -1
  // from then on without asking the page.
  selection_[int(list)].store(-1);
  MAIN_THREAD_EM_ASM({ R9Page.resetList($0); }, ListId(list));
}

void WebDialogView::AddListItem(PortList list, const std::string& name) {
  if (Closing()) return;
  MAIN_THREAD_EM_ASM({ R9Page.addItem($0, UTF8ToString($1)); }, ListId(list), name.c_str());
}

void WebDialogView::SetSelection(PortList list, int index) {
  if (Closing()) return;
  // The cache is written first, so GetSelection sees the new index even while the proxied call is
  // still running.
  selection_[int(list)].store(index);
  MAIN_THREAD_EM_ASM({ R9Page.select($0, $1); }, ListId(list), index);
}

void WebDialogView::EnableControl(Control control, bool enable) {
  if (Closing()) return;
  MAIN_THREAD_EM_ASM({ R9Page.enable($0, $1); }, ControlId(control), enable ? 1 : 0);
}

void WebDialogView::SetTitle(const std::string& title) {
  if (Closing()) return;
  MAIN_THREAD_EM_ASM({ R9Page.title(UTF8ToString($0)); }, title.c_str());
}

void WebDialogView::SetStatusLine(const std::string& text) {
  if (Closing()) return;
  MAIN_THREAD_EM_ASM({ R9Page.text(1003, UTF8ToString($0)); }, text.c_str());
}

void WebDialogView::SetStepCounter(const std::string& text) {
  if (Closing()) return;
  MAIN_THREAD_EM_ASM({ R9Page.text(1006, UTF8ToString($0)); }, text.c_str());
}

void WebDialogView::SetProgressRange(int32_t maximum) {
  if (Closing()) return;
  MAIN_THREAD_EM_ASM({ R9Page.range($0); }, maximum);
}

void WebDialogView::SetProgressPos(int32_t position) {
  if (Closing()) return;
  MAIN_THREAD_EM_ASM({ R9Page.position($0); }, position);
}

void WebDialogView::RunBox(const std::function<void(int token)>& show) {
  int token;
  {
    // Closing is checked and the token registered under mutex_, the lock Close holds when it sets
    // closing_, so a box registered here cannot miss Close's wake-up.
    std::lock_guard lock(mutex_);
    if (Closing()) return;
    token = nextToken_++;
    open_.insert(token);
  }
  // Never under mutex_: the page's thread takes it when the box is closed.
  show(token);
  std::unique_lock lock(mutex_);
  // Wakes when BoxClosed has removed this token or Close has begun; for example, a box with token
  // 3 waits until the page reports BoxClosed(3).
  closed_.wait(lock, [&] { return Closing() || open_.count(token) == 0; });
  // Needed when Close ended the wait, since BoxClosed then never removed the token.
  open_.erase(token);
}

void WebDialogView::ShowMessageBox(const std::string& caption, const std::string& text, BoxIcon icon) {
  // Capturing caption and text by reference holds because RunBox calls show before it returns, and
  // the proxied call completes before show does.
  RunBox([&](int token) {
    MAIN_THREAD_EM_ASM({ R9Page.box($0, UTF8ToString($1), UTF8ToString($2), $3); }, token, caption.c_str(),
                       text.c_str(), icon == BoxIcon::Stop ? 0 : 1);
  });
}

void WebDialogView::PostVersionCheckDone(int32_t result) {
  // The handler runs on the calling thread; nothing happens once closing has begun or when no
  // handler was set.
  if (Closing() || !versionCheckDone_) return;
  versionCheckDone_(result);
}

void WebDialogView::ShowAbout() {
  // The log and notice are built before the box, so the strings handed to the page outlive the
  // proxied call.
  const LogFile log = logSource_ ? logSource_() : LogFile{};
  const std::string notice = AboutNotice();
  RunBox([&](int token) {
    MAIN_THREAD_EM_ASM({ R9Page.about($0, UTF8ToString($1), UTF8ToString($2), UTF8ToString($3), UTF8ToString($4)); },
                       token, kTitle, notice.c_str(), log.name.c_str(), log.text.c_str());
  });
}

void WebDialogView::BoxClosed(int token) {
  std::lock_guard lock(mutex_);
  open_.erase(token);
  // notify_all because several RunBox callers may be waiting, each for its own token.
  closed_.notify_all();
}

void WebDialogView::SelectionChanged(int list, int index) {
  // Any list id other than 1000 counts as the out list.
  selection_[list == 1000 ? int(PortList::In) : int(PortList::Out)].store(index);
}

void WebDialogView::Close() {
  {
    std::lock_guard lock(mutex_);
    // exchange makes a second Close, such as the destructor's after an explicit one, return at
    // once.
    if (closing_.exchange(true)) return;
    closed_.notify_all();
  }
  // Called outside mutex_, so the page's thread, which may be in BoxClosed, can take the lock.
  MAIN_THREAD_EM_ASM({ R9Page.closeBoxes(); });
}

}  // namespace r9::web

/*
 * Implements the hub's view and the Qt front-end around it. QtDialogView wraps each view call in a
 * closure that UiMarshal runs on the GUI thread. Port selections are mirrored in atomics so a
 * worker can read them without waiting. A worker's box opens without blocking the GUI thread, and
 * the worker waits in the marshal's Request until the box's finished signal calls done. QtUpdater
 * wires the window's buttons to the hub and opens a run log around each user command. On close it
 * shuts the view, tells the hub, hides the window and polls every 5 ms until the worker ends, then
 * emits finished.
 */
#include "app/qt/qt_updater.h"

#include <QAccessible>
#include <QMetaObject>
#include <QStringList>

namespace r9::qt {
namespace {

// Passes the length explicitly, so the conversion uses the whole string rather than stopping at a
// NUL byte.
QString Text(const std::string& text) { return QString::fromUtf8(text.data(), int(text.size())); }

}  // namespace

QString ReportToRichText(const std::string& text) {
  QString html = QStringLiteral("<table cellspacing=\"0\" cellpadding=\"0\">");
  // Each line becomes a row and each tab-separated part a cell; SkipEmptyParts makes
  // "Version\t\t1.10" two cells, not three, and an empty line an empty row.
  for (const QString& line : Text(text).split(QLatin1Char('\n'))) {
    html += QStringLiteral("<tr>");
    bool first = true;
    for (const QString& cell : line.split(QLatin1Char('\t'), Qt::SkipEmptyParts)) {
      html += first ? QStringLiteral("<td>") : QStringLiteral("<td style=\"padding-left: 24px\">");
      // Escaped because the box renders rich text, so a "<" or "&" in the report shows as itself.
      html += cell.toHtmlEscaped() + QStringLiteral("</td>");
      first = false;
    }
    html += QStringLiteral("</tr>");
  }
  return html + QStringLiteral("</table>");
}

// ---------------------------------------------------------------------------------------------
// The view

QtDialogView::QtDialogView(UpdaterWindow& window)
    : window_(window), marshal_([this] {
        // Called with the marshal's lock held, from a worker: only post the run.
        QMetaObject::invokeMethod(
            this, [this] { marshal_.RunPending(); }, Qt::QueuedConnection);
      }) {
  // Every index change, including the -1 that AddListItem restores, reaches the atomic that
  // GetSelection reads off the GUI thread.
  connect(window_.midiInList, &QComboBox::currentIndexChanged, this,
          [this](int index) { selection_[int(PortList::In)].store(index); });
  connect(window_.midiOutList, &QComboBox::currentIndexChanged, this,
          [this](int index) { selection_[int(PortList::Out)].store(index); });
}

QtDialogView::~QtDialogView() {
  Close();
  // The marshal is already closed; each box still alive is disconnected, so its handlers, such as
  // a worker's done, do not run while it is deleted.
  for (QPointer<QDialog>& box : open_)
    if (box) {
      box->disconnect();
      delete box.data();
    }
}

QComboBox* QtDialogView::List(PortList list) const {
  return list == PortList::In ? window_.midiInList : window_.midiOutList;
}

QWidget* QtDialogView::Widget(Control control) const {
  switch (control) {
    case Control::MidiInList:
      return window_.midiInList;
    case Control::MidiOutList:
      return window_.midiOutList;
    case Control::ExecuteButton:
      return window_.executeButton;
    case Control::RescanButton:
      return window_.rescanButton;
    case Control::VersionCheckButton:
      return window_.versionCheckButton;
  }
  // Reached only for a value outside the enum.
  return nullptr;
}

void QtDialogView::ResetList(PortList list) {
  marshal_.Post([this, list] { List(list)->clear(); });
}

void QtDialogView::AddListItem(PortList list, const std::string& name) {
  marshal_.Post([this, list, name] {
    QComboBox* combo = List(list);
    // A list box gets no selection by being filled; a combo box would take the first item.
    const bool none = combo->currentIndex() < 0;
    combo->addItem(Text(name));
    if (none) combo->setCurrentIndex(-1);
  });
}

void QtDialogView::SetSelection(PortList list, int index) {
  marshal_.Post([this, list, index] { List(list)->setCurrentIndex(index); });
}

int QtDialogView::GetSelection(PortList list) {
  // Off the GUI thread the atomic can lag behind queued posts, e.g. a SetSelection posted but not
  // yet run.
  if (marshal_.OnUiThread()) return List(list)->currentIndex();
  return selection_[int(list)].load();
}

void QtDialogView::EnableControl(Control control, bool enable) {
  marshal_.Post([this, control, enable] { Widget(control)->setEnabled(enable); });
}

void QtDialogView::SetTitle(const std::string& title) {
  marshal_.Post([this, title] { window_.setWindowTitle(Text(title)); });
}

void QtDialogView::SetStatusLine(const std::string& text) {
  marshal_.Post([this, text] {
    // A text longer than the line (the advice after an error) shows from its start, as the
    // Win32 edit control does, and whole in the tool tip.
    window_.statusLine->setText(Text(text));
    window_.statusLine->setCursorPosition(0);
    window_.statusLine->setToolTip(Text(text));
    // Told to a screen reader as the line's new value: what the updater is doing now.
    QAccessibleValueChangeEvent changed(window_.statusLine, Text(text));
    QAccessible::updateAccessibility(&changed);
  });
}

void QtDialogView::SetStepCounter(const std::string& text) {
  marshal_.Post([this, text] { window_.stepCounter->setText(Text(text)); });
}

void QtDialogView::SetProgressRange(int32_t maximum) {
  marshal_.Post([this, maximum] { window_.progress->setRange(0, maximum); });
}

void QtDialogView::SetProgressPos(int32_t position) {
  // The bar tells a screen reader its new value itself.
  marshal_.Post([this, position] { window_.progress->setValue(position); });
}

// Only Stop boxes keep plain text; the others show the report in columns. The "r9Text" property
// keeps the unformatted text on either kind.
QMessageBox* QtDialogView::MakeBox(const std::string& caption, const std::string& text, BoxIcon icon) {
  auto* box = new QMessageBox(&window_);
  box->setWindowTitle(Text(caption));
  box->setProperty("r9Text", Text(text));
  if (icon == BoxIcon::Stop) {
    box->setIcon(QMessageBox::Critical);
    box->setTextFormat(Qt::PlainText);
    box->setText(Text(text));
  } else {
    box->setIcon(QMessageBox::Information);
    box->setTextFormat(Qt::RichText);
    box->setText(ReportToRichText(text));
  }
  box->setStandardButtons(QMessageBox::Ok);
  return box;
}

void QtDialogView::Track(QDialog* box) {
  // Drops entries whose box is gone, so open_ grows only with boxes still alive.
  std::erase_if(open_, [](const QPointer<QDialog>& b) { return b.isNull(); });
  open_.emplace_back(box);
  QPointer<QDialog> shown(box);
  // Queued so that it runs after exec or open has put the box on the screen; the check skips a box
  // that was closed or deleted in between.
  QMetaObject::invokeMethod(
      this,
      [this, shown] {
        if (shown && shown->isVisible()) emit boxShown(shown.data());
      },
      Qt::QueuedConnection);
}

void QtDialogView::ShowMessageBox(const std::string& caption, const std::string& text, BoxIcon icon) {
  if (marshal_.OnUiThread()) {
    // A handler's own box: modal, and the handler goes on once it is closed.
    if (Closing()) return;
    // Held by QPointer because exec runs the event loop, where the box may be deleted; deleting a
    // null pointer then does nothing.
    QPointer<QMessageBox> box = MakeBox(caption, text, icon);
    Track(box);
    box->exec();
    delete box.data();
    return;
  }
  // A worker's box: shown on the GUI thread; the worker waits until it is answered.
  marshal_.Request([this, caption, text, icon](UiMarshal::Call done) {
    QMessageBox* box = MakeBox(caption, text, icon);
    // The closure returns before the box is answered, so the box frees itself when closed.
    box->setAttribute(Qt::WA_DeleteOnClose);
    // The worker's wait ends however the box closes, including the Rejected that Close gives it.
    connect(box, &QDialog::finished, box, [done] { done(); });
    Track(box);
    box->open();
  });
}

void QtDialogView::PostVersionCheckDone(int32_t result) {
  marshal_.Post([this, result] {
    // Without a handler the post is dropped.
    if (versionCheckDone_) versionCheckDone_(result);
  });
}

void QtDialogView::ShowAbout() {
  if (marshal_.OnUiThread()) {
    if (Closing()) return;
    QPointer<AboutBox> box = new AboutBox(&window_, logFolder_);
    Track(box);
    box->exec();
    delete box.data();
    return;
  }
  marshal_.Request([this](UiMarshal::Call done) {
    auto* box = new AboutBox(&window_, logFolder_);
    box->setAttribute(Qt::WA_DeleteOnClose);
    connect(box, &QDialog::finished, box, [done] { done(); });
    Track(box);
    box->open();
  });
}

void QtDialogView::Close() {
  // The marshal closes before the boxes are rejected, so the posts that follow do nothing and each
  // rejection ends a modal exec or releases a waiting worker.
  marshal_.Close();
  for (QPointer<QDialog>& box : open_)
    if (box && box->isVisible()) box->done(QDialog::Rejected);
}

// ---------------------------------------------------------------------------------------------
// The front-end

QtUpdater::QtUpdater(const DialogConfig& config, const RunLogSettings& log, const std::optional<std::string>& simulate)
    : view_(window_), recorder_("r9-updater", log, simulate), logView_(view_, recorder_), hub_(logView_, config) {
  // The recorder starts observing before OnInitDialog, so the startup scan is logged.
  view_.SetLogFolder(recorder_.Folder());
  recorder_.Observe(hub_);
  view_.SetVersionCheckDoneHandler([this](int32_t result) { hub_.OnVersionCheckDone(0, result); });
  connect(window_.executeButton, &QPushButton::clicked, this, [this] {
    // closing_ stops clicks still queued after the window began to close from reaching the hub.
    if (!closing_) StartRun("execute", &CR9UpdaterDlg::OnExecute);
  });
  connect(window_.versionCheckButton, &QPushButton::clicked, this, [this] {
    if (!closing_) StartRun("version-check", &CR9UpdaterDlg::OnVersionCheck);
  });
  connect(window_.rescanButton, &QPushButton::clicked, this, [this] {
    if (!closing_) hub_.OnRescanDevice();
  });
  connect(window_.aboutAction, &QAction::triggered, this, [this] {
    if (!closing_) hub_.OnAbout();
  });
  connect(&window_, &UpdaterWindow::closeRequested, this, &QtUpdater::OnCloseRequested);

  // The program ends once a woken worker has ended; the GUI thread never waits for it.
  workerWatch_.setInterval(5);
  // Polls rather than joining at once, so the GUI thread never blocks; once the worker stops,
  // joining returns at once and finished lets main quit.
  connect(&workerWatch_, &QTimer::timeout, this, [this] {
    if (hub_.WorkerRunning()) return;
    workerWatch_.stop();
    hub_.JoinWorker();
    recorder_.WindowClosed(hub_);
    finished_ = true;
    emit finished();
  });

  hub_.OnInitDialog();
}

QtUpdater::~QtUpdater() {
  // If the window never closed, the close steps run here; JoinWorker then waits for the worker
  // before members are destroyed.
  if (!closing_) {
    closing_ = true;
    view_.Close();
    hub_.OnDestroy();
  }
  hub_.JoinWorker();
  recorder_.WindowClosed(hub_);
}

void QtUpdater::StartRun(const char* kind, void (CR9UpdaterDlg::*handler)()) {
  const bool starts = hub_.GetBusy() == 0 && !hub_.WorkerRunning();
  // Selections are read before the handler runs, since the handler may change them.
  if (starts) recorder_.Begin(kind, hub_, view_.GetSelection(PortList::In), view_.GetSelection(PortList::Out));
  (hub_.*handler)();
  // Watching starts after the handler, which is what starts the run's worker.
  if (starts) recorder_.WatchUntilEnd(hub_);
}

void QtUpdater::Show() {
  window_.show();
  window_.activateWindow();
  window_.executeButton->setFocus();
}

// Closing the view first releases any worker waiting on a box, so it can see OnDestroy and end;
// the process ends from workerWatch_.
void QtUpdater::OnCloseRequested() {
  if (closing_) return;
  closing_ = true;
  view_.Close();
  hub_.OnDestroy();
  window_.hide();
  workerWatch_.start();
}

}  // namespace r9::qt

#include "app/cli/console_view.h"

#include <chrono>
#include <cstdarg>
#include <vector>

#include "platform/system_language.h"

#include "updater/strings.h"

namespace r9 {
namespace {

// printf to a stream, through WriteText: a Windows console gets Japanese as wide characters.
__attribute__((format(printf, 2, 3))) void Print(FILE* stream, const char* format, ...) {
  va_list args;
  va_start(args, format);
  va_list again;
  va_copy(again, args);
  const int length = std::vsnprintf(nullptr, 0, format, args);
  va_end(args);
  if (length > 0) {
    std::vector<char> text(size_t(length) + 1);
    std::vsnprintf(text.data(), text.size(), format, again);
    WriteText(stream, std::string(text.data(), size_t(length)));
  }
  va_end(again);
}

// A status text that follows the bytes of an image, in either language: "Data transmit  ..."
bool TransmitPrefix(const std::string& text) {
  const std::string ja = UiText(IDS_DATA_TRANSMIT, Language::Japanese);
  const std::string prefix = ja.substr(0, ja.find('%'));
  return !prefix.empty() && text.rfind(prefix, 0) == 0;
}

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

constexpr int64_t kRedrawMs = 250;
// The hub tells a wait every 4 s; a stretch without a line that still reaches this gets the
// line again. Both under 5 s, so that a line late by a busy machine's moment still comes in time.
constexpr int64_t kQuietMs = 4500;

}  // namespace

ConsoleView::ConsoleView(FILE* progress, FILE* report, FILE* errors, bool live)
    : progress_(progress), report_(report), errors_(errors), live_(live), clock_(NowMs) {}

void ConsoleView::ResetList(PortList list) {
  std::lock_guard<std::mutex> lock(mutex_);
  items_[list].clear();
  selection_[list] = -1;
}

void ConsoleView::AddListItem(PortList list, const std::string& name) {
  std::lock_guard<std::mutex> lock(mutex_);
  items_[list].push_back(name);
}

void ConsoleView::SetSelection(PortList list, int index) {
  std::lock_guard<std::mutex> lock(mutex_);
  selection_[list] = index;
}

int ConsoleView::GetSelection(PortList list) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = selection_.find(list);
  return it == selection_.end() ? -1 : it->second;
}

void ConsoleView::EnableControl(Control control, bool enable) {
  std::lock_guard<std::mutex> lock(mutex_);
  // The hub disables the lists first when a command starts and enables them when it ends.
  if (control == Control::MidiInList) running_ = !enable;
}
void ConsoleView::SetTitle(const std::string&) {}
void ConsoleView::ShowAbout() {}

void ConsoleView::SetStatusLine(const std::string& text) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (closing_) return;
  // What to do after an error box: a line of its own under the error, with the run log's path.
  if (IsAdviceText(text)) {
    status_ = text;
    EndLive();
    std::string line = text;
    if (!logPath_.empty()) line += " Run log: " + logPath_;
    Print(errors_, "%s\n", line.c_str());
    std::fflush(errors_);
    advised_ = true;
    lastLine_ = clock_();
    return;
  }
  // The same text again is news when the step has changed (row 2 erases as row 1 did).
  if (text == status_ && step_ == printedStep_) return;
  // Texts that follow the bytes of an image: the log counts them in tenths.
  const bool transmit = text.rfind("Data transmit", 0) == 0 ||
                        TransmitPrefix(text);
  // A log gets one line per stage: a new text, a new step, or the first block of an image.
  const bool newStage = !transmit || !transfer_ || step_ != printedStep_;
  status_ = text;
  transfer_ = transmit;
  if (!live_ && newStage && !text.empty()) {
    PrintLine(text);
    printedStep_ = step_;
  }
  Draw();
}

void ConsoleView::SetStepCounter(const std::string& text) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (closing_) return;
  step_ = text;
  Draw();
}

void ConsoleView::SetProgressRange(int32_t maximum) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (closing_) return;
  range_ = maximum > 0 ? maximum : 1;
  pos_ = 0;
  lastTenth_ = 0;
  transfer_ = false;
}

void ConsoleView::SetProgressPos(int32_t position) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (closing_) return;
  pos_ = position;
  if (!live_ && transfer_) {
    // A log gets at most one line per tenth of an image.
    const int tenth = int(int64_t(pos_) * 10 / range_);
    if (tenth != lastTenth_) {
      lastTenth_ = tenth;
      PrintLine(CurrentText(clock_()));
    }
  }
  Draw();
}

void ConsoleView::OnWorkerEvent(const WorkerEvent& event) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (closing_) return;
  const int64_t now = clock_();
  estimate_.OnEvent(event, now);
  if (event.kind == WorkerEventKind::kRunBegins) lastLine_ = now;
  std::string line = event.kind == WorkerEventKind::kWaiting ? estimate_.WaitLine(event) : WorkerEventLine(event);
  // On a terminal the moving line itself tells how long the erase has run.
  if (live_ && event.kind == WorkerEventKind::kWaiting && !estimate_.EraseLine(now).empty()) line.clear();
  // A line of its own carries the share too; else one comes when the share has moved on.
  if (!line.empty())
    PrintLine(line);
  else if (!live_)
    PrintWhole();
  Draw();
}

void ConsoleView::Tick() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (closing_) return;
  const int64_t now = clock_();
  // No stretch without a line longer than kQuietMs while a command runs: the line again, as it
  // stands now (an erase's seconds so far).
  if (!live_ && running_ && now - lastLine_ >= kQuietMs) {
    const std::string text = CurrentText(now);
    if (!text.empty()) PrintLine(text);
    lastLine_ = now;
  }
  if (!live_ || !lineOpen_ || now - lastDraw_ < kRedrawMs) return;
  Draw();
}

std::string ConsoleView::CurrentText(int64_t now) const {
  const std::string erase = estimate_.EraseLine(now);
  if (!erase.empty()) return erase;
  if (!transfer_) return status_;
  // The bytes acknowledged so far, in the status line's own words (the status line itself names
  // the block on its way).
  char text[96];
  std::snprintf(text, sizeof text, UiText(IDS_DATA_TRANSMIT).c_str(), pos_, range_);
  return text;
}

std::string ConsoleView::Line(const std::string& text) const {
  std::string line;
  // A version check has no steps: its text (a stamp that could not be read) stands alone.
  if (!step_.empty()) line = "[" + step_ + "] ";
  if (estimate_.Planned()) line += estimate_.Text(clock_()) + (text.empty() ? "" : "  ");
  return line + text;
}

void ConsoleView::PrintLine(const std::string& text) {
  if (live_ && lineOpen_) {
    Print(progress_, "\r\033[K");
    lineOpen_ = false;
  }
  Print(progress_, "%s\n", Line(text).c_str());
  std::fflush(progress_);
  lastLine_ = clock_();
  if (estimate_.Planned()) {
    lastWholePercent_ = int(estimate_.Fraction(lastLine_) * 100);
    lastWholeTimed_ = estimate_.MillisecondsLeft(lastLine_) >= 0;
  }
}

void ConsoleView::PrintWhole() {
  if (live_ || !estimate_.Planned()) return;
  const int64_t now = clock_();
  const int percent = int(estimate_.Fraction(now) * 100);
  const bool timed = estimate_.MillisecondsLeft(now) >= 0;
  // At every fifth percent, and once the time left is first known.
  if (!(percent / 5 > lastWholePercent_ / 5 || (timed && !lastWholeTimed_))) return;
  PrintLine(CurrentText(now));
}

void ConsoleView::Draw() {
  if (!live_) return;
  lastDraw_ = clock_();
  // One shape with the log's lines: the step, the whole update's share and time left, the text.
  std::string line = Line(CurrentText(lastDraw_));
  // A line as wide as the terminal wraps, and the next \r would go back to its second half.
  if (line.size() >= size_t(columns_)) line.resize(size_t(columns_ - 1));
  Print(progress_, "\r\033[K%s", line.c_str());
  std::fflush(progress_);
  lineOpen_ = true;
}

void ConsoleView::EndLive() {
  if (lineOpen_) {
    std::fputc('\n', progress_);
    std::fflush(progress_);
    lineOpen_ = false;
  }
}

void ConsoleView::ShowMessageBox(const std::string&, const std::string& text, BoxIcon icon) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (closing_) return;
  EndLive();
  lastLine_ = clock_();
  if (icon == BoxIcon::Stop) {
    errorTexts_.push_back(text);
    Print(errors_, "Error: %s\n", text.c_str());
    std::fflush(errors_);
  } else {
    Print(report_, "%s\n", text.c_str());
    std::fflush(report_);
  }
}

void ConsoleView::ShowNote(const std::string& text) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (closing_) return;
  // In a terminal the progress line stays as it stands; the next change draws it again below.
  EndLive();
  Print(progress_, "%s\n", text.c_str());
  std::fflush(progress_);
  lastLine_ = clock_();
}

void ConsoleView::PostVersionCheckDone(int32_t result) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!closing_) posts_.push_back(result);
}

std::vector<std::string> ConsoleView::Items(PortList list) {
  std::lock_guard<std::mutex> lock(mutex_);
  return items_[list];
}

bool ConsoleView::TakeVersionCheckDone(int32_t* result) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (posts_.empty()) return false;
  *result = posts_.front();
  posts_.pop_front();
  return true;
}

std::vector<std::string> ConsoleView::ErrorTexts() {
  std::lock_guard<std::mutex> lock(mutex_);
  return errorTexts_;
}

std::string ConsoleView::LastStatusLine() {
  std::lock_guard<std::mutex> lock(mutex_);
  return status_;
}

void ConsoleView::Close() {
  std::lock_guard<std::mutex> lock(mutex_);
  closing_ = true;
  EndLive();
}

void ConsoleView::Finish() {
  std::lock_guard<std::mutex> lock(mutex_);
  EndLive();
}

}  // namespace r9

#include "app/cli/console_view.h"

#include <chrono>
#include <cstdarg>
#include <vector>

#include "platform/system_language.h"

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

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

constexpr int64_t kRedrawMs = 250;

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

void ConsoleView::EnableControl(Control, bool) {}
void ConsoleView::SetTitle(const std::string&) {}
void ConsoleView::ShowAbout() {}

void ConsoleView::SetStatusLine(const std::string& text) {
  std::lock_guard<std::mutex> lock(mutex_);
  // The same text again is news when the step has changed (row 2 erases as row 1 did).
  if (closing_ || (text == status_ && step_ == printedStep_)) return;
  // Texts that follow the bytes of an image: the log counts them in tenths.
  const bool transmit = text.rfind("Data transmit", 0) == 0;
  // A log gets one line per stage: a new text, a new step, or the first block of an image.
  const bool newStage = !transmit || !transfer_ || step_ != printedStep_;
  status_ = text;
  transfer_ = transmit;
  if (!live_ && newStage && !text.empty()) {
    // A version check has no steps: its text (a stamp that could not be read) stands alone.
    if (step_.empty())
      Print(progress_, "%s\n", text.c_str());
    else
      Print(progress_, "[%s] %s\n", step_.c_str(), text.c_str());
    std::fflush(progress_);
    printedStep_ = step_;
    PrintWhole(true);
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
      Print(progress_, "[%s] %3d%% %d / %d bytes\n", step_.c_str(), tenth * 10, pos_, range_);
      std::fflush(progress_);
    }
  }
  Draw();
}

void ConsoleView::OnWorkerEvent(const WorkerEvent& event) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (closing_) return;
  estimate_.OnEvent(event, clock_());
  const std::string line = WorkerEventLine(event);
  if (!line.empty()) PrintLine(line);
  if (!live_) PrintWhole(false);
  Draw();
}

void ConsoleView::Tick() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (closing_ || !live_ || !lineOpen_ || !estimate_.Planned() || clock_() - lastDraw_ < kRedrawMs) return;
  Draw();
}

void ConsoleView::PrintLine(const std::string& text) {
  if (live_ && lineOpen_) {
    Print(progress_, "\r\033[K");
    lineOpen_ = false;
  }
  Print(progress_, "%s\n", text.c_str());
  std::fflush(progress_);
}

void ConsoleView::PrintWhole(bool stage) {
  if (live_ || !estimate_.Planned()) return;
  const int64_t now = clock_();
  const int percent = int(estimate_.Fraction(now) * 100);
  const bool timed = estimate_.MillisecondsLeft(now) >= 0;
  // With a stage line when the share has moved; otherwise at every fifth percent, and once the
  // time left is first known.
  const bool moved =
      stage ? percent != lastWholePercent_ : percent / 5 > lastWholePercent_ / 5 || (timed && !lastWholeTimed_);
  if (!moved) return;
  lastWholePercent_ = percent;
  lastWholeTimed_ = timed;
  Print(progress_, "[%s] %s\n", step_.c_str(), estimate_.Text(now).c_str());
  std::fflush(progress_);
}

void ConsoleView::Draw() {
  if (!live_) return;
  lastDraw_ = clock_();
  std::string line;
  if (estimate_.Planned()) {
    // The whole update in place of the step's bar, then the dialog's status text.
    line = "[" + step_ + "] " + estimate_.Text(lastDraw_);
    if (!status_.empty()) line += "  " + status_;
  } else {
    const int width = 30;
    const int filled = int(int64_t(pos_) * width / range_);
    const int percent = int(int64_t(pos_) * 100 / range_);
    std::string bar(size_t(filled), '#');
    bar.resize(width, '.');
    char text[128];
    std::snprintf(text, sizeof text, "%-5s [%s] %3d%% ", step_.c_str(), bar.c_str(), percent);
    line = text + status_;
  }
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

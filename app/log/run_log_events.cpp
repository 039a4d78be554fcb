// What the run log hears of a worker besides the view's texts: every wait past 5 s, every frame
// sent again, and the whole update's share and time left as each erase, write and read-back
// begins. The windows show none of it; their logs hold it.
#include <chrono>

#include "app/log/run_log.h"

namespace r9 {

void RunLogView::OnWorkerEvent(const WorkerEvent& event) {
  view_.OnWorkerEvent(event);
  const std::string line = WorkerEventLine(event);
  if (!line.empty()) recorder_.Shown(line);
  std::string progress;
  {
    std::lock_guard<std::mutex> lock(estimateMutex_);
    const int64_t now =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count();
    estimate_.OnEvent(event, now);
    const bool begins = event.kind == WorkerEventKind::kEraseBegin || event.kind == WorkerEventKind::kWriteBegin ||
                        event.kind == WorkerEventKind::kReadBegin;
    if (begins && estimate_.Planned()) progress = "progress " + estimate_.Text(now);
  }
  if (!progress.empty()) recorder_.Shown(progress);
}

}  // namespace r9

// Keeping the computer awake on Windows: the calling thread's execution state says that the
// system is required (ES_CONTINUOUS | ES_SYSTEM_REQUIRED) until the same thread clears it
// (ES_CONTINUOUS). The state belongs to the thread, so both calls come from the update's worker.
#pragma once

#include "platform/sleep_inhibitor.h"
#include "platform/win32/windows_headers.h"

namespace r9 {

class ExecutionStateInhibitor : public SleepInhibitor {
 public:
  using SetState = EXECUTION_STATE(WINAPI*)(EXECUTION_STATE);
  // set: the call that changes the thread's execution state (a test passes one that records).
  explicit ExecutionStateInhibitor(SetState set = ::SetThreadExecutionState) : set_(set) {}
  std::string Acquire() override;
  void Release() override;

 private:
  SetState set_;
  bool held_ = false;
};

}  // namespace r9

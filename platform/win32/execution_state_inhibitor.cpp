/*
 * Keeps Windows awake through the calling thread's execution state, set through an injected call.
 */
#include "platform/win32/execution_state_inhibitor.h"

namespace r9 {

std::string ExecutionStateInhibitor::Acquire() {
  // Any state still held is cleared before it is set again.
  Release();
  held_ = set_(ES_CONTINUOUS | ES_SYSTEM_REQUIRED) != 0;
  if (held_) return {};
  // The error is read right after the failed call.
  return "the computer may go to sleep during the update: SetThreadExecutionState failed (error " +
         std::to_string(GetLastError()) + ")";
}

void ExecutionStateInhibitor::Release() {
  if (!held_) return;
  set_(ES_CONTINUOUS);
  held_ = false;
}

SleepInhibitor& DefaultSleepInhibitor() {
  static ExecutionStateInhibitor inhibitor;
  return inhibitor;
}

}  // namespace r9

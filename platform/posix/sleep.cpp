/*
 * Sleeps the calling thread through the platform clock's sleep.
 */
#include <chrono>

#include "platform/clock.h"
#include "platform/kernel.h"

namespace r9 {

void Sleep(uint32_t milliseconds) { ClockSleepFor(std::chrono::milliseconds(milliseconds)); }

}  // namespace r9

// Keeping the computer awake while an update runs: a laptop that goes to sleep half-way cuts the
// device off in its update mode. One implementation per system: an execution state of the update's
// thread on Windows, a logind inhibitor lock on Linux, the page's screen wake lock in a browser.
#pragma once

#include <string>

namespace r9 {

class SleepInhibitor {
 public:
  virtual ~SleepInhibitor() = default;
  // Asks the system to keep the computer from sleeping until Release. Called on the update's
  // worker thread, which lives until it calls Release (on Windows the state belongs to the
  // thread). Empty when the computer is kept awake, or the request is on its way; otherwise
  // one line saying why it is not. Either way the update goes on.
  virtual std::string Acquire() = 0;
  // Lets the computer sleep again; nothing when nothing is held. On the thread that acquired.
  virtual void Release() = 0;
};

// The process's inhibitor for this system.
SleepInhibitor& DefaultSleepInhibitor();

}  // namespace r9

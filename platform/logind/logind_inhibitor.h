// The logind inhibitor lock over the system bus (sd-bus): Inhibit("sleep", "R9 Updater",
// "Updating the KORVEN R9 firmware", "block") gives a descriptor, and the computer does not
// sleep while it stays open. The bus is the one DBUS_SYSTEM_BUS_ADDRESS names, or the system's.
#pragma once

#include <string>

#include "platform/sleep_inhibitor.h"

namespace r9 {

class LogindInhibitor : public SleepInhibitor {
 public:
  ~LogindInhibitor() override;
  std::string Acquire() override;
  void Release() override;

 private:
  int fd_ = -1;  // the lock's descriptor; -1 when none is held
};

}  // namespace r9

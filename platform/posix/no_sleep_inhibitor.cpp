// A build without sd-bus: nothing keeps the computer awake, and the run log says so.
#include "platform/sleep_inhibitor.h"

namespace r9 {
namespace {

class NoSleepInhibitor : public SleepInhibitor {
 public:
  std::string Acquire() override {
    return "the computer may go to sleep during the update: this build cannot ask logind (no sd-bus)";
  }
  void Release() override {}
};

}  // namespace

SleepInhibitor& DefaultSleepInhibitor() {
  static NoSleepInhibitor inhibitor;
  return inhibitor;
}

}  // namespace r9

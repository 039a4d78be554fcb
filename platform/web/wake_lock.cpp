// Keeping the computer awake in a page: the screen wake lock, asked for by the page's main
// thread (R9WebPlatform.keepAwake), which asks again whenever the page becomes visible. The
// answer comes later, on that thread; a refusal is told in the page's note and changes nothing
// here, so Acquire has nothing to report.
#include <emscripten.h>
#include <emscripten/threading.h>

#include "platform/sleep_inhibitor.h"

namespace r9 {
namespace {

class WakeLockInhibitor : public SleepInhibitor {
 public:
  std::string Acquire() override {
    MAIN_THREAD_EM_ASM({ R9WebPlatform.keepAwake(true); });
    held_ = true;
    return {};
  }
  void Release() override {
    if (!held_) return;
    MAIN_THREAD_EM_ASM({ R9WebPlatform.keepAwake(false); });
    held_ = false;
  }

 private:
  bool held_ = false;
};

}  // namespace

SleepInhibitor& DefaultSleepInhibitor() {
  static WakeLockInhibitor inhibitor;
  return inhibitor;
}

}  // namespace r9

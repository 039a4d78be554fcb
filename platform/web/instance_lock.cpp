// The named instance lock in a page: a lock of the Web Locks API, held by the page while it
// runs, so each tab of the same site gets its own instance number. The browser frees the lock
// when the tab closes or crashes. The locks are the browser's, per site: they do not see the
// copies running natively on the same computer.
#include <emscripten.h>
#include <emscripten/threading.h>

#include <atomic>
#include <cstdint>

#include "platform/kernel.h"

namespace r9 {

std::string InstanceLockFolderProblem() { return {}; }

struct InstanceLock::Impl {
  int handle = 0;  // the page's hold on the lock; 0 when none
};

InstanceLock::InstanceLock() : impl_(std::make_unique<Impl>()) {}

InstanceLock::~InstanceLock() { Release(); }

bool InstanceLock::TryClaim(const std::string& name) {
  Release();
  // The request is answered asynchronously on the page's thread, which stores 1 (granted) or 2
  // (taken, or no Web Locks) here and wakes this thread.
  alignas(4) static std::atomic<int32_t> answer;
  answer.store(0);
  const int handle = MAIN_THREAD_EM_ASM_INT({ return R9WebPlatform.tryLock(UTF8ToString($0), $1); }, name.c_str(),
                                            reinterpret_cast<intptr_t>(&answer));
  while (answer.load() == 0) emscripten_futex_wait(&answer, 0, 100);
  if (answer.load() != 1) return false;
  impl_->handle = handle;
  return true;
}

void InstanceLock::Release() {
  if (impl_->handle == 0) return;
  MAIN_THREAD_EM_ASM({ R9WebPlatform.unlock($0); }, impl_->handle);
  impl_->handle = 0;
}

bool InstanceLock::Held() const { return impl_->handle != 0; }

}  // namespace r9

#include "platform/web/web_midi_transport.h"

#include <emscripten.h>
#include <emscripten/threading.h>

#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace r9 {
namespace {

// The text a call on the page's thread left in the module's heap, taken over and freed.
std::string TakeText(int pointer) {
  if (pointer == 0) return {};
  char* text = reinterpret_cast<char*>(static_cast<uintptr_t>(pointer));
  std::string copy(text);
  std::free(text);
  return copy;
}

// One open input: what the page's thread hands over waits here until the delivery thread
// passes it to the sink.
class WebInput final : public TransportInput {
 public:
  WebInput(int handle, TransportSink sink) : handle_(handle), sink_(std::move(sink)) {
    thread_ = std::thread([this] { Run(); });
  }
  ~WebInput() override;

  void Push(const uint8_t* bytes, size_t length) {
    std::lock_guard lock(mutex_);
    if (closing_) return;
    queue_.emplace_back(bytes, bytes + length);
    wake_.notify_one();
  }
  int Handle() const { return handle_; }

 private:
  void Run() {
    std::unique_lock lock(mutex_);
    for (;;) {
      wake_.wait(lock, [&] { return closing_ || !queue_.empty(); });
      if (closing_) return;
      std::vector<uint8_t> message = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      sink_(message.data(), message.size());
      lock.lock();
    }
  }

  const int handle_;
  const TransportSink sink_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::vector<uint8_t>> queue_;
  bool closing_ = false;
  std::thread thread_;
};

// The open inputs by handle: the page's thread finds its input here. Never held while a call
// goes to the page's thread, which may be waiting for it.
std::mutex inputsMutex;
std::map<int, WebInput*> inputs;
int nextHandle = 1;

WebInput::~WebInput() {
  // The page stops handing messages over first; then nothing can reach the queue any more.
  MAIN_THREAD_EM_ASM({ R9WebPlatform.closeInput($0); }, handle_);
  {
    std::lock_guard lock(inputsMutex);
    inputs.erase(handle_);
  }
  {
    std::lock_guard lock(mutex_);
    closing_ = true;
    wake_.notify_one();
  }
  thread_.join();
}

class WebOutput final : public TransportOutput {
 public:
  explicit WebOutput(int handle) : handle_(handle) {}
  ~WebOutput() override {
    MAIN_THREAD_EM_ASM({ R9WebPlatform.closeOutput($0); }, handle_);
  }

  // send() only queues the message in the browser and has no completion: a message it takes
  // counts as out. It throws on a port that has closed or gone, which is a refusal.
  TransportError Send(const uint8_t* bytes, size_t length, std::chrono::milliseconds) override {
    {
      std::lock_guard lock(mutex_);
      if (closed_) return {MMSYSERR_INVALHANDLE, "the port is closed"};
    }
    const int refusal = MAIN_THREAD_EM_ASM_INT({ return R9WebPlatform.send($0, $1, $2); }, handle_, bytes, length);
    if (refusal == 0) return {};
    std::string why = TakeText(refusal);
    std::lock_guard lock(mutex_);
    failure_ = {MMSYSERR_ERROR, "the browser refused the message: " + why};
    return failure_;
  }
  // A send never waits, so there is nothing to end.
  void Interrupt() override {}
  void Close() override {
    std::lock_guard lock(mutex_);
    closed_ = true;
  }
  TransportError Failure() const override {
    std::lock_guard lock(mutex_);
    return failure_;
  }

 private:
  const int handle_;
  mutable std::mutex mutex_;
  bool closed_ = false;
  TransportError failure_;
};

class Transport final : public MidiTransport {
 public:
  const char* Name() const override { return "webmidi"; }

  std::vector<TransportPort> List(bool outputs, TransportError* problem) override {
    // "problem\n" or "\n", then "id\tname\n" per port.
    const std::string text = TakeText(MAIN_THREAD_EM_ASM_INT({ return R9WebPlatform.list($0); }, outputs ? 1 : 0));
    std::vector<TransportPort> ports;
    size_t start = 0;
    bool first = true;
    while (start < text.size()) {
      size_t end = text.find('\n', start);
      if (end == std::string::npos) end = text.size();
      const std::string line = text.substr(start, end - start);
      start = end + 1;
      if (first) {
        first = false;
        if (!line.empty()) *problem = {MMSYSERR_NODRIVER, line};
        continue;
      }
      const size_t tab = line.find('\t');
      if (tab == std::string::npos) continue;
      ports.push_back({line.substr(0, tab), line.substr(tab + 1)});
    }
    return ports;
  }

  std::unique_ptr<TransportInput> OpenInput(const TransportPort& port, TransportSink sink,
                                            TransportError* error) override {
    int handle;
    {
      std::lock_guard lock(inputsMutex);
      handle = nextHandle++;
    }
    auto input = std::make_unique<WebInput>(handle, std::move(sink));
    {
      std::lock_guard lock(inputsMutex);
      inputs[handle] = input.get();
    }
    const int refusal =
        MAIN_THREAD_EM_ASM_INT({ return R9WebPlatform.openInput(UTF8ToString($0), $1); }, port.id.c_str(), handle);
    if (refusal != 0) {
      *error = {MMSYSERR_BADDEVICEID, "cannot open " + port.name + ": " + TakeText(refusal)};
      return nullptr;  // the input's destructor takes it off the list again
    }
    return input;
  }

  std::unique_ptr<TransportOutput> OpenOutput(const TransportPort& port, TransportError* error) override {
    int handle;
    {
      std::lock_guard lock(inputsMutex);
      handle = nextHandle++;
    }
    const int refusal =
        MAIN_THREAD_EM_ASM_INT({ return R9WebPlatform.openOutput(UTF8ToString($0), $1); }, port.id.c_str(), handle);
    if (refusal != 0) {
      *error = {MMSYSERR_BADDEVICEID, "cannot open " + port.name + ": " + TakeText(refusal)};
      return nullptr;
    }
    return std::make_unique<WebOutput>(handle);
  }
};

}  // namespace

MidiTransport& WebMidiTransport() {
  static Transport transport;
  return transport;
}

}  // namespace r9

extern "C" EMSCRIPTEN_KEEPALIVE void r9_web_midi_in(int handle, const uint8_t* bytes, int length) {
  // The page's main thread: the lock is only ever held for a lookup or a push, never across a
  // call to this thread.
  std::lock_guard lock(r9::inputsMutex);
  auto it = r9::inputs.find(handle);
  if (it != r9::inputs.end() && length > 0) it->second->Push(bytes, size_t(length));
}

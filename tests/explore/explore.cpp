// r9-explore: runs the hub against the in-process simulated device under every schedule of one
// and of two faults over the exchanges of chosen windows, on a virtual clock, and judges every
// run by one rule:
//
//   - on a device that answers full reads, "Version update completed." (exit 0) only when the
//     flash equals the images; on a device that answers only short reads, only with the line
//     that says the flash was checked by samples, and every byte the host read equal;
//   - no protocol violation recorded by the device;
//   - no "Transfer error occurred." over a flash that equals the images, unless the answer to
//     Finish-update was faulted (then the hub cannot know the update ended);
//   - every run ends within its bound (virtual time), and the clock never stalls.
//
// Every wait of the hub, the ports, the bus and the device reads the virtual clock, so the
// real waits (30 s, 60 s, 1 s) are kept and cost nothing, and a late answer is placed 1 ms before
// or after the wait it races. Each schedule has a short id: `--replay ID` runs it again with its
// trace.
//
// usage: r9-explore [--slice | --soak] [--jobs N] [--list] [--replay ID] [--window W]
#include <poll.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "app/exit_codes.h"
#include "firmware/image_set.h"
#include "platform/clock.h"
#include "platform/virtual_bus.h"
#include "protocol/codec.h"
#include "protocol/frames.h"
#include "sim/r9_device.h"
#include "sim/sim_options.h"
#include "updater/r9_updater_dlg.h"
#include "updater/strings.h"
#include "updater/timings.h"

namespace r9 {
namespace {

// --- The device and the flash it starts with ------------------------------------------------

enum class DeviceKind { kFull, kShort4, kSplit, kRefuseLong };
struct DeviceInfo {
  DeviceKind kind;
  char code;
  const char* name;
  const char* options;
  bool shortReads;  // answers only short reads: a completed update is a sampled one
};
const DeviceInfo kDevices[] = {
    {DeviceKind::kFull, 'F', "full reads", "", false},
    {DeviceKind::kShort4, 'Q', "only 4-byte reads", "max-read=4,long-read=short", true},
    {DeviceKind::kSplit, 'S', "replies split in 256-byte pieces", "split=256", false},
    {DeviceKind::kRefuseLong, 'R', "reads over 1024 bytes refused", "max-read=1024", false},
};

enum class StartFlash { kErased, kOlder, kTampered };
const char* StartName(StartFlash s) {
  switch (s) {
    case StartFlash::kErased:
      return "erased";
    case StartFlash::kOlder:
      return "older firmware, writes ANDed in";
    case StartFlash::kTampered:
      return "the images, one byte (4-byte reads: one block) off in BOOT and in 129's last block";
  }
  return "?";
}
char StartCode(StartFlash s) { return s == StartFlash::kErased ? 'e' : s == StartFlash::kOlder ? 'o' : 't'; }

std::string StartOptions(StartFlash s) {
  switch (s) {
    case StartFlash::kErased:
      return "";
    case StartFlash::kOlder:
      return "boot=old,system=old,preset=old,submcu=old,unerased=and";
    case StartFlash::kTampered:
      return "boot=same,system=same,preset=same,submcu=same";
  }
  return "";
}

FirmwareImageInfo ImageInfo(uint32_t id) {
  for (const FirmwareImageInfo& info : kFirmwareImages)
    if (info.id == id) return info;
  return {};
}

// The flash a device starts with, over what its options already put there.
void LoadStartFlash(R9Device& device, StartFlash start, bool shortReads) {
  if (start == StartFlash::kErased) return;
  for (const FirmwareImageInfo& info : kFirmwareImages) {
    FirmwareImage image;
    if (!FindFirmwareImage(info.id, &image)) continue;
    std::vector<uint8_t> bytes(image.data, image.data + image.size);
    if (start == StartFlash::kOlder) {
      // Other firmware: every byte differs, the stamps are the older ones the options set.
      for (uint8_t& b : bytes) b ^= 0x33;
      if (info.stampOffset >= 0) {
        const std::vector<uint8_t> stamp = device.FlashBytes(info.flashAddress + uint32_t(info.stampOffset), 4);
        std::copy(stamp.begin(), stamp.end(), bytes.begin() + info.stampOffset);
      }
    }
    device.LoadFlash(info.flashAddress, bytes.data(), bytes.size());
  }
  if (start != StartFlash::kTampered) return;
  const FirmwareImageInfo boot = ImageInfo(kImageBoot);
  const FirmwareImageInfo main = ImageInfo(129);
  const uint32_t lastBlock = main.flashAddress + (main.size / 4096) * 4096;
  if (!shortReads) {
    // One byte off in each: only a read of every byte finds them.
    for (uint32_t at : {boot.flashAddress + 0x1234u, lastBlock + 100u}) {
      uint8_t b = device.FlashBytes(at, 1)[0] ^ 0x01;
      device.LoadFlash(at, &b, 1);
    }
  } else {
    // A whole block lost in each: what 4 bytes of every block do find.
    const std::vector<uint8_t> erased(4096, 0xFF);
    device.LoadFlash(boot.flashAddress + 0x1000, erased.data(), erased.size());
    device.LoadFlash(lastBlock, erased.data(), main.flashAddress + main.size - lastBlock);
  }
}

// Where the flash differs from the images of the plan; empty when it holds them all.
std::string FlashDifference(const std::vector<uint8_t>& flash) {
  for (const UpdateStep& step : UpdatePlan) {
    if (step.kind != kStepWrite) continue;
    FirmwareImage image;
    if (!FindFirmwareImage(step.resourceId, &image)) return "image missing";
    const uint32_t size = step.size ? std::min(step.size, image.size) : image.size;
    const auto mismatch = std::mismatch(image.data, image.data + size, flash.begin() + step.address);
    if (mismatch.first != image.data + size) {
      char text[96];
      std::snprintf(text, sizeof text, "image %u differs at 0x%06X", unsigned(step.resourceId),
                    unsigned(step.address + (mismatch.first - image.data)));
      return text;
    }
  }
  return "";
}

// The image byte that belongs at each flash address, or -1 outside every image.
const std::vector<int16_t>& ImageBytes() {
  static const std::vector<int16_t> bytes = [] {
    std::vector<int16_t> b(kDeviceFlashSize, -1);
    for (const UpdateStep& step : UpdatePlan) {
      FirmwareImage image;
      if (step.kind != kStepWrite || !FindFirmwareImage(step.resourceId, &image)) continue;
      const uint32_t size = step.size ? std::min(step.size, image.size) : image.size;
      for (uint32_t i = 0; i < size; ++i) b[step.address + i] = image.data[i];
    }
    return b;
  }();
  return bytes;
}

// --- Faults ---------------------------------------------------------------------------------

// The wait the hub gives an exchange (with its default timings, which the runs keep): what a late
// answer or a delayed copy is placed just before and just after.
uint32_t HostWaitMs(HostFrameKind kind, uint32_t readLength, bool stampRead) {
  const Timings t;
  switch (kind) {
    case HostFrameKind::kIdentityRequest:
    case HostFrameKind::kEnterUpdate:
    case HostFrameKind::kFinishUpdate:
      return t.identifyWaitMs;
    case HostFrameKind::kErase:
      return t.eraseWaitMs;
    case HostFrameKind::kWriteBlock:
      return t.blockWaitMs;
    case HostFrameKind::kReadRequest:
      if (stampRead) return t.readWaitMs;
      return ReadBackWaitMs(t, uint32_t(kReadRequestLength + ReadReplyLength(readLength)));
    default:
      return t.identifyWaitMs;
  }
}

struct FaultKindEntry {
  const char* code;  // in an id's description
  const char* kind;  // the simulator's name
  int delay;         // 0: none; 1: the wait's bound - 1; 2: bound + 1; 3: settle - 1; 4: settle + 1
  bool readsOnly;
  bool writesOnly;
  // Paired on every window. The others pair on the full-read device's windows (and in the soak
  // everywhere); a refusal after the device's work is, at full speed, the refusal at once.
  bool pairedEverywhere = false;
  bool paired = true;
};

// The faults a window's exchanges get. A delayed copy (dup with a delay) is placed just before and
// just after the settle pause that follows an answer, and just before and just after the wait of
// the exchange (which the next request's wait is like); a late answer just before and after the
// exchange's own wait.
const FaultKindEntry kFaultKinds[] = {
    {"drop", "drop", 0, false, false, true},
    {"late-", "late", 1, false, false},
    {"late+", "late", 2, false, false, true},
    {"dup", "dup", 0, false, false},
    {"dup~settle-", "dup", 3, false, false},
    {"dup~settle+", "dup", 4, false, false, true},
    {"dup~wait-", "dup", 1, false, false},
    {"dup~wait+", "dup", 2, false, false, true},
    {"stale", "stale", 0, false, false, true},
    {"error", "error", 0, false, false},
    {"reject", "reject", 0, false, false, false, false},
    {"lose", "lose", 0, false, true},
    {"corrupt", "corrupt", 0, true, false},
    {"cut", "cut", 0, true, false, true},
};

// One exchange of a window: the Nth host frame of a kind, as a fault-free run sent it.
struct Exchange {
  HostFrameKind kind;
  uint32_t index;  // 1-based among the frames of its kind
  uint32_t readLength = 0;
  bool stampRead = false;
};

struct Fault {
  const FaultKindEntry* entry;
  Exchange exchange;
  uint32_t millis = 0;

  std::string Option() const {
    std::string s = std::string("fault=") + entry->kind;
    if (entry->delay != 0) s += "/" + std::to_string(millis);
    return s + "@" + HostFrameKindName(exchange.kind) + ":" + std::to_string(exchange.index);
  }
};

Fault MakeFault(const FaultKindEntry& entry, const Exchange& exchange) {
  Fault f{&entry, exchange, 0};
  const uint32_t wait = HostWaitMs(exchange.kind, exchange.readLength, exchange.stampRead);
  const uint32_t settle = Timings().settleMs;
  switch (entry.delay) {
    case 1:
      f.millis = wait - 1;
      break;
    case 2:
      f.millis = wait + 1;
      break;
    case 3:
      f.millis = settle - 1;
      break;
    case 4:
      f.millis = settle + 1;
      break;
  }
  return f;
}

bool Applies(const FaultKindEntry& entry, HostFrameKind kind) {
  if (entry.readsOnly && kind != HostFrameKind::kReadRequest) return false;
  if (entry.writesOnly && kind != HostFrameKind::kWriteBlock) return false;
  return true;
}

// --- One run --------------------------------------------------------------------------------

// The view of a console that nobody watches: it records what the hub shows and blocks nobody.
class RecordingConsole final : public DialogView {
 public:
  explicit RecordingConsole(const VirtualClock& clock) : clock_(&clock) {}
  void ResetList(PortList list) override {
    std::lock_guard lock(mutex_);
    items_[int(list)].clear();
    selection_[int(list)] = -1;
  }
  void AddListItem(PortList list, const std::string& name) override {
    std::lock_guard lock(mutex_);
    items_[int(list)].push_back(name);
  }
  void SetSelection(PortList list, int index) override {
    std::lock_guard lock(mutex_);
    selection_[int(list)] = index;
  }
  int GetSelection(PortList list) override {
    std::lock_guard lock(mutex_);
    return selection_[int(list)];
  }
  void EnableControl(Control, bool) override {}
  void SetTitle(const std::string&) override {}
  void SetStatusLine(const std::string& text) override { Add("status: " + text, &statusLines_, text); }
  void SetStepCounter(const std::string&) override {}
  void SetProgressRange(int32_t) override {}
  void SetProgressPos(int32_t) override {}
  void ShowMessageBox(const std::string& caption, const std::string& text, BoxIcon icon) override {
    Add("box (" + caption + "): " + text, icon == BoxIcon::Stop ? &errors_ : &infos_, text);
  }
  void PostVersionCheckDone(int32_t) override {}
  void ShowAbout() override {}
  void ShowNote(const std::string& text) override { Add("note: " + text, &notes_, text); }

  std::vector<std::string> Lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  std::vector<std::string> Errors() const {
    std::lock_guard lock(mutex_);
    return errors_;
  }
  std::vector<std::string> Notes() const {
    std::lock_guard lock(mutex_);
    return notes_;
  }
  // The clock's time at the last thing shown: when the run's outcome was known.
  int64_t LastShownMs() const {
    std::lock_guard lock(mutex_);
    return lastShownMs_;
  }
  std::string LastStatus() const {
    std::lock_guard lock(mutex_);
    return statusLines_.empty() ? "" : statusLines_.back();
  }

 private:
  void Add(const std::string& line, std::vector<std::string>* into, const std::string& text) {
    std::lock_guard lock(mutex_);
    lines_.push_back(line);
    into->push_back(text);
    if (clock_) lastShownMs_ = clock_->Elapsed().count();
  }
  mutable std::mutex mutex_;
  const VirtualClock* clock_ = nullptr;
  int64_t lastShownMs_ = 0;
  std::vector<std::string> items_[2];
  int selection_[2] = {-1, -1};
  std::vector<std::string> lines_, statusLines_, errors_, infos_, notes_;
};

struct Setting {
  const DeviceInfo* device;
  StartFlash start;
};

struct Outcome {
  int code = -1;
  std::string meaning;
  bool ended = false;    // within its bound
  bool stalled = false;  // every thread waited with no deadline
  bool sampledNote = false;
  bool transferError = false;
  std::string flashDifference;   // empty: the flash equals the images
  std::string sampleDifference;  // a byte the host read that differs at the end
  std::vector<std::string> violations;
  std::vector<Exchange> hostFrames;  // what the host sent, in order
  uint64_t virtualMs = 0;
  std::vector<std::string> trace;  // with --replay

  // What a replay must give again.
  std::string Signature() const {
    return std::to_string(code) + "|" + (flashDifference.empty() ? "equal" : flashDifference) + "|" +
           std::to_string(violations.size()) + "|" + std::to_string(hostFrames.size()) + "|" +
           std::to_string(virtualMs);
  }
};

// A run may take this long on the virtual clock; an update with two 60-second waits takes a few
// minutes.
constexpr auto kRunBound = std::chrono::minutes(30);

std::string Hex(const uint8_t* b, size_t n, size_t max = 24) {
  std::string s;
  char t[4];
  for (size_t i = 0; i < n && i < max; ++i) {
    std::snprintf(t, sizeof t, "%02X ", b[i]);
    s += t;
  }
  if (n > max) s += "... (" + std::to_string(n) + " bytes)";
  return s;
}

Outcome Run(const Setting& setting, const std::vector<Fault>& faults, bool withTrace) {
  Outcome out;
  std::string text = std::string(setting.device->options);
  const std::string startOptions = StartOptions(setting.start);
  if (!startOptions.empty()) text += (text.empty() ? "" : ",") + startOptions;
  for (const Fault& f : faults) text += (text.empty() ? "" : ",") + f.Option();
  SimOptions options;
  std::string error;
  if (!ParseSimOptions(text, &options, &error)) {
    out.meaning = "bad options: " + error;
    return out;
  }

  VirtualClock clock;
  clock.Install();
  {
    std::unique_ptr<VirtualMidiBus> bus = VirtualMidiBus::Create();
    R9Device device(options);
    LoadStartFlash(device, setting.start, setting.device->shortReads);
    device.AttachToBus(*bus, "KORVEN R9");
    RecordingConsole view(clock);
    std::mutex traceMutex;
    std::vector<std::string> trace;
    const auto traceLine = [&](const char* way, const uint8_t* b, size_t n) {
      if (!withTrace) return;
      const double ms = double(clock.Elapsed().count());
      char head[48];
      std::snprintf(head, sizeof head, "%10.0f ms %s ", ms, way);
      std::lock_guard lock(traceMutex);
      trace.push_back(head + Hex(b, n));
    };
    {
      DialogConfig config;
      config.instanceNumber = 1;
      config.midi = bus.get();
      CR9UpdaterDlg dialog(view, config);
      dialog.OnInitDialog();
      dialog.MidiOutPort().SetSendObserver([&](const uint8_t* b, size_t n) { traceLine("out", b, n); });
      dialog.MidiInPort().SetReceiveObserver([&](const uint8_t* b, size_t n) { traceLine("in ", b, n); });
      dialog.SetVerifyAfterUpdate(true);
      dialog.OnExecute();
      // This thread plays the window's: it waits on the clock, never holding it still.
      std::mutex m;
      ClockCondition never;
      std::unique_lock lock(m);
      out.ended = true;
      while (dialog.GetBusy() == 1 || dialog.WorkerRunning()) {
        if (clock.Elapsed() > kRunBound) {
          out.ended = false;
          break;
        }
        never.wait_until_idle(lock, WaitClock::now() + std::chrono::seconds(1), [] { return false; });
      }
      lock.unlock();
      out.stalled = clock.Stalled();
      if (!out.ended) dialog.OnDestroy();
      dialog.JoinWorker();
      RunFacts facts;
      facts.kind = "execute";
      const std::vector<std::string> errors = view.Errors();
      if (!errors.empty()) facts.lastError = errors.back();
      facts.lastStatus = view.LastStatus();
      const RunOutcome outcome = OutcomeOf(facts);
      out.code = outcome.code;
      out.meaning = outcome.meaning;
      for (const std::string& e : errors) out.transferError |= e == LoadString(IDS_TRANSFER_ERROR);
      // The note may go on to say what the device was seen to do.
      const std::string sampled =
          std::string(kFlashCheckedBySamples).substr(0, 32);  // "The flash was checked by samples"
      for (const std::string& n : view.Notes()) out.sampledNote |= n.compare(0, sampled.size(), sampled) == 0;
    }
    out.virtualMs = uint64_t(view.LastShownMs());
    device.Detach();
    const std::vector<uint8_t> flash = device.Flash();
    out.flashDifference = FlashDifference(flash);
    out.violations = device.Violations();
    uint32_t reads = 0;
    std::map<HostFrameKind, uint32_t> counts;
    for (const ReceivedFrame& f : device.Frames()) {
      Exchange e{f.kind, ++counts[f.kind]};
      if (f.kind == HostFrameKind::kReadRequest && f.bytes.size() >= kReadRequestLength) {
        // F0 7D 00 id 60, a byte of its own, then the address and the length, 5 bytes each.
        const uint32_t address = Decode7To32(f.bytes.data() + 6);
        e.readLength = Decode7To32(f.bytes.data() + 11);
        e.stampRead = ++reads == 1;
        // Every byte the host read that belongs to an image must hold it at the end.
        for (uint32_t a = address; a < address + e.readLength && a < flash.size() && out.sampleDifference.empty();
             ++a) {
          const int want = ImageBytes()[a];
          if (want >= 0 && flash[a] != uint8_t(want)) {
            char t[64];
            std::snprintf(t, sizeof t, "a byte read at 0x%06X differs", unsigned(a));
            out.sampleDifference = t;
          }
        }
      }
      out.hostFrames.push_back(e);
    }
    if (withTrace) {
      for (const std::string& line : view.Lines()) trace.push_back(line);
      out.trace = std::move(trace);
    }
  }
  clock.Uninstall();
  return out;
}

// The one rule every run is judged by; empty when the run keeps it.
std::string Judge(const Setting& setting, const std::vector<Fault>& faults, const Outcome& o) {
  if (!o.ended) return "the run did not end within its bound";
  if (o.stalled) return "every thread waited for good (the clock stalled)";
  if (!o.violations.empty()) return "protocol violation: " + o.violations.front();
  if (o.code == kExitSuccess) {
    if (setting.device->shortReads) {
      if (!o.sampledNote) return "completed on a device that answers only short reads, without the samples line";
      if (!o.sampleDifference.empty()) return "completed, but " + o.sampleDifference;
    } else if (!o.flashDifference.empty()) {
      return "completed, but the flash differs: " + o.flashDifference + (o.sampledNote ? " (checked by samples)" : "");
    }
  }
  bool finishFaulted = false;
  for (const Fault& f : faults) finishFaulted |= f.exchange.kind == HostFrameKind::kFinishUpdate;
  if (o.transferError && o.flashDifference.empty() && !finishFaulted)
    return "\"Transfer error occurred.\" over a flash that equals the images";
  return "";
}

// --- Windows and schedules ------------------------------------------------------------------

// A window: the exchanges of a fault-free run that its faults are aimed at, picked from the
// frames that run sent.
struct Window {
  char code;
  const char* name;
  // The exchanges, from the host frames of a fault-free run.
  std::function<std::vector<Exchange>(const std::vector<Exchange>&)> pick;
  StartFlash pairsStart;  // the start flash of its two-fault schedules
};

std::vector<Exchange> Nth(const std::vector<Exchange>& frames, HostFrameKind kind, uint32_t n, uint32_t count) {
  std::vector<Exchange> out;
  for (const Exchange& e : frames)
    if (e.kind == kind && e.index >= n && e.index < n + count) out.push_back(e);
  return out;
}

const std::vector<Window>& Windows() {
  static const std::vector<Window> windows = {
      // The identification and the entry: the Identity Request, Enter-update and the first Read
      // (the BOOT stamp's).
      {'e', "identification and entry",
       [](const std::vector<Exchange>& f) {
         std::vector<Exchange> out = Nth(f, HostFrameKind::kIdentityRequest, 1, 1);
         for (auto k : {HostFrameKind::kEnterUpdate, HostFrameKind::kReadRequest})
           for (const Exchange& e : Nth(f, k, 1, 1)) out.push_back(e);
         return out;
       },
       StartFlash::kOlder},
      // The first erase and the first blocks: Erase 1, Write-block 1 and 2.
      {'w', "first erase and first blocks",
       [](const std::vector<Exchange>& f) {
         std::vector<Exchange> out = Nth(f, HostFrameKind::kErase, 1, 1);
         for (const Exchange& e : Nth(f, HostFrameKind::kWriteBlock, 1, 2)) out.push_back(e);
         return out;
       },
       StartFlash::kOlder},
      // The read-back's first reads, where a fence is first sent after a loss: Reads 2 to 4 (the
      // first Read is the BOOT stamp's). On the device that refuses long reads this is the
      // switch to smaller reads; on the 4-byte device, the switch to samples.
      {'r', "first reads of the read-back",
       [](const std::vector<Exchange>& f) { return Nth(f, HostFrameKind::kReadRequest, 2, 3); }, StartFlash::kTampered},
      // A repair round (the start flash holds the images with a difference the read-back finds):
      // the Read before the repair's Erase, that Erase, and the first Write-block after it.
      {'p', "a repair round",
       [](const std::vector<Exchange>& f) {
         std::vector<Exchange> out;
         uint32_t reads = 0;
         for (size_t i = 0; i < f.size(); ++i) {
           if (f[i].kind == HostFrameKind::kReadRequest) ++reads;
           if (f[i].kind != HostFrameKind::kErase || reads < 2) continue;
           for (size_t j = i; j-- > 0;)
             if (f[j].kind == HostFrameKind::kReadRequest) {
               out.push_back(f[j]);
               break;
             }
           out.push_back(f[i]);
           for (size_t j = i + 1; j < f.size(); ++j)
             if (f[j].kind == HostFrameKind::kWriteBlock) {
               out.push_back(f[j]);
               break;
             }
           break;
         }
         return out;
       },
       StartFlash::kTampered},
  };
  return windows;
}

// Which windows run on which device, and how widely they are paired.
struct Plan {
  const DeviceInfo* device;
  const Window* window;
  // Pairs of every paired kind, and single faults on every start flash; otherwise pairs of the
  // kinds paired everywhere (a loss, an answer after its wait, a copy after the settle or after
  // the wait, a stale copy, a cut reply) and single faults on the window's start flash.
  bool wide;
};

std::vector<Plan> Plans(bool soak) {
  std::vector<Plan> plans;
  for (const DeviceInfo& d : kDevices) {
    for (const Window& window : Windows()) {
      const bool full = d.kind == DeviceKind::kFull;
      if (!soak) {
        // The identification and the first blocks read nothing long: the full-read device covers
        // them. The refusing device is there for the switch to smaller reads, the split one for
        // the long replies of the read-back.
        if (!full && (window.code == 'e' || window.code == 'w')) continue;
        if (d.kind == DeviceKind::kRefuseLong && window.code != 'r') continue;
        if (d.kind == DeviceKind::kSplit && window.code == 'p') continue;
      }
      plans.push_back({&d, &window, full || soak});
    }
  }
  return plans;
}

struct Schedule {
  std::string id;
  Setting setting;
  std::vector<Fault> faults;

  std::string Describe() const {
    std::string s;
    for (const Fault& f : faults)
      s += (s.empty() ? "" : " + ") + std::string(f.entry->code) + "@" + HostFrameKindName(f.exchange.kind) + ":" +
           std::to_string(f.exchange.index);
    return s.empty() ? "no fault" : s;
  }
  std::string Simulate() const {
    std::string text = std::string(setting.device->options);
    const std::string startOptions = StartOptions(setting.start);
    if (!startOptions.empty()) text += (text.empty() ? "" : ",") + startOptions;
    for (const Fault& f : faults) text += (text.empty() ? "" : ",") + f.Option();
    return text;
  }
};

// Every schedule of one fault (on each start flash) and of two faults on two different
// exchanges (on the window's start flash); with soak, three faults too.
std::vector<Schedule> Enumerate(bool soak, const std::string& only) {
  std::vector<Schedule> schedules;
  std::map<std::pair<const DeviceInfo*, StartFlash>, std::vector<Exchange>> probes;
  for (const Plan& plan : Plans(soak)) {
    const std::string prefix = std::string(1, plan.device->code) + plan.window->code;
    if (!only.empty() && only != prefix) continue;
    // The window's exchanges come from a fault-free run on the start flash of its pairs.
    const Setting probeSetting{plan.device, plan.window->pairsStart};
    auto key = std::make_pair(plan.device, plan.window->pairsStart);
    if (!probes.count(key)) probes[key] = Run(probeSetting, {}, false).hostFrames;
    const std::vector<Exchange> exchanges = plan.window->pick(probes[key]);
    std::vector<Fault> variants, paired;
    for (const Exchange& e : exchanges)
      for (const FaultKindEntry& k : kFaultKinds)
        if (Applies(k, e.kind)) {
          variants.push_back(MakeFault(k, e));
          if (plan.wide ? k.paired : k.pairedEverywhere) paired.push_back(variants.back());
        }
    uint32_t n = 0;
    const auto add = [&](StartFlash start, std::vector<Fault> faults) {
      schedules.push_back({prefix + std::string(1, StartCode(start)) + "-" + std::to_string(n++),
                           {plan.device, start},
                           std::move(faults)});
    };
    const auto sameExchange = [](const Fault& a, const Fault& b) {
      return a.exchange.kind == b.exchange.kind && a.exchange.index == b.exchange.index;
    };
    for (StartFlash start : {StartFlash::kErased, StartFlash::kOlder, StartFlash::kTampered})
      if (plan.wide || start == plan.window->pairsStart)
        for (const Fault& f : variants) add(start, {f});
    // Two faults never hit one exchange: each is a fault of that exchange's answer already.
    for (size_t i = 0; i < paired.size(); ++i)
      for (size_t j = i + 1; j < paired.size(); ++j)
        if (!sameExchange(paired[i], paired[j])) add(plan.window->pairsStart, {paired[i], paired[j]});
    if (soak)
      for (size_t i = 0; i < paired.size(); ++i)
        for (size_t j = i + 1; j < paired.size(); ++j)
          for (size_t k = j + 1; k < paired.size(); ++k)
            if (!sameExchange(paired[i], paired[j]) && !sameExchange(paired[j], paired[k]) &&
                !sameExchange(paired[i], paired[k]))
              add(plan.window->pairsStart, {paired[i], paired[j], paired[k]});
  }
  return schedules;
}

// --- Driving the enumeration ----------------------------------------------------------------

double CpuSeconds(int who) {
  rusage usage{};
  getrusage(who, &usage);
  return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// A run that takes this long in real time has hung: the worker says which and ends.
constexpr int kRealBoundSeconds = 120;

// Runs schedules first, first + step, ... and writes one line per schedule into fd:
// "ID\tok" or "ID\tFAIL\twhat\tsignature\treplay-signature".
void RunShare(const std::vector<Schedule>& schedules, size_t first, size_t step, int fd, size_t replayEvery) {
  std::atomic<int64_t> started{0};
  std::atomic<size_t> current{0};
  std::thread([&] {
    for (;;) {
      std::this_thread::sleep_for(std::chrono::seconds(1));
      const int64_t at = started.load();
      const int64_t now =
          std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now().time_since_epoch()).count();
      if (at != 0 && now - at > kRealBoundSeconds) {
        const std::string line = schedules[current.load()].id + "\tFAIL\thung: no end after " +
                                 std::to_string(kRealBoundSeconds) + " s of real time\t-\t-\n";
        if (write(fd, line.data(), line.size()) < 0) {
        }
        _exit(4);
      }
    }
  }).detach();
  for (size_t i = first; i < schedules.size(); i += step) {
    const Schedule& s = schedules[i];
    current.store(i);
    started.store(
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now().time_since_epoch()).count());
    const Outcome o = Run(s.setting, s.faults, false);
    std::string verdict = Judge(s.setting, s.faults, o);
    std::string line = s.id + "\t";
    // A failing run, and every so many others, runs again: the replay is judged too, and one
    // that ends otherwise is flagged. The threads of a run are real, so a replay may take another
    // turn where two of them race on the virtual clock; when both runs keep the rule, that is a
    // flag to look at, not a broken rule.
    bool flagged = false;
    if (!verdict.empty() || (replayEvery && i % replayEvery == 0)) {
      const Outcome again = Run(s.setting, s.faults, false);
      if (verdict.empty()) {
        const std::string againVerdict = Judge(s.setting, s.faults, again);
        if (!againVerdict.empty()) {
          verdict = "its replay broke the rule: " + againVerdict;
        } else if (again.Signature() != o.Signature()) {
          line += "FLAG\ta replay ended otherwise: " + o.Signature() + " then " + again.Signature() + "\t" +
                  o.Signature() + "\t" + again.Signature() + "\n";
          flagged = true;
        }
      }
      if (!verdict.empty()) line += "FAIL\t" + verdict + "\t" + o.Signature() + "\t" + again.Signature() + "\n";
    }
    if (verdict.empty() && !flagged) line += "ok\n";
    if (write(fd, line.data(), line.size()) < 0) _exit(5);
  }
  started.store(0);
}

int Usage() {
  std::fputs(
      "usage: r9-explore [--slice | --soak] [--jobs N] [--window XY] [--list] [--replay ID]\n"
      "  (default)     every schedule of one and two faults over every window\n"
      "  --slice       the first schedules of each window only (for the sanitizer builds)\n"
      "  --soak        three faults too, and every window on every device\n"
      "  --jobs N      runs in N processes (default 2)\n"
      "  --window XY   only one window: X the device (F full, Q 4-byte reads, S split replies,\n"
      "                R long reads refused), Y the window (e entry, w first blocks, r read-back,\n"
      "                p repair)\n"
      "  --list        print the schedules' ids and faults, run nothing\n"
      "  --replay ID   run one schedule twice, print its trace and verdict; exit 1 when it breaks\n"
      "                the rule or its two runs end otherwise\n",
      stderr);
  return 2;
}

int Replay(const std::vector<Schedule>& schedules, const std::string& id) {
  for (const Schedule& s : schedules) {
    if (s.id != id) continue;
    std::printf("%s: %s, device with %s, start flash %s\n--simulate=%s\n", s.id.c_str(), s.Describe().c_str(),
                s.setting.device->name, StartName(s.setting.start), s.Simulate().c_str());
    const Outcome o = Run(s.setting, s.faults, true);
    for (const std::string& line : o.trace) std::printf("%s\n", line.c_str());
    for (const std::string& v : o.violations) std::printf("violation: %s\n", v.c_str());
    const Outcome again = Run(s.setting, s.faults, false);
    const std::string verdict = Judge(s.setting, s.faults, o);
    std::printf("exit %d (%s), %" PRIu64 " ms on the clock, flash %s\n", o.code, o.meaning.c_str(), o.virtualMs,
                o.flashDifference.empty() ? "equals the images" : o.flashDifference.c_str());
    std::printf("verdict: %s\n", verdict.empty() ? "keeps the rule" : verdict.c_str());
    const bool same = again.Signature() == o.Signature();
    std::printf("replay: %s\n", same ? "same outcome" : ("OTHER outcome: " + again.Signature()).c_str());
    return verdict.empty() && same ? 0 : 1;
  }
  std::fprintf(stderr, "r9-explore: no schedule '%s' (see --list)\n", id.c_str());
  return 2;
}

int Main(int argc, char** argv) {
  bool slice = false, soak = false, list = false;
  int jobs = 2;
  std::string replay, only;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--slice") {
      slice = true;
    } else if (a == "--soak") {
      soak = true;
    } else if (a == "--list") {
      list = true;
    } else if (a == "--jobs" && i + 1 < argc) {
      jobs = std::max(1, std::atoi(argv[++i]));
    } else if (a == "--replay" && i + 1 < argc) {
      replay = argv[++i];
    } else if (a == "--window" && i + 1 < argc) {
      only = argv[++i];
    } else {
      return Usage();
    }
  }
  if (!replay.empty() && only.empty()) only = replay.substr(0, 2);
  const auto began = std::chrono::steady_clock::now();
  std::vector<Schedule> schedules = Enumerate(soak, only);
  if (!replay.empty()) return Replay(schedules, replay);
  if (slice) {
    // Each window's single faults on its first exchange, and a few pairs.
    std::vector<Schedule> kept;
    std::map<std::string, int> perWindow;
    for (Schedule& s : schedules)
      if (perWindow[s.id.substr(0, 2)]++ % 40 == 0) kept.push_back(std::move(s));
    schedules = std::move(kept);
  }
  if (list) {
    for (const Schedule& s : schedules)
      std::printf("%s\t%s\t%s\n", s.id.c_str(), s.Describe().c_str(), s.Simulate().c_str());
    return 0;
  }
  std::fprintf(stderr, "r9-explore: %zu schedules in %d processes\n", schedules.size(), jobs);
  std::fflush(stderr);

  std::vector<std::pair<pid_t, int>> workers;
  for (int k = 0; k < jobs; ++k) {
    int fds[2];
    if (pipe(fds) != 0) return 3;
    const pid_t pid = fork();
    if (pid == 0) {
      close(fds[0]);
      RunShare(schedules, size_t(k), size_t(jobs), fds[1], soak ? 0 : 97);
      close(fds[1]);
      _exit(0);
    }
    close(fds[1]);
    workers.emplace_back(pid, fds[0]);
  }
  std::map<std::string, const Schedule*> byId;
  for (const Schedule& s : schedules) byId[s.id] = &s;
  size_t done = 0, failed = 0, flagged = 0;
  bool workerFailed = false;
  // Lines come from every worker as they finish a schedule; a failure is printed at once.
  std::vector<std::string> buffers(workers.size());
  std::vector<bool> open(workers.size(), true);
  const auto takeLine = [&](const std::string& line) {
    ++done;
    if (done % 250 == 0) {
      std::fprintf(stderr, "r9-explore: %zu of %zu\n", done, schedules.size());
      std::fflush(stderr);
    }
    const size_t tab = line.find('\t');
    if (tab == std::string::npos) return;
    if (line.compare(tab + 1, 4, "FLAG") == 0) {
      ++flagged;
      const std::string id = line.substr(0, tab);
      std::printf("FLAG %s: %s\n  replay: r9-explore --replay %s\n", id.c_str(), line.substr(tab + 6).c_str(),
                  id.c_str());
      std::fflush(stdout);
      return;
    }
    if (line.compare(tab + 1, 4, "FAIL") != 0) return;
    ++failed;
    const std::string id = line.substr(0, tab);
    const Schedule* s = byId[id];
    std::printf(
        "FAIL %s: %s\n  faults: %s; device with %s; start flash %s\n  --simulate=%s\n  replay: r9-explore --replay "
        "%s\n",
        id.c_str(), line.substr(tab + 6).c_str(), s ? s->Describe().c_str() : "?", s ? s->setting.device->name : "?",
        s ? StartName(s->setting.start) : "?", s ? s->Simulate().c_str() : "?", id.c_str());
    std::fflush(stdout);
  };
  for (;;) {
    std::vector<pollfd> fds;
    std::vector<size_t> which;
    for (size_t k = 0; k < workers.size(); ++k)
      if (open[k]) {
        fds.push_back({workers[k].second, POLLIN, 0});
        which.push_back(k);
      }
    if (fds.empty()) break;
    if (poll(fds.data(), fds.size(), -1) < 0) continue;
    for (size_t i = 0; i < fds.size(); ++i) {
      if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      const size_t k = which[i];
      char chunk[4096];
      const ssize_t n = read(fds[i].fd, chunk, sizeof chunk);
      if (n <= 0) {
        open[k] = false;
        close(fds[i].fd);
        continue;
      }
      buffers[k].append(chunk, size_t(n));
      size_t end;
      while ((end = buffers[k].find('\n')) != std::string::npos) {
        takeLine(buffers[k].substr(0, end));
        buffers[k].erase(0, end + 1);
      }
    }
  }
  for (auto [pid, fd] : workers) {
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) workerFailed = true;
  }
  const double cpu = CpuSeconds(RUSAGE_CHILDREN);
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  std::printf("%zu schedules run, %zu broke the rule, %zu replays ended otherwise within it; %.1f s real, %.1f ms CPU "
              "per schedule\n",
              done, failed, flagged, wall, done ? cpu * 1000 / double(done) : 0.0);
  if (workerFailed || done != schedules.size()) {
    std::printf("a worker did not finish its share (%zu of %zu reported)\n", done, schedules.size());
    return 1;
  }
  return failed == 0 ? 0 : 1;
}

}  // namespace
}  // namespace r9

int main(int argc, char** argv) { return r9::Main(argc, argv); }

// The process's MIDI driver: the transports built in under one driver emulation, real ports
// first; on Windows the multimedia services' own driver before it.
#include <memory>
#include <mutex>

#include "platform/composite_midi_api.h"
#include "platform/emulated_midi_api.h"
#include "platform/midi_backends.h"
#include "platform/virtual_bus.h"
#ifdef R9_HAVE_ALSA
#include "platform/alsa/alsa_transport.h"
#endif
#ifdef R9_HAVE_JACK
#include "platform/jack/jack_transport.h"
#endif
#ifdef _WIN32
#include "platform/winmm/winmm_midi_api.h"
#endif
#ifdef R9_HAVE_WEB_MIDI
#include "platform/web/web_midi_transport.h"
#endif

namespace r9 {
namespace {

// A backend is a transport, or (winmm) a driver of its own that is passed through.
struct Backend {
  // The name that SelectMidiBackends matches against and that BackendName reports for a device of
  // a native driver.
  const char* name;
  MidiTransport* (*transport)();
  // In the table below each entry sets either transport or native, never both; only the winmm
  // entry sets native, so at most one native driver is chosen.
  MidiApi* (*native)();
};

const Backend kBackends[] = {
#ifdef R9_HAVE_ALSA
    {"alsa", [] { return &AlsaMidiTransport(); }, nullptr},
#endif
#ifdef R9_HAVE_JACK
    {"jack", [] { return &JackMidiTransport(); }, nullptr},
#endif
#ifdef R9_HAVE_WEB_MIDI
    {"webmidi", [] { return &WebMidiTransport(); }, nullptr},
#endif
#ifdef _WIN32
    {"winmm", nullptr, [] { return static_cast<MidiApi*>(&WinmmMidiApi::Instance()); }},
#endif
    {"sim", [] { return &VirtualMidiBus::Instance().Transport(); }, nullptr},
};
constexpr size_t kBackendCount = sizeof kBackends / sizeof kBackends[0];

// Every backend starts out chosen, so with no SelectMidiBackends call all built-in transports (and
// winmm, where built) are used.
struct Selection {
  std::mutex mutex;
  bool chosen[kBackendCount];
  bool frozen = false;  // DefaultMidiApi() has been built
  Selection() {
    for (bool& c : chosen) c = true;
  }
};

Selection& TheSelection() {
  static Selection selection;
  return selection;
}

struct Driver {
  const Backend* native = nullptr;
  std::unique_ptr<EmulatedMidiApi> emulated;
  std::unique_ptr<CompositeMidiApi> composite;  // with a native driver only
  // The composite exists only when a native driver was chosen, so without one the emulated driver
  // is the API itself.
  MidiApi& Api() { return composite ? static_cast<MidiApi&>(*composite) : *emulated; }

  // With a composite, the device is first looked up among its drivers: an unknown id gives an
  // empty name, and a device of the native driver gives that backend's table name. Otherwise the
  // emulated driver's transport names it.
  std::string BackendName(bool outputs, uint32_t deviceId) const {
    uintptr_t local = deviceId;
    if (composite) {
      const MidiApi* backend = composite->FindDevice(outputs, local);
      if (backend == nullptr) return "";
      if (backend != emulated.get()) return native->name;
    }
    const MidiTransport* transport = emulated->Transport(outputs, uint32_t(local));
    return transport ? transport->Name() : "";
  }
};

Driver& TheDriver() {
  // Built once, on the first use of DefaultMidiApi or a backend-name query, under the selection's
  // lock; setting frozen here makes every later SelectMidiBackends call fail.
  static Driver driver = [] {
    Selection& selection = TheSelection();
    std::lock_guard lock(selection.mutex);
    selection.frozen = true;
    Driver d;
    std::vector<MidiTransport*> transports;
    for (size_t i = 0; i < kBackendCount; ++i) {
      if (!selection.chosen[i]) continue;
      if (kBackends[i].native) d.native = &kBackends[i];
      if (kBackends[i].transport) transports.push_back(kBackends[i].transport());
    }
    // The emulated driver is built even when no transport was chosen, so Api() always has a driver
    // to return.
    d.emulated = std::make_unique<EmulatedMidiApi>(transports);
    if (d.native)
      d.composite = std::make_unique<CompositeMidiApi>(std::vector<MidiApi*>{d.native->native(), d.emulated.get()});
    return d;
  }();
  return driver;
}

}  // namespace

MidiApi& DefaultMidiApi() { return TheDriver().Api(); }

std::vector<std::string> AvailableMidiBackends() {
  std::vector<std::string> names;
  for (const Backend& backend : kBackends) names.emplace_back(backend.name);
  return names;
}

// Every name is checked before the selection is touched, so a bad list changes nothing. Repeated
// names are harmless: {"sim", "sim"} chooses only sim and turns every other backend off.
bool SelectMidiBackends(const std::vector<std::string>& names, std::string* error) {
  bool chosen[kBackendCount] = {};
  for (const std::string& name : names) {
    bool known = false;
    for (size_t i = 0; i < kBackendCount; ++i) {
      if (name == kBackends[i].name) chosen[i] = known = true;
    }
    if (!known) {
      if (error) {
        *error = "unknown backend '" + name + "' (built in:";
        for (const Backend& backend : kBackends) *error += std::string(" ") + backend.name;
        *error += ")";
      }
      return false;
    }
  }
  // An empty list would otherwise leave no backend chosen.
  if (names.empty()) {
    if (error) *error = "no backend named";
    return false;
  }
  Selection& selection = TheSelection();
  std::lock_guard lock(selection.mutex);
  if (selection.frozen) {
    if (error) *error = "the backends are chosen before the ports are first listed";
    return false;
  }
  // The whole selection is replaced: backends not named are turned off.
  for (size_t i = 0; i < kBackendCount; ++i) selection.chosen[i] = chosen[i];
  return true;
}

std::string MidiInBackendName(uint32_t deviceId) { return TheDriver().BackendName(false, deviceId); }

std::string MidiOutBackendName(uint32_t deviceId) { return TheDriver().BackendName(true, deviceId); }

void SetMidiClientInstance(int instanceNumber) {
#ifdef R9_HAVE_JACK
  // An instance number of 1 or less keeps the plain client name; 3, for example, appends " (3)".
  SetJackClientName(instanceNumber > 1 ? "R9 Updater (" + std::to_string(instanceNumber) + ")" : "R9 Updater");
#else
  (void)instanceNumber;
#endif
}

}  // namespace r9

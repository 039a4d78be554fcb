/*
 * The virtual MIDI bus, seen from the host as a transport. The bus keeps its attached ports in
 * ports_ under mutex_. Detached ones are pruned lazily whenever the list is read. The host lists
 * the ports, finds one by its Id and opens it. Opening connects a single host input or output on
 * that port. VirtualOutput charges each message its transmission time as a wait before handing it
 * to the port, and the port adds the latency. Each handle gives its connection back when
 * destroyed.
 */
#include "platform/virtual/virtual_midi_bus_impl.h"

#include <algorithm>

#include "platform/clock.h"

namespace r9 {

namespace {

class VirtualInput final : public TransportInput {
 public:
  explicit VirtualInput(std::shared_ptr<VirtualPort> port) : port_(std::move(port)) {}
  // After this no call of the sink starts, so the sink may die with the input.
  ~VirtualInput() override { port_->DisconnectHostInput(); }
  size_t SysExPieceBytes() const override { return port_->Timing().sysExPieceBytes; }

 private:
  const std::shared_ptr<VirtualPort> port_;
};

// A message takes its transmission time on the link, then the far end gets it after the
// link's latency.
class VirtualOutput final : public TransportOutput {
 public:
  explicit VirtualOutput(std::shared_ptr<VirtualPort> port) : port_(std::move(port)) {}
  // Freeing the host output lets a later OpenOutput of the same port succeed.
  ~VirtualOutput() override {
    Close();
    port_->DisconnectHostOutput();
  }

  TransportError Send(const uint8_t* bytes, size_t length, std::chrono::milliseconds bound) override {
    std::unique_lock lock(mutex_);
    // Only an Interrupt after this snapshot ends this send; earlier ones leave it alone.
    const uint64_t interrupts = interrupts_;
    const auto transmission = TransmissionTime(port_->Timing(), length);
    // A timed wait, even for no time at all, costs the timer's slack: an ideal link skips it.
    if (transmission > std::chrono::steady_clock::duration::zero()) {
      const auto now = WaitClock::now();
      // The wait is capped at bound: with 50 ms of transmission and a 20 ms bound it waits 20 ms,
      // then reports a timeout.
      const auto until = now + std::min<std::chrono::steady_clock::duration>(transmission, bound);
      wake_.wait_until(lock, until, [&] { return closed_ || interrupts_ != interrupts; });
      if (closed_ || interrupts_ != interrupts) return {MMSYSERR_ERROR, "send abandoned"};
      if (transmission > bound) return {MMSYSERR_ERROR, "send timed out"};
    }
    // Reached directly on an ideal link, so a closed output still refuses.
    if (closed_) return {MMSYSERR_ERROR, "send abandoned"};
    // Released before the hand-over, so Close and Interrupt never wait on the port.
    lock.unlock();
    // FromHost refuses once the far end has detached the port.
    if (!port_->FromHost(std::vector<uint8_t>(bytes, bytes + length)))
      return {MMSYSERR_NODRIVER, port_->Name() + ": the device has gone"};
    return {};
  }
  void Interrupt() override {
    std::lock_guard lock(mutex_);
    ++interrupts_;
    wake_.notify_all();
  }
  void Close() override {
    std::lock_guard lock(mutex_);
    closed_ = true;
    wake_.notify_all();
  }

 private:
  const std::shared_ptr<VirtualPort> port_;
  std::mutex mutex_;
  ClockCondition wake_;
  // A counter rather than a flag, so each send compares against its own snapshot and none needs
  // resetting.
  uint64_t interrupts_ = 0;
  bool closed_ = false;
};

}  // namespace

VirtualMidiBus& VirtualMidiBus::Instance() {
  // Built on first use and shared by the whole process; Create gives a separate bus with its own
  // ports.
  static VirtualMidiBusImpl bus;
  return bus;
}

std::unique_ptr<VirtualMidiBus> VirtualMidiBus::Create() { return std::make_unique<VirtualMidiBusImpl>(); }

VirtualMidiBusImpl::~VirtualMidiBusImpl() {
  std::vector<std::shared_ptr<VirtualPort>> ports;
  {
    std::lock_guard lock(mutex_);
    // Detach joins each port's delivery thread, which happens here without the bus's lock held.
    ports.swap(ports_);
  }
  for (auto& port : ports) port->Detach();
}

std::shared_ptr<VirtualEndpoint> VirtualMidiBusImpl::Attach(const std::string& name) {
  // An empty name, or one a live port already has, attaches nothing.
  if (name.empty()) return nullptr;
  std::lock_guard lock(mutex_);
  for (const auto& port : LivePorts()) {
    if (port->Name() == name) return nullptr;
  }
  // The serial makes every Id new: "A" attached as serial 3 is "3:A", and attached again after a
  // detach it is "4:A".
  auto port = VirtualPort::Create(name, ++serial_);
  ports_.push_back(port);
  return std::make_shared<VirtualEndpointImpl>(port);
}

std::vector<std::string> VirtualMidiBusImpl::PortNames() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> names;
  for (const auto& port : LivePorts()) names.push_back(port->Name());
  return names;
}

// Must be called with mutex_ held; every reader goes through it so a detached port is never listed
// or found.
const std::vector<std::shared_ptr<VirtualPort>>& VirtualMidiBusImpl::LivePorts() const {
  std::erase_if(ports_, [](const auto& port) { return port->Detached(); });
  return ports_;
}

// Each port is a pair, so the same list serves inputs and outputs, and no problem is reported.
std::vector<TransportPort> VirtualMidiBusImpl::List(bool /*outputs*/, TransportError* /*problem*/) {
  std::lock_guard lock(mutex_);
  std::vector<TransportPort> list;
  for (const auto& port : LivePorts()) list.push_back({port->Id(), port->Name()});
  return list;
}

// Matching by Id, not name, makes a port re-attached under the same name unreachable through an
// old listing.
std::shared_ptr<VirtualPort> VirtualMidiBusImpl::Find(const TransportPort& wanted, TransportError* error) const {
  std::lock_guard lock(mutex_);
  for (const auto& port : LivePorts()) {
    if (port->Id() == wanted.id) return port;
  }
  *error = {MMSYSERR_BADDEVICEID, "cannot open " + wanted.name + ": the port has gone"};
  return nullptr;
}

std::unique_ptr<TransportInput> VirtualMidiBusImpl::OpenInput(const TransportPort& wanted, TransportSink sink,
                                                              TransportError* error) {
  auto port = Find(wanted, error);
  if (!port) return nullptr;
  // Also refused if the port detached after Find.
  if (!port->ConnectHostInput(std::move(sink))) {
    *error = {MMSYSERR_ALLOCATED, "cannot open " + wanted.name + ": the port is in use"};
    return nullptr;
  }
  return std::make_unique<VirtualInput>(port);
}

std::unique_ptr<TransportOutput> VirtualMidiBusImpl::OpenOutput(const TransportPort& wanted, TransportError* error) {
  auto port = Find(wanted, error);
  if (!port) return nullptr;
  if (!port->ConnectHostOutput()) {
    *error = {MMSYSERR_ALLOCATED, "cannot open " + wanted.name + ": the port is in use"};
    return nullptr;
  }
  return std::make_unique<VirtualOutput>(port);
}

}  // namespace r9

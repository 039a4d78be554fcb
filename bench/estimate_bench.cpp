// BM_TimeLeft: how right the console's time left is over a fault-free update against the
// simulated device with its realistic timing model (scale=1, the USB link). The worker's events
// feed an UpdateEstimate as they do in the console; every 50 ms the time left it tells is set
// against the time the update then really had left (known once it has ended). Reported at 10%,
// 50% and 90% of the update's time: the error in seconds (positive: told too much) and as a
// share of the real time left, and the worst error from 10% on against the bound of the larger
// of 15% and 3 s (worst_over_bound below 1: within it throughout). Each run takes about a minute;
// R9_UPDATE_RUNS sets the number of runs (1 by default), each reported by its worst.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cmath>
#include <memory>
#include <thread>

#include "bench/bench_support.h"
#include "platform/virtual_bus.h"
#include "sim/r9_device.h"
#include "sim/sim_options.h"
#include "updater/r9_updater_dlg.h"
#include "updater/strings.h"
#include "updater/update_estimate.h"

namespace r9::bench {
namespace {

int64_t Ms(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

// The console's estimate, fed as the console feeds it.
class EstimateView : public QuietView {
 public:
  void OnWorkerEvent(const WorkerEvent& event) override {
    std::lock_guard lock(mutex_);
    estimate_.OnEvent(event, Ms(Clock::now()));
  }
  // The time left as told now, -1 while not known.
  int64_t Left(int64_t now) {
    std::lock_guard lock(mutex_);
    return estimate_.Planned() ? estimate_.MillisecondsLeft(now) : -1;
  }

 private:
  std::mutex mutex_;
  UpdateEstimate estimate_;
};

struct Sample {
  int64_t at = 0;
  int64_t told = 0;
};

struct Errors {
  bool ok = false;
  double errorSeconds[3] = {0, 0, 0};  // at 10%, 50%, 90%
  double errorShare[3] = {0, 0, 0};
  double worstOverBound = 0;
  double updateSeconds = 0;
};

Errors MeasureOnce() {
  SimOptions options;
  std::string error;
  if (!ParseSimOptions("boot=same,link=usb,scale=1", &options, &error)) return {};
  auto bus = VirtualMidiBus::Create();
  R9Device device(options);
  if (!device.AttachToBus(*bus, "KORVEN R9")) return {};

  EstimateView view;
  DialogConfig config;
  config.midi = bus.get();
  std::vector<Sample> samples;
  int64_t start = 0, end = 0;
  {
    CR9UpdaterDlg dialog(view, config);
    dialog.OnInitDialog();
    start = Ms(Clock::now());
    dialog.OnExecute();
    while (dialog.GetBusy() == 1 || dialog.WorkerRunning()) {
      const int64_t now = Ms(Clock::now());
      const int64_t told = view.Left(now);
      if (told >= 0) samples.push_back({now, told});
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    end = Ms(Clock::now());
    dialog.JoinWorker();
  }
  device.Detach();
  Errors errors;
  errors.ok = view.Boxes().empty() && view.StatusLine() == LoadString(IDS_UPDATE_COMPLETED) && !samples.empty();
  const double total = double(end - start);
  errors.updateSeconds = total / 1000;
  const double marks[3] = {0.1, 0.5, 0.9};
  for (int m = 0; m < 3; ++m) {
    const double at = double(start) + marks[m] * total;
    // The last sample at or before the mark.
    const Sample* s = nullptr;
    for (const Sample& x : samples)
      if (double(x.at) <= at) s = &x;
    if (!s) {
      errors.ok = false;
      continue;
    }
    const double real = double(end - s->at);
    errors.errorSeconds[m] = (double(s->told) - real) / 1000;
    errors.errorShare[m] = real > 0 ? (double(s->told) - real) / real : 0;
  }
  for (const Sample& s : samples) {
    if (double(s.at) < double(start) + 0.1 * total) continue;
    const double real = double(end - s.at);
    const double bound = std::max(0.15 * real, 3000.0);
    errors.worstOverBound = std::max(errors.worstOverBound, std::fabs(double(s.told) - real) / bound);
  }
  return errors;
}

void BM_TimeLeft(benchmark::State& state) {
  PreciseTimers();
  const int runs = EnvCount("R9_UPDATE_RUNS", 1);
  Errors worst;
  for (auto _ : state) {
    for (int run = 0; run < runs; ++run) {
      const Errors e = MeasureOnce();
      if (!e.ok) {
        state.SkipWithError("the update against the simulated device failed");
        return;
      }
      if (run == 0 || e.worstOverBound > worst.worstOverBound) worst = e;
    }
  }
  const char* const names[3] = {"at10", "at50", "at90"};
  for (int m = 0; m < 3; ++m) {
    state.counters[std::string(names[m]) + "_error_s"] = worst.errorSeconds[m];
    state.counters[std::string(names[m]) + "_error_pct"] = 100 * worst.errorShare[m];
  }
  state.counters["worst_over_bound"] = worst.worstOverBound;
  state.counters["update_s"] = worst.updateSeconds;
  state.counters["runs"] = runs;
}
BENCHMARK(BM_TimeLeft)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
}  // namespace r9::bench

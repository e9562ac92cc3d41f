// One-to-one comparisons per second through MC_identifyFeatures (the probe prepared once
// per call, then compared with every candidate), impostor and genuine candidates apart,
// and the rate of one context per CPU on every CPU against the CPU count times the
// one-thread rate of the same run.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "benchcpus.h"
#include "vlmatchx/tools/prints.h"
#include "vlmatchx/vlmatchx.h"

namespace {

constexpr uint64_t kFirstFinger = 2000;
constexpr int kFingers = 16, kImpressions = 2;

const std::vector<vlprints::Print>& Prints() {
  static const auto prints = vlprints::MakePrints(kFirstFinger, kFingers, 1, kImpressions);
  return prints;
}

struct Call {
  const std::vector<uint8_t>* probe;
  std::vector<uint32_t> sizes;
  std::vector<const uint8_t*> data;
};

// For each finger's first impression: the other fingers' second impressions (impostor) or
// its own second impression (genuine).
std::vector<Call> Calls(bool genuine) {
  std::vector<Call> calls;
  const auto& p = Prints();
  for (int f = 0; f < kFingers; ++f) {
    Call c{&p[size_t(f) * kImpressions].features, {}, {}};
    for (int g = 0; g < kFingers; ++g) {
      if ((g == f) != genuine) continue;
      const auto& cand = p[size_t(g) * kImpressions + 1].features;
      if (cand.empty()) continue;
      c.sizes.push_back(uint32_t(cand.size()));
      c.data.push_back(cand.data());
    }
    if (!c.probe->empty() && !c.sizes.empty()) calls.push_back(std::move(c));
  }
  return calls;
}

int64_t Run(MC_CONTEXT ctx, const Call& c) {
  double fap = 0;
  int32_t index = -1, matched = 0;
  MC_identifyFeatures(ctx, 1, 1, int32_t(c.sizes.size()), c.sizes.data(), c.data.data(), uint32_t(c.probe->size()),
                      c.probe->data(), &fap, &index, &matched);
  benchmark::DoNotOptimize(fap);
  return int64_t(c.sizes.size());
}

void BM_Comparisons(benchmark::State& state) {
  const auto calls = Calls(state.range(0) == 1);
  MC_init();
  MC_CONTEXT ctx = nullptr;
  MC_createContext(&ctx);
  int64_t n = 0;
  size_t i = 0;
  for (auto _ : state) n += Run(ctx, calls[i++ % calls.size()]);
  state.SetItemsProcessed(n);
  state.SetLabel(state.range(0) == 1 ? "genuine" : "impostor");
  MC_closeContext(ctx);
  MC_terminate();
}

// Impostor comparisons per second with `threads` threads, each on its own context, for
// about `seconds`.
double Rate(unsigned threads, double seconds) {
  const auto calls = Calls(false);
  std::atomic<bool> stop{false};
  std::atomic<int64_t> total{0};
  std::vector<std::thread> pool;
  const auto start = std::chrono::steady_clock::now();
  for (unsigned t = 0; t < threads; ++t)
    pool.emplace_back([&, t] {
      MC_CONTEXT ctx = nullptr;
      MC_createContext(&ctx);
      int64_t n = 0;
      for (size_t i = t; !stop.load(std::memory_order_relaxed); ++i) n += Run(ctx, calls[i % calls.size()]);
      total += n;
      MC_closeContext(ctx);
    });
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  stop = true;
  for (std::thread& t : pool) t.join();
  const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return double(total.load()) / elapsed;
}

void BM_AllCpus(benchmark::State& state) {
  MC_init();
  const unsigned cpus = vlbench::AffinityCpus();
  double one = 0, all = 0;
  for (auto _ : state) {
    one = Rate(1, 2.0);
    all = Rate(cpus, 2.0);
  }
  state.counters["cpus"] = cpus;
  state.counters["one_thread_per_s"] = one;
  state.counters["all_cpus_per_s"] = all;
  state.counters["share_of_cpus_x_one"] = all / (cpus * one);
  MC_terminate();
}

}  // namespace

BENCHMARK(BM_Comparisons)->Arg(0)->Arg(1)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_AllCpus)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);
BENCHMARK_MAIN();

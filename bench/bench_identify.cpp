// One-to-many identification over generated prints: comparisons per second of the
// identification library on one CPU and on every CPU of the process (against CPUs x the
// one-CPU rate of the same run), the engine's Identify against the library's bare call with
// the same set and probe, and the false-negative and false-positive identification rates
// at the levels "1 in N" for N = 1000, 10000 and 100000.
//
// Options: --fingers N (templates in the set, default 10000), --distinct N (generated
// fingers behind them, default 1000; the set holds each finger's template under
// fingers / distinct identities, so a search costs what N different templates cost while
// making only `distinct` fingers), --genuine N (probes of enrolled fingers, default 100),
// --impostors N (probes of fingers not enrolled, default 100). Enrolled fingers are fpsynth
// fingers 20000.. (impressions 1..3 make the template, impression 4 the genuine probe);
// impostors are fingers 60000.., impression 4. The error rates are those of a set of the
// distinct fingers: copies of a template add no other finger to be mistaken for.
#include <benchmark/benchmark.h>
#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>

#include "benchcpus.h"
#include "benchroot.h"
#include "fpcore/templates.h"
#include "vlidentx/vlidentx.h"
#include "vlinterfaces/fpengine.h"
#include "vlmatchx/tools/prints.h"
#include "vlmatchx/vlmatchx.h"
#include "vlplatform/comptr.h"
#include "vlplatform/module.h"

namespace {

using Bytes = std::vector<uint8_t>;

constexpr uint64_t kEnrolledFirst = 20000, kImpostorFirst = 60000;
int g_fingers = 10000, g_distinct = 1000, g_genuine = 100, g_impostors = 100;

struct Data {
  std::vector<Bytes> templates;  // one per distinct enrolled finger
  int fallbacks = 0;             // fingers enrolled as one feature set (no template built)
  std::vector<Bytes> genuine, impostors;
  double seconds = 0;
};

// Templates from impressions 1..3 on every CPU.
std::vector<Bytes> BuildTemplates(const std::vector<vlprints::Print>& prints, int* fallbacks) {
  std::vector<Bytes> out(static_cast<size_t>(g_distinct));
  std::atomic<int> next{0}, fell{0};
  MC_init();
  std::vector<std::thread> pool;
  for (unsigned t = 0, cpus = vlbench::AffinityCpus(); t < cpus; ++t)
    pool.emplace_back([&] {
      MC_CONTEXT ctx = nullptr;
      MC_createContext(&ctx);
      Bytes buffer(fpcore::kTemplateLength);
      for (int f; (f = next++) < g_distinct;) {
        const vlprints::Print* p = &prints[size_t(f) * 3];
        std::vector<const uint8_t*> sets;
        for (int i = 0; i < 3; ++i)
          if (!p[i].features.empty()) sets.push_back(p[i].features.data());
        MC_REG_INFO info{};
        int32_t done = 0;
        if (sets.size() == 3)
          MC_generateRegFeatures(ctx, 0, 3, fpcore::kFeatureLength, sets.data(), uint32_t(buffer.size()),
                                 buffer.data(), &info, &done);
        if (done == 1) {
          out[size_t(f)] = buffer;
        } else if (!sets.empty()) {
          out[size_t(f)].assign(sets[0], sets[0] + fpcore::kFeatureLength);
          ++fell;
        }
      }
      MC_closeContext(ctx);
    });
  for (auto& t : pool) t.join();
  MC_terminate();
  *fallbacks = fell;
  return out;
}

const Data& Prints() {
  static const Data data = [] {
    const auto start = std::chrono::steady_clock::now();
    Data d;
    const auto enrol = vlprints::MakePrints(kEnrolledFirst, g_distinct, 1, 3);
    d.templates = BuildTemplates(enrol, &d.fallbacks);
    for (const auto& p : vlprints::MakePrints(kEnrolledFirst, g_genuine, 4, 1)) d.genuine.push_back(p.features);
    for (const auto& p : vlprints::MakePrints(kImpostorFirst, g_impostors, 4, 1)) d.impostors.push_back(p.features);
    d.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return d;
  }();
  return data;
}

VLID_IDENTITY IdentityOf(int finger) {
  VLID_IDENTITY id{};
  std::memcpy(id.user, &finger, sizeof finger);
  return id;
}
GUID GuidOf(int finger) {
  GUID g{};
  std::memcpy(&g, &finger, sizeof finger);
  return g;
}

// The library's own set of every template.
VLID_SET BareSet() {
  static VLID_SET set = [] {
    VLID_SET s = nullptr;
    VLIDCreateIdentificationSet(1, 2, 100000, &s);
    const auto& d = Prints();
    for (int i = 0; i < g_fingers; ++i) {
      const Bytes& t = d.templates[size_t(i % g_distinct)];
      if (t.empty()) continue;
      VLID_DATA r{t.size(), VLID_KIND_TEMPLATE, 0, t.data()};
      const VLID_IDENTITY id = IdentityOf(i);
      VLIDAddTemplate(s, &r, &id, 3, 0, 0);
    }
    return s;
  }();
  return set;
}

// One bare search as the engine makes it; the number of candidates.
size_t BareSearch(const Bytes& probe, int32_t threshold, std::vector<VLID_CANDIDATE>* out = nullptr) {
  VLID_CONTEXT ctx = nullptr;
  VLIDCreateContext(&ctx);
  VLIDSetParameter(ctx, VLID_PARAM_THRESHOLD, threshold);
  VLIDSetParameter(ctx, VLID_PARAM_BEST_PER_SAMPLE, 1);
  const VLID_DATA r{probe.size(), VLID_KIND_FEATURES, 0, probe.data()};
  VLIDBeginIdentification(ctx, 1, &r, BareSet());
  size_t n = 0;
  VLID_CANDIDATE c;
  int32_t status = 0;
  while (VLIDGetNextCandidate(ctx, -1, &status, &c) == 0) {
    ++n;
    if (out) out->push_back(c);
  }
  VLIDEndIdentificationOrFindingDuplicates(ctx);
  VLIDDestroyContext(ctx);
  return n;
}

size_t SetSize() {
  uint32_t n = 0;
  VLIDGetIdentificationSetSize(BareSet(), &n);
  return n;
}

unsigned Cpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  return sched_getaffinity(0, sizeof set, &set) == 0 ? unsigned(CPU_COUNT(&set)) : 1;
}

// Runs f with this (the main) thread, and so the process's affinity as the library reads
// it, limited to its first CPU.
template <class F>
void OnOneCpu(F&& f) {
  cpu_set_t old, one;
  CPU_ZERO(&old);
  sched_getaffinity(0, sizeof old, &old);
  CPU_ZERO(&one);
  for (int c = 0; c < CPU_SETSIZE; ++c)
    if (CPU_ISSET(c, &old)) {
      CPU_SET(c, &one);
      break;
    }
  sched_setaffinity(0, sizeof one, &one);
  f();
  sched_setaffinity(0, sizeof old, &old);
}

double ProcessCpuSeconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

struct Rates {
  double perSecond = 0;     // comparisons per second of wall time
  double perCpuSecond = 0;  // comparisons per second of CPU time the process used
};

// Bare searches with the genuine probes for about `seconds`.
Rates Rate(double seconds) {
  const auto& d = Prints();
  const size_t size = SetSize();
  size_t done = 0, i = 0;
  const auto start = std::chrono::steady_clock::now();
  const double cpu0 = ProcessCpuSeconds();
  double elapsed = 0;
  do {
    const Bytes& probe = d.genuine[i++ % d.genuine.size()];
    if (probe.empty()) continue;
    BareSearch(probe, VLID_DEFAULT_THRESHOLD);
    done += size;
    elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  } while (elapsed < seconds);
  return Rates{double(done) / elapsed, double(done) / (ProcessCpuSeconds() - cpu0)};
}

void BM_Scaling(benchmark::State& state) {
  const unsigned cpus = Cpus();
  Rates one, all;
  for (auto _ : state) {
    OnOneCpu([&] { one = Rate(10.0); });
    all = Rate(10.0);
  }
  state.counters["set_size"] = double(SetSize());
  state.counters["cpus"] = cpus;
  state.counters["one_cpu_per_s"] = one.perSecond;
  state.counters["all_cpus_per_s"] = all.perSecond;
  state.counters["all_cpus_per_s_per_core"] = all.perSecond / cpus;
  state.counters["share_of_cpus_x_one"] = all.perSecond / (cpus * one.perSecond);
  // Comparisons per CPU-second: what one core does when it runs, whatever else loads the machine.
  state.counters["one_cpu_per_cpu_s"] = one.perCpuSecond;
  state.counters["all_cpus_per_cpu_s"] = all.perCpuSecond;
}

// The engine's Identify (arg 1) or the bare call (arg 0): the same probe, the same
// templates, level 1 in 100,000.
vl::ComPtr<IVLFPIdentificatore>& EngineSet() {
  static vl::Module module;
  static vl::ComPtr<IVLFPEngine> engine;
  static vl::ComPtr<IVLFPIdentificatore> id;
  if (id) return id;
  if (FAILED(vl::LoadModule(VL_MATCHER_MODULE, module))) {
    std::fprintf(stderr, "cannot load %s: %s\n", VL_MATCHER_MODULE, vl::ModuleLoadError().c_str());
    std::exit(1);
  }
  auto get = reinterpret_cast<HRESULT (*)(REFCLSID, REFIID, void**)>(module.Proc("DllGetClassObject"));
  vl::ComPtr<IClassFactory> factory;
  if (!get || FAILED(get(CLSID_vlmatcher, IID_IClassFactory, reinterpret_cast<void**>(factory.ReleaseAndGetAddressOf()))) ||
      FAILED(factory->CreateInstance(nullptr, IID_IVLFPEngine, reinterpret_cast<void**>(engine.ReleaseAndGetAddressOf()))) ||
      FAILED(engine->CreateIdentificatore(id.ReleaseAndGetAddressOf())) || FAILED(id->Init())) {
    std::fprintf(stderr, "no identificatore\n");
    std::exit(1);
  }
  id->SetSecurityLevel(100000);
  const auto& d = Prints();
  for (int f = 0; f < g_fingers; ++f) {
    Bytes t = d.templates[size_t(f % g_distinct)];
    if (t.empty()) continue;
    VL_BIO_SAMPLE s{};
    s.Header = BI_DATAOBJECT_INFO{3, VL_BIO_TYPE_FINGERPRINT, GUID{}, VL_BIO_FORMAT_OWNER, VL_BIO_SAMPLE_VERSION};
    s.SampleType = VL_SAMPLE_TYPE_REG;
    s.Data.cbData = DWORD(t.size());
    s.Data.pbData = t.data();
    VL_BIO_CANDIDATE who{GuidOf(f), 3};
    id->AddSample(&s, &who);
  }
  return id;
}

void BM_Identify(benchmark::State& state) {
  const auto& d = Prints();
  const bool engine = state.range(0) == 1;
  if (engine) EngineSet();
  BareSet();
  Bytes probe = d.genuine[0];
  VL_BIO_SAMPLE s{};
  s.Header = BI_DATAOBJECT_INFO{3, VL_BIO_TYPE_FINGERPRINT, GUID{}, VL_BIO_FORMAT_OWNER, VL_BIO_SAMPLE_VERSION};
  s.SampleType = VL_SAMPLE_TYPE_ALL_PURPOSE;
  s.Data.cbData = DWORD(probe.size());
  s.Data.pbData = probe.data();
  VL_BIO_SAMPLE* probes[1] = {&s};
  size_t found = 0;
  for (auto _ : state) {
    if (engine) {
      vl::ComPtr<IEnumUnknown> e;
      EngineSet()->Identify(1, probes, e.ReleaseAndGetAddressOf());
      benchmark::DoNotOptimize(e.Get());
    } else {
      found = BareSearch(probe, 0x7FFFFFFF / 100000);
    }
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(SetSize()));
  state.SetLabel(engine ? "engine Identify" : "bare library call");
  if (!engine) state.counters["candidates"] = double(found);
}

// False-negative (the mate not the first candidate) and false-positive (any candidate for a
// finger not enrolled) identification rates; each probe searched once at the widest
// threshold, the levels applied to the FARs of its answers.
void BM_ErrorRates(benchmark::State& state) {
  const auto& d = Prints();
  const int levels[] = {1000, 10000, 100000};
  int fn[3] = {}, fp[3] = {}, genuine = 0, impostors = 0;
  for (auto _ : state) {
    for (size_t g = 0; g < d.genuine.size(); ++g) {
      ++genuine;  // a probe without features is a miss
      std::vector<VLID_CANDIDATE> c;
      if (!d.genuine[g].empty()) BareSearch(d.genuine[g], 0x7FFFFFFF, &c);
      for (int l = 0; l < 3; ++l) {
        const int32_t threshold = 0x7FFFFFFF / levels[l];
        int mate = -1;
        if (!c.empty() && c[0].far_ <= threshold) std::memcpy(&mate, c[0].identity.user, sizeof mate);
        if (mate < 0 || mate % g_distinct != int(g)) ++fn[l];
      }
    }
    for (const Bytes& p : d.impostors) {
      if (p.empty()) continue;
      ++impostors;
      std::vector<VLID_CANDIDATE> c;
      BareSearch(p, 0x7FFFFFFF, &c);
      for (int l = 0; l < 3; ++l)
        if (!c.empty() && c[0].far_ <= 0x7FFFFFFF / levels[l]) ++fp[l];
    }
  }
  state.counters["set_size"] = double(SetSize());
  state.counters["distinct_fingers"] = g_distinct;
  state.counters["genuine_probes"] = genuine;
  state.counters["impostor_probes"] = impostors;
  state.counters["fallback_templates"] = d.fallbacks;
  state.counters["generation_s"] = d.seconds;
  for (int l = 0; l < 3; ++l) {
    const std::string n = std::to_string(levels[l]);
    state.counters["fnir_" + n] = double(fn[l]) / std::max(1, genuine);
    state.counters["fpir_" + n] = double(fp[l]) / std::max(1, impostors);
  }
}

}  // namespace

BENCHMARK(BM_Identify)->Arg(0)->Arg(1)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(5.0);
BENCHMARK(BM_Scaling)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_ErrorRates)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

int main(int argc, char** argv) {
  std::vector<char*> rest{argv[0]};
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--fingers" && i + 1 < argc)
      g_fingers = std::atoi(argv[++i]);
    else if (a == "--distinct" && i + 1 < argc)
      g_distinct = std::atoi(argv[++i]);
    else if (a == "--genuine" && i + 1 < argc)
      g_genuine = std::atoi(argv[++i]);
    else if (a == "--impostors" && i + 1 < argc)
      g_impostors = std::atoi(argv[++i]);
    else
      rest.push_back(argv[i]);
  }
  g_distinct = std::max(1, std::min(g_distinct, g_fingers));
  g_genuine = std::min(g_genuine, g_distinct);
  // A private root, and the build's library folder for the stand-ins.
  vlbench::BenchRoot root("bench_identify");
  if (!root.Ok()) return 1;
  setenv("VL_MODULE_DIR", VL_LIBRARY_DIR, 1);
  int n = int(rest.size());
  benchmark::Initialize(&n, rest.data());
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  EngineSet().Reset();
  return 0;
}

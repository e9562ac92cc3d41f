// The fingerprint engine through its interfaces (libvlmatcher.so loaded by path, the real
// extraction and matching stand-ins from the build's library folder):
//
//   Accuracy: generated fingers enrolled from 3 impressions (purpose 1) and verified with
//   5 others (purpose 2) through MatchEx, every verification impression also against
//   every other finger's template. FNMR and FMR at SetSecurityLevel N = 1000, 10000,
//   100000 and the EER, for a standard set (goal: FMR <= 2/N; FNMR <= 5 % at 10^4 and
//   8 % at 10^5) and a hard set (reported). Genuine comparisons run at each N; impostor
//   comparisons run once at N = 1000 and are counted at the stricter levels from their
//   score (a match at "1 in N" is a score of at least 12 log10 N). FNMR counts a finger
//   that did not enrol and an impression without features as non-matches; FNMR_compared
//   is over the pairs that could be compared.
//
//   Latency: a ten-template MatchEx through the pool against the same inputs given to
//   MC_identifyFeatures on the caller's thread, and a bare wake-and-answer round trip
//   from the caller to a thread on the CPU of the pool's first thread. Goal: the
//   pool adds at most twice the bare round trip. Medians of interleaved samples.
//
//   Identification of a named user as the host does it for each call: extraction, a
//   matcher object created, MatchEx against the user's template, the matcher released;
//   against extraction + MatchEx on a matcher kept from before. Goal: at most 1.2x.
//   Medians of interleaved samples.
//
//   Concurrency: verifications per second of eight concurrent callers against one caller
//   through one matcher, beside the same ratio for direct calls on contexts of their own
//   (the machine's own scaling in the same run). Goal: at least 0.9 x min(8, CPUs).
//
//   bench_vlmatcher [--fingers N] [--hard-fingers N] [google benchmark flags]
#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "benchroot.h"
#include "fpsynth/fpsynth.h"
#include "vlinterfaces/fpengine.h"
#include "vlmatchx/vlmatchx.h"
#include "vlplatform/alloc.h"
#include "vlplatform/comptr.h"
#include "vlplatform/module.h"

namespace {

using Clock = std::chrono::steady_clock;
using Bytes = std::vector<uint8_t>;

// Seeds apart from those the matcher's calibration used (fingers 5000..5149, impressions
// 1..3).
constexpr uint64_t kStandardFirstFinger = 30000, kHardFirstFinger = 40000, kFirstImpression = 11;
constexpr int kEnrolImpressions = 3, kVerifyImpressions = 5;
constexpr LONG kLevels[] = {1000, 10000, 100000};

int g_fingers = 500, g_hardFingers = 100;

unsigned Cpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  return sched_getaffinity(0, sizeof set, &set) == 0 ? unsigned(CPU_COUNT(&set)) : 1;
}
int FirstCpu() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0)
    for (int c = 0; c < CPU_SETSIZE; ++c)
      if (CPU_ISSET(c, &set)) return c;
  return 0;
}
void PinSelf(int cpu) {
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpu, &set);
  pthread_setaffinity_np(pthread_self(), sizeof set, &set);
}
double LoadAverage() {
  double l[1] = {0};
  return getloadavg(l, 1) == 1 ? l[0] : -1;
}

// ---- The engine ----------------------------------------------------------------------

vl::ComPtr<IVLFPEngine>& Engine() {
  static vl::Module module;
  static vl::ComPtr<IVLFPEngine> engine;
  if (!engine) {
    if (FAILED(vl::LoadModule(VL_MATCHER_MODULE, module))) {
      std::fprintf(stderr, "cannot load %s: %s\n", VL_MATCHER_MODULE, vl::ModuleLoadError().c_str());
      std::exit(1);
    }
    auto get = reinterpret_cast<HRESULT (*)(REFCLSID, REFIID, void**)>(module.Proc("DllGetClassObject"));
    vl::ComPtr<IClassFactory> factory;
    if (!get || FAILED(get(CLSID_vlmatcher, IID_IClassFactory, reinterpret_cast<void**>(factory.ReleaseAndGetAddressOf()))) ||
        FAILED(factory->CreateInstance(nullptr, IID_IVLFPEngine, reinterpret_cast<void**>(engine.ReleaseAndGetAddressOf())))) {
      std::fprintf(stderr, "no engine object\n");
      std::exit(1);
    }
  }
  return engine;
}

// A sample holding its own bytes (heap memory; the engine only reads inputs).
struct Sample {
  Bytes bytes;
  VL_BIO_SAMPLE s{};
  Sample() = default;
  Sample(Bytes b, int32_t type) : bytes(std::move(b)) {
    s.Header = BI_DATAOBJECT_INFO{3, VL_BIO_TYPE_FINGERPRINT, GUID{}, VL_BIO_FORMAT_OWNER, VL_BIO_SAMPLE_VERSION};
    s.SampleType = type;
    Point();
  }
  Sample(const Sample& o) : bytes(o.bytes), s(o.s) { Point(); }
  Sample& operator=(const Sample& o) {
    bytes = o.bytes, s = o.s;
    Point();
    return *this;
  }
  void Point() {
    s.Data.cbData = DWORD(bytes.size());
    s.Data.pbData = bytes.empty() ? nullptr : bytes.data();
  }
  bool Empty() const { return bytes.empty(); }
};

Bytes TakeOut(VL_BIO_SAMPLE& out) {
  Bytes b;
  if (out.Data.pbData) b.assign(out.Data.pbData, out.Data.pbData + out.Data.cbData);
  CoTaskMemFree(out.Data.pbData);
  out.Data = CRYPTOAPI_BLOB{0, nullptr};
  return b;
}

// Features of one impression through the engine's extractor; empty when none came.
Sample Extract(IVLFPExtractor* x, uint64_t finger, uint64_t impression, fpsynth::Preset preset, LONG purpose) {
  fpsynth::ReaderWords words;
  Sample image(fpsynth::MakeRawImage(finger, impression, preset, 256, 360, words), VL_SAMPLE_TYPE_IMAGE);
  VLExtractQuality q{};
  VL_BIO_SAMPLE out{};
  if (FAILED(x->Extract(&image.s, purpose, &q, &out)) || q.FeaturesCreated != 1) return Sample();
  return Sample(TakeOut(out), VL_SAMPLE_TYPE_ALL_PURPOSE);
}

struct Finger {
  Sample tmpl;                  // empty: failed to enrol
  std::vector<Sample> probes;   // empty entries: no features
};

// Fingers enrolled and their verification features, on every CPU.
std::vector<Finger> MakeFingers(uint64_t firstFinger, int count, fpsynth::Preset preset) {
  std::vector<Finger> out(static_cast<size_t>(count));
  std::atomic<int> next{0};
  std::vector<std::thread> pool;
  for (unsigned t = 0; t < Cpus(); ++t)
    pool.emplace_back([&] {
      vl::ComPtr<IVLFPExtractor> x;
      vl::ComPtr<IVLFPEnroller> e;
      Engine()->CreateExtractor(x.ReleaseAndGetAddressOf());
      Engine()->CreateEnroller(e.ReleaseAndGetAddressOf());
      for (int f; (f = next++) < count;) {
        const uint64_t seed = firstFinger + uint64_t(f);
        Finger& finger = out[size_t(f)];
        e->StartEnrollment();
        HRESULT last = S_FALSE;
        for (int i = 0; i < kEnrolImpressions; ++i) {
          Sample s = Extract(x.Get(), seed, kFirstImpression + uint64_t(i), preset, VL_EXTRACT_PURPOSE_ENROLL);
          if (!s.Empty()) last = e->AddToEnrollment(&s.s);
        }
        VL_BIO_SAMPLE t{};
        if (last == S_OK && e->GetEnrollmentSample(&t) == S_OK) finger.tmpl = Sample(TakeOut(t), VL_SAMPLE_TYPE_REG);
        e->FinishEnrollment();
        for (int i = 0; i < kVerifyImpressions; ++i)
          finger.probes.push_back(Extract(x.Get(), seed, kFirstImpression + uint64_t(kEnrolImpressions + i), preset,
                                          VL_EXTRACT_PURPOSE_VERIFY));
      }
    });
  for (auto& t : pool) t.join();
  return out;
}

LONG ScoreThreshold(LONG n) { return LONG(std::lround(12.0 * std::log10(double(n)))); }

struct Accuracy {
  int fingers = 0, enrolFailures = 0, probeFailures = 0;
  int64_t genuine = 0, impostor = 0;
  int64_t falseNonMatch[3] = {}, falseMatch[3] = {};
  int64_t compared = 0, comparedNonMatch[3] = {};  // genuine pairs with a template and features
  int64_t flagScoreDisagreements = 0;  // genuine: matched flag at N against score >= 12 log10 N
  double eer = 0;
  double seconds = 0;
};

Accuracy Measure(const std::vector<Finger>& fingers) {
  const auto start = Clock::now();
  Accuracy a;
  a.fingers = int(fingers.size());
  vl::ComPtr<IVLFPMatcher> m;
  Engine()->CreateMatcher(m.ReleaseAndGetAddressOf());
  std::vector<int> genuineScores, impostorScores;  // -1: no comparison possible (counts as non-match)

  for (const Finger& f : fingers) {
    if (f.tmpl.Empty()) ++a.enrolFailures;
    for (const Sample& p : f.probes)
      if (p.Empty()) ++a.probeFailures;
  }
  // Genuine: at each level, the matched flag.
  for (size_t li = 0; li < 3; ++li) {
    m->SetSecurityLevel(kLevels[li]);
    for (const Finger& f : fingers)
      for (const Sample& p : f.probes) {
        LONG score = -1, index = -1, matched = 0;
        if (!f.tmpl.Empty() && !p.Empty()) {
          VL_BIO_SAMPLE* t[1] = {const_cast<VL_BIO_SAMPLE*>(&f.tmpl.s)};
          m->MatchEx(1, 1, t, const_cast<VL_BIO_SAMPLE*>(&p.s), &score, &index, &matched);
          if ((matched == 1) != (score >= ScoreThreshold(kLevels[li]))) ++a.flagScoreDisagreements;
          if (li == 0) ++a.compared;
          if (matched != 1) ++a.comparedNonMatch[li];
        }
        if (matched != 1) ++a.falseNonMatch[li];
        if (li == 0) genuineScores.push_back(f.tmpl.Empty() || p.Empty() ? -1 : int(score));
      }
  }
  a.genuine = int64_t(genuineScores.size());

  // Impostor: every probe against every other finger's template, once, at the loosest level.
  m->SetSecurityLevel(kLevels[0]);
  std::mutex lock;
  std::atomic<size_t> next{0};
  std::vector<std::thread> pool;
  for (unsigned t = 0; t < Cpus(); ++t)
    pool.emplace_back([&] {
      std::vector<int> scores;
      int64_t flagged = 0;
      for (size_t f; (f = next++) < fingers.size();)
        for (const Sample& p : fingers[f].probes) {
          if (p.Empty()) continue;
          for (size_t g = 0; g < fingers.size(); ++g) {
            if (g == f || fingers[g].tmpl.Empty()) continue;
            VL_BIO_SAMPLE* tp[1] = {const_cast<VL_BIO_SAMPLE*>(&fingers[g].tmpl.s)};
            LONG score = 0, index = -1, matched = 0;
            m->MatchEx(1, 1, tp, const_cast<VL_BIO_SAMPLE*>(&p.s), &score, &index, &matched);
            scores.push_back(int(score));
            if (matched == 1) ++flagged;
          }
        }
      std::lock_guard<std::mutex> l(lock);
      impostorScores.insert(impostorScores.end(), scores.begin(), scores.end());
      a.falseMatch[0] += flagged;
    });
  for (auto& t : pool) t.join();
  a.impostor = int64_t(impostorScores.size());
  for (size_t li = 1; li < 3; ++li)
    a.falseMatch[li] = std::count_if(impostorScores.begin(), impostorScores.end(),
                                     [&](int s) { return s >= ScoreThreshold(kLevels[li]); });

  // EER over the score threshold.
  int top = 0;
  for (int s : genuineScores) top = std::max(top, s);
  for (int s : impostorScores) top = std::max(top, s);
  std::vector<int64_t> gAt(size_t(top) + 2, 0), iAt(size_t(top) + 2, 0);
  for (int s : genuineScores)
    if (s >= 0) ++gAt[size_t(s)];
  for (int s : impostorScores) ++iAt[size_t(s)];
  double best = 2;
  int64_t gBelow = std::count(genuineScores.begin(), genuineScores.end(), -1), iAtOrAbove = a.impostor;
  for (int t = 0; t <= top + 1; ++t) {
    const double fnmr = double(gBelow) / double(std::max<int64_t>(1, a.genuine));
    const double fmr = double(iAtOrAbove) / double(std::max<int64_t>(1, a.impostor));
    if (std::fabs(fnmr - fmr) < best) best = std::fabs(fnmr - fmr), a.eer = (fnmr + fmr) / 2;
    gBelow += gAt[size_t(t)];
    iAtOrAbove -= iAt[size_t(t)];
  }
  a.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  return a;
}

void Report(benchmark::State& state, const Accuracy& a, bool goals) {
  state.counters["fingers"] = a.fingers;
  state.counters["enrol_failures"] = a.enrolFailures;
  state.counters["probe_failures"] = a.probeFailures;
  state.counters["genuine"] = double(a.genuine);
  state.counters["impostor"] = double(a.impostor);
  const char* names[] = {"1k", "10k", "100k"};
  bool ok = true;
  for (size_t li = 0; li < 3; ++li) {
    const double fnmr = double(a.falseNonMatch[li]) / double(std::max<int64_t>(1, a.genuine));
    const double fmr = double(a.falseMatch[li]) / double(std::max<int64_t>(1, a.impostor));
    state.counters[std::string("FNMR_") + names[li] + "_pct"] = 100 * fnmr;
    state.counters[std::string("FNMR_compared_") + names[li] + "_pct"] =
        100 * double(a.comparedNonMatch[li]) / double(std::max<int64_t>(1, a.compared));
    state.counters[std::string("FMR_") + names[li] + "_pct"] = 100 * fmr;
    state.counters[std::string("false_matches_") + names[li]] = double(a.falseMatch[li]);
    if (fmr > 2.0 / double(kLevels[li])) ok = false;
    if (li == 1 && fnmr > 0.05) ok = false;
    if (li == 2 && fnmr > 0.08) ok = false;
  }
  state.counters["EER_pct"] = 100 * a.eer;
  state.counters["flag_score_disagreements"] = double(a.flagScoreDisagreements);
  state.counters["seconds"] = a.seconds;
  if (goals) state.counters["goals_met"] = ok ? 1 : 0;
}

// Arg 0: the standard set (goals); 1: the hard set (reported).
void BM_Accuracy(benchmark::State& state) {
  const bool hard = state.range(0) == 1;
  Accuracy a;
  for (auto _ : state) {
    const auto fingers = hard ? MakeFingers(kHardFirstFinger, g_hardFingers, fpsynth::Preset::Hard)
                              : MakeFingers(kStandardFirstFinger, g_fingers, fpsynth::Preset::Standard);
    a = Measure(fingers);
  }
  Report(state, a, !hard);
  state.SetLabel(hard ? "fingers 40000.., impressions 11..18, hard" : "fingers 30000.., impressions 11..18, standard");
}

// ---- Latency and concurrency ----------------------------------------------------------

struct Direct {
  using Identify = decltype(&::MC_identifyFeatures);
  Identify identify = nullptr;
  MC_CONTEXT context = nullptr;
  Direct() {
    // The library the engine bound: the same file, so the same copy.
    const std::string path = std::string(VL_LIBRARY_DIR) + "/libvlmatchx.so";
    void* h = dlopen(path.c_str(), RTLD_NOW);
    if (!h) std::exit(1);
    reinterpret_cast<decltype(&::MC_init)>(dlsym(h, "MC_init"))();
    reinterpret_cast<decltype(&::MC_createContext)>(dlsym(h, "MC_createContext"))(&context);
    identify = reinterpret_cast<Identify>(dlsym(h, "MC_identifyFeatures"));
  }
};

// Ten templates of ten fingers and a feature set of an eleventh.
struct Request {
  std::vector<Finger> fingers;
  Sample probe;
  std::vector<VL_BIO_SAMPLE*> templates;
  std::vector<uint32_t> sizes;
  std::vector<const uint8_t*> data;
};

Request& TenTemplates() {
  static Request r = [] {
    Request q;
    q.fingers = MakeFingers(50000, 11, fpsynth::Preset::Standard);
    for (int i = 0; i < 10; ++i) {
      Sample& t = q.fingers[size_t(i)].tmpl;
      q.templates.push_back(&t.s);
      q.sizes.push_back(t.s.Data.cbData);
      q.data.push_back(t.s.Data.pbData);
    }
    q.probe = q.fingers[10].probes[0];
    return q;
  }();
  return r;
}

double PoolCall(IVLFPMatcher* m, Request& r) {
  LONG score, index, matched;
  const auto t0 = Clock::now();
  m->MatchEx(1, 10, r.templates.data(), &r.probe.s, &score, &index, &matched);
  return std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
}

double DirectCall(Direct& d, Request& r) {
  double fap;
  int32_t index, matched;
  const auto t0 = Clock::now();
  d.identify(d.context, 1, 1, 10, r.sizes.data(), r.data.data(), r.probe.s.Data.cbData, r.probe.s.Data.pbData, &fap,
             &index, &matched);
  return std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
}

// A thread on another CPU that answers each ping: the bare wake-and-answer.
class Responder {
 public:
  explicit Responder(int cpu) : thread_([this, cpu] {
      PinSelf(cpu);
      for (;;) {
        flag_.wait(0);
        if (flag_.load() == 3) return;
        flag_.store(2);
        flag_.notify_one();
        flag_.wait(2);
        if (flag_.load() == 3) return;
      }
    }) {}
  ~Responder() {
    flag_.store(3);
    flag_.notify_all();
    thread_.join();
  }
  // The round trip as the pinging thread sees it.
  double Ping() {
    const auto t0 = Clock::now();
    flag_.store(1);
    flag_.notify_one();
    while (flag_.load() != 2) flag_.wait(1);
    const auto t1 = Clock::now();
    flag_.store(0);
    flag_.notify_one();
    return std::chrono::duration<double, std::micro>(t1 - t0).count();
  }

 private:
  std::atomic<int> flag_{0};
  std::thread thread_;
};

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

void BM_PoolOverhead(benchmark::State& state) {
  Request& r = TenTemplates();
  Direct d;
  vl::ComPtr<IVLFPMatcher> m;
  Engine()->CreateMatcher(m.ReleaseAndGetAddressOf());
  // The caller stays unpinned, as a service thread is; the bare round trip goes from it to
  // a thread pinned to the CPU of the pool's first thread, the one a request wakes when
  // all are idle. count 10 is the request asked for; count 0 leaves only the probe's
  // preparation, so the pool's own cost stands out of the comparison time, which varies
  // with the other load on the machine.
  const int count = int(state.range(0));
  std::vector<double> pool, direct, bare;
  {
    Responder responder(FirstCpu());
    for (auto _ : state) {
      for (int i = 0; i < (count ? 1500 : 5000); ++i) {
        {
          LONG score, index, matched;
          const auto t0 = Clock::now();
          m->MatchEx(1, count, r.templates.data(), &r.probe.s, &score, &index, &matched);
          pool.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
        }
        {
          double fap;
          int32_t index, matched;
          const auto t0 = Clock::now();
          d.identify(d.context, 1, 1, count, r.sizes.data(), r.data.data(), r.probe.s.Data.cbData,
                     r.probe.s.Data.pbData, &fap, &index, &matched);
          direct.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
        }
        bare.push_back(responder.Ping());
      }
    }
  }
  const double p = Median(pool), dd = Median(direct), b = Median(bare);
  state.counters["pool_us"] = p;
  state.counters["direct_us"] = dd;
  state.counters["pool_added_us"] = p - dd;
  state.counters["bare_round_trip_us"] = b;
  state.counters["added_over_round_trip"] = (p - dd) / b;
  state.counters["goal_met"] = (p - dd) <= 2 * b ? 1 : 0;
  state.counters["load_average"] = LoadAverage();
  state.SetLabel(count ? "ten templates" : "no template: the pool's own cost");
}

// Ten-template verifications per second for `callers` threads over `seconds`.
template <class Call>
double Rate(unsigned callers, double seconds, Call call) {
  std::atomic<bool> stop{false};
  std::atomic<int64_t> total{0};
  std::vector<std::thread> pool;
  const auto start = Clock::now();
  for (unsigned t = 0; t < callers; ++t)
    pool.emplace_back([&, t] {
      auto state = call.Begin();
      int64_t n = 0;
      while (!stop.load(std::memory_order_relaxed)) call.Run(state), ++n;
      total += n;
    });
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  stop = true;
  for (auto& t : pool) t.join();
  return double(total.load()) / std::chrono::duration<double>(Clock::now() - start).count();
}

struct ThroughPool {
  IVLFPMatcher* m;
  Request* r;
  int Begin() { return 0; }
  void Run(int) { PoolCall(m, *r); }
};
struct ThroughDirect {
  Request* r;
  std::shared_ptr<Direct> Begin() { return std::make_shared<Direct>(); }
  void Run(const std::shared_ptr<Direct>& d) { DirectCall(*d, *r); }
};

void BM_EightVerifiers(benchmark::State& state) {
  Request& r = TenTemplates();
  vl::ComPtr<IVLFPMatcher> m;
  Engine()->CreateMatcher(m.ReleaseAndGetAddressOf());
  const unsigned share = std::min(8u, Cpus());
  double one = 0, eight = 0, directOne = 0, directEight = 0;
  for (auto _ : state) {
    one = Rate(1, 3.0, ThroughPool{m.Get(), &r});
    eight = Rate(8, 3.0, ThroughPool{m.Get(), &r});
    directOne = Rate(1, 3.0, ThroughDirect{&r});
    directEight = Rate(8, 3.0, ThroughDirect{&r});
  }
  state.counters["cpus"] = Cpus();
  state.counters["one_verifier_per_s"] = one;
  state.counters["eight_verifiers_per_s"] = eight;
  state.counters["share_of_min8cpus_x_one"] = eight / (share * one);
  state.counters["direct_share_of_min8cpus_x_one"] = directEight / (share * directOne);
  state.counters["goal_met"] = eight >= 0.9 * share * one ? 1 : 0;
  state.counters["load_average"] = LoadAverage();
}

void BM_IdentifyUser(benchmark::State& state) {
  Request& r = TenTemplates();
  vl::ComPtr<IVLFPExtractor> x;
  Engine()->CreateExtractor(x.ReleaseAndGetAddressOf());
  vl::ComPtr<IVLFPMatcher> kept;
  Engine()->CreateMatcher(kept.ReleaseAndGetAddressOf());
  fpsynth::ReaderWords words;
  Sample image(fpsynth::MakeRawImage(50000, kFirstImpression + kEnrolImpressions, fpsynth::Preset::Standard,
                                     256, 360, words),
               VL_SAMPLE_TYPE_IMAGE);
  auto verify = [&](IVLFPMatcher* m) {
    VLExtractQuality q{};
    VL_BIO_SAMPLE out{};
    if (FAILED(x->Extract(&image.s, VL_EXTRACT_PURPOSE_VERIFY, &q, &out))) return false;
    Sample features(TakeOut(out), VL_SAMPLE_TYPE_ALL_PURPOSE);
    LONG score, index, matched;
    return SUCCEEDED(m->MatchEx(1, 1, r.templates.data(), &features.s, &score, &index, &matched));
  };
  std::vector<double> perCall, alone;
  bool ok = true;
  for (auto _ : state) {
    for (int i = 0; i < 40; ++i) {
      auto t0 = Clock::now();
      {
        vl::ComPtr<IVLFPMatcher> m;
        ok = ok && SUCCEEDED(Engine()->CreateMatcher(m.ReleaseAndGetAddressOf())) && verify(m.Get());
      }
      perCall.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
      t0 = Clock::now();
      ok = ok && verify(kept.Get());
      alone.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    }
  }
  if (!ok) return state.SkipWithError("a verification failed");
  const double a = Median(perCall), b = Median(alone);
  state.counters["identify_user_ms"] = a;
  state.counters["extract_matchex_ms"] = b;
  state.counters["ratio"] = a / b;
  state.counters["goal_met"] = a <= 1.2 * b ? 1 : 0;
  state.counters["load_average"] = LoadAverage();
}

}  // namespace

BENCHMARK(BM_IdentifyUser)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_PoolOverhead)->Arg(10)->Arg(0)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_EightVerifiers)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_Accuracy)->Arg(0)->Arg(1)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

int main(int argc, char** argv) {
  std::vector<char*> rest{argv[0]};
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--fingers" && i + 1 < argc)
      g_fingers = std::atoi(argv[++i]);
    else if (a == "--hard-fingers" && i + 1 < argc)
      g_hardFingers = std::atoi(argv[++i]);
    else
      rest.push_back(argv[i]);
  }
  // A private root, and the build's library folder for the stand-ins.
  vlbench::BenchRoot root("bench_vlmatcher");
  if (!root.Ok()) return 1;
  setenv("VL_MODULE_DIR", VL_LIBRARY_DIR, 1);
  int n = int(rest.size());
  benchmark::Initialize(&n, rest.data());
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  Engine().Reset();
  return 0;
}

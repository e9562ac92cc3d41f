// Accuracy and cost of extraction and matching on views of the real prints in the shared
// data and on generated sets, through the libraries' C calls (mode 2 features,
// MC_verifyFeaturesEx).
//
// Sets: "real" is every print of the shared data with 8 views each (fpsynth/views.h: the
// whole print lightly changed, then windows of about half to two thirds of it, shifted,
// turned up to 25 degrees, bent, with pressure, moisture and tone changes); "standard"
// and "hard" are 20 generated fingers x 8 impressions; "standard-large" 150 x 8 gives the
// pair counts for the lower false-match rates.
//
// Pair protocol: genuine pairs are all pairs of impressions of one finger (i < j);
// impostor pairs are the first impression of each finger against the first impression of
// every other finger (a < b). A print without features counts as a non-match in both.
// "real" also reports over every pair of views of different fingers (impostor_all), as
// its four fingers give six protocol impostor pairs only.
//
// Figures: failure to extract (share of images without features), EER, FNMR at FMR 1/1,000
// and 1/10,000 when the impostor pairs number at least 3x the inverse rate (else -1), and
// for each requested level L the measured FMR at FAP <= L against 1.5 L.
//
// Timing: BM_Extract and BM_Compare on the real views, per image and per comparison.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "fpcore/features.h"
#include "fpsynth/fpsynth.h"
#include "fpsynth/views.h"
#include "vlfeatx/vlfeatx.h"
#include "vlmatchx/vlmatchx.h"

namespace {

using Bytes = std::vector<uint8_t>;

const char* const kPrints[] = {"card0002_01", "card0003_05", "card0003_07", "card0005_07"};
constexpr int kViews = 8;

struct Set {
  std::string name;
  std::vector<std::vector<fpsynth::Image>> fingers;  // impressions per finger
};

Bytes Raw(const fpsynth::Image& im) {
  fpsynth::ReaderWords rw;
  rw.format.Width = uint32_t(im.width), rw.format.Height = uint32_t(im.height);
  return fpsynth::RawImage(im, rw);
}

Set RealSet() {
  Set s{"real", {}};
  for (const char* name : kPrints) {
    fpsynth::Image print;
    std::string error;
    if (!fpsynth::ReadPgm(std::string(VL_SHARED_DATA_DIR) + "/prints/" + name + ".pgm", &print, &error)) {
      std::fprintf(stderr, "%s\n", error.c_str());
      std::exit(1);
    }
    std::vector<fpsynth::Image> views;
    for (int k = 0; k < kViews; ++k)
      views.push_back(fpsynth::MakeView(print, fpsynth::RealisticView(print, uint64_t(name[4] * 100 + name[9] * 10 + name[10]), k)));
    s.fingers.push_back(std::move(views));
  }
  return s;
}

Set SyntheticSet(const char* name, fpsynth::Preset preset, uint64_t first, int fingers) {
  Set s{name, {}};
  for (int f = 0; f < fingers; ++f) {
    const fpsynth::Master m = fpsynth::MakeMaster(first + uint64_t(f));
    std::vector<fpsynth::Image> imps;
    for (int i = 0; i < kViews; ++i) {
      fpsynth::ImpressionOptions o;
      o.preset = preset;
      imps.push_back(fpsynth::MakeImpression(m, 1 + uint64_t(i), o).image);
    }
    s.fingers.push_back(std::move(imps));
  }
  return s;
}

struct Lib {
  Lib() {
    FX_init(), FX_createContext(&fx);
    MC_init(), MC_createContext(&mc);
  }
  ~Lib() {
    FX_closeContext(fx), FX_terminate();
    MC_closeContext(mc), MC_terminate();
  }
  Bytes Extract(const Bytes& raw) const {
    Bytes out(fpcore::kFeatureLength);
    int32_t iq, fq, ok = 0;
    FX_extractFeatures(fx, uint32_t(raw.size()), raw.data(), FX_MODE_VERIFY, uint32_t(out.size()), out.data(), &iq, &fq, &ok);
    if (ok != 1) out.clear();
    return out;
  }
  double Fap(const Bytes& a, const Bytes& b) const {
    if (a.empty() || b.empty()) return 1;
    double fap = 1;
    int32_t matched = 0;
    MC_verifyFeaturesEx(mc, uint32_t(a.size()), a.data(), uint32_t(b.size()), b.data(), 0, 0, 0, 0, &fap, &matched);
    return fap;
  }
  FX_CONTEXT fx = nullptr;
  MC_CONTEXT mc = nullptr;
};

double Score(double fap) { return -std::log10(std::max(fap, 1e-300)); }

// FNMR at the lowest threshold whose FMR is at most rate.
double FnmrAt(const std::vector<double>& gen, const std::vector<double>& imp, double rate) {
  std::vector<double> t = imp;
  std::sort(t.begin(), t.end(), std::greater<>());
  const size_t allowed = size_t(std::floor(rate * double(imp.size())));
  // Threshold strictly above the (allowed+1)-th highest impostor score.
  const double th = allowed < t.size() ? std::nextafter(t[allowed], 1e300) : -1e300;
  size_t miss = 0;
  for (double g : gen) miss += g < th;
  return gen.empty() ? 0 : double(miss) / double(gen.size());
}

double Eer(const std::vector<double>& gen, const std::vector<double>& imp) {
  std::vector<double> ts = gen;
  ts.insert(ts.end(), imp.begin(), imp.end());
  std::sort(ts.begin(), ts.end());
  ts.push_back(1e300);
  double best = 1, eer = 1;
  for (double th : ts) {
    size_t fn = 0, fm = 0;
    for (double g : gen) fn += g < th;
    for (double i : imp) fm += i >= th;
    const double a = double(fn) / double(gen.size()), b = double(fm) / double(imp.size());
    if (std::fabs(a - b) < best) best = std::fabs(a - b), eer = (a + b) / 2;
  }
  return eer;
}

void Report(const Set& s, benchmark::State& state) {
  Lib lib;
  std::vector<std::vector<Bytes>> feats;
  size_t images = 0, failed = 0;
  for (const auto& f : s.fingers) {
    std::vector<Bytes> row;
    for (const auto& im : f) {
      row.push_back(lib.Extract(Raw(im)));
      ++images, failed += row.back().empty();
    }
    feats.push_back(std::move(row));
  }
  std::vector<double> gen, imp, impAll;
  for (size_t f = 0; f < feats.size(); ++f)
    for (size_t i = 0; i < feats[f].size(); ++i)
      for (size_t j = i + 1; j < feats[f].size(); ++j) gen.push_back(Score(lib.Fap(feats[f][i], feats[f][j])));
  std::vector<double> fapImp;
  for (size_t a = 0; a < feats.size(); ++a)
    for (size_t b = a + 1; b < feats.size(); ++b) {
      const double fap = lib.Fap(feats[a][0], feats[b][0]);
      imp.push_back(Score(fap));
      fapImp.push_back(fap);
    }
  if (s.name == "real")
    for (size_t a = 0; a < feats.size(); ++a)
      for (size_t b = a + 1; b < feats.size(); ++b)
        for (const Bytes& x : feats[a])
          for (const Bytes& y : feats[b]) impAll.push_back(Score(lib.Fap(x, y)));
  auto supported = [&](double rate) { return double(imp.size()) * rate >= 3 ? FnmrAt(gen, imp, rate) : -1; };
  state.counters["fte"] = double(failed) / double(images);
  state.counters["eer"] = Eer(gen, imp);
  state.counters["fnmr_1e3"] = supported(1e-3);
  state.counters["fnmr_1e4"] = supported(1e-4);
  state.counters["genuine"] = double(gen.size());
  state.counters["impostor"] = double(imp.size());
  if (!impAll.empty()) {
    state.counters["eer_impostor_all"] = Eer(gen, impAll);
    state.counters["impostor_all"] = double(impAll.size());
  }
  // Requested level against the measured rate, where at least 3 matches are expected.
  for (double level : {1e-2, 1e-3}) {
    if (double(fapImp.size()) * level < 3) continue;
    size_t hits = 0;
    for (double f : fapImp) hits += f <= level;
    state.counters[level == 1e-2 ? "fmr_at_1e2" : "fmr_at_1e3"] = double(hits) / double(fapImp.size());
  }
  // Genuine matches at the engine's default level (1 in 100,000).
  size_t hits = 0;
  for (double g : gen) hits += g >= 5;
  state.counters["gmr_at_1e5"] = double(hits) / double(gen.size());
}

void BM_Accuracy(benchmark::State& state) {
  for (auto _ : state) {
    switch (state.range(0)) {
      case 0: Report(RealSet(), state); state.SetLabel("real"); break;
      case 1: Report(SyntheticSet("standard", fpsynth::Preset::Standard, 60000, 20), state); state.SetLabel("standard"); break;
      case 2: Report(SyntheticSet("hard", fpsynth::Preset::Hard, 70000, 20), state); state.SetLabel("hard"); break;
      default: Report(SyntheticSet("standard-large", fpsynth::Preset::Standard, 80000, 150), state); state.SetLabel("standard-large"); break;
    }
  }
}

const std::vector<Bytes>& RealRaws() {
  static const std::vector<Bytes> raws = [] {
    std::vector<Bytes> out;
    for (const auto& f : RealSet().fingers)
      for (const auto& im : f) out.push_back(Raw(im));
    return out;
  }();
  return raws;
}

void BM_Extract(benchmark::State& state) {
  const auto& raws = RealRaws();
  Lib lib;
  size_t i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(lib.Extract(raws[i++ % raws.size()]));
  state.SetLabel("real views, per image");
}

void BM_Compare(benchmark::State& state) {
  const auto& raws = RealRaws();
  Lib lib;
  std::vector<Bytes> feats;
  for (const Bytes& r : raws) {
    Bytes f = lib.Extract(r);
    if (!f.empty()) feats.push_back(std::move(f));
  }
  size_t i = 0, j = 1;
  for (auto _ : state) {
    benchmark::DoNotOptimize(lib.Fap(feats[i % feats.size()], feats[j % feats.size()]));
    if (++j % feats.size() == i % feats.size()) ++j;
    if (j > feats.size() * 4) j = 0, ++i;
  }
  state.SetLabel("real views, per comparison");
}

}  // namespace

BENCHMARK(BM_Accuracy)->DenseRange(0, 3)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_Extract)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Compare)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK_MAIN();

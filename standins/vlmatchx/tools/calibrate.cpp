// Fits the false-accept model of the matcher: impostor comparisons of generated prints,
// an empirical table over the body of their scores and an exponential tail beyond it.
// Writes the model as a header (fpcore's src/fapmodel.h) with the data set that made it,
// and prints the genuine and impostor figures of the same data set.
//
//   vlmatchx-calibrate [--fingers N] [--impressions K] [--first-finger S]
//                      [--first-impression S] [--tail SHARE] [--group-fingers G] [--out FILE]
//
// The probability must hold for a set of G fingers, not only for the data set as a whole:
// sets of G of its fingers are drawn at random (400 draws), and when the 95th percentile
// of their impostors' false-match rate at a level (1e-2 and 1e-3, where such a set
// expects at least 20 matches) is above the level, every probability is raised by the
// largest such ratio.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "fpcore/matching.h"
#include "prints.h"

namespace {

struct Options {
  int fingers = 120, impressions = 3;
  uint64_t firstFinger = 5000, firstImpression = 1;
  double tail = 0.05;  // share of impostor scores the exponential tail is fitted to
  int groupFingers = 0;  // 0: no groups
  std::string out;
};

bool Parse(int argc, char** argv, Options* o) {
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (i + 1 >= argc) return false;
    const char* v = argv[++i];
    if (a == "--fingers") o->fingers = std::atoi(v);
    else if (a == "--impressions") o->impressions = std::atoi(v);
    else if (a == "--first-finger") o->firstFinger = std::strtoull(v, nullptr, 10);
    else if (a == "--first-impression") o->firstImpression = std::strtoull(v, nullptr, 10);
    else if (a == "--tail") o->tail = std::atof(v);
    else if (a == "--group-fingers") o->groupFingers = std::atoi(v);
    else if (a == "--out") o->out = v;
    else return false;
  }
  return o->fingers >= 2 && o->impressions >= 1 && o->tail > 0 && o->tail < 0.5 && o->groupFingers >= 0;
}

struct Scores {
  std::vector<double> impostor, genuine;
  std::vector<float> pairs;  // every pair's score, [i * prints + j]; NaN where either has no features
};

Scores Compute(const std::vector<vlprints::Print>& prints) {
  std::vector<fpcore::Probe> probes;
  std::vector<int> index(prints.size(), -1);
  for (size_t i = 0; i < prints.size(); ++i) {
    fpcore::FeatureSet f;
    if (prints[i].features.empty() || !fpcore::Decode(prints[i].features.data(), prints[i].features.size(), &f)) continue;
    index[i] = int(probes.size());
    probes.emplace_back(fpcore::BuildStructure(fpcore::PointsOf(f)));
  }
  const unsigned threads = std::max(1u, std::thread::hardware_concurrency());
  std::vector<Scores> part(threads);
  const size_t np = prints.size();
  std::vector<float> matrix(np * np, std::nanf(""));
  std::atomic<size_t> next{0};
  std::vector<std::thread> pool;
  for (unsigned t = 0; t < threads; ++t)
    pool.emplace_back([&, t] {
      auto scratch = fpcore::MakeScratch();
      for (size_t i; (i = next++) < prints.size();) {
        if (index[i] < 0) continue;
        for (size_t j = i + 1; j < prints.size(); ++j) {
          if (index[j] < 0) continue;
          const double s = fpcore::Compare(probes[size_t(index[i])], probes[size_t(index[j])].structure(), *scratch).score;
          (prints[i].finger == prints[j].finger ? part[t].genuine : part[t].impostor).push_back(s);
          matrix[i * np + j] = matrix[j * np + i] = float(s);
        }
      }
    });
  for (std::thread& t : pool) t.join();
  Scores all;
  all.pairs = std::move(matrix);
  for (const Scores& p : part) {
    all.impostor.insert(all.impostor.end(), p.impostor.begin(), p.impostor.end());
    all.genuine.insert(all.genuine.end(), p.genuine.begin(), p.genuine.end());
  }
  std::sort(all.impostor.begin(), all.impostor.end());
  std::sort(all.genuine.begin(), all.genuine.end());
  return all;
}

// Share of sorted values at or above s.
double Survival(const std::vector<double>& sorted, double s) {
  return double(sorted.end() - std::lower_bound(sorted.begin(), sorted.end(), s)) / double(sorted.size());
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  if (!Parse(argc, argv, &o)) {
    std::fprintf(stderr,
                 "usage: vlmatchx-calibrate [--fingers N>=2] [--impressions K] [--first-finger S] "
                 "[--first-impression S] [--tail SHARE] [--group-fingers G] [--out FILE]\n");
    return 2;
  }
  const auto prints = vlprints::MakePrints(o.firstFinger, o.fingers, o.firstImpression, o.impressions);
  int extracted = 0;
  for (const auto& p : prints) extracted += !p.features.empty();
  const Scores s = Compute(prints);
  if (s.impostor.size() < 200) {
    std::fprintf(stderr, "too few impostor comparisons (%zu)\n", s.impostor.size());
    return 1;
  }
  // Body: the scores at these survival shares; tail: exponential beyond the last, its
  // scale the mean excess of the scores above it.
  // The body reaches as deep as the tail share allows, so that the rates an engine level
  // asks for (1e-2, 1e-3) are read off the table, not extrapolated.
  std::vector<double> shares;
  for (double share : {0.5, 0.3, 0.2, 0.1, 0.05, 0.02, 0.01, 0.005, 0.002, 0.001})
    if (share > o.tail) shares.push_back(share);
  shares.push_back(o.tail);
  const size_t n = s.impostor.size();
  std::vector<double> scores{0}, logs{0};
  for (double share : shares) {
    const double score = s.impostor[std::min(n - 1, size_t(std::ceil((1 - share) * double(n))))];
    const double surv = Survival(s.impostor, score);
    if (score <= scores.back() || surv <= 0 || std::log10(surv) >= logs.back()) continue;
    scores.push_back(score);
    logs.push_back(std::log10(surv));
  }
  const double u = scores.back();
  double excess = 0;
  size_t above = 0;
  for (double v : s.impostor)
    if (v > u) excess += v - u, ++above;
  const double scale = above ? excess / double(above) : 1.0;
  auto fap = [&](double score) {
    if (!(score > scores[0])) return 1.0;
    if (score >= u) return std::pow(10.0, logs.back() - (score - u) / (scale * std::log(10.0)));
    size_t i = 1;
    while (scores[i] <= score) ++i;
    const double t = (score - scores[i - 1]) / (scores[i] - scores[i - 1]);
    return std::pow(10.0, logs[i - 1] + t * (logs[i] - logs[i - 1]));
  };
  // The 95th percentile over random sets of G fingers of their false-match rate against
  // the level; every probability is raised by the largest (knots that would reach 1 are
  // dropped, so the model stays monotone).
  double margin = 1;
  if (o.groupFingers >= 2 && o.groupFingers < o.fingers) {
    std::mt19937_64 rng(o.firstFinger);
    std::vector<int> order(size_t(o.fingers));
    for (int f = 0; f < o.fingers; ++f) order[size_t(f)] = f;
    const size_t np = prints.size(), k = size_t(o.impressions);
    for (double level : {1e-2, 1e-3}) {
      double lo = 0, hi = 1000;  // the lowest score of probability at most the level
      for (int i = 0; i < 60; ++i) (fap((lo + hi) / 2) <= level ? hi : lo) = (lo + hi) / 2;
      std::vector<double> ratios;
      for (int draw = 0; draw < 400; ++draw) {
        std::shuffle(order.begin(), order.end(), rng);
        size_t fa = 0, pairs = 0;
        for (int a = 0; a < o.groupFingers; ++a)
          for (int b = a + 1; b < o.groupFingers; ++b)
            for (size_t i = 0; i < k; ++i)
              for (size_t j = 0; j < k; ++j) {
                const float v = s.pairs[(size_t(order[size_t(a)]) * k + i) * np + size_t(order[size_t(b)]) * k + j];
                if (std::isnan(v)) continue;
                ++pairs, fa += v >= hi;
              }
        if (double(pairs) * level < 20) break;
        ratios.push_back(double(fa) / (double(pairs) * level));
      }
      if (ratios.empty()) continue;
      std::sort(ratios.begin(), ratios.end());
      const double q = ratios[size_t(0.95 * double(ratios.size() - 1))];
      std::fprintf(stderr, "sets of %d fingers, level %.0e: false-match rate / level median %.2f, 95%% %.2f, max %.2f\n",
                   o.groupFingers, level, ratios[ratios.size() / 2], q, ratios.back());
      margin = std::max(margin, q);
    }
  }
  if (margin > 1) {
    std::vector<double> keptScores{0}, keptLogs{0};
    for (size_t k = 1; k < scores.size(); ++k)
      if (logs[k] + std::log10(margin) < 0) keptScores.push_back(scores[k]), keptLogs.push_back(logs[k] + std::log10(margin));
    scores = keptScores, logs = keptLogs;
  }

  std::string text;
  char line[512];
  text += "// False-accept model of the matcher, written by vlmatchx-calibrate; do not edit.\n";
  std::snprintf(line, sizeof line,
                "// Data set: fpsynth standard preset, 256 x 360 windows, fingers %llu..%llu, impressions %llu..%llu,\n"
                "// extraction mode 2; %zu impostor comparisons (%d of %zu prints extracted), tail share %.4f;\n"
                "// probabilities raised %.3f x for groups of %d fingers.\n",
                (unsigned long long)o.firstFinger, (unsigned long long)(o.firstFinger + uint64_t(o.fingers) - 1),
                (unsigned long long)o.firstImpression, (unsigned long long)(o.firstImpression + uint64_t(o.impressions) - 1),
                n, extracted, prints.size(), o.tail, margin, o.groupFingers);
  text += line;
  std::snprintf(line, sizeof line,
                "// Command: vlmatchx-calibrate --fingers %d --impressions %d --first-finger %llu --first-impression %llu --tail %g"
                " --group-fingers %d\n",
                o.fingers, o.impressions, (unsigned long long)o.firstFinger, (unsigned long long)o.firstImpression, o.tail,
                o.groupFingers);
  text += line;
  text += "// Holds for feature format version 1 and template format version 1.\n#pragma once\n\nnamespace fpcore::fapmodel {\n";
  auto list = [&](const char* name, const std::vector<double>& v) {
    text += std::string("constexpr double ") + name + "[] = {";
    for (size_t i = 0; i < v.size(); ++i) {
      std::snprintf(line, sizeof line, "%s%.6f", i ? ", " : "", v[i]);
      text += line;
    }
    text += "};\n";
  };
  list("kScores", scores);
  list("kLog10Survival", logs);
  std::snprintf(line, sizeof line, "constexpr double kTailScale = %.6f;\n}  // namespace fpcore::fapmodel\n", scale);
  text += line;
  if (!o.out.empty()) {
    FILE* f = std::fopen(o.out.c_str(), "w");
    if (!f || std::fputs(text.c_str(), f) < 0 || std::fclose(f) != 0) {
      std::fprintf(stderr, "cannot write %s\n", o.out.c_str());
      return 1;
    }
  } else {
    std::fputs(text.c_str(), stdout);
  }
  // Figures of this data set under the model as written (the library's table may differ
  // until it is rebuilt with the new header).
  auto quant = [](const std::vector<double>& v, double q) { return v.empty() ? 0.0 : v[size_t(q * double(v.size() - 1))]; };
  std::fprintf(stderr, "impostor: %zu, scores median %.2f, 99%% %.2f, max %.2f; tail from %.2f, scale %.3f\n", n,
               quant(s.impostor, 0.5), quant(s.impostor, 0.99), s.impostor.back(), u, scale);
  std::fprintf(stderr, "genuine: %zu, scores 5%% %.2f, median %.2f; FAP median %.3g, 95%% %.3g\n", s.genuine.size(),
               quant(s.genuine, 0.05), quant(s.genuine, 0.5), fap(quant(s.genuine, 0.5)), fap(quant(s.genuine, 0.05)));
  // Under the fitted model and under the model the library was built with (the same
  // once the header is checked in; on other seeds a check of the built-in one).
  for (int builtIn = 0; builtIn < 2; ++builtIn)
    for (double level : {1e-2, 1e-3, 1e-4, 1e-5, 1e-6}) {
      size_t fa = 0, fr = 0;
      for (double v : s.impostor) fa += (builtIn ? fpcore::FalseAcceptProbability(v) : fap(v)) <= level;
      for (double v : s.genuine) fr += (builtIn ? fpcore::FalseAcceptProbability(v) : fap(v)) > level;
      std::fprintf(stderr, "%s level %.0e: FAR %.5f (%zu), FRR %.4f (%zu)\n", builtIn ? "built-in" : "fitted", level,
                   double(fa) / double(n), fa, s.genuine.empty() ? 0.0 : double(fr) / double(s.genuine.size()), fr);
    }
  return 0;
}

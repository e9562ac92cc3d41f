// Prepared records: decoding into point sets, structures and probes built once.
#include <algorithm>

#include "fpcore/prepared.h"

#include "fpcore/features.h"
#include "fpcore/templates.h"
#include "matchtuning.h"

namespace fpcore {

bool DecodePointSets(const uint8_t* data, size_t size, std::vector<std::vector<Point>>* sets) {
  sets->clear();
  if (!data || size == 0) return false;
  if (LooksLikeTemplate(data, size)) {
    Template t;
    if (!DecodeTemplate(data, size, &t)) return false;
    *sets = PointSetsOf(t);
    return true;
  }
  FeatureSet f;
  if (!Decode(data, size, &f)) return false;
  sets->push_back(PointsOf(f));
  return true;
}

bool PrepareCandidate(const uint8_t* data, size_t size, PreparedCandidate* out) {
  std::vector<std::vector<Point>> sets;
  if (!DecodePointSets(data, size, &sets)) return false;
  out->structures.clear();
  out->structures.reserve(sets.size());
  for (const auto& s : sets) out->structures.push_back(BuildStructure(s));
  return true;
}

bool PrepareProbe(const uint8_t* data, size_t size, PreparedProbe* out) {
  PreparedCandidate side;
  if (!PrepareCandidate(data, size, &side)) return false;
  out->probes.clear();
  out->probes.reserve(side.structures.size());
  for (Structure& s : side.structures) out->probes.emplace_back(std::move(s));
  return true;
}

PreparedProbe ProbeOf(const PreparedCandidate& candidate) {
  PreparedProbe out;
  out.probes.reserve(candidate.structures.size());
  for (const Structure& s : candidate.structures) out.probes.emplace_back(s);
  return out;
}

namespace {

// The lowest score whose false-accept probability is at most tuning::kGateFap.
double GateScore() {
  static const double score = [] {
    double lo = 0, hi = 1000;
    for (int i = 0; i < 60; ++i) {
      const double mid = (lo + hi) / 2;
      (FalseAcceptProbability(mid) <= tuning::kGateFap ? hi : lo) = mid;
    }
    return hi;
  }();
  return score;
}

void Keep(const Probe& p, const Structure& c, const Comparison& r, bool* any, BestComparison* best) {
  if (*any && r.score <= best->score) return;
  *any = true;
  best->score = r.score;
  best->pairs = r.pairs;
  best->unpaired = int(p.structure().points.size() + c.points.size()) - 2 * r.pairs;
}

}  // namespace

BestComparison CompareBest(const PreparedProbe& probe, const PreparedCandidate& candidate, Scratch& scratch,
                           bool gated) {
  BestComparison best;
  bool any = false;
  const size_t n = candidate.structures.size();
  best.comparisons = std::max<size_t>(1, probe.probes.size() * n);
  // A template's consolidated set is its last point set.
  const bool gate = gated && n > 1 && candidate.structures[n - 1].points.size() >= tuning::kGateMinPoints;
  for (const Probe& p : probe.probes) {
    if (gate) {
      const Structure& consolidated = candidate.structures[n - 1];
      const Comparison r = Compare(p, consolidated, scratch);
      Keep(p, consolidated, r, &any, &best);
      if (r.score < GateScore()) continue;
    }
    for (size_t i = 0; i < (gate ? n - 1 : n); ++i) {
      const Structure& c = candidate.structures[i];
      Keep(p, c, Compare(p, c, scratch), &any, &best);
    }
  }
  return best;
}

}  // namespace fpcore

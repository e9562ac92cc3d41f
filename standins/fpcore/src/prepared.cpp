// Prepared records: decoding into point sets, structures and probes built once.
#include "fpcore/prepared.h"

#include "fpcore/features.h"
#include "fpcore/templates.h"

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

BestComparison CompareBest(const PreparedProbe& probe, const PreparedCandidate& candidate, Scratch& scratch) {
  BestComparison best;
  bool any = false;
  for (const Probe& p : probe.probes)
    for (const Structure& c : candidate.structures) {
      const Comparison r = Compare(p, c, scratch);
      if (!any || r.score > best.score) {
        any = true;
        best.score = r.score;
        best.pairs = r.pairs;
        best.unpaired = int(p.structure().points.size() + c.points.size()) - 2 * r.pairs;
      }
    }
  return best;
}

}  // namespace fpcore

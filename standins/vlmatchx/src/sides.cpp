#include "sides.h"

#include <algorithm>

#include "fpcore/features.h"
#include "fpcore/templates.h"

namespace vlmatchx {

FT_RETCODE DecodeSide(const uint8_t* data, uint32_t size, std::vector<std::vector<fpcore::Point>>* sets) {
  sets->clear();
  if (size == 0) return MC_E_BAD_DATA;
  if (!data) return MC_E_ARGUMENT;
  if (fpcore::LooksLikeTemplate(data, size)) {
    fpcore::Template t;
    if (!fpcore::DecodeTemplate(data, size, &t)) return MC_E_BAD_DATA;
    *sets = fpcore::PointSetsOf(t);
    return MC_OK;
  }
  fpcore::FeatureSet f;
  if (!fpcore::Decode(data, size, &f)) return MC_E_BAD_DATA;
  sets->push_back(fpcore::PointsOf(f));
  return MC_OK;
}

FT_RETCODE PrepareCandidate(const uint8_t* data, uint32_t size, CandidateSide* out) {
  std::vector<std::vector<fpcore::Point>> sets;
  if (FT_RETCODE rc = DecodeSide(data, size, &sets); rc != MC_OK) return rc;
  out->structures.clear();
  for (const auto& s : sets) out->structures.push_back(fpcore::BuildStructure(s));
  return MC_OK;
}

FT_RETCODE PrepareProbe(const uint8_t* data, uint32_t size, ProbeSide* out) {
  CandidateSide side;
  if (FT_RETCODE rc = PrepareCandidate(data, size, &side); rc != MC_OK) return rc;
  out->probes.clear();
  for (fpcore::Structure& s : side.structures) out->probes.emplace_back(std::move(s));
  return MC_OK;
}

SideScore BestScore(const ProbeSide& probe, const CandidateSide& candidate, fpcore::Scratch& scratch) {
  SideScore best;
  best.comparisons = std::max<size_t>(1, probe.probes.size() * candidate.structures.size());
  for (const fpcore::Probe& p : probe.probes)
    for (const fpcore::Structure& c : candidate.structures)
      best.score = std::max(best.score, fpcore::Compare(p, c, scratch).score);
  return best;
}

}  // namespace vlmatchx

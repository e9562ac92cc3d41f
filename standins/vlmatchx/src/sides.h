// The two sides of a comparison over fpcore's prepared records (a feature set is one point
// set, a template its views and its consolidated set), with the library's return codes.
#pragma once
#include <cstdint>

#include "fpcore/prepared.h"
#include "vlmatchx/vlmatchx.h"

namespace vlmatchx {

using ProbeSide = fpcore::PreparedProbe;
using CandidateSide = fpcore::PreparedCandidate;
// The best score of any probe set against any candidate set and the count of pairs it
// was the best of (Fap() counts them all).
using SideScore = fpcore::BestComparison;

// MC_E_BAD_DATA unless data holds a feature set or a template within size bytes.
inline FT_RETCODE PrepareProbe(const uint8_t* data, uint32_t size, ProbeSide* out) {
  if (size == 0) return MC_E_BAD_DATA;
  if (!data) return MC_E_ARGUMENT;
  return fpcore::PrepareProbe(data, size, out) ? MC_OK : MC_E_BAD_DATA;
}
inline FT_RETCODE PrepareCandidate(const uint8_t* data, uint32_t size, CandidateSide* out) {
  if (size == 0) return MC_E_BAD_DATA;
  if (!data) return MC_E_ARGUMENT;
  return fpcore::PrepareCandidate(data, size, out) ? MC_OK : MC_E_BAD_DATA;
}
inline SideScore BestScore(const ProbeSide& probe, const CandidateSide& candidate, fpcore::Scratch& scratch) {
  return fpcore::CompareBest(probe, candidate, scratch);
}

}  // namespace vlmatchx

// The two sides of a comparison: a feature set is one point set, a template its views and
// its consolidated set.
#pragma once
#include <cstdint>
#include <vector>

#include "../vlmatchx.h"
#include "fpcore/matching.h"

namespace vlmatchx {

// MC_E_BAD_DATA unless data holds a feature set or a template within size bytes.
FT_RETCODE DecodeSide(const uint8_t* data, uint32_t size, std::vector<std::vector<fpcore::Point>>* sets);

struct ProbeSide {
  std::vector<fpcore::Probe> probes;
};
struct CandidateSide {
  std::vector<fpcore::Structure> structures;
};

FT_RETCODE PrepareProbe(const uint8_t* data, uint32_t size, ProbeSide* out);
FT_RETCODE PrepareCandidate(const uint8_t* data, uint32_t size, CandidateSide* out);
// The best score of any probe set against any candidate set, and how many comparisons
// it was the best of.
struct SideScore {
  double score = 0;
  size_t comparisons = 1;
  double Fap() const { return fpcore::FalseAcceptProbability(score, comparisons); }
};
SideScore BestScore(const ProbeSide& probe, const CandidateSide& candidate, fpcore::Scratch& scratch);

}  // namespace vlmatchx

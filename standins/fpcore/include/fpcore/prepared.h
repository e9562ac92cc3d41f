// Records made ready for comparisons once, so that a record compared many times (an
// enrolled template in a set, a probe against a set) is decoded and structured only once.
// A feature set is one point set, a template its views and then its consolidated set; two
// records compare at the best of every pair of their point sets.
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

#include "fpcore/matching.h"

namespace fpcore {

// The point sets of a feature set or a template; false when the bytes decode as neither.
bool DecodePointSets(const uint8_t* data, size_t size, std::vector<std::vector<Point>>* sets);

// The candidate side: structures only.
struct PreparedCandidate {
  std::vector<Structure> structures;
};
// The probe side: structures with their edge hashes.
struct PreparedProbe {
  std::vector<Probe> probes;
};

bool PrepareCandidate(const uint8_t* data, size_t size, PreparedCandidate* out);
bool PrepareProbe(const uint8_t* data, size_t size, PreparedProbe* out);
// A probe over a prepared candidate's structures (copied).
PreparedProbe ProbeOf(const PreparedCandidate& candidate);

struct BestComparison {
  double score = 0;
  int pairs = 0;     // minutia pairs of the best-scoring pair of point sets
  int unpaired = 0;  // minutiae of those two sets without a partner
  // Pairs of point sets the best was chosen from (gated or not: every pair could have
  // been compared), the count FalseAcceptProbability takes.
  size_t comparisons = 1;
  double Fap() const { return FalseAcceptProbability(score, comparisons); }
};

// gated: for a template, its consolidated set first and its views only when that one scores
// near a match (see matchtuning.h); a far-off template costs one comparison instead of one
// per view. Without it every pair of point sets is compared.
BestComparison CompareBest(const PreparedProbe& probe, const PreparedCandidate& candidate, Scratch& scratch,
                           bool gated = false);

}  // namespace fpcore

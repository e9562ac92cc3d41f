// False-accept probability from the calibrated impostor model (fapmodel.h).
#include <cmath>

#include "fapmodel.h"
#include "fpcore/matching.h"

namespace fpcore {

static_assert(sizeof(fapmodel::kScores) == sizeof(fapmodel::kLog10Survival));
static_assert(fapmodel::kTailScale > 0);

double FalseAcceptProbability(double score, size_t comparisons) {
  using namespace fapmodel;
  constexpr size_t n = sizeof(kScores) / sizeof(kScores[0]);
  if (!(score > kScores[0])) return 1.0;  // NaN too
  double log10p;
  if (score >= kScores[n - 1]) {
    log10p = kLog10Survival[n - 1] - (score - kScores[n - 1]) / (kTailScale * std::log(10.0));
  } else {
    size_t i = 1;
    while (kScores[i] <= score) ++i;
    const double t = (score - kScores[i - 1]) / (kScores[i] - kScores[i - 1]);
    log10p = kLog10Survival[i - 1] + t * (kLog10Survival[i] - kLog10Survival[i - 1]);
  }
  const double p = std::pow(10.0, log10p);
  if (p >= 1.0) return 1.0;
  if (comparisons <= 1) return p;  // underflows to 0 far out, never below
  return -std::expm1(double(comparisons) * std::log1p(-p));
}

}  // namespace fpcore

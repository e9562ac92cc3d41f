// Every tuning constant of the matcher. Lengths are pixels at 500 dpi, angles 1/65536 turn.
#pragma once
#include <cstddef>
#include <cstdint>

namespace fpcore::tuning {

constexpr uint16_t Degrees(double d) { return uint16_t(d / 360.0 * 65536.0 + 0.5); }

// Local structures: edges to the nearest neighbours, not shorter or longer than these.
constexpr int kNeighbors = 9;
constexpr float kMinEdge = 10;
constexpr float kMaxEdge = 150;

// Two edges agree when the lengths differ by at most kLengthError + kLengthShare * length
// and each angle by at most kAngleError.
constexpr float kLengthError = 5;
constexpr float kLengthShare = 0.06f;
constexpr uint16_t kAngleError = Degrees(14);

// Edge hash over every probe edge up to kMaxHashEdge: length bins and angle bins.
constexpr float kMaxHashEdge = 150;
constexpr float kLengthBin = 14;
constexpr int kAngleBins = 16;

// Roots: minutia pairs voted for by agreeing edges; the best kRoots with at least
// kMinVotes votes seed a pairing.
constexpr int kRoots = 24;
constexpr int kMinVotes = 2;

// Footprint grid of a structure: cells of kCell pixels (doubled until the grid has at most
// kMaxGridSide cells a side), grown by kCellGrowth cells.
constexpr int kCell = 16;
constexpr int kMaxGridSide = 256;
constexpr int kCellGrowth = 1;

// Score: each pair counts by how well its edge agreed, supporting edges add, and the
// shares of overlapping minutiae that were paired scale it.
constexpr double kPairWeight = 1.0;
constexpr double kSupportWeight = 0.5;
constexpr double kErrorPenalty = 0.5;  // a pair at the tolerance counts 1 - this
constexpr double kCoverageWeight = 8.0;
constexpr int kMinPairs = 3;  // fewer pairs: no overlap, score 0

// Templates: a set joins the reference when their comparison's false-accept probability
// is at most kAlignFap; aligned minutiae closer than kMergeDistance and kMergeAngle are
// one minutia.
constexpr double kAlignFap = 1e-2;
constexpr float kMergeDistance = 10;
constexpr uint16_t kMergeAngle = Degrees(30);

// One-to-many search: a template's views are compared only when its consolidated set,
// compared first, reaches the score of false-accept probability kGateFap; a consolidated
// set of fewer than kGateMinPoints minutiae opens the gate at once.
constexpr double kGateFap = 0.05;
constexpr size_t kGateMinPoints = 12;

}  // namespace fpcore::tuning

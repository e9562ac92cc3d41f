// Minutiae matching shared by the matching and identification stand-ins.
//
// A set of minutiae becomes a Structure: per minutia the edges to its nearest neighbours
// (length, and the edge's angle against both minutiae's directions), which do not change
// when the print is rotated or moved. A Probe adds a hash of all of its edges, built once
// and reused for every candidate. Compare finds root pairs through the hash, grows a
// pairing from the best roots along the neighbour edges, and scores the best pairing.
// FalseAcceptProbability turns a score into the share of impostor comparisons of
// generated prints that score at least as much.
#pragma once
#include <cstdint>
#include <memory>
#include <vector>

#include "fpcore/features.h"

namespace fpcore {

// Position in pixels at 500 dpi (may be negative in a template's frame); direction in
// 1/65536 turn, as in the feature record.
struct Point {
  float x = 0, y = 0;
  uint16_t direction = 0;
};

struct Edge {
  float length = 0;
  uint16_t referenceAngle = 0;  // edge direction minus the reference minutia's direction
  uint16_t neighborAngle = 0;   // edge direction minus the neighbour's direction
  uint16_t neighbor = 0;
};

struct Structure {
  std::vector<Point> points;
  std::vector<uint32_t> edgeStart;  // edges of point i: [edgeStart[i], edgeStart[i + 1])
  std::vector<Edge> edges;          // per point, ascending length
  // Coarse footprint of the points, for the overlap share of a pairing.
  int cell = 16, gridX0 = 0, gridY0 = 0, gridW = 0, gridH = 0;
  std::vector<uint8_t> grid;

  bool Covers(float x, float y) const;
};

Structure BuildStructure(const std::vector<Point>& points);
std::vector<Point> PointsOf(const FeatureSet& set);

class Probe {
 public:
  explicit Probe(Structure structure);
  ~Probe();
  Probe(Probe&&) noexcept;
  Probe& operator=(Probe&&) noexcept;
  const Structure& structure() const { return structure_; }

  struct Hash;
  const Hash& hash() const { return *hash_; }

 private:
  Structure structure_;
  std::unique_ptr<Hash> hash_;
};

// Rigid motion probe -> candidate: rotate by angle about the origin, then move by (dx, dy).
struct Rigid {
  double angle = 0, dx = 0, dy = 0;
  Point Apply(const Point& p) const;
};

struct Comparison {
  double score = 0;
  int pairs = 0;
  std::vector<std::pair<uint16_t, uint16_t>> pairing;  // (probe point, candidate point)
  Rigid motion;                                        // fitted to the pairing
};

// Scratch space of one thread; reusing one keeps a comparison free of allocations.
struct Scratch;
std::unique_ptr<Scratch, void (*)(Scratch*)> MakeScratch();

Comparison Compare(const Probe& probe, const Structure& candidate, Scratch& scratch, bool wantPairing = false);

// Probability that an impostor comparison scores at least score: 1 at and below the
// smallest score, falling through the calibrated table, an exponential tail beyond it;
// never negative. The table is raised to hold for 95 % of sets of 150 fingers, not only
// on average (fapmodel.h says by how much). For the best of several comparisons (a template's views against a
// probe), the chance that any of them scores that much: 1 - (1 - p)^comparisons.
double FalseAcceptProbability(double score, size_t comparisons = 1);

}  // namespace fpcore

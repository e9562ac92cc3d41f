// Removal of false minutiae: near the print border or where the print fades, of unclear
// ridge direction, spurs, short ridges, bridges and small loops, broken ridges and clusters.
#include <algorithm>
#include <cmath>
#include <numbers>

#include "extractortuning.h"
#include "pipeline.h"
#include "skeletontrace.h"

namespace vlfeatx {

using namespace tuning;

namespace {
bool NearBorder(const Fields& f, int W, int H, float fx, float fy) {
  const int x = int(fx), y = int(fy);
  if (x < kBorderPixels || y < kBorderPixels || x >= W - kBorderPixels || y >= H - kBorderPixels) return true;
  // Any background block (or the grid's edge) closer than kBorderDistance.
  const int bx = x / kBlock, by = y / kBlock, reach = int(kBorderDistance) / kBlock + 1;
  for (int Y = by - reach; Y <= by + reach; ++Y)
    for (int X = bx - reach; X <= bx + reach; ++X) {
      if (X >= 0 && Y >= 0 && X < f.bw && Y < f.bh && f.mask[size_t(Y) * f.bw + X]) continue;
      const int dx = std::max({X * kBlock - x, 0, x - (X * kBlock + kBlock - 1)});
      const int dy = std::max({Y * kBlock - y, 0, y - (Y * kBlock + kBlock - 1)});
      if (dx * dx + dy * dy < kBorderDistance * kBorderDistance) return true;
    }
  return false;
}

// A pixel within kFadeDistance whose surroundings have less grey-level spread than level:
// the print fades there (its edge, a blotch).
bool FadingNear(const Work& w, float level, int W, int H, float fx, float fy) {
  const int x = int(fx), y = int(fy), r = kFadeDistance;
  for (int Y = std::max(0, y - r); Y <= std::min(H - 1, y + r); ++Y)
    for (int X = std::max(0, x - r); X <= std::min(W - 1, x + r); ++X)
      if ((X - x) * (X - x) + (Y - y) * (Y - y) <= r * r && w.contrast[size_t(Y) * W + X] < level) return true;
  return false;
}
}  // namespace

void RemoveFalseMinutiae(const Work& w, const Fields& f, std::vector<Found>& m) {
  const int W = w.norm.width, H = w.norm.height;
  // The print's typical spread: the median over its blocks.
  std::vector<float> spreads;
  for (size_t i = 0; i < f.mask.size(); ++i)
    if (f.mask[i]) spreads.push_back(f.spread[i]);
  float fade = 0;
  if (!spreads.empty()) {
    std::nth_element(spreads.begin(), spreads.begin() + ptrdiff_t(spreads.size() / 2), spreads.end());
    fade = kFadeContrast * spreads[spreads.size() / 2];
  }
  const std::vector<uint8_t>& s = w.skeleton;
  std::vector<uint8_t> drop(m.size(), 0);
  auto find = [&](int x, int y, int kind) {
    for (size_t j = 0; j < m.size(); ++j)
      if (m[j].kind == kind && std::fabs(m[j].x - x) <= kMergeGap && std::fabs(m[j].y - y) <= kMergeGap) return int(j);
    return -1;
  };
  static constexpr int kDx[8] = {0, 1, 1, 1, 0, -1, -1, -1}, kDy[8] = {-1, -1, 0, 1, 1, 1, 0, -1};
  for (size_t i = 0; i < m.size(); ++i) {
    const int x = int(m[i].x), y = int(m[i].y);
    if (NearBorder(f, W, H, m[i].x, m[i].y) || m[i].reliability < kMinReliability ||
        FadingNear(w, fade, W, H, m[i].x, m[i].y)) {
      drop[i] = 1;
      continue;
    }
    const int limit = m[i].kind == 1 ? std::max(kSpurLength, kShortRidge) : kBridgeLength;
    for (int k = 0; k < 8; ++k) {
      const int prev = (k + 7) % 8;
      if (!s[size_t(y + kDy[k]) * W + x + kDx[k]] || s[size_t(y + kDy[prev]) * W + x + kDx[prev]]) continue;
      const Trace t = Follow(s, W, H, x, y, x + kDx[k], y + kDy[k], limit);
      if (t.end == TraceEnd::Open) continue;
      const int other = find(t.x, t.y, t.end == TraceEnd::Ending ? 1 : 3);
      bool bad = false;
      if (m[i].kind == 1 && t.end == TraceEnd::Junction && t.steps <= kSpurLength) bad = true;  // spur
      if (m[i].kind == 1 && t.end == TraceEnd::Ending && t.steps <= kShortRidge) bad = true;    // short ridge
      if (m[i].kind == 3 && t.end == TraceEnd::Junction && t.steps <= kBridgeLength) bad = true;  // bridge, loop
      if (bad) {
        drop[i] = 1;
        if (other >= 0) drop[size_t(other)] = 1;
      }
    }
  }
  // Facing endings (a broken ridge) and clusters.
  for (size_t i = 0; i < m.size(); ++i)
    for (size_t j = i + 1; j < m.size(); ++j) {
      const float d = std::hypot(m[i].x - m[j].x, m[i].y - m[j].y);
      if (d < kClusterGap && !(m[i].kind == 3 && m[j].kind == 3 && d <= kMergeGap)) drop[i] = drop[j] = 1;
      if (m[i].kind == 1 && m[j].kind == 1 && d < kBrokenRidgeGap) {
        const float turn = std::fabs(std::remainder(m[i].direction - m[j].direction, 2 * float(std::numbers::pi)));
        if (turn > 2.4f) drop[i] = drop[j] = 1;
      }
    }
  // One detection per junction.
  for (size_t i = 0; i < m.size(); ++i)
    for (size_t j = i + 1; j < m.size(); ++j)
      if (!drop[i] && !drop[j] && m[i].kind == m[j].kind && std::fabs(m[i].x - m[j].x) <= kMergeGap &&
          std::fabs(m[i].y - m[j].y) <= kMergeGap)
        drop[j] = 1;
  std::vector<Found> kept;
  for (size_t i = 0; i < m.size(); ++i)
    if (!drop[i]) kept.push_back(m[i]);
  m.swap(kept);
}

}  // namespace vlfeatx

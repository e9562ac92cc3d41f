// Ridge period per block: peaks of the grey-level signature across the ridges, gaps filled
// from neighbours, then smoothed.
#include <algorithm>
#include <cmath>

#include "extractortuning.h"
#include "pipeline.h"

namespace vlfeatx {

using namespace tuning;

namespace {
// Nearest pixel, clamped to the image (clamped first, so rounding is a truncation).
inline float Sample(const Grey& g, float x, float y) {
  const int xi = int(std::clamp(x, 0.f, float(g.width - 1)) + 0.5f), yi = int(std::clamp(y, 0.f, float(g.height - 1)) + 0.5f);
  return g.v[size_t(yi) * g.width + xi];
}
}  // namespace

void RidgeFrequency(const Work& w, Fields& f) {
  const size_t nb = size_t(f.bw) * f.bh;
  std::vector<float> p(nb, 0);  // 0: unknown
  constexpr int N = 2 * kSignatureHalf;
  // Farthest sample from the block centre, with room for rounding.
  const float kReach = std::hypot(float(kSignatureHalf), float(kSignatureAlong)) + 1;
  for (int by = 0; by < f.bh; ++by)
    for (int bx = 0; bx < f.bw; ++bx) {
      const size_t i = size_t(by) * f.bw + bx;
      if (!f.mask[i]) continue;
      const float cx = bx * kBlock + kBlock / 2.f - 0.5f, cy = by * kBlock + kBlock / 2.f - 0.5f;
      const float t = 0.5f * std::atan2(f.s2[i], f.c2[i]);
      const float tx = std::cos(t), ty = std::sin(t), nx = -ty, ny = tx;
      float sig[N];
      const Grey& g = w.norm;
      if (cx - kReach >= 0 && cy - kReach >= 0 && cx + kReach <= g.width - 1 && cy + kReach <= g.height - 1) {
        // Every sample inside the image: rounding of positive values is a truncation.
        for (int k = 0; k < N; ++k) {
          const float d = k - kSignatureHalf + 0.5f;
          float s = 0;
          for (int l = -kSignatureAlong; l <= kSignatureAlong; ++l) {
            const int xi = int(cx + d * nx + l * tx + 0.5f), yi = int(cy + d * ny + l * ty + 0.5f);
            s += g.v[size_t(yi) * g.width + xi];
          }
          sig[k] = s;
        }
      } else {
        for (int k = 0; k < N; ++k) {
          const float d = k - kSignatureHalf + 0.5f;
          float s = 0;
          for (int l = -kSignatureAlong; l <= kSignatureAlong; ++l) s += Sample(g, cx + d * nx + l * tx, cy + d * ny + l * ty);
          sig[k] = s;
        }
      }
      int first = -1, last = -1, peaks = 0;
      for (int k = 1; k + 1 < N; ++k)
        if (sig[k] > sig[k - 1] && sig[k] >= sig[k + 1] && sig[k] > 0) {
          if (first < 0) first = k;
          last = k;
          ++peaks;
        }
      if (peaks >= 2) {
        const float period = float(last - first) / (peaks - 1);
        if (period >= kMinPeriod && period <= kMaxPeriod) p[i] = period;
      }
    }
  // Unknown blocks take the mean of known neighbours, ring by ring.
  for (int pass = 0; pass < 8; ++pass) {
    std::vector<float> q = p;
    bool missing = false;
    for (int by = 0; by < f.bh; ++by)
      for (int bx = 0; bx < f.bw; ++bx) {
        const size_t i = size_t(by) * f.bw + bx;
        if (p[i] > 0) continue;
        float s = 0;
        int n = 0;
        for (int dy = -1; dy <= 1; ++dy)
          for (int dx = -1; dx <= 1; ++dx) {
            const int x = bx + dx, y = by + dy;
            if (x < 0 || y < 0 || x >= f.bw || y >= f.bh || p[size_t(y) * f.bw + x] <= 0) continue;
            s += p[size_t(y) * f.bw + x], ++n;
          }
        if (n) q[i] = s / n;
        else missing = true;
      }
    p.swap(q);
    if (!missing) break;
  }
  f.period.assign(nb, kDefaultPeriod);
  const int R = kFreqSmoothRadius;
  for (int by = 0; by < f.bh; ++by)
    for (int bx = 0; bx < f.bw; ++bx) {
      float s = 0;
      int n = 0;
      for (int dy = -R; dy <= R; ++dy)
        for (int dx = -R; dx <= R; ++dx) {
          const int x = bx + dx, y = by + dy;
          if (x < 0 || y < 0 || x >= f.bw || y >= f.bh || p[size_t(y) * f.bw + x] <= 0) continue;
          s += p[size_t(y) * f.bw + x], ++n;
        }
      if (n) f.period[size_t(by) * f.bw + bx] = s / n;
    }
}

}  // namespace vlfeatx

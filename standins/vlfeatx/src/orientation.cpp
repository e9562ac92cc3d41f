// Orientation field: gradient structure tensor per block, smoothed in doubled-angle form.
#include <algorithm>
#include <cmath>
#include <numbers>

#include "extractortuning.h"
#include "pipeline.h"

namespace vlfeatx {

using namespace tuning;

void OrientationField(Work& w, Fields& f) {
  const int W = w.norm.width, H = w.norm.height;
  const float* p = w.norm.v.data();
  w.gx.assign(size_t(W) * H, 0);
  w.gy.assign(size_t(W) * H, 0);
  for (int y = 1; y + 1 < H; ++y) {
    const float* __restrict a = p + size_t(y - 1) * W;
    const float* __restrict b = p + size_t(y) * W;
    const float* __restrict c = p + size_t(y + 1) * W;
    float* __restrict gx = &w.gx[size_t(y) * W];
    float* __restrict gy = &w.gy[size_t(y) * W];
    for (int x = 1; x + 1 < W; ++x) {
      gx[x] = (a[x + 1] + 2 * b[x + 1] + c[x + 1]) - (a[x - 1] + 2 * b[x - 1] + c[x - 1]);
      gy[x] = (c[x - 1] + 2 * c[x] + c[x + 1]) - (a[x - 1] + 2 * a[x] + a[x + 1]);
    }
  }
  // Tensor sums over cells of half the window margin; a block's window is a square of cells.
  constexpr int kCell = kTensorRadius / 2;
  static_assert(kCell > 0 && kBlock % kCell == 0);
  constexpr int kPerBlock = kBlock / kCell;
  const int cw = (W + kCell - 1) / kCell, ch = (H + kCell - 1) / kCell;
  std::vector<double>& cxx = w.sum;  // the normalisation's sums are no longer needed
  std::vector<double>& cyy = w.sum2;
  std::vector<double>& cxy = w.cells;
  cxx.assign(size_t(cw) * ch, 0);
  cyy.assign(size_t(cw) * ch, 0);
  cxy.assign(size_t(cw) * ch, 0);
  for (int y = 0; y < H; ++y) {
    const float* gx = &w.gx[size_t(y) * W];
    const float* gy = &w.gy[size_t(y) * W];
    const size_t row = size_t(y / kCell) * cw;
    for (int c = 0; c < cw; ++c) {
      float xx = 0, yy = 0, xy = 0;
      for (int x = c * kCell; x < std::min(W, c * kCell + kCell); ++x)
        xx += gx[x] * gx[x], yy += gy[x] * gy[x], xy += gx[x] * gy[x];
      cxx[row + c] += xx, cyy[row + c] += yy, cxy[row + c] += xy;
    }
  }
  const size_t nb = size_t(f.bw) * f.bh;
  std::vector<float> a(nb), b(nb);
  f.coherence.assign(nb, 0);
  for (int by = 0; by < f.bh; ++by)
    for (int bx = 0; bx < f.bw; ++bx) {
      const int c0 = std::max(0, bx * kPerBlock - 1), c1 = std::min(cw, bx * kPerBlock + kPerBlock + 1);
      const int r0 = std::max(0, by * kPerBlock - 1), r1 = std::min(ch, by * kPerBlock + kPerBlock + 1);
      double xx = 0, yy = 0, xy = 0;
      for (int r = r0; r < r1; ++r)
        for (int c = c0; c < c1; ++c) {
          const size_t i = size_t(r) * cw + c;
          xx += cxx[i], yy += cyy[i], xy += cxy[i];
        }
      const size_t i = size_t(by) * f.bw + bx;
      a[i] = float(xx - yy);
      b[i] = float(2 * xy);
      const double e = xx + yy;
      f.coherence[i] = e > 1e-9 ? float(std::hypot(a[i], b[i]) / e) : 0.f;
    }
  f.c2.assign(nb, 0);
  f.s2.assign(nb, 0);
  const int R = kOrientSmoothRadius;
  double g[2 * R + 1][2 * R + 1];
  for (int dy = -R; dy <= R; ++dy)
    for (int dx = -R; dx <= R; ++dx) g[dy + R][dx + R] = std::exp(-(dx * dx + dy * dy) / (2.0 * kOrientSigma * kOrientSigma));
  for (int by = 0; by < f.bh; ++by)
    for (int bx = 0; bx < f.bw; ++bx) {
      double sa = 0, sb = 0;
      for (int y = std::max(0, by - R); y <= std::min(f.bh - 1, by + R); ++y)
        for (int x = std::max(0, bx - R); x <= std::min(f.bw - 1, bx + R); ++x) {
          const double k = g[y - by + R][x - bx + R];
          sa += k * a[size_t(y) * f.bw + x];
          sb += k * b[size_t(y) * f.bw + x];
        }
      // Gradient doubled angle; the ridge runs at right angles to it (doubled: + pi).
      const double n = std::hypot(sa, sb);
      const size_t i = size_t(by) * f.bw + bx;
      f.c2[i] = n > 0 ? float(-sa / n) : 1.f;
      f.s2[i] = n > 0 ? float(-sb / n) : 0.f;
    }
}

namespace {
template <class F>
void Bilinear(const Fields& f, float x, float y, F&& take) {
  float gx = (x + 0.5f) / kBlock - 0.5f, gy = (y + 0.5f) / kBlock - 0.5f;
  gx = std::clamp(gx, 0.f, float(f.bw - 1));
  gy = std::clamp(gy, 0.f, float(f.bh - 1));
  const int x0 = std::min(int(gx), f.bw - 1), y0 = std::min(int(gy), f.bh - 1);
  const int x1 = std::min(x0 + 1, f.bw - 1), y1 = std::min(y0 + 1, f.bh - 1);
  const float fx = gx - x0, fy = gy - y0;
  take(size_t(y0) * f.bw + x0, (1 - fx) * (1 - fy));
  take(size_t(y0) * f.bw + x1, fx * (1 - fy));
  take(size_t(y1) * f.bw + x0, (1 - fx) * fy);
  take(size_t(y1) * f.bw + x1, fx * fy);
}
}  // namespace

float OrientationAt(const Fields& f, float x, float y) {
  float c = 0, s = 0;
  Bilinear(f, x, y, [&](size_t i, float g) { c += g * f.c2[i], s += g * f.s2[i]; });
  float t = 0.5f * std::atan2(s, c);
  if (t < 0) t += float(std::numbers::pi);
  return t;
}

float PeriodAt(const Fields& f, float x, float y) {
  float p = 0;
  Bilinear(f, x, y, [&](size_t i, float g) { p += g * f.period[i]; });
  return p;
}

bool MaskAt(const Fields& f, int x, int y) {
  const int bx = x / kBlock, by = y / kBlock;
  return x >= 0 && y >= 0 && bx < f.bw && by < f.bh && f.mask[size_t(by) * f.bw + bx];
}

}  // namespace vlfeatx

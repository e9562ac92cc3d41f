// Local normalisation: each pixel against the mean and spread of its window, ridges positive.
#include <algorithm>
#include <cmath>

#include "extractortuning.h"
#include "pipeline.h"

namespace vlfeatx {

using namespace tuning;

void Normalize(const Grey& in, Work& w, Fields& f) {
  const int W = in.width, H = in.height, S = W + 1;
  w.sum.assign(size_t(S) * (H + 1), 0);
  w.sum2.assign(size_t(S) * (H + 1), 0);
  for (int y = 0; y < H; ++y) {
    double r = 0, r2 = 0;
    for (int x = 0; x < W; ++x) {
      const double v = in.v[size_t(y) * W + x];
      r += v;
      r2 += v * v;
      w.sum[size_t(y + 1) * S + x + 1] = w.sum[size_t(y) * S + x + 1] + r;
      w.sum2[size_t(y + 1) * S + x + 1] = w.sum2[size_t(y) * S + x + 1] + r2;
    }
  }
  auto box = [&](const std::vector<double>& t, int x0, int y0, int x1, int y1) {
    return t[size_t(y1) * S + x1] - t[size_t(y0) * S + x1] - t[size_t(y1) * S + x0] + t[size_t(y0) * S + x0];
  };
  auto stats = [&](int x0, int y0, int x1, int y1, double* mean, double* spread) {
    x0 = std::max(x0, 0), y0 = std::max(y0, 0), x1 = std::min(x1, W), y1 = std::min(y1, H);
    const double n = double(x1 - x0) * (y1 - y0);
    *mean = box(w.sum, x0, y0, x1, y1) / n;
    *spread = std::sqrt(std::max(0.0, box(w.sum2, x0, y0, x1, y1) / n - *mean * *mean));
  };
  w.norm.width = W, w.norm.height = H;
  w.norm.v.resize(size_t(W) * H);
  w.contrast.resize(size_t(W) * H);
  constexpr int r = kNormRadius;
  constexpr double inside = double(2 * r + 1) * (2 * r + 1);
  const int xa = std::min(r, W), xb = std::max(xa, W - r);  // [xa, xb): the window fits across
  for (int y = 0; y < H; ++y) {
    const float* in_ = &in.v[size_t(y) * W];
    float* out = &w.norm.v[size_t(y) * W];
    float* con = &w.contrast[size_t(y) * W];
    auto edge = [&](int x) {
      double m, s;
      stats(x - r, y - r, x + r + 1, y + r + 1, &m, &s);
      out[x] = float((m - in_[x]) / std::max(s, double(kMinSpread)));
      con[x] = float(s);
    };
    if (y < r || y + r >= H) {
      for (int x = 0; x < W; ++x) edge(x);
      continue;
    }
    for (int x = 0; x < xa; ++x) edge(x);
    for (int x = xb; x < W; ++x) edge(x);
    // The window fits: straight loads, no clamps.
    const double* __restrict s0 = &w.sum[size_t(y - r) * S];
    const double* __restrict s1 = &w.sum[size_t(y + r + 1) * S];
    const double* __restrict q0 = &w.sum2[size_t(y - r) * S];
    const double* __restrict q1 = &w.sum2[size_t(y + r + 1) * S];
    for (int x = xa; x < xb; ++x) {
      const double m = (s1[x + r + 1] - s0[x + r + 1] - s1[x - r] + s0[x - r]) / inside;
      const double e2 = (q1[x + r + 1] - q0[x + r + 1] - q1[x - r] + q0[x - r]) / inside;
      const double s = std::sqrt(std::max(0.0, e2 - m * m));
      out[x] = float((m - in_[x]) / std::max(s, double(kMinSpread)));
      con[x] = float(s);
    }
  }
  f.bw = (W + kBlock - 1) / kBlock;
  f.bh = (H + kBlock - 1) / kBlock;
  f.spread.assign(size_t(f.bw) * f.bh, 0);
  for (int by = 0; by < f.bh; ++by)
    for (int bx = 0; bx < f.bw; ++bx) {
      double m, s;
      stats(bx * kBlock - kTensorRadius / 2, by * kBlock - kTensorRadius / 2, bx * kBlock + kBlock + kTensorRadius / 2,
            by * kBlock + kBlock + kTensorRadius / 2, &m, &s);
      f.spread[size_t(by) * f.bw + bx] = float(s);
    }
}

}  // namespace vlfeatx

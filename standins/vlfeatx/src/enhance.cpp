// Contextual enhancement: each print pixel filtered with the even Gabor kernel of its
// ridge direction and period. The kernels are tabulated once; each is point-symmetric,
// so a tap pair shares one weight. Pixels of a row with the same kernel form a run that
// is filtered eight pixels at a time with the sums in registers.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>

#include "extractortuning.h"
#include "pipeline.h"

namespace vlfeatx {

using namespace tuning;

namespace {
constexpr int R = kGaborRadius;
constexpr int kSide = 2 * R + 1;
constexpr int kLanes = 8;  // pixels filtered together

// Support: the centre and one tap of each symmetric pair (dx, dy) with dy > 0, or dy == 0
// and dx > 0, inside the disc of radius R + 0.5.
struct Support {
  int n = 0;
  int dx[kSide * kSide / 2], dy[kSide * kSide / 2];
};
constexpr Support MakeSupport() {
  Support s{};
  for (int y = 0; y <= R; ++y)
    for (int x = -R; x <= R; ++x)
      if ((y > 0 || x > 0) && 4 * (x * x + y * y) <= (2 * R + 1) * (2 * R + 1)) s.dx[s.n] = x, s.dy[s.n] = y, ++s.n;
  return s;
}
constexpr Support kSupport = MakeSupport();

struct Kernel {
  float centre;
  float pair[kSupport.n];
};
Kernel g_kernels[kAngleBins * kPeriodBins];

// atan2 within 1e-5 rad, for the kernel choice.
inline float FastAtan2(float y, float x) {
  const float ax = std::fabs(x), ay = std::fabs(y);
  const float hi = std::max(ax, ay), lo = std::min(ax, ay);
  const float a = hi > 0 ? lo / hi : 0.f, s = a * a;
  float r = ((-0.0464964749f * s + 0.15931422f) * s - 0.327622764f) * s * a + a;
  if (ay > ax) r = float(std::numbers::pi / 2) - r;
  if (x < 0) r = float(std::numbers::pi) - r;
  return y < 0 ? -r : r;
}

// Kernel index of every print pixel of row y (-1 outside the print), from the direction
// and period interpolated between block centres as OrientationAt and PeriodAt do. The
// horizontal interpolation (left block x0[x], weight fx[x]) is the same on every row.
void KernelRow(const Fields& f, int W, int y, const int* x0, const float* fx, Work& w, int* out) {
  const float gy = std::clamp((y + 0.5f) / kBlock - 0.5f, 0.f, float(f.bh - 1));
  const int y0 = std::min(int(gy), f.bh - 1), y1 = std::min(y0 + 1, f.bh - 1);
  const float fy = gy - y0;
  const size_t r0 = size_t(y0) * f.bw, r1 = size_t(y1) * f.bw;
  // The fields blended between the two block rows, one more column for the right edge.
  float* c = w.blend.data();
  float* s = c + f.bw + 1;
  float* p = s + f.bw + 1;
  for (int bx = 0; bx < f.bw; ++bx) {
    c[bx] = (1 - fy) * f.c2[r0 + bx] + fy * f.c2[r1 + bx];
    s[bx] = (1 - fy) * f.s2[r0 + bx] + fy * f.s2[r1 + bx];
    p[bx] = (1 - fy) * f.period[r0 + bx] + fy * f.period[r1 + bx];
  }
  c[f.bw] = c[f.bw - 1], s[f.bw] = s[f.bw - 1], p[f.bw] = p[f.bw - 1];
  const uint8_t* mask = &f.mask[size_t(y / kBlock) * f.bw];
  constexpr float kBinScale = kAngleBins / float(2 * std::numbers::pi);
  for (int x = 0; x < W; ++x) {
    if (!mask[x / kBlock]) {
      out[x] = -1;
      continue;
    }
    const int i = x0[x];
    const float a = fx[x];
    const float cx = (1 - a) * c[i] + a * c[i + 1], sx = (1 - a) * s[i] + a * s[i + 1], px = (1 - a) * p[i] + a * p[i + 1];
    // Doubled angle in [0, 2 pi): bin b covers the ridge directions around b * pi / bins.
    float t = FastAtan2(sx, cx);
    if (t < 0) t += float(2 * std::numbers::pi);
    const int bin = int(t * kBinScale + 0.5f) % kAngleBins;
    const int pb = std::clamp(int(px - kMinPeriod + 0.5f), 0, kPeriodBins - 1);
    out[x] = bin * kPeriodBins + pb;
  }
}

// Four lanes in one vector (the compiler's generic vectors: SSE, NEON or scalar code).
typedef float Lanes __attribute__((vector_size(16)));
constexpr int kVector = 4;
inline Lanes Load(const float* p) {
  Lanes v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// Filters V * 4 consecutive pixels starting at src (padded image) with kernel k; offset[t]
// is the distance of tap pair t in the padded image.
template <int V>
inline void FilterLanes(const float* src, const ptrdiff_t* offset, const Kernel& k, float* out) {
  Lanes acc[V];
  for (int v = 0; v < V; ++v) acc[v] = k.centre * Load(src + kVector * v);
  for (int t = 0; t < kSupport.n; ++t) {
    const float* a = src + offset[t];
    const float* b = src - offset[t];
    const float w = k.pair[t];
    for (int v = 0; v < V; ++v) acc[v] += w * (Load(a + kVector * v) + Load(b + kVector * v));
  }
  std::memcpy(out, acc, sizeof acc);
}
}  // namespace

void BuildGaborTables() {
  const double pi = std::numbers::pi;
  for (int a = 0; a < kAngleBins; ++a)
    for (int p = 0; p < kPeriodBins; ++p) {
      const double t = a * pi / kAngleBins, period = kMinPeriod + p;
      const double tx = std::cos(t), ty = std::sin(t);
      auto envelope = [&](int x, int y) {
        const double along = x * tx + y * ty, across = -x * ty + y * tx;
        return std::exp(-0.5 * (along * along / (kSigmaAlong * kSigmaAlong) + across * across / (kSigmaAcross * kSigmaAcross)));
      };
      auto value = [&](int x, int y) {
        const double across = -x * ty + y * tx;
        return envelope(x, y) * std::cos(2 * pi * across / period);
      };
      // No response to a flat area: the envelope-weighted mean comes off.
      double sumEnv = envelope(0, 0), sumVal = value(0, 0);
      for (int i = 0; i < kSupport.n; ++i)
        sumEnv += 2 * envelope(kSupport.dx[i], kSupport.dy[i]), sumVal += 2 * value(kSupport.dx[i], kSupport.dy[i]);
      const double mean = sumVal / sumEnv;
      Kernel& k = g_kernels[a * kPeriodBins + p];
      k.centre = float(value(0, 0) - envelope(0, 0) * mean);
      for (int i = 0; i < kSupport.n; ++i)
        k.pair[i] = float(value(kSupport.dx[i], kSupport.dy[i]) - envelope(kSupport.dx[i], kSupport.dy[i]) * mean);
    }
}

void Enhance(Work& w, const Fields& f) {
  const int W = w.norm.width, H = w.norm.height, PW = W + 2 * R + kLanes;
  // Padded copy: the kernel loop needs no bounds checks, and a group of lanes may run
  // past the end of its run.
  std::vector<float>& pad = w.gx;  // gradients are no longer needed
  pad.assign(size_t(PW) * (H + 2 * R), 0.f);
  for (int y = 0; y < H; ++y) std::memcpy(&pad[size_t(y + R) * PW + R], &w.norm.v[size_t(y) * W], sizeof(float) * W);
  w.enhanced.width = W, w.enhanced.height = H;
  w.enhanced.v.assign(size_t(W) * H, 0.f);
  ptrdiff_t offset[kSupport.n];
  for (int t = 0; t < kSupport.n; ++t) offset[t] = ptrdiff_t(kSupport.dy[t]) * PW + kSupport.dx[t];
  w.blend.resize(3 * size_t(f.bw + 1));
  w.kernelRow.resize(size_t(W));
  w.columns.resize(size_t(W));
  w.weights.resize(size_t(W));
  for (int x = 0; x < W; ++x) {
    const float gx = std::clamp((x + 0.5f) / kBlock - 0.5f, 0.f, float(f.bw - 1));
    w.columns[size_t(x)] = std::min(int(gx), f.bw - 1);
    w.weights[size_t(x)] = gx - w.columns[size_t(x)];
  }
  int* kr = w.kernelRow.data();
  for (int y = 0; y < H; ++y) {
    KernelRow(f, W, y, w.columns.data(), w.weights.data(), w, kr);
    float* out = &w.enhanced.v[size_t(y) * W];
    const float* row = &pad[size_t(y + R) * PW + R];
    for (int x = 0; x < W;) {
      const int k = kr[x];
      int end = x + 1;
      while (end < W && kr[end] == k) ++end;
      if (k >= 0) {
        const Kernel& kernel = g_kernels[k];
        for (; x + kLanes <= end; x += kLanes) FilterLanes<2>(row + x, offset, kernel, out + x);
        if (x < end) {  // the last lanes may run past the run (into the padding)
          float tail[kLanes];
          if (end - x > kVector) FilterLanes<2>(row + x, offset, kernel, tail);
          else FilterLanes<1>(row + x, offset, kernel, tail);
          std::copy(tail, tail + (end - x), out + x);
        }
      }
      x = end;
    }
  }
}

}  // namespace vlfeatx

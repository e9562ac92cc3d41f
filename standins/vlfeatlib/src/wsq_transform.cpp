// Subband layout and the symmetric wavelet transform.
#include <algorithm>
#include <cmath>

#include "wsq_internal.h"

namespace vlwsq {
namespace {

// Quadrants of a region in subband order; along an inverted direction the first half is
// the smaller one of an odd length.
std::array<Split, 4> Quadrants(const Split& s) {
  const Rect& r = s.r;
  int w0 = s.invX ? r.w / 2 : (r.w + 1) / 2, h0 = s.invY ? r.h / 2 : (r.h + 1) / 2;
  return {Split{Rect{r.x, r.y, w0, h0}, false, false}, Split{Rect{r.x + w0, r.y, r.w - w0, h0}, true, false},
          Split{Rect{r.x, r.y + h0, w0, r.h - h0}, false, true},
          Split{Rect{r.x + w0, r.y + h0, r.w - w0, r.h - h0}, true, true}};
}

// The decomposition's shape: for each quadrant of a region, the shape of its own split
// (none: the quadrant is a subband).
struct Shape {
  std::array<const Shape*, 4> child;
};
constexpr Shape kBand{};
constexpr Shape kOnce{{&kBand, &kBand, &kBand, &kBand}};
constexpr Shape kTwice{{&kOnce, &kOnce, &kOnce, &kOnce}};
constexpr Shape kLowest{{&kOnce, &kBand, &kBand, &kBand}};         // subbands 0-6
constexpr Shape kLow{{&kLowest, &kOnce, &kOnce, &kOnce}};           // subbands 0-18
constexpr Shape kCentre{{&kLow, &kTwice, &kTwice, &kBand}};         // subbands 0-51
constexpr Shape kRoot{{&kCentre, &kOnce, &kOnce, &kBand}};          // 60-63 left whole
constexpr Shape kRootAll{{&kCentre, &kOnce, &kOnce, &kOnce}};       // 60-63 split too

void Build(const Split& s, const Shape& shape, Layout& l, int& k) {
  if (!shape.child[0]) {
    l.bands[size_t(k++)] = s.r;
    return;
  }
  l.splits.push_back(s);
  const auto q = Quadrants(s);
  for (int i = 0; i < 4; ++i) Build(q[size_t(i)], *shape.child[size_t(i)], l, k);
}

}  // namespace

Layout MakeLayout(int width, int height, bool splitHighest) {
  Layout l;
  int k = 0;
  Build(Split{Rect{0, 0, width, height}, false, false}, splitHighest ? kRootAll : kRoot, l, k);
  if (!splitHighest) {
    // The unsplit quadrant's four parts, as the standard's tables place them.
    const Rect br = l.bands[size_t(k - 1)];
    --k;
    for (const Split& q : Quadrants(Split{br, true, true})) l.bands[size_t(k++)] = q.r;
  }
  return l;
}

// ---- filters ----

FilterPair PairFromHalves(const std::vector<double>& loHalf, size_t loLength, const std::vector<double>& hiHalf,
                          size_t hiLength) {
  FilterPair p;
  p.even = loLength % 2 == 0;
  auto build = [&](Filter& f, const std::vector<double>& half, size_t len, bool anti) {
    f.taps.assign(len, 0.0);
    if (len % 2 == 1) {
      int c = int(len / 2);
      f.first = -c;
      for (int n = 0; n <= c; ++n) f.taps[c + n] = f.taps[c - n] = half[n];
    } else {
      int m = int(len / 2);
      f.first = -m;
      for (int n = 0; n < m; ++n) {
        f.taps[m + n] = half[n];
        f.taps[m - 1 - n] = anti ? -half[n] : half[n];
      }
    }
  };
  build(p.lo, loHalf, loLength, false);
  build(p.hi, hiHalf, hiLength, true);
  return p;
}

void Halves(const FilterPair& p, std::vector<double>& lo, std::vector<double>& hi) {
  auto half = [](const Filter& f) {
    std::vector<double> h;
    for (int n = 0; n < int(f.taps.size()) + f.first; ++n) h.push_back(f.at(n));
    return h;
  };
  lo = half(p.lo);
  hi = half(p.hi);
}

FilterPair StandardPair(FilterBank bank) {
  if (bank == FilterBank::Odd97) {
    // The standard WSQ analysis filters (lowpass 9 taps, highpass 7 taps).
    return PairFromHalves({0.85269867900940, 0.37740285561265, -0.11062440441842, -0.02384946501938, 0.03782845550700}, 9,
                          {0.78848561640566, -0.41809227322221, -0.04068941760956, 0.06453888262894}, 7);
  }
  // Spline pair: lowpass (-1, 1, 8, 8, 1, -1) / (8 sqrt 2), highpass (-1, 1) / sqrt 2.
  const double s = 1.0 / (8.0 * std::sqrt(2.0));
  return PairFromHalves({8 * s, 1 * s, -1 * s}, 6, {8 * s}, 2);
}

// ---- 1-D transform with symmetric extension ----
namespace {

// Mirror an index into [0, n): whole-sample (period 2n-2) or half-sample (period 2n).
inline int MirrorWS(int i, int n) {
  if (n == 1) return 0;
  int p = 2 * n - 2;
  i %= p;
  if (i < 0) i += p;
  return i < n ? i : p - i;
}
inline int MirrorHS(int i, int n) {
  int p = 2 * n;
  i %= p;
  if (i < 0) i += p;
  return i < n ? i : p - 1 - i;
}

// One filtering direction over many lines at once: the n lines are rows of cols values
// (stride apart); filtering runs down the rows so that the inner loops run along them.
class Pass {
 public:
  explicit Pass(const FilterPair& fp) : f_(fp) {
    oLo_ = f_.even ? 1 : 0;
    oHi_ = 1;
    const int pad = kMaxFilterLength + 4;
    // For an output m = 2i + parity, low input k = i + dk contributes (-1)^j hi(j) and high
    // input k = i + dk contributes (-1)^j lo(j), j = m - 2k - offset.
    for (int par = 0; par < 2; ++par)
      for (int j = -pad; j <= pad; ++j) {
        double sign = (j & 1) ? -1.0 : 1.0;
        if (f_.hi.at(j) != 0.0 && ((par - oLo_ - j) & 1) == 0)
          taps_[par].lo.push_back({(par - oLo_ - j) / 2, float(sign * f_.hi.at(j))});
        if (f_.lo.at(j) != 0.0 && ((par - oHi_ - j) & 1) == 0)
          taps_[par].hi.push_back({(par - oHi_ - j) / 2, float(sign * f_.lo.at(j))});
      }
  }

  // inv: the high band is stored first.
  void Analyze(float* base, ptrdiff_t stride, int n, int cols, bool inv) {
    int nl = (n + 1) / 2, nh = n / 2;
    const size_t lo0 = inv ? size_t(nh) : 0, hi0 = inv ? 0 : size_t(nl);
    tmp_.resize(size_t(n) * cols);
    auto filter = [&](const Filter& h, int k, int offset, float* o) {
      int count = 0;
      for (size_t t = 0; t < h.taps.size(); ++t) {
        int i = 2 * k + offset + h.first + int(t);
        i = f_.even ? MirrorHS(i, n) : MirrorWS(i, n);
        rows_[count] = base + i * stride;
        coefs_[count++] = float(h.taps[t]);
      }
      Combine(o, count, cols);
    };
    for (int k = 0; k < nl; ++k) filter(f_.lo, k, oLo_, &tmp_[(lo0 + k) * cols]);
    for (int k = 0; k < nh; ++k) filter(f_.hi, k, oHi_, &tmp_[(hi0 + k) * cols]);
    for (int k = 0; k < n; ++k) std::copy_n(&tmp_[size_t(k) * cols], cols, base + k * stride);
  }

  void Synthesize(float* base, ptrdiff_t stride, int n, int cols, bool inv) {
    int nl = (n + 1) / 2, nh = n / 2;
    const int lo0 = inv ? nh : 0, hi0 = inv ? 0 : nl;
    tmp_.resize(size_t(n) * cols);
    // Rows of zeros (subbands that were not coded, or quantised to nothing) add nothing.
    nonzero_.assign(n, 0);
    for (int k = 0; k < n; ++k) {
      const float* r = base + k * stride;
      for (int x = 0; x < cols; ++x)
        if (r[x] != 0.0f) {
          nonzero_[k] = 1;
          break;
        }
    }
    for (int m = 0; m < n; ++m) {
      const Taps& t = taps_[m & 1];
      int count = 0;
      for (const auto& [dk, c] : t.lo) {
        int row;
        float sign;
        LowRow((m >> 1) + dk, n, nl, row, sign);
        if (!nonzero_[lo0 + row]) continue;
        rows_[count] = base + (lo0 + row) * stride;
        coefs_[count++] = c * sign;
      }
      for (const auto& [dk, c] : t.hi) {
        int row;
        float sign;
        if (!HighRow((m >> 1) + dk, n, nh, row, sign) || !nonzero_[hi0 + row]) continue;
        rows_[count] = base + (hi0 + row) * stride;
        coefs_[count++] = c * sign;
      }
      Combine(&tmp_[size_t(m) * cols], count, cols);
    }
    for (int k = 0; k < n; ++k) std::copy_n(&tmp_[size_t(k) * cols], cols, base + k * stride);
  }

 private:
  struct Taps {
    std::vector<std::pair<int, float>> lo, hi;
  };

  // o = the sum of coefs_[i] * rows_[i] over i < count, four rows to a pass over o.
  template <int G, bool First>
  void Group(float* o, int i, int cols) const {
    const float* r[G];
    float c[G];
    for (int j = 0; j < G; ++j) r[j] = rows_[i + j], c[j] = coefs_[i + j];
    for (int x = 0; x < cols; ++x) {
      float v = First ? 0.0f : o[x];
      for (int j = 0; j < G; ++j) v += c[j] * r[j][x];
      o[x] = v;
    }
  }
  template <bool First>
  void Groups(float* o, int i, int g, int cols) const {
    switch (g) {
      case 1: return Group<1, First>(o, i, cols);
      case 2: return Group<2, First>(o, i, cols);
      case 3: return Group<3, First>(o, i, cols);
      default: return Group<4, First>(o, i, cols);
    }
  }
  void Combine(float* o, int count, int cols) const {
    if (count == 0) {
      std::fill_n(o, cols, 0.0f);
      return;
    }
    Groups<true>(o, 0, std::min(count, 4), cols);
    for (int i = 4; i < count; i += 4) Groups<false>(o, i, std::min(count - i, 4), cols);
  }

  // Where subband sample k of any index lies among the kept ones, from the symmetry the
  // signal's extension gives the subband (and with which sign).
  void LowRow(int k, int n, int nl, int& row, float& sign) const {
    sign = 1.0f;
    if (!f_.even) {
      row = MirrorWS(2 * k, n) / 2;
      return;
    }
    int m = k % n;
    if (m < 0) m += n;
    row = m < nl ? m : n - 1 - m;
  }
  bool HighRow(int k, int n, int nh, int& row, float& sign) const {
    sign = 1.0f;
    if (!f_.even) {
      if (n < 2) return false;
      row = (MirrorWS(2 * k + 1, n) - 1) / 2;
      return true;
    }
    int m = k % n;
    if (m < 0) m += n;
    if (m < nh) {
      row = m;
      return true;
    }
    if (n % 2 == 1 && m == nh) return false;  // the antisymmetric band's zero
    row = n - 1 - m;
    sign = -1.0f;
    return true;
  }

  const FilterPair& f_;
  int oLo_, oHi_;
  Taps taps_[2];
  std::vector<float> tmp_;
  std::vector<char> nonzero_;
  // The input rows of one output row and their weights.
  std::array<const float*, 2 * kMaxFilterLength> rows_{};
  std::array<float, 2 * kMaxFilterLength> coefs_{};
};

// Rows are filtered as the columns of the transposed region.
// In tiles, so that both sides stay in the cache on large regions.
void Transpose(const float* src, ptrdiff_t sstride, int rows, int cols, float* dst, ptrdiff_t dstride) {
  constexpr int kTile = 16;
  for (int y0 = 0; y0 < rows; y0 += kTile)
    for (int x0 = 0; x0 < cols; x0 += kTile) {
      const int y1 = std::min(rows, y0 + kTile), x1 = std::min(cols, x0 + kTile);
      for (int y = y0; y < y1; ++y)
        for (int x = x0; x < x1; ++x) dst[x * dstride + y] = src[y * sstride + x];
    }
}

void Analyze2D(std::vector<float>& data, int width, const Split& s, Pass& pass, std::vector<float>& t) {
  const Rect& r = s.r;
  float* base = &data[size_t(r.y) * width + r.x];
  pass.Analyze(base, width, r.h, r.w, s.invY);
  t.resize(size_t(r.w) * r.h);
  Transpose(base, width, r.h, r.w, t.data(), r.h);
  pass.Analyze(t.data(), r.h, r.w, r.h, s.invX);
  Transpose(t.data(), r.h, r.w, r.h, base, width);
}

void Synthesize2D(std::vector<float>& data, int width, const Split& s, Pass& pass, std::vector<float>& t) {
  const Rect& r = s.r;
  float* base = &data[size_t(r.y) * width + r.x];
  t.resize(size_t(r.w) * r.h);
  Transpose(base, width, r.h, r.w, t.data(), r.h);
  pass.Synthesize(t.data(), r.h, r.w, r.h, s.invX);
  Transpose(t.data(), r.h, r.w, r.h, base, width);
  pass.Synthesize(base, width, r.h, r.w, s.invY);
}

}  // namespace

void Analyze(std::vector<float>& data, int width, const Layout& layout, const FilterPair& f) {
  Pass pass(f);
  std::vector<float> t;
  for (const Split& s : layout.splits) Analyze2D(data, width, s, pass, t);
}

void Synthesize(std::vector<float>& data, int width, const Layout& layout, const FilterPair& f) {
  Pass pass(f);
  std::vector<float> t;
  for (auto it = layout.splits.rbegin(); it != layout.splits.rend(); ++it) Synthesize2D(data, width, *it, pass, t);
}

}  // namespace vlwsq

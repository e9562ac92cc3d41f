// Binarisation of the enhanced image inside the mask at the local median, so that ridges
// and valleys share each part of the print evenly whatever the pressure there; small holes
// filled, specks dropped.
#include <algorithm>
#include <cmath>

#include "extractortuning.h"
#include "pipeline.h"

namespace vlfeatx {

using namespace tuning;

namespace {
int Root(std::vector<Run>& runs, int i) {
  while (runs[size_t(i)].parent != i) {
    const int p = runs[size_t(i)].parent;
    runs[size_t(i)].parent = runs[size_t(p)].parent;  // path halving
    i = p;
  }
  return i;
}

// Flips every 8-connected blob of value v with fewer than limit pixels, from the runs of
// each row joined through a union-find.
void DropSmall(Work& w, int W, int H, uint8_t v, int limit) {
  std::vector<uint8_t>& m = w.ridge;
  std::vector<Run>& runs = w.runs;
  runs.clear();
  size_t prevBegin = 0, prevEnd = 0;
  for (int y = 0; y < H; ++y) {
    const uint8_t* row = &m[size_t(y) * W];
    const size_t begin = runs.size();
    for (int x = 0; x < W;) {
      if (row[x] != v) {
        ++x;
        continue;
      }
      Run r{y, x, x, int(runs.size()), 0};
      while (x < W && row[x] == v) ++x;
      r.x1 = x;
      r.size = r.x1 - r.x0;
      runs.push_back(r);
    }
    // Runs of the row above that touch (also diagonally); both lists are sorted.
    size_t p = prevBegin;
    for (size_t i = begin; i < runs.size(); ++i) {
      while (p < prevEnd && runs[p].x1 < runs[i].x0) ++p;
      for (size_t q = p; q < prevEnd && runs[q].x0 <= runs[i].x1; ++q) {
        const int a = Root(runs, int(q)), b = Root(runs, int(i));
        if (a == b) continue;
        const int lo = std::min(a, b), hi = std::max(a, b);
        runs[size_t(hi)].parent = lo;
        runs[size_t(lo)].size += runs[size_t(hi)].size;
      }
    }
    prevBegin = begin, prevEnd = runs.size();
  }
  for (size_t i = 0; i < runs.size(); ++i) {
    if (runs[Root(runs, int(i))].size >= limit) continue;
    std::fill(&m[size_t(runs[i].y) * W + runs[i].x0], &m[size_t(runs[i].y) * W + runs[i].x1], uint8_t(1 - v));
  }
}

// Calls take(x0, x1, y) for each stretch of row y inside the mask.
template <class F>
void MaskSpans(const Fields& f, int W, int H, F&& take) {
  for (int y = 0; y < H; ++y) {
    const uint8_t* mask = &f.mask[size_t(y / kBlock) * f.bw];
    for (int bx = 0; bx < f.bw;) {
      if (!mask[bx]) {
        ++bx;
        continue;
      }
      const int b0 = bx;
      while (bx < f.bw && mask[bx]) ++bx;
      take(b0 * kBlock, std::min(W, bx * kBlock), y);
    }
  }
}

// Ridge level of every print block: the median of the enhanced values of the print blocks
// within kLevelRadius blocks, from histograms summed over the window (rows, then columns).
void LocalLevels(Work& w, const Fields& f, int W, int H) {
  const float* e = w.enhanced.v.data();
  double mag = 0;
  size_t n = 0;
  MaskSpans(f, W, H, [&](int x0, int x1, int y) {
    for (int x = x0; x < x1; ++x) mag += std::fabs(e[size_t(y) * W + x]);
    n += size_t(x1 - x0);
  });
  const size_t nb = size_t(f.bw) * f.bh;
  w.level.assign(nb, 0.f);
  if (n == 0 || mag <= 0) return;
  const float lo = -float(kLevelRange * mag / double(n)), scale = kLevelBins / (-2 * lo);
  std::vector<uint16_t>& hist = w.hist;  // per block, then per window row
  hist.assign(nb * kLevelBins, 0);
  MaskSpans(f, W, H, [&](int x0, int x1, int y) {
    for (int x = x0; x < x1; ++x) {
      const int b = std::clamp(int((e[size_t(y) * W + x] - lo) * scale), 0, kLevelBins - 1);
      ++hist[(size_t(y / kBlock) * f.bw + x / kBlock) * kLevelBins + b];
    }
  });
  constexpr int r = kLevelRadius;
  static_assert((2 * r + 1) * (2 * r + 1) * kBlock * kBlock <= 0xFFFF, "window counts fit 16 bits");
  std::vector<uint16_t>& row = w.histRow;
  row.assign(nb * kLevelBins, 0);
  for (int by = 0; by < f.bh; ++by) {
    uint16_t acc[kLevelBins] = {};
    auto add = [&](int bx, int sign) {
      const uint16_t* h = &hist[(size_t(by) * f.bw + bx) * kLevelBins];
      for (int b = 0; b < kLevelBins; ++b) acc[b] = uint16_t(acc[b] + sign * h[b]);
    };
    for (int bx = 0; bx < std::min(r, f.bw); ++bx) add(bx, 1);
    for (int bx = 0; bx < f.bw; ++bx) {
      if (bx + r < f.bw) add(bx + r, 1);
      if (bx - r - 1 >= 0) add(bx - r - 1, -1);
      std::copy(acc, acc + kLevelBins, &row[(size_t(by) * f.bw + bx) * kLevelBins]);
    }
  }
  std::vector<uint16_t>& column = hist;  // running window sums, one per block column
  column.assign(size_t(f.bw) * kLevelBins, 0);
  auto add = [&](int by, int sign) {
    for (int bx = 0; bx < f.bw; ++bx) {
      uint16_t* c = &column[size_t(bx) * kLevelBins];
      const uint16_t* h = &row[(size_t(by) * f.bw + bx) * kLevelBins];
      for (int b = 0; b < kLevelBins; ++b) c[b] = uint16_t(c[b] + sign * h[b]);
    }
  };
  for (int by = 0; by < std::min(r, f.bh); ++by) add(by, 1);
  for (int by = 0; by < f.bh; ++by) {
    if (by + r < f.bh) add(by + r, 1);
    if (by - r - 1 >= 0) add(by - r - 1, -1);
    for (int bx = 0; bx < f.bw; ++bx) {
      if (!f.mask[size_t(by) * f.bw + bx]) continue;
      const uint16_t* c = &column[size_t(bx) * kLevelBins];
      int total = 0;
      for (int b = 0; b < kLevelBins; ++b) total += c[b];
      // The bin holding the middle value, and the share of that bin below it.
      const float half = total / 2.f;
      float below = 0;
      int b = 0;
      while (b + 1 < kLevelBins && below + c[b] < half) below += c[b++];
      const float inside = c[b] ? (half - below) / c[b] : 0.5f;
      w.level[size_t(by) * f.bw + bx] = lo + (b + inside) / scale;
    }
  }
}
}  // namespace

void Binarize(Work& w, const Fields& f) {
  const int W = w.enhanced.width, H = w.enhanced.height;
  const float* e = w.enhanced.v.data();
  LocalLevels(w, f, W, H);
  w.ridge.assign(size_t(W) * H, 0);
  MaskSpans(f, W, H, [&](int x0, int x1, int y) {
    const float* level = &w.level[size_t(y / kBlock) * f.bw];
    for (int x = x0; x < x1; ++x) w.ridge[size_t(y) * W + x] = e[size_t(y) * W + x] > level[x / kBlock];
  });
  DropSmall(w, W, H, 0, kMaxHoleArea);
  // Filled holes stay inside the mask.
  std::vector<uint8_t>& keep = w.skeleton;
  keep.assign(w.ridge.size(), 0);
  MaskSpans(f, W, H, [&](int x0, int x1, int y) { std::fill(&keep[size_t(y) * W + x0], &keep[size_t(y) * W + x1], 1); });
  for (size_t i = 0; i < w.ridge.size(); ++i) w.ridge[i] &= keep[i];
  DropSmall(w, W, H, 1, kMinRidgeArea);
}

}  // namespace vlfeatx

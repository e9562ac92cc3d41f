// Binarisation of the enhanced image inside the mask at the median of the print, so that
// ridges and valleys share the print evenly whatever the pressure; small holes filled,
// specks dropped.
#include <algorithm>

#include "pipeline.h"
#include "tuning.h"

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
}  // namespace

void Binarize(Work& w, const Fields& f) {
  const int W = w.enhanced.width, H = w.enhanced.height;
  const float* e = w.enhanced.v.data();
  std::vector<float>& values = w.gy;  // gradients are no longer needed
  values.clear();
  MaskSpans(f, W, H, [&](int x0, int x1, int y) { values.insert(values.end(), e + size_t(y) * W + x0, e + size_t(y) * W + x1); });
  float level = 0;
  if (!values.empty()) {
    auto mid = values.begin() + ptrdiff_t(values.size() / 2);
    std::nth_element(values.begin(), mid, values.end());
    level = *mid;
  }
  w.ridge.assign(size_t(W) * H, 0);
  MaskSpans(f, W, H, [&](int x0, int x1, int y) {
    for (int x = x0; x < x1; ++x) w.ridge[size_t(y) * W + x] = e[size_t(y) * W + x] > level;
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

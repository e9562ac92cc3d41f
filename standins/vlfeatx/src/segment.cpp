// Segmentation mask: blocks with enough grey-level spread (against the print's own
// contrast, so that a faint capture is not taken for background) and a clear ridge
// direction, cleaned to solid regions (the largest component and those near its size, holes filled,
// ragged blocks dropped).
#include <algorithm>

#include "extractortuning.h"
#include "pipeline.h"

namespace vlfeatx {

using namespace tuning;

namespace {
// Labels 4-connected components of value v; returns the label of the largest (or -1).
int Components(const std::vector<uint8_t>& m, int bw, int bh, uint8_t v, std::vector<int>& label,
               std::vector<int>& sizes, std::vector<uint8_t>* touchesEdge) {
  label.assign(m.size(), -1);
  sizes.clear();
  if (touchesEdge) touchesEdge->clear();
  std::vector<int> stack;
  int best = -1;
  for (size_t s = 0; s < m.size(); ++s) {
    if (m[s] != v || label[s] >= 0) continue;
    const int id = int(sizes.size());
    sizes.push_back(0);
    if (touchesEdge) touchesEdge->push_back(0);
    stack.push_back(int(s));
    label[s] = id;
    while (!stack.empty()) {
      const int i = stack.back();
      stack.pop_back();
      ++sizes[id];
      const int x = i % bw, y = i / bw;
      if (touchesEdge && (x == 0 || y == 0 || x == bw - 1 || y == bh - 1)) (*touchesEdge)[id] = 1;
      const int nx[4] = {x - 1, x + 1, x, x}, ny[4] = {y, y, y - 1, y + 1};
      for (int k = 0; k < 4; ++k) {
        if (nx[k] < 0 || ny[k] < 0 || nx[k] >= bw || ny[k] >= bh) continue;
        const int j = ny[k] * bw + nx[k];
        if (m[j] == v && label[j] < 0) label[j] = id, stack.push_back(j);
      }
    }
    if (best < 0 || sizes[id] > sizes[best]) best = id;
  }
  return best;
}
}  // namespace

void Segment(Fields& f) {
  const int bw = f.bw, bh = f.bh;
  std::vector<uint8_t> m(size_t(bw) * bh);
  // The spread a print block needs: a share of the image's high spread, between a floor
  // (sensor noise) and the level that suits a print of good contrast.
  std::vector<float> spreads(f.spread);
  float level = kSegMinSpread;
  if (!spreads.empty()) {
    const auto at = spreads.begin() + ptrdiff_t(spreads.size() * 9 / 10);
    std::nth_element(spreads.begin(), at, spreads.end());
    level = std::clamp(kSegSpreadShare * *at, kSegFloorSpread, kSegMinSpread);
  }
  for (size_t i = 0; i < m.size(); ++i) m[i] = f.spread[i] >= level && f.coherence[i] >= kSegMinCoherence;
  // Ragged edges and isolated blocks out, small gaps in.
  for (int pass = 0; pass < 2; ++pass) {
    std::vector<uint8_t> n = m;
    for (int y = 0; y < bh; ++y)
      for (int x = 0; x < bw; ++x) {
        int c = 0;
        for (int dy = -1; dy <= 1; ++dy)
          for (int dx = -1; dx <= 1; ++dx)
            if ((dx || dy) && x + dx >= 0 && y + dy >= 0 && x + dx < bw && y + dy < bh) c += m[(y + dy) * bw + x + dx];
        n[y * bw + x] = m[y * bw + x] ? c >= kSegMinNeighbours : c >= 6;
      }
    m.swap(n);
  }
  std::vector<int> label, sizes;
  const int best = Components(m, bw, bh, 1, label, sizes, nullptr);
  // The largest region and any other of a good part of its size (a print split by a
  // crease or a pale band is still one print); specks go.
  for (size_t i = 0; i < m.size(); ++i)
    m[i] = best >= 0 && label[i] >= 0 && sizes[size_t(label[i])] >= kSegKeepShare * sizes[size_t(best)];
  std::vector<uint8_t> edge;
  Components(m, bw, bh, 0, label, sizes, &edge);
  for (size_t i = 0; i < m.size(); ++i)
    if (!m[i] && !edge[label[i]]) m[i] = 1;
  f.mask = std::move(m);
  int blocks = 0;
  double coh = 0;
  for (size_t i = 0; i < f.mask.size(); ++i)
    if (f.mask[i]) ++blocks, coh += f.coherence[i];
  f.foregroundPixels = blocks * kBlock * kBlock;
  f.meanCoherence = blocks ? float(coh / blocks) : 0.f;
}

}  // namespace vlfeatx

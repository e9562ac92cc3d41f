// Thinning to one-pixel ridges (two-subiteration parallel thinning), then removal of the
// corner pixels of staircases so that every ridge pixel has at most two neighbours.
// Each subiteration visits only the pixels still set, and decides from a table indexed
// by the eight neighbours.
#include <array>

#include "pipeline.h"

namespace vlfeatx {

namespace {
// Neighbour bits, clockwise from north: bit k is p[k] of N, NE, E, SE, S, SW, W, NW.
constexpr std::array<std::array<uint8_t, 256>, 2> MakeDeletable() {
  std::array<std::array<uint8_t, 256>, 2> t{};
  for (int step = 0; step < 2; ++step)
    for (int code = 0; code < 256; ++code) {
      int p[8] = {}, b = 0, a = 0;
      for (int k = 0; k < 8; ++k) p[k] = (code >> k) & 1;
      for (int k = 0; k < 8; ++k) b += p[k], a += !p[k] && p[(k + 1) % 8];
      if (b < 2 || b > 6 || a != 1) continue;
      t[size_t(step)][size_t(code)] = step == 0 ? (p[0] * p[2] * p[4] == 0 && p[2] * p[4] * p[6] == 0)
                                                : (p[0] * p[2] * p[6] == 0 && p[0] * p[4] * p[6] == 0);
    }
  return t;
}
constexpr auto kDeletable = MakeDeletable();

inline int Code(const uint8_t* s, size_t i, int W) {
  return s[i - W] | s[i - W + 1] << 1 | s[i + 1] << 2 | s[i + W + 1] << 3 | s[i + W] << 4 | s[i + W - 1] << 5 |
         s[i - 1] << 6 | s[i - W - 1] << 7;
}
}  // namespace

void Thin(Work& w) {
  const int W = w.norm.width, H = w.norm.height;
  std::vector<uint8_t>& sk = w.skeleton;
  sk = w.ridge;
  uint8_t* s = sk.data();
  for (int x = 0; x < W; ++x) s[x] = s[size_t(H - 1) * W + x] = 0;
  for (int y = 0; y < H; ++y) s[size_t(y) * W] = s[size_t(y) * W + W - 1] = 0;
  std::vector<int>& live = w.label;  // set pixels, in raster order
  std::vector<int>& del = w.stack;
  live.clear();
  for (size_t i = 0; i < sk.size(); ++i)
    if (s[i]) live.push_back(int(i));
  for (bool changed = true; changed;) {
    changed = false;
    for (int step = 0; step < 2; ++step) {
      del.clear();
      for (int i : live)
        if (kDeletable[size_t(step)][size_t(Code(s, size_t(i), W))]) del.push_back(i);
      if (del.empty()) continue;
      changed = true;
      for (int i : del) s[i] = 0;
      size_t n = 0;
      for (int i : live)
        if (s[i]) live[n++] = i;
      live.resize(n);
    }
  }
  // An L corner between two 4-neighbours that touch diagonally is redundant when nothing
  // else hangs on it.
  for (int i : live) {
    const bool N = s[i - W], E = s[i + 1], S = s[i + W], Wt = s[i - 1];
    const bool NE = s[i - W + 1], SE = s[i + W + 1], SW = s[i + W - 1], NW = s[i - W - 1];
    if ((N && E && !S && !Wt && !SW) || (E && S && !N && !Wt && !NW) || (S && Wt && !N && !E && !NE) ||
        (Wt && N && !S && !E && !SE))
      s[i] = 0;
  }
}

}  // namespace vlfeatx

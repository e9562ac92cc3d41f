// Minutiae by crossing number on the skeleton: endings (1) and bifurcations (3), each
// with a direction from the traced ridge, snapped to the orientation field.
#include <cmath>
#include <numbers>

#include "extractortuning.h"
#include "pipeline.h"
#include "skeletontrace.h"

namespace vlfeatx {

using namespace tuning;

int CrossingNumber(const std::vector<uint8_t>& s, int W, int x, int y) {
  const size_t i = size_t(y) * W + x;
  const int p[8] = {s[i - W], s[i - W + 1], s[i + 1], s[i + W + 1], s[i + W], s[i + W - 1], s[i - 1], s[i - W - 1]};
  int t = 0;
  for (int k = 0; k < 8; ++k) t += p[k] != p[(k + 1) % 8];
  return t / 2;
}

Trace Follow(const std::vector<uint8_t>& s, int W, int H, int x, int y, int nx, int ny, int maxSteps) {
  Trace t;
  int px = x, py = y, cx = nx, cy = ny;
  t.x = cx, t.y = cy, t.steps = 1;
  while (t.steps < maxSteps) {
    if (cx < 1 || cy < 1 || cx >= W - 1 || cy >= H - 1) return t;
    const int cn = CrossingNumber(s, W, cx, cy);
    if (cn == 1) { t.end = TraceEnd::Ending; return t; }
    if (cn >= 3) { t.end = TraceEnd::Junction; return t; }
    // Next: a neighbour of the current pixel that is neither the previous pixel nor next to
    // it (4-neighbours first).
    static constexpr int kDx[8] = {0, 1, 0, -1, 1, 1, -1, -1}, kDy[8] = {-1, 0, 1, 0, -1, 1, 1, -1};
    int bx = -1, by = -1;
    for (int k = 0; k < 8 && bx < 0; ++k) {
      const int qx = cx + kDx[k], qy = cy + kDy[k];
      if (!s[size_t(qy) * W + qx] || (qx == px && qy == py)) continue;
      if (std::abs(qx - px) <= 1 && std::abs(qy - py) <= 1) continue;
      if (qx == x && qy == y) continue;
      bx = qx, by = qy;
    }
    if (bx < 0) return t;
    px = cx, py = cy, cx = bx, cy = by;
    t.x = cx, t.y = cy, ++t.steps;
  }
  return t;
}

namespace {
constexpr float kPi = float(std::numbers::pi);

// The orientation's direction (theta or theta + pi) nearest to the traced one.
float Snap(const Fields& f, float x, float y, float traced) {
  const float t = OrientationAt(f, x, y);
  float d = std::remainder(traced - t, 2 * kPi);
  float r = std::fabs(d) <= kPi / 2 ? t : t + kPi;
  if (r >= 2 * kPi) r -= 2 * kPi;
  return r;
}
}  // namespace

std::vector<Found> DetectMinutiae(const Work& w, const Fields& f) {
  const int W = w.norm.width, H = w.norm.height;
  const std::vector<uint8_t>& s = w.skeleton;
  std::vector<Found> out;
  static constexpr int kDx[8] = {0, 1, 1, 1, 0, -1, -1, -1}, kDy[8] = {-1, -1, 0, 1, 1, 1, 0, -1};
  for (int y = 1; y + 1 < H; ++y)
    for (int x = 1; x + 1 < W; ++x) {
      if (!s[size_t(y) * W + x]) continue;
      const int cn = CrossingNumber(s, W, x, y);
      if (cn != 1 && cn != 3) continue;
      // Branch starts: the first set pixel of each run around the ring.
      int starts[3][2], n = 0;
      for (int k = 0; k < 8 && n < 3; ++k) {
        const int prev = (k + 7) % 8;
        if (s[size_t(y + kDy[k]) * W + x + kDx[k]] && !s[size_t(y + kDy[prev]) * W + x + kDx[prev]])
          starts[n][0] = x + kDx[k], starts[n][1] = y + kDy[k], ++n;
      }
      if (n != cn) continue;
      float vx[3], vy[3];
      for (int b = 0; b < n; ++b) {
        const Trace t = Follow(s, W, H, x, y, starts[b][0], starts[b][1], kDirectionSteps);
        vx[b] = float(t.x - x), vy[b] = float(t.y - y);
        const float l = std::hypot(vx[b], vy[b]);
        if (l > 0) vx[b] /= l, vy[b] /= l;
      }
      Found m;
      m.x = float(x), m.y = float(y), m.kind = cn;
      float dx, dy;
      if (cn == 1) {
        dx = -vx[0], dy = -vy[0];  // the ridge runs out towards the ending
      } else {
        // The stem points away from the other two branches; the fork opens the other way.
        int stem = 0;
        float worst = 4;
        for (int b = 0; b < 3; ++b) {
          const float c = vx[b] * vx[(b + 1) % 3] + vy[b] * vy[(b + 1) % 3] + vx[b] * vx[(b + 2) % 3] +
                          vy[b] * vy[(b + 2) % 3];
          if (c < worst) worst = c, stem = b;
        }
        dx = -vx[stem], dy = -vy[stem];
      }
      m.direction = Snap(f, m.x, m.y, std::atan2(dy, dx));
      const int bi = (y / kBlock) * f.bw + x / kBlock;
      m.reliability = f.coherence[bi];
      out.push_back(m);
    }
  return out;
}

}  // namespace vlfeatx

// Master print: print area, pattern, orientation and period maps, ridge growth, and the
// minutiae of the thinned ridges.
#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "fpsynth/fpsynth.h"
#include "mathutil.h"
#include "random.h"
#include "tuning.h"

namespace fpsynth {
namespace {

using namespace tuning;

// ---- print area ----

struct Shape {
  double cx, cy, a, bt, bb, e;
};

Shape MakeShape(Random& rng) {
  Shape s;
  s.a = rng.Uniform(kHalfWidthMin, kHalfWidthMax);
  s.bt = rng.Uniform(kHalfHeightTopMin, kHalfHeightTopMax);
  s.bb = rng.Uniform(kHalfHeightBottomMin, kHalfHeightBottomMax);
  s.e = rng.Uniform(kShapeExponentMin, kShapeExponentMax);
  s.cx = kCanvasWidth / 2.0;
  s.cy = (kCanvasHeight + s.bt - s.bb) / 2.0;
  return s;
}

bool InShape(const Shape& s, double x, double y) {
  const double u = std::fabs(x - s.cx) / s.a;
  const double v = std::fabs(y - s.cy) / (y < s.cy ? s.bt : s.bb);
  return std::pow(u, s.e) + std::pow(v, s.e) <= 1;
}

// Chamfer distance (3-4 weights, in pixels) from every pixel to the
// nearest pixel outside the mask.
std::vector<float> EdgeDistance(const std::vector<uint8_t>& mask, int w, int h) {
  const float big = 1e9f;
  std::vector<float> d(mask.size());
  for (size_t i = 0; i < mask.size(); ++i) d[i] = mask[i] ? big : 0;
  auto at = [&](int x, int y) -> float { return (x < 0 || y < 0 || x >= w || y >= h) ? 0 : d[size_t(y) * w + x]; };
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      float& v = d[size_t(y) * w + x];
      if (v == 0) continue;
      v = std::min({v, at(x - 1, y) + 3, at(x, y - 1) + 3, at(x - 1, y - 1) + 4, at(x + 1, y - 1) + 4});
    }
  for (int y = h - 1; y >= 0; --y)
    for (int x = w - 1; x >= 0; --x) {
      float& v = d[size_t(y) * w + x];
      if (v == 0) continue;
      v = std::min({v, at(x + 1, y) + 3, at(x, y + 1) + 3, at(x + 1, y + 1) + 4, at(x - 1, y + 1) + 4});
    }
  for (float& v : d) v /= 3;
  return d;
}

// ---- pattern and orientation ----

PatternClass DrawClass(Random& rng) {
  int r = rng.Int(0, 999);
  for (int c = 0; c < 5; ++c) {
    if (r < kClassShare[c]) return static_cast<PatternClass>(c);
    r -= kClassShare[c];
  }
  return PatternClass::Whorl;
}

struct Singular {
  std::vector<Point> cores, deltas;
  double archSlope = 0, archRow = 0;
};

Singular PlaceSingular(PatternClass c, const Shape& s, Random& rng) {
  Singular sp;
  const double cx = s.cx + rng.Uniform(-20, 20), cy = s.cy + rng.Uniform(-45, 5);
  switch (c) {
    case PatternClass::Arch:
      sp.archSlope = rng.Uniform(kArchHeightMin, kArchHeightMax);
      sp.archRow = s.cy + rng.Uniform(-10, 40);
      break;
    case PatternClass::TentedArch: {
      const double dy = rng.Uniform(45, 70);
      sp.cores.push_back({cx, cy - dy / 2});
      sp.deltas.push_back({cx + rng.Uniform(-4, 4), cy + dy / 2});
      break;
    }
    case PatternClass::LeftLoop:
    case PatternClass::RightLoop: {
      const double side = c == PatternClass::LeftLoop ? 1 : -1;
      sp.cores.push_back({cx - side * rng.Uniform(0, 15), cy - rng.Uniform(25, 45)});
      sp.deltas.push_back({cx + side * rng.Uniform(35, 60), cy + rng.Uniform(60, 90)});
      break;
    }
    case PatternClass::Whorl: {
      const double sep = rng.Uniform(14, 34), tilt = rng.Uniform(-60, 60) * kDeg;
      sp.cores.push_back({cx - sep / 2 * std::cos(tilt), cy - 20 - sep / 2 * std::sin(tilt)});
      sp.cores.push_back({cx + sep / 2 * std::cos(tilt), cy - 20 + sep / 2 * std::sin(tilt)});
      const double dy = rng.Uniform(60, 90);
      sp.deltas.push_back({cx - rng.Uniform(70, 95), cy + dy + rng.Uniform(-10, 10)});
      sp.deltas.push_back({cx + rng.Uniform(70, 95), cy + dy + rng.Uniform(-10, 10)});
      break;
    }
  }
  return sp;
}

struct Wave {
  double amp, kx, ky, phase;
};

std::vector<Wave> MakeWaves(Random& rng, int n, double amplitude, double lmin, double lmax) {
  std::vector<Wave> w;
  for (int i = 0; i < n; ++i) {
    const double phi = rng.Uniform(0, M_PI), lambda = rng.Uniform(lmin, lmax);
    w.push_back({amplitude * rng.Uniform(0.5, 1.0), 2 * M_PI * std::cos(phi) / lambda,
                 2 * M_PI * std::sin(phi) / lambda, rng.Uniform(0, 2 * M_PI)});
  }
  return w;
}

double WaveSum(const std::vector<Wave>& waves, double x, double y) {
  double v = 0;
  for (const Wave& w : waves) v += w.amp * std::sin(w.kx * x + w.ky * y + w.phase);
  return v;
}

// Ridge direction (image coordinates, y down) from the zero-pole model: half the sum of
// the arguments towards the cores less those towards the deltas, taken with y pointing
// up and mirrored back.
double ZeroPole(const Singular& sp, double x, double y) {
  double t = 0;
  for (const Point& c : sp.cores) t += std::atan2(-(y - c.y), x - c.x);
  for (const Point& d : sp.deltas) t -= std::atan2(-(y - d.y), x - d.x);
  return -0.5 * t;
}

double ArchDirection(const Singular& sp, const Shape& s, double x, double y) {
  const double u = std::clamp((x - s.cx) / (s.a * 1.15), -1.0, 1.0);
  const double fall = std::exp(-std::pow((y - sp.archRow) / 170, 2));
  return std::atan(sp.archSlope * std::sin(M_PI * u) * fall);
}

double WrapPi(double a) {
  a = std::fmod(a, M_PI);
  return a < 0 ? a + M_PI : a;
}

// ---- Gabor filter bank ----

constexpr int kTaps = 2 * kGaborRadius + 1;
constexpr int kPeriodSteps = static_cast<int>((kPeriodMax - kPeriodMin) / kPeriodStep + 0.5) + 1;

// Kernel rows padded to kRowTaps with zeros; the padding reads the pixel after the
// window, which the growth region always has.
constexpr int kRowTaps = 16;
static_assert(kRowTaps > kTaps);
constexpr size_t kKernelSize = size_t(kTaps) * kRowTaps;

struct Bank {
  std::vector<float> k;  // [orientation * period steps + period][row][tap]
  const float* Kernel(int index) const { return &k[size_t(index) * kKernelSize]; }
};

// Taps of a zero-mean Gabor kernel whose wave has period `wave` across direction th.
void GaborTaps(double th, double wave, std::vector<double>& taps) {
  const double c = std::cos(th), s = std::sin(th);
  taps.assign(kTaps * kTaps, 0);
  double envSum = 0, waveSum = 0;
  std::vector<double> env(kTaps * kTaps);
  for (int dy = -kGaborRadius; dy <= kGaborRadius; ++dy)
    for (int dx = -kGaborRadius; dx <= kGaborRadius; ++dx) {
      const double along = dx * c + dy * s, across = -dx * s + dy * c;
      const int i = (dy + kGaborRadius) * kTaps + dx + kGaborRadius;
      env[i] = std::exp(-along * along / (2 * kGaborSigmaAlong * kGaborSigmaAlong) -
                        across * across / (2 * kGaborSigmaAcross * kGaborSigmaAcross));
      taps[i] = std::cos(2 * M_PI * across / wave);
      envSum += env[i];
      waveSum += env[i] * taps[i];
    }
  const double mean = waveSum / envSum;
  for (int i = 0; i < kTaps * kTaps; ++i) taps[i] = env[i] * (taps[i] - mean);
}

// Response of the taps to a ridge wave of the given period across direction th.
double Response(const std::vector<double>& taps, double th, double period) {
  const double c = std::cos(th), s = std::sin(th);
  double r = 0;
  for (int dy = -kGaborRadius; dy <= kGaborRadius; ++dy)
    for (int dx = -kGaborRadius; dx <= kGaborRadius; ++dx)
      r += taps[(dy + kGaborRadius) * kTaps + dx + kGaborRadius] * std::cos(2 * M_PI * (-dx * s + dy * c) / period);
  return r;
}

// Repeated filtering settles on the period the kernel passes best, which the envelope
// and the removed mean push below the wave's own: lengthen the wave until the best
// passed period is the wanted one.
double CompensatedWave(double period) {
  std::vector<double> taps;
  double wave = period;
  for (int round = 0; round < 8; ++round) {
    GaborTaps(0, wave, taps);
    double best = -1e300, bestPeriod = period;
    for (double p = period * 0.7; p <= period * 1.4; p += period * 0.002) {
      const double r = Response(taps, 0, p);
      if (r > best) best = r, bestPeriod = p;
    }
    wave *= period / bestPeriod;
  }
  return wave;
}

Bank MakeBank() {
  Bank b;
  b.k.assign(size_t(kOrientationSteps) * kPeriodSteps * kKernelSize, 0.f);
  std::vector<double> wave(kPeriodSteps), taps;
  for (int p = 0; p < kPeriodSteps; ++p) wave[p] = CompensatedWave(kPeriodMin + p * kPeriodStep);
  for (int o = 0; o < kOrientationSteps; ++o) {
    const double th = M_PI * o / kOrientationSteps;
    for (int p = 0; p < kPeriodSteps; ++p) {
      const double period = kPeriodMin + p * kPeriodStep;
      GaborTaps(th, wave[p], taps);
      // Unit response to a ridge wave of the wanted period and direction.
      const double gain = Response(taps, th, period);
      float* out = &b.k[(size_t(o) * kPeriodSteps + p) * kKernelSize];
      for (int i = 0; i < kTaps * kTaps; ++i) out[(i / kTaps) * kRowTaps + i % kTaps] = static_cast<float>(taps[i] / gain);
    }
  }
  return b;
}

const Bank& TheBank() {
  static const Bank bank = MakeBank();
  return bank;
}

// ---- growth ----

// One kernel over the window at src (rows w apart). Column sums kept apart and added in
// a fixed order: it vectorises and gives the same result on every build, and in the AVX2
// clone that CPUs with it run (AVX2 without FMA: products and sums stay apart, so no
// contraction changes a bit). The caller checks the window's bounds; the sanitizers'
// per-load checks would make the growth some ten times slower.
__attribute__((no_sanitize("address", "undefined"), target_clones("avx2", "default"))) float FilterAt(
    const float* k, const float* src, int w) {
  float acc[kRowTaps] = {};
  for (int dy = 0; dy < kTaps; ++dy, src += w, k += kRowTaps)
    for (int dx = 0; dx < kRowTaps; ++dx) acc[dx] += k[dx] * src[dx];
  float sum = 0;
  for (float a : acc) sum += a;
  return sum;
}

void Grow(Master& m, const std::vector<uint8_t>& region, Random& rng) {
  const int w = m.width, h = m.height;
  const size_t n = size_t(w) * h;
  const Bank& bank = TheBank();
  std::vector<uint16_t> kernel(n, 0);
  for (size_t i = 0; i < n; ++i) {
    if (!region[i]) continue;
    int o = static_cast<int>(std::lround(m.orientation[i] / M_PI * kOrientationSteps)) % kOrientationSteps;
    int p = static_cast<int>(std::lround((m.period[i] - kPeriodMin) / kPeriodStep));
    kernel[i] = static_cast<uint16_t>(o * kPeriodSteps + std::clamp(p, 0, kPeriodSteps - 1));
  }

  // The padding behind the last row is what the last kernel row's padding reads.
  std::vector<float> f(n + kRowTaps, 0.f), g(n + kRowTaps, 0.f);
  std::vector<size_t> inside;
  for (size_t i = 0; i < n; ++i)
    if (m.mask[i]) inside.push_back(i);
  const int seeds = rng.Int(kSeedsMin, kSeedsMax);
  for (int s = 0; s < seeds && !inside.empty(); ++s) {
    const size_t at = inside[static_cast<size_t>(rng.Unit() * inside.size())];
    const int sx = int(at % w), sy = int(at / w);
    const double th = m.orientation[at], per = m.period[at], phase = rng.Uniform(0, 2 * M_PI);
    const int r = static_cast<int>(kSeedRadius);
    for (int dy = -r; dy <= r; ++dy)
      for (int dx = -r; dx <= r; ++dx) {
        if (dx * dx + dy * dy > kSeedRadius * kSeedRadius) continue;
        const size_t i = size_t(sy + dy) * w + sx + dx;
        if (!region[i]) continue;
        f[i] = static_cast<float>(std::cos(2 * M_PI * (-dx * std::sin(th) + dy * std::cos(th)) / per + phase));
      }
  }

  // Pixels within the filter's reach of a grown one are worked on.
  std::vector<int> sat((w + 1) * (h + 1));
  auto active = [&](int x, int y) {
    const int x0 = std::max(0, x - kGaborRadius), x1 = std::min(w, x + kGaborRadius + 1);
    const int y0 = std::max(0, y - kGaborRadius), y1 = std::min(h, y + kGaborRadius + 1);
    return sat[y1 * (w + 1) + x1] - sat[y0 * (w + 1) + x1] - sat[y1 * (w + 1) + x0] + sat[y0 * (w + 1) + x0] > 0;
  };
  int settle = -1;
  double shares[kStableIterations] = {};
  for (int it = 0; it < kGrowthMaxIterations && settle != 0; ++it) {
    for (int y = 0; y < h; ++y) {
      int row = 0;
      for (int x = 0; x < w; ++x) {
        row += f[size_t(y) * w + x] != 0.f;
        sat[(y + 1) * (w + 1) + x + 1] = sat[y * (w + 1) + x + 1] + row;
      }
    }
    for (int y = kGaborRadius; y < h - kGaborRadius; ++y)
      for (int x = kGaborRadius; x < w - kGaborRadius; ++x) {
        const size_t i = size_t(y) * w + x;
        if (!region[i] || !active(x, y)) {
          g[i] = f[i];
          continue;
        }
        const size_t start = (size_t(y) - kGaborRadius) * w + x - kGaborRadius;
        // Checked here once per pixel: the filter itself runs unchecked.
        if (start + size_t(kTaps - 1) * w + kRowTaps > f.size()) std::abort();
        const float sum = FilterAt(bank.Kernel(kernel[i]), f.data() + start, w);
        g[i] = std::clamp(static_cast<float>(kGrowthGain) * sum, -1.f, 1.f);
      }
    f.swap(g);
    if (settle > 0) {
      --settle;
      continue;
    }
    // Grown once the share of saturated pixels stops rising.
    size_t grown = 0;
    for (size_t i : inside) grown += std::fabs(f[i]) > kFilledLevel;
    const double share = double(grown) / double(inside.size());
    if (it >= kStableIterations && share > kFilledShare && share - shares[it % kStableIterations] < kStableRise)
      settle = kSettleIterations;
    shares[it % kStableIterations] = share;
  }
  f.resize(n);
  m.field = std::move(f);
}

// ---- thinning and minutiae ----

// Zhang-Suen thinning in place (1 ridge, 0 valley).
void Thin(std::vector<uint8_t>& b, int w, int h) {
  std::vector<size_t> del;
  for (bool changed = true; changed;) {
    changed = false;
    for (int pass = 0; pass < 2; ++pass) {
      del.clear();
      for (int y = 1; y < h - 1; ++y)
        for (int x = 1; x < w - 1; ++x) {
          const size_t i = size_t(y) * w + x;
          if (!b[i]) continue;
          const uint8_t p[8] = {b[i - w], b[i - w + 1], b[i + 1], b[i + w + 1], b[i + w], b[i + w - 1], b[i - 1], b[i - w - 1]};
          int count = 0, trans = 0;
          for (int k = 0; k < 8; ++k) {
            count += p[k];
            trans += !p[k] && p[(k + 1) % 8];
          }
          if (count < 2 || count > 6 || trans != 1) continue;
          if (pass == 0 && ((p[0] && p[2] && p[4]) || (p[2] && p[4] && p[6]))) continue;
          if (pass == 1 && ((p[0] && p[2] && p[6]) || (p[0] && p[4] && p[6]))) continue;
          del.push_back(i);
        }
      for (size_t i : del) b[i] = 0;
      changed |= !del.empty();
    }
  }
}

constexpr int kNx[8] = {0, 1, 1, 1, 0, -1, -1, -1};
constexpr int kNy[8] = {-1, -1, 0, 1, 1, 1, 0, -1};

int CrossingNumber(const std::vector<uint8_t>& s, int w, int x, int y) {
  int t = 0;
  for (int k = 0; k < 8; ++k) {
    const int a = s[size_t(y + kNy[k]) * w + x + kNx[k]], b = s[size_t(y + kNy[(k + 1) % 8]) * w + x + kNx[(k + 1) % 8]];
    t += a != b;
  }
  return t / 2;
}

struct Trace {
  Point end;
  bool full = false;  // ran the whole length without meeting another minutia
};

// Follows the skeleton from (x, y) through its first step (sx, sy).
Trace Follow(const std::vector<uint8_t>& s, int w, int h, int x, int y, int sx, int sy, std::vector<int>& seen, int mark) {
  Trace t;
  seen[size_t(y) * w + x] = mark;
  int cx = sx, cy = sy;
  double len = std::hypot(sx - x, sy - y);
  for (;;) {
    seen[size_t(cy) * w + cx] = mark;
    if (cx < 1 || cy < 1 || cx >= w - 1 || cy >= h - 1) break;
    if (CrossingNumber(s, w, cx, cy) != 2) break;
    if (len >= kTraceLength) {
      t.full = true;
      break;
    }
    int next = -1;
    for (int pass = 0; pass < 2 && next < 0; ++pass)
      for (int k = pass; k < 8; k += 2) {  // edge neighbours first
        const size_t j = size_t(cy + kNy[k]) * w + cx + kNx[k];
        if (s[j] && seen[j] != mark) {
          next = k;
          break;
        }
      }
    if (next < 0) break;
    cx += kNx[next];
    cy += kNy[next];
    len += (next % 2) ? M_SQRT2 : 1;
  }
  t.end = {double(cx), double(cy)};
  return t;
}

double Wrap2Pi(double a) {
  a = std::fmod(a, 2 * M_PI);
  return a < 0 ? a + 2 * M_PI : a;
}

std::vector<Minutia> FindMinutiae(const Master& m, const std::vector<float>& edge) {
  const int w = m.width, h = m.height;
  std::vector<uint8_t> s(m.field.size());
  for (size_t i = 0; i < s.size(); ++i) s[i] = m.field[i] > 0;
  Thin(s, w, h);
  std::vector<int> seen(s.size(), 0);
  int mark = 0;
  std::vector<Minutia> found;
  for (int y = 1; y < h - 1; ++y)
    for (int x = 1; x < w - 1; ++x) {
      const size_t i = size_t(y) * w + x;
      if (!s[i] || edge[i] < kMinutiaEdge) continue;
      const int cn = CrossingNumber(s, w, x, y);
      if (cn != 1 && cn != 3) continue;
      // One starting step per branch: the first set neighbour of each run, an edge
      // neighbour when the run has one.
      std::vector<int> starts;
      for (int k = 0; k < 8; ++k) {
        const bool on = s[size_t(y + kNy[k]) * w + x + kNx[k]];
        const bool before = s[size_t(y + kNy[(k + 7) % 8]) * w + x + kNx[(k + 7) % 8]];
        if (on && !before) {
          int pick = k;
          for (int j = k; s[size_t(y + kNy[j % 8]) * w + x + kNx[j % 8]] && j < k + 8; ++j)
            if (j % 2 == 0) {
              pick = j % 8;
              break;
            }
          starts.push_back(pick);
        }
      }
      if (static_cast<int>(starts.size()) != cn) continue;
      ++mark;
      std::vector<double> angles;
      bool full = true;
      for (int k : starts) {
        for (int o : starts) seen[size_t(y + kNy[o]) * w + x + kNx[o]] = mark;
        const Trace t = Follow(s, w, h, x, y, x + kNx[k], y + kNy[k], seen, mark);
        full &= t.full;
        angles.push_back(std::atan2(t.end.y - y, t.end.x - x));
      }
      if (!full) continue;
      Minutia mn;
      mn.x = x;
      mn.y = y;
      if (cn == 1) {
        mn.type = MinutiaType::Ending;
        mn.direction = Wrap2Pi(angles[0] + M_PI);
      } else {
        mn.type = MinutiaType::Bifurcation;
        // The two branches closest in angle open the fork.
        double best = 10;
        for (int a = 0; a < 3; ++a)
          for (int b = a + 1; b < 3; ++b) {
            double d = std::fabs(std::remainder(angles[a] - angles[b], 2 * M_PI));
            if (d < best) {
              best = d;
              mn.direction = Wrap2Pi(angles[a] + std::remainder(angles[b] - angles[a], 2 * M_PI) / 2);
            }
          }
      }
      found.push_back(mn);
    }
  std::vector<bool> drop(found.size(), false);
  for (size_t a = 0; a < found.size(); ++a)
    for (size_t b = a + 1; b < found.size(); ++b)
      if (std::hypot(found[a].x - found[b].x, found[a].y - found[b].y) < kMinutiaMinDistance) drop[a] = drop[b] = true;
  std::vector<Minutia> out;
  for (size_t a = 0; a < found.size(); ++a)
    if (!drop[a]) out.push_back(found[a]);
  return out;
}

}  // namespace

float Master::At(const std::vector<float>& map, double x, double y) const {
  if (map.empty()) return 0;
  x = std::clamp(x, 0.0, double(width - 1));
  y = std::clamp(y, 0.0, double(height - 1));
  const int x0 = std::min(int(x), width - 2), y0 = std::min(int(y), height - 2);
  const double fx = x - x0, fy = y - y0;
  const float* r0 = &map[size_t(y0) * width + x0];
  const float* r1 = r0 + width;
  return static_cast<float>((r0[0] * (1 - fx) + r0[1] * fx) * (1 - fy) + (r1[0] * (1 - fx) + r1[1] * fx) * fy);
}

bool Master::Inside(double x, double y) const {
  const long xi = std::lround(x), yi = std::lround(y);
  if (xi < 0 || yi < 0 || xi >= width || yi >= height) return false;
  return mask[size_t(yi) * width + xi] != 0;
}

Image Master::RidgeImage() const {
  Image img;
  img.width = width;
  img.height = height;
  img.pixels.resize(size_t(width) * height);
  for (size_t i = 0; i < img.pixels.size(); ++i) {
    const double r = std::clamp(field[i] / (2 * kEdgeSoftness) + 0.5, 0.0, 1.0);
    img.pixels[i] = static_cast<uint8_t>(std::lround(235 - 190 * softMask[i] * r));
  }
  return img;
}

Master MakeMaster(uint64_t fingerSeed) {
  Master m;
  m.fingerSeed = fingerSeed;
  m.width = kCanvasWidth;
  m.height = kCanvasHeight;
  const int w = m.width, h = m.height;
  const size_t n = size_t(w) * h;

  Random shapeRng({fingerSeed, kStreamShape});
  const Shape shape = MakeShape(shapeRng);
  m.mask.assign(n, 0);
  double sx = 0, sy = 0;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      if (InShape(shape, x, y)) {
        m.mask[size_t(y) * w + x] = 1;
        sx += x;
        sy += y;
        ++m.area;
      }
  m.centre = {sx / m.area, sy / m.area};
  const std::vector<float> edge = EdgeDistance(m.mask, w, h);
  m.softMask.resize(n);
  for (size_t i = 0; i < n; ++i) m.softMask[i] = static_cast<float>(Smooth01(edge[i] / kSoftEdge));
  std::vector<uint8_t> region(n, 0);
  {
    std::vector<uint8_t> outside(n);
    for (size_t i = 0; i < n; ++i) outside[i] = !m.mask[i];
    const std::vector<float> out = EdgeDistance(outside, w, h);
    for (int y = kGaborRadius; y < h - kGaborRadius; ++y)
      for (int x = kGaborRadius; x < w - kGaborRadius; ++x) {
        const size_t i = size_t(y) * w + x;
        region[i] = m.mask[i] || out[i] <= kGrowthMargin;
      }
  }

  Random patternRng({fingerSeed, kStreamPattern});
  m.pattern = DrawClass(patternRng);
  const Singular sp = PlaceSingular(m.pattern, shape, patternRng);
  m.cores = sp.cores;
  m.deltas = sp.deltas;
  const std::vector<Wave> bend = MakeWaves(patternRng, kOrientationTerms, kOrientationCorrection * kDeg,
                                           kOrientationWaveMin, kOrientationWaveMax);
  Random periodRng({fingerSeed, kStreamPeriod});
  const double base = periodRng.Uniform(kPeriodBaseMin, kPeriodBaseMax);
  const std::vector<Wave> pwaves = MakeWaves(periodRng, 3, kPeriodVariation / 2, 150, 400);
  const double slope = periodRng.Uniform(-0.6, 0.6) / 200;  // change per pixel down the print

  m.orientation.resize(n);
  m.period.resize(n);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      const size_t i = size_t(y) * w + x;
      const double th = m.pattern == PatternClass::Arch ? ArchDirection(sp, shape, x, y) : ZeroPole(sp, x, y);
      m.orientation[i] = static_cast<float>(WrapPi(th + WaveSum(bend, x, y)));
      m.period[i] = static_cast<float>(
          std::clamp(base + WaveSum(pwaves, x, y) + slope * (y - shape.cy), kPeriodMin, kPeriodMax));
    }

  Random seedRng({fingerSeed, kStreamSeeds});
  Grow(m, region, seedRng);

  m.ridges.resize(n);
  for (size_t i = 0; i < n; ++i) m.ridges[i] = m.mask[i] && m.field[i] > 0;
  m.minutiae = FindMinutiae(m, edge);
  return m;
}

const char* PatternName(PatternClass c) {
  switch (c) {
    case PatternClass::Arch: return "arch";
    case PatternClass::TentedArch: return "tented arch";
    case PatternClass::LeftLoop: return "left loop";
    case PatternClass::RightLoop: return "right loop";
    case PatternClass::Whorl: return "whorl";
  }
  return "?";
}

}  // namespace fpsynth

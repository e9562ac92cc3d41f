// Impressions of a master: placement, skin distortion, tone, noise and marks, and the
// ground truth carried through the same transform.
#include <algorithm>
#include <cmath>

#include "fpsynth/fpsynth.h"
#include "mathutil.h"
#include "random.h"
#include "tuning.h"

namespace fpsynth {
namespace {

using namespace tuning;

Point Rotate(Point p, double c, double s) { return {p.x * c - p.y * s, p.x * s + p.y * c}; }

double PrintFraction(const Master& m, const ImpressionTransform& t, int w, int h) {
  long in = 0, all = 0;
  for (int y = 0; y < m.height; y += 3)
    for (int x = 0; x < m.width; x += 3) {
      if (!m.mask[size_t(y) * m.width + x]) continue;
      ++all;
      const Point q = t.Forward({double(x), double(y)});
      in += q.x >= 0 && q.y >= 0 && q.x <= w - 1 && q.y <= h - 1;
    }
  return all ? double(in) / all : 0;
}

struct Blotch {
  Point c;
  double r, strength;
  bool wet;
};

struct Scratch {
  Point a, b;
  double strength;
};

double SegmentDistance(Point p, Point a, Point b) {
  const double dx = b.x - a.x, dy = b.y - a.y, l2 = dx * dx + dy * dy;
  const double t = l2 > 0 ? std::clamp(((p.x - a.x) * dx + (p.y - a.y) * dy) / l2, 0.0, 1.0) : 0;
  return std::hypot(p.x - a.x - t * dx, p.y - a.y - t * dy);
}

}  // namespace

// ---- transform ----

namespace {

// Whether hypot(x, y) < limit (limit > 0), with the squared length deciding wherever it is
// clearly on one side (hypot is exact and slow; every answer is the one hypot gives).
bool ShorterThan(double x, double y, double limit) {
  const double q = x * x + y * y, l2 = limit * limit;
  if (q < l2 * (1 - 1e-9)) return true;
  if (q > l2 * (1 + 1e-9)) return false;
  return std::hypot(x, y) < limit;
}

// The skin displacement with the rigid offset's cosine and sine given, so that the
// iterations of the inverse compute them once.
Point SkinTurned(const ImpressionTransform& t, Point p, double c, double sn) {
  const Point d{p.x - t.contact.x, p.y - t.contact.y};
  // Inside the inner radius nothing moves (the ramp below is 0 there).
  if (t.innerRadius > 0 && t.outerRadius > t.innerRadius && ShorterThan(d.x, d.y, t.innerRadius)) return p;
  const double s = Smooth01((std::hypot(d.x, d.y) - t.innerRadius) / (t.outerRadius - t.innerRadius));
  if (s == 0) return p;
  const Point r = Rotate(d, c, sn);
  return {p.x + s * (r.x + t.skinShift.x - d.x), p.y + s * (r.y + t.skinShift.y - d.y)};
}

}  // namespace

Point ImpressionTransform::Skin(Point p) const { return SkinTurned(*this, p, std::cos(skinAngle), std::sin(skinAngle)); }

Point ImpressionTransform::SkinInverse(Point q) const {
  // Fixed point of x = q - D(x): the displacement changes slowly, so this contracts.
  const double c = std::cos(skinAngle), sn = std::sin(skinAngle);
  Point x = q;
  for (int i = 0; i < 60; ++i) {
    const Point f = SkinTurned(*this, x, c, sn);
    const Point next{x.x - (f.x - q.x), x.y - (f.y - q.y)};
    const bool done = ShorterThan(next.x - x.x, next.y - x.y, 1e-6);
    x = next;
    if (done) break;
  }
  return x;
}

Point ImpressionTransform::Forward(Point p) const {
  const Point q = Skin(p);
  const Point r = Rotate({q.x - printCentre.x, q.y - printCentre.y}, std::cos(angle), std::sin(angle));
  return {r.x + windowCentre.x, r.y + windowCentre.y};
}

Point ImpressionTransform::Inverse(Point w) const {
  const Point r = Rotate({w.x - windowCentre.x, w.y - windowCentre.y}, std::cos(angle), -std::sin(angle));
  return SkinInverse({r.x + printCentre.x, r.y + printCentre.y});
}

double ImpressionTransform::ForwardDirection(Point p, double direction) const {
  const Point a = Forward(p), b = Forward({p.x + 3 * std::cos(direction), p.y + 3 * std::sin(direction)});
  double d = std::atan2(b.y - a.y, b.x - a.x);
  return d < 0 ? d + 2 * M_PI : d;
}

// ---- impression ----

Impression MakeImpression(const Master& m, uint64_t impressionSeed, const ImpressionOptions& o) {
  Impression imp;
  imp.fingerSeed = m.fingerSeed;
  imp.impressionSeed = impressionSeed;
  imp.preset = o.preset;
  if (o.width <= 0 || o.height <= 0 || o.width > kMaxWindow || o.height > kMaxWindow) return imp;
  const int k = o.preset == Preset::Hard ? 1 : 0;
  const int W = o.width, H = o.height;
  ImpressionTransform& t = imp.transform;

  Random skin({m.fingerSeed, impressionSeed, kStreamSkin});
  const double ca = skin.Uniform(0, 2 * M_PI), cr = kContactOffset[k] * std::sqrt(skin.Unit());
  t.contact = {m.centre.x + cr * std::cos(ca), m.centre.y + cr * std::sin(ca)};
  t.innerRadius = skin.Uniform(kInnerRadiusMin[k], kInnerRadiusMax[k]);
  t.outerRadius = t.innerRadius + kRampWidth[k];
  t.skinAngle = skin.Uniform(-kSkinAngle[k], kSkinAngle[k]) * kDeg;
  t.skinShift = {skin.Uniform(-kSkinShift[k], kSkinShift[k]), skin.Uniform(-kSkinShift[k], kSkinShift[k])};

  Random place({m.fingerSeed, impressionSeed, kStreamPlacement});
  t.printCentre = m.centre;
  t.angle = place.Uniform(-kRotation[k], kRotation[k]) * kDeg;
  // Shift the print about the window centre; narrow the shift until enough of the print
  // lies inside, keeping the best try for a window too small for that.
  ImpressionTransform best = t;
  double bestFraction = -1, range = kShiftShare[k];
  for (int i = 0; i < kPlacementTries; ++i, range *= 0.9) {
    t.windowCentre = {W / 2.0 + place.Uniform(-range, range) * W, H / 2.0 + place.Uniform(-range, range) * H};
    const double f = PrintFraction(m, t, W, H);
    if (f > bestFraction) {
      bestFraction = f;
      best = t;
    }
    if (f >= kPrintInside[k]) break;
  }
  t = best;
  imp.printFraction = bestFraction;

  Random tone({m.fingerSeed, impressionSeed, kStreamTone});
  const double threshold = tone.Uniform(-kPressure[k], kPressure[k]);
  const double background = tone.Uniform(kBackgroundMin, kBackgroundMax);
  const double contrast = tone.Uniform(kContrastMin[k], kContrastMax[k]);
  const double bgTilt = tone.Uniform(0, 2 * M_PI), bgWave = 2 * M_PI / tone.Uniform(200, 500), bgPhase = tone.Uniform(0, 2 * M_PI);

  std::vector<Blotch> blotches;
  std::vector<Scratch> scratches;
  Random marks({m.fingerSeed, impressionSeed, kStreamMarks});
  if (!o.clean) {
    const int nb = marks.Int(0, kBlotchesMax[k]);
    for (int i = 0; i < nb; ++i)
      blotches.push_back({{marks.Uniform(0, W), marks.Uniform(0, H)}, marks.Uniform(kBlotchRadiusMin, kBlotchRadiusMax[k]),
                          marks.Uniform(0.3, 1.0) * kBlotchStrength[k], marks.Unit() < 0.5});
    const int ns = marks.Int(0, kScratchesMax[k]);
    for (int i = 0; i < ns; ++i) {
      const Point a{marks.Uniform(0, W), marks.Uniform(0, H)};
      const double dir = marks.Uniform(0, 2 * M_PI), len = marks.Uniform(kScratchLengthMin, kScratchLengthMax);
      scratches.push_back({a, {a.x + len * std::cos(dir), a.y + len * std::sin(dir)}, marks.Uniform(0.5, 1.0) * kScratchStrength[k]});
    }
  }
  Random noise({m.fingerSeed, impressionSeed, kStreamNoise});

  imp.image.width = W;
  imp.image.height = H;
  imp.image.pixels.resize(size_t(W) * H);
  const double bgCos = std::cos(bgTilt), bgSin = std::sin(bgTilt);
  for (int y = 0; y < H; ++y)
    for (int x = 0; x < W; ++x) {
      const Point p = t.Inverse({double(x), double(y)});
      const double edge = m.At(m.softMask, p.x, p.y);
      const double bg = background + kBackgroundVariation * std::sin(bgWave * (x * bgCos + y * bgSin) + bgPhase);
      double ridge = edge > 0 ? std::clamp((m.At(m.field, p.x, p.y) - threshold) / kEdgeSoftness + 0.5, 0.0, 1.0) : 0;
      for (const Blotch& b : blotches) {
        const double d2 = (x - b.c.x) * (x - b.c.x) + (y - b.c.y) * (y - b.c.y);
        const double g = b.strength * std::exp(-d2 / (2 * b.r * b.r));
        ridge = b.wet ? ridge + (1 - ridge) * g : ridge * (1 - g);
      }
      double v = bg - contrast * edge * ridge;
      for (const Scratch& s : scratches) {
        const double d = SegmentDistance({double(x), double(y)}, s.a, s.b);
        if (d < 3 * kScratchWidth) v += (bg - v) * s.strength * std::exp(-d * d / (2 * kScratchWidth * kScratchWidth));
      }
      if (!o.clean) v += kNoise[k] * noise.Normal();
      imp.image.pixels[size_t(y) * W + x] = static_cast<uint8_t>(std::lround(std::clamp(v, 0.0, 255.0)));
    }

  for (const Minutia& mn : m.minutiae) {
    const Point q = t.Forward({mn.x, mn.y});
    if (q.x < 0 || q.y < 0 || q.x > W - 1 || q.y > H - 1) continue;
    imp.minutiae.push_back({q.x, q.y, t.ForwardDirection({mn.x, mn.y}, mn.direction), mn.type});
  }
  return imp;
}

}  // namespace fpsynth

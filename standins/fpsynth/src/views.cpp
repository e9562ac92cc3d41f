// Views of a scanned print: placement, elastic distortion, pressure, moisture, tone, noise.
#include "fpsynth/views.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "mathutil.h"
#include "random.h"

namespace fpsynth {

namespace {

constexpr int kMaxPgmSide = 8192;
constexpr uint64_t kStreamView = 101;

// Next header token of a PGM, skipping white space and comments.
bool Token(const std::string& s, size_t& at, std::string* out) {
  for (;;) {
    while (at < s.size() && std::isspace(static_cast<unsigned char>(s[at]))) ++at;
    if (at < s.size() && s[at] == '#') {
      while (at < s.size() && s[at] != '\n') ++at;
      continue;
    }
    break;
  }
  const size_t b = at;
  while (at < s.size() && !std::isspace(static_cast<unsigned char>(s[at]))) ++at;
  *out = s.substr(b, at - b);
  return at > b;
}

bool Number(const std::string& t, int* v) {
  if (t.empty() || t.size() > 6 || t.find_first_not_of("0123456789") != std::string::npos) return false;
  *v = std::stoi(t);
  return true;
}

// Grey level of the paper or platen: a high percentile of the image.
double BackgroundLevel(const Image& im) {
  std::vector<int> hist(256, 0);
  for (uint8_t v : im.pixels) ++hist[v];
  const size_t want = im.pixels.size() * 95 / 100;
  size_t n = 0;
  for (int v = 0; v < 256; ++v)
    if ((n += size_t(hist[size_t(v)])) >= want) return v;
  return 255;
}

}  // namespace

bool ParsePgm(const std::string& bytes, Image* out, std::string* error) {
  size_t at = 0;
  std::string magic, ws, hs, ms;
  int w = 0, h = 0, maxval = 0;
  if (!Token(bytes, at, &magic) || magic != "P5") return *error = "not a binary PGM (P5)", false;
  if (!Token(bytes, at, &ws) || !Token(bytes, at, &hs) || !Token(bytes, at, &ms) || !Number(ws, &w) ||
      !Number(hs, &h) || !Number(ms, &maxval))
    return *error = "malformed PGM header", false;
  if (maxval != 255) return *error = "PGM maxval is not 255", false;
  if (w <= 0 || h <= 0 || w > kMaxPgmSide || h > kMaxPgmSide) return *error = "PGM size out of range", false;
  ++at;  // the single white space after maxval
  if (bytes.size() < at || bytes.size() - at != size_t(w) * size_t(h)) return *error = "PGM pixel count does not match", false;
  out->width = w, out->height = h;
  out->pixels.assign(bytes.begin() + long(at), bytes.end());
  return true;
}

bool ReadPgm(const std::string& path, Image* out, std::string* error) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return *error = "cannot open " + path, false;
  std::ostringstream s;
  s << in.rdbuf();
  if (!ParsePgm(s.str(), out, error)) return *error = path + ": " + *error, false;
  return true;
}

Image MakeView(const Image& print, const ViewOptions& o) {
  Image v;
  v.width = o.width > 0 ? o.width : print.width;
  v.height = o.height > 0 ? o.height : print.height;
  v.pixels.assign(size_t(v.width) * v.height, 255);
  if (print.width <= 0 || print.height <= 0) return v;
  const double bg = BackgroundLevel(print);
  Random r({o.seed, kStreamView});
  // Elastic displacement: a few smooth waves of long wavelength, each direction apart.
  struct Wave {
    double kx, ky, phase, ax, ay;
  };
  Wave waves[3];
  for (Wave& w : waves) {
    const double len = r.Uniform(160, 320), dir = r.Uniform(0, 2 * M_PI);
    w.kx = 2 * M_PI / len * std::cos(dir), w.ky = 2 * M_PI / len * std::sin(dir);
    w.phase = r.Uniform(0, 2 * M_PI);
    w.ax = r.Uniform(-1, 1) * o.distortion / 2, w.ay = r.Uniform(-1, 1) * o.distortion / 2;
  }
  const double c = std::cos(o.angle * kDeg), s = std::sin(o.angle * kDeg);
  const double pcx = print.width / 2.0, pcy = print.height / 2.0;
  const double wcx = v.width / 2.0 + o.dx, wcy = v.height / 2.0 + o.dy;
  std::vector<float> f(v.pixels.size());
  for (int y = 0; y < v.height; ++y)
    for (int x = 0; x < v.width; ++x) {
      double ux = x - wcx, uy = y - wcy;
      for (const Wave& w : waves) {
        const double t = std::sin(w.kx * x + w.ky * y + w.phase);
        ux += w.ax * t, uy += w.ay * t;
      }
      // Window to print: turn back by the angle.
      const double px = c * ux + s * uy + pcx, py = -s * ux + c * uy + pcy;
      double val = bg;
      if (px >= 0 && py >= 0 && px <= print.width - 1 && py <= print.height - 1) {
        const int x0 = std::min(int(px), print.width - 2 < 0 ? 0 : print.width - 2);
        const int y0 = std::min(int(py), print.height - 2 < 0 ? 0 : print.height - 2);
        const int x1 = std::min(x0 + 1, print.width - 1), y1 = std::min(y0 + 1, print.height - 1);
        const double tx = px - x0, ty = py - y0;
        auto at = [&](int X, int Y) { return double(print.pixels[size_t(Y) * print.width + X]); };
        val = (at(x0, y0) * (1 - tx) + at(x1, y0) * tx) * (1 - ty) + (at(x0, y1) * (1 - tx) + at(x1, y1) * tx) * ty;
      }
      f[size_t(y) * v.width + x] = float(val);
    }
  // Pressure: heavy contact spreads the dark ridges (a minimum filter), light contact
  // narrows them (a maximum filter), blended half way.
  if (o.pressure != 0) {
    std::vector<float> g(f);
    for (int y = 0; y < v.height; ++y)
      for (int x = 0; x < v.width; ++x) {
        float e = f[size_t(y) * v.width + x];
        for (int dy = -1; dy <= 1; ++dy)
          for (int dx = -1; dx <= 1; ++dx) {
            const int X = std::clamp(x + dx, 0, v.width - 1), Y = std::clamp(y + dy, 0, v.height - 1);
            const float q = f[size_t(Y) * v.width + X];
            e = o.pressure > 0 ? std::min(e, q) : std::max(e, q);
          }
        g[size_t(y) * v.width + x] = 0.5f * (e + f[size_t(y) * v.width + x]);
      }
    f.swap(g);
  }
  struct Patch {
    double x, y, r, strength;
    bool wet;
  };
  std::vector<Patch> patches;
  for (int i = 0; i < o.blotches; ++i)
    patches.push_back({r.Uniform(0, v.width), r.Uniform(0, v.height), r.Uniform(15, 40), r.Uniform(0.3, 0.7), r.Unit() < 0.5});
  for (int y = 0; y < v.height; ++y)
    for (int x = 0; x < v.width; ++x) {
      double val = f[size_t(y) * v.width + x];
      double depth = (bg - val) * o.contrast;  // how far below the background
      for (const Patch& p : patches) {
        const double g = p.strength * std::exp(-((x - p.x) * (x - p.x) + (y - p.y) * (y - p.y)) / (2 * p.r * p.r));
        depth = p.wet ? depth + (bg * 0.8 - depth) * g : depth * (1 - g);
      }
      val = bg - depth + o.brightness + o.noise * r.Normal();
      v.pixels[size_t(y) * v.width + x] = uint8_t(std::lround(std::clamp(val, 0.0, 255.0)));
    }
  return v;
}

ViewOptions RealisticView(const Image& print, uint64_t seed, int k) {
  Random r({seed, uint64_t(k), kStreamView + 1});
  ViewOptions o;
  o.seed = seed * 1000 + uint64_t(k);
  if (k == 0) {
    o.noise = 3;
    return o;
  }
  // A window of 0.6 to 0.8 of each side: about half the print's area or more.
  const double share = r.Uniform(0.72, 0.85);
  o.width = std::max(64, int(print.width * share)) | 1;
  o.height = std::max(64, int(print.height * share));
  o.angle = r.Uniform(-25, 25);
  o.dx = r.Uniform(-0.12, 0.12) * print.width;
  o.dy = r.Uniform(-0.12, 0.12) * print.height;
  o.distortion = r.Uniform(3, 9);
  o.pressure = r.Int(-1, 1);
  o.blotches = r.Int(0, 2);
  o.contrast = r.Uniform(0.15, 1.0);
  o.brightness = r.Uniform(-20, 15);
  o.noise = r.Uniform(2, 8);
  return o;
}

}  // namespace fpsynth

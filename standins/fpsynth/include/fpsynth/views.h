// Views of a scanned print: what another capture of the same finger looks like. A view
// places the print in a reader window (shift, rotation, part of the print only), bends it
// with a smooth elastic displacement (skin pressed and dragged), and changes pressure
// (ridges thicker or thinner), moisture (blotches), tone and sensor noise. Deterministic
// from the options and the seed.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "fpsynth/fpsynth.h"

namespace fpsynth {

// A binary PGM (P5, maxval 255, comments allowed) into an image; false with a message for
// anything else, a size that does not match the bytes, or a side beyond 8192.
bool ParsePgm(const std::string& bytes, Image* out, std::string* error);
bool ReadPgm(const std::string& path, Image* out, std::string* error);

struct ViewOptions {
  int width = 0, height = 0;  // window; 0 takes the print's side
  double angle = 0;           // rotation of the print, degrees
  double dx = 0, dy = 0;      // where the print's centre lands, from the window centre
  double distortion = 0;      // largest elastic displacement, pixels
  int pressure = 0;           // -1 light (thin ridges), +1 heavy (thick ridges)
  int blotches = 0;           // dry or wet patches
  double contrast = 1;        // ridge depth against the background
  double brightness = 0;      // added grey level
  double noise = 0;           // sensor noise, grey levels
  uint64_t seed = 1;
};

Image MakeView(const Image& print, const ViewOptions& options);

// View k of a finger in a realistic spread: k = 0 a light change of the whole print, later
// views a reader window of about half to two thirds of the print, shifted, turned up to
// 25 degrees, distorted and with pressure, moisture and tone changes (down to a faint capture).
ViewOptions RealisticView(const Image& print, uint64_t seed, int k);

}  // namespace fpsynth

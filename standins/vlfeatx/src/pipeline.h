// Internal stages of the extractor, one source file each, run in this order by extract.cpp.
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

namespace vlfeatx {

struct Grey {  // working image at 500 dpi
  int width = 0, height = 0;
  std::vector<float> v;
};

// Fields on the block grid (block centres at b * kBlock + kBlock / 2 - 0.5).
struct Fields {
  int bw = 0, bh = 0;
  std::vector<float> spread;     // grey-level spread per block
  std::vector<float> c2, s2;     // smoothed doubled-angle ridge direction (unit length)
  std::vector<float> coherence;  // raw tensor coherence
  std::vector<uint8_t> mask;     // foreground blocks
  std::vector<float> period;     // ridge period, pixels
  int foregroundPixels = 0;
  float meanCoherence = 0;
};

struct Found {
  float x = 0, y = 0, direction = 0;
  int kind = 1;  // 1 ending, 3 bifurcation
  float reliability = 0;
};

// A stretch of equal pixels in row y, [x0, x1), a node of a union-find.
struct Run {
  int y = 0, x0 = 0, x1 = 0, parent = 0, size = 0;
};

// Work buffers of one context.
struct Work {
  Grey norm, enhanced;
  std::vector<double> sum, sum2, cells;
  std::vector<float> gx, gy;
  std::vector<float> contrast;  // grey-level spread around each pixel
  std::vector<uint8_t> ridge, skeleton;
  std::vector<int> stack, label;
  std::vector<int> kernelRow, columns;
  std::vector<float> weights, blend, level;
  std::vector<uint16_t> hist, histRow;
  std::vector<Run> runs;
};

void BuildGaborTables();  // once, before any extraction
void Normalize(const Grey& in, Work& w, Fields& f);
void OrientationField(Work& w, Fields& f);
void Segment(Fields& f);
void RidgeFrequency(const Work& w, Fields& f);
void Enhance(Work& w, const Fields& f);
void Binarize(Work& w, const Fields& f);
void Thin(Work& w);
std::vector<Found> DetectMinutiae(const Work& w, const Fields& f);
void RemoveFalseMinutiae(const Work& w, const Fields& f, std::vector<Found>& m);

// Ridge direction (mod pi) at a pixel, from the block field.
float OrientationAt(const Fields& f, float x, float y);
float PeriodAt(const Fields& f, float x, float y);
bool MaskAt(const Fields& f, int x, int y);

struct Quality {
  int image = 4, feature = 1;
  bool ok = false, partial = false;
};
Quality Judge(const Fields& f, int minutiae, int mode);

}  // namespace vlfeatx

// Synthetic fingerprint generator.
//
// A finger seed makes one master print (print area, pattern class with its cores and
// deltas, orientation and ridge-period maps, ridges grown by oriented Gabor filtering)
// and its ground-truth minutiae. An impression seed makes one capture of that master
// (placement, skin distortion, pressure, contrast, noise, blotches, scratches, sensor
// window) with the ground truth carried through the same transform. Everything is
// deterministic from the two seeds: no global random state, no clock.
#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "vlinterfaces/rawimage.h"

namespace fpsynth {

enum class Preset { Standard, Hard };
enum class PatternClass { Arch, TentedArch, LeftLoop, RightLoop, Whorl };
// Crossing number of the minutia on the thinned ridges.
enum class MinutiaType { Ending = 1, Bifurcation = 3 };

const char* PresetName(Preset p);
// "standard" or "hard"; false for anything else.
bool ParsePreset(const std::string& name, Preset* out);
const char* PatternName(PatternClass c);

struct Point {
  double x = 0, y = 0;
};

// Position in pixels (x right, y down); direction in radians in [0, 2 pi), measured from
// the x axis towards y: for an ending the way the ridge runs out, for a bifurcation the
// way its two branches open.
struct Minutia {
  double x = 0, y = 0;
  double direction = 0;
  MinutiaType type = MinutiaType::Ending;
};

// Row-major grey image, 0 black.
struct Image {
  int width = 0, height = 0;
  std::vector<uint8_t> pixels;
};

struct Master {
  uint64_t fingerSeed = 0;
  int width = 0, height = 0;  // canvas
  PatternClass pattern = PatternClass::Arch;
  std::vector<Point> cores, deltas;
  std::vector<float> orientation;  // ridge direction, radians mod pi
  std::vector<float> period;       // ridge period, pixels
  std::vector<float> field;        // grown ridge field in [-1, 1], ridges positive
  std::vector<uint8_t> mask;       // 1 inside the print area
  std::vector<float> softMask;     // 0 outside, rising to 1 inside the print edge
  std::vector<uint8_t> ridges;     // binarised field inside the mask, 1 ridge
  std::vector<Minutia> minutiae;   // ground truth
  Point centre;                    // centroid of the print area
  int area = 0;                    // pixels in the mask

  float At(const std::vector<float>& map, double x, double y) const;  // bilinear, clamped
  bool Inside(double x, double y) const;                               // in the mask
  Image RidgeImage() const;                                            // the clean print
};

Master MakeMaster(uint64_t fingerSeed);

// Master coordinates to window coordinates: skin distortion about the contact centre,
// then rotation about the print centre and translation into the window.
class ImpressionTransform {
 public:
  Point contact;           // contact centre, master coordinates
  double innerRadius = 0;  // no distortion inside
  double outerRadius = 0;  // full distortion from here out
  double skinAngle = 0;    // rigid offset reached outside outerRadius
  Point skinShift;
  Point printCentre;       // master coordinates
  double angle = 0;        // rotation of the print, radians
  Point windowCentre;      // where printCentre lands in the window

  Point Forward(Point master) const;
  Point Inverse(Point window) const;
  double ForwardDirection(Point master, double direction) const;

 private:
  Point Skin(Point p) const;
  Point SkinInverse(Point p) const;
};

struct ImpressionOptions {
  Preset preset = Preset::Standard;
  int width = 256, height = 360;
  // No noise, blotches or scratches (geometry, pressure and contrast as the preset).
  bool clean = false;
};

struct Impression {
  uint64_t fingerSeed = 0, impressionSeed = 0;
  Preset preset = Preset::Standard;
  Image image;
  ImpressionTransform transform;
  double printFraction = 0;        // share of the print area inside the window
  std::vector<Minutia> minutiae;   // ground truth in window coordinates
};

Impression MakeImpression(const Master& master, uint64_t impressionSeed, const ImpressionOptions& options);

// The image of MakeImpression(master(), impressionSeed, options). With FPSYNTH_CACHE_DIR
// naming a folder the process may write, an image once made is kept there and read back by
// later calls in any process, keyed by the seeds, the options and the generator's own
// sources; master() is then called only for an image not yet kept. Without the variable,
// or where the folder cannot be used, the image is made every time.
Image ImpressionImage(uint64_t fingerSeed, uint64_t impressionSeed, const ImpressionOptions& options,
                      const std::function<const Master&()>& master);

// What a reader puts into its image header besides the image's own words. The format's
// width, height, resolutions and bits per pixel are the generator's (500 dpi, 8 bits).
struct ReaderWords {
  vlimage::RawImageIdentity identity;
  VL_DATA_FORMAT format{2, 0, 0, 500, 500, 8, {2, 8, 2, 0, 1}};
};

// The raw image exactly as a reader delivers it: header and pixels.
std::vector<uint8_t> RawImage(const Image& image, const ReaderWords& reader);

// One capture for a simulated reader: the raw image for these seeds and this window.
// Empty for a window of width or height 0 or beyond 4096 pixels.
std::vector<uint8_t> MakeRawImage(uint64_t fingerSeed, uint64_t impressionSeed, Preset preset, uint32_t width,
                                  uint32_t height, const ReaderWords& reader);

std::string Pgm(const Image& image);
// One line per minutia: "x y direction type", direction in degrees, type "ending" or
// "bifurcation", after a "#" header line.
std::string GroundTruthText(const std::vector<Minutia>& minutiae);
// Reads GroundTruthText back; false on a malformed line.
bool ParseGroundTruth(const std::string& text, std::vector<Minutia>* out);

struct DataSetOptions {
  int fingers = 1, impressions = 1;
  uint64_t firstFingerSeed = 1;
  uint64_t firstImpressionSeed = 1;
  ImpressionOptions impression;
  ReaderWords reader;
};

struct DataSetEntry {
  int finger = 0, impression = 0;
  uint64_t fingerSeed = 0, impressionSeed = 0;
  std::string stem;  // file names without extension
};

// Fingers get seeds firstFingerSeed + f, impressions firstImpressionSeed + i. For each
// impression writes <stem>.raw, <stem>.pgm and <stem>.txt into folder (which must
// exist); for each finger master-<finger>.pgm and master-<finger>.txt; and seeds.txt.
// False with a message when a file cannot be written.
bool BuildDataSet(const std::string& folder, const DataSetOptions& options, std::vector<DataSetEntry>* entries,
                  std::string* error);

}  // namespace fpsynth

// Pieces shared by the WSQ encoder and decoder: markers, the subband layout, the
// symmetric wavelet transform, Huffman tables and the bit streams.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "wsq_codec.h"

namespace vlwsq {

// Markers (second byte after 0xFF).
enum Marker : uint16_t {
  kSOI = 0xFFA0,
  kEOI = 0xFFA1,
  kSOF = 0xFFA2,
  kSOB = 0xFFA3,
  kDTT = 0xFFA4,
  kDQT = 0xFFA5,
  kDHT = 0xFFA6,
  kDRT = 0xFFA7,
  kCOM = 0xFFA8,
  kRST0 = 0xFFB0,  // RST0 to RST7
};

constexpr int kBands = 64;
constexpr int kBlocks = 3;
// First subband of each block, and one past the last.
constexpr std::array<int, kBlocks + 1> kBlockStart{0, 19, 52, 64};
constexpr int kMaxHuffTables = 8;
constexpr int kMaxFilterLength = 32;

struct Rect {
  int x = 0, y = 0, w = 0, h = 0;
};

// The standard's 64-subband decomposition of a width x height image. Every region is split
// into four quadrants: top left, top right (high along x), bottom left (high along y) and
// bottom right (high along both). Along a direction where a quadrant is a high band its own
// split is inverted: the high half comes first (and takes the smaller half of an odd
// length). Subbands are numbered depth first, quadrants in that order.
struct Split {
  Rect r;
  bool invX = false, invY = false;
};
struct Layout {
  std::vector<Split> splits;  // parents before their children
  std::array<Rect, kBands> bands;
};
// Subbands 60 to 63 (the image's bottom-right quadrant split once more) are never coded by
// the standard's encoder; their split is made only when asked for.
constexpr int kCodedBands = 60;
Layout MakeLayout(int width, int height, bool splitHighest = false);

// One analysis filter: taps[i] is h(first + i).
struct Filter {
  int first = 0;
  std::vector<double> taps;
  double at(int n) const {
    int i = n - first;
    return i >= 0 && i < int(taps.size()) ? taps[i] : 0.0;
  }
};

// A biorthogonal pair. Odd lengths: whole-sample symmetric filters, lowpass outputs at even
// and highpass outputs at odd positions. Even lengths: half-sample symmetric lowpass and
// antisymmetric highpass, both at odd positions.
struct FilterPair {
  Filter lo, hi;
  bool even = false;
};

// Half of each filter as the transform table carries it: h(0), h(1), ... (the highpass of
// an even pair is antisymmetric, h(-1-n) = -h(n)).
FilterPair PairFromHalves(const std::vector<double>& loHalf, size_t loLength, const std::vector<double>& hiHalf,
                          size_t hiLength);
FilterPair StandardPair(FilterBank bank);
void Halves(const FilterPair& p, std::vector<double>& lo, std::vector<double>& hi);

// In-place 2-D analysis / synthesis of the decomposition over a width-wide array.
void Analyze(std::vector<float>& data, int width, const Layout& layout, const FilterPair& f);
void Synthesize(std::vector<float>& data, int width, const Layout& layout, const FilterPair& f);

// Huffman table in the JPEG form: counts of codes of each length 1..16 and the values.
struct HuffTable {
  bool defined = false;
  std::array<uint8_t, 16> bits{};
  std::vector<uint8_t> values;
};
// Code lengths limited to 16 bits from symbol frequencies (0..255), all-ones code reserved.
HuffTable BuildTable(const std::array<uint32_t, 256>& freq);

struct HuffCodes {
  std::array<uint16_t, 256> code{};
  std::array<uint8_t, 256> size{};
};
HuffCodes MakeCodes(const HuffTable& t);

// Decoding form; Build fails on a table whose counts over-fill the code space.
struct HuffDecoder {
  std::array<int32_t, 17> maxcode{};
  std::array<int32_t, 17> mincode{};
  std::array<int32_t, 17> valptr{};
  std::vector<uint8_t> values;
  // Codes of up to kFastBits bits by their first kFastBits bits: length << 8 | value, 0 if longer.
  static constexpr int kFastBits = 9;
  std::array<uint16_t, 1 << kFastBits> fast{};
  bool Build(const HuffTable& t);
};

// Huffman symbols of the coder input.
constexpr int kSymRunMax = 100;    // 1..100: a run of that many zeros
constexpr int kSymPos8 = 101;      // escape: positive value in the next 8 bits
constexpr int kSymNeg8 = 102;
constexpr int kSymPos16 = 103;
constexpr int kSymNeg16 = 104;
constexpr int kSymRun8 = 105;      // escape: zero run in the next 8 bits
constexpr int kSymRun16 = 106;
constexpr int kSymValueBase = 180;  // 107..254: values -73..74 (not 0) as 180 + value
constexpr int kValueMin = -73;
constexpr int kValueMax = 74;

// Numbers carried as an integer and a decimal exponent: value = v / 10^e.
struct Scaled {
  uint8_t e = 0;
  uint32_t v = 0;
  double value() const;
};
Scaled ToScaled(double x, uint32_t maxv);

}  // namespace vlwsq

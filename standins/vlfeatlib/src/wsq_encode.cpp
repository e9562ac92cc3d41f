// WSQ encoder: mean shift and scale, the 64-subband decomposition, subband variances and
// the bit allocation for the requested rate, dead-zone scalar quantisation, run-length and
// Huffman coding.
#include <cmath>
#include <cstdio>
#include <cstring>

#include "wsq_internal.h"

namespace vlwsq {
namespace {

class Writer {
 public:
  std::vector<uint8_t>& out;
  explicit Writer(std::vector<uint8_t>& o) : out(o) {}
  void U8(unsigned v) { out.push_back(uint8_t(v)); }
  void U16(unsigned v) {
    U8(v >> 8);
    U8(v & 0xFF);
  }
  void U32(uint32_t v) {
    U16(v >> 16);
    U16(v & 0xFFFF);
  }
  void Scaled16(const Scaled& s) {
    U8(s.e);
    U16(s.v);
  }
};

class BitWriter {
 public:
  explicit BitWriter(std::vector<uint8_t>& o) : out_(o) {}
  // n <= 32.
  void Put(uint32_t value, int n) {
    acc_ = (acc_ << n) | (value & ((uint64_t(1) << n) - 1));
    for (count_ += n; count_ >= 8;) {
      count_ -= 8;
      uint8_t byte = uint8_t(acc_ >> count_);
      out_.push_back(byte);
      if (byte == 0xFF) out_.push_back(0);
    }
  }
  // Pads the last byte with one bits.
  void Flush() {
    if (count_ != 0) Put((1u << (8 - count_)) - 1, 8 - count_);
  }

 private:
  std::vector<uint8_t>& out_;
  uint64_t acc_ = 0;
  int count_ = 0;
};

// The coder's symbols go to a sink: sink(symbol, extra bits, their count).
template <class Sink>
void EmitRun(Sink& sink, uint32_t run) {
  while (run > 0) {
    uint32_t r = run > 0xFFFF ? 0xFFFF : run;
    if (r <= kSymRunMax)
      sink(r, 0, 0);
    else if (r <= 0xFF)
      sink(kSymRun8, r, 8);
    else
      sink(kSymRun16, r, 16);
    run -= r;
  }
}

template <class Sink>
void EmitValue(Sink& sink, int v) {
  if (v >= kValueMin && v <= kValueMax) return sink(unsigned(kSymValueBase + v), 0, 0);
  unsigned m = unsigned(v < 0 ? -v : v);
  if (m <= 0xFF)
    sink(v < 0 ? kSymNeg8 : kSymPos8, m, 8);
  else
    sink(v < 0 ? kSymNeg16 : kSymPos16, m, 16);
}

// Variance of a subband: over its central part, as encoder number one measures it, or
// over the whole subband.
double BandVariance(const std::vector<float>& a, int width, const Rect& b, bool central) {
  int x0 = b.x, y0 = b.y, xw = b.w, yh = b.h;
  if (central) {
    x0 = b.x + b.w / 8, y0 = b.y + (9 * b.h) / 32;
    xw = (3 * b.w) / 4, yh = (7 * b.h) / 16;
  }
  size_t n = size_t(xw) * size_t(yh);
  if (n < 2) return 0.0;
  double sum = 0, sum2 = 0;
  for (int y = y0; y < y0 + yh; ++y)
    for (int x = x0; x < x0 + xw; ++x) {
      double v = a[size_t(y) * width + x];
      sum += v;
      sum2 += v * v;
    }
  return (sum2 - sum * sum / double(n)) / double(n - 1);
}

// Encoder number one's weights of the high subbands.
double BandWeightA(int k) {
  switch (k) {
    case 52: case 56: return 1.32;
    case 53: case 55: case 58: case 59: return 1.08;
    case 54: case 57: return 1.42;
    default: return 1.0;
  }
}

// The least-error allocation's view of each subband: its variance over the whole subband
// and its share of the image; all 64 subbands take part.
struct BandModel {
  std::array<double, kBands> var{}, frac{};
};

BandModel MakeModel(const std::vector<float>& a, int width, int height, const Layout& layout) {
  BandModel m;
  for (int k = 0; k < kBands; ++k) {
    const Rect& b = layout.bands[size_t(k)];
    m.var[size_t(k)] = BandVariance(a, width, b, false);
    m.frac[size_t(k)] = double(b.w) * b.h / (double(width) * height);
  }
  return m;
}

// Least-error bin widths Q_k = 1 / q (0: subband not coded) for the model's rate in bits per
// pixel: q solves the rate model over the subbands that take part, and a subband whose bin
// width would exceed gamma standard deviations (a negative rate) leaves, until none does.
std::array<double, kBands> BinWidths(const BandModel& m, double rate) {
  constexpr double kGamma = 2.5;
  std::array<bool, kBands> in{};
  for (int k = 0; k < kBands; ++k) in[size_t(k)] = m.var[size_t(k)] >= 1.01;
  double q = 0;
  for (;;) {
    double s = 0, logProd = 0;
    for (size_t k = 0; k < kBands; ++k)
      if (in[k]) {
        s += m.frac[k];
        logProd += m.frac[k] * std::log2(std::sqrt(m.var[k]));
      }
    if (s <= 0) break;
    q = std::exp2(rate / s - 1.0 - logProd / s) / kGamma;
    bool dropped = false;
    for (size_t k = 0; k < kBands; ++k)
      if (in[k] && kGamma * std::sqrt(m.var[k]) * q < 1.0) {
        in[k] = false;
        dropped = true;
      }
    if (!dropped) break;
  }
  std::array<double, kBands> Q{};
  for (size_t k = 0; k < kBands; ++k)
    if (in[k] && q > 0) Q[k] = 1.0 / q;
  return Q;
}

// The standard's bit allocation (the FBI parameter settings). Variances over each subband's
// central part (over whole subbands when the four lowest are small in sum); relative bin
// widths 1 for subbands 0-3 and 10 / (A_k ln variance) above; the rate model with the
// nominal subband sizes 1/1024, 1/256 and 1/16 solved for q, subbands whose width would
// reach five standard deviations left out of the solution (but still coded); subbands of
// variance below 1.01 and subbands 60-63 not coded.
struct StandardModel {
  std::array<double, kBands> var{}, rel{};
  std::array<bool, kBands> coded{};
};

StandardModel MakeStandardModel(const std::vector<float>& a, int width, const Layout& layout) {
  constexpr double kThreshold = 1.01;
  StandardModel m;
  auto& var = m.var;
  double lowSum = 0;
  for (int k = 0; k < 4; ++k) lowSum += var[size_t(k)] = BandVariance(a, width, layout.bands[size_t(k)], true);
  for (int k = 4; k < kCodedBands; ++k)
    var[size_t(k)] = BandVariance(a, width, layout.bands[size_t(k)], lowSum >= 20000.0);
  if (lowSum < 20000.0)
    for (int k = 0; k < 4; ++k) var[size_t(k)] = BandVariance(a, width, layout.bands[size_t(k)], false);
  for (int k = 0; k < kCodedBands; ++k) {
    const size_t i = size_t(k);
    m.coded[i] = var[i] >= kThreshold;
    if (m.coded[i]) m.rel[i] = k < 4 ? 1.0 : 10.0 / (BandWeightA(k) * std::log(var[i]));
  }
  return m;
}

std::array<double, kBands> StandardWidths(const StandardModel& m, double rate) {
  const auto& var = m.var;
  const auto& rel = m.rel;
  std::array<double, kBands> Q{};
  std::array<bool, kBands> in = m.coded;
  auto share = [](int k) { return k < 4 ? 1.0 / 1024 : k < 51 ? 1.0 / 256 : 1.0 / 16; };
  double q = 0;
  for (;;) {
    double S = 0, logP = 0;
    for (int k = 0; k < kCodedBands; ++k)
      if (in[size_t(k)]) {
        S += share(k);
        logP += share(k) * std::log(std::sqrt(var[size_t(k)]) / rel[size_t(k)]);
      }
    if (S <= 0) return Q;
    q = std::exp2(rate / S - 1.0) / 2.5 / std::exp(logP / S);
    bool dropped = false;
    for (size_t k = 0; k < size_t(kCodedBands); ++k)
      if (in[k] && rel[k] / q >= 5.0 * std::sqrt(var[k])) in[k] = false, dropped = true;
    if (!dropped) break;
  }
  for (size_t k = 0; k < size_t(kCodedBands); ++k)
    if (m.coded[k]) Q[k] = rel[k] / q;
  return Q;
}

// Bytes of the stream outside the coded data and the Huffman values.
constexpr size_t kHeaderBytes = 2 + 4 + 56 + 4 + 387 + 2 * 21 + 19 + 3 * 5 + 2;

// Bin widths as they travel, so that encoder and decoder use the same numbers.
struct Quantizer {
  std::array<Scaled, kBands> Q{}, Z{};
  std::array<float, kBands> invQ{}, half{};
  explicit Quantizer(const std::array<double, kBands>& widths) {
    for (int k = 0; k < kBands; ++k) {
      Q[k] = ToScaled(widths[k], 0xFFFF);
      Z[k] = ToScaled(1.2 * Q[k].value(), 0xFFFF);
      if (Q[k].v) invQ[k] = float(1.0 / Q[k].value()), half[k] = float(Z[k].value() / 2);
    }
  }
};

// Dead-zone quantiser, magnitudes limited to what the coder carries.
inline int Quantize(float a, float invQ, float half) {
  float m = a < 0 ? -a : a;
  if (m <= half) return 0;
  float p = (m - half) * invQ;
  int v = p >= 65534.0f ? 65535 : int(p) + 1;
  return a < 0 ? -v : v;
}

// The symbols of block b: zero runs (which may cross subbands within the block) and values.
template <class Sink>
void ScanBlock(const std::vector<float>& a, int width, const Layout& layout, const Quantizer& qz, int b,
               Sink& sink) {
  uint32_t run = 0;
  for (int k = kBlockStart[b]; k < kBlockStart[b + 1]; ++k) {
    if (qz.Q[k].v == 0) continue;
    const Rect& r = layout.bands[k];
    const float inv = qz.invQ[k], half = qz.half[k];
    for (int y = r.y; y < r.y + r.h; ++y) {
      const float* row = &a[size_t(y) * width];
      for (int x = r.x; x < r.x + r.w; ++x) {
        int v = Quantize(row[x], inv, half);
        if (v == 0) {
          ++run;
          continue;
        }
        EmitRun(sink, run);
        run = 0;
        EmitValue(sink, v);
      }
    }
  }
  EmitRun(sink, run);
}

void WriteTable(Writer& w, int id, const HuffTable& t) {
  w.U16(kDHT);
  w.U16(unsigned(2 + 1 + 16 + t.values.size()));
  w.U8(id);
  for (uint8_t b : t.bits) w.U8(b);
  for (uint8_t v : t.values) w.U8(v);
}

// Codes block b; a restart marker follows every restart symbols but the last one.
void WriteBlock(std::vector<uint8_t>& out, const std::vector<float>& a, int width, const Layout& layout,
                const Quantizer& qz, int b, const HuffCodes& codes, size_t symbols, unsigned restart) {
  BitWriter bw(out);
  size_t i = 0;
  unsigned count = 0, rst = 0;
  auto sink = [&](unsigned sym, unsigned extra, int nextra) {
    bw.Put(uint32_t(codes.code[sym]) << nextra | extra, codes.size[sym] + nextra);
    ++i;
    if (restart && ++count == restart && i < symbols) {
      bw.Flush();
      out.push_back(0xFF);
      out.push_back(uint8_t(0xB0 + (rst++ & 7)));
      count = 0;
    }
  };
  ScanBlock(a, width, layout, qz, b, sink);
  bw.Flush();
}

}  // namespace

Status Encode(const uint8_t* pixels, int width, int height, size_t stride, const EncodeOptions& opt,
              std::vector<uint8_t>& out) {
  out.clear();
  if (!pixels || width < kMinDim || height < kMinDim || width > kMaxDim || height > kMaxDim ||
      size_t(width) * height > kMaxPixels || stride < size_t(width) || !(opt.bitrate > 0.0) ||
      opt.bitrate > 8.0 || opt.restartInterval > 0xFFFF)
    return Status::BadArgument;

  // Mean shift and scale to about [-128, 128].
  double sum = 0;
  int lo = 255, hi = 0;
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      int p = pixels[size_t(y) * stride + x];
      sum += p;
      lo = p < lo ? p : lo;
      hi = p > hi ? p : hi;
    }
  double mean = sum / (double(width) * height);
  double range = std::fmax(hi - mean, mean - lo) / 128.0;
  Scaled Ms = ToScaled(mean, 0xFFFF), Rs = ToScaled(range > 0 ? range : 1.0, 0xFFFF);
  double M = Ms.value(), R = Rs.value();
  std::vector<float> a(size_t(width) * height);
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) a[size_t(y) * width + x] = float((pixels[size_t(y) * stride + x] - M) / R);

  const bool standard = opt.allocation == Allocation::Fbi;
  const Layout layout = MakeLayout(width, height, !standard);
  const FilterPair filters = StandardPair(opt.filters);
  Analyze(a, width, layout, filters);

  // Bin widths from the bit allocation. The standard's allocation is taken as it stands unless
  // its model misses badly (images unlike the prints it was made for): when the coded rate
  // falls more than 15 % short of the request, the rate given to the model is raised until
  // the coded rate reaches 85 % of the request. For the least-error allocation the rate
  // given to it is corrected until the coded rate is within 1 % of the request. Each pass
  // runs the allocation, the quantiser and the coder and steps along the secant through
  // the last two passes (the first by the miss itself).
  BandModel model;
  StandardModel smodel;
  if (standard)
    smodel = MakeStandardModel(a, width, layout);
  else
    model = MakeModel(a, width, height, layout);
  constexpr double kStandardFloor = 0.85;
  const double goal = standard ? kStandardFloor * opt.bitrate : opt.bitrate;
  double modelRate = opt.bitrate, lastModel = 0, lastRate = 0;
  Quantizer qz({});
  HuffTable t0, t1;
  std::array<size_t, kBlocks> symbols{};
  double bits = 0;
  for (int pass = 0; pass < 6; ++pass) {
    qz = Quantizer(standard ? StandardWidths(smodel, modelRate) : BinWidths(model, modelRate));
    // Table 0 codes the first block, table 1 the other two.
    std::array<uint32_t, 256> freq[2]{};
    double extraBits = 0;
    for (int b = 0; b < kBlocks; ++b) {
      auto& f = freq[b == 0 ? 0 : 1];
      size_t n = 0;
      auto count = [&](unsigned sym, unsigned, int nextra) {
        ++f[sym];
        extraBits += nextra;
        ++n;
      };
      ScanBlock(a, width, layout, qz, b, count);
      symbols[b] = n;
    }
    t0 = BuildTable(freq[0]);
    t1 = BuildTable(freq[1]);
    const HuffCodes c0 = MakeCodes(t0), c1 = MakeCodes(t1);
    bits = 8.0 * (kHeaderBytes + t0.values.size() + t1.values.size()) + extraBits;
    for (int s = 0; s < 256; ++s) bits += double(freq[0][s]) * c0.size[s] + double(freq[1][s]) * c1.size[s];
    double rate = bits / (double(width) * height);
    if (standard ? rate >= 0.99 * goal : std::fabs(rate / goal - 1.0) < 0.01) break;
    double slope = 1.0;
    if (pass > 0 && modelRate != lastModel) {
      double sl = (rate - lastRate) / (modelRate - lastModel);
      if (sl > 0.1 && sl < 10.0) slope = sl;
    }
    lastModel = modelRate;
    lastRate = rate;
    modelRate = std::fmax(0.01, modelRate + (goal - rate) / slope);
  }
  const HuffCodes c0 = MakeCodes(t0), c1 = MakeCodes(t1);
  const Scaled C = ToScaled(0.44, 0xFFFF);

  out.reserve(size_t(bits / 8 * 1.01) + 64);  // with room for stuffed bytes and the comment
  Writer w(out);
  w.U16(kSOI);
  if (opt.ppi > 0) {
    char text[32];
    int n = std::snprintf(text, sizeof text, "PPI %d", opt.ppi);
    w.U16(kCOM);
    w.U16(unsigned(2 + n));
    out.insert(out.end(), text, text + n);
  }
  // Transform table.
  std::vector<double> loHalf, hiHalf;
  Halves(filters, loHalf, hiHalf);
  w.U16(kDTT);
  w.U16(unsigned(2 + 2 + 6 * (loHalf.size() + hiHalf.size())));
  w.U8(unsigned(filters.lo.taps.size()));
  w.U8(unsigned(filters.hi.taps.size()));
  for (const auto* half : {&loHalf, &hiHalf})
    for (double c : *half) {
      Scaled s = ToScaled(std::fabs(c), 0xFFFFFFFFu);
      w.U8(c < 0 ? 1 : 0);
      w.U8(s.e);
      w.U32(s.v);
    }
  // Quantisation table.
  w.U16(kDQT);
  w.U16(2 + 3 + kBands * 6);
  w.Scaled16(C);
  for (int k = 0; k < kBands; ++k) {
    w.Scaled16(qz.Q[k]);
    w.Scaled16(qz.Z[k]);
  }
  WriteTable(w, 0, t0);
  if (opt.restartInterval) {
    w.U16(kDRT);
    w.U16(4);
    w.U16(opt.restartInterval);
  }
  // Frame header.
  w.U16(kSOF);
  w.U16(17);
  w.U8(0);
  w.U8(255);
  w.U16(unsigned(height));
  w.U16(unsigned(width));
  w.Scaled16(Ms);
  w.Scaled16(Rs);
  w.U8(2);   // encoder version
  w.U16(0);  // software implementation number
  for (int b = 0; b < kBlocks; ++b) {
    if (b == 1) WriteTable(w, 1, t1);
    w.U16(kSOB);
    w.U16(3);
    w.U8(b == 0 ? 0 : 1);
    WriteBlock(out, a, width, layout, qz, b, b == 0 ? c0 : c1, symbols[b], opt.restartInterval);
  }
  w.U16(kEOI);
  return Status::Ok;
}

}  // namespace vlwsq

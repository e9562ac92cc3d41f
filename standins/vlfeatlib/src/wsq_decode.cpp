// WSQ decoder: every table may come before the frame or between blocks, filters of even
// or odd length, up to eight Huffman tables, restart markers. Every length and count is
// checked against the stream; a bad stream gives BadStream, never a read past its end.
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "wsq_internal.h"

namespace vlwsq {
namespace {

class Reader {
 public:
  Reader(const uint8_t* d, size_t n) : d_(d), n_(n) {}
  size_t pos = 0;
  size_t left() const { return n_ - pos; }
  bool U8(unsigned& v) {
    if (left() < 1) return false;
    v = d_[pos++];
    return true;
  }
  bool U16(unsigned& v) {
    if (left() < 2) return false;
    v = unsigned(d_[pos] << 8 | d_[pos + 1]);
    pos += 2;
    return true;
  }
  bool U32(uint32_t& v) {
    unsigned a, b;
    if (!U16(a) || !U16(b)) return false;
    v = uint32_t(a) << 16 | b;
    return true;
  }
  bool Scaled16(Scaled& s) {
    unsigned e, v;
    if (!U8(e) || !U16(v)) return false;
    s.e = uint8_t(e);
    s.v = v;
    return true;
  }
  const uint8_t* data() const { return d_; }
  size_t size() const { return n_; }

 private:
  const uint8_t* d_;
  size_t n_;
};

// Entropy-coded data: 0xFF 0x00 is a data byte 0xFF; any other 0xFF pair is a marker
// that ends the data. Bits come from a 64-bit buffer topped up a byte at a time.
class BitReader {
 public:
  explicit BitReader(Reader& r) : r_(r) {}
  bool Bits(int n, unsigned& v) {
    if (n_ < n) Fill();
    if (n_ < n) return false;
    n_ -= n;
    v = unsigned((acc_ >> n_) & ((uint64_t(1) << n) - 1));
    return true;
  }
  int Decode(const HuffDecoder& h) {
    if (n_ < 16) Fill();
    if (n_ >= HuffDecoder::kFastBits) {
      uint16_t e = h.fast[(acc_ >> (n_ - HuffDecoder::kFastBits)) & ((1u << HuffDecoder::kFastBits) - 1)];
      if (e) {
        n_ -= e >> 8;
        return e & 0xFF;
      }
    }
    int32_t code = 0;
    for (int l = 1; l <= 16 && n_ > 0; ++l) {
      --n_;
      code = (code << 1) | int((acc_ >> n_) & 1);
      if (h.maxcode[l] >= 0 && code <= h.maxcode[l] && code >= h.mincode[l])
        return h.values[size_t(h.valptr[l] + code - h.mincode[l])];
    }
    return -1;
  }
  // Drops the rest of the current byte; true when no whole byte was read ahead, so that
  // the reader stands where the next marker must be.
  bool Align() {
    n_ -= n_ % 8;
    return n_ == 0;
  }
  void Restart() { stop_ = false; }

 private:
  void Fill() {
    const uint8_t* d = r_.data();
    while (n_ <= 56 && !stop_) {
      if (r_.pos >= r_.size()) {
        stop_ = true;
        break;
      }
      unsigned b = d[r_.pos];
      if (b == 0xFF) {
        if (r_.pos + 1 >= r_.size() || d[r_.pos + 1] != 0) {
          stop_ = true;
          break;
        }
        r_.pos += 2;
      } else {
        r_.pos += 1;
      }
      acc_ = (acc_ << 8) | b;
      n_ += 8;
    }
  }

  Reader& r_;
  uint64_t acc_ = 0;
  int n_ = 0;
  bool stop_ = false;
};

struct State {
  bool haveFrame = false, haveFilters = false, haveQuant = false;
  int width = 0, height = 0, ppi = -1;
  double M = 0, R = 1;
  FilterPair filters;
  double C = 0;
  std::array<double, kBands> Q{}, Z{};
  std::array<bool, kBands> coded{};
  std::array<HuffTable, kMaxHuffTables> tables;
  std::array<HuffDecoder, kMaxHuffTables> decoders;
  unsigned restart = 0;
  int blocks = 0;
  bool highestCoded = false;  // subbands 60-63 were in the last block
  Layout layout;
  std::vector<float> a;  // dequantised coefficients, width * height
};

bool ReadTransform(Reader& r, unsigned len, State& s) {
  unsigned l0, l1;
  if (!r.U8(l0) || !r.U8(l1)) return false;
  if (l0 < 1 || l1 < 1 || l0 > kMaxFilterLength || l1 > kMaxFilterLength || l0 % 2 != l1 % 2) return false;
  size_t h0 = l0 % 2 ? (l0 + 1) / 2 : l0 / 2, h1 = l1 % 2 ? (l1 + 1) / 2 : l1 / 2;
  if (len != 2 + 2 + 6 * (h0 + h1)) return false;
  std::vector<double> halves[2];
  for (int f = 0; f < 2; ++f)
    for (size_t i = 0; i < (f ? h1 : h0); ++i) {
      unsigned sign, e;
      uint32_t v;
      if (!r.U8(sign) || !r.U8(e) || !r.U32(v) || sign > 1) return false;
      double c = Scaled{uint8_t(e), v}.value();
      halves[f].push_back(sign ? -c : c);
    }
  s.filters = PairFromHalves(halves[0], l0, halves[1], l1);
  s.haveFilters = true;
  return true;
}

bool ReadQuant(Reader& r, unsigned len, State& s) {
  if (len != 2 + 3 + kBands * 6) return false;
  Scaled c;
  if (!r.Scaled16(c)) return false;
  s.C = c.value();
  for (int k = 0; k < kBands; ++k) {
    Scaled q, z;
    if (!r.Scaled16(q) || !r.Scaled16(z)) return false;
    s.coded[k] = q.v != 0;
    s.Q[k] = q.value();
    s.Z[k] = z.value();
  }
  s.haveQuant = true;
  return true;
}

bool ReadHuffman(Reader& r, unsigned len, State& s) {
  size_t end = r.pos + (len - 2);
  while (r.pos < end) {
    unsigned id;
    if (!r.U8(id) || id >= kMaxHuffTables || end - r.pos < 16) return false;
    HuffTable t;
    size_t total = 0;
    for (auto& b : t.bits) {
      unsigned v = 0;
      r.U8(v);  // 16 bytes are there
      b = uint8_t(v);
      total += v;
    }
    if (total > 256 || end - r.pos < total) return false;
    t.values.assign(r.data() + r.pos, r.data() + r.pos + total);
    r.pos += total;
    t.defined = true;
    if (!s.decoders[id].Build(t)) return false;
    s.tables[id] = t;
  }
  return true;
}

bool ReadFrame(Reader& r, unsigned len, State& s) {
  unsigned a, b, y, x, ev, sf;
  Scaled m, rr;
  if (len != 17 || s.haveFrame) return false;
  if (!r.U8(a) || !r.U8(b) || !r.U16(y) || !r.U16(x) || !r.Scaled16(m) || !r.Scaled16(rr) || !r.U8(ev) || !r.U16(sf))
    return false;
  if (int(x) < kMinDim || int(y) < kMinDim || int(x) > kMaxDim || int(y) > kMaxDim || size_t(x) * y > kMaxPixels)
    return false;
  s.width = int(x);
  s.height = int(y);
  s.M = m.value();
  s.R = rr.value();
  s.layout = MakeLayout(s.width, s.height);
  s.a.assign(size_t(x) * y, 0.0f);
  s.haveFrame = true;
  return true;
}

// The resolution from a comment: "PPI n" on a line of its own (a comment of that line
// alone, or one line of a NIST comment).
void ReadComment(const uint8_t* p, size_t n, State& s) {
  for (size_t line = 0; line < n;) {
    size_t end = line;
    while (end < n && p[end] != '\n') ++end;
    if (end - line >= 5 && std::memcmp(p + line, "PPI ", 4) == 0) {
      int v = 0;
      for (size_t i = line + 4; i < end && p[i] >= '0' && p[i] <= '9' && v < 100000; ++i) v = v * 10 + (p[i] - '0');
      if (v > 0) s.ppi = v;
      return;
    }
    line = end + 1;
  }
}

bool ReadBlock(Reader& r, State& s, unsigned table) {
  if (!s.haveFrame || !s.haveQuant || !s.haveFilters || s.blocks >= kBlocks || table >= kMaxHuffTables ||
      !s.tables[table].defined)
    return false;
  const HuffDecoder& h = s.decoders[table];
  int b = s.blocks++;
  if (b == kBlocks - 1)
    for (int k = kCodedBands; k < kBands; ++k) s.highestCoded |= s.coded[size_t(k)];
  // The coded subbands of the block, in order, as one run of coefficients.
  size_t total = 0;
  for (int k = kBlockStart[b]; k < kBlockStart[b + 1]; ++k)
    if (s.coded[k]) total += size_t(s.layout.bands[k].w) * s.layout.bands[k].h;
  // Coefficients go straight to their place in the image, dequantised; the cursor walks the
  // block's coded subbands row by row.
  struct Cursor {
    State& s;
    int k, x, y;
    int x0 = 0, xEnd = 0, yEnd = 0;  // the current subband's columns and end row
    float* row = nullptr;            // the current row of the image
    float Q = 0, Z2 = 0, C = 0;      // single precision, as the standard's reference decoder works
    explicit Cursor(State& st, int b) : s(st), k(kBlockStart[b] - 1), x(0), y(0) { NextBand(); }
    void NextBand() {
      do ++k;
      while (k < kBlockStart[kBlocks] && (!s.coded[k] || s.layout.bands[k].w <= 0 || s.layout.bands[k].h <= 0));
      if (k >= kBlockStart[kBlocks]) return;
      const Rect& r = s.layout.bands[k];
      x = x0 = r.x, y = r.y;
      xEnd = r.x + r.w, yEnd = r.y + r.h;
      Row();
      Q = float(s.Q[k]), Z2 = float(s.Z[k] / 2), C = float(s.C);
    }
    void Row() { row = s.a.data() + size_t(y) * size_t(s.width); }
    void NextRow() {
      x = x0;
      if (++y == yEnd)
        NextBand();
      else
        Row();
    }
    // Callers never advance past the block's total.
    void Skip(size_t n) {
      while (n > 0) {
        size_t rem = size_t(xEnd - x);
        if (n < rem) {
          x += int(n);
          return;
        }
        n -= rem;
        NextRow();
      }
    }
    void Put(int32_t p) {
      const float v = float(p);
      row[x] = p > 0 ? (v - C) * Q + Z2 : (v + C) * Q - Z2;
      if (++x == xEnd) NextRow();
    }
  } cur(s, b);
  BitReader br(r);
  size_t i = 0;
  unsigned count = 0, rst = 0;
  while (i < total) {
    int sym = br.Decode(h);
    if (sym < 0) return false;
    unsigned extra;
    if (sym >= 1 && sym <= kSymRunMax) {
      if (size_t(sym) > total - i) return false;
      i += size_t(sym);
      cur.Skip(size_t(sym));
    } else if (sym == kSymRun8 || sym == kSymRun16) {
      if (!br.Bits(sym == kSymRun8 ? 8 : 16, extra) || extra > total - i) return false;
      i += extra;
      cur.Skip(extra);
    } else if (sym >= kSymPos8 && sym <= kSymNeg16) {
      if (!br.Bits(sym <= kSymNeg8 ? 8 : 16, extra)) return false;
      int32_t p = (sym == kSymNeg8 || sym == kSymNeg16) ? -int32_t(extra) : int32_t(extra);
      ++i;
      if (p != 0)
        cur.Put(p);
      else
        cur.Skip(1);
    } else if (sym > kSymRun16 && sym < 255) {
      int32_t p = sym - kSymValueBase;
      ++i;
      if (p != 0)
        cur.Put(p);
      else
        cur.Skip(1);
    } else {
      return false;
    }
    if (s.restart && ++count == s.restart && i < total) {
      const uint8_t* d = r.data();
      if (!br.Align() || r.left() < 2 || d[r.pos] != 0xFF || d[r.pos + 1] != 0xB0 + (rst & 7)) return false;
      r.pos += 2;
      br.Restart();
      ++rst;
      count = 0;
    }
  }
  br.Align();
  return true;
}

void Reconstruct(State& s, Image& out) {
  std::vector<float>& a = s.a;
  // The subbands' places are the same either way; only the split of the highest is added.
  if (s.highestCoded) s.layout = MakeLayout(s.width, s.height, true);
  Synthesize(a, s.width, s.layout, s.filters);
  out.width = s.width;
  out.height = s.height;
  out.ppi = s.ppi;
  out.pixels.resize(a.size());
  const float R = float(s.R), M = float(s.M + 0.5);
  for (size_t j = 0; j < a.size(); ++j) {
    const float v = a[j] * R + M;
    out.pixels[j] = uint8_t(v >= 255.0f ? 255 : v > 0.0f ? int(v) : 0);  // NaN from absurd tables gives 0
  }
}

}  // namespace

Status Decode(const uint8_t* data, size_t size, Image& out) {
  out = Image{};
  if (!data) return Status::BadArgument;
  Reader r(data, size);
  unsigned m;
  if (!r.U16(m) || m != kSOI) return Status::BadStream;
  State s;
  for (;;) {
    if (!r.U16(m)) return Status::BadStream;
    if (m == kEOI) break;
    if (m >= kRST0 && m < kRST0 + 8) return Status::BadStream;  // outside block data
    unsigned len;
    if (!r.U16(len) || len < 2 || len - 2 > r.left()) return Status::BadStream;
    size_t end = r.pos + (len - 2);
    bool ok;
    switch (m) {
      case kDTT: ok = ReadTransform(r, len, s); break;
      case kDQT: ok = ReadQuant(r, len, s); break;
      case kDHT: ok = ReadHuffman(r, len, s); break;
      case kSOF: ok = ReadFrame(r, len, s); break;
      case kDRT: {
        unsigned ri = 0;
        ok = len == 4 && r.U16(ri);
        s.restart = ri;
        break;
      }
      case kCOM:
        ReadComment(r.data() + r.pos, len - 2, s);
        r.pos = end;
        ok = true;
        break;
      case kSOB: {
        unsigned td;
        ok = len == 3 && r.U8(td) && ReadBlock(r, s, td);
        end = r.pos;
        break;
      }
      default: ok = false; break;
    }
    if (!ok || r.pos != end) return Status::BadStream;
  }
  if (!s.haveFrame || s.blocks != kBlocks) return Status::BadStream;
  Reconstruct(s, out);
  return Status::Ok;
}

}  // namespace vlwsq

// The WSQ library through its C calls (loaded with dlopen, as the conversion loads it) and
// the codec's encoder options; streams are checked by a marker walker written from the
// WSQ standard's tables.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <thread>

#include "ridge_print.h"
#include "vlfeatlib/src/wsq_codec.h"
#include "vlfeatlib/src/wsq_internal.h"
#include "vlfeatlib/vlfeatlib.h"

namespace {

struct Lib {
  void* h = nullptr;
  PFN_vlfeatlib_start_compression start;
  PFN_vlfeatlib_set_wsq_bitrate rate;
  PFN_vlfeatlib_compress_raw compress;
  PFN_vlfeatlib_expand_raw expand;
  PFN_vlfeatlib_get_processed_data get;
  PFN_vlfeatlib_finish_compression finish;
  Lib() {
    h = dlopen(VL_FEATLIB_PATH, RTLD_NOW | RTLD_LOCAL);
    if (!h) return;
    start = reinterpret_cast<PFN_vlfeatlib_start_compression>(dlsym(h, "vlfeatlib_start_compression"));
    rate = reinterpret_cast<PFN_vlfeatlib_set_wsq_bitrate>(dlsym(h, "vlfeatlib_set_wsq_bitrate"));
    compress = reinterpret_cast<PFN_vlfeatlib_compress_raw>(dlsym(h, "vlfeatlib_compress_raw"));
    expand = reinterpret_cast<PFN_vlfeatlib_expand_raw>(dlsym(h, "vlfeatlib_expand_raw"));
    get = reinterpret_cast<PFN_vlfeatlib_get_processed_data>(dlsym(h, "vlfeatlib_get_processed_data"));
    finish = reinterpret_cast<PFN_vlfeatlib_finish_compression>(dlsym(h, "vlfeatlib_finish_compression"));
  }
  // The result of the last call, fetched as the conversion does: length first.
  std::vector<uint8_t> Fetch() const {
    unsigned n = 0;
    if (get(nullptr, &n) != 0 || n == 0) return {};
    std::vector<uint8_t> out(n);
    if (get(out.data(), &n) != 0 || n != out.size()) return {};
    return out;
  }
  std::vector<uint8_t> Compress(const std::vector<uint8_t>& px, int w, int h, int rateHundredths) const {
    start();
    rate(rateHundredths, 0);
    std::vector<uint8_t> out;
    if (compress(px.data(), unsigned(px.size()), w, h, 500, 8, 0) == 0) out = Fetch();
    finish();
    return out;
  }
  int Expand(const std::vector<uint8_t>& s, std::vector<uint8_t>& px, int& w, int& h) const {
    start();
    int d = 0, ppi = 0;
    int rc = expand(s.data(), unsigned(s.size()), 1, &w, &h, &d, &ppi);
    if (rc == 0) px = Fetch();
    finish();
    return rc;
  }
};

const Lib& L() {
  static Lib lib;
  return lib;
}

// ---- marker walker ----
struct Segment {
  unsigned marker;
  size_t offset, length;  // length field (0 for SOI, EOI, RST)
};

// Walks a stream from the markers and length fields alone; entropy-coded data after a
// block header runs to the next marker that is neither 0xFF00 nor a restart marker.
bool Walk(const std::vector<uint8_t>& s, std::vector<Segment>& segs, std::string& err) {
  size_t p = 0;
  auto u16 = [&](size_t at) { return unsigned(s[at] << 8 | s[at + 1]); };
  while (p + 2 <= s.size()) {
    unsigned m = u16(p);
    if (m == 0xFFA0 || m == 0xFFA1) {
      segs.push_back({m, p, 0});
      p += 2;
      if (m == 0xFFA1) return p == s.size() || (err = "data after EOI", false);
      continue;
    }
    if (m < 0xFFA2 || m > 0xFFA8) return err = "unknown marker at " + std::to_string(p), false;
    if (p + 4 > s.size()) return err = "truncated length", false;
    size_t len = u16(p + 2);
    if (p + 2 + len > s.size()) return err = "length past end", false;
    segs.push_back({m, p, len});
    p += 2 + len;
    if (m == 0xFFA3) {
      while (p + 1 < s.size()) {
        if (s[p] == 0xFF && s[p + 1] != 0) {
          if (s[p + 1] >= 0xB0 && s[p + 1] <= 0xB7) {
            segs.push_back({unsigned(0xFF00 | s[p + 1]), p, 0});
            p += 2;
            continue;
          }
          break;
        }
        p += s[p] == 0xFF ? 2 : 1;
      }
    }
  }
  return err = "no EOI", false;
}

std::vector<unsigned> Markers(const std::vector<Segment>& segs, bool withRestarts = false) {
  std::vector<unsigned> m;
  for (const Segment& s : segs)
    if (withRestarts || (s.marker & 0xFFF8) != 0xFFB0) m.push_back(s.marker);
  return m;
}

std::vector<uint8_t> Encode(const std::vector<uint8_t>& px, int w, int h, vlwsq::EncodeOptions o) {
  std::vector<uint8_t> out;
  EXPECT_EQ(vlwsq::Encode(px.data(), w, h, size_t(w), o, out), vlwsq::Status::Ok);
  return out;
}

TEST(WsqLibrary, RoundTripsKeepSizeRateAndQuality) {
  ASSERT_NE(L().h, nullptr) << dlerror();
  struct Dim {
    int w, h;
  };
  for (Dim d : {Dim{256, 360}, Dim{357, 392}, Dim{500, 500}}) {
    SCOPED_TRACE(std::to_string(d.w) + "x" + std::to_string(d.h));
    auto px = vltest::RidgePrint(d.w, d.h, uint32_t(d.w));
    double rmse[2];
    int i = 0;
    for (int rate : {75, 225}) {
      auto s = L().Compress(px, d.w, d.h, rate);
      ASSERT_FALSE(s.empty());
      double bpp = s.size() * 8.0 / (double(d.w) * d.h);
      EXPECT_NEAR(bpp, rate / 100.0, 0.2 * rate / 100.0);
      std::vector<uint8_t> back;
      int w = 0, h = 0;
      ASSERT_EQ(L().Expand(s, back, w, h), 0);
      EXPECT_EQ(w, d.w);
      EXPECT_EQ(h, d.h);
      ASSERT_EQ(back.size(), px.size());
      rmse[i++] = vltest::Rmse(px, back);
      std::printf("%dx%d at %.2f bpp: %zu bytes (%.3f bpp), RMSE %.2f\n", d.w, d.h, rate / 100.0, s.size(), bpp,
                  rmse[i - 1]);
    }
    EXPECT_LT(rmse[0], 15.0);
    EXPECT_GT(rmse[0], rmse[1]);
  }
}

// Bin widths and zero-bin widths as the quantisation table carries them (0: not coded).
struct QuantTable {
  std::array<double, 64> q{}, z{};
};
QuantTable ReadQuantTable(const std::vector<uint8_t>& s) {
  QuantTable t;
  std::vector<Segment> segs;
  std::string err;
  if (!Walk(s, segs, err)) {
    ADD_FAILURE() << err;
    return t;
  }
  auto scaled = [&](size_t p) {
    double v = double(s[p + 1] << 8 | s[p + 2]);
    for (int e = 0; e < s[p]; ++e) v /= 10;
    return v;
  };
  for (const Segment& g : segs)
    if (g.marker == 0xFFA5)
      for (int k = 0; k < 64; ++k) {
        t.q[k] = scaled(g.offset + 7 + 6 * k);
        t.z[k] = scaled(g.offset + 10 + 6 * k);
      }
  return t;
}

// Prints whose ridges at some orientations lie outside the subbands' central parts (the
// FBI settings, which measure variances there, drop such subbands: RMSE 10 to 12 at
// 0.75 bpp for these seeds), at both rates: the least-error allocation meets the rate to a
// few percent, codes the highest subbands too and keeps the error near the prints' noise.
// The FBI settings (the default) never code subbands 60 to 63; both use zero bins of 1.2
// bin widths.
TEST(WsqEncoder, BitAllocation) {
  const int w = 357, h = 392;
  for (uint32_t seed : {3u, 21u, 40u})
    for (double rate : {0.75, 2.25}) {
      SCOPED_TRACE("seed " + std::to_string(seed) + " at " + std::to_string(rate) + " bpp");
      auto px = vltest::RidgePrint(w, h, seed);
      vlwsq::EncodeOptions o;
      o.bitrate = rate;
      o.allocation = vlwsq::Allocation::MinimumError;
      auto s = Encode(px, w, h, o);
      EXPECT_NEAR(s.size() * 8.0 / (double(w) * h), rate, 0.03 * rate);
      vlwsq::Image back;
      ASSERT_EQ(vlwsq::Decode(s.data(), s.size(), back), vlwsq::Status::Ok);
      EXPECT_LT(vltest::Rmse(px, back.pixels), rate < 1 ? 7.0 : 3.2);
      QuantTable t = ReadQuantTable(s);
      if (rate > 1) {
        for (int k = 60; k < 64; ++k) EXPECT_GT(t.q[k], 0.0) << k;
      }

      o.allocation = vlwsq::Allocation::Fbi;
      QuantTable f = ReadQuantTable(Encode(px, w, h, o));
      for (int k = 60; k < 64; ++k) EXPECT_EQ(f.q[k], 0.0) << k;
      for (const QuantTable* x : {&t, &f})
        for (int k = 0; k < 64; ++k) EXPECT_NEAR(x->z[k], 1.2 * x->q[k], 1e-3 * x->q[k] + 1e-9) << k;
    }
}

TEST(WsqLibrary, CallsAsTheConversionMakesThem) {
  ASSERT_NE(L().h, nullptr) << dlerror();
  const int w = 357, h = 392, stride = 360;
  auto px = vltest::RidgePrint(w, h, 3);
  std::vector<uint8_t> padded(size_t(stride) * h, 0xEE);
  for (int y = 0; y < h; ++y) std::memcpy(&padded[size_t(y) * stride], &px[size_t(y) * w], w);
  ASSERT_EQ(padded.size(), 141120u);
  ASSERT_EQ(L().start(), 0);
  ASSERT_EQ(L().rate(100, 0), 0);
  ASSERT_EQ(L().compress(padded.data(), 141120, w, h, 500, 8, 1), 0);
  unsigned n = 0;
  ASSERT_EQ(L().get(nullptr, &n), 0);
  ASSERT_GT(n, 0u);
  std::vector<uint8_t> stream(n);
  unsigned small = n - 1;
  EXPECT_NE(L().get(stream.data(), &small), 0);
  ASSERT_EQ(L().get(stream.data(), &n), 0);
  L().finish();
  // Padding bytes must not reach the image: the unpadded rows give the same stream.
  EXPECT_EQ(stream, L().Compress(px, w, h, 100));
  // One byte short of the padded size is refused.
  L().start();
  EXPECT_NE(L().compress(padded.data(), 141119, w, h, 500, 8, 1), 0);
  L().finish();

  std::vector<uint8_t> back;
  int ow = 0, oh = 0;
  ASSERT_EQ(L().Expand(stream, back, ow, oh), 0);
  EXPECT_EQ(ow, w);
  EXPECT_EQ(oh, h);
  EXPECT_EQ(back.size(), size_t(w) * h);
  EXPECT_LT(vltest::Rmse(px, back), 15.0);
  // Padded output rows on request; the reported resolution comes from the stream.
  L().start();
  int d = 0, ppi = 0;
  ASSERT_EQ(L().expand(stream.data(), n, 0, &ow, &oh, &d, &ppi), 0);
  EXPECT_EQ(L().Fetch().size(), 141120u);
  EXPECT_EQ(d, 8);
  EXPECT_EQ(ppi, 500);
  L().finish();
}

TEST(WsqLibrary, RefusesBadArgumentsAndCallOrder) {
  ASSERT_NE(L().h, nullptr) << dlerror();
  auto px = vltest::RidgePrint(64, 64);
  L().finish();
  EXPECT_NE(L().rate(100, 0), 0);  // no run
  EXPECT_NE(L().compress(px.data(), 4096, 64, 64, 500, 8, 0), 0);
  L().start();
  EXPECT_NE(L().rate(100, 1), 0);
  EXPECT_NE(L().rate(0, 0), 0);
  EXPECT_NE(L().compress(px.data(), 4096, 64, 64, 500, 16, 0), 0);
  EXPECT_NE(L().compress(px.data(), 4096, 16, 256, 500, 8, 0), 0);  // below the smallest width
  EXPECT_NE(L().compress(nullptr, 4096, 64, 64, 500, 8, 0), 0);
  unsigned n = 99;
  EXPECT_EQ(L().get(nullptr, &n), 0);
  EXPECT_EQ(n, 0u);  // a failed call leaves no result
  L().finish();
}

TEST(WsqLibrary, RunsOnTwoThreadsDoNotMix) {
  ASSERT_NE(L().h, nullptr) << dlerror();
  auto a = vltest::RidgePrint(256, 360, 1), b = vltest::RidgePrint(357, 392, 2);
  const auto ea = L().Compress(a, 256, 360, 75), eb = L().Compress(b, 357, 392, 225);
  std::vector<uint8_t> ra, rb;
  auto loop = [](const std::vector<uint8_t>& px, int w, int h, int rate, std::vector<uint8_t>& out) {
    for (int i = 0; i < 10; ++i) {
      L().start();
      L().rate(rate, 0);
      if (L().compress(px.data(), unsigned(px.size()), w, h, 500, 8, 0) != 0) return;
      auto s = L().Fetch();
      L().finish();
      if (i > 0 && s != out) return out.clear();
      out = s;
    }
  };
  std::thread t1(loop, std::cref(a), 256, 360, 75, std::ref(ra));
  std::thread t2(loop, std::cref(b), 357, 392, 225, std::ref(rb));
  t1.join();
  t2.join();
  EXPECT_EQ(ra, ea);
  EXPECT_EQ(rb, eb);
}

TEST(WsqStream, MarkerWalkerChecksOurStreams) {
  auto px = vltest::RidgePrint(357, 392, 5);
  vlwsq::EncodeOptions o;
  o.ppi = 500;
  auto s = Encode(px, 357, 392, o);
  std::vector<Segment> segs;
  std::string err;
  ASSERT_TRUE(Walk(s, segs, err)) << err;
  EXPECT_EQ(Markers(segs), (std::vector<unsigned>{0xFFA0, 0xFFA8, 0xFFA4, 0xFFA5, 0xFFA6, 0xFFA2, 0xFFA3, 0xFFA6,
                                                  0xFFA3, 0xFFA3, 0xFFA1}));
  auto at = [&](unsigned m) {
    for (const Segment& g : segs)
      if (g.marker == m) return g;
    return Segment{};
  };
  auto u16 = [&](size_t p) { return unsigned(s[p] << 8 | s[p + 1]); };
  // Frame header: 17 bytes, black 0, white 255, rows then columns.
  Segment sof = at(0xFFA2);
  EXPECT_EQ(sof.length, 17u);
  EXPECT_EQ(s[sof.offset + 4], 0);
  EXPECT_EQ(s[sof.offset + 5], 255);
  EXPECT_EQ(u16(sof.offset + 6), 392u);
  EXPECT_EQ(u16(sof.offset + 8), 357u);
  // Quantisation table: bin centre, then 64 pairs of bin width and zero-bin width.
  EXPECT_EQ(at(0xFFA5).length, 389u);
  // Transform table: the 9/7 analysis filters, halves from the centre out.
  Segment dtt = at(0xFFA4);
  ASSERT_EQ(dtt.length, 58u);
  EXPECT_EQ(s[dtt.offset + 4], 9);
  EXPECT_EQ(s[dtt.offset + 5], 7);
  const double expect[9] = {0.85269867900940, 0.37740285561265, -0.11062440441842, -0.02384946501938,
                            0.03782845550700, 0.78848561640566, -0.41809227322221, -0.04068941760956,
                            0.06453888262894};
  for (int i = 0; i < 9; ++i) {
    size_t p = dtt.offset + 6 + 6 * i;
    double v = double(uint32_t(u16(p + 2)) << 16 | u16(p + 4));
    for (int e = 0; e < s[p + 1]; ++e) v /= 10;
    EXPECT_NEAR(s[p] ? -v : v, expect[i], 1e-9) << i;
  }
  // Block headers name Huffman table 0, then 1 and 1; each table's counts match its values.
  std::vector<unsigned> tables;
  for (const Segment& g : segs) {
    if (g.marker == 0xFFA3) {
      EXPECT_EQ(g.length, 3u);
      tables.push_back(s[g.offset + 4]);
    }
    if (g.marker == 0xFFA6) {
      size_t n = 0;
      for (int i = 0; i < 16; ++i) n += s[g.offset + 5 + i];
      EXPECT_EQ(g.length, 2 + 1 + 16 + n);
    }
  }
  EXPECT_EQ(tables, (std::vector<unsigned>{0, 1, 1}));
  // The comment carries the resolution.
  Segment com = at(0xFFA8);
  EXPECT_EQ(std::string(s.begin() + long(com.offset) + 4, s.begin() + long(com.offset + 2 + com.length)), "PPI 500");
}

TEST(WsqStream, DecoderReadsRestartMarkersAndBothFilterKinds) {
  auto px = vltest::RidgePrint(256, 360, 9);
  struct Case {
    vlwsq::FilterBank bank;
    unsigned restart;
    int lo, hi;
  };
  for (Case c : {Case{vlwsq::FilterBank::Odd97, 0, 9, 7}, Case{vlwsq::FilterBank::Odd97, 37, 9, 7},
                 Case{vlwsq::FilterBank::Even26, 0, 6, 2}, Case{vlwsq::FilterBank::Even26, 5, 6, 2}}) {
    SCOPED_TRACE(std::to_string(c.lo) + "/" + std::to_string(c.hi) + " restart " + std::to_string(c.restart));
    vlwsq::EncodeOptions o;
    o.filters = c.bank;
    o.restartInterval = c.restart;
    o.bitrate = 2.25;
    auto s = Encode(px, 256, 360, o);
    std::vector<Segment> segs;
    std::string err;
    ASSERT_TRUE(Walk(s, segs, err)) << err;
    auto all = Markers(segs, true);
    size_t rst = 0;
    unsigned next = 0xFFB0;
    for (unsigned m : all)
      if ((m & 0xFFF8) == 0xFFB0) {
        ++rst;
        if (m != next) ADD_FAILURE() << "restart marker out of order";
        next = 0xFFB0 + ((m - 0xFFB0 + 1) & 7);
      } else if (m == 0xFFA3) {
        next = 0xFFB0;  // numbering starts again in each block
      }
    EXPECT_EQ(rst > 0, c.restart > 0);
    for (const Segment& g : segs)
      if (g.marker == 0xFFA4) {
        EXPECT_EQ(s[g.offset + 4], c.lo);
        EXPECT_EQ(s[g.offset + 5], c.hi);
      }
    std::vector<uint8_t> back;
    int w = 0, h = 0;
    ASSERT_EQ(L().Expand(s, back, w, h), 0);
    EXPECT_EQ(w, 256);
    EXPECT_EQ(h, 360);
    EXPECT_LT(vltest::Rmse(px, back), 8.0);
  }
}

// The symmetric transform inverts itself on odd and even sides for both filter kinds.
TEST(WsqTransform, PerfectReconstructionOnOddAndEvenSizes) {
  std::mt19937 g(7);
  std::uniform_real_distribution<float> d(-128, 128);
  for (auto bank : {vlwsq::FilterBank::Odd97, vlwsq::FilterBank::Even26})
    for (int w : {32, 33, 47, 357})
      for (int h : {32, 35, 392}) {
        std::vector<float> a(size_t(w) * h);
        for (float& v : a) v = d(g);
        auto b = a;
        const auto layout = vlwsq::MakeLayout(w, h);
        const auto f = vlwsq::StandardPair(bank);
        vlwsq::Analyze(b, w, layout, f);
        vlwsq::Synthesize(b, w, layout, f);
        double e = 0;
        for (size_t i = 0; i < a.size(); ++i) e = std::fmax(e, std::fabs(a[i] - b[i]));
        EXPECT_LT(e, 1e-2) << int(bank) << " " << w << "x" << h;
      }
}

// Damaged streams: each a failure, none read outside the buffer (sanitizer build).
TEST(WsqStream, CorruptStreamsAreRefused) {
  ASSERT_NE(L().h, nullptr) << dlerror();
  auto px = vltest::RidgePrint(64, 96, 4);
  vlwsq::EncodeOptions o;
  o.restartInterval = 20;
  o.ppi = 500;
  const auto good = Encode(px, 64, 96, o);
  std::vector<Segment> segs;
  std::string err;
  ASSERT_TRUE(Walk(good, segs, err)) << err;
  auto find = [&](unsigned m) {
    for (const Segment& g : segs)
      if (g.marker == m) return g.offset;
    return size_t(0);
  };
  struct Case {
    std::string name;
    std::vector<uint8_t> s;
  };
  std::vector<Case> cases;
  // Truncated at each segment and in the middle of each.
  for (const Segment& g : segs) {
    if (g.marker == 0xFFA0) continue;
    cases.push_back({"cut at " + std::to_string(g.offset), {good.begin(), good.begin() + long(g.offset)}});
    if (g.offset + 3 < good.size())
      cases.push_back({"cut in " + std::to_string(g.offset), {good.begin(), good.begin() + long(g.offset) + 3}});
  }
  auto patched = [&](const std::string& name, size_t at, std::vector<uint8_t> bytes) {
    auto s = good;
    std::copy(bytes.begin(), bytes.end(), s.begin() + long(at));
    cases.push_back({name, s});
  };
  size_t sof = find(0xFFA2), dht = find(0xFFA6), dqt = find(0xFFA5);
  patched("length past the end", dqt + 2, {0xFF, 0xF0});
  patched("length below two", dqt + 2, {0x00, 0x01});
  patched("over-full code count", dht + 5, {3});  // three codes of one bit
  patched("zero width", sof + 8, {0, 0});
  patched("zero height", sof + 6, {0, 0});
  patched("oversized dimensions", sof + 6, {0xFF, 0xFF});
  patched("unknown marker", sof, {0xFF, 0xC0});
  patched("filter length 0", find(0xFFA4) + 4, {0});
  patched("block names an undefined table", find(0xFFA3) + 4, {7});
  cases.push_back({"not a WSQ stream", {'P', '5', '\n'}});
  cases.push_back({"empty", {}});
  {
    auto s = good;  // a block's data replaced by a restart marker out of order
    size_t p = find(0xFFA3) + 5;
    s[p] = 0xFF;
    s[p + 1] = 0xB3;
    cases.push_back({"restart marker out of order", s});
  }
  for (const Case& c : cases) {
    std::vector<uint8_t> back;
    int w = 0, h = 0;
    EXPECT_NE(L().Expand(c.s, back, w, h), 0) << c.name;
  }
  std::vector<uint8_t> back;
  int w = 0, h = 0;
  EXPECT_EQ(L().Expand(good, back, w, h), 0);
  // Well-formed but absurd numbers (huge filter taps and scale: infinities and NaN inside)
  // still give an image of the frame's size.
  auto absurd = good;
  size_t dtt = find(0xFFA4);
  for (int i = 0; i < 9; ++i) {
    size_t p = dtt + 6 + 6 * i;
    absurd[p + 1] = 0;
    std::fill(absurd.begin() + long(p) + 2, absurd.begin() + long(p) + 6, 0xFF);
  }
  absurd[sof + 13] = 0;  // the scale's exponent
  ASSERT_EQ(L().Expand(absurd, back, w, h), 0);
  EXPECT_EQ(back.size(), 64u * 96u);
}

}  // namespace

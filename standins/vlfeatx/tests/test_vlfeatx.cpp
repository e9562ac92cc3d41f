// The extractor through its C calls, on generated prints with known minutiae.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <numbers>
#include <random>
#include <thread>

#include "fpcore/features.h"
#include "fpsynth/fpsynth.h"
#include "fpsynth/tests/fprintref/fprintref.h"
#include "vlfeatx/vlfeatx.h"

namespace {

struct Lib {
  Lib() {
    EXPECT_EQ(FX_init(), FX_OK);
    EXPECT_EQ(FX_createContext(&ctx), FX_OK);
  }
  ~Lib() {
    FX_closeContext(ctx);
    FX_terminate();
  }
  FX_CONTEXT ctx = nullptr;
};

struct Result {
  FT_RETCODE rc = -1;
  int32_t iq = -1, fq = -1, ok = -1;
  std::vector<uint8_t> buf = std::vector<uint8_t>(fpcore::kFeatureLength + 16, 0xEE);
  fpcore::FeatureSet set;
};

Result Extract(FX_CONTEXT ctx, const std::vector<uint8_t>& raw, int32_t mode) {
  Result r;
  r.rc = FX_extractFeatures(ctx, uint32_t(raw.size()), raw.data(), mode, fpcore::kFeatureLength, r.buf.data(), &r.iq,
                            &r.fq, &r.ok);
  for (size_t i = fpcore::kFeatureLength; i < r.buf.size(); ++i) {
    EXPECT_EQ(r.buf[i], 0xEE) << "written past the length";
  }
  if (r.ok == 1) {
    EXPECT_TRUE(fpcore::Decode(r.buf.data(), fpcore::kFeatureLength, &r.set));
  }
  return r;
}

std::vector<uint8_t> Raw(const fpsynth::Image& img, uint32_t dpi = 500) {
  fpsynth::ReaderWords rw;
  rw.format.Width = uint32_t(img.width);
  rw.format.Height = uint32_t(img.height);
  rw.format.XResolution = rw.format.YResolution = dpi;
  return fpsynth::RawImage(img, rw);
}

fpsynth::Impression Impr(uint64_t finger, uint64_t seed, bool clean = true, int w = 256, int h = 360) {
  fpsynth::ImpressionOptions o;
  o.clean = clean;
  o.width = w, o.height = h;
  return fpsynth::MakeImpression(fpsynth::MakeMaster(finger), seed, o);
}

void SetWord(std::vector<uint8_t>& raw, int word, uint32_t v) { std::memcpy(raw.data() + 4 * word, &v, 4); }

}  // namespace

TEST(VlFeatx, HeaderFaultsAreFailures) {
  Lib lib;
  const std::vector<uint8_t> good = Raw(Impr(7, 1).image);
  struct Case {
    const char* name;
    void (*spoil)(std::vector<uint8_t>&);
  } cases[] = {
      {"offset past the end", [](std::vector<uint8_t>& r) { SetWord(r, 10, 1u << 30); }},
      {"dimensions beyond the data", [](std::vector<uint8_t>& r) { SetWord(r, 17, 4000); SetWord(r, 0, 112 + 256 * 4000); }},
      {"16 bits per pixel", [](std::vector<uint8_t>& r) { SetWord(r, 20, 16); }},
      {"0 dpi", [](std::vector<uint8_t>& r) { SetWord(r, 18, 0); }},
      {"2000 dpi", [](std::vector<uint8_t>& r) { SetWord(r, 19, 2000); }},
      {"size below the header", [](std::vector<uint8_t>& r) { r.resize(100); }},
      {"width too small", [](std::vector<uint8_t>& r) { SetWord(r, 16, 8); SetWord(r, 17, 8); SetWord(r, 0, 112 + 64); }},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> raw = good;
    c.spoil(raw);
    const Result r = Extract(lib.ctx, raw, 2);
    EXPECT_EQ(r.rc, FX_E_BAD_IMAGE) << c.name;
    EXPECT_EQ(r.ok, 0) << c.name;
  }
  // Argument faults.
  Result r;
  EXPECT_EQ(FX_extractFeatures(lib.ctx, uint32_t(good.size()), good.data(), 1, fpcore::kFeatureLength, r.buf.data(), &r.iq,
                               &r.fq, &r.ok), FX_E_ARGUMENT);
  EXPECT_EQ(FX_extractFeatures(lib.ctx, uint32_t(good.size()), good.data(), 2, fpcore::kFeatureLength - 1, r.buf.data(),
                               &r.iq, &r.fq, &r.ok), FX_E_ARGUMENT);
  int bogus = 0;
  EXPECT_EQ(FX_extractFeatures(reinterpret_cast<FX_CONTEXT>(&bogus), uint32_t(good.size()), good.data(), 2,
                               fpcore::kFeatureLength, r.buf.data(), &r.iq, &r.fq, &r.ok), FX_E_ARGUMENT);
}

TEST(VlFeatx, InitialisationsAreCounted) {
  uint32_t len = 0, minLen = 0;
  EXPECT_EQ(FX_terminate(), FX_E_NOT_INITIALIZED);
  FX_CONTEXT c = nullptr;
  EXPECT_EQ(FX_createContext(&c), FX_E_NOT_INITIALIZED);
  ASSERT_EQ(FX_init(), FX_OK);
  ASSERT_EQ(FX_init(), FX_OK);
  EXPECT_EQ(FX_terminate(), FX_OK);
  for (int32_t mode : {0, 2, 3, 4}) {
    ASSERT_EQ(FX_getFeaturesLen(mode, &len, &minLen), FX_OK);
    EXPECT_EQ(len, fpcore::kFeatureLength);
    EXPECT_LE(minLen, len);
  }
  EXPECT_EQ(FX_getFeaturesLen(1, &len, &minLen), FX_E_ARGUMENT);
  EXPECT_EQ(FX_terminate(), FX_OK);
  EXPECT_EQ(FX_getFeaturesLen(2, &len, &minLen), FX_E_NOT_INITIALIZED);
}

TEST(VlFeatx, NoPrintGivesNoFeatures) {
  Lib lib;
  fpsynth::Image blank{256, 360, std::vector<uint8_t>(256 * 360, 210)};
  fpsynth::Image noise = blank;
  std::mt19937 rng(5);
  for (uint8_t& p : noise.pixels) p = uint8_t(rng() & 0xFF);
  for (const fpsynth::Image* img : {&blank, &noise})
    for (int32_t mode : {0, 2, 3, 4}) {
      const Result r = Extract(lib.ctx, Raw(*img), mode);
      EXPECT_EQ(r.rc, FX_W_NO_FEATURES);
      EXPECT_EQ(r.ok, 0);
      EXPECT_EQ(r.fq, 1);
    }
}

TEST(VlFeatx, PartialPrintOnlyInPartialMode) {
  Lib lib;
  const std::vector<uint8_t> raw = Raw(Impr(11, 2, true, 128, 144).image);
  const Result partial = Extract(lib.ctx, raw, 4), complete = Extract(lib.ctx, raw, 3);
  EXPECT_EQ(partial.ok, 1) << partial.set.minutiae.size();
  EXPECT_EQ(partial.rc, FX_W_PARTIAL);
  EXPECT_EQ(complete.ok, 0);
  EXPECT_EQ(complete.fq, 2);
  const Result full = Extract(lib.ctx, Raw(Impr(11, 2).image), 3);
  EXPECT_EQ(full.ok, 1);
  EXPECT_EQ(full.fq, 0);
}

// Our minutiae against the generator's truth and against libfprint's detector.
TEST(VlFeatx, AgreesWithTruthAndReference) {
  Lib lib;
  int n = 0;
  double sumP = 0, sumR = 0, refP = 0, refR = 0;
  for (uint64_t finger = 100; finger < 104; ++finger)
    for (uint64_t seed = 1; seed <= 3; ++seed) {
      const fpsynth::Impression imp = Impr(finger, seed);
      const Result r = Extract(lib.ctx, Raw(imp.image), 2);
      ASSERT_EQ(r.ok, 1) << finger << "/" << seed;
      std::vector<fprintref::Position> ours, truth, ref;
      for (const fpcore::Minutia& m : r.set.minutiae) ours.push_back({double(m.x), double(m.y)});
      for (const fpsynth::Minutia& t : imp.minutiae) truth.push_back({t.x, t.y});
      std::string error;
      ASSERT_TRUE(fprintref::DetectMinutiae(imp.image.pixels.data(), 256, 360, &ref, &error)) << error;
      const fprintref::Agreement a = fprintref::Compare(ours, truth, 256, 360, 16, 10);
      const fprintref::Agreement b = fprintref::Compare(ours, ref, 256, 360, 16, 10);
      EXPECT_GE(b.Precision(), 0.5) << finger << "/" << seed;
      EXPECT_GE(b.Recall(), 0.5) << finger << "/" << seed;
      sumP += a.Precision(), sumR += a.Recall(), refP += b.Precision(), refR += b.Recall(), ++n;
    }
  std::printf("truth: precision %.3f recall %.3f; libfprint: ours near theirs %.3f, theirs near ours %.3f\n", sumP / n,
              sumR / n, refP / n, refR / n);
}

TEST(VlFeatx, RotationAndTranslationInvariance) {
  Lib lib;
  const fpsynth::Image img = Impr(21, 3).image;
  const int W = img.width, H = img.height;
  constexpr int dx = 13, dy = 7;
  fpsynth::Image rot{H, W, std::vector<uint8_t>(size_t(W) * H)}, moved{W + dx, H + dy, {}};
  for (int y = 0; y < H; ++y)
    for (int x = 0; x < W; ++x) rot.pixels[size_t(x) * H + (H - 1 - y)] = img.pixels[size_t(y) * W + x];
  moved.pixels.assign(size_t(W + dx) * (H + dy), img.pixels[0]);
  for (int y = 0; y < H; ++y)
    for (int x = 0; x < W; ++x) moved.pixels[size_t(y + dy) * (W + dx) + x + dx] = img.pixels[size_t(y) * W + x];
  const Result base = Extract(lib.ctx, Raw(img), 2);
  ASSERT_EQ(base.ok, 1);
  const double pi = std::numbers::pi;
  struct Case {
    const fpsynth::Image* image;
    double (*fx)(double, double, int, int);
    double (*fy)(double, double, int, int);
    double turn;
  } cases[] = {
      {&rot, [](double x, double y, int, int h) { return h - 1 - y; }, [](double x, double, int, int) { return x; }, pi / 2},
      {&moved, [](double x, double, int, int) { return x + dx; }, [](double, double y, int, int) { return y + dy; }, 0},
  };
  for (const Case& c : cases) {
    const Result r = Extract(lib.ctx, Raw(*c.image), 2);
    ASSERT_EQ(r.ok, 1);
    int matched = 0;
    for (const fpcore::Minutia& m : base.set.minutiae) {
      const double x = c.fx(m.x, m.y, W, H), y = c.fy(m.x, m.y, W, H);
      const double d = fpcore::DirectionToRadians(m.direction) + c.turn;
      for (const fpcore::Minutia& o : r.set.minutiae)
        if (std::hypot(o.x - x, o.y - y) <= 3 &&
            std::fabs(std::remainder(fpcore::DirectionToRadians(o.direction) - d, 2 * pi)) <= 15 * pi / 180) {
          ++matched;
          break;
        }
    }
    EXPECT_GE(matched, 0.9 * base.set.minutiae.size())
        << matched << " of " << base.set.minutiae.size() << (c.turn != 0 ? " after the rotation" : " after the shift");
  }
}

TEST(VlFeatx, ThreadsOnSeparateContextsGiveTheSameBytes) {
  ASSERT_EQ(FX_init(), FX_OK);
  const std::vector<uint8_t> raw = Raw(Impr(31, 1, false).image);
  FX_CONTEXT one = nullptr;
  ASSERT_EQ(FX_createContext(&one), FX_OK);
  const Result expected = Extract(one, raw, 0);
  FX_closeContext(one);
  std::vector<Result> got(8);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      FX_CONTEXT c = nullptr;
      if (FX_createContext(&c) != FX_OK) return;
      for (int k = 0; k < 2; ++k) got[size_t(t)] = Extract(c, raw, 0);
      FX_closeContext(c);
    });
  for (std::thread& t : threads) t.join();
  for (const Result& r : got) {
    EXPECT_EQ(r.rc, expected.rc);
    EXPECT_EQ(r.buf, expected.buf);
  }
  FX_terminate();
}

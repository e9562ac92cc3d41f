// Extraction and matching on the scanned prints of the shared data and on views of them
// made the way other captures of the same fingers differ.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "fpcore/features.h"
#include "fpsynth/views.h"
#include "vlfeatx/vlfeatx.h"
#include "vlmatchx/vlmatchx.h"

namespace {

using Bytes = std::vector<uint8_t>;

const char* const kPrints[] = {"card0002_01", "card0003_05", "card0003_07", "card0005_07"};

// The prints, or none when the shared data is missing outside CI (skip) or in it (fail).
const std::vector<fpsynth::Image>& Prints() {
  static const std::vector<fpsynth::Image> prints = [] {
    std::vector<fpsynth::Image> out;
    for (const char* name : kPrints) {
      fpsynth::Image im;
      std::string error;
      if (!fpsynth::ReadPgm(std::string(VL_SHARED_DATA_DIR) + "/prints/" + name + ".pgm", &im, &error)) return std::vector<fpsynth::Image>{};
      out.push_back(std::move(im));
    }
    return out;
  }();
  return prints;
}

#define NEED_PRINTS()                                                                    \
  do {                                                                                   \
    if (Prints().empty()) {                                                              \
      const char* ci = std::getenv("CI");                                                \
      if (ci && std::string(ci) == "true") FAIL() << "no prints in " VL_SHARED_DATA_DIR; \
      GTEST_SKIP() << "no prints in " VL_SHARED_DATA_DIR;                                \
    }                                                                                    \
  } while (0)

struct Libs {
  Libs() {
    EXPECT_EQ(FX_init(), FX_OK);
    EXPECT_EQ(FX_createContext(&fx), FX_OK);
    EXPECT_EQ(MC_init(), MC_OK);
    EXPECT_EQ(MC_createContext(&mc), MC_OK);  // at the engine's default level
  }
  ~Libs() {
    FX_closeContext(fx), FX_terminate();
    MC_closeContext(mc), MC_terminate();
  }
  struct Result {
    FT_RETCODE rc = -1;
    int32_t ok = 0;
    Bytes features;
    fpcore::FeatureSet set;
  };
  Result Extract(const fpsynth::Image& im) const {
    fpsynth::ReaderWords rw;
    rw.format.Width = uint32_t(im.width), rw.format.Height = uint32_t(im.height);
    const Bytes raw = fpsynth::RawImage(im, rw);
    Result r;
    r.features.resize(fpcore::kFeatureLength);
    int32_t iq = 0, fq = 0;
    r.rc = FX_extractFeatures(fx, uint32_t(raw.size()), raw.data(), FX_MODE_VERIFY, uint32_t(r.features.size()),
                              r.features.data(), &iq, &fq, &r.ok);
    if (r.ok == 1) {
      EXPECT_TRUE(fpcore::Decode(r.features.data(), r.features.size(), &r.set));
    }
    return r;
  }
  bool Match(const Bytes& a, const Bytes& b, double* fap) const {
    int32_t matched = -1;
    EXPECT_EQ(MC_verifyFeaturesEx(mc, uint32_t(a.size()), a.data(), uint32_t(b.size()), b.data(), 0, 0, 0, 0, fap, &matched),
              MC_OK);
    return matched == 1;
  }
  FX_CONTEXT fx = nullptr;
  MC_CONTEXT mc = nullptr;
};

// Every print, every half of it (each side of each middle line), and a faint, a dry and
// a heavy capture of it yield features.
TEST(VlMatchxReal, EveryPrintAndHalfOfOneYieldsFeatures) {
  NEED_PRINTS();
  Libs libs;
  for (size_t p = 0; p < Prints().size(); ++p) {
    const fpsynth::Image& print = Prints()[p];
    EXPECT_EQ(libs.Extract(print).ok, 1) << kPrints[p];
    struct Case {
      const char* what;
      fpsynth::ViewOptions o;
    };
    const int w = print.width, h = print.height;
    std::vector<Case> cases = {
        {"left half", {.width = w / 2, .height = h, .dx = w / 4.0}},
        {"right half", {.width = w / 2, .height = h, .dx = -w / 4.0}},
        {"top half", {.width = w, .height = h / 2, .dy = h / 4.0}},
        {"bottom half", {.width = w, .height = h / 2, .dy = -h / 4.0}},
        {"faint", {.contrast = 0.2, .noise = 3}},
        {"dry", {.pressure = -1, .blotches = 2, .contrast = 0.35, .noise = 3}},
        {"heavy", {.pressure = 1, .blotches = 2, .contrast = 0.8, .noise = 3}},
    };
    for (const Case& c : cases) {
      const Libs::Result r = libs.Extract(fpsynth::MakeView(print, c.o));
      EXPECT_EQ(r.ok, 1) << kPrints[p] << " " << c.what;
      EXPECT_GE(r.set.minutiae.size(), 12u) << kPrints[p] << " " << c.what;
    }
  }
}

// Two prints side by side hold more minutiae than a feature set: the set is full, the
// call says so, and the kept minutiae cover both prints.
TEST(VlMatchxReal, LargePrintKeepsBestSpreadOverIt) {
  NEED_PRINTS();
  Libs libs;
  const fpsynth::Image &a = Prints()[0], &b = Prints()[3];
  fpsynth::Image both{a.width + b.width, std::max(a.height, b.height), {}};
  both.pixels.assign(size_t(both.width) * both.height, 230);
  for (int y = 0; y < a.height; ++y)
    std::copy_n(&a.pixels[size_t(y) * a.width], a.width, &both.pixels[size_t(y) * both.width]);
  for (int y = 0; y < b.height; ++y)
    std::copy_n(&b.pixels[size_t(y) * b.width], b.width, &both.pixels[size_t(y) * both.width + a.width]);
  const size_t inA = libs.Extract(a).set.minutiae.size(), inB = libs.Extract(b).set.minutiae.size();
  ASSERT_GT(inA + inB, fpcore::kMaxMinutiae);
  const Libs::Result r = libs.Extract(both);
  ASSERT_EQ(r.ok, 1);
  EXPECT_EQ(r.rc, FX_W_TRUNCATED);
  ASSERT_EQ(r.set.minutiae.size(), fpcore::kMaxMinutiae);
  size_t left = 0;
  for (const fpcore::Minutia& m : r.set.minutiae) left += m.x < a.width;
  // Each print keeps at least half of its share.
  EXPECT_GE(double(left), 0.5 * fpcore::kMaxMinutiae * double(inA) / double(inA + inB));
  EXPECT_GE(double(fpcore::kMaxMinutiae - left), 0.5 * fpcore::kMaxMinutiae * double(inB) / double(inA + inB));
}

// Views of one finger match each other and the print at the default level; views of
// different fingers do not, and neither do those of two fingers of one card.
TEST(VlMatchxReal, ViewsMatchTheirFingerOnly) {
  NEED_PRINTS();
  Libs libs;
  std::vector<std::vector<Bytes>> views;
  for (size_t p = 0; p < Prints().size(); ++p) {
    const int w = Prints()[p].width, h = Prints()[p].height;
    // The print; a window of 0.8 of it shifted one way, turned, bent, pressed hard; one
    // shifted the other way, turned back, bent, light and fainter, with a blotch.
    const fpsynth::ViewOptions options[3] = {
        {.noise = 3},
        {.width = w * 4 / 5, .height = h * 4 / 5, .angle = 12, .dx = 0.08 * w, .dy = 0.06 * h, .distortion = 6,
         .pressure = 1, .contrast = 0.7, .noise = 4, .seed = 3 + p},
        {.width = w * 4 / 5 | 1, .height = h * 4 / 5, .angle = -10, .dx = -0.08 * w, .dy = -0.05 * h, .distortion = 6,
         .pressure = -1, .blotches = 1, .contrast = 0.45, .brightness = 10, .noise = 5, .seed = 9 + p},
    };
    std::vector<Bytes> v;
    for (int k = 0; k < 3; ++k) {
      const Libs::Result r = libs.Extract(fpsynth::MakeView(Prints()[p], options[k]));
      EXPECT_EQ(r.ok, 1) << kPrints[p] << " view " << k;
      v.push_back(r.features);
    }
    views.push_back(std::move(v));
  }
  for (size_t p = 0; p < views.size(); ++p) {
    double fap = 1;
    EXPECT_TRUE(libs.Match(views[p][1], views[p][2], &fap)) << kPrints[p] << " fap " << fap;
    EXPECT_TRUE(libs.Match(views[p][0], views[p][1], &fap)) << kPrints[p] << " fap " << fap;
    for (size_t q = 0; q < views.size(); ++q) {
      if (q == p) continue;
      EXPECT_FALSE(libs.Match(views[p][1], views[q][1], &fap)) << kPrints[p] << " against " << kPrints[q] << " fap " << fap;
    }
  }
}

}  // namespace

// The matching library through its C calls, on feature sets the extractor made from
// generated prints.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <numbers>
#include <thread>

#include "fpcore/features.h"
#include "fpcore/matching.h"
#include "fpcore/templates.h"
#include "vlmatchx/tools/prints.h"
#include "vlmatchx/vlmatchx.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Standard impressions of a few fingers, made once for the whole program: impressions
// 1..3 are compared with each other, 4..6 go into templates.
constexpr uint64_t kFirstFinger = 1000;
constexpr int kFingers = 6, kImpressions = 6;

const std::vector<vlprints::Print>& Prints() {
  static const std::vector<vlprints::Print> prints = vlprints::MakePrints(kFirstFinger, kFingers, 1, kImpressions);
  return prints;
}
const Bytes& Features(int finger, int impression) {  // impression 1-based
  const Bytes& b = Prints()[size_t(finger) * kImpressions + size_t(impression - 1)].features;
  EXPECT_FALSE(b.empty()) << finger << "/" << impression;
  return b;
}

struct Lib {
  Lib() {
    EXPECT_EQ(MC_init(), MC_OK);
    EXPECT_EQ(MC_createContext(&ctx), MC_OK);
  }
  ~Lib() {
    MC_closeContext(ctx);
    MC_terminate();
  }
  MC_CONTEXT ctx = nullptr;
};

struct Verdict {
  FT_RETCODE rc = -1;
  double fap = -1;
  int32_t matched = -1, index = -2;
};

// Each input copied into a buffer of exactly its size, so that a read past it is caught
// by the sanitizer build.
Verdict Verify(MC_CONTEXT ctx, const Bytes& a, const Bytes& b) {
  const Bytes x = a, y = b;
  Verdict v;
  v.rc = MC_verifyFeaturesEx(ctx, uint32_t(x.size()), x.data(), uint32_t(y.size()), y.data(), 0, 0, 0, 0, &v.fap,
                             &v.matched);
  return v;
}

Verdict Identify(MC_CONTEXT ctx, const Bytes& probe, const std::vector<Bytes>& candidates) {
  std::vector<Bytes> copies = candidates;
  std::vector<uint32_t> sizes;
  std::vector<const uint8_t*> data;
  for (const Bytes& c : copies) sizes.push_back(uint32_t(c.size())), data.push_back(c.data());
  const Bytes p = probe;
  Verdict v;
  v.rc = MC_identifyFeatures(ctx, 1, 1, int32_t(copies.size()), sizes.data(), data.data(), uint32_t(p.size()), p.data(),
                             &v.fap, &v.index, &v.matched);
  return v;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

double Log10(double fap) { return std::log10(std::max(fap, 1e-300)); }

fpcore::FeatureSet Decoded(const Bytes& b) {
  fpcore::FeatureSet s;
  EXPECT_TRUE(fpcore::Decode(b.data(), b.size(), &s));
  return s;
}

Bytes Encoded(const fpcore::FeatureSet& s) {
  Bytes b(fpcore::kFeatureLength);
  EXPECT_TRUE(fpcore::Encode(s, b.data(), b.size()));
  return b;
}

// Builds a template from the given impressions of one finger with count from the settings.
struct Built {
  FT_RETCODE rc = -1;
  int32_t done = -1;
  MC_REG_INFO info{};
  Bytes bytes;
};
Built BuildTemplate(MC_CONTEXT ctx, const std::vector<const Bytes*>& sets, uint32_t length) {
  std::vector<const uint8_t*> ptrs;
  for (const Bytes* s : sets) ptrs.push_back(s->data());
  Built b;
  b.bytes.assign(length, 0xEE);
  b.rc = MC_generateRegFeatures(ctx, 0, int32_t(sets.size()), uint32_t(sets[0]->size()), ptrs.data(), length,
                                b.bytes.data(), &b.info, &b.done);
  return b;
}

}  // namespace

// Thresholds that catch a broken matcher, not accuracy goals.
TEST(VlMatchx, GenuineAndImpostorPairsAndSwappedSides) {
  Lib lib;
  std::vector<double> genuine, impostor;
  double worstSwap = 0;
  for (int f = 0; f < kFingers; ++f)
    for (int g = f; g < kFingers; ++g)
      for (int i = 1; i <= 3; ++i)
        for (int j = (f == g ? i + 1 : 1); j <= 3; ++j) {
          const Verdict ab = Verify(lib.ctx, Features(f, i), Features(g, j));
          const Verdict ba = Verify(lib.ctx, Features(g, j), Features(f, i));
          ASSERT_EQ(ab.rc, MC_OK);
          ASSERT_EQ(ba.rc, MC_OK);
          EXPECT_GE(ab.fap, 0);
          EXPECT_LE(ab.fap, 1);
          (f == g ? genuine : impostor).push_back(ab.fap);
          worstSwap = std::max(worstSwap, std::fabs(Log10(ab.fap) - Log10(ba.fap)));
        }
  const double g = Median(genuine), im = Median(impostor);
  std::printf("median FAP: genuine %.3g (%zu pairs), impostor %.3g (%zu pairs); largest swap %.2f decades\n", g,
              genuine.size(), im, impostor.size(), worstSwap);
  EXPECT_LT(g, 1e-6);
  EXPECT_GT(im, 1e-2);
  EXPECT_LT(worstSwap, 1.0);
}

TEST(VlMatchx, OwnRotationAndTranslation) {
  Lib lib;
  const fpcore::FeatureSet base = Decoded(Features(2, 1));
  struct Case {
    double degrees, dx, dy;
  } cases[] = {{0, 37, -21}, {90, 0, 0}, {-33, 60, 15}, {180, 5, 5}, {127, -40, 80}};
  for (const Case& c : cases) {
    // Rotation about the centre into a frame large enough for any turn, then the shift.
    fpcore::FeatureSet moved = base;
    moved.width = moved.height = 1000;
    moved.minutiae.clear();
    const double a = c.degrees * std::numbers::pi / 180, cx = base.width / 2.0, cy = base.height / 2.0;
    for (const fpcore::Minutia& m : base.minutiae) {
      fpcore::Minutia o = m;
      const double x = m.x - cx, y = m.y - cy;
      o.x = uint16_t(std::lround(std::cos(a) * x - std::sin(a) * y + 500 + c.dx));
      o.y = uint16_t(std::lround(std::sin(a) * x + std::cos(a) * y + 500 + c.dy));
      o.direction = uint16_t(m.direction + fpcore::DirectionToUnits(a));
      moved.minutiae.push_back(o);
    }
    const Verdict v = Verify(lib.ctx, Features(2, 1), Encoded(moved));
    ASSERT_EQ(v.rc, MC_OK);
    EXPECT_LT(v.fap, 1e-9) << c.degrees << " degrees";
    EXPECT_EQ(v.matched, 1);
  }
}

TEST(VlMatchx, TemplatesOfTwoThreeAndFourSets) {
  struct Unset {
    ~Unset() { unsetenv(MC_FEATURE_SETS_VARIABLE); }
  } unset;
  for (uint32_t count : {2u, 3u, 4u}) {
    SCOPED_TRACE(count);
    ASSERT_EQ(setenv(MC_FEATURE_SETS_VARIABLE, std::to_string(count).c_str(), 1), 0);
    Lib lib;
    MC_SETTINGS settings{};
    ASSERT_EQ(MC_getSettings(&settings), MC_OK);
    ASSERT_EQ(settings.featureSetsPerTemplate, count);
    uint32_t length = 0, minimum = 0;
    ASSERT_EQ(MC_getFeaturesLen(MC_KIND_TEMPLATE, 0, &length, &minimum), MC_OK);
    ASSERT_EQ(length, fpcore::kTemplateLength);
    double templateLog = 0;
    std::vector<double> viewLog(count, 0);
    int comparisons = 0;
    for (int f = 0; f < kFingers; ++f) {
      std::vector<const Bytes*> sets;
      for (uint32_t k = 0; k < count; ++k) sets.push_back(&Features(f, int(3 + k)));  // impressions 3..6
      const Built b = BuildTemplate(lib.ctx, sets, length);
      ASSERT_EQ(b.rc, MC_OK);
      ASSERT_EQ(b.done, 1);
      EXPECT_EQ(b.info.alignedSets, int32_t(count));
      EXPECT_GE(b.info.referenceSet, 0);
      EXPECT_LT(b.info.referenceSet, int32_t(count));
      EXPECT_GT(b.info.consolidatedMinutiae, 0);
      fpcore::Template t;
      ASSERT_TRUE(fpcore::DecodeTemplate(b.bytes.data(), b.bytes.size(), &t));
      EXPECT_EQ(t.views.size(), count);
      // Further impressions: 1 and 2, never in the template. The template goes either side.
      for (int probe = 1; probe <= 2; ++probe) {
        const Verdict asCandidate = Identify(lib.ctx, Features(f, probe), {b.bytes});
        const Verdict asProbe = Verify(lib.ctx, b.bytes, Features(f, probe));
        ASSERT_EQ(asCandidate.rc, MC_OK);
        ASSERT_EQ(asProbe.rc, MC_OK);
        EXPECT_EQ(asCandidate.matched, 1);
        EXPECT_EQ(asCandidate.index, 0);
        EXPECT_LT(std::fabs(Log10(asCandidate.fap) - Log10(asProbe.fap)), 1.0);
        templateLog += Log10(asCandidate.fap);
        for (uint32_t k = 0; k < count; ++k) viewLog[k] += Log10(Verify(lib.ctx, Features(f, probe), *sets[k]).fap);
        ++comparisons;
      }
      // Another finger's template does not match.
      const Verdict other = Identify(lib.ctx, Features((f + 1) % kFingers, 1), {b.bytes});
      EXPECT_EQ(other.matched, 0);
      EXPECT_EQ(other.index, -1);
    }
    const double bestView = *std::min_element(viewLog.begin(), viewLog.end()) / comparisons;
    std::printf("count %u: mean log10 FAP template %.2f, best view %.2f\n", count, templateLog / comparisons, bestView);
    EXPECT_LT(templateLog / comparisons, bestView);
  }
}

TEST(VlMatchx, TemplateOfDifferentFingersIsNotBuilt) {
  Lib lib;
  const Built b = BuildTemplate(lib.ctx, {&Features(0, 4), &Features(1, 4), &Features(2, 4)}, fpcore::kTemplateLength);
  EXPECT_EQ(b.rc, MC_W_NOT_BUILT);
  EXPECT_EQ(b.done, 0);
  EXPECT_EQ(b.info.referenceSet, -1);
}

TEST(VlMatchx, LevelDecidesMatched) {
  Lib lib;
  double level = 0;
  ASSERT_EQ(MC_getSecurityLevel(lib.ctx, &level), MC_OK);
  EXPECT_EQ(level, 0.001);
  const Verdict genuine = Verify(lib.ctx, Features(3, 1), Features(3, 2));
  const Verdict impostor = Verify(lib.ctx, Features(3, 1), Features(4, 2));
  ASSERT_GT(genuine.fap, 0);
  ASSERT_LT(impostor.fap, 1);
  ASSERT_GT(impostor.fap, 1e-4);
  fpcore::FeatureSet empty = Decoded(Features(3, 1));
  empty.minutiae.clear();
  struct Case {
    const Verdict* pair;
    double percent;
    int32_t matched;
  } cases[] = {
      {&genuine, genuine.fap * 100 * 1.001, 1},  {&genuine, genuine.fap * 100 * 0.999, 0},
      {&genuine, 0.001, 1},                      {&impostor, 0.001, 0},
      {&impostor, impostor.fap * 100 * 1.001, 1}, {&impostor, impostor.fap * 100 * 0.999, 0},
      {&impostor, 100, 1},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(MC_setSecurityLevel(lib.ctx, c.percent), MC_OK);
    const Verdict v = c.pair == &genuine ? Verify(lib.ctx, Features(3, 1), Features(3, 2))
                                         : Verify(lib.ctx, Features(3, 1), Features(4, 2));
    EXPECT_EQ(v.fap, c.pair->fap);
    EXPECT_EQ(v.matched, c.matched) << c.percent;
    // After a candidate with nothing in common.
    const Verdict id = Identify(lib.ctx, Features(3, 1), {Encoded(empty), c.pair == &genuine ? Features(3, 2) : Features(4, 2)});
    EXPECT_EQ(id.matched, c.matched) << c.percent;
    EXPECT_EQ(id.index, c.matched ? 1 : -1) << c.percent;
  }
  // Refused levels leave the level as it was.
  ASSERT_EQ(MC_setSecurityLevel(lib.ctx, 0.01), MC_OK);
  for (double bad : {0.0, -1.0, 100.5, std::nan("")}) EXPECT_EQ(MC_setSecurityLevel(lib.ctx, bad), MC_E_ARGUMENT) << bad;
  ASSERT_EQ(MC_getSecurityLevel(lib.ctx, &level), MC_OK);
  EXPECT_EQ(level, 0.01);
  // No templates: nothing matched.
  const Verdict none = Identify(lib.ctx, Features(3, 1), {});
  EXPECT_EQ(none.rc, MC_OK);
  EXPECT_EQ(none.matched, 0);
  EXPECT_EQ(none.index, -1);
  EXPECT_EQ(none.fap, 1.0);
  // Nothing in common: FAP 1.
  const Verdict nothing = Verify(lib.ctx, Features(3, 1), Encoded(empty));
  EXPECT_EQ(nothing.rc, MC_OK);
  EXPECT_EQ(nothing.fap, 1.0);
  EXPECT_EQ(nothing.matched, 0);
}

TEST(VlMatchx, FalseAcceptProbabilityIsMonotoneWithinBounds) {
  double last = 1;
  EXPECT_EQ(fpcore::FalseAcceptProbability(0), 1.0);
  EXPECT_EQ(fpcore::FalseAcceptProbability(-5), 1.0);
  EXPECT_EQ(fpcore::FalseAcceptProbability(std::nan("")), 1.0);
  for (double s = 0; s < 2000; s += 0.25) {
    const double p = fpcore::FalseAcceptProbability(s);
    EXPECT_GE(p, 0) << s;
    EXPECT_LE(p, last) << s;
    last = p;
    // The best of four comparisons (a template's views): any of four impostor comparisons
    // scoring that much, between one and four times the single chance.
    const double four = fpcore::FalseAcceptProbability(s, 4);
    EXPECT_GE(four, p) << s;
    EXPECT_LE(four, std::min(1.0, 4 * p) * (1 + 1e-12)) << s;
    if (p > 0 && p < 1e-3) {
      EXPECT_NEAR(four / p, 4.0, 0.01) << s;
    }
  }
}

TEST(VlMatchx, MalformedInputsAreFailures) {
  Lib lib;
  const Bytes good = Features(0, 1);
  const Built built = BuildTemplate(lib.ctx, {&Features(0, 4), &Features(0, 5), &Features(0, 6)}, fpcore::kTemplateLength);
  ASSERT_EQ(built.done, 1);
  const Bytes tmpl(built.bytes.begin(), built.bytes.begin() + fpcore::kTemplateLength);
  auto poke16 = [](Bytes b, size_t at, uint16_t v) {
    b[at] = uint8_t(v), b[at + 1] = uint8_t(v >> 8);
    return b;
  };
  struct Case {
    const char* name;
    Bytes data;
  } cases[] = {
      {"empty", {}},
      {"feature set truncated", Bytes(good.begin(), good.end() - 1)},
      {"feature set header only", Bytes(good.begin(), good.begin() + fpcore::kHeaderLength)},
      {"wrong magic", poke16(good, 0, 0x1234)},
      {"feature version 2", poke16(good, 4, 2)},
      {"minutia count past the record", poke16(good, 16, uint16_t(fpcore::kMaxMinutiae + 1))},
      {"minutia outside the image", poke16(good, fpcore::kHeaderLength, 0xFFFF)},
      {"template truncated", Bytes(tmpl.begin(), tmpl.end() - 1)},
      {"template magic only", Bytes(tmpl.begin(), tmpl.begin() + 4)},
      {"template version 2", poke16(tmpl, 4, 2)},
      {"template view count past the record", poke16(tmpl, 6, uint16_t(fpcore::kMaxViews + 1))},
      {"template view count 0", poke16(tmpl, 6, 0)},
      {"reference past the views", poke16(tmpl, 8, 3)},
      {"consolidated count past the record", poke16(tmpl, 10, uint16_t(fpcore::kMaxMinutiae + 1))},
      {"view minutia count past the view", poke16(tmpl, fpcore::kTemplateHeaderLength, uint16_t(fpcore::kMaxMinutiae + 1))},
      {"bytes after the last view", poke16(tmpl, fpcore::kTemplateHeaderLength + 3 * fpcore::kViewLength, 1)},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Verify(lib.ctx, c.data, good).rc, MC_E_BAD_DATA) << c.name;
    EXPECT_EQ(Verify(lib.ctx, good, c.data).rc, MC_E_BAD_DATA) << c.name;
    EXPECT_EQ(Identify(lib.ctx, c.data, {good}).rc, MC_E_BAD_DATA) << c.name;
    const Verdict id = Identify(lib.ctx, good, {good, c.data});
    EXPECT_EQ(id.rc, MC_E_BAD_DATA) << c.name;
    EXPECT_EQ(id.matched, 0) << c.name;
    EXPECT_EQ(id.index, -1) << c.name;
  }
  // Template building: short template buffer, a set shorter than its announced size.
  std::vector<const Bytes*> three{&Features(0, 4), &Features(0, 5), &Features(0, 6)};
  EXPECT_EQ(BuildTemplate(lib.ctx, three, fpcore::kTemplateLength - 1).rc, MC_E_BUFFER_TOO_SMALL);
  const Bytes shortSet(good.begin(), good.end() - 8);
  std::vector<const uint8_t*> ptrs{shortSet.data(), shortSet.data()};
  Bytes out(fpcore::kTemplateLength);
  MC_REG_INFO info{};
  int32_t done = -1;
  EXPECT_EQ(MC_generateRegFeatures(lib.ctx, 0, 2, uint32_t(shortSet.size()), ptrs.data(), uint32_t(out.size()), out.data(),
                                   &info, &done), MC_E_BAD_DATA);
  EXPECT_EQ(done, 0);
  for (int32_t count : {0, -1, int32_t(fpcore::kMaxViews + 1)})
    EXPECT_EQ(MC_generateRegFeatures(lib.ctx, 0, count, uint32_t(good.size()), ptrs.data(), uint32_t(out.size()),
                                     out.data(), &info, &done), MC_E_ARGUMENT) << count;
  // Argument faults.
  double fap = 0;
  int32_t matched = 0, index = 0;
  uint32_t size = uint32_t(good.size());
  const uint8_t* p = good.data();
  EXPECT_EQ(MC_identifyFeatures(lib.ctx, 1, 1, -1, &size, &p, size, p, &fap, &index, &matched), MC_E_ARGUMENT);
  EXPECT_EQ(MC_identifyFeatures(lib.ctx, 1, 1, 1, nullptr, &p, size, p, &fap, &index, &matched), MC_E_ARGUMENT);
  EXPECT_EQ(MC_identifyFeatures(lib.ctx, 2, 1, 1, &size, &p, size, p, &fap, &index, &matched), MC_E_ARGUMENT);
  EXPECT_EQ(MC_verifyFeaturesEx(lib.ctx, size, p, size, p, 0, 0, 0, 0, nullptr, &matched), MC_E_ARGUMENT);
  int bogus = 0;
  EXPECT_EQ(MC_verifyFeaturesEx(reinterpret_cast<MC_CONTEXT>(&bogus), size, p, size, p, 0, 0, 0, 0, &fap, &matched),
            MC_E_ARGUMENT);
  uint32_t length = 0, minimum = 0;
  EXPECT_EQ(MC_getFeaturesLen(2, 0, &length, &minimum), MC_E_ARGUMENT);
  EXPECT_EQ(MC_getFeaturesLen(MC_KIND_TEMPLATE, 1, &length, &minimum), MC_E_ARGUMENT);
}

TEST(VlMatchx, InitialisationsAreCountedAndContextsIndependent) {
  EXPECT_EQ(MC_terminate(), MC_E_NOT_INITIALIZED);
  MC_CONTEXT a = nullptr, b = nullptr;
  EXPECT_EQ(MC_createContext(&a), MC_E_NOT_INITIALIZED);
  MC_SETTINGS settings{};
  EXPECT_EQ(MC_getSettings(&settings), MC_E_NOT_INITIALIZED);
  ASSERT_EQ(MC_init(), MC_OK);
  ASSERT_EQ(MC_init(), MC_OK);
  ASSERT_EQ(MC_createContext(&a), MC_OK);
  ASSERT_EQ(MC_createContext(&b), MC_OK);
  ASSERT_EQ(MC_getSettings(&settings), MC_OK);
  EXPECT_EQ(settings.featureSetsPerTemplate, 3u);
  ASSERT_EQ(MC_setSecurityLevel(a, 1.0), MC_OK);
  double la = 0, lb = 0;
  ASSERT_EQ(MC_getSecurityLevel(a, &la), MC_OK);
  ASSERT_EQ(MC_getSecurityLevel(b, &lb), MC_OK);
  EXPECT_EQ(la, 1.0);
  EXPECT_EQ(lb, 0.001);
  // Comparisons on separate contexts from several threads give the same answers.
  const Bytes& x = Features(1, 1);
  const Bytes& y = Features(1, 2);
  const Verdict expected = Verify(b, x, y);
  std::vector<Verdict> got(6);
  std::vector<std::thread> threads;
  for (size_t t = 0; t < got.size(); ++t)
    threads.emplace_back([&, t] {
      MC_CONTEXT c = nullptr;
      if (MC_createContext(&c) != MC_OK) return;
      for (int k = 0; k < 3; ++k) got[t] = Verify(c, x, y);
      MC_closeContext(c);
    });
  for (std::thread& t : threads) t.join();
  for (const Verdict& v : got) {
    EXPECT_EQ(v.rc, MC_OK);
    EXPECT_EQ(v.fap, expected.fap);
    EXPECT_EQ(v.matched, expected.matched);
  }
  EXPECT_EQ(MC_closeContext(a), MC_OK);
  EXPECT_EQ(MC_closeContext(a), MC_E_ARGUMENT);
  EXPECT_EQ(MC_closeContext(b), MC_OK);
  EXPECT_EQ(MC_terminate(), MC_OK);
  EXPECT_EQ(MC_terminate(), MC_OK);
  double fap = 0;
  int32_t matched = 0;
  EXPECT_EQ(MC_verifyFeaturesEx(a, uint32_t(x.size()), x.data(), uint32_t(y.size()), y.data(), 0, 0, 0, 0, &fap, &matched),
            MC_E_NOT_INITIALIZED);
}

// Independent check of the ground truth: libfprint's minutiae detector on clean standard
// impressions.
#include <gtest/gtest.h>

#include <cstdio>

#include "fpsynth/fpsynth.h"
#include "fpsynth/tests/fprintref/fprintref.h"

TEST(FpSynthReference, DetectorAgreesWithGroundTruth) {
  int impressions = 0;
  double sumPrecision = 0, sumRecall = 0;
  for (uint64_t finger = 100; finger < 105; ++finger) {
    const fpsynth::Master m = fpsynth::MakeMaster(finger);
    for (uint64_t seed = 1; seed <= 4; ++seed) {
      fpsynth::ImpressionOptions o;
      o.clean = true;
      const fpsynth::Impression imp = fpsynth::MakeImpression(m, seed, o);
      std::vector<fprintref::Position> found, truth;
      std::string error;
      ASSERT_TRUE(fprintref::DetectMinutiae(imp.image.pixels.data(), o.width, o.height, &found, &error)) << error;
      for (const fpsynth::Minutia& t : imp.minutiae) truth.push_back({t.x, t.y});
      const fprintref::Agreement a = fprintref::Compare(found, truth, o.width, o.height, 16, 10);
      std::printf("finger %llu impression %llu: %zu detected, %zu true; away from the border %d/%d detected near truth, "
                  "%d/%d truth near detected\n",
                  (unsigned long long)finger, (unsigned long long)seed, found.size(), truth.size(), a.detectedMatched,
                  a.detected, a.truthMatched, a.truth);
      EXPECT_GE(found.size(), 15u);
      EXPECT_LE(found.size(), 80u);
      EXPECT_GE(a.Precision(), 0.5);
      EXPECT_GE(a.Recall(), 0.5);
      ++impressions;
      sumPrecision += a.Precision();
      sumRecall += a.Recall();
    }
  }
  std::printf("%d impressions: mean %.3f of detected near truth, %.3f of truth near detected\n", impressions,
              sumPrecision / impressions, sumRecall / impressions);
}

// The harness itself: libfprint reports an image without ridges as a failure, and the
// agreement counts only points inside the border.
TEST(FpSynthReference, HarnessEdges) {
  std::vector<uint8_t> flat(64 * 64, 200);
  std::vector<fprintref::Position> found;
  std::string error;
  EXPECT_FALSE(fprintref::DetectMinutiae(flat.data(), 64, 64, &found, &error));
  EXPECT_NE(error.find("No minutiae"), std::string::npos) << error;
  EXPECT_TRUE(found.empty());
  EXPECT_FALSE(fprintref::DetectMinutiae(nullptr, 64, 64, &found, &error));

  const std::vector<fprintref::Position> truth = {{20, 20}, {40, 40}, {2, 2}};
  const std::vector<fprintref::Position> det = {{25, 22}, {70, 70}, {5, 3}};
  const fprintref::Agreement a = fprintref::Compare(det, truth, 100, 100, 16, 10);
  EXPECT_EQ(a.detected, 2);
  EXPECT_EQ(a.detectedMatched, 1);
  EXPECT_EQ(a.truth, 2);
  EXPECT_EQ(a.truthMatched, 1);
}

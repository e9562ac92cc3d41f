// False-accept model of the matcher, written by vlmatchx-calibrate; do not edit.
// Data set: fpsynth standard preset, 256 x 360 windows, fingers 5000..5599, impressions 1..2,
// extraction mode 2; 687965 impostor comparisons (1174 of 1200 prints extracted), tail share 0.0005;
// probabilities raised 1.365 x for groups of 150 fingers.
// Command: vlmatchx-calibrate --fingers 600 --impressions 2 --first-finger 5000 --first-impression 1 --tail 0.0005 --group-fingers 150
// Holds for feature format version 1 and template format version 1.
#pragma once

namespace fpcore::fapmodel {
constexpr double kScores[] = {0.000000, 5.915259, 6.927388, 7.656724, 8.841303, 10.004619, 11.521869, 12.665887, 13.818486, 15.349120, 16.544984, 17.570497};
constexpr double kLog10Survival[] = {0.000000, -0.165916, -0.387765, -0.563856, -0.864889, -1.165919, -1.563865, -1.864927, -2.166020, -2.564149, -2.865495, -3.167158};
constexpr double kTailScale = 1.816793;
}  // namespace fpcore::fapmodel

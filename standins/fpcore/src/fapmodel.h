// False-accept model of the matcher, written by vlmatchx-calibrate; do not edit.
// Data set: fpsynth standard preset, 256 x 360 windows, fingers 5000..5399, impressions 1..2,
// extraction mode 2; 306545 impostor comparisons (784 of 800 prints extracted), tail share 0.002.
// Command: vlmatchx-calibrate --fingers 400 --impressions 2 --first-finger 5000 --first-impression 1 --tail 0.002
// Holds for feature format version 1 and template format version 1.
#pragma once

namespace fpcore::fapmodel {
constexpr double kScores[] = {0.000000, 5.953920, 6.963230, 7.691708, 8.881427, 10.041038, 11.566396, 12.712275, 13.841766, 15.291164};
constexpr double kLog10Survival[] = {0.000000, -0.301031, -0.522881, -0.698970, -1.000007, -1.301037, -1.699034, -2.000064, -2.301235, -2.699034};
constexpr double kTailScale = 1.683539;
}  // namespace fpcore::fapmodel

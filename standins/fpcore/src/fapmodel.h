// False-accept model of the matcher, written by vlmatchx-calibrate; do not edit.
// Data set: fpsynth standard preset, 256 x 360 windows, fingers 5000..5149, impressions 1..3,
// extraction mode 2; 99234 impostor comparisons (447 of 450 prints extracted), tail share 0.050.
// Command: vlmatchx-calibrate --fingers 150 --impressions 3 --first-finger 5000 --first-impression 1 --tail 0.05
// Holds for feature format version 1 and template format version 1.
#pragma once

namespace fpcore::fapmodel {
constexpr double kScores[] = {0.000000, 5.889432, 6.891773, 7.604597, 8.810060, 9.969738};
constexpr double kLog10Survival[] = {0.000000, -0.301030, -0.522882, -0.698988, -1.000018, -1.301091};
constexpr double kTailScale = 1.669393;
}  // namespace fpcore::fapmodel

// Every tuning constant of the extractor, at 500 dpi.
#pragma once

namespace vlfeatx::tuning {

constexpr int kResolution = 500;       // working resolution
constexpr int kMinResolution = 250, kMaxResolution = 1000;
constexpr int kMinSide = 64;           // smallest working width or height
constexpr int kMaxSide = 2048;         // largest

// Normalisation: local mean and spread over a square window.
constexpr int kNormRadius = 8;
constexpr float kMinSpread = 6.0f;     // grey levels; flatter windows are not amplified

// Block grid of the orientation, frequency and mask fields.
constexpr int kBlock = 8;
constexpr int kTensorRadius = 8;       // gradient window around a block centre
constexpr float kOrientSigma = 1.5f;   // smoothing of the doubled-angle field, blocks
constexpr int kOrientSmoothRadius = 3;

// Segmentation.
constexpr float kSegMinSpread = 12.0f; // grey-level spread of a print block, at most
constexpr float kSegFloorSpread = 4.0f; // at least
constexpr float kSegSpreadShare = 0.35f; // of the 90th percentile of the blocks' spreads
constexpr float kSegMinCoherence = 0.30f;
constexpr float kSegKeepShare = 0.25f; // regions of this share of the largest stay
constexpr int kSegMinNeighbours = 4;   // of 8, for a block to stay foreground
constexpr float kBorderDistance = 12;  // minutiae keep this many pixels from the mask edge
constexpr int kBorderPixels = 10;      // and this many pixels from the frame edge

// Ridge frequency.
constexpr int kSignatureHalf = 16;     // samples each side across the ridges
constexpr int kSignatureAlong = 5;     // samples each side along the ridges
constexpr float kMinPeriod = 4.0f, kMaxPeriod = 16.0f;
constexpr float kDefaultPeriod = 9.0f;
constexpr int kFreqSmoothRadius = 2;

// Gabor enhancement.
constexpr int kAngleBins = 16;
constexpr int kPeriodBins = 13;        // kMinPeriod .. kMaxPeriod in steps of 1
constexpr int kGaborRadius = 6;
constexpr float kSigmaAlong = 4.0f, kSigmaAcross = 3.0f;

// Binarisation at the local median: window radius in blocks, histogram bins over
// +- kLevelRange mean absolute responses.
constexpr int kLevelRadius = 3;
constexpr int kLevelBins = 64;
constexpr double kLevelRange = 4;

// Binary clean-up.
constexpr int kMaxHoleArea = 16;       // background blobs filled
constexpr int kMinRidgeArea = 24;      // ridge blobs dropped

// Minutiae.
constexpr int kDirectionSteps = 10;    // ridge pixels traced for a direction
constexpr int kSpurLength = 10;        // ending to bifurcation
constexpr int kShortRidge = 16;        // ending to ending
constexpr int kBridgeLength = 10;      // bifurcation to bifurcation
constexpr float kBrokenRidgeGap = 14;  // facing endings closer than this are a broken ridge
constexpr float kClusterGap = 6;       // any two minutiae closer than this are both dropped
constexpr float kMergeGap = 3;         // detections of one junction
constexpr float kMinReliability = 0.5f;  // ridge coherence at a minutia
constexpr int kFadeDistance = 10;        // no pixel this close may have a grey-level spread
constexpr float kFadeContrast = 0.5f;    // below this share of the print's median block spread

// Selection when more minutiae are found than a feature set holds: cells of this side.
constexpr int kSelectCell = 40;

// Quality.
constexpr int kMinUsableArea = 4000;   // foreground pixels of a usable print
constexpr int kMinUsableMinutiae = 3;
constexpr int kAreaComplete = 30000, kMinutiaeComplete = 12;  // modes 0, 3
constexpr int kAreaVerify = 14000, kMinutiaeVerify = 10;      // mode 2
constexpr int kAreaPartial = 8000, kMinutiaePartial = 6;      // mode 4
constexpr float kQualityCoherence[4] = {0.70f, 0.60f, 0.50f, 0.40f};  // image quality 0..3 from here up

}  // namespace vlfeatx::tuning

// Feature sets of generated prints: impressions of fpsynth fingers through the extractor.
// Shared by the calibration tool, the tests and the benchmark.
#pragma once
#include <cstdint>
#include <optional>
#include <thread>
#include <vector>

#include "fpcore/features.h"
#include "fpsynth/fpsynth.h"
#include "vlfeatx/vlfeatx.h"

namespace vlprints {

struct Print {
  uint64_t finger = 0, impression = 0;
  std::vector<uint8_t> features;  // empty when the extractor produced none
};

// Extraction mode 2 (verification) unless told; FX_init must be in force.
inline std::vector<uint8_t> Extract(const std::vector<uint8_t>& raw, int32_t mode = FX_MODE_VERIFY) {
  FX_CONTEXT ctx = nullptr;
  if (FX_createContext(&ctx) != FX_OK) return {};
  std::vector<uint8_t> out(fpcore::kFeatureLength);
  int32_t iq = 0, fq = 0, ok = 0;
  FX_extractFeatures(ctx, uint32_t(raw.size()), raw.data(), mode, uint32_t(out.size()), out.data(), &iq, &fq, &ok);
  FX_closeContext(ctx);
  if (ok != 1) out.clear();
  return out;
}

// fingers x impressions prints, fingers firstFinger.., impressions firstImpression..,
// made on up to `threads` threads; order finger-major.
inline std::vector<Print> MakePrints(uint64_t firstFinger, int fingers, uint64_t firstImpression, int impressions,
                                     fpsynth::Preset preset = fpsynth::Preset::Standard, int threads = 0,
                                     int32_t mode = FX_MODE_VERIFY) {
  std::vector<Print> out(size_t(fingers) * size_t(impressions));
  if (threads <= 0) threads = int(std::max(1u, std::thread::hardware_concurrency()));
  FX_init();
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t)
    pool.emplace_back([&, t] {
      for (int f = t; f < fingers; f += threads) {
        const uint64_t finger = firstFinger + uint64_t(f);
        std::optional<fpsynth::Master> master;  // grown only for an image not kept
        const auto grow = [&]() -> const fpsynth::Master& {
          if (!master) master = fpsynth::MakeMaster(finger);
          return *master;
        };
        for (int i = 0; i < impressions; ++i) {
          fpsynth::ImpressionOptions o;
          o.preset = preset;
          const fpsynth::Image image = fpsynth::ImpressionImage(finger, firstImpression + uint64_t(i), o, grow);
          fpsynth::ReaderWords rw;
          rw.format.Width = uint32_t(image.width), rw.format.Height = uint32_t(image.height);
          Print& p = out[size_t(f) * size_t(impressions) + size_t(i)];
          p.finger = finger;
          p.impression = firstImpression + uint64_t(i);
          p.features = Extract(fpsynth::RawImage(image, rw), mode);
        }
      }
    });
  for (std::thread& t : pool) t.join();
  FX_terminate();
  return out;
}

}  // namespace vlprints

// Extraction time per frame against libfprint's minutiae detection on the same generated
// frames, and recall and precision against the generator's ground truth (10 px, 30 deg)
// as counters.
#include <benchmark/benchmark.h>

#include <cmath>
#include <numbers>

#include "fpcore/features.h"
#include "fpsynth/fpsynth.h"
#include "fpsynth/tests/fprintref/fprintref.h"
#include "vlfeatx/vlfeatx.h"

namespace {

// Fingers 100 to 107 with one impression seed each give eight frames, which the timing loops cycle
// through.
constexpr uint64_t kFirstFinger = 100, kFingers = 8, kImpressionSeed = 1;

struct Frame {
  fpsynth::Impression imp;
  std::vector<uint8_t> raw;
};

// Each Frame keeps the impression for its ground-truth minutiae and its pixels, which libfprint
// reads, and the raw reader image, which vlfeatx reads.
std::vector<Frame> Frames(fpsynth::Preset preset, int w, int h) {
  std::vector<Frame> out;
  for (uint64_t f = kFirstFinger; f < kFirstFinger + kFingers; ++f) {
    fpsynth::ImpressionOptions o;
    o.preset = preset;
    o.width = w, o.height = h;
    Frame fr{fpsynth::MakeImpression(fpsynth::MakeMaster(f), kImpressionSeed, o), {}};
    fpsynth::ReaderWords rw;
    rw.format.Width = uint32_t(w), rw.format.Height = uint32_t(h);
    fr.raw = fpsynth::RawImage(fr.imp.image, rw);
    out.push_back(std::move(fr));
  }
  return out;
}

struct Lib {
  // Initializes the library and then creates a context; the destructor undoes these steps in
  // reverse order.
  Lib() { FX_init(), FX_createContext(&ctx); }
  ~Lib() { FX_closeContext(ctx), FX_terminate(); }
  FX_CONTEXT ctx = nullptr;
};

bool Extract(FX_CONTEXT ctx, const Frame& f, fpcore::FeatureSet* set) {
  std::vector<uint8_t> buf(fpcore::kFeatureLength);
  int32_t iq, fq, ok = 0;
  FX_extractFeatures(ctx, uint32_t(f.raw.size()), f.raw.data(), 2, uint32_t(buf.size()), buf.data(), &iq, &fq, &ok);
  // Succeeds only when the extractor reports ok == 1 and the buffer decodes; the quality outputs
  // iq and fq are ignored.
  return ok == 1 && fpcore::Decode(buf.data(), buf.size(), set);
}

void BM_Vlfeatx(benchmark::State& state) {
  const auto frames = Frames(fpsynth::Preset::Standard, int(state.range(0)), int(state.range(1)));
  Lib lib;
  size_t i = 0;
  for (auto _ : state) {
    fpcore::FeatureSet set;
    benchmark::DoNotOptimize(Extract(lib.ctx, frames[i++ % frames.size()], &set));
  }
}

void BM_Libfprint(benchmark::State& state) {
  const auto frames = Frames(fpsynth::Preset::Standard, int(state.range(0)), int(state.range(1)));
  size_t i = 0;
  for (auto _ : state) {
    const Frame& f = frames[i++ % frames.size()];
    std::vector<fprintref::Position> found;
    std::string error;
    benchmark::DoNotOptimize(
        fprintref::DetectMinutiae(f.imp.image.pixels.data(), f.imp.image.width, f.imp.image.height, &found, &error));
  }
}

// Truth minutiae at least 16 px inside the frame count; a match is within 10 px and 30 deg.
void BM_Accuracy(benchmark::State& state) {
  // A nonzero argument selects the hard preset; the size stays at 256 x 360 because inside()
  // hard-codes these bounds.
  const auto frames = Frames(state.range(0) ? fpsynth::Preset::Hard : fpsynth::Preset::Standard, 256, 360);
  Lib lib;
  int truth = 0, truthHit = 0, found = 0, foundHit = 0;
  for (auto _ : state) {
    // The counts are reset on every pass, so only the last pass over the frames is reported.
    truth = truthHit = found = foundHit = 0;
    for (const Frame& f : frames) {
      fpcore::FeatureSet set;
      // A failed extraction counts as finding nothing: its truth minutiae still count against
      // recall.
      if (!Extract(lib.ctx, f, &set)) set.minutiae.clear();
      // A 16 px margin keeps x in [16, 240) and y in [16, 344).
      auto inside = [&](double x, double y) { return x >= 16 && y >= 16 && x < 256 - 16 && y < 360 - 16; };
      auto near = [](double x, double y, double d, double x2, double y2, double d2) {
        // std::remainder folds the angle difference into [-pi, pi], so 350 and 10 degrees differ
        // by 20 degrees and still match.
        return std::hypot(x - x2, y - y2) <= 10 &&
               std::fabs(std::remainder(d - d2, 2 * std::numbers::pi)) <= 30 * std::numbers::pi / 180;
      };
      for (const fpsynth::Minutia& t : f.imp.minutiae) {
        if (!inside(t.x, t.y)) continue;
        ++truth;
        // The break counts each truth minutia at most once, although several of them may match the
        // same found minutia.
        for (const fpcore::Minutia& m : set.minutiae)
          if (near(t.x, t.y, t.direction, m.x, m.y, fpcore::DirectionToRadians(m.direction))) { ++truthHit; break; }
      }
      for (const fpcore::Minutia& m : set.minutiae) {
        if (!inside(m.x, m.y)) continue;
        ++found;
        for (const fpsynth::Minutia& t : f.imp.minutiae)
          if (near(t.x, t.y, t.direction, m.x, m.y, fpcore::DirectionToRadians(m.direction))) { ++foundHit; break; }
      }
    }
  }
  // Zero denominators report 0 instead of dividing by zero.
  state.counters["recall"] = truth ? double(truthHit) / truth : 0;
  state.counters["precision"] = found ? double(foundHit) / found : 0;
  state.counters["truth"] = truth;
  state.counters["found"] = found;
}

}  // namespace

// Each benchmark is timed at two frame sizes, 256 x 360 and 357 x 392.
BENCHMARK(BM_Vlfeatx)->Args({256, 360})->Args({357, 392})->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Libfprint)->Args({256, 360})->Args({357, 392})->UseRealTime()->Unit(benchmark::kMillisecond);
// One iteration is enough because every pass measures the same fixed frames.
BENCHMARK(BM_Accuracy)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();

// The library's C calls: initialisation count, contexts, header checks, resampling to
// 500 dpi, the stages of pipeline.h and the feature record of fpcore.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <mutex>
#include <new>
#include <unordered_set>

#include "extractortuning.h"
#include "fpcore/features.h"
#include "pipeline.h"
#include "vlfeatx/vlfeatx.h"
#include "vlinterfaces/rawimage.h"

#define VL_EXPORT extern "C" __attribute__((visibility("default")))

struct FX_ContextData {
  vlfeatx::Work work;
  vlfeatx::Fields fields;
  vlfeatx::Grey image;
};

namespace {

using namespace vlfeatx;
using namespace vlfeatx::tuning;

std::mutex g_lock;
int g_inits = 0;
std::once_flag g_tables;
std::unordered_set<FX_CONTEXT>& Live() {
  static std::unordered_set<FX_CONTEXT> s;
  return s;
}

bool Initialized() {
  std::lock_guard<std::mutex> l(g_lock);
  return g_inits > 0;
}

bool KnownMode(int32_t mode) { return mode == 0 || mode == 2 || mode == 3 || mode == 4; }

int MinimumMinutiae(int32_t mode) {
  return mode == 2 ? kMinutiaeVerify : mode == 4 ? kMinutiaePartial : kMinutiaeComplete;
}

// Header against the bytes, then the pixels into ctx->image at 500 dpi.
FT_RETCODE Load(FX_ContextData* ctx, uint32_t imageSize, const uint8_t* image, bool* resampled) {
  vlimage::RawImageView view(image, imageSize);
  if (!view.IsValid()) return FX_E_BAD_IMAGE;
  const VL_IMAGE_HEADER& h = view.Header();
  const uint32_t xres = h.FormatWords[0], yres = h.FormatWords[1], bits = h.FormatWords[2];
  if (bits != 8 || xres < uint32_t(kMinResolution) || xres > uint32_t(kMaxResolution) ||
      yres < uint32_t(kMinResolution) || yres > uint32_t(kMaxResolution))
    return FX_E_BAD_IMAGE;
  const int w = int(view.Width()), hgt = int(view.Height());
  const int W = int(std::lround(double(w) * kResolution / xres)), H = int(std::lround(double(hgt) * kResolution / yres));
  if (w <= 0 || hgt <= 0 || W < kMinSide || H < kMinSide || W > kMaxSide || H > kMaxSide) return FX_E_BAD_IMAGE;
  *resampled = xres != uint32_t(kResolution) || yres != uint32_t(kResolution);
  Grey& g = ctx->image;
  g.width = W, g.height = H;
  g.v.resize(size_t(W) * H);
  const uint8_t* p = view.Pixels();
  if (!*resampled) {
    for (size_t i = 0; i < g.v.size(); ++i) g.v[i] = p[i];
    return FX_OK;
  }
  const double sx = double(w) / W, sy = double(hgt) / H;
  for (int y = 0; y < H; ++y) {
    const double fy = std::clamp((y + 0.5) * sy - 0.5, 0.0, double(hgt - 1));
    const int y0 = int(fy), y1 = std::min(y0 + 1, hgt - 1);
    const double ty = fy - y0;
    for (int x = 0; x < W; ++x) {
      const double fx = std::clamp((x + 0.5) * sx - 0.5, 0.0, double(w - 1));
      const int x0 = int(fx), x1 = std::min(x0 + 1, w - 1);
      const double tx = fx - x0;
      const double top = p[size_t(y0) * w + x0] * (1 - tx) + p[size_t(y0) * w + x1] * tx;
      const double bot = p[size_t(y1) * w + x0] * (1 - tx) + p[size_t(y1) * w + x1] * tx;
      g.v[size_t(y) * W + x] = float(top * (1 - ty) + bot * ty);
    }
  }
  return FX_OK;
}

// More minutiae than a feature set holds: the most reliable of every part of the print
// first (each cell's best, then each cell's second best, ...), the most reliable first
// within a round, so that the kept ones cover the print rather than its clearest part.
void KeepBest(std::vector<Found>& found, size_t count) {
  struct Ranked {
    int rank;
    float reliability;
    size_t index;
  };
  std::vector<size_t> order(found.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  auto cell = [&](size_t i) { return std::pair(int(found[i].y) / kSelectCell, int(found[i].x) / kSelectCell); };
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    if (cell(a) != cell(b)) return cell(a) < cell(b);
    return found[a].reliability > found[b].reliability;
  });
  std::vector<Ranked> ranked;
  ranked.reserve(order.size());
  for (size_t k = 0; k < order.size(); ++k) {
    const int rank = k > 0 && cell(order[k]) == cell(order[k - 1]) ? ranked.back().rank + 1 : 0;
    ranked.push_back({rank, found[order[k]].reliability, order[k]});
  }
  std::stable_sort(ranked.begin(), ranked.end(), [](const Ranked& a, const Ranked& b) {
    if (a.rank != b.rank) return a.rank < b.rank;
    if (a.reliability != b.reliability) return a.reliability > b.reliability;
    return a.index < b.index;
  });
  std::vector<Found> kept;
  kept.reserve(count);
  for (size_t k = 0; k < count && k < ranked.size(); ++k) kept.push_back(found[ranked[k].index]);
  found.swap(kept);
}

FT_RETCODE Extract(FX_ContextData* ctx, uint32_t imageSize, const uint8_t* image, int32_t mode, uint8_t* buffer,
                   int32_t* imageQuality, int32_t* featureQuality, int32_t* featuresOk) {
  bool resampled = false;
  if (FT_RETCODE rc = Load(ctx, imageSize, image, &resampled); rc != FX_OK) return rc;
  Work& w = ctx->work;
  Fields& f = ctx->fields;
  Normalize(ctx->image, w, f);
  OrientationField(w, f);
  Segment(f);
  RidgeFrequency(w, f);
  Enhance(w, f);
  Binarize(w, f);
  Thin(w);
  std::vector<Found> found = DetectMinutiae(w, f);
  RemoveFalseMinutiae(w, f, found);
  const bool truncated = found.size() > fpcore::kMaxMinutiae;
  if (truncated) KeepBest(found, fpcore::kMaxMinutiae);
  const Quality q = Judge(f, int(found.size()), mode);
  *imageQuality = q.image;
  *featureQuality = q.feature;
  *featuresOk = 0;
  std::memset(buffer, 0, fpcore::kFeatureLength);
  if (!q.ok) return FX_W_NO_FEATURES;
  fpcore::FeatureSet set;
  set.mode = uint16_t(mode);
  set.resolution = uint16_t(kResolution);
  set.width = uint16_t(ctx->image.width);
  set.height = uint16_t(ctx->image.height);
  set.imageQuality = uint8_t(q.image);
  set.featureQuality = uint8_t(q.feature);
  for (const Found& m : found) {
    fpcore::Minutia o;
    o.x = uint16_t(m.x), o.y = uint16_t(m.y);
    o.direction = fpcore::DirectionToUnits(m.direction);
    o.kind = m.kind == 1 ? fpcore::MinutiaKind::Ending : fpcore::MinutiaKind::Bifurcation;
    o.reliability = uint8_t(std::clamp(std::lround(m.reliability * 100), 0L, 100L));
    set.minutiae.push_back(o);
  }
  if (!fpcore::Encode(set, buffer, fpcore::kFeatureLength)) return FX_E_ARGUMENT;
  *featuresOk = 1;
  if (q.image >= 3) return FX_W_LOW_QUALITY;
  if (truncated) return FX_W_TRUNCATED;
  if (q.partial) return FX_W_PARTIAL;
  if (resampled) return FX_W_RESAMPLED;
  return FX_OK;
}

}  // namespace

VL_EXPORT FT_RETCODE FX_init(void) {
  try {
    std::call_once(g_tables, BuildGaborTables);
  } catch (...) {
    return FX_E_NO_MEMORY;
  }
  std::lock_guard<std::mutex> l(g_lock);
  ++g_inits;
  return FX_OK;
}

VL_EXPORT FT_RETCODE FX_terminate(void) {
  std::lock_guard<std::mutex> l(g_lock);
  if (g_inits == 0) return FX_E_NOT_INITIALIZED;
  --g_inits;
  return FX_OK;
}

VL_EXPORT FT_RETCODE FX_createContext(FX_CONTEXT* context) {
  if (!context) return FX_E_ARGUMENT;
  *context = nullptr;
  std::lock_guard<std::mutex> l(g_lock);
  if (g_inits == 0) return FX_E_NOT_INITIALIZED;
  try {
    auto* c = new FX_ContextData;
    Live().insert(c);
    *context = c;
  } catch (const std::bad_alloc&) {
    return FX_E_NO_MEMORY;
  }
  return FX_OK;
}

VL_EXPORT FT_RETCODE FX_closeContext(FX_CONTEXT context) {
  std::lock_guard<std::mutex> l(g_lock);
  if (!context || !Live().erase(context)) return FX_E_ARGUMENT;
  delete context;
  return FX_OK;
}

VL_EXPORT FT_RETCODE FX_getFeaturesLen(int32_t mode, uint32_t* length, uint32_t* minimumLength) {
  if (!length || !minimumLength || !KnownMode(mode)) return FX_E_ARGUMENT;
  if (!Initialized()) return FX_E_NOT_INITIALIZED;
  *length = fpcore::kFeatureLength;
  *minimumLength = fpcore::kHeaderLength + fpcore::kMinutiaLength * uint32_t(MinimumMinutiae(mode));
  return FX_OK;
}

VL_EXPORT FT_RETCODE FX_extractFeatures(FX_CONTEXT context, uint32_t imageSize, const uint8_t* image, int32_t mode,
                                        uint32_t bufferLength, uint8_t* buffer, int32_t* imageQuality,
                                        int32_t* featureQuality, int32_t* featuresOk) {
  if (!image || !buffer || !imageQuality || !featureQuality || !featuresOk || !KnownMode(mode) ||
      bufferLength < fpcore::kFeatureLength)
    return FX_E_ARGUMENT;
  *featuresOk = 0;
  {
    std::lock_guard<std::mutex> l(g_lock);
    if (g_inits == 0) return FX_E_NOT_INITIALIZED;
    if (!context || !Live().count(context)) return FX_E_ARGUMENT;
  }
  try {
    return Extract(context, imageSize, image, mode, buffer, imageQuality, featureQuality, featuresOk);
  } catch (const std::bad_alloc&) {
    *featuresOk = 0;
    return FX_E_NO_MEMORY;
  }
}

// The library's C calls: initialisation count, contexts and their levels, settings,
// template building and comparisons over the matcher of fpcore.
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <shared_mutex>
#include <unordered_set>
#include <vector>

#include "fpcore/features.h"
#include "fpcore/matching.h"
#include "fpcore/templates.h"
#include "sides.h"
#include "vlmatchx/vlmatchx.h"

#define VL_EXPORT extern "C" __attribute__((visibility("default")))

struct MC_ContextData {
  std::atomic<double> level{0.001};
};

namespace {

constexpr uint32_t kDefaultSets = 3;

std::shared_mutex g_lock;
int g_inits = 0;
uint32_t g_sets = kDefaultSets;  // set when the count leaves 0, fixed while it is above

std::unordered_set<MC_CONTEXT>& Live() {
  static std::unordered_set<MC_CONTEXT> s;
  return s;
}

uint32_t SetsFromEnvironment() {
  const char* v = std::getenv(MC_FEATURE_SETS_VARIABLE);
  if (v && v[0] >= '2' && v[0] <= '4' && v[1] == 0) return uint32_t(v[0] - '0');
  return kDefaultSets;
}

// Initialised, and the context one of ours.
FT_RETCODE Check(MC_CONTEXT context) {
  std::shared_lock<std::shared_mutex> l(g_lock);
  if (g_inits == 0) return MC_E_NOT_INITIALIZED;
  if (!context || !Live().count(context)) return MC_E_ARGUMENT;
  return MC_OK;
}

// Scratch spaces lent to one call at a time and kept for the next, so that a comparison
// allocates nothing once warm; a pool rather than thread_local, as the module may be unloaded.
class ScratchLease {
 public:
  ScratchLease() {
    std::lock_guard<std::mutex> l(PoolLock());
    if (!Pool().empty()) scratch_ = std::move(Pool().back()), Pool().pop_back();
    if (!scratch_) scratch_ = fpcore::MakeScratch();
  }
  ~ScratchLease() {
    std::lock_guard<std::mutex> l(PoolLock());
    Pool().push_back(std::move(scratch_));
  }
  ScratchLease(const ScratchLease&) = delete;
  ScratchLease& operator=(const ScratchLease&) = delete;
  fpcore::Scratch& operator*() { return *scratch_; }

 private:
  using Owned = decltype(fpcore::MakeScratch());
  static std::mutex& PoolLock() {
    static std::mutex m;
    return m;
  }
  static std::vector<Owned>& Pool() {
    static std::vector<Owned> pool;
    return pool;
  }
  Owned scratch_{nullptr, nullptr};
};

bool Matched(MC_CONTEXT context, double fap) { return fap <= context->level.load(std::memory_order_relaxed) / 100.0; }

template <typename F>
FT_RETCODE Guarded(F&& f) {
  try {
    return f();
  } catch (const std::bad_alloc&) {
    return MC_E_NO_MEMORY;
  }
}

}  // namespace

VL_EXPORT FT_RETCODE MC_init(void) {
  std::unique_lock<std::shared_mutex> l(g_lock);
  if (g_inits == 0) g_sets = SetsFromEnvironment();
  ++g_inits;
  return MC_OK;
}

VL_EXPORT FT_RETCODE MC_terminate(void) {
  std::unique_lock<std::shared_mutex> l(g_lock);
  if (g_inits == 0) return MC_E_NOT_INITIALIZED;
  --g_inits;
  return MC_OK;
}

VL_EXPORT FT_RETCODE MC_createContext(MC_CONTEXT* context) {
  if (!context) return MC_E_ARGUMENT;
  *context = nullptr;
  std::unique_lock<std::shared_mutex> l(g_lock);
  if (g_inits == 0) return MC_E_NOT_INITIALIZED;
  return Guarded([&] {
    auto* c = new MC_ContextData;
    try {
      Live().insert(c);
    } catch (...) {
      delete c;
      throw;
    }
    *context = c;
    return MC_OK;
  });
}

VL_EXPORT FT_RETCODE MC_closeContext(MC_CONTEXT context) {
  std::unique_lock<std::shared_mutex> l(g_lock);
  if (!context || !Live().erase(context)) return MC_E_ARGUMENT;
  delete context;
  return MC_OK;
}

VL_EXPORT FT_RETCODE MC_setSecurityLevel(MC_CONTEXT context, double percent) {
  if (FT_RETCODE rc = Check(context); rc != MC_OK) return rc;
  if (!(percent > 0 && percent <= 100)) return MC_E_ARGUMENT;  // NaN too
  context->level.store(percent, std::memory_order_relaxed);
  return MC_OK;
}

VL_EXPORT FT_RETCODE MC_getSecurityLevel(MC_CONTEXT context, double* percent) {
  if (!percent) return MC_E_ARGUMENT;
  if (FT_RETCODE rc = Check(context); rc != MC_OK) return rc;
  *percent = context->level.load(std::memory_order_relaxed);
  return MC_OK;
}

VL_EXPORT FT_RETCODE MC_getSettings(MC_SETTINGS* settings) {
  if (!settings) return MC_E_ARGUMENT;
  std::shared_lock<std::shared_mutex> l(g_lock);
  if (g_inits == 0) return MC_E_NOT_INITIALIZED;
  settings->featureSetsPerTemplate = g_sets;
  settings->featureLength = fpcore::kFeatureLength;
  settings->templateLength = fpcore::kTemplateLength;
  settings->formatVersion = fpcore::kTemplateVersion;
  return MC_OK;
}

VL_EXPORT FT_RETCODE MC_getFeaturesLen(int32_t kind, int32_t option, uint32_t* length, uint32_t* minimumLength) {
  if (!length || !minimumLength || option != 0 || (kind != MC_KIND_FEATURES && kind != MC_KIND_TEMPLATE))
    return MC_E_ARGUMENT;
  {
    std::shared_lock<std::shared_mutex> l(g_lock);
    if (g_inits == 0) return MC_E_NOT_INITIALIZED;
  }
  *length = *minimumLength = kind == MC_KIND_TEMPLATE ? fpcore::kTemplateLength : fpcore::kFeatureLength;
  return MC_OK;
}

VL_EXPORT FT_RETCODE MC_generateRegFeatures(MC_CONTEXT context, int32_t option, int32_t count, uint32_t setSize,
                                            const uint8_t* const* sets, uint32_t templateLength, uint8_t* buffer,
                                            MC_REG_INFO* info, int32_t* done) {
  if (!sets || !buffer || !info || !done || option != 0 || count < 1 || count > int32_t(fpcore::kMaxViews))
    return MC_E_ARGUMENT;
  *done = 0;
  std::memset(info, 0, sizeof *info);
  info->referenceSet = -1;
  if (FT_RETCODE rc = Check(context); rc != MC_OK) return rc;
  if (templateLength < fpcore::kTemplateLength) return MC_E_BUFFER_TOO_SMALL;
  return Guarded([&] {
    std::vector<fpcore::FeatureSet> decoded(static_cast<size_t>(count));
    for (int32_t i = 0; i < count; ++i)
      if (!sets[i] || !fpcore::Decode(sets[i], setSize, &decoded[size_t(i)])) return MC_E_BAD_DATA;
    fpcore::TemplateBuild b;
    if (!fpcore::BuildTemplate(decoded, &b)) return MC_W_NOT_BUILT;
    if (!fpcore::EncodeTemplate(b.result, buffer, templateLength)) return MC_E_BAD_DATA;
    info->referenceSet = b.reference;
    info->alignedSets = b.aligned;
    info->consolidatedMinutiae = int32_t(b.result.consolidated.size());
    *done = 1;
    return MC_OK;
  });
}

VL_EXPORT FT_RETCODE MC_identifyFeatures(MC_CONTEXT context, int32_t mode, int32_t /*value*/, int32_t count,
                                         const uint32_t* sizes, const uint8_t* const* data, uint32_t featuresSize,
                                         const uint8_t* features, double* fap, int32_t* index, int32_t* matched) {
  if (!fap || !index || !matched || mode != 1 || count < 0 || (count > 0 && (!sizes || !data)))
    return MC_E_ARGUMENT;
  *fap = 1.0;
  *index = -1;
  *matched = 0;
  if (FT_RETCODE rc = Check(context); rc != MC_OK) return rc;
  return Guarded([&] {
    vlmatchx::ProbeSide probe;
    if (FT_RETCODE rc = vlmatchx::PrepareProbe(features, featuresSize, &probe); rc != MC_OK) return rc;
    ScratchLease lease;
    fpcore::Scratch& scratch = *lease;
    vlmatchx::CandidateSide candidate;
    // The candidate of the lowest false-accept probability (a template's views count as
    // several comparisons); the higher score where both probabilities underflow alike.
    vlmatchx::SideScore bestSide;
    double bestFap = 1.0;
    int32_t best = -1;
    for (int32_t i = 0; i < count; ++i) {
      if (FT_RETCODE rc = vlmatchx::PrepareCandidate(data[i], sizes[i], &candidate); rc != MC_OK) return rc;
      const vlmatchx::SideScore s = vlmatchx::BestScore(probe, candidate, scratch);
      const double p = s.Fap();
      if (best < 0 || p < bestFap || (p == bestFap && s.score > bestSide.score)) bestSide = s, bestFap = p, best = i;
    }
    const double p = bestFap;
    *fap = p;
    if (best >= 0 && Matched(context, p)) *matched = 1, *index = best;
    return MC_OK;
  });
}

VL_EXPORT FT_RETCODE MC_verifyFeaturesEx(MC_CONTEXT context, uint32_t size1, const uint8_t* data1, uint32_t size2,
                                         const uint8_t* data2, int32_t, int32_t, int32_t, int32_t, double* fap,
                                         int32_t* matched) {
  if (!fap || !matched) return MC_E_ARGUMENT;
  *fap = 1.0;
  *matched = 0;
  if (FT_RETCODE rc = Check(context); rc != MC_OK) return rc;
  return Guarded([&] {
    vlmatchx::ProbeSide probe;
    vlmatchx::CandidateSide candidate;
    if (FT_RETCODE rc = vlmatchx::PrepareProbe(data1, size1, &probe); rc != MC_OK) return rc;
    if (FT_RETCODE rc = vlmatchx::PrepareCandidate(data2, size2, &candidate); rc != MC_OK) return rc;
    ScratchLease lease;
    const double p = vlmatchx::BestScore(probe, candidate, *lease).Fap();
    *fap = p;
    *matched = Matched(context, p) ? 1 : 0;
    return MC_OK;
  });
}

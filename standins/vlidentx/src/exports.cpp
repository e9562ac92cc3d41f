// The library's C calls: handles of sets and contexts, parameters, and the answers of one
// search per context.
#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <unordered_map>
#include <vector>

#include "idset.h"
#include "vlidentx/vlidentx.h"

#define VL_EXPORT extern "C" __attribute__((visibility("default")))

using vlidentx::EntryPtr;

struct VLID_SetData {
  explicit VLID_SetData(uint32_t capacity) : set(capacity) {}
  vlidentx::Set set;
};

struct VLID_ContextData {
  std::mutex lock;  // one call at a time on a context
  int32_t threshold = VLID_DEFAULT_THRESHOLD;
  int32_t bestPerSample = 0;
  bool holding = false;  // answers of a Begin not yet ended
  std::vector<VLID_CANDIDATE> candidates;
  std::vector<VLID_DUPLICATE> duplicates;
  size_t next = 0;
};

namespace {

// Live handles: a call holds its object by reference, so a handle destroyed meanwhile only
// becomes unknown to later calls.
template <class T>
class Handles {
 public:
  T* Add(std::shared_ptr<T> p) {
    std::lock_guard<std::mutex> l(lock_);
    T* h = p.get();
    live_.emplace(h, std::move(p));
    return h;
  }
  std::shared_ptr<T> Find(T* h) {
    std::lock_guard<std::mutex> l(lock_);
    auto it = live_.find(h);
    return it == live_.end() ? nullptr : it->second;
  }
  std::shared_ptr<T> Take(T* h) {
    std::lock_guard<std::mutex> l(lock_);
    auto it = live_.find(h);
    if (it == live_.end()) return nullptr;
    auto p = std::move(it->second);
    live_.erase(it);
    return p;
  }

 private:
  std::mutex lock_;
  std::unordered_map<T*, std::shared_ptr<T>> live_;
};

Handles<VLID_SetData>& Sets() {
  static auto* h = new Handles<VLID_SetData>;  // outlives every caller at exit
  return *h;
}
Handles<VLID_ContextData>& Contexts() {
  static auto* h = new Handles<VLID_ContextData>;
  return *h;
}

template <typename F>
VLID_RESULT Guarded(F&& f) {
  try {
    return f();
  } catch (const std::bad_alloc&) {
    return VLID_E_OUTOFMEMORY;
  } catch (...) {
    return VLID_E_OUTOFMEMORY;  // a worker thread that could not run
  }
}

int32_t Scaled(double fap) {
  const double v = fap * 2147483647.0 + 0.5;
  return v >= 2147483647.0 ? 0x7FFFFFFF : int32_t(v);
}

double MaxFap(int32_t threshold) { return double(threshold) / 2147483647.0; }

// A record with bytes and the kind the call takes.
VLID_RESULT CheckRecord(const VLID_DATA* record, uint32_t kind) {
  if (!record || !record->data || record->size == 0 || record->size > UINT32_MAX) return VLID_E_INVALIDARG;
  if (record->kind != kind) return VLID_E_WRONG_KIND;
  return VLID_S_OK;
}

}  // namespace

VL_EXPORT VLID_RESULT VLIDCreateIdentificationSet(int32_t version, int32_t biometricType, uint32_t capacity,
                                                  VLID_SET* set) {
  if (!set) return VLID_E_INVALIDARG;
  *set = nullptr;
  if (version != VLID_SET_VERSION || biometricType != VLID_BIOTYPE_FINGERPRINT || capacity == 0)
    return VLID_E_INVALIDARG;
  return Guarded([&] {
    *set = Sets().Add(std::make_shared<VLID_SetData>(capacity));
    return VLID_S_OK;
  });
}

VL_EXPORT VLID_RESULT VLIDDestroyIdentificationSet(VLID_SET set) {
  return Sets().Take(set) ? VLID_S_OK : VLID_E_HANDLE;
}

VL_EXPORT VLID_RESULT VLIDAddTemplate(VLID_SET set, const VLID_DATA* record, const VLID_IDENTITY* identity,
                                      int32_t sampleId, int32_t, int32_t) {
  if (!identity) return VLID_E_INVALIDARG;
  if (VLID_RESULT rc = CheckRecord(record, VLID_KIND_TEMPLATE); rc < 0) return rc;
  auto s = Sets().Find(set);
  if (!s) return VLID_E_HANDLE;
  return Guarded([&] {
    auto entry = std::make_shared<vlidentx::Entry>();
    entry->identity = *identity;
    entry->sample = sampleId;
    if (!fpcore::PrepareCandidate(record->data, size_t(record->size), &entry->prepared)) return VLID_E_BAD_DATA;
    return s->set.Add(std::move(entry));
  });
}

VL_EXPORT VLID_RESULT VLIDIsFingerInIdentificationSet(VLID_SET set, const VLID_IDENTITY* identity, int32_t sampleId) {
  if (!identity) return VLID_E_INVALIDARG;
  auto s = Sets().Find(set);
  if (!s) return VLID_E_HANDLE;
  return s->set.Contains(vlidentx::KeyOf(*identity, sampleId)) ? VLID_S_OK : VLID_S_FALSE;
}

VL_EXPORT VLID_RESULT VLIDRemoveTemplate(VLID_SET set, const VLID_IDENTITY* identity, int32_t sampleId) {
  if (!identity) return VLID_E_INVALIDARG;
  auto s = Sets().Find(set);
  if (!s) return VLID_E_HANDLE;
  return s->set.Remove(vlidentx::KeyOf(*identity, sampleId)) ? VLID_S_OK : VLID_S_FALSE;
}

VL_EXPORT VLID_RESULT VLIDClearIdentificationSet(VLID_SET set) {
  auto s = Sets().Find(set);
  if (!s) return VLID_E_HANDLE;
  s->set.Clear();
  return VLID_S_OK;
}

VL_EXPORT VLID_RESULT VLIDGetIdentificationSetSize(VLID_SET set, uint32_t* size) {
  if (!size) return VLID_E_INVALIDARG;
  auto s = Sets().Find(set);
  if (!s) return VLID_E_HANDLE;
  *size = s->set.Size();
  return VLID_S_OK;
}

VL_EXPORT VLID_RESULT VLIDCreateContext(VLID_CONTEXT* context) {
  if (!context) return VLID_E_INVALIDARG;
  *context = nullptr;
  return Guarded([&] {
    *context = Contexts().Add(std::make_shared<VLID_ContextData>());
    return VLID_S_OK;
  });
}

VL_EXPORT VLID_RESULT VLIDDestroyContext(VLID_CONTEXT context) {
  return Contexts().Take(context) ? VLID_S_OK : VLID_E_HANDLE;
}

VL_EXPORT VLID_RESULT VLIDSetParameter(VLID_CONTEXT context, int32_t parameter, int32_t value) {
  auto c = Contexts().Find(context);
  if (!c) return VLID_E_HANDLE;
  std::lock_guard<std::mutex> l(c->lock);
  switch (parameter) {
    case VLID_PARAM_THRESHOLD:
      if (value < 0) return VLID_E_INVALIDARG;
      c->threshold = value;
      return VLID_S_OK;
    case VLID_PARAM_BEST_PER_SAMPLE:
      if (value != 0 && value != 1) return VLID_E_INVALIDARG;
      c->bestPerSample = value;
      return VLID_S_OK;
    default:
      return VLID_E_INVALIDARG;
  }
}

VL_EXPORT VLID_RESULT VLIDBeginIdentification(VLID_CONTEXT context, uint32_t count, const VLID_DATA* records,
                                              VLID_SET set) {
  if (count == 0 || !records) return VLID_E_INVALIDARG;
  for (uint32_t i = 0; i < count; ++i)
    if (VLID_RESULT rc = CheckRecord(&records[i], VLID_KIND_FEATURES); rc < 0) return rc;
  auto c = Contexts().Find(context);
  if (!c) return VLID_E_HANDLE;
  auto s = Sets().Find(set);
  if (!s) return VLID_E_HANDLE;
  std::lock_guard<std::mutex> l(c->lock);
  if (c->holding) return VLID_E_BUSY;
  return Guarded([&] {
    std::vector<fpcore::PreparedProbe> probes(count);
    for (uint32_t i = 0; i < count; ++i)
      if (!fpcore::PrepareProbe(records[i].data, size_t(records[i].size), &probes[i])) return VLID_E_BAD_DATA;
    const std::vector<EntryPtr> entries = s->set.Snapshot();
    const auto hits = vlidentx::Search(probes, entries, MaxFap(c->threshold));
    std::vector<VLID_CANDIDATE> answers;
    std::vector<bool> answered(c->bestPerSample ? entries.size() : 0, false);
    for (const vlidentx::Hit& h : hits) {
      if (c->bestPerSample) {
        if (answered[h.entry]) continue;  // entries are one per (identity, sample)
        answered[h.entry] = true;
      }
      VLID_CANDIDATE a;
      std::memset(&a, 0, sizeof a);
      a.identity = entries[h.entry]->identity;
      a.sampleId = entries[h.entry]->sample;
      a.far_ = Scaled(h.fap);
      a.frr = int32_t(h.comparison.score * 100.0);
      a.featureSet = h.probe;
      answers.push_back(a);
    }
    c->candidates = std::move(answers);
    c->duplicates.clear();
    c->next = 0;
    c->holding = true;
    return VLID_S_OK;
  });
}

VL_EXPORT VLID_RESULT VLIDBeginFindingDuplicates(VLID_CONTEXT context, VLID_SET first, VLID_SET second, int32_t mode) {
  if (mode != VLID_DUPLICATES_ALL_PAIRS) return VLID_E_INVALIDARG;
  auto c = Contexts().Find(context);
  if (!c) return VLID_E_HANDLE;
  auto a = Sets().Find(first), b = Sets().Find(second);
  if (!a || !b) return VLID_E_HANDLE;
  std::lock_guard<std::mutex> l(c->lock);
  if (c->holding) return VLID_E_BUSY;
  return Guarded([&] {
    const std::vector<EntryPtr> probes = a->set.Snapshot(), entries = b->set.Snapshot();
    std::vector<VLID_DUPLICATE> answers;
    std::vector<fpcore::PreparedProbe> probe(1);
    for (const EntryPtr& p : probes) {
      probe[0] = fpcore::ProbeOf(p->prepared);
      for (const vlidentx::Hit& h : vlidentx::Search(probe, entries, MaxFap(c->threshold))) {
        VLID_DUPLICATE d;
        std::memset(&d, 0, sizeof d);
        d.first = p->identity;
        d.firstSampleId = p->sample;
        d.second = entries[h.entry]->identity;
        d.secondSampleId = entries[h.entry]->sample;
        d.positive = h.comparison.pairs;
        d.negative = h.comparison.unpaired;
        answers.push_back(d);
      }
    }
    c->duplicates = std::move(answers);
    c->candidates.clear();
    c->next = 0;
    c->holding = true;
    return VLID_S_OK;
  });
}

namespace {
template <class T>
VLID_RESULT NextAnswer(VLID_CONTEXT context, int32_t* status, T* answer, std::vector<T> VLID_ContextData::*list) {
  if (!status || !answer) return VLID_E_INVALIDARG;
  auto c = Contexts().Find(context);
  if (!c) return VLID_E_HANDLE;
  std::lock_guard<std::mutex> l(c->lock);
  *status = 0;
  const std::vector<T>& answers = (*c).*list;
  if (!c->holding || c->next >= answers.size()) return VLID_S_FALSE;
  *answer = answers[c->next++];
  return VLID_S_OK;
}
}  // namespace

VL_EXPORT VLID_RESULT VLIDGetNextCandidate(VLID_CONTEXT context, int32_t, int32_t* status, VLID_CANDIDATE* answer) {
  return NextAnswer(context, status, answer, &VLID_ContextData::candidates);
}

VL_EXPORT VLID_RESULT VLIDGetNextDuplicate(VLID_CONTEXT context, int32_t, int32_t* status, VLID_DUPLICATE* answer) {
  return NextAnswer(context, status, answer, &VLID_ContextData::duplicates);
}

VL_EXPORT VLID_RESULT VLIDEndIdentificationOrFindingDuplicates(VLID_CONTEXT context) {
  auto c = Contexts().Find(context);
  if (!c) return VLID_E_HANDLE;
  std::lock_guard<std::mutex> l(c->lock);
  if (!c->holding) return VLID_S_FALSE;
  c->holding = false;
  c->candidates.clear();
  c->duplicates.clear();
  c->next = 0;
  return VLID_S_OK;
}

#include "toolkit.h"

#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <cmath>
#include <cstring>

#include "vlcommon/trace.h"
#include "vlplatform/alloc.h"
#include "vlplatform/comobj.h"
#include "vlplatform/guid.h"
#include "vlplatform/msgqueue.h"

using namespace ToolkitDefs;

namespace ToolkitEngine {

namespace {

constexpr char16_t kMatchPoolName[] = u"{874618DF-5D5C-4512-9651-5CD6AF1E5496}";

void Check(HRESULT hr) {
  if (FAILED(hr)) vl::ThrowHr(hr);
}

// A CoTaskMem copy of n bytes (null for none); raises E_OUTOFMEMORY.
BYTE* CoTaskCopy(const BYTE* p, size_t n) {
  if (n == 0) return nullptr;
  auto* out = static_cast<BYTE*>(CoTaskMemAlloc(n));
  if (!out) vl::ThrowHr(E_OUTOFMEMORY);
  std::memcpy(out, p, n);
  return out;
}

ULONG Clamp(int32_t v, ULONG other) { return v >= 0 && v <= 4 ? ULONG(v) : other; }

// A sample's bytes as the library is given them: no size without data.
uint32_t SizeOf(const VL_BIO_SAMPLE* s) { return s && s->Data.pbData ? s->Data.cbData : 0; }
const uint8_t* DataOf(const VL_BIO_SAMPLE* s) { return s ? s->Data.pbData : nullptr; }

}  // namespace

LONG ScoreFromFap(double fap) {
  if (fap > 1.0) return 0;
  if (fap <= 0.0) return 1200;
  return static_cast<LONG>(-12.0 * std::log10(fap));
}

// ---- Extractor ------------------------------------------------------------------------

void CToolkitExtractor::Init() { Check(m_context.Init()); }

HRESULT CToolkitExtractor::Extract(VL_BIO_SAMPLE* image, LONG purpose, VLExtractQuality* quality,
                                   VL_BIO_SAMPLE* features) {
  VL_TRACE_SCOPE("ToolkitEngine::CToolkitExtractor::Extract");
  if (!image || !image->Data.pbData || !quality || !features) return E_INVALIDARG;
  DumpBioSample(image);
  if (purpose == 0 || image->SampleType != VL_SAMPLE_TYPE_IMAGE) return E_INVALIDARG;
  quality->ImageQuality = 5;
  quality->FeatureQuality = 3;
  quality->FeaturesCreated = 0;

  int32_t mode = 2;
  if (purpose == VL_EXTRACT_PURPOSE_ENROLL)
    mode = 0;
  else if (purpose == VL_EXTRACT_PURPOSE_ANY)
    mode = ReadAllowIncomplete() ? 4 : 3;

  uint32_t length = 0, minimum = 0;
  FT_RETCODE rc = Feat::FX_getFeaturesLen(mode, &length, &minimum);
  _vlScope.Trace(0, "FX_getFeaturesLen(), result = %d, length = %d, min length = %d", int(rc), int(length),
                 int(minimum));
  HRESULT hr = HRESULT_FROM_RETCODE(rc);
  if (FAILED(hr)) return hr;

  std::vector<BYTE> buffer;
  if (length) buffer.resize(length);  // bad_alloc: E_OUTOFMEMORY at the boundary

  if (m_context.Empty()) {
    Check(m_context.Init());
    m_context.SetSecurityLevel();
  }

  int32_t imageQuality = 5, featureQuality = 3, featuresOk = 0;
  rc = Feat::FX_extractFeatures(m_context.Handle(), image->Data.cbData, image->Data.pbData, mode, length,
                                buffer.empty() ? nullptr : buffer.data(), &imageQuality, &featureQuality, &featuresOk);
  _vlScope.Trace(0, "FX_extractFeatures(), result = %d, ftrOk = %d, imgQual = %d, ftrQual = %d", int(rc),
                 int(featuresOk), int(imageQuality), int(featureQuality));
  quality->ImageQuality = Clamp(imageQuality, 5);
  quality->FeatureQuality = Clamp(featureQuality, 3);
  _vlScope.Trace(0, "Image quality %d, feature quality %d", int(quality->ImageQuality), int(quality->FeatureQuality));
  hr = HRESULT_FROM_RETCODE(rc);
  if (FAILED(hr)) return hr;

  if (featuresOk == 1) {
    BYTE* data = CoTaskCopy(buffer.data(), buffer.size());
    FillOutputSample(features, VL_SAMPLE_TYPE_ALL_PURPOSE, length, data);
    quality->FeaturesCreated = 1;
  }
  return S_OK;
}

// ---- Match threads --------------------------------------------------------------------

void CVLMatchThread::Run() {
  MSG msg{};
  PeekMessageW(&msg, nullptr, 0, 0, PM_NOREMOVE);  // the queue exists before "started"
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(m_cpu, &set);
  pthread_setaffinity_np(pthread_self(), sizeof set, &set);
  m_started.Set();
  if (StopRequested()) return;
  for (;;) {
    BOOL r = GetMessageW(&msg, nullptr, 0, 0);
    if (r == 0 || r == -1) break;
    DispatchMessageW(&msg);
    if (msg.message == m_wakeMessage) Drain();
  }
}

void CVLMatchThread::Drain() {
  SetBusy(TRUE);
  for (;;) {
    IUnknown* item = nullptr;
    if (m_pFifo->Pop(&item) != S_OK || !item) break;
    try {
      IVLMatchEvent* ev = nullptr;
      if (SUCCEEDED(item->QueryInterface(vl::IidOf<IVLMatchEvent>(), reinterpret_cast<void**>(&ev))) && ev) {
        {
          std::lock_guard<std::mutex> g(m_contextLock);
          ApplyLevel(ev->Level());
          ev->OnEvent(m_context);
        }
        ev->Release();
      }
    } catch (...) {
    }
    item->Release();
  }
  SetBusy(FALSE);
}

void CVLMatchThread::NoteDefaultLevel() {
  double level = 0;
  Match::MC_getSecurityLevel(m_context, &level);
  m_defaultLevel = m_appliedLevel = level;
}

void CVLMatchThread::ApplyLevel(double percent) {
  const double want = percent < 0 ? m_defaultLevel : percent;
  if (want == m_appliedLevel) return;
  Match::MC_setSecurityLevel(m_context, want);
  m_appliedLevel = want;
}

void CVLMatchThread::SetLevel(double percent) {
  std::lock_guard<std::mutex> g(m_contextLock);
  const double want = percent < 0 ? m_defaultLevel : percent;
  Match::MC_setSecurityLevel(m_context, want);
  m_appliedLevel = want;
}

CVLMatchThreads::CVLMatchThreads() : CVLThreadPool(0, kMatchPoolName) {
  VL_TRACE_SCOPE("CVLMatchThreads::CVLMatchThreads");
  try {
    Check(HRESULT_FROM_RETCODE(Match::MC_init()));
    m_initialized = true;

    cpu_set_t set;
    CPU_ZERO(&set);
    uint64_t mask = 0;
    if (sched_getaffinity(getpid(), sizeof set, &set) == 0)
      for (int cpu = 0; cpu < 64; ++cpu)
        if (CPU_ISSET(cpu, &set)) mask |= uint64_t(1) << cpu;
    _vlScope.Trace(0, "Proc affinity mask %d", static_cast<int>(mask));
    std::vector<int> cpus;
    for (int cpu = 0; cpu < 64; ++cpu)
      if (mask & (uint64_t(1) << cpu)) cpus.push_back(cpu);
    _vlScope.Trace(0, "Number of CPUs %d", static_cast<int>(cpus.size()));

    m_threads.reserve(cpus.size());
    for (int cpu : cpus) {
      auto t = std::make_unique<CVLMatchThread>(&m_fifo, m_wakeMessage, cpu);
      Check(HRESULT_FROM_RETCODE(Match::MC_createContext(&t->Context())));
      t->NoteDefaultLevel();
      HRESULT hr = t->Start();
      if (FAILED(hr)) {
        MC_CONTEXT c = t->Context();
        t.reset();  // stops and joins the thread
        Match::MC_closeContext(c);
        vl::ThrowHr(hr);
      }
      m_threads.push_back(std::move(t));
    }
  } catch (...) {
    Shutdown();
    throw;
  }
}

CVLMatchThreads::~CVLMatchThreads() { Shutdown(); }

void CVLMatchThreads::Shutdown() {
  VL_TRACE_SCOPE("CVLMatchThreads::Shutdown");
  LibHelper::SafeCall([&] {
    while (!m_threads.empty()) {
      MC_CONTEXT c = Thread(0)->Context();
      m_threads.erase(m_threads.begin());  // stops the thread
      if (c) Match::MC_closeContext(c);
    }
    if (std::exchange(m_initialized, false)) Match::MC_terminate();
  });
  m_threads.clear();
}

HRESULT CVLMatchThreads::Post(IUnknown* item) {
  HRESULT hr = m_fifo.Push(item);
  if (FAILED(hr)) return hr;
  const int passes = VLThreadLimits::postTries.load();
  for (int pass = 0; pass < passes; ++pass) {
    for (size_t i = 0; i < m_threads.size(); ++i) {
      CVLMatchThread* t = Thread(i);
      if (!t->IsBusy() && t->PostWake()) return S_OK;
    }
    Sleep(VLThreadLimits::retryDelayMs.load());
  }
  return S_FALSE;
}

HRESULT CVLMatchThreads::Run(IUnknown* item, CVLMatchItem* state) {
  HRESULT hr = Post(item);
  if (FAILED(hr)) return hr;
  if (hr == S_FALSE && m_fifo.Remove(item)) return E_UNEXPECTED;
  // Woken, or taken by a thread meanwhile: the item runs to its end.
  state->Wait();
  VL_TRACE_SCOPE_L("CVLMatchThreads::Run", 10);
  _vlScope.Trace(0, "Wait finished %d", 0);
  return state->m_hr;
}

void CVLMatchThreads::SetSecurityLevel(double percent) {
  for (size_t i = 0; i < m_threads.size(); ++i) Thread(i)->SetLevel(percent);
}

// ---- Work items -----------------------------------------------------------------------

class CVLMatchEvent : public vl::ComClass<CVLMatchEvent, IVLMatchEvent>, public CVLMatchItem {
 public:
  HRESULT OnEvent(MC_CONTEXT context) override;
  double Level() override { return m_level; }

  LONG m_value = 0, m_count = 0;
  VL_BIO_SAMPLE** m_templates = nullptr;
  VL_BIO_SAMPLE* m_features = nullptr;
  LONG m_score = 0, m_index = 0, m_matched = 0;
};

HRESULT CVLMatchEvent::OnEvent(MC_CONTEXT context) {
  HRESULT hr = LibHelper::SafeCall([&]() -> HRESULT {
    VL_TRACE_SCOPE_L("CVLMatchEvent::OnEvent", 10);
    if (!m_templates || !m_features) return E_INVALIDARG;
    const size_t n = m_count > 0 ? size_t(m_count) : 0;
    // Small requests keep their arrays on the stack.
    constexpr size_t kOnStack = 64;
    uint32_t sizesStack[kOnStack];
    const uint8_t* dataStack[kOnStack];
    std::vector<uint32_t> sizesHeap;
    std::vector<const uint8_t*> dataHeap;
    uint32_t* sizes = sizesStack;
    const uint8_t** data = dataStack;
    if (n > kOnStack) {
      sizesHeap.resize(n);
      dataHeap.resize(n);
      sizes = sizesHeap.data();
      data = dataHeap.data();
    }
    for (size_t i = 0; i < n; ++i) {
      sizes[i] = SizeOf(m_templates[i]);
      data[i] = DataOf(m_templates[i]);
    }
    double fap = 0;
    int32_t index = -1, matched = 0;
    FT_RETCODE rc = Match::MC_identifyFeatures(context, 1, m_value, m_count, sizes, data, SizeOf(m_features),
                                               DataOf(m_features), &fap, &index, &matched);
    _vlScope.Trace(0, "MC_identifyFeatures(), result = %d, matched %d, index %d, FAP = %12.10lf", int(rc),
                   int(matched), int(index), fap);
    HRESULT r = HRESULT_FROM_RETCODE(rc);
    if (FAILED(r)) return r;
    m_score = ScoreFromFap(fap);
    m_matched = matched == 1 ? 1 : 0;
    m_index = index;
    return S_OK;
  });
  m_hr = hr;
  Signal();
  return hr;
}

class CVLMultyMatchEvent : public vl::ComClass<CVLMultyMatchEvent, IVLMatchEvent>, public CVLMatchItem {
 public:
  HRESULT OnEvent(MC_CONTEXT context) override;
  double Level() override { return m_level; }

  LONG m_firstCount = 0, m_secondCount = 0;
  VL_BIO_SAMPLE** m_first = nullptr;
  VL_BIO_SAMPLE** m_second = nullptr;
  LONG m_score = 0, m_matched = 0;
};

HRESULT CVLMultyMatchEvent::OnEvent(MC_CONTEXT context) {
  HRESULT hr = LibHelper::SafeCall([&]() -> HRESULT {
    VL_TRACE_SCOPE_L("CVLMultyMatchEvent::OnEvent", 10);
    if (!m_first || !m_second) return E_INVALIDARG;
    double level = 0;
    Match::MC_getSecurityLevel(context, &level);
    _vlScope.Trace(0, "Matching threshold is %12.10lf", level / 100.0);
    m_matched = 0;
    for (LONG i = 0; i < m_secondCount; ++i) {
      for (LONG j = 0; j < m_firstCount; ++j) {
        const VL_BIO_SAMPLE* a = m_first[j];
        const VL_BIO_SAMPLE* b = m_second[i];
        double fap = 0;
        int32_t matched = 0;
        Match::MC_verifyFeaturesEx(context, SizeOf(a), DataOf(a), SizeOf(b), DataOf(b), 0, 0, 0, 0, &fap, &matched);
        _vlScope.Trace(0, "MC_verifyFeaturesEx(), matched %d, index %d, FAP = %12.10lf", int(matched), int(j), fap);
        m_score = ScoreFromFap(fap);
        if (matched == 1) {
          m_matched = 1;
          return S_OK;
        }
      }
    }
    return S_OK;
  });
  m_hr = hr;
  Signal();
  return hr;
}

// ---- Matcher --------------------------------------------------------------------------

void CToolkitMatcher::Init(std::shared_ptr<CVLMatchThreads> pool) {
  if (!pool) vl::ThrowHr(E_UNEXPECTED);
  m_pool = std::move(pool);
}

void CToolkitMatcher::SetSecurityLevel(LONG n) {
  VL_TRACE_SCOPE_L("ToolkitEngine::CToolkitMatcher::SetSecurityLevel", 10);
  if (n == 0) return;
  const double percent = (1.0 / double(n)) * 100.0;
  m_level = percent;
  m_pool->SetSecurityLevel(percent);
}

template <class T>
static vl::ComPtr<vl::ComObject<T>> NewItem() {
  vl::ComObject<T>* p = nullptr;
  Check(vl::ComObject<T>::CreateInstance(&p));
  return vl::ComPtr<vl::ComObject<T>>(p);
}

HRESULT CToolkitMatcher::IdentifyMatch(LONG value, LONG count, VL_BIO_SAMPLE** templates, VL_BIO_SAMPLE* features,
                                       LONG* score, LONG* index, LONG* matched) {
  VL_TRACE_SCOPE_L("CVLMatchThreads::Match", 10);
  auto item = NewItem<CVLMatchEvent>();
  item->m_level = m_level;
  item->m_value = value;
  item->m_count = count;
  item->m_templates = templates;
  item->m_features = features;
  HRESULT hr = m_pool->Run(static_cast<IVLMatchEvent*>(item.Get()), item.Get());
  *score = item->m_score;
  *index = item->m_index;
  *matched = item->m_matched;
  return hr;
}

HRESULT CToolkitMatcher::MultiMatch(LONG firstCount, VL_BIO_SAMPLE** firstSet, LONG secondCount,
                                    VL_BIO_SAMPLE** secondSet, LONG* score, LONG* matched) {
  VL_TRACE_SCOPE_L("CVLMatchThreads::MultiMatch", 10);
  auto item = NewItem<CVLMultyMatchEvent>();
  item->m_level = m_level;
  item->m_firstCount = firstCount;
  item->m_first = firstSet;
  item->m_secondCount = secondCount;
  item->m_second = secondSet;
  HRESULT hr = m_pool->Run(static_cast<IVLMatchEvent*>(item.Get()), item.Get());
  *score = item->m_score;
  *matched = item->m_matched;
  return hr;
}

// ---- Enroller -------------------------------------------------------------------------

void CToolkitEnroller::Init() { Check(m_context.Init()); }

CToolkitEnroller::~CToolkitEnroller() {
  DropSets();
  DropTemplate();
  m_context.Term();
}

void CToolkitEnroller::DropSets() {
  for (auto& s : m_sets)
    if (!s.empty()) std::memset(s.data(), 0, s.size());
  m_sets.clear();
}

void CToolkitEnroller::DropTemplate() {
  if (!m_template.empty()) std::memset(m_template.data(), 0, m_template.size());
  m_template.clear();
  m_template.shrink_to_fit();
}

HRESULT CToolkitEnroller::StartEnrollment() {
  VL_TRACE_SCOPE("ToolkitEngine::CToolkitEnroller::StartEnrollment");
  DropSets();
  DropTemplate();
  MC_SETTINGS settings{};
  FT_RETCODE rc = Match::MC_getSettings(&settings);
  _vlScope.Trace(0, "MC_getSettings(), result = %d", int(rc));
  HRESULT hr = HRESULT_FROM_RETCODE(rc);
  if (FAILED(hr)) return hr;
  m_needed = settings.featureSetsPerTemplate;
  return S_OK;
}

HRESULT CToolkitEnroller::FinishEnrollment() {
  VL_TRACE_SCOPE("ToolkitEngine::CToolkitEnroller::FinishEnrollment");
  DropSets();
  return S_OK;
}

HRESULT CToolkitEnroller::AddToEnrollment(VL_BIO_SAMPLE* features) {
  VL_TRACE_SCOPE("ToolkitEngine::CToolkitEnroller::AddToEnrollment");
  if (!features) return E_INVALIDARG;
  _vlScope.Trace(0, "######## Instance 0x%X, num templates %d", static_cast<unsigned>(reinterpret_cast<uintptr_t>(this)),
                 int(m_sets.size()));
  if (!vl::GuidEquals(features->Header.FormatOwner, VL_BIO_FORMAT_OWNER)) return E_INVALIDARG;
  if (m_sets.size() >= m_needed) return S_FALSE;

  const DWORD size = features->Data.pbData ? features->Data.cbData : 0;
  m_sets.emplace_back(features->Data.pbData, features->Data.pbData + size);
  _vlScope.Trace(0, "Num templates %d, max templates %d", int(m_sets.size()), int(m_needed));
  if (m_sets.size() != m_needed) return S_FALSE;

  uint32_t length = 0, minimum = 0;
  FT_RETCODE rc = Match::MC_getFeaturesLen(1, 0, &length, &minimum);
  _vlScope.Trace(0, "MC_getFeaturesLen(), result = %d length = %d, min length = %d", int(rc), int(length),
                 int(minimum));
  HRESULT hr = HRESULT_FROM_RETCODE(rc);
  if (FAILED(hr)) return hr;
  if (int32_t(length) <= 0) return E_FAIL;

  // The library reads the size of the set just added from every set: a shorter copy is
  // padded with zeros to that size.
  std::vector<const uint8_t*> pointers;
  pointers.reserve(m_sets.size());
  for (auto& s : m_sets) {
    if (s.size() < size) s.resize(size, 0);
    pointers.push_back(s.data());
  }
  std::vector<BYTE> buffer(length);

  if (m_context.Empty()) {
    VLCHECK_RET(m_context.Init());
    VLCHECK_RET(m_context.SetSecurityLevel());
  }

  uint8_t info[16] = {};
  int32_t done = 0;
  rc = Match::MC_generateRegFeatures(m_context.Handle(), 0, int32_t(m_needed), size, pointers.data(), length,
                                     buffer.data(), reinterpret_cast<MC_REG_INFO*>(info), &done);
  _vlScope.Trace(0, "MC_generateRegFeatures(), result = %d, done = %d, length = %d", int(rc), int(done), int(length));
  hr = HRESULT_FROM_RETCODE(rc);
  if (FAILED(hr)) return hr;
  if (done != 1) return E_FAIL;

  DropTemplate();
  m_template = std::move(buffer);
  _vlScope.Trace(0, "Reg template is created.");
  return S_OK;
}

HRESULT CToolkitEnroller::GetEnrollmentSample(VL_BIO_SAMPLE* sample) {
  VL_TRACE_SCOPE("ToolkitEngine::CToolkitEnroller::GetEnrollmentSample");
  if (!sample) return E_INVALIDARG;
  if (m_template.empty()) return S_FALSE;
  BYTE* data = CoTaskCopy(m_template.data(), m_template.size());
  FillOutputSample(sample, VL_SAMPLE_TYPE_REG, DWORD(m_template.size()), data);
  return S_OK;
}

}  // namespace ToolkitEngine

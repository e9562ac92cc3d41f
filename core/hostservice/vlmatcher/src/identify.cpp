#include "identify.h"

#include <cstring>
#include <mutex>
#include <new>

#include "vlcommon/trace.h"
#include "vlplatform/guid.h"

using namespace ToolkitDefs;
using namespace ToolkitEngine_4_2InternalDetails;

namespace {

constexpr uint32_t kStandingCapacity = 100000;
constexpr uint32_t kTemporaryCapacity = 20000;
constexpr int32_t kWaitForever = -1;

VLID_IDENTITY IdentityOf(const GUID& user) {
  VLID_IDENTITY id;
  std::memset(&id, 0, sizeof id);
  std::memcpy(id.user, &user, sizeof user);
  return id;
}

GUID UserOf(const VLID_IDENTITY& id) {
  GUID g;
  std::memcpy(&g, id.user, sizeof g);
  return g;
}

template <class T>
vl::ComPtr<vl::ComObject<T>> NewObject(HRESULT* hr) {
  vl::ComObject<T>* p = nullptr;
  *hr = vl::ComObject<T>::CreateInstance(&p);
  return vl::ComPtr<vl::ComObject<T>>(p);
}

template <class F>
HRESULT NoMemoryAsHr(F&& f) {
  try {
    return f();
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
}

}  // namespace

// ---- Context and records --------------------------------------------------------------

namespace ToolkitEngine_4_2InternalDetails {

CVLIDContext::~CVLIDContext() {
  if (!m_handle) return;
  LibHelper::SafeCall([&] {
    Ident::VLIDEndIdentificationOrFindingDuplicates(m_handle);
    Ident::VLIDDestroyContext(m_handle);
  });
  m_handle = nullptr;
}

HRESULT CVLIDContext::Create() {
  VLID_CONTEXT handle = nullptr;
  HRESULT hr = Ident::VLIDCreateContext(&handle);
  if (SUCCEEDED(hr)) m_handle = handle;
  return hr;
}

void CVLIDBlobArray::Add(const VL_BIO_SAMPLE* sample) {
  const BYTE* data = sample->Data.pbData;
  const size_t size = data ? sample->Data.cbData : 0;
  m_copies.emplace_back(data, data + size);
  VLID_DATA r;
  std::memset(&r, 0, sizeof r);
  r.size = size;
  r.kind = VLID_KIND_FEATURES;
  m_records.push_back(r);
  // Vectors move their buffers, so every record points at its copy once all are in.
  for (size_t i = 0; i < m_records.size(); ++i) m_records[i].data = m_copies[i].empty() ? nullptr : m_copies[i].data();
}

}  // namespace ToolkitEngine_4_2InternalDetails

// ---- Result objects -------------------------------------------------------------------

namespace vlmatcher {

using ObjectLock = std::lock_guard<std::recursive_mutex>;

HRESULT CVLFPCandidate::GetUserID(GUID* userId) {
  if (!userId) return E_INVALIDARG;
  ObjectLock l(m_critsec);
  *userId = m_record.UserID;
  return S_OK;
}

HRESULT CVLFPCandidate::GetSampleID(LONG* sampleId) {
  if (!sampleId) return E_INVALIDARG;
  ObjectLock l(m_critsec);
  *sampleId = m_record.SampleID;
  return S_OK;
}

HRESULT CVLFPDuplicate::GetCandidates(IVLFPCandidate** first, IVLFPCandidate** second) {
  VL_TRACE_SCOPE("CVLFPDuplicate::GetCandidates");
  if (!first || !second) return E_INVALIDARG;
  *first = *second = nullptr;
  ObjectLock l(m_critsec);
  HRESULT hr;
  auto a = NewObject<CVLFPCandidate>(&hr);
  if (FAILED(hr)) return hr;
  auto b = NewObject<CVLFPCandidate>(&hr);
  if (FAILED(hr)) return hr;
  a->Set(VL_BIO_CANDIDATE{m_record.FirstUserID, m_record.FirstSampleID});
  b->Set(VL_BIO_CANDIDATE{m_record.SecondUserID, m_record.SecondSampleID});
  vl::ComPtr<IVLFPCandidate> ia, ib;
  if (FAILED(a->QueryInterface(IID_IVLFPCandidate, reinterpret_cast<void**>(ia.ReleaseAndGetAddressOf()))) ||
      FAILED(b->QueryInterface(IID_IVLFPCandidate, reinterpret_cast<void**>(ib.ReleaseAndGetAddressOf()))))
    return E_POINTER;
  *first = ia.Detach();
  *second = ib.Detach();
  return S_OK;
}

HRESULT CVLFPDuplicate::GetFindValues(LONG* negative, LONG* positive) {
  if (!negative || !positive) return E_INVALIDARG;
  ObjectLock l(m_critsec);
  *negative = m_record.Negative;
  *positive = m_record.Positive;
  return S_OK;
}

template <class Derived>
HRESULT CVLFPResultEnum<Derived>::Next(ULONG count, IUnknown** items, ULONG* fetched) {
  if (!items || !fetched) return E_INVALIDARG;
  ObjectLock l(this->m_critsec);
  for (ULONG i = 0; i < count; ++i) items[i] = nullptr;
  *fetched = 0;
  while (*fetched < count && m_cursor < m_items.size()) {
    IUnknown* p = m_items[m_cursor++].Get();
    p->AddRef();
    items[(*fetched)++] = p;
  }
  return *fetched == count ? S_OK : S_FALSE;
}

template <class Derived>
HRESULT CVLFPResultEnum<Derived>::Skip(ULONG count) {
  ObjectLock l(this->m_critsec);
  const size_t left = m_items.size() - m_cursor;
  if (count > left) {
    m_cursor = m_items.size();
    return S_FALSE;
  }
  m_cursor += count;
  return S_OK;
}

template <class Derived>
HRESULT CVLFPResultEnum<Derived>::Reset() {
  ObjectLock l(this->m_critsec);
  m_cursor = 0;
  return S_OK;
}

template <class Derived>
HRESULT CVLFPResultEnum<Derived>::Clone(IEnumUnknown** out) {
  if (!out) return E_INVALIDARG;
  *out = nullptr;
  ObjectLock l(this->m_critsec);
  return NoMemoryAsHr([&] {
    HRESULT hr;
    auto copy = NewObject<Derived>(&hr);
    if (FAILED(hr)) return hr;
    for (const auto& item : m_items) copy->Add(item.Get());
    copy->m_cursor = m_cursor;
    *out = copy.Detach();
    return S_OK;
  });
}

template <class Derived>
void CVLFPResultEnum<Derived>::Add(IUnknown* item) {
  ObjectLock l(this->m_critsec);
  m_items.emplace_back(item);
  m_cursor = 0;
}

template class CVLFPResultEnum<CVLFPCandidates>;
template class CVLFPResultEnum<CVLFPDuplicates>;

}  // namespace vlmatcher

// ---- Identification wrapper -----------------------------------------------------------

namespace ToolkitEngine_4_2 {

using vlmatcher::CVLFPCandidate;
using vlmatcher::CVLFPCandidates;
using vlmatcher::CVLFPDuplicate;
using vlmatcher::CVLFPDuplicates;
using SetReader = std::shared_lock<std::shared_mutex>;
using SetWriter = std::unique_lock<std::shared_mutex>;

// An enumerator of one result object per record, in order, handed out with one reference.
template <class List, class Item, class Itf, class Record>
HRESULT HandOut(const std::vector<Record>& records, IEnumUnknown** out) {
  HRESULT hr;
  auto list = NewObject<List>(&hr);
  if (FAILED(hr)) return hr;
  for (const Record& r : records) {
    auto item = NewObject<Item>(&hr);
    if (FAILED(hr)) return hr;
    item->Set(r);
    list->Add(static_cast<Itf*>(item.Get()));
  }
  *out = list.Detach();
  return S_OK;
}

CToolkitIdentificatore::~CToolkitIdentificatore() { Release(); }

HRESULT CToolkitIdentificatore::Init() {
  VL_TRACE_SCOPE_L("ToolkitEngine_4_2::CToolkitIdentificatore::Init", 10);
  SetWriter w(m_setLock);
  if (m_set) {
    Ident::VLIDDestroyIdentificationSet(m_set);
    m_set = nullptr;
  }
  VLID_SET set = nullptr;
  HRESULT hr = Ident::VLIDCreateIdentificationSet(VLID_SET_VERSION, VLID_BIOTYPE_FINGERPRINT, kStandingCapacity, &set);
  if (FAILED(hr)) {
    _vlScope.TraceResult("VLIDCreateIdentificationSet", hr);
    return hr;
  }
  m_set = set;
  _vlScope.Trace(0, "Identification set is created!");
  return S_OK;
}

HRESULT CToolkitIdentificatore::Release() {
  VL_TRACE_SCOPE_L("ToolkitEngine_4_2::CToolkitIdentificatore::Release", 10);
  SetWriter w(m_setLock);
  if (m_set) {
    HRESULT hr = LibHelper::SafeCall([&] { return Ident::VLIDDestroyIdentificationSet(m_set); });
    if (FAILED(hr)) _vlScope.TraceResult("VLIDDestroyIdentificationSet", hr);
    m_set = nullptr;
  }
  return S_OK;
}

HRESULT CToolkitIdentificatore::SetSecurityLevel(LONG n) {
  VL_TRACE_SCOPE_L("ToolkitEngine_4_2::CToolkitIdentificatore::SetSecurityLevel", 10);
  m_level.store(n);
  return S_OK;
}

HRESULT CToolkitIdentificatore::AddSampleToSet(VLID_SET set, VL_BIO_SAMPLE* sample, VL_BIO_CANDIDATE* identity) {
  VL_TRACE_SCOPE_L("ToolkitEngine_4_2::CToolkitIdentificatore::AddSampleToSet", 10);
  if (!sample || !sample->Data.pbData || !identity) return E_INVALIDARG;
  DumpBioSample(sample);
  DumpCandidate(identity);
  VLID_DATA record;
  std::memset(&record, 0, sizeof record);
  record.size = sample->Data.cbData;
  record.kind = VLID_KIND_TEMPLATE;
  record.data = sample->Data.pbData;
  const VLID_IDENTITY id = IdentityOf(identity->UserID);
  HRESULT hr = Ident::VLIDAddTemplate(set, &record, &id, int32_t(identity->SampleID), 0, 0);
  if (FAILED(hr)) {
    _vlScope.TraceResult("VLIDAddTemplate", hr);
    return hr;
  }
  return S_OK;
}

HRESULT CToolkitIdentificatore::AddSample(VL_BIO_SAMPLE* sample, VL_BIO_CANDIDATE* identity) {
  VL_TRACE_SCOPE_L("ToolkitEngine_4_2::CToolkitIdentificatore::AddSample", 10);
  SetReader r(m_setLock);
  return AddSampleToSet(m_set, sample, identity);
}

HRESULT CToolkitIdentificatore::AddSampleEx(VL_BIO_CANDIDATE_SAMPLE* record) {
  VL_TRACE_SCOPE_L("ToolkitEngine_4_2::CToolkitIdentificatore::AddSampleEx", 10);
  if (!record) return E_INVALIDARG;
  SetReader r(m_setLock);
  return AddSampleToSet(m_set, &record->Sample, &record->Candidate);
}

HRESULT CToolkitIdentificatore::Clear(VL_BIO_CANDIDATE* identity) {
  VL_TRACE_SCOPE_L("ToolkitEngine_4_2::CToolkitIdentificatore::Clear", 10);
  if (!identity) return E_INVALIDARG;
  DumpCandidate(identity);
  const VLID_IDENTITY id = IdentityOf(identity->UserID);
  SetReader r(m_setLock);
  // A failure of the question is returned as it is; any other nonzero answer is "absent".
  HRESULT hr = Ident::VLIDIsFingerInIdentificationSet(m_set, &id, int32_t(identity->SampleID));
  if (FAILED(hr)) return hr;
  if (hr != 0) return S_FALSE;
  _vlScope.Trace(0, "Template exists...");
  hr = Ident::VLIDRemoveTemplate(m_set, &id, int32_t(identity->SampleID));
  return FAILED(hr) ? hr : S_OK;
}

HRESULT CToolkitIdentificatore::RemoveAll() {
  VL_TRACE_SCOPE_L("ToolkitEngine_4_2::CToolkitIdentificatore::RemoveAll", 10);
  SetReader r(m_setLock);
  HRESULT hr = Ident::VLIDClearIdentificationSet(m_set);
  return FAILED(hr) ? hr : S_OK;
}

HRESULT CToolkitIdentificatore::GetSampeCount(ULONG* count) {
  VL_TRACE_SCOPE_L("ToolkitEngine_4_2::CToolkitIdentificatore::GetSampeCount", 10);
  if (!count) return E_INVALIDARG;
  *count = 0;
  uint32_t size = 0;
  SetReader r(m_setLock);
  HRESULT hr = Ident::VLIDGetIdentificationSetSize(m_set, &size);
  if (FAILED(hr)) return hr;
  *count = size;
  _vlScope.Trace(0, "Samples count - %d", int(size));
  return S_OK;
}

HRESULT CToolkitIdentificatore::SetParameters(VLID_CONTEXT context) {
  VL_TRACE_SCOPE("ToolkitEngine_4_2::CToolkitIdentificatore::SetParameters");
  const LONG n = m_level.load();
  if (n != 0) {
    const int32_t threshold = int32_t(0x7FFFFFFF / n);
    _vlScope.Trace(0, "Set score %d", int(threshold));
    HRESULT hr = Ident::VLIDSetParameter(context, VLID_PARAM_THRESHOLD, threshold);
    if (FAILED(hr)) return hr;
  }
  HRESULT hr = Ident::VLIDSetParameter(context, VLID_PARAM_BEST_PER_SAMPLE, 1);
  return FAILED(hr) ? hr : S_OK;
}

HRESULT CToolkitIdentificatore::Identify(ULONG count, VL_BIO_SAMPLE** features, IEnumUnknown** candidates) {
  VL_TRACE_SCOPE("ToolkitEngine_4_2::CToolkitIdentificatore::Identify");
  if (candidates) *candidates = nullptr;
  if (count == 0 || !features || !candidates) return E_INVALIDARG;
  for (ULONG i = 0; i < count; ++i)
    if (!features[i]) return E_INVALIDARG;
  return NoMemoryAsHr([&]() -> HRESULT {
    std::vector<VL_BIO_CANDIDATE> results;
    {
      SetReader r(m_setLock);
      CVLIDContext context;
      HRESULT hr = context.Create();
      if (FAILED(hr)) return hr;
      if (FAILED(hr = SetParameters(context.Handle()))) return hr;
      CVLIDBlobArray records;
      for (ULONG i = 0; i < count; ++i) {
        DumpBioSample(features[i]);
        records.Add(features[i]);
      }
      hr = Ident::VLIDBeginIdentification(context.Handle(), records.Count(), records.Records(), m_set);
      if (FAILED(hr)) return hr;
      for (;;) {
        VLID_CANDIDATE answer;
        std::memset(&answer, 0, sizeof answer);
        int32_t status = 0;
        if (Ident::VLIDGetNextCandidate(context.Handle(), kWaitForever, &status, &answer) != 0) break;
        const GUID user = UserOf(answer.identity);
        const std::u16string text = vl::GuidToWString(user);
        _vlScope.TraceW(0, "Candidate %ls, FAR %d, FRR %d", text.c_str(), int(answer.far_), int(answer.frr));
        results.push_back(VL_BIO_CANDIDATE{user, LONG(answer.sampleId)});
      }
      Ident::VLIDEndIdentificationOrFindingDuplicates(context.Handle());
      _vlScope.Trace(0, "We have %d candidate(s)", int(results.size()));
    }
    return HandOut<CVLFPCandidates, CVLFPCandidate, IVLFPCandidate>(results, candidates);
  });
}

HRESULT CToolkitIdentificatore::CheckDuplicate(ULONG count, VL_BIO_CANDIDATE_SAMPLE** templates,
                                               IEnumUnknown** duplicates) {
  VL_TRACE_SCOPE("ToolkitEngine_4_2::CToolkitIdentificatore::CheckDuplicate");
  if (duplicates) *duplicates = nullptr;
  if (count == 0 || !templates || !duplicates) return E_INVALIDARG;
  for (ULONG i = 0; i < count; ++i)
    if (!templates[i]) return E_INVALIDARG;
  return NoMemoryAsHr([&]() -> HRESULT {
    std::vector<VL_BIO_DUPLICATE> results;
    {
      SetReader r(m_setLock);
      CVLIDContext context;
      HRESULT hr = context.Create();
      if (FAILED(hr)) return hr;
      if (FAILED(hr = SetParameters(context.Handle()))) return hr;
      VLID_SET temporary = nullptr;
      hr = Ident::VLIDCreateIdentificationSet(VLID_SET_VERSION, VLID_BIOTYPE_FINGERPRINT, kTemporaryCapacity,
                                              &temporary);
      if (FAILED(hr)) return hr;
      struct SetOwner {
        VLID_SET set;
        ~SetOwner() {
          LibHelper::SafeCall([&] { Ident::VLIDDestroyIdentificationSet(set); });
        }
      } owner{temporary};
      for (ULONG i = 0; i < count; ++i)
        if (FAILED(hr = AddSampleToSet(temporary, &templates[i]->Sample, &templates[i]->Candidate))) return hr;
      hr = Ident::VLIDBeginFindingDuplicates(context.Handle(), temporary, m_set, VLID_DUPLICATES_ALL_PAIRS);
      if (FAILED(hr)) return hr;
      for (;;) {
        VLID_DUPLICATE answer;
        std::memset(&answer, 0, sizeof answer);
        int32_t status = 0;
        if (Ident::VLIDGetNextDuplicate(context.Handle(), kWaitForever, &status, &answer) != 0) break;
        results.push_back(VL_BIO_DUPLICATE{UserOf(answer.first), LONG(answer.firstSampleId), UserOf(answer.second),
                                           LONG(answer.secondSampleId), LONG(answer.positive),
                                           LONG(answer.negative)});
        _vlScope.Trace(0, "Find Positive %d, Negative %d", int(answer.positive), int(answer.negative));
      }
      Ident::VLIDEndIdentificationOrFindingDuplicates(context.Handle());
      _vlScope.Trace(0, "We have %d duplicate(s)", int(results.size()));
    }
    return HandOut<CVLFPDuplicates, CVLFPDuplicate, IVLFPDuplicate>(results, duplicates);
  });
}

}  // namespace ToolkitEngine_4_2

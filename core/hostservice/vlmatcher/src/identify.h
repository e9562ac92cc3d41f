// Identification over the identification library: the wrapper that owns the standing set,
// the per-search context and feature-set records, and the result objects with their
// enumerators.
//
// The standing set's handle is guarded by a reader-writer lock: Init and ReleaseSet take
// it exclusively, the set operations and the searches shared, so no call runs on a set
// that is being destroyed. The library keeps its own lock per set, so adds, removals and
// searches run at the same time.
//
// Identify sets the score threshold 0x7FFFFFFF / N (N the "1 in N" level, when not 0) as
// parameter 1 and asks for one answer per (user, sample identifier) with parameter 1100.
#pragma once
#include <atomic>
#include <shared_mutex>
#include <vector>

#include "toolkitdefs.h"
#include "vlinterfaces/fpengine.h"
#include "vlplatform/comobj.h"
#include "vlplatform/comptr.h"

namespace ToolkitEngine_4_2InternalDetails {

// One identification context for the length of one search.
class CVLIDContext {
 public:
  CVLIDContext() = default;
  ~CVLIDContext();
  CVLIDContext(const CVLIDContext&) = delete;
  CVLIDContext& operator=(const CVLIDContext&) = delete;
  HRESULT Create();
  VLID_CONTEXT Handle() const { return m_handle; }

 private:
  VLID_CONTEXT m_handle = nullptr;
};

// The feature-set records of one search, each over its own copy of the data.
class CVLIDBlobArray {
 public:
  void Add(const VL_BIO_SAMPLE* sample);
  const VLID_DATA* Records() const { return m_records.data(); }
  ULONG Count() const { return ULONG(m_records.size()); }

 private:
  std::vector<std::vector<BYTE>> m_copies;
  std::vector<VLID_DATA> m_records;
};

}  // namespace ToolkitEngine_4_2InternalDetails

namespace vlmatcher {

class CVLFPCandidate : public vl::ComClass<CVLFPCandidate, IVLFPCandidate> {
 public:
  void Set(const VL_BIO_CANDIDATE& record) { m_record = record; }
  HRESULT GetUserID(GUID* userId) override;
  HRESULT GetSampleID(LONG* sampleId) override;

 private:
  VL_BIO_CANDIDATE m_record{};
};

class CVLFPDuplicate : public vl::ComClass<CVLFPDuplicate, IVLFPDuplicate> {
 public:
  void Set(const VL_BIO_DUPLICATE& record) { m_record = record; }
  HRESULT GetCandidates(IVLFPCandidate** first, IVLFPCandidate** second) override;
  HRESULT GetFindValues(LONG* negative, LONG* positive) override;

 private:
  VL_BIO_DUPLICATE m_record{};
};

// IEnumUnknown over result objects, every operation under the object lock.
template <class Derived>
class CVLFPResultEnum : public vl::ComClass<Derived, IEnumUnknown> {
 public:
  HRESULT Next(ULONG count, IUnknown** items, ULONG* fetched) override;
  HRESULT Skip(ULONG count) override;
  HRESULT Reset() override;
  HRESULT Clone(IEnumUnknown** out) override;
  // Takes a reference and puts the cursor back to the first item.
  void Add(IUnknown* item);

 private:
  std::vector<vl::ComPtr<IUnknown>> m_items;
  size_t m_cursor = 0;
};

class CVLFPCandidates : public CVLFPResultEnum<CVLFPCandidates> {};
class CVLFPDuplicates : public CVLFPResultEnum<CVLFPDuplicates> {};

}  // namespace vlmatcher

namespace ToolkitEngine_4_2 {

class CToolkitIdentificatore {
 public:
  ~CToolkitIdentificatore();
  HRESULT Init();
  HRESULT Release();
  HRESULT SetSecurityLevel(LONG n);
  HRESULT AddSample(VL_BIO_SAMPLE* sample, VL_BIO_CANDIDATE* identity);
  HRESULT AddSampleEx(VL_BIO_CANDIDATE_SAMPLE* record);
  HRESULT Clear(VL_BIO_CANDIDATE* identity);
  HRESULT RemoveAll();
  HRESULT GetSampeCount(ULONG* count);
  HRESULT Identify(ULONG count, VL_BIO_SAMPLE** features, IEnumUnknown** candidates);
  HRESULT CheckDuplicate(ULONG count, VL_BIO_CANDIDATE_SAMPLE** templates, IEnumUnknown** duplicates);

 private:
  HRESULT AddSampleToSet(VLID_SET set, VL_BIO_SAMPLE* sample, VL_BIO_CANDIDATE* identity);
  HRESULT SetParameters(VLID_CONTEXT context);

  std::shared_mutex m_setLock;
  VLID_SET m_set = nullptr;
  std::atomic<LONG> m_level{0};
};

}  // namespace ToolkitEngine_4_2

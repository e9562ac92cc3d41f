#include "toolkitdefs.h"

#include <cstring>

#include "vlcommon/regkeys.h"
#include "vlcommon/sysutil.h"
#include "vlcommon/trace.h"
#include "vlplatform/alloc.h"
#include "vlplatform/guid.h"
#include "vlplatform/module.h"
#include "vlplatform/registry.h"
#include "vlplatform/text.h"

namespace ToolkitDefs {

namespace {
constexpr DWORD kErrorInternalError = 1359;  // ERROR_INTERNAL_ERROR
constexpr char16_t kAllowIncomplete[] = u"AllowIncomplete";
}  // namespace

CToolkitLibrary::CToolkitLibrary(const char* fileName) : m_fileName(fileName) {}

void* CToolkitLibrary::Proc(const char* name, std::atomic<void*>& cache) {
  if (void* p = cache.load(std::memory_order_acquire)) return p;
  LibHelper::CDelayLoadedLibrary* lib;
  {
    std::lock_guard<std::mutex> g(m_lock);
    if (!m_library) m_library.emplace(m_fileName, vl::U8(MakeSystemPath(vl::W(m_fileName))));
    lib = &*m_library;
  }
  void* p = lib->Proc(name);  // raises DelayLoadError
  if (!m_pinned.exchange(true)) {
    // The library stays loaded when the engine is unloaded.
    vl::Module resident;
    vl::LoadModule(vl::U8(MakeSystemPath(vl::W(m_fileName))), resident, vl::kModuleIfLoaded | vl::kModuleResident);
  }
  cache.store(p, std::memory_order_release);
  return p;
}

CToolkitLibrary& FeatLibrary() {
  static CToolkitLibrary lib("libvlfeatx.so");
  return lib;
}

CToolkitLibrary& MatchLibrary() {
  static CToolkitLibrary lib("libvlmatchx.so");
  return lib;
}

CToolkitLibrary& IdentLibrary() {
  static CToolkitLibrary lib("libvlidentx.so");
  return lib;
}

HRESULT HRESULT_FROM_RETCODE(FT_RETCODE code) {
  HRESULT hr;
  switch (code) {
    case 0:
      hr = S_OK;
      break;
    case 1:
    case 8:
    case 9:
    case 11:
    case 12:
      hr = S_FALSE;
      break;
    default:
      hr = HRESULT_FROM_WIN32(kErrorInternalError);
  }
  VL_TRACE_SCOPE_L("ToolkitDefs::HRESULT_FROM_RETCODE", 10);
  _vlScope.Trace(0, "FT_RETCODE = 0x%08X, HRESULT = 0x%08X", static_cast<unsigned>(code), static_cast<unsigned>(hr));
  return hr;
}

template <class Calls>
HRESULT CVLToolkitContext<Calls>::Init() {
  VL_TRACE_SCOPE("ToolkitDefs::CVLToolkitContext::Init");
  if (m_handle) return S_FALSE;
  HRESULT hr = HRESULT_FROM_RETCODE(Calls::Init());
  if (FAILED(hr)) {
    _vlScope.TraceResult("Library initialization", hr);
    return hr;
  }
  _vlScope.Trace(0, "Library initialized");
  Context handle = nullptr;
  FT_RETCODE rc = Calls::Create(&handle);
  _vlScope.Trace(0, "Context created %d, 0x%X", static_cast<int>(rc),
                 static_cast<unsigned>(reinterpret_cast<uintptr_t>(handle)));
  if (rc != 0) {
    hr = HRESULT_FROM_RETCODE(rc);
    m_handle = nullptr;
    Calls::Terminate();
    _vlScope.TraceResult("Context creation", hr);
    return hr;
  }
  m_handle = handle;
  return S_OK;
}

template <class Calls>
void CVLToolkitContext<Calls>::Term() {
  if (!m_handle) return;
  VL_TRACE_SCOPE("ToolkitDefs::CVLToolkitContext::Term");
  HRESULT hr = LibHelper::SafeCall([&] {
    Calls::Close(std::exchange(m_handle, nullptr));
    Calls::Terminate();
  });
  if (FAILED(hr)) _vlScope.TraceResult("Term", hr);
  m_handle = nullptr;
}

template <class Calls>
HRESULT CVLToolkitContext<Calls>::SetSecurityLevel() {
  if constexpr (!Calls::kHasLevel) {
    return S_FALSE;
  } else {
    VL_TRACE_SCOPE("ToolkitDefs::CVLToolkitContext::SetSecurityLevel");
    _vlScope.Trace(0, "Security Level - %d)", 0);
    _vlScope.Trace(0, "Use default value of Security Level");
    FT_RETCODE rc = Match::MC_setSecurityLevel(m_handle, kDefaultFaRatePercent);
    _vlScope.Trace(0, "MC_setSecurityLevel(), result = %d, dFaRate = %lf", static_cast<int>(rc), kDefaultFaRatePercent);
    return HRESULT_FROM_RETCODE(rc);
  }
}

template class CVLToolkitContext<FeatCalls>;
template class CVLToolkitContext<MatchCalls>;

void DumpBioSample(const VL_BIO_SAMPLE* sample) {
  VL_TRACE_SCOPE_L("ToolkitDefs::DumpBioSample", 10);
  if (!sample) return;
  const std::u16string instance = vl::GuidToWString(sample->Header.InstanceId);
  const std::u16string vendor = vl::GuidToWString(sample->Header.FormatOwner);
  _vlScope.TraceW(0,
                  "BioSample: type ID - %d, biotype ID - %d, instanceID - '%ls', vendorID - '%ls', version - %d, "
                  "sample type - %d, sample size - %d",
                  static_cast<int>(sample->Header.dwTypeId), static_cast<int>(sample->Header.dwBiometricType),
                  instance.c_str(), vendor.c_str(), static_cast<int>(sample->Header.dwVersion),
                  static_cast<int>(sample->SampleType), static_cast<int>(sample->Data.cbData));
}

void DumpCandidate(const VL_BIO_CANDIDATE* candidate) {
  VL_TRACE_SCOPE_L("ToolkitDefs::DumpCandidate", 10);
  if (!candidate) return;
  const std::u16string user = vl::GuidToWString(candidate->UserID);
  _vlScope.TraceW(0, "Candidate: userID - '%ls', sampleID - %d", user.c_str(), static_cast<int>(candidate->SampleID));
}

bool ReadAllowIncomplete() {
  VL_TRACE_SCOPE("ToolkitDefs::ReadAllowIncomplete");
  try {
    vl::RegKey key;
    if (vl::RegKey::Open(vl::HKEY_LOCAL_MACHINE, vlcore::kCoreKey, vl::KEY_READ, key) != ERROR_SUCCESS) {
      // Created as the system account's machine key (see the header comment).
      LSTATUS st = vl::RegKey::Create(vl::HKEY_LOCAL_MACHINE, vlcore::kCoreKey, vl::KEY_ALL_ACCESS, key);
      if (st != ERROR_SUCCESS) {
        _vlScope.TraceResult("Core key not created", HRESULT_FROM_WIN32(st));
        return true;
      }
    }
    DWORD value = 1;
    DWORD type = 0;
    DWORD cb = sizeof value;
    if (key.QueryValue(kAllowIncomplete, &type, &value, &cb) != ERROR_SUCCESS) return true;
    return value != 0;
  } catch (...) {
    return true;
  }
}

void FillOutputSample(VL_BIO_SAMPLE* out, int32_t sampleType, DWORD size, BYTE* coTaskMemData) {
  out->Header.dwTypeId = 3;
  out->Header.dwBiometricType = VL_BIO_TYPE_FINGERPRINT;
  out->Header.InstanceId = GUID{};
  out->Header.FormatOwner = VL_BIO_FORMAT_OWNER;
  out->Header.dwVersion = VL_BIO_SAMPLE_VERSION;
  out->SampleType = sampleType;
  out->Data.cbData = size;
  out->Data.pbData = coTaskMemData;
}

}  // namespace ToolkitDefs

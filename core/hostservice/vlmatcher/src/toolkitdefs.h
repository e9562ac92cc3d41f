// The engine's binding to the maker's libraries and the pieces every wrapper shares.
//
// Libraries: libvlfeatx.so (FX_*), libvlmatchx.so (MC_*) and libvlidentx.so (VLID*, whose
// HRESULT-style answers are used as they are, not converted) are bound at the first call
// of one of their functions, from the configured library folder (MakeSystemPath), each
// entry by its name, and stay loaded for the life of the process (as a delay-loaded
// library does: unloading the engine leaves them loaded). A library that cannot be
// loaded or an entry it lacks raises LibHelper::DelayLoadError, which the method boundary
// (SafeCall) turns into 0x8007007E or 0x8007007F; the call that needed it fails with that.
//
// HRESULT_FROM_RETCODE: library code 0 is S_OK; 1, 8, 9, 11 and 12 are S_FALSE; anything
// else is 0x8007054F. CVLToolkitContext owns one context handle of one library.
//
// AllowIncomplete (REG_DWORD under HKLM SOFTWARE\Veltrane\Core, missing or nonzero: true)
// is read at every any-purpose extraction. A missing Core key is created. This registry
// has no per-key access lists: a machine key is written only by the system account and
// read by every user, which is what the three entries (LocalSystem and Administrators
// full access, Users read) give the key elsewhere; so nothing further is applied.
#pragma once
#include <atomic>
#include <mutex>
#include <optional>
#include <string>

#include "vlcommon/libhelper.h"
#include "vlcommon/records.h"
#include "vlfeatx/vlfeatx.h"
#include "vlidentx/vlidentx.h"
#include "vlinterfaces/fpengine.h"
#include "vlmatchx/vlmatchx.h"

namespace ToolkitDefs {

// The value the libraries' set-level call gets by default: the single-precision value
// nearest below 0.001 percent (1 in 100,000).
constexpr double kDefaultFaRatePercent = 0.0009999999747378752;

// One library bound at first use; entries by name, each looked up once.
class CToolkitLibrary {
 public:
  CToolkitLibrary(const char* fileName);
  // The entry; raises LibHelper::DelayLoadError.
  void* Proc(const char* name, std::atomic<void*>& cache);

 private:
  std::string m_fileName;
  std::optional<LibHelper::CDelayLoadedLibrary> m_library;  // made at first use
  std::atomic<bool> m_pinned{false};
  std::mutex m_lock;
};

CToolkitLibrary& FeatLibrary();
CToolkitLibrary& MatchLibrary();
CToolkitLibrary& IdentLibrary();

#define VL_TOOLKIT_ENTRY(lib, fn)                                                \
  template <class... A>                                                          \
  inline auto fn(A... args) {                                                    \
    static std::atomic<void*> cache{nullptr};                                    \
    using F = decltype(&::fn);                                                   \
    return reinterpret_cast<F>(lib().Proc(#fn, cache))(args...);                 \
  }

namespace Feat {
VL_TOOLKIT_ENTRY(FeatLibrary, FX_init)
VL_TOOLKIT_ENTRY(FeatLibrary, FX_terminate)
VL_TOOLKIT_ENTRY(FeatLibrary, FX_createContext)
VL_TOOLKIT_ENTRY(FeatLibrary, FX_closeContext)
VL_TOOLKIT_ENTRY(FeatLibrary, FX_getFeaturesLen)
VL_TOOLKIT_ENTRY(FeatLibrary, FX_extractFeatures)
}  // namespace Feat

namespace Match {
VL_TOOLKIT_ENTRY(MatchLibrary, MC_init)
VL_TOOLKIT_ENTRY(MatchLibrary, MC_terminate)
VL_TOOLKIT_ENTRY(MatchLibrary, MC_createContext)
VL_TOOLKIT_ENTRY(MatchLibrary, MC_closeContext)
VL_TOOLKIT_ENTRY(MatchLibrary, MC_setSecurityLevel)
VL_TOOLKIT_ENTRY(MatchLibrary, MC_getSecurityLevel)
VL_TOOLKIT_ENTRY(MatchLibrary, MC_getSettings)
VL_TOOLKIT_ENTRY(MatchLibrary, MC_getFeaturesLen)
VL_TOOLKIT_ENTRY(MatchLibrary, MC_generateRegFeatures)
VL_TOOLKIT_ENTRY(MatchLibrary, MC_identifyFeatures)
VL_TOOLKIT_ENTRY(MatchLibrary, MC_verifyFeaturesEx)
}  // namespace Match

namespace Ident {
VL_TOOLKIT_ENTRY(IdentLibrary, VLIDCreateIdentificationSet)
VL_TOOLKIT_ENTRY(IdentLibrary, VLIDDestroyIdentificationSet)
VL_TOOLKIT_ENTRY(IdentLibrary, VLIDAddTemplate)
VL_TOOLKIT_ENTRY(IdentLibrary, VLIDIsFingerInIdentificationSet)
VL_TOOLKIT_ENTRY(IdentLibrary, VLIDRemoveTemplate)
VL_TOOLKIT_ENTRY(IdentLibrary, VLIDClearIdentificationSet)
VL_TOOLKIT_ENTRY(IdentLibrary, VLIDGetIdentificationSetSize)
VL_TOOLKIT_ENTRY(IdentLibrary, VLIDCreateContext)
VL_TOOLKIT_ENTRY(IdentLibrary, VLIDDestroyContext)
VL_TOOLKIT_ENTRY(IdentLibrary, VLIDSetParameter)
VL_TOOLKIT_ENTRY(IdentLibrary, VLIDBeginIdentification)
VL_TOOLKIT_ENTRY(IdentLibrary, VLIDGetNextCandidate)
VL_TOOLKIT_ENTRY(IdentLibrary, VLIDBeginFindingDuplicates)
VL_TOOLKIT_ENTRY(IdentLibrary, VLIDGetNextDuplicate)
VL_TOOLKIT_ENTRY(IdentLibrary, VLIDEndIdentificationOrFindingDuplicates)
}  // namespace Ident

#undef VL_TOOLKIT_ENTRY

// Traces "FT_RETCODE = 0x%08X, HRESULT = 0x%08X".
HRESULT HRESULT_FROM_RETCODE(FT_RETCODE code);

// The libraries' calls one holder is made over.
struct FeatCalls {
  using Context = FX_CONTEXT;
  static FT_RETCODE Init() { return Feat::FX_init(); }
  static FT_RETCODE Terminate() { return Feat::FX_terminate(); }
  static FT_RETCODE Create(Context* c) { return Feat::FX_createContext(c); }
  static FT_RETCODE Close(Context c) { return Feat::FX_closeContext(c); }
  static constexpr bool kHasLevel = false;
};
struct MatchCalls {
  using Context = MC_CONTEXT;
  static FT_RETCODE Init() { return Match::MC_init(); }
  static FT_RETCODE Terminate() { return Match::MC_terminate(); }
  static FT_RETCODE Create(Context* c) { return Match::MC_createContext(c); }
  static FT_RETCODE Close(Context c) { return Match::MC_closeContext(c); }
  static constexpr bool kHasLevel = true;
};

// One library context: Init (library initialised and a context made; S_FALSE with an
// empty handle when the library answered the creation with a warning), Term, and the
// default level for the matching library.
template <class Calls>
class CVLToolkitContext {
 public:
  using Context = typename Calls::Context;
  CVLToolkitContext() = default;
  ~CVLToolkitContext() { Term(); }
  CVLToolkitContext(const CVLToolkitContext&) = delete;
  CVLToolkitContext& operator=(const CVLToolkitContext&) = delete;

  HRESULT Init();
  void Term();
  HRESULT SetSecurityLevel();
  Context Handle() const { return m_handle; }
  bool Empty() const { return m_handle == nullptr; }

 private:
  Context m_handle = nullptr;
};

using CVLFeatContext = CVLToolkitContext<FeatCalls>;
using CVLMatchContext = CVLToolkitContext<MatchCalls>;

// Trace dumps (level 10); a null argument writes nothing.
void DumpBioSample(const VL_BIO_SAMPLE* sample);
void DumpCandidate(const VL_BIO_CANDIDATE* candidate);

// AllowIncomplete as the any-purpose extraction reads it.
bool ReadAllowIncomplete();

// Fills every field of a produced sample; data is CoTaskMem memory handed over.
void FillOutputSample(VL_BIO_SAMPLE* out, int32_t sampleType, DWORD size, BYTE* coTaskMemData);

}  // namespace ToolkitDefs

/*
 * Binds the sixteen WinBio functions of one shared library into a single process-wide table, and
 * forwards each vlwbf wrapper through it. The path is read once, on the first call through Api():
 * it is the one given to SetWinBioLibrary if any, else the default in the module folder. The table
 * and the HRESULT from Bind are then kept for the rest of the process, so a later SetWinBioLibrary
 * changes nothing. When binding failed, every wrapper returns that stored failure without calling
 * anything. ProbeWinBioLibrary binds a separate throwaway table, which is how CDeviceWBFDLLWrapper
 * decides presence without touching the shared one.
 */
#include "winbioapi.h"

#include <mutex>
#include <new>

#include "vlcommon/trace.h"
#include "vlplatform/error.h"
#include "vlplatform/module.h"
#include "vlplatform/paths.h"

namespace vlwbf {
namespace {

// X-macro holding the one list of bound names; it is expanded once for the table's fields and once
// for binding them, so a name added here gets both.
#define VL_WINBIO_FUNCTIONS(X)                                                                               \
  X(WinBioEnumBiometricUnits) X(WinBioEnumDatabases) X(WinBioOpenSession) X(WinBioCloseSession)             \
  X(WinBioCaptureSampleWithCallback) X(WinBioCancel) X(WinBioIdentify) X(WinBioEnrollBegin)                 \
  X(WinBioEnrollCapture) X(WinBioEnrollCommit) X(WinBioEnrollDiscard) X(WinBioDeleteTemplate)               \
  X(WinBioLockUnit) X(WinBioUnlockUnit) X(WinBioControlUnit) X(WinBioFree)

struct Table {
// Each field has the exact pointer type of the declared WinBio function, so the cast in Bind and
// every call in VL_CALL are checked against the header's signature.
#define VL_MEMBER(fn) decltype(&::fn) fn = nullptr;
  VL_WINBIO_FUNCTIONS(VL_MEMBER)
#undef VL_MEMBER
  HRESULT status = HRESULT_FROM_WIN32(ERROR_MOD_NOT_FOUND);
  vl::Module module;
};

HRESULT Bind(const std::string& path, Table& t) {
  // Only a path starting with '/' is tried; an empty or relative path fails as a missing module
  // before any load.
  if (path.empty() || path[0] != '/') return HRESULT_FROM_WIN32(ERROR_MOD_NOT_FOUND);
  // Resident: the library stays bound for the life of the process, and what it set up
  // (libfprint, GLib) must not be unloaded under its own allocations.
  if (FAILED(vl::LoadModule(path, t.module, vl::kModuleResident))) return HRESULT_FROM_WIN32(ERROR_MOD_NOT_FOUND);
// Looks one function up by its exported name; the first missing one ends Bind with
// ERROR_PROC_NOT_FOUND, and the fields after it stay null.
#define VL_BIND(fn)                                                      \
  t.fn = reinterpret_cast<decltype(t.fn)>(t.module.Proc(#fn));           \
  if (!t.fn) return HRESULT_FROM_WIN32(ERROR_PROC_NOT_FOUND);
  VL_WINBIO_FUNCTIONS(VL_BIND)
#undef VL_BIND
  return S_OK;
}

std::mutex g_lock;
std::string g_path;
bool g_pathSet = false;

Table& Api() {
  // Bound for the life of the process: made in static storage and never destroyed, so
  // nothing is left on the heap when a module that links this is unloaded.
  alignas(Table) static unsigned char storage[sizeof(Table)];
  // A function-local static is initialised once, on the first call, and concurrent first callers
  // wait for it; a failed binding is stored in status and never retried.
  static Table* table = [] {
    auto* t = new (storage) Table();
    std::string path;
    {
      std::lock_guard<std::mutex> g(g_lock);
      // The path is copied under g_lock; a SetWinBioLibrary made after this point is never seen by
      // the binding.
      path = g_pathSet ? g_path : DefaultWinBioLibrary();
    }
    VL_TRACE_SCOPE("vlwbf::Api");
    t->status = Bind(path, *t);
    _vlScope.Trace(0, "binding %s: 0x%X", path.c_str(), unsigned(t->status));
    return t;
  }();
  return *table;
}

}  // namespace

std::string DefaultWinBioLibrary() { return vl::paths::ModuleDir() + "/libvlwinbio.so"; }

void SetWinBioLibrary(const std::string& path) {
  std::lock_guard<std::mutex> g(g_lock);
  g_path = path;
  g_pathSet = true;
}

HRESULT ProbeWinBioLibrary(const std::string& path) {
  // Probing uses a local table, so it never changes which library the wrappers call.
  Table t;
  return Bind(path, t);
}

// Expands to the whole body of each wrapper: bind on first use, return the stored binding failure,
// else forward the arguments and return the library's result.
#define VL_CALL(fn, ...)           \
  Table& t = Api();                \
  if (FAILED(t.status)) return t.status; \
  return t.fn(__VA_ARGS__);

HRESULT EnumBiometricUnits(WINBIO_BIOMETRIC_TYPE f, WINBIO_UNIT_SCHEMA** u, size_t* c) {
  VL_CALL(WinBioEnumBiometricUnits, f, u, c)
}
HRESULT EnumDatabases(WINBIO_BIOMETRIC_TYPE f, WINBIO_STORAGE_SCHEMA** d, size_t* c) {
  VL_CALL(WinBioEnumDatabases, f, d, c)
}
HRESULT OpenSession(WINBIO_BIOMETRIC_TYPE f, WINBIO_POOL_TYPE p, WINBIO_SESSION_FLAGS fl, WINBIO_UNIT_ID* u, size_t c,
                    GUID* d, WINBIO_SESSION_HANDLE* h) {
  VL_CALL(WinBioOpenSession, f, p, fl, u, c, d, h)
}
HRESULT CloseSession(WINBIO_SESSION_HANDLE h) { VL_CALL(WinBioCloseSession, h) }
HRESULT CaptureSampleWithCallback(WINBIO_SESSION_HANDLE h, WINBIO_BIR_PURPOSE p, WINBIO_BIR_DATA_FLAGS f,
                                  PWINBIO_CAPTURE_CALLBACK cb, void* ctx) {
  VL_CALL(WinBioCaptureSampleWithCallback, h, p, f, cb, ctx)
}
HRESULT Cancel(WINBIO_SESSION_HANDLE h) { VL_CALL(WinBioCancel, h) }
HRESULT Identify(WINBIO_SESSION_HANDLE h, WINBIO_UNIT_ID* u, WINBIO_IDENTITY* i, WINBIO_BIOMETRIC_SUBTYPE* s,
                 WINBIO_REJECT_DETAIL* r) {
  VL_CALL(WinBioIdentify, h, u, i, s, r)
}
HRESULT EnrollBegin(WINBIO_SESSION_HANDLE h, WINBIO_BIOMETRIC_SUBTYPE s, WINBIO_UNIT_ID u) {
  VL_CALL(WinBioEnrollBegin, h, s, u)
}
HRESULT EnrollCapture(WINBIO_SESSION_HANDLE h, WINBIO_REJECT_DETAIL* r) { VL_CALL(WinBioEnrollCapture, h, r) }
HRESULT EnrollCommit(WINBIO_SESSION_HANDLE h, WINBIO_IDENTITY* i, BOOLEAN* n) { VL_CALL(WinBioEnrollCommit, h, i, n) }
HRESULT EnrollDiscard(WINBIO_SESSION_HANDLE h) { VL_CALL(WinBioEnrollDiscard, h) }
HRESULT DeleteTemplate(WINBIO_SESSION_HANDLE h, WINBIO_UNIT_ID u, WINBIO_IDENTITY* i, WINBIO_BIOMETRIC_SUBTYPE s) {
  VL_CALL(WinBioDeleteTemplate, h, u, i, s)
}
HRESULT LockUnit(WINBIO_SESSION_HANDLE h, WINBIO_UNIT_ID u) { VL_CALL(WinBioLockUnit, h, u) }
HRESULT UnlockUnit(WINBIO_SESSION_HANDLE h, WINBIO_UNIT_ID u) { VL_CALL(WinBioUnlockUnit, h, u) }
HRESULT ControlUnit(WINBIO_SESSION_HANDLE h, WINBIO_UNIT_ID u, WINBIO_COMPONENT c, ULONG code, UCHAR* s, size_t ss,
                    UCHAR* r, size_t rs, size_t* got, ULONG* st) {
  VL_CALL(WinBioControlUnit, h, u, c, code, s, ss, r, rs, got, st)
}
HRESULT Free(void* p) { VL_CALL(WinBioFree, p) }
#undef VL_CALL

}  // namespace vlwbf

CDeviceWBFDLLWrapper::CDeviceWBFDLLWrapper(const std::string& library) {
  VL_TRACE_SCOPE("CDeviceWBFDLLWrapper::CDeviceWBFDLLWrapper");
  // Presence is decided from the library passed here, while the wrapped calls go through the
  // process-wide binding, which uses SetWinBioLibrary's path or the default.
  if (SUCCEEDED(vlwbf::ProbeWinBioLibrary(library))) {
    GetFileVersionString(library);
    m_bPresent = 1;
  } else {
    _vlScope.Trace(0, "no biometric library at %s", library.c_str());
  }
}

HRESULT CDeviceWBFDLLWrapper::Load() {
  std::lock_guard<std::recursive_mutex> g(m_lock);
  if (!m_bPresent) return E_FAIL;
  // A second Load returns S_FALSE and changes nothing; Load binds nothing itself, since the first
  // WinBio call does that.
  if (!m_bNotLoaded) return S_FALSE;
  m_bNotLoaded = 0;
  m_bLoaded = 1;
  return S_OK;
}

BOOL CDeviceWBFDLLWrapper::IsLoaded() {
  std::lock_guard<std::recursive_mutex> g(m_lock);
  // Unload never resets m_bNotLoaded, so once Load has run on a present library this stays true.
  return m_bPresent && !m_bNotLoaded;
}

/*
 * Binds the native driver's two shared libraries by absolute path and forwards each driver call
 * through a function pointer that is checked for null first. Load resolves the ten control symbols
 * and the optional data symbol. Any failure unloads again, so no half-bound state remains. Every
 * forwarding call holds the recursive lock for its whole duration, except the two close calls.
 * Those run through Closing outside the lock, and a counter makes UnloadLocked wait for them
 * before the libraries are freed.
 */
#include "fdwrapper.h"

#include <algorithm>
#include <type_traits>

#include "vlcommon/sysutil.h"
#include "vlcommon/trace.h"
#include "vlinterfaces/devicecontract.h"
#include "vlplatform/error.h"
#include "vlplatform/paths.h"
#include "vlplatform/text.h"

// A function-local static: the language builds it on the first call with thread-safe
// initialisation and destroys it at exit, when the destructor unloads the libraries.
CDeviceFDDLLWrapper& FDDriver() {
  static CDeviceFDDLLWrapper binding;
  return binding;
}

CDeviceFDDLLWrapper::~CDeviceFDDLLWrapper() { Unload(); }

namespace {

// The library from the configured folder, else from the program's folder.
bool LoadByPath(VLTraceNS::CTraceScope& scope, const char16_t* fileName, vl::Module& module, std::string& loaded) {
  std::string exeDir = vl::paths::ExecutablePath();
  // Keeps the text up to and including the last '/'. With no '/', rfind gives npos, npos + 1 wraps
  // to 0 and the folder is empty, so the second candidate becomes the bare file name, which the
  // test below skips.
  exeDir = exeDir.substr(0, exeDir.rfind('/') + 1);
  const std::string candidates[] = {vl::U8(MakeSystemPath(fileName)), exeDir + vl::U8(fileName)};
  for (const std::string& path : candidates) {
    // Empty or relative candidates are never loaded, so the loader's search path plays no part.
    if (path.empty() || path[0] != '/') continue;
    // The first candidate that loads wins; its path is kept for ControlPath or DataPath.
    if (SUCCEEDED(vl::LoadModule(path, module))) {
      loaded = path;
      scope.Trace(0, "loaded %s", path.c_str());
      return true;
    }
    scope.Trace(0, "cannot load %s", path.c_str());
  }
  return false;
}

}  // namespace

HRESULT CDeviceFDDLLWrapper::Load() {
  VL_TRACE_SCOPE("CDeviceFDDLLWrapper::Load");
  std::lock_guard<std::recursive_mutex> g(m_lock);
  // 1 is a success code, so callers test for it explicitly; nothing is reset in that case.
  if (IsLoaded()) return 1;
  HRESULT hr = vl::Guard([&]() -> HRESULT {
    // Starts from nothing: all pointers cleared and both modules released before binding afresh.
    UnloadLocked();
    if (!LoadByPath(_vlScope, VL_FD_CONTROL_LIBRARY, m_control, m_controlPath))
      return HRESULT_FROM_WIN32(ERROR_MOD_NOT_FOUND);
    // Casts the symbol to the member's own pointer type. A missing symbol throws out of the
    // guarded lambda with ERROR_PROC_NOT_FOUND, so the remaining binds are skipped.
    auto bind = [&](auto& pfn, const char* symbol) {
      pfn = reinterpret_cast<std::remove_reference_t<decltype(pfn)>>(m_control.Proc(symbol));
      if (!pfn) {
        _vlScope.Trace(0, "!!! cannot find %s", symbol);
        vl::ThrowHr(HRESULT_FROM_WIN32(ERROR_PROC_NOT_FOUND));
      }
    };
    bind(m_pfnOpenDeviceManager, "FD_OpenDeviceManager");
    bind(m_pfnCloseDeviceManager, "FD_CloseDeviceManager");
    bind(m_pfnEnumerateDevice, "FD_EnumerateDevice");
    bind(m_pfnGetDeviceInfo, "FD_GetDeviceInfo");
    bind(m_pfnGetDataFormat, "FD_GetDataFormat");
    bind(m_pfnOpenDevice, "FD_OpenDevice");
    bind(m_pfnCloseDevice, "FD_CloseDevice");
    bind(m_pfnGetParameter, "FD_GetParameter");
    bind(m_pfnSetParameter, "FD_SetParameter");
    bind(m_pfnTestDevice, "FD_TestDevice");
    if (!LoadByPath(_vlScope, VL_FD_DATA_LIBRARY, m_data, m_dataPath)) return HRESULT_FROM_WIN32(ERROR_MOD_NOT_FOUND);
    // Unlike the control entry points, a missing FD_GetData is only traced: Load still succeeds
    // and GetData answers FD_E_NOT_AVAILABLE.
    m_pfnGetData = reinterpret_cast<PFN_FD_GetData>(m_data.Proc("FD_GetData"));
    if (!m_pfnGetData) _vlScope.Trace(0, "no FD_GetData: images cannot be converted");
    return 0;
  });
  // Any nonzero result, thrown or returned, drops everything bound so far, so IsLoaded stays false
  // after a failed load.
  if (hr != 0) UnloadLocked();
  _vlScope.TraceResult("", hr);
  return hr;
}

// The caller holds m_lock. Pointers are cleared first so no new call enters the library; the wait
// then lets running close calls finish before the modules are released.
void CDeviceFDDLLWrapper::UnloadLocked() {
  m_pfnOpenDeviceManager = nullptr;
  m_pfnCloseDeviceManager = nullptr;
  m_pfnEnumerateDevice = nullptr;
  m_pfnGetDeviceInfo = nullptr;
  m_pfnGetDataFormat = nullptr;
  m_pfnOpenDevice = nullptr;
  m_pfnCloseDevice = nullptr;
  m_pfnGetParameter = nullptr;
  m_pfnSetParameter = nullptr;
  m_pfnTestDevice = nullptr;
  m_pfnGetData = nullptr;
  // No closing call may still run in the library.
  while (m_closing) m_closed.wait(m_lock);
  m_control.Reset();
  m_data.Reset();
  m_controlPath.clear();
  m_dataPath.clear();
}

void CDeviceFDDLLWrapper::Unload() {
  VL_TRACE_SCOPE("CDeviceFDDLLWrapper::Unload");
  std::lock_guard<std::recursive_mutex> g(m_lock);
  UnloadLocked();
}

// FD_GetData is not part of this test; IsDataLoaded reports it separately.
BOOL CDeviceFDDLLWrapper::IsLoaded() {
  std::lock_guard<std::recursive_mutex> g(m_lock);
  return m_pfnOpenDeviceManager && m_pfnCloseDeviceManager && m_pfnEnumerateDevice && m_pfnGetDeviceInfo &&
                 m_pfnGetDataFormat && m_pfnOpenDevice && m_pfnCloseDevice && m_pfnGetParameter &&
                 m_pfnSetParameter && m_pfnTestDevice
             ? TRUE
             : FALSE;
}

BOOL CDeviceFDDLLWrapper::IsDataLoaded() {
  std::lock_guard<std::recursive_mutex> g(m_lock);
  return m_pfnGetData ? TRUE : FALSE;
}

std::string CDeviceFDDLLWrapper::ControlPath() {
  std::lock_guard<std::recursive_mutex> g(m_lock);
  return m_controlPath;
}

std::string CDeviceFDDLLWrapper::DataPath() {
  std::lock_guard<std::recursive_mutex> g(m_lock);
  return m_dataPath;
}

// ---- calls ----

#define VL_FD_CALL(pfn, ...)                              \
  std::lock_guard<std::recursive_mutex> g(m_lock);        \
  if (!pfn) return FD_E_NOT_AVAILABLE;                    \
  return pfn(__VA_ARGS__)

// fn is the caller's copy of the pointer. The count is raised under the lock. The call then runs
// without the lock, so a driver callback that calls back into the binding cannot block on it.
// Afterwards the count is lowered and waiters are notified, so UnloadLocked's wait can end.
template <class Fn>
FD_RESULT CDeviceFDDLLWrapper::Closing(Fn fn, uint64_t handle) {
  {
    std::lock_guard<std::recursive_mutex> g(m_lock);
    if (!fn) return FD_E_NOT_AVAILABLE;
    ++m_closing;
  }
  FD_RESULT r = fn(handle);
  std::lock_guard<std::recursive_mutex> g(m_lock);
  --m_closing;
  m_closed.notify_all();
  return r;
}

FD_RESULT CDeviceFDDLLWrapper::OpenDeviceManager(FD_DEVICE_MANAGER_CALLBACK callback, void* context,
                                                 uint64_t* manager) {
  // Like the other forwarding calls built from VL_FD_CALL, this runs the driver with m_lock held,
  // so it never overlaps Load or Unload.
  VL_FD_CALL(m_pfnOpenDeviceManager, callback, context, manager);
}
// The pointer is read under the lock, and Closing makes the call itself without the lock.
FD_RESULT CDeviceFDDLLWrapper::CloseDeviceManager(uint64_t manager) {
  PFN_FD_CloseDeviceManager fn;
  {
    std::lock_guard<std::recursive_mutex> g(m_lock);
    fn = m_pfnCloseDeviceManager;
  }
  return Closing(fn, manager);
}
FD_RESULT CDeviceFDDLLWrapper::EnumerateDevice(uint64_t manager, uint32_t kind, uint64_t* ids, uint32_t* capacity,
                                               uint32_t* count) {
  VL_FD_CALL(m_pfnEnumerateDevice, manager, kind, ids, capacity, count);
}
FD_RESULT CDeviceFDDLLWrapper::GetDeviceInfo(uint64_t deviceId, void* info) {
  std::lock_guard<std::recursive_mutex> g(m_lock);
  if (!m_pfnGetDeviceInfo) return FD_E_NOT_AVAILABLE;
  FD_RESULT r = m_pfnGetDeviceInfo(deviceId, info);
  // Only on FD_OK with a non-null record: the record is treated as VL_DEVICE_INFO and its GUID
  // text is braced in place.
  if (r == FD_OK && info) {
    auto* rec = static_cast<VL_DEVICE_INFO*>(info);
    VlBraceGuidText(rec->szDevUID, std::size(rec->szDevUID));
  }
  return r;
}
FD_RESULT CDeviceFDDLLWrapper::GetDataFormat(uint64_t deviceId, void* buffer, uint32_t bufferSize, uint32_t* size) {
  VL_FD_CALL(m_pfnGetDataFormat, deviceId, buffer, bufferSize, size);
}
FD_RESULT CDeviceFDDLLWrapper::OpenDevice(uint64_t deviceId, FD_DEVICE_CALLBACK callback, void* context,
                                          uint64_t* device) {
  VL_FD_CALL(m_pfnOpenDevice, deviceId, callback, context, device);
}
FD_RESULT CDeviceFDDLLWrapper::CloseDevice(uint64_t device) {
  PFN_FD_CloseDevice fn;
  {
    std::lock_guard<std::recursive_mutex> g(m_lock);
    fn = m_pfnCloseDevice;
  }
  return Closing(fn, device);
}
FD_RESULT CDeviceFDDLLWrapper::GetParameter(uint64_t device, void* record) {
  VL_FD_CALL(m_pfnGetParameter, device, record);
}
FD_RESULT CDeviceFDDLLWrapper::SetParameter(uint64_t device, void* record) {
  VL_FD_CALL(m_pfnSetParameter, device, record);
}
FD_RESULT CDeviceFDDLLWrapper::TestDevice(uint64_t device, uint32_t testId) {
  VL_FD_CALL(m_pfnTestDevice, device, testId);
}
FD_RESULT CDeviceFDDLLWrapper::GetData(void* out, const void* in, uint32_t flags) {
  VL_FD_CALL(m_pfnGetData, out, in, flags);
}

void VlBraceGuidText(char16_t* field, size_t chars) {
  // There must be room for 39 characters: a brace, 36 characters, a brace and the terminator.
  if (!field || chars < 39) return;
  size_t n = 0;
  while (n < chars && field[n]) ++n;
  // Text of any other length, or already carrying '{' at the start or '}' at position 35, is left
  // alone.
  if (n != 36 || field[0] == u'{' || field[35] == u'}') return;
  // For example, the 36 characters at 0..35 move to 1..36; then '{' goes to 0, '}' to 37 and the
  // terminator to 38.
  std::move_backward(field, field + 36, field + 37);
  field[0] = u'{';
  field[37] = u'}';
  field[38] = 0;
}

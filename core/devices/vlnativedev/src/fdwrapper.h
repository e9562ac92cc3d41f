// The binding of the native reader driver (vlnativedrv/fd.h): the control library
// libvlDevCtlx64.so with its ten required entry points and the data library
// libvlDevDatx64.so with the optional FD_GetData. One binding per module (FDDriver()).
//
// Both libraries are loaded only by absolute path: first from the configured library
// folder (MakeSystemPath), then from the folder of the running program; never through
// the loader's search path.
//
// One recursive lock serialises Load, Unload, the IsLoaded tests and every call into the
// driver; it is the innermost lock of the controller. The two closing calls are the
// exception: the driver waits in them for a running callback of its own, which may call
// into the driver again, so they are made outside the lock (Unload waits for them).
// An entry point that is not bound is not called: the call answers FD_E_NOT_AVAILABLE.
#pragma once
#include <condition_variable>
#include <mutex>
#include <string>

#include "vlnativedrv/fd.h"
#include "vlplatform/module.h"
#include "vlplatform/types.h"

inline constexpr char16_t VL_FD_CONTROL_LIBRARY[] = u"libvlDevCtlx64.so";
inline constexpr char16_t VL_FD_DATA_LIBRARY[] = u"libvlDevDatx64.so";

class CDeviceFDDLLWrapper {
 public:
  CDeviceFDDLLWrapper() = default;
  ~CDeviceFDDLLWrapper();
  CDeviceFDDLLWrapper(const CDeviceFDDLLWrapper&) = delete;
  CDeviceFDDLLWrapper& operator=(const CDeviceFDDLLWrapper&) = delete;

  // 0; 1 when already loaded (nothing changes); HRESULT_FROM_WIN32 of ERROR_MOD_NOT_FOUND
  // (a library missing) or ERROR_PROC_NOT_FOUND (a control entry point missing), with
  // nothing left loaded. A data library without FD_GetData is accepted.
  HRESULT Load();
  // Clears the entry points, frees the control library, then the data library.
  void Unload();
  // All ten control entry points bound.
  BOOL IsLoaded();
  // FD_GetData bound.
  BOOL IsDataLoaded();
  // The absolute paths the libraries came from (empty when not loaded).
  std::string ControlPath();
  std::string DataPath();

  FD_RESULT OpenDeviceManager(FD_DEVICE_MANAGER_CALLBACK callback, void* context, uint64_t* manager);
  FD_RESULT CloseDeviceManager(uint64_t manager);
  FD_RESULT EnumerateDevice(uint64_t manager, uint32_t kind, uint64_t* ids, uint32_t* capacity, uint32_t* count);
  // A 36-character reader GUID text without braces is given its braces.
  FD_RESULT GetDeviceInfo(uint64_t deviceId, void* info);
  FD_RESULT GetDataFormat(uint64_t deviceId, void* buffer, uint32_t bufferSize, uint32_t* size);
  FD_RESULT OpenDevice(uint64_t deviceId, FD_DEVICE_CALLBACK callback, void* context, uint64_t* device);
  FD_RESULT CloseDevice(uint64_t device);
  FD_RESULT GetParameter(uint64_t device, void* record);
  FD_RESULT SetParameter(uint64_t device, void* record);
  FD_RESULT TestDevice(uint64_t device, uint32_t testId);
  FD_RESULT GetData(void* out, const void* in, uint32_t flags);

  std::recursive_mutex& Lock() { return m_lock; }

 private:
  void UnloadLocked();
  // A closing call outside the lock, counted so that Unload waits for it.
  template <class Fn>
  FD_RESULT Closing(Fn fn, uint64_t handle);

  std::recursive_mutex m_lock;
  std::condition_variable_any m_closed;
  unsigned m_closing = 0;
  vl::Module m_control;
  vl::Module m_data;
  std::string m_controlPath, m_dataPath;
  // In binding order.
  PFN_FD_OpenDeviceManager m_pfnOpenDeviceManager = nullptr;
  PFN_FD_CloseDeviceManager m_pfnCloseDeviceManager = nullptr;
  PFN_FD_EnumerateDevice m_pfnEnumerateDevice = nullptr;
  PFN_FD_GetDeviceInfo m_pfnGetDeviceInfo = nullptr;
  PFN_FD_GetDataFormat m_pfnGetDataFormat = nullptr;
  PFN_FD_OpenDevice m_pfnOpenDevice = nullptr;
  PFN_FD_CloseDevice m_pfnCloseDevice = nullptr;
  PFN_FD_GetParameter m_pfnGetParameter = nullptr;
  PFN_FD_SetParameter m_pfnSetParameter = nullptr;
  PFN_FD_TestDevice m_pfnTestDevice = nullptr;
  PFN_FD_GetData m_pfnGetData = nullptr;
};

// The module's binding.
CDeviceFDDLLWrapper& FDDriver();

// The braced form of a 36-character GUID text without braces, in place within a field
// of chars characters; any other text is left as it is.
void VlBraceGuidText(char16_t* field, size_t chars);

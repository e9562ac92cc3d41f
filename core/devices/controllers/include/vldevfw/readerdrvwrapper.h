// The binding of a reader driver library (vlreaderdrv.h): Load checks its interface
// version (1.9 or later), binds the nineteen entry points and initialises it; one traced
// call per entry point the controllers use, answering VLREADERDRV_E_NOT_AVAILABLE
// without calling while the library is not bound.
//
// The library is loaded only by absolute path: first from the configured library folder
// (MakeSystemPath), then from the folder of the running program; never through the
// loader's search path, so no folder on LD_LIBRARY_PATH or the current folder can supply
// the code.
//
// Load and Unload take the wrapper lock; the call methods take none: callers keep a
// reader's calls in order, and must not call while another thread unloads.
#pragma once
#include <string>

#include "vldevfw/drvwrapper.h"
#include "vlreaderdrv/vlreaderdrv.h"

inline constexpr char16_t VL_READERDRV_5000_LIBRARY[] = u"libvlreaderdrv5000.so";
inline constexpr char16_t VL_READERDRV_7K_LIBRARY[] = u"libvlreaderdrv7k.so";

// Required interface version.
constexpr uint32_t VL_READERDRV_API_MAJOR = 1;
constexpr uint32_t VL_READERDRV_API_MINOR = 9;

// A driver text field, read within its size whether or not it is terminated.
template <size_t N>
std::string VlreaderdrvText(const char (&field)[N]) {
  size_t n = 0;
  while (n < N && field[n]) ++n;
  return std::string(field, n);
}

class CDeviceVlreaderdrvDLLWrapper : public C3rdPartyDeviceDLLWrapper {
 public:
  explicit CDeviceVlreaderdrvDLLWrapper(const char16_t* fileName = VL_READERDRV_5000_LIBRARY);
  ~CDeviceVlreaderdrvDLLWrapper() override;

  // S_OK; 0x8007007E (no library, or an interface below 1.9); 0x8007007F (an entry point
  // missing, or vlreaderdrv_version failing); E_FAIL (vlreaderdrv_init failing). After a
  // failure past the load the module stays loaded, unbound, until Unload or Load.
  HRESULT Load() override;
  // vlreaderdrv_exit once when loaded, then the module goes. S_OK.
  HRESULT Unload() override;
  BOOL IsLoaded() override;

  const std::u16string& FileName() const { return m_fileName; }
  // The absolute path the module was loaded from (empty when none).
  std::string LoadedPath();

  VLREADERDRV_RESULT QueryDevices(uint32_t* count, VLREADERDRV_DEV_INFO* infos);
  VLREADERDRV_RESULT Open(const char* name, VLREADERDRV_HANDLE* handle);
  VLREADERDRV_RESULT Close(VLREADERDRV_HANDLE handle);
  VLREADERDRV_RESULT GetStatus(VLREADERDRV_HANDLE handle, VLREADERDRV_DEV_STATUS* status);
  VLREADERDRV_RESULT Capture(VLREADERDRV_HANDLE handle, const VLREADERDRV_CAPTURE_PARAM* param, uint32_t timeoutMs,
                             VLREADERDRV_CAPTURE_RESULT* result, uint32_t* imageSize, uint8_t* image);
  VLREADERDRV_RESULT Cancel(VLREADERDRV_HANDLE handle);
  VLREADERDRV_RESULT StartStream(VLREADERDRV_HANDLE handle);
  VLREADERDRV_RESULT StopStream(VLREADERDRV_HANDLE handle);
  VLREADERDRV_RESULT GetStreamImage(VLREADERDRV_HANDLE handle, const VLREADERDRV_CAPTURE_PARAM* param,
                                    VLREADERDRV_CAPTURE_RESULT* result, uint32_t* imageSize, uint8_t* image);
  VLREADERDRV_RESULT LedConfig(VLREADERDRV_HANDLE handle, uint32_t ledId, uint32_t mode);
  VLREADERDRV_RESULT LedCtrl(VLREADERDRV_HANDLE handle, uint32_t ledId, uint32_t mode);
  VLREADERDRV_RESULT SetParameter(VLREADERDRV_HANDLE handle, uint32_t id, uint32_t size, void* buffer);
  VLREADERDRV_RESULT GetParameter(VLREADERDRV_HANDLE handle, uint32_t id, uint32_t size, void* buffer);

 private:
  HRESULT LoadLocked();
  void ClearEntryPoints();

  std::u16string m_fileName;
  std::string m_loadedPath;
  // In binding order.
  PFN_vlreaderdrv_version m_pfnVersion = nullptr;
  PFN_vlreaderdrv_init m_pfnInit = nullptr;
  PFN_vlreaderdrv_exit m_pfnExit = nullptr;
  PFN_vlreaderdrv_query_devices m_pfnQueryDevices = nullptr;
  PFN_vlreaderdrv_open m_pfnOpen = nullptr;
  PFN_vlreaderdrv_close m_pfnClose = nullptr;
  PFN_vlreaderdrv_get_device_status m_pfnGetDeviceStatus = nullptr;
  PFN_vlreaderdrv_get_device_capabilities m_pfnGetDeviceCapabilities = nullptr;
  PFN_vlreaderdrv_capture m_pfnCapture = nullptr;
  PFN_vlreaderdrv_cancel m_pfnCancel = nullptr;
  PFN_vlreaderdrv_start_stream m_pfnStartStream = nullptr;
  PFN_vlreaderdrv_stop_stream m_pfnStopStream = nullptr;
  PFN_vlreaderdrv_get_stream_image m_pfnGetStreamImage = nullptr;
  PFN_vlreaderdrv_reset m_pfnReset = nullptr;
  PFN_vlreaderdrv_calibrate m_pfnCalibrate = nullptr;
  PFN_vlreaderdrv_led_config m_pfnLedConfig = nullptr;
  PFN_vlreaderdrv_led_ctrl m_pfnLedCtrl = nullptr;
  PFN_vlreaderdrv_set_parameter m_pfnSetParameter = nullptr;
  PFN_vlreaderdrv_get_parameter m_pfnGetParameter = nullptr;
};

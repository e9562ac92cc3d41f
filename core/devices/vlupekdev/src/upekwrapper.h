// The binding of the TouchChip sensor library (libtfm.so): Load binds its 21 entry points
// and initialises it; one call per entry point the controller uses, answering
// PT_STATUS_NOT_INITIALIZED without calling while the library is not initialised.
//
// The library is loaded only by absolute path: first from the configured library folder
// (MakeSystemPath), then from the folder of the running program; never through the
// loader's search path.
//
// Load also reads the sensor authentication table (upekauth.h); a refused table is traced
// and left empty, so that sensors with a key identifier go unauthenticated.
//
// Load and Unload take the wrapper lock; the calls take none: callers keep a sensor's
// calls in order and must not call while another thread unloads.
#pragma once
#include <string>
#include <vector>

#include "upekauth.h"
#include "vldevfw/drvwrapper.h"
#include "vltfm/tfm.h"

inline constexpr char16_t VL_TFM_LIBRARY_NAME[] = u"libtfm.so";
inline constexpr char VL_TFM_ENUMERATION[] = "usb,timeout=1000";

class CDeviceUpekPtDLLWrapper : public C3rdPartyDeviceDLLWrapper {
 public:
  CDeviceUpekPtDLLWrapper();
  ~CDeviceUpekPtDLLWrapper() override;

  // S_OK; S_FALSE when already initialised; 0x8007007E (no library), 0x8007007F (an entry
  // point missing), E_FAIL (PTInitializeEx failing). After a failure nothing stays loaded.
  HRESULT Load() override;
  // PTTerminate when initialised, then the module goes. S_OK.
  HRESULT Unload() override;
  BOOL IsLoaded() override;
  // The absolute path the module was loaded from (empty when none).
  std::string LoadedPath();

  void Free(void* block);
  PT_STATUS Open(const char* dsn, PT_CONNECTION* connection);
  PT_STATUS Close(PT_CONNECTION connection);
  PT_STATUS EnumerateDevices(void** list);
  PT_STATUS Grab(PT_CONNECTION connection, uint8_t type, int32_t timeout, PT_DATA** grabbed);
  PT_STATUS SleepThenGrab(PT_CONNECTION connection, PT_IDLE_CALLBACK callback, void* context, uint8_t type,
                          PT_DATA** grabbed);
  PT_STATUS DetectFingerEx(PT_CONNECTION connection, int32_t timeout, uint32_t flags);
  PT_STATUS GlobalInfo(void** info);
  PT_STATUS Info(PT_CONNECTION connection, void** info);
  PT_STATUS ExtendedInfo(PT_CONNECTION connection, void** info);
  PT_STATUS Calibrate(PT_CONNECTION connection, uint32_t type);
  PT_STATUS SetGUICallbacks(PT_CONNECTION connection, PT_GUI_STATE_CALLBACK state, void* context);
  PT_STATUS AuthentifyAdv(PT_CONNECTION connection, PT_DATA* key, uint32_t keyBits);
  PT_STATUS AuthentifyEx(PT_CONNECTION connection, PT_DATA* key);
  PT_STATUS Authentify(PT_CONNECTION connection, uint32_t keyId, PT_DATA* key);
  PT_STATUS SecureChannel(PT_CONNECTION connection, uint32_t keyBits);
  PT_STATUS FormatInternalNVM(PT_CONNECTION connection);
  PT_STATUS FirmwareGetCfg(PT_CONNECTION connection, uint32_t id, void** cfg);

  // Authenticates the sensor whose PTInfo block is info (PT_INFO_SIZE bytes) by the table
  // entry of its key identifier and its firmware: 0 when it needs none (no entry) or passed.
  PT_STATUS AuthenticateSensor(PT_CONNECTION connection, const uint8_t* info, bool strong);
  size_t AuthEntries();

 private:
  HRESULT LoadLocked();
  void UnloadLocked();

  std::string m_loadedPath;
  std::vector<UpekAuthEntry> m_authTable;
  // In binding order.
  PFN_PTFree m_pfnFree = nullptr;
  PFN_PTInitializeEx m_pfnInitializeEx = nullptr;
  PFN_PTTerminate m_pfnTerminate = nullptr;
  PFN_PTOpen m_pfnOpen = nullptr;
  PFN_PTClose m_pfnClose = nullptr;
  PFN_PTEnumerateDevices m_pfnEnumerateDevices = nullptr;
  PFN_PTGrab m_pfnGrab = nullptr;
  PFN_PTSleepThenGrab m_pfnSleepThenGrab = nullptr;
  PFN_PTDetectFingerEx m_pfnDetectFingerEx = nullptr;
  PFN_PTGlobalInfo m_pfnGlobalInfo = nullptr;
  PFN_PTInfo m_pfnInfo = nullptr;
  PFN_PTExtendedInfo m_pfnExtendedInfo = nullptr;
  PFN_PTCalibrate m_pfnCalibrate = nullptr;
  PFN_PTSetGUICallbacks m_pfnSetGUICallbacks = nullptr;
  PFN_PTAuthentifyAdv m_pfnAuthentifyAdv = nullptr;
  PFN_PTAuthentifyEx m_pfnAuthentifyEx = nullptr;
  PFN_PTAuthentify m_pfnAuthentify = nullptr;
  PFN_PTSecureChannel m_pfnSecureChannel = nullptr;
  PFN_PTFormatInternalNVM m_pfnFormatInternalNVM = nullptr;
  PFN_PTFirmwareRequestReboot m_pfnFirmwareRequestReboot = nullptr;
  PFN_PTFirmwareGetCfg m_pfnFirmwareGetCfg = nullptr;
};

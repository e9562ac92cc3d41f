// The native reader controller (libvlnativedev.so): the manager CVLFPDeviceManager2 and
// its reader objects CVLFPDevice2 over the native driver binding (fdwrapper.h). Of the
// device-controller framework it uses only the hardware-vendor table.
//
// Threads and locks. The multiplexor calls the COM methods; the driver calls
// DeviceManagerCallback and each reader's DeviceEventCallback on its own thread. Lock
// order: the load lock (driver load and unload), then the manager lock, then a reader's
// lock, then the binding lock. Callbacks never call the driver under the manager lock:
// an arrival reads and opens the reader first and takes the manager lock only to change
// the map; a reader's lock is never held across FD_CloseDevice, and the manager lock
// never across FD_CloseDeviceManager (the driver waits in both for its running callback).
// The multiplexor's sink has a lock of its own, so a reader sends events holding only its
// own lock. While the driver is being unloaded, arrivals are refused.
//
// Driver data is checked before use: a manager record of a size below its identifier
// (the driver passes the record's size in the callback's 64-bit value), an image whose
// header claims more pixels than the data holds, a driver output size above the buffer,
// a GUID text that is no GUID: each is traced and dropped.
#pragma once
#include <map>
#include <mutex>
#include <vector>

#include "fdwrapper.h"
#include "vlcommon/commodule.h"
#include "vlcommon/datacallback.h"
#include "vlcommon/operevent.h"
#include "vlcommon/wtsnotify.h"
#include "vldevfw/devicemanager.h"
#include "vldevfw/hardwarevendors.h"
#include "vlinterfaces/devicecontract.h"
#include "vlplatform/comobj.h"
#include "vlplatform/comptr.h"

inline constexpr CLSID CLSID_VLFPDeviceManager2 = vl::GuidLiteral("3915ACB2-4EED-4422-AD57-D3E57C1780B7");

// Tunables (tests shorten them).
struct VLNativeLimits {
  // The wait between loading the driver and opening its device manager.
  static inline unsigned settleMs = 1000;
};

// Event code of a driver notification type.
ULONG VlNativeMapEventType(ULONG type);
// Quality code of a driver quality notification (27 to 33); 1 for any other.
ULONG VlNativeMapQuality(ULONG type);
// The value size of a driver parameter a client may use (below 0x80000000), 0 when the
// id is not one.
uint32_t VlNativeDriverParameterSize(uint32_t id);

class CVLFPDeviceManager2;

class CVLFPDevice2 : public vl::ComClass<CVLFPDevice2, IADDevice2, IFPDeviceControl3, IADDevicePowerControl> {
 public:
  static constexpr bool kAggregatable = false;

  // IADDevice2
  HRESULT GetInfo(VL_DEVICE_INFO* info) override;
  HRESULT GetInfoEx(VL_DEVICE_INFO_EX* info) override;
  HRESULT GetStatus(ULONG* status) override;
  HRESULT Test(ULONG testId) override;
  // IFPDeviceControl3
  HRESULT GetDataFormat(VL_DATA_FORMAT* format) override;
  HRESULT SetParameters(ULONG uOffset, ULONG uCount, ULONG* values) override;
  HRESULT GetParameters(ULONG uOffset, ULONG uCount, ULONG* values) override;
  HRESULT SetParameter(VL_DEVICE_PARAMETER* param) override;
  HRESULT GetParameter(VL_DEVICE_PARAMETER* param) override;
  // IADDevicePowerControl
  HRESULT WakeUp() override;
  HRESULT Suspend() override;
  HRESULT GetCapabilities(ULONG caps[2]) override;

  HRESULT FinalConstruct();
  void FinalRelease();

  // Called by the manager.
  HRESULT Init(CVLFPDeviceManager2* manager, uint64_t deviceId);
  HRESULT Connect(uint64_t deviceId);
  HRESULT Disconnect(BOOL removed);
  // The manager goes: no event is sent through it any more.
  void Orphan();

  static int32_t DeviceEventCallback(void* context, uint64_t unused, uint32_t type, const uint8_t* data,
                                     uint32_t size);
  HRESULT _handleDeviceEvent(ULONG type, const BYTE* data, ULONG size);

 private:
  bool IsOpen() const { return m_uDeviceId != 0 && !m_bRemoved; }
  void SetStreamingMode(BOOL on);
  HRESULT Send(VL_OPER_EVENT& header, ULONG code, const std::vector<VL_EVPARAM>& params);

  uint64_t m_uDeviceId = 0;
  BYTE m_bRemoved = 0;
  uint64_t m_hDevice = 0;
  VL_DEVICE_INFO m_DeviceInfo{};
  BYTE m_bStreaming = 0;
  BYTE m_bStreamActive = 0;
  uint64_t m_uSuspendedDeviceId = 0;
  CVLFPDeviceManager2* m_pManager = nullptr;
};

class CVLFPDeviceManager2
    : public vl::ComClass<CVLFPDeviceManager2, IADDeviceManager2, IADDeviceManagerControl, IADDeviceManagerPnP3,
                          IBISampleProcessor2>,
      public CVLWTSCallback {
 public:
  VL_REGISTER_DRVEN_COMPONENT(CLSID_VLFPDeviceManager2, u"{3915ACB2-4EED-4422-AD57-D3E57C1780B7}")
  using Reader = CVLFPDevice2;

  ~CVLFPDeviceManager2() override { Unregister(); }

  // IADDeviceManager2
  HRESULT Init(IUnknown* sink) override;
  HRESULT GetInfo(VL_DEVICE_MANAGER_INFO* info) override;
  HRESULT GetDeviceCount(ULONG session, ULONG* count) override;
  HRESULT EnumerateDevices(ULONG session, IUnknown** devices) override;
  HRESULT GetDevice(ULONG session, const GUID* devUID, IUnknown** device) override;
  // IADDeviceManagerControl
  HRESULT LoadDriver() override;
  HRESULT UnloadDriver() override;
  HRESULT IsDriverLoaded(BOOL* loaded) override;
  // IADDeviceManagerPnP3
  HRESULT DeviceAdded(LPCWSTR hardwareId, LPCWSTR instanceId) override;
  HRESULT DeviceRemoved(LPCWSTR hardwareId, LPCWSTR instanceId) override;
  HRESULT ToSleep() override;
  HRESULT WakeUp() override;
  HRESULT DeviceAddedEx(LPCWSTR hardwareId, LPCWSTR instanceId, LPCWSTR deviceString) override;
  HRESULT QueryChangeConfig() override;
  HRESULT ConfigChanged() override;
  // IBISampleProcessor2
  HRESULT ConvertImage(ULONG cbImage, const BYTE* image, ULONG* cbOut, BYTE** out) override;

  HRESULT WTSessionChange(ULONG session, ULONG message) override;

  HRESULT FinalConstruct();
  void FinalRelease();

  // The sink's OnEvent result; S_OK without a sink. Takes only the sink's lock.
  HRESULT NotifyMultiplexor(const VL_OPER_EVENT* header, ULONG count, const VL_EVPARAM* params);

  static int32_t DeviceManagerCallback(void* context, uint64_t recordSize, uint32_t eventType,
                                       const FD_MANAGER_EVENT* event);
  HRESULT handleDeviceManagerEvent(ULONG eventType, uint64_t recordSize, const FD_MANAGER_EVENT* event);

 private:
  using ReaderPtr = vl::ComPtr<vl::ComObject<CVLFPDevice2>>;

  HRESULT OnLoadDeviceDLLs();
  HRESULT OnUnloadDeviceDLLs();
  HRESULT LoadDevices();
  HRESULT UnloadDevices();
  HRESULT NotifyManagerEvent(ULONG code, const GUID& device, LONG session = -1);

  std::recursive_mutex m_loadLock;
  std::mutex m_muxLock;
  vl::ComPtr<IUnknown> m_pMux;
  uint64_t m_hDeviceManager = 0;
  std::map<GUID, ReaderPtr, VLGuidByteLess> m_mapDevices;
  BOOL m_bDriverWasLoaded = FALSE;
  bool m_bUnloading = false;
};

// The framework base of every framework controller's manager object: the multiplexor's
// event sink, the reader map and its console-session filter, loading and unloading the
// driver library through a driver wrapper with an event thread beside it, the
// plug-and-play bookkeeping of supported devices, console-session notifications, and the
// static routines that turn a captured image into the controller sample.
//
// A derived manager supplies GetVendorClsid, GetVendorId, m_pDriver and m_pEventThread
// in its constructor, and where it needs them overrides of the plug-and-play and sleep
// methods. The concrete class is vl::ComObject<Derived> (plain or aggregated).
//
// Driver life:
//   - LoadDriver with the library loaded and readers held answers 1 ("attempt to load
//     device DLLs twice - ignoring") instead of reloading under open driver handles;
//     without readers the wrapper reloads (after the event thread was stopped). After a
//     load every reader answering IADDeviceCapture is resumed.
//   - UnloadDriver first suspends every reader answering IADDeviceCapture, then stops the
//     event thread (SignalEvent, up to 500 ms). A thread that does not end in time is
//     kept with the library ("cannot stop event thread!!!!", E_FAIL): code that may
//     still run is never unloaded; a later UnloadDriver or the release tries again, and
//     the release waits for the thread.
//   - Load and unload run under the manager lock, which the event thread should not need
//     once its stop event is set: a thread blocked on the lock is not stopped in time.
//
// The manager lock (the object's critical section, re-entrant) guards the readers, the
// detected devices, the event thread and stop event, and the sink.
#pragma once
#include <list>
#include <map>
#include <memory>
#include <thread>

#include "vlcommon/cryptblob.h"
#include "vlcommon/datacallback.h"
#include "vlcommon/operevent.h"
#include "vlcommon/wtsnotify.h"
#include "vldevfw/drvwrapper.h"
#include "vldevfw/hardwarevendors.h"
#include "vlinterfaces/devicecontract.h"
#include "vlplatform/comobj.h"
#include "vlplatform/comptr.h"
#include "vlplatform/sync.h"

// Orders GUIDs by their 16 bytes, compared bytewise.
struct VLGuidByteLess {
  bool operator()(const GUID& a, const GUID& b) const;
};

// Console-session messages of WTSessionChange.
constexpr ULONG VL_WTS_CONSOLE_CONNECT = 1;
constexpr ULONG VL_WTS_CONSOLE_DISCONNECT = 2;
// Sample type of a controller sample (a raw image).
constexpr int32_t VL_SAMPLE_TYPE_RAW_IMAGE = 4;
// How long UnloadDriver waits for the event thread.
constexpr DWORD VL_EVENT_THREAD_STOP_MS = 500;

class CThirdPartyFPDeviceManager
    : public vl::ComClass<CThirdPartyFPDeviceManager, IADDeviceManager2, IADDeviceManagerControl,
                          IADDeviceManagerPnP4>,
      public CVLWTSCallback {
 public:
  // The event thread's procedure, called with the manager on the thread LoadDriver starts.
  using EventThreadProc = DWORD (*)(CThirdPartyFPDeviceManager* manager);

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

  // Plug and play
  HRESULT DeviceAdded(LPCWSTR hardwareId, LPCWSTR instanceId) override;
  HRESULT DeviceRemoved(LPCWSTR hardwareId, LPCWSTR instanceId) override;
  HRESULT ToSleep() override;
  HRESULT WakeUp() override;
  HRESULT DeviceAddedEx(LPCWSTR hardwareId, LPCWSTR instanceId, LPCWSTR description) override;
  HRESULT QueryChangeConfig() override;
  HRESULT ConfigChanged() override;
  // Records a supported device and loads the library at the first; S_FALSE, so that
  // every controller is offered the device.
  HRESULT DeviceAddedEx4(LPCWSTR hardwareId, LPCWSTR instanceId, LPCWSTR description,
                         const GUID* classGuid) override;
  HRESULT DeviceRemovedEx4(LPCWSTR hardwareId, LPCWSTR instanceId, const GUID* classGuid) override;

  // Class virtuals
  virtual IUnknown* GetControllingUnknown() { return GetUnknown(); }
  virtual HRESULT FinalConstruct();
  virtual void FinalRelease();
  virtual const CLSID& GetVendorClsid() = 0;
  virtual ULONG GetVendorId() = 0;
  // Sets the stop event when there is one.
  virtual void SignalEvent();
  // A driver event of a reader turned into multiplexor events.
  virtual HRESULT DeviceCallback(const GUID* devUID, const VL_DEVICE_MANAGER_EVENT* event);

  // Console connect (1) and disconnect (2) as events 101 and 102 of every reader.
  HRESULT WTSessionChange(ULONG session, ULONG message) override;

  // The sink's OnEvent result; S_OK without a sink.
  HRESULT NotifyMultiplexor(const VL_OPER_EVENT* header, ULONG count, const VL_EVPARAM* params);

  // Writes the 112-byte header of an image blob of exactly 112 + width x height bytes
  // from the reader's GetInfo and GetDataFormat (E_INVALIDARG, nothing written, for any
  // other size). The pixels are not touched.
  static HRESULT FillImageParams(IUnknown* reader, CRYPTOAPI_BLOB* image, ULONG width, ULONG height);
  // The controller sample of an image: a CVLFPSample of type 4, encoded into sample.
  static HRESULT ImageToSample(const CRYPTOAPI_BLOB* image, CHeapBlob* sample);
  // The encoded sample is a prefix followed by the image bytes as they are: writes the
  // prefix for an image of cbImage bytes into out (kSamplePrefixMax bytes at most) and
  // returns its length, 0 when the sample would not have a 32-bit size. A reader builds
  // its sample in one buffer with it.
  static constexpr size_t kSamplePrefixMax = 16;
  static size_t SamplePrefix(DWORD cbImage, BYTE* out);

  // Pairs a reader the driver reports (its device text) with the device recorded for it:
  // TRUE with the record taken off the detected list, or FALSE with defaults (the text
  // twice and the vendor's short name). Called under the manager lock.
  BOOL FindDeviceStrings(LPCWSTR text, CDeviceStrings* out);

  // The stop event while the driver is loaded (null otherwise); the event thread waits on it.
  vl::Event* StopEvent() { return m_hStopEvent.get(); }

  // No further interfaces unless a derived manager answers them.
  virtual HRESULT QueryInterfaceFallback(REFIID iid, void** ppv);

 protected:
  CThirdPartyFPDeviceManager() = default;
  ~CThirdPartyFPDeviceManager() override;

  // Every reader answering IADDeviceCapture, in map order (a snapshot).
  std::vector<vl::ComPtr<IADDeviceCapture>> CaptureReaders();

  vl::ComPtr<IUnknown> m_pMux;
  C3rdPartyDeviceDLLWrapper* m_pDriver = nullptr;
  EventThreadProc m_pEventThread = nullptr;
  std::map<GUID, vl::ComPtr<IUnknown>, VLGuidByteLess> m_mapReaders;
  std::list<CDeviceStrings> m_listDetected;

 private:
  HRESULT StopEventThread();

  std::unique_ptr<vl::Event> m_hStopEvent;
  std::thread m_hEventThread;
  vl::Event m_evThreadEnded{true, true};
};

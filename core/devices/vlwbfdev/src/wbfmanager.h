// The device-vendor component of the WBF controller (CWbfFPDeviceManager): WinBio
// fingerprint units as reader objects of the multiplexor.
//
// Arrivals of the biometric setup class are kept by the enhanced detection (limit 40)
// and retried every 500 ms until WinBio lists the unit; then every unlisted unit of the
// enumeration becomes a capture-only reader (event 101), and WBFDevice under
// SOFTWARE\Veltrane\vlhostproc is 1. Units that would be secure readers are offered as
// capture-only readers too. Capture results come through the sensor-event queue to the
// event thread, which sends 4, 7 and 9 (the sample of the image) or 14 (quality), removes
// readers whose unit is gone and restarts capture of an unusable unit.
//
// Device numbers: vid << 48 | pid << 32 | rev << 16 | a running count masked to 16 bits,
// the ids read as hex from the unit's instance id (a field that does not parse repeats
// the one before it).
//
// Removal: every reader whose unit WinBio no longer lists is disconnected (102) and
// dropped, then WBFDevice is 0 when none is left. The event thread does not take the
// manager lock once it is asked to stop: UnloadDriver removes the readers after it.
//
// Locks: manager lock, then the detection's list and timer locks, then a reader's lock.
#pragma once
#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "enhanceddetection.h"
#include "vlcommon/commodule.h"
#include "vldevfw/devicemanager.h"
#include "vlwinbio/src/winbioapi.h"
#include "wbfdevice.h"

inline constexpr CLSID CLSID_WbfFPDeviceManager = vl::GuidLiteral("26F93E24-948E-47EA-8D81-E128760AB42A");
inline constexpr GUID GUID_DEVCLASS_BIOMETRIC = vl::GuidLiteral("53D29EF7-377C-4D14-864B-EB3A85769359");
constexpr ULONG VL_WBF_ARRIVAL_ATTEMPTS = 40;
constexpr ULONG VL_WBF_WAKEUP_ATTEMPTS = 60;
constexpr DWORD VL_WBF_RESTART_PAUSE_MS = 500;
inline constexpr char16_t kWbfDeviceValue[] = u"WBFDevice";

// The 64-bit device number of a unit's instance id with the running count given.
ULONGLONG WbfDeviceNumber(const std::u16string& instanceId, ULONG count);

class CWbfFPDeviceManager : public CThirdPartyFPDeviceManager,
                            public IADDeviceCaptureControl,
                            public CVLEnhancedDetection {
  using Held = std::lock_guard<std::recursive_mutex>;

 public:
  VL_REGISTER_DRVEN_COMPONENT(CLSID_WbfFPDeviceManager, u"CWbfFPDeviceManager")

  // A test may give the detection's timer and the WinBio library file.
  explicit CWbfFPDeviceManager(std::unique_ptr<CVLDetectionTimer> timer = nullptr, const std::string& library = "");

  void FinalRelease() override;
  const CLSID& GetVendorClsid() override { return CLSID_WbfFPDeviceManager; }
  ULONG GetVendorId() override { return VL_HWVENDOR_WBF; }
  HRESULT QueryInterfaceFallback(REFIID iid, void** ppv) override;

  HRESULT LoadDriver() override;
  HRESULT UnloadDriver() override;

  HRESULT DeviceAdded(LPCWSTR hardwareId, LPCWSTR instanceId) override;
  HRESULT DeviceAddedEx(LPCWSTR hardwareId, LPCWSTR instanceId, LPCWSTR description) override;
  HRESULT DeviceAddedEx4(LPCWSTR hardwareId, LPCWSTR instanceId, LPCWSTR description, const GUID* classGuid) override;
  HRESULT DeviceRemovedEx4(LPCWSTR hardwareId, LPCWSTR instanceId, const GUID* classGuid) override;
  HRESULT ToSleep() override;
  HRESULT WakeUp() override;

  // IADDeviceCaptureControl
  HRESULT StartCapture(ULONG session) override;
  HRESULT StopCapture(ULONG session) override;

  // CVLEnhancedDetection
  HRESULT DoDetection(LPCWSTR hardwareId, LPCWSTR instanceId, LPCWSTR deviceString, const GUID* classGuid) override;

  // Inside the controller.
  bool WBFDeviceAdded(const std::u16string& instanceId);
  HRESULT WBFDeviceRemoved();
  HRESULT UnsecureDeviceAdded(const WINBIO_UNIT_SCHEMA& unit);
  HRESULT SecureDeviceAdded(const WINBIO_UNIT_SCHEMA& unit);
  void RemoveAllReaders();
  void RestartCapture();
  void ProcessSensorEvent(const VL_WBF_SENSOR_EVENT& e);
  void ProcessUnsecureDeviceEvents(const VL_WBF_SENSOR_EVENT& e);
  HRESULT ConvertToSample(const GUID& device, const std::vector<uint8_t>& record, CHeapBlob* sample);
  DWORD _EventThread();
  ULONGLONG NextDeviceNumber(const std::u16string& instanceId);

  CVLWbfSensorQueue& Queue() { return m_queue; }
  CDeviceWBFDLLWrapper& Wrapper() { return m_wrapper; }
  size_t ReaderCount();
  static void SetWbfDeviceFlag(DWORD value);

 private:
  static DWORD EventThreadProc(CThirdPartyFPDeviceManager* manager);
  void SendPnp(const GUID& id, ULONG code);
  void SendCapture(const GUID& id, ULONG code, ULONG value = 0, const CHeapBlob* sample = nullptr);
  // Disconnects one reader (102) and drops it from the map; its capture is stopped.
  void DropReader(const GUID& id);

  CDeviceWBFDLLWrapper m_wrapper;
  CVLWbfSensorQueue m_queue;
  ULONG m_bCapturing = 0;
  LONG m_captureSession = -1;
  ULONG m_bSleeping = 0;
  std::vector<std::u16string> m_sleepingReaders;
  std::atomic<bool> m_eventThreadRunning{false};
};

// The manager object of the sensor controller (CUpekPtFPDeviceManager): the framework
// manager over the sensor library. A supported arrival (vendor row 8) loads the library
// and queues a "new device" record; the event thread enumerates the library's sensors,
// adds a reader for each new connection string (letter case aside) and removes those no
// longer listed, polling once a second while a sensor is missing or failed to start.
// Images, library messages and device errors of the readers come through the event queue
// and leave as reader events through DeviceCallback.
//
// Capture runs per console session: StartCapture from the active console session (or
// any session, 0xFFFFFFFF) opens every reader and starts its capture thread; StopCapture
// from that session, a disconnect of its console, or ToSleep stops them; WakeUp resumes.
//
// An enumeration list is read within its count of entries (at most VL_UPEK_MAX_SENSORS);
// a connection string that is not terminated inside its entry is skipped and traced.
#pragma once
#include <string>
#include <vector>

#include "upekdevice.h"
#include "upekevents.h"
#include "upekwrapper.h"
#include "vlcommon/commodule.h"
#include "vldevfw/devicemanager.h"
#include "vlplatform/guid.h"

inline constexpr CLSID CLSID_UpekPtFPDeviceManager = vl::GuidLiteral("93716EE7-6627-43DF-8A98-E7C9F52DB876");
constexpr size_t VL_UPEK_MAX_SENSORS = 64;
// How often the event thread enumerates while a sensor is missing.
constexpr DWORD VL_UPEK_RESCAN_MS = 1000;

// The connection strings of an enumeration list (PTEnumerateDevices), in list order.
std::vector<std::string> UpekListedSensors(const void* list);

class CUpekPtFPDeviceManager : public CThirdPartyFPDeviceManager, public IADDeviceCaptureControl {
  using Held = std::lock_guard<std::recursive_mutex>;

 public:
  using Reader = CUpekDevice;
  VL_REGISTER_DRVEN_COMPONENT(CLSID_UpekPtFPDeviceManager, u"CUpekPtFPDeviceManager")

  CUpekPtFPDeviceManager();

  const CLSID& GetVendorClsid() override { return CLSID_UpekPtFPDeviceManager; }
  ULONG GetVendorId() override { return VL_HWVENDOR_UPEK; }
  void FinalRelease() override;
  // The framework's unload, then every reader is removed (102 each): the event thread
  // does not take the manager lock once it is asked to stop.
  HRESULT UnloadDriver() override;
  HRESULT QueryInterfaceFallback(REFIID iid, void** ppv) override;

  HRESULT DeviceAdded(LPCWSTR hardwareId, LPCWSTR instanceId) override;
  HRESULT DeviceAddedEx(LPCWSTR hardwareId, LPCWSTR instanceId, LPCWSTR description) override;
  HRESULT DeviceAddedEx4(LPCWSTR hardwareId, LPCWSTR instanceId, LPCWSTR description,
                         const GUID* classGuid) override;
  HRESULT DeviceRemovedEx4(LPCWSTR hardwareId, LPCWSTR instanceId, const GUID* classGuid) override;
  HRESULT ToSleep() override;
  HRESULT WakeUp() override;
  HRESULT WTSessionChange(ULONG session, ULONG message) override;

  // IADDeviceCaptureControl
  HRESULT StartCapture(ULONG session) override;
  HRESULT StopCapture(ULONG session) override;

  // Inside the controller.
  BOOL AddSensors(const std::vector<std::string>& list);
  // Null: every reader.
  void RemoveSensors(const std::vector<std::string>* list);
  void ProcessPtEvent(const UPEK_EVENT& record);
  static BYTE MapQuality(ULONG code);
  // The controller sample of an UPEK_IMAGE for that reader, made in place in the image's
  // storage (the image header from the reader's records): *sample points into image.
  HRESULT ConvertToSample(const GUID& reader, std::vector<uint8_t>& image, CRYPTOAPI_BLOB* sample);
  DWORD _EventThread();

  CDeviceUpekPtDLLWrapper& Wrapper() { return m_wrapper; }
  CUpekEventQueue& Queue() { return m_queue; }

 private:
  static DWORD EventThreadProc(CThirdPartyFPDeviceManager* manager);
  static CUpekDevice* ReaderOf(IUnknown* unk);
  void Disconnected(const GUID& id);
  void Connected(const GUID& id);
  // Enumerates the library's sensors: false when the library is not initialised or fails.
  bool Enumerate(std::vector<std::string>* list);
  // Resumes every reader; one that fails is reported gone and dropped.
  void ResumeReaders(bool announce);
  void SuspendReaders();
  HRESULT StopCaptureLocked(ULONG session);

  CUpekEventQueue m_queue;
  CDeviceUpekPtDLLWrapper m_wrapper;
  ULONG m_bCapturing = 0;
  LONG m_captureSession = -1;
  ULONG m_bSleeping = 0;
};

// The reader object of the sensor controller (CUpekDevice): one per sensor the library
// lists. Init probes the sensor (open, information, authentication, calibration) and
// leaves it closed; ResumePendingOperation opens it again and starts the capture thread,
// which grabs until SuspendPendingOperation or a device error. The reader reports
// nothing itself: library messages, images and device errors go onto the manager's
// event queue.
//
// The reader GUID is the sensor's own (PTExtendedInfo); a sensor without one gets a
// name-based GUID (SHA-1) of its lower-cased connection string, the same at every open.
//
// Stopping joins the capture thread before the connection is closed: the stop flag makes
// the callbacks cancel a grab; after VL_UPEK_STOP_WAIT_MS without an end it is traced and
// waited for still (a finger-lift wait ends by its own time-out), so no thread uses a
// closed connection or an unloaded library.
//
// Locks: the reader lock guards the connection, the sensor values and the thread handle;
// it is taken after the manager lock, never before. The capture thread and the callbacks
// take no reader lock: what they read is written before the thread starts.
#pragma once
#include <atomic>
#include <string>
#include <thread>

#include "upekevents.h"
#include "upekwrapper.h"
#include "vldevfw/hardwarevendors.h"
#include "vlinterfaces/devicecontract.h"
#include "vlplatform/comobj.h"
#include "vlplatform/sync.h"

constexpr DWORD VL_UPEK_STOP_WAIT_MS = 2000;

// Init and OpenAndStart results.
constexpr int VL_UPEK_READY = 0;
constexpr int VL_UPEK_NOT_READY = 1;
constexpr int VL_UPEK_FAILED = 2;

// The name-based GUID of a connection string (lower-cased first).
GUID UpekNameGuid(const std::string& connectionString);

class CUpekDevice
    : public vl::ComClass<CUpekDevice, IADDevice2, IFPDeviceControl3, IADDevicePowerControl, IADDeviceCapture> {
  using Held = std::lock_guard<std::recursive_mutex>;

 public:
  static constexpr bool kAggregatable = false;

  HRESULT FinalConstruct();
  void FinalRelease();

  // 0 ready, 1 not ready, other values failed. The pointers outlive the reader or are
  // taken back by Detach.
  int Init(const std::string& connectionString, ULONGLONG readerId, const CDeviceStrings& strings,
           CUpekEventQueue* queue, CDeviceUpekPtDLLWrapper* wrapper);
  int OpenAndStart(bool startCapture);
  HRESULT StopAndClose();
  // Stopped and closed for good; the manager's queue and wrapper are no longer used.
  void Detach();

  const GUID& ReaderGuid() const { return m_guid; }
  const std::string& ConnectionString() const { return m_connectionString; }
  const std::u16string& InstanceId() const { return m_instanceId; }
  bool IsCapturing();

  // IADDevice2
  HRESULT GetInfo(VL_DEVICE_INFO* info) override;
  HRESULT GetInfoEx(VL_DEVICE_INFO_EX* info) override;
  HRESULT GetStatus(ULONG*) override { return E_NOTIMPL; }
  HRESULT Test(ULONG) override { return E_NOTIMPL; }
  // IFPDeviceControl2 / 3
  HRESULT GetDataFormat(VL_DATA_FORMAT* format) override;
  HRESULT SetParameters(ULONG, ULONG, ULONG*) override { return E_NOTIMPL; }
  HRESULT GetParameters(ULONG, ULONG, ULONG*) override { return E_NOTIMPL; }
  HRESULT SetParameter(VL_DEVICE_PARAMETER*) override { return E_NOTIMPL; }
  HRESULT GetParameter(VL_DEVICE_PARAMETER*) override { return E_NOTIMPL; }
  // IADDevicePowerControl
  HRESULT WakeUp() override;
  HRESULT Suspend() override;
  HRESULT GetCapabilities(ULONG caps[2]) override;
  // IADDeviceCapture
  HRESULT ResumePendingOperation() override;
  HRESULT SuspendPendingOperation() override;

  // Library callbacks, with the reader as context.
  static PT_STATUS GuiStateCallback(void* context, uint32_t state, uint8_t* response, uint32_t message,
                                    uint8_t progress, void* sample, PT_DATA* data);
  static PT_STATUS SleepIdleCallback(void* context, uint8_t* response);

 private:
  int OpenLocked(bool startCapture);
  void CloseLocked();
  void CaptureThread();
  // Pushes a library message; the stop flag.
  bool PostLibraryMessage(ULONG message);
  // The grab mode of a pass: 0, 1, 2 (the policy value when smart suspend is allowed).
  LONG GrabMode();

  PT_CONNECTION m_connection = 0;
  GUID m_guid = GUID_NULL;
  std::u16string m_guidText;
  std::string m_connectionString;
  ULONGLONG m_readerId = 0;
  std::u16string m_productName;
  std::u16string m_instanceId;
  ULONG m_sensorKind = 2;
  uint8_t m_grabType = 2;
  bool m_smartSuspend = false;
  ULONG m_width = 0, m_height = 0, m_resolution = 381;
  CUpekEventQueue* m_queue = nullptr;
  CDeviceUpekPtDLLWrapper* m_wrapper = nullptr;
  std::thread m_thread;
  vl::Event m_threadEnded{true, true};
  std::atomic<bool> m_stop{false};
};

// The pending-arrival list of a reader controller (CVLEnhancedDetection) and its record
// of one arrival (CVLDeviceDetection, IVLDeviceDetection).
//
// An arrival whose unit is not usable yet is kept under its instance id (letter case
// aside) and handed to DoDetection at every expiry of one periodic timer (500 ms) until
// DoDetection answers S_OK or the arrival has used up its attempts: an arrival added
// with limit n is tried at most n - 1 times. A pass that finds the list empty parks the
// timer; the next StartTimer resumes it. Passes never overlap, and DoDetection runs
// without the list lock.
//
// The timer is injectable: the default is a timer of the default timer queue; a test
// installs a CVLDetectionTimer whose expiries it fires itself. Stop empties the list and
// destroys the timer for good (waiting for a running pass): StartTimer then fails with
// E_FAIL and no pass runs again.
#pragma once
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "vlcommon/timerqueue.h"
#include "vlplatform/comobj.h"
#include "vlplatform/comptr.h"
#include "vlplatform/guid.h"
#include "vlplatform/text.h"

using LPCWSTR = const char16_t*;

struct IVLDeviceDetection : IUnknown {
  VL_INTERFACE_ID("0E8F628E-0772-4C03-97B4-B2FC2747E6C6");
  // S_OK and a CoTaskMem copy, or S_FALSE and null when empty; E_INVALIDARG for null.
  virtual HRESULT GetHardwareId(char16_t** out) = 0;
  virtual HRESULT GetInstanceId(char16_t** out) = 0;
  virtual HRESULT GetDeviceString(char16_t** out) = 0;
  virtual HRESULT GetInterfaceClass(GUID* out) = 0;
  // Counts one attempt: 1 while the count is below the limit, 0 once it reached it.
  virtual ULONG NextAttempt() = 0;
};
inline constexpr IID IID_IVLDeviceDetection = vl::IidOf<IVLDeviceDetection>();

class CVLDeviceDetection : public vl::ComClass<CVLDeviceDetection, IVLDeviceDetection> {
 public:
  static constexpr bool kAggregatable = false;

  // E_INVALIDARG for an empty or missing instance id; null strings stay empty.
  HRESULT Init(LPCWSTR hardwareId, LPCWSTR instanceId, LPCWSTR deviceString, const GUID* classGuid, ULONG limit);

  HRESULT GetHardwareId(char16_t** out) override;
  HRESULT GetInstanceId(char16_t** out) override;
  HRESULT GetDeviceString(char16_t** out) override;
  HRESULT GetInterfaceClass(GUID* out) override;
  ULONG NextAttempt() override;

 private:
  HRESULT Copy(const std::u16string& s, char16_t** out);

  std::u16string m_hardwareId;
  std::u16string m_instanceId;
  std::u16string m_deviceString;
  GUID m_class = GUID_NULL;
  ULONG m_limit = 0;
  ULONG m_count = 0;
};

// The detection's periodic timer.
class CVLDetectionTimer {
 public:
  virtual ~CVLDetectionTimer() = default;
  // E_FAIL once destroyed.
  virtual HRESULT Start(ULONG dueMs, ULONG periodMs, VLTIMERCALLBACK callback, void* argument) = 0;
  // Parks the timer until the next Start.
  virtual void Idle() = 0;
  // Waits for a running expiry; afterwards Start fails.
  virtual HRESULT Destroy() = 0;
};

// A timer of the default timer queue.
class CVLQueueDetectionTimer : public CVLDetectionTimer {
 public:
  HRESULT Start(ULONG dueMs, ULONG periodMs, VLTIMERCALLBACK callback, void* argument) override {
    return m_timer.StartTimer(dueMs, periodMs, callback, argument);
  }
  void Idle() override { m_timer.StopTimer(); }
  HRESULT Destroy() override { return m_timer.DestroyTimer(); }

 private:
  CVLCallbackTimerQueue<CVLDetectionTimer> m_timer;
};

class CVLEnhancedDetection {
 public:
  static constexpr ULONG kPeriodMs = 500;

  explicit CVLEnhancedDetection(std::unique_ptr<CVLDetectionTimer> timer = nullptr);
  virtual ~CVLEnhancedDetection();
  CVLEnhancedDetection(const CVLEnhancedDetection&) = delete;
  CVLEnhancedDetection& operator=(const CVLEnhancedDetection&) = delete;

  // S_OK: the device was taken; anything else: try again at the next pass.
  virtual HRESULT DoDetection(LPCWSTR hardwareId, LPCWSTR instanceId, LPCWSTR deviceString, const GUID* classGuid) = 0;

  // E_INVALIDARG for an empty id; S_FALSE when already pending (nothing changes).
  HRESULT AddDevice(LPCWSTR hardwareId, LPCWSTR instanceId, LPCWSTR deviceString, const GUID* classGuid, ULONG limit);
  // E_INVALIDARG for an empty id; S_FALSE when not pending.
  HRESULT RemoveDevice(LPCWSTR instanceId);
  // Due 0, then every 500 ms (or the period given); E_FAIL after Stop.
  HRESULT StartTimer(ULONG dueMs = 0, ULONG periodMs = kPeriodMs);
  void Stop();

  // One pass, as the timer runs it.
  void DetectionPass();
  size_t PendingCount();
  bool IsPending(const std::u16string& instanceId);

 private:
  static void TimerCallback(void* self);

  std::mutex m_listLock;
  std::map<std::u16string, vl::ComPtr<IVLDeviceDetection>, vl::LessNoCase> m_pending;
  std::mutex m_timerLock;
  std::unique_ptr<CVLDetectionTimer> m_timer;
  bool m_stopped = false;
};

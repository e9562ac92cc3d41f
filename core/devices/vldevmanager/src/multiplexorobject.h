// CVLMultiplexor: the one device manager of the host service, a system component the
// host object aggregates (plain creation works too). It loads every device controller
// listed under DevVendorComponents, hands each its event sink and presents the readers
// of all of them as one set.
//
// Life: FinalConstruct binds the callback transport, creates the sink and starts the
// start-up work item, which loads the vendors under the object lock (until it has run
// the vendor list is empty). FinalRelease first cuts the sink's back pointer (a queued
// event reaching the sink afterwards is dropped), releases the transport, waits for the
// work item, empties the sink lists, releases the vendors (every manager before any
// module) and then the sink. The work item runs on a thread of the object's own that
// FinalRelease joins (the destructor when FinalRelease did not run), so that no thread
// started for the object outlives it; threads of the process's pool end on their own
// idle timer, possibly while the process exits.
//
// The object lock (the COM root's recursive Lock/Unlock) serialises every interface
// method and is held across their calls into the vendors and the operations.
//
// Operations: CreateOperation stores an operation object of the host's component
// manager under a handle with the caller's subscription record, session and token;
// StartOperation subscribes it (status events, LED, capture start), StopOperation ends
// the subscription, DeleteOperation stops and erases it. A call made for a client
// reaches only operations of that client's user (the system account and calls without a
// caller reach all); any other handle is unknown to it. The liveness timer pings every
// operation and erases those whose client has gone.
//
// Routing: VendorEvent hands reader arrival and removal to every subscribed operation of
// the session that cares, and an event of one reader to the one active client, chosen
// by session, level, reader wanted, the foreground process and the input desktop (a
// question to the client, answered through SetTestDesktop). The choice is cached per
// reader for a short time; a cached choice counts only for the event's session.
#pragma once
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <set>
#include <thread>
#include <vector>

#include "operationrecords.h"
#include "pnp.h"

#include "eventqueue.h"
#include "vendors.h"
#include "vlcommon/commodule.h"
#include "vlcommon/threads.h"
#include "vlcommon/timerqueue.h"
#include "vlinterfaces/multiplexor.h"
#include "vlplatform/comobj.h"
#include "vlplatform/comptr.h"
#include "vlplatform/devices.h"
#include "vlplatform/namedobj.h"
#include "vlplatform/power.h"
#include "vlplatform/session.h"

// Times the multiplexor waits; tests shorten them.
struct CVLMultiplexorTimings {
  ULONG activeClientCacheMs = 250;  // life of a cached active-client choice
  ULONG desktopAnswerMs = 2000;     // wait for an input-desktop answer
  ULONG livenessMs = 900000;        // period of the liveness ping
  ULONG pnpStopMs = 5000;           // FinalRelease's wait for the PnP thread
  int quitTries = 100;              // posts of WM_QUIT to the PnP thread ...
  ULONG quitRetryMs = 10;           // ... this far apart
  ULONG wakeWindowMs = 20000;       // a resume this soon after a transition wakes again
  int userTokenTries = 41;          // calls for a session's user ...
  ULONG userTokenRetryMs = 250;     // ... this far apart
};

// Where the card engine is started from, and the one operating-system rule of its start.
struct CVLCardEngineSettings {
  std::string folder;       // empty: the folder of the running executable
  bool windowsXp = false;   // the XP rule (every session, system instance only); never on Linux
};

class CVLMultiplexor
    : public vl::ComClass<CVLMultiplexor, IADMultiplexor, IADMultiplexorControl, IADMultiplexorControlLED,
                          IVLOperationStorage, IVLWTSNotification, IVLPowerNotification, IVLTestDesktop> {
 public:
  VL_REGISTER_SYS_COMPONENT(CLSID_VLMultiplexor, u"CVLMultiplexor")

  CVLMultiplexor();
  ~CVLMultiplexor();
  HRESULT FinalConstruct();
  void FinalRelease();

  // The start-up work item.
  void UserWorkItemCallback();
  // A vendor event, on the transport's delivery thread.
  HRESULT VendorEvent(const VL_OPER_EVENT* header, ULONG count, const VL_EVPARAM* params);

  // IADMultiplexor
  HRESULT GetDeviceCount(ULONG session, ULONG* count) override;
  HRESULT EnumerateDevices(ULONG session, IEnumGUID** devices) override;
  HRESULT GetDevice(ULONG session, const GUID* devUID, IUnknown** device) override;
  HRESULT ConvertImage(const GUID* vendorUID, ULONG cbImage, const BYTE* image, ULONG* cbSample,
                       BYTE** sample) override;
  // IADMultiplexorControl
  HRESULT LoadDriver(const GUID& vendor) override;
  HRESULT UnloadDriver(const GUID& vendor) override;
  // IADMultiplexorControlLED
  HRESULT SetDeviceLED(ULONG operationHandle, LONG status) override;
  // IVLOperationStorage
  HRESULT CreateOperation(REFCLSID operationClass, IUnknown* callback, OP_PARAMS_SUBSCRIBE* params,
                          LPCWSTR userName, ULONG nameType, ULONG authOperation, LONG sampleType,
                          ULONG* handle) override;
  HRESULT DeleteOperation(ULONG handle) override;
  HRESULT StartOperation(ULONG handle) override;
  HRESULT StopOperation(ULONG handle) override;
  HRESULT GetOperation(ULONG handle, IUnknown** operation) override;
  // IVLWTSNotification: the cookie is the low 32 bits of the sink pointer.
  HRESULT RegisterNotification(IUnknown* sink) override;
  HRESULT UnregisterNotification(IUnknown* cookie) override;
  // IVLPowerNotification: the same over the power sinks.
  HRESULT RegisterPowerNotification(IUnknown* sink) override;
  HRESULT UnregisterPowerNotification(IUnknown* cookie) override;
  // IVLTestDesktop
  HRESULT SetTestDesktop(ULONG threadId, LONG result, ULONG processId) override;

  // One liveness tick (the timer's callback).
  void TimerCallback();

  // Plug and play, vendor side: a device that appeared or vanished is offered to the
  // vendors in vendor order (the highest PnP interface each answers) until one answers
  // exactly S_OK (true: claimed); sleep and wake go to every vendor.
  bool PnPOfferConnectedDevice(const CPnPDeviceRecord& device);
  bool PnPOfferRemovedDevice(const CPnPDeviceRecord& device);
  void PnPSleepWakeupVendors(bool sleep);
  // Sleep or wake of the system (power sinks first) or of the monitor (vendors only).
  void PnPSleepWakeup(bool sleep, bool system);
  // Session change to every registered session sink, in cookie order.
  void WTSessionChange(ULONG session, ULONG code);
  // The terminal-services wait fired (a time-out does nothing).
  void WaitCallback(BOOLEAN timedOut);
  // Card engine starts.
  void StartSCEngine();
  void StartSCEngineAsSystem(ULONG session);
  void StartSCEngineAsUser(ULONG session);
  // The PnP thread's id once its queue exists (0 before, and without the thread).
  DWORD PnPThreadId() const { return m_pnpThreadId.load(); }
  // The PnP thread has run its start-up (window, registrations) and reached its loop.
  bool PnPThreadRunning() const { return m_pnpRunning.load(); }

  // Process-wide times, read when used (the liveness period when the object is made).
  static CVLMultiplexorTimings& Timings();
  static CVLCardEngineSettings& CardEngine();
  // The card engine program: "vlcardsvc" in CardEngine().folder.
  static std::string CardEnginePath();
  // The handle an operation object is first offered (default: the low 32 bits of its
  // address); for tests.
  using HandleSeam = ULONG (*)(IUnknown* operation);
  static void SetHandleSeam(HandleSeam seam);

 private:
  using SinkMap = std::map<ULONG, vl::ComPtr<IUnknown>>;
  class ObjectLock {
   public:
    explicit ObjectLock(CVLMultiplexor* mux) : m_mux(mux) { m_mux->Lock(); }
    ~ObjectLock() { m_mux->Unlock(); }
    ObjectLock(const ObjectLock&) = delete;
    ObjectLock& operator=(const ObjectLock&) = delete;

   private:
    CVLMultiplexor* m_mux;
  };
  static void LivenessThunk(void* self) { static_cast<CVLMultiplexor*>(self)->TimerCallback(); }

  HRESULT DriverControl(const GUID& vendor, bool load);
  // The vendors' managers (one reference each, taken under the object lock), in vendor
  // order.
  std::vector<vl::ComPtr<IUnknown>> VendorManagers();
  // Calls fn with each vendor's manager in vendor order, outside the object lock, until
  // one answers exactly S_OK (true); a throwing call counts as a failure.
  bool OfferToVendors(const std::function<HRESULT(IUnknown*)>& fn);
  // The PnP thread and its window.
  void PnPThreadProc();
  static LRESULT PnPWindowProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam);
  LRESULT OnWindowMessage(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam);
  void StopPnPThread();
  void RegisterSessionNotifications();
  void PnPScan();
  void OnPowerBroadcast(WPARAM wParam, LPARAM lParam);
  void ForwardPowerBroadcast(WPARAM wParam, LPARAM lParam);
  void LoadVendors();
  HRESULT StartPnPThread();
  void StartWorkItem();
  // Waits for the start-up work item (tracing when that takes long) and joins its thread.
  void JoinWorkItem();
  HRESULT AddSink(SinkMap& sinks, IUnknown* sink);
  HRESULT RemoveSink(SinkMap& sinks, IUnknown* cookie);

  using Params = vldev::CVLSubscribeParams;
  struct CacheEntry {
    ULONG handle;
    uint64_t tick;
  };

  // Operations (the object lock is held).
  bool CallerMayUse(ULONG handle, const char* method);
  HRESULT InternalDeleteOperation(ULONG handle);
  HRESULT Subscribe(ULONG handle);
  HRESULT Unsubscribe(ULONG handle);
  bool IsSubscriptionAllowed(const Params& params);
  bool FindVendorDevice(ULONG session, const GUID& reader, GUID* vendor, IUnknown** device);
  void WakeReaders(ULONG session, const GUID& reader, GUID* vendor, bool* present);
  void StartDevices(ULONG session);
  void StopDevices(ULONG session);
  void EraseOperation(ULONG handle);
  // Routing.
  bool FindActiveClient(LONG session, const GUID& reader, ULONG* handle, Params& out);
  bool InternalFindActiveClient(ULONG session, const GUID& reader, ULONG* handle, Params& out);
  HRESULT NotifyClient(IUnknown* operation, const VL_OPER_EVENT* header, ULONG count, const VL_EVPARAM* params);
  void NotifyOneClient(ULONG handle, const Params& params, const VL_OPER_EVENT* header, ULONG count,
                       const VL_EVPARAM* evParams);
  void NotifyAllClients(ULONG group, ULONG type);
  void NotifyAllClientsConnnectDisconnect(LONG session, const VL_OPER_EVENT* vendorHeader, const GUID& reader,
                                          ULONG type, ULONG readerCount);
  void InternalSetDeviceLED(const GUID& reader);
  std::vector<ULONG> Handles() const;

  CDeviceVendors m_vendors;
  vldev::COperationStore m_operations;
  std::set<ULONG> m_deleting;  // handles whose deletion is in progress
  std::map<GUID, CacheEntry> m_activeClients;
  CVLAutoCallbackTimerQueue<CVLMultiplexor> m_liveness;
  IUnknown* m_pVendorEventSink = nullptr;
  CDeviceVendorEvents* m_pSink = nullptr;  // the same object, for Init
  bool m_bInprocCallback = false;          // InitInprocCallback succeeded
  SinkMap m_sessionSinks;
  SinkMap m_powerSinks;
  // Plug and play (the PnP thread's own, but for the start and stop).
  std::thread m_pnpThread;
  vl::Event m_pnpEnded{true, false};
  std::atomic<DWORD> m_pnpThreadId{0};
  std::atomic<bool> m_pnpRunning{false};
  HWND m_pnpWindow = nullptr;
  std::map<std::u16string, CPnPDeviceRecord> m_pnpDevices;  // the stored snapshot
  bool m_asleep = false;
  uint64_t m_lastPowerChange = 0;  // FILETIME of the last sleep or wake
  vl::session::SessionMonitor m_sessions;
  vl::devices::DeviceWatcher m_deviceWatcher;
  vl::power::PowerWatcher m_powerWatcher;
  HPOWERNOTIFY m_monitorPower = nullptr;
  // The terminal-services wait.
  std::unique_ptr<vl::NamedEvent> m_termSrvReady;
  CVLRegisterForEventQueue<CVLMultiplexor> m_termSrvWait;
  std::thread m_startup;                 // the start-up work item
  vl::Event m_startupIdle{true, true};   // set while no work item runs
};

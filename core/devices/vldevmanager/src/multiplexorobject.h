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
// Parts: the multiplexor owns its vendors and answers, for every part, the questions to
// their readers (vldev::IMuxReaders); it owns the operation store (operationstore.h),
// the event routing (routing.h), plug and play with the session and power sinks (pnp.h)
// and the card engine starts (cardengine.h), and hands their interface methods on. Each
// part is given references at construction to what lies below it: the routing to the
// store and the readers, the store to the readers, plug and play to the readers and the
// card engine. No part calls back up.
//
// Locks, in the one order in which they are taken: the store's lock (held by the
// routing across each of its flows and by the store's own calls), then the routing's
// lock (the cached active-client choices only, never held across a call) or the object
// lock (the COM root's recursive Lock/Unlock: the vendor list, held across the calls
// into the vendors). Nothing holding the object lock takes another of them; plug and
// play's lock (its sink lists) is held across no call at all. Calls into the operations
// are made with the store's lock held, as they were with the object lock when that
// guarded the operations too; a call an operation makes back into the multiplexor on
// the same thread takes the recursive locks again.
#pragma once
#include <string>
#include <thread>
#include <vector>

#include "cardengine.h"
#include "muxreaders.h"
#include "muxtimings.h"
#include "operationrecords.h"
#include "operationstore.h"
#include "pnp.h"
#include "routing.h"
#include "vendors.h"
#include "vlcommon/commodule.h"
#include "vlcommon/threads.h"
#include "vlcommon/timerqueue.h"
#include "vlinterfaces/multiplexor.h"
#include "vlplatform/comobj.h"
#include "vlplatform/comptr.h"

class CVLMultiplexor
    : public vl::ComClass<CVLMultiplexor, IADMultiplexor, IADMultiplexorControl, IADMultiplexorControlLED,
                          IVLOperationStorage, IVLWTSNotification, IVLPowerNotification, IVLTestDesktop>,
      private vldev::IMuxReaders {
 public:
  VL_REGISTER_SYS_COMPONENT(CLSID_VLMultiplexor, u"CVLMultiplexor")

  CVLMultiplexor();
  ~CVLMultiplexor();
  HRESULT FinalConstruct();
  void FinalRelease();

  // The start-up work item.
  void UserWorkItemCallback();
  // A vendor event, on the transport's delivery thread.
  HRESULT VendorEvent(const VL_OPER_EVENT* header, ULONG count, const VL_EVPARAM* params) {
    return m_routing.VendorEvent(header, count, params);
  }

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
  HRESULT SetDeviceLED(ULONG operationHandle, LONG status) override {
    return m_routing.SetDeviceLED(operationHandle, status);
  }
  // IVLOperationStorage
  HRESULT CreateOperation(REFCLSID operationClass, IUnknown* callback, OP_PARAMS_SUBSCRIBE* params,
                          LPCWSTR userName, ULONG nameType, ULONG authOperation, LONG sampleType,
                          ULONG* handle) override {
    return m_store.CreateOperation(operationClass, callback, params, userName, nameType, authOperation, sampleType,
                                   handle);
  }
  HRESULT DeleteOperation(ULONG handle) override { return m_routing.DeleteOperation(handle); }
  HRESULT StartOperation(ULONG handle) override { return m_routing.StartOperation(handle); }
  HRESULT StopOperation(ULONG handle) override { return m_routing.StopOperation(handle); }
  HRESULT GetOperation(ULONG handle, IUnknown** operation) override { return m_store.GetOperation(handle, operation); }
  // IVLWTSNotification and IVLPowerNotification
  HRESULT RegisterNotification(IUnknown* sink) override { return m_pnp.RegisterNotification(sink); }
  HRESULT UnregisterNotification(IUnknown* cookie) override { return m_pnp.UnregisterNotification(cookie); }
  HRESULT RegisterPowerNotification(IUnknown* sink) override { return m_pnp.RegisterPowerNotification(sink); }
  HRESULT UnregisterPowerNotification(IUnknown* cookie) override { return m_pnp.UnregisterPowerNotification(cookie); }
  // IVLTestDesktop
  HRESULT SetTestDesktop(ULONG threadId, LONG result, ULONG processId) override {
    return m_routing.SetTestDesktop(threadId, result, processId);
  }

  // One liveness tick (the timer's callback).
  void TimerCallback() { m_store.TimerCallback(); }
  // Card engine starts.
  void StartSCEngine() { m_cardEngine.Start(); }
  void StartSCEngineAsSystem(ULONG session) { m_cardEngine.StartAsSystem(session); }
  void StartSCEngineAsUser(ULONG session) { m_cardEngine.StartAsUser(session); }
  // Plug and play's vendor side (pnp.h).
  bool PnPOfferConnectedDevice(const CPnPDeviceRecord& device) { return m_pnp.PnPOfferConnectedDevice(device); }
  bool PnPOfferRemovedDevice(const CPnPDeviceRecord& device) { return m_pnp.PnPOfferRemovedDevice(device); }
  void PnPSleepWakeupVendors(bool sleep) { m_pnp.PnPSleepWakeupVendors(sleep); }
  // The PnP thread's id once its queue exists (0 before, and without the thread).
  DWORD PnPThreadId() const { return m_pnp.PnPThreadId(); }
  // The PnP thread has run its start-up (window, registrations) and reached its loop.
  bool PnPThreadRunning() const { return m_pnp.PnPThreadRunning(); }

  // Process-wide times, read when used (the liveness period when the object is made).
  static CVLMultiplexorTimings& Timings();
  static CVLCardEngineSettings& CardEngine() { return vldev::CVLCardEngine::Settings(); }
  // The card engine program: "vlcardsvc" in CardEngine().folder.
  static std::string CardEnginePath() { return vldev::CVLCardEngine::Path(); }
  // The handle an operation object is first offered (default: the low 32 bits of its
  // address); for tests.
  using HandleSeam = vldev::CVLOperationStore::HandleSeam;
  static void SetHandleSeam(HandleSeam seam) { vldev::CVLOperationStore::SetHandleSeam(seam); }

 private:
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
  void LoadVendors();
  void StartWorkItem();
  // Waits for the start-up work item (tracing when that takes long) and joins its thread.
  void JoinWorkItem();

  // vldev::IMuxReaders, each under the object lock (the IADMultiplexor methods above
  // answer its first four).
  bool FindVendorDevice(ULONG session, const GUID& reader, GUID* vendor, IUnknown** device) override;
  void WakeReaders(ULONG session, const GUID& reader, GUID* vendor, bool* present) override;
  void ControlCapture(ULONG session, bool start, VLTraceNS::CTraceScope& scope) override;
  std::vector<vl::ComPtr<IUnknown>> VendorManagers() override;

  CDeviceVendors m_vendors;
  vldev::CVLCardEngine m_cardEngine{Timings()};
  vldev::CVLOperationStore m_store{*this};
  vldev::CVLEventRouting m_routing{m_store, *this, Timings()};
  vldev::CVLPlugAndPlay m_pnp{*this, m_cardEngine, Timings()};
  CVLAutoCallbackTimerQueue<CVLMultiplexor> m_liveness;
  IUnknown* m_pVendorEventSink = nullptr;
  CDeviceVendorEvents* m_pSink = nullptr;  // the same object, for Init
  bool m_bInprocCallback = false;          // InitInprocCallback succeeded
  std::thread m_startup;                 // the start-up work item
  vl::Event m_startupIdle{true, true};   // set while no work item runs
};

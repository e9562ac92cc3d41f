// CVLEventRouting: the multiplexor's deliveries to its operations. StartOperation
// subscribes an operation (status events, LED, capture start), StopOperation ends the
// subscription, DeleteOperation stops and erases it. VendorEvent hands reader arrival
// and removal to every subscribed operation of the session that cares, and an event of
// one reader to the one active client, chosen by session, level, reader wanted, the
// foreground process and the input desktop (a question to the client, answered through
// SetTestDesktop). The choice is cached per reader for a short time; a cached choice
// counts only for the event's session. An operation that fails a delivery is deleted.
//
// Lock: each flow holds the store's lock (CVLOperationStore::Lock) from its start to its
// end, across its deliveries and its questions to the readers. The routing's own lock
// guards the cached choices only; it is taken inside the store's lock and released
// before any other call.
#pragma once
#include <map>
#include <mutex>
#include <optional>

#include "muxreaders.h"
#include "muxtimings.h"
#include "operationstore.h"

namespace vldev {

class CVLEventRouting {
 public:
  CVLEventRouting(CVLOperationStore& store, IMuxReaders& readers, const CVLMultiplexorTimings& timings)
      : m_store(store), m_readers(readers), m_timings(timings) {}
  CVLEventRouting(const CVLEventRouting&) = delete;
  CVLEventRouting& operator=(const CVLEventRouting&) = delete;

  // A vendor event, on the transport's delivery thread.
  HRESULT VendorEvent(const VL_OPER_EVENT* header, ULONG count, const VL_EVPARAM* params);
  // IVLOperationStorage
  HRESULT DeleteOperation(ULONG handle);
  HRESULT StartOperation(ULONG handle);
  HRESULT StopOperation(ULONG handle);
  // IADMultiplexorControlLED
  HRESULT SetDeviceLED(ULONG operationHandle, LONG status);
  // IVLTestDesktop
  HRESULT SetTestDesktop(ULONG threadId, LONG result, ULONG processId);
  // The final release: every operation is told of the disconnection and the shutdown,
  // then the records leave the store into out and the cached choices are dropped.
  void Shutdown(COperationStore& out);

 private:
  using Params = CVLSubscribeParams;
  struct CacheEntry {
    ULONG handle;
    uint64_t tick;
  };

  HRESULT InternalDeleteOperation(ULONG handle);
  HRESULT Subscribe(ULONG handle);
  HRESULT Unsubscribe(ULONG handle);
  void StartDevices(ULONG session);
  void StopDevices(ULONG session);
  bool FindActiveClient(LONG session, const GUID& reader, ULONG* handle, Params& out);
  bool InternalFindActiveClient(ULONG session, const GUID& reader, ULONG* handle, Params& out);
  HRESULT NotifyClient(IUnknown* operation, const VL_OPER_EVENT* header, ULONG count, const VL_EVPARAM* params);
  void NotifyOneClient(ULONG handle, const Params& params, const VL_OPER_EVENT* header, ULONG count,
                       const VL_EVPARAM* evParams);
  void NotifyAllClients(ULONG group, ULONG type);
  void NotifyAllClientsConnnectDisconnect(LONG session, const VL_OPER_EVENT* vendorHeader, const GUID& reader,
                                          ULONG type, ULONG readerCount);
  void InternalSetDeviceLED(const GUID& reader);
  // The cached choice for reader, refreshed to now; a lapsed one is dropped.
  std::optional<ULONG> CachedChoice(const GUID& reader, uint64_t now);
  void CacheChoice(const GUID& reader, ULONG handle, uint64_t now);
  void ForgetReader(const GUID& reader);
  void ForgetHandle(ULONG handle);

  CVLOperationStore& m_store;
  IMuxReaders& m_readers;
  const CVLMultiplexorTimings& m_timings;
  std::mutex m_lock;
  std::map<GUID, CacheEntry> m_activeClients;
};

}  // namespace vldev

// CVLOperationStore: the multiplexor's operations. CreateOperation stores an operation
// object of the host's component manager under a handle with the caller's subscription
// record, session and token. A call made for a client reaches only operations of that
// client's user (the system account and calls without a caller reach all); any other
// handle is unknown to it. The liveness ping erases operations whose client has gone.
//
// Lock: the store's own (recursive) guards the records and the deletions in progress.
// Every method takes it; Find and Records hand out references, so their callers hold it
// (Lock()) while they use them. The routing holds it across each of its flows, so that
// the records it chose from stay as they are while it delivers. Calls into the
// operations (their creation, the ping) are made with it held, and so are the store's
// questions to the readers (the multiplexor's object lock, taken after it).
#pragma once
#include <mutex>
#include <set>
#include <vector>

#include "muxreaders.h"
#include "operationrecords.h"
#include "vlinterfaces/multiplexor.h"

namespace vldev {

// A status event of the reader of a session, stamped now.
VL_OPER_EVENT StatusHeader(const GUID& vendor, ULONG group, ULONG type, ULONG session, const GUID& reader);

class CVLOperationStore {
 public:
  using Params = CVLSubscribeParams;
  using Hold = std::unique_lock<std::recursive_mutex>;
  // The handle an operation object is first offered (default: the low 32 bits of its
  // address).
  using HandleSeam = ULONG (*)(IUnknown* operation);

  explicit CVLOperationStore(IMuxReaders& readers) : m_readers(readers) {}
  CVLOperationStore(const CVLOperationStore&) = delete;
  CVLOperationStore& operator=(const CVLOperationStore&) = delete;

  static void SetHandleSeam(HandleSeam seam);

  Hold Lock() { return Hold(m_lock); }

  // IVLOperationStorage::CreateOperation and GetOperation.
  HRESULT CreateOperation(REFCLSID operationClass, IUnknown* callback, OP_PARAMS_SUBSCRIBE* params,
                          LPCWSTR userName, ULONG nameType, ULONG authOperation, LONG sampleType, ULONG* handle);
  HRESULT GetOperation(ULONG handle, IUnknown** operation);
  // One liveness tick: pings every operation and erases those whose client has gone.
  void TimerCallback();

  // False when the caller may not use the handle's operation (traced with method).
  bool CallerMayUse(ULONG handle, const char* method);
  bool Empty();
  bool Contains(ULONG handle);
  // The record of handle, or null.
  Params* Find(ULONG handle);
  const COperationStore& Records() const { return m_operations; }
  std::vector<ULONG> Handles();
  // Whether an operation of the session is subscribed.
  bool AnySubscribed(ULONG session);
  // No other subscribed operation with the same attributes answers a ping (those that
  // fail it are erased).
  bool IsSubscriptionAllowed(const Params& params);
  void EraseOperation(ULONG handle);
  // Deletions in progress: a failed delivery to one of them does not delete it again.
  void BeginDelete(ULONG handle);
  void EndDelete(ULONG handle);
  bool Deleting(ULONG handle);
  // Moves every record into out (empty before).
  void TakeAll(COperationStore& out);

 private:
  IMuxReaders& m_readers;
  std::recursive_mutex m_lock;
  COperationStore m_operations;
  std::set<ULONG> m_deleting;  // handles whose deletion is in progress
};

}  // namespace vldev

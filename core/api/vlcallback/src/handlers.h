// The two process-wide handlers of the callback transport.
//
// CVLInprocCallbackHandler: one private thread that runs queued event items (objects
// answering IVLEvent) one at a time in posting order. Destroying it releases the items
// still queued without running them.
//
// CVLOutprocCallbackHandler: the process's mailslot (a new braced GUID name per handler),
// its reader, and two tables: registrations (object -> random callback number) and
// subscriptions (number -> object). A subscription holds a counted reference to its
// object, and UnregisterCallback drops the object's subscriptions with its registration,
// so the reader never calls an object that has been released. The dispatcher takes a
// reference under the handler lock and calls the object after leaving it, so OnMessage
// may call the exports.
#pragma once
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "mailslot.h"
#include "transportpool.h"
#include "vlcommon/datacallback.h"
#include "vlplatform/comptr.h"

class CVLInprocCallbackHandler {
 public:
  // Throws com_error (HRESULT_FROM_WIN32(ERROR_TOO_MANY_THREADS) when the thread does
  // not start in time).
  CVLInprocCallbackHandler();
  virtual ~CVLInprocCallbackHandler();
  CVLInprocCallbackHandler(const CVLInprocCallbackHandler&) = delete;
  CVLInprocCallbackHandler& operator=(const CVLInprocCallbackHandler&) = delete;

  // TRUE when the thread was woken for the item (it stays queued either way).
  BOOL Post(IUnknown* item);

 private:
  std::unique_ptr<CVLDiscardingPool> m_pool;
};

class CVLOutprocCallbackHandler {
 public:
  // Creates the mailslot and starts its reader; throws the HRESULT of a failure.
  CVLOutprocCallbackHandler();
  virtual ~CVLOutprocCallbackHandler();
  CVLOutprocCallbackHandler(const CVLOutprocCallbackHandler&) = delete;
  CVLOutprocCallbackHandler& operator=(const CVLOutprocCallbackHandler&) = delete;

  const std::u16string& MailslotName() const { return m_name; }
  CVLMailslotServer* Server() { return m_server.get(); }

  // A fresh random number for object (a former one is dropped, with its subscription).
  HRESULT Register(IVLCallbackStub* object);
  // Drops the registration and every subscription of the object. The references the
  // subscriptions held go to released, for the caller to drop after leaving its locks.
  void Unregister(IVLCallbackStub* object, std::vector<vl::ComPtr<IVLCallbackStub>>& released);
  // 0x80070002 (number 0) for an object that is not registered.
  HRESULT GetIdentifier(IVLCallbackStub* object, ULONG* number);
  // A number already subscribed keeps its first object.
  HRESULT Subscribe(IVLCallbackStub* object);
  void Unsubscribe(IVLCallbackStub* object, std::vector<vl::ComPtr<IVLCallbackStub>>& released);

  // Datagrams whose number had no subscription.
  uint64_t DroppedCount() const { return m_dropped.load(); }

 private:
  static void Dispatch(void* context, ULONG code, const BYTE* payload, ULONG length);
  void OnPayload(const BYTE* payload, ULONG length);
  void DropSubscriptionsOf(IVLCallbackStub* object, std::vector<vl::ComPtr<IVLCallbackStub>>& released);

  std::recursive_mutex m_lock;  // the handler lock over both tables
  std::u16string m_name;
  std::map<IVLCallbackStub*, ULONG> m_registrations;
  std::map<LONG, vl::ComPtr<IVLCallbackStub>> m_subscriptions;
  std::atomic<uint64_t> m_dropped{0};
  std::unique_ptr<CVLMailslotServer> m_server;  // last: stopped first
};

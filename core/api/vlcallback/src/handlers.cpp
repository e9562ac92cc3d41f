/*
 * Implements the two callback handlers. The in-process handler wraps each posted object in a
 * CTransportThreadItem and queues it on a one-thread discarding pool, which flags the thread as a
 * transport thread while the object's OnEvent runs. The out-of-process handler owns a mailslot
 * server whose reader calls Dispatch and then OnPayload for each datagram. OnPayload parses a DER
 * sequence, finds the callback number in the subscription table and calls that object's OnMessage.
 * Register, Subscribe, Unsubscribe and Unregister keep both tables under one recursive lock, and
 * an object must be registered before its number can be subscribed.
 */
#include "handlers.h"

#include "vlcommon/asn.h"
#include "vlcommon/trace.h"
#include "vlplatform/error.h"
#include "vlplatform/guid.h"

// ---- CVLInprocCallbackHandler ----

CVLInprocCallbackHandler::CVLInprocCallbackHandler() {
  VL_TRACE_SCOPE("CVLInprocCallbackHandler::CVLInprocCallbackHandler");
  // One worker thread, so queued items run one at a time in posting order.
  m_pool = std::make_unique<CVLDiscardingPool>(1, u"{3336D925-52E6-4f76-8FC5-5029388D928D}");
}

CVLInprocCallbackHandler::~CVLInprocCallbackHandler() {
  VL_TRACE_SCOPE("CVLInprocCallbackHandler::~CVLInprocCallbackHandler");
  // Queued items are released unrun before the pool goes, so none starts while the handler is
  // being torn down.
  m_pool->DiscardQueued();
  m_pool.reset();
}

namespace {
// Marks the in-process thread while it runs an item.
class CTransportThreadItem : public vl::ComClass<CTransportThreadItem, IVLEvent> {
 public:
  vl::ComPtr<IUnknown> item;
  // Runs the wrapped object's own IVLEvent::OnEvent; an item without that interface fails with
  // E_NOINTERFACE and never runs.
  HRESULT OnEvent() override {
    vl::ComPtr<IVLEvent> ev;
    if (FAILED(item->QueryInterface(ev.ReleaseAndGetAddressOf()))) return E_NOINTERFACE;
    vlmailslot::SetOnTransportThread(true);
    // Guard hands an exception back as an HRESULT, so the flag reset on the next line is reached
    // either way.
    HRESULT hr = vl::Guard([&] { return ev->OnEvent(); });
    vlmailslot::SetOnTransportThread(false);
    return hr;
  }
};
}  // namespace

BOOL CVLInprocCallbackHandler::Post(IUnknown* item) {
  if (!item) return FALSE;
  vl::ComPtr<IUnknown> wrapper;
  if (FAILED(vl::CreateComInstance<CTransportThreadItem>(nullptr, IID_IUnknown,
                                                          reinterpret_cast<void**>(wrapper.ReleaseAndGetAddressOf()))))
    return FALSE;
  vl::ComPtr<IVLEvent> ev;
  wrapper->QueryInterface(ev.ReleaseAndGetAddressOf());
  // The wrapper was just created as a CTransportThreadItem, so the cast from its IVLEvent is
  // exact; the item is set before the wrapper reaches the pool thread.
  static_cast<CTransportThreadItem*>(ev.Get())->item = item;
  return m_pool->Post(wrapper.Get());
}

// ---- CVLOutprocCallbackHandler ----

CVLOutprocCallbackHandler::CVLOutprocCallbackHandler() {
  VL_TRACE_SCOPE("CVLOutprocCallbackHandler::CVLOutprocCallbackHandler");
  m_name = vl::GuidToWString(vl::NewGuid());
  auto server = std::make_unique<CVLMailslotServer>(m_name, 1, kMailslotAccessOpen);
  // A name that is not a valid mailslot name, or a failed bind, leaves the server uncreated and is
  // thrown as its CreateError.
  if (!server->IsCreated()) vl::ThrowHr(server->CreateError());
  // m_server is set only after the reader has started; on a throw, the local unique_ptr destroys
  // the server and its socket.
  vl::ThrowIfFailed(server->StartMessageHandling(&Dispatch, this));
  m_server = std::move(server);
}

CVLOutprocCallbackHandler::~CVLOutprocCallbackHandler() {
  VL_TRACE_SCOPE("CVLOutprocCallbackHandler::~CVLOutprocCallbackHandler");
  // Stopping the server joins the reader first, so no Dispatch can touch the tables while they are
  // emptied.
  m_server.reset();  // no dispatch after this
  // Subscriptions are swapped out under the lock and released when subs leaves scope after the
  // lock, so a stub's final release never runs while the lock is held.
  std::map<LONG, vl::ComPtr<IVLCallbackStub>> subs;
  {
    std::lock_guard<std::recursive_mutex> g(m_lock);
    subs.swap(m_subscriptions);
    m_registrations.clear();
  }
}

HRESULT CVLOutprocCallbackHandler::Register(IVLCallbackStub* object) {
  if (!object) return E_POINTER;
  // Declared before the lock guard, so the references collected here are released only after the
  // lock is dropped.
  std::vector<vl::ComPtr<IVLCallbackStub>> released;
  std::lock_guard<std::recursive_mutex> g(m_lock);
  ULONG number = 0;
  vl::RandomBytes(&number, sizeof number);
  // A former number is dead: packets marshalled with it no longer reach the object.
  if (m_registrations.count(object)) DropSubscriptionsOf(object, released);
  m_registrations[object] = number;
  return S_OK;
}

void CVLOutprocCallbackHandler::DropSubscriptionsOf(IVLCallbackStub* object,
                                                    std::vector<vl::ComPtr<IVLCallbackStub>>& released) {
  // Matches by pointer, not by number, so every entry holding object is removed whatever key it
  // was stored under.
  for (auto it = m_subscriptions.begin(); it != m_subscriptions.end();) {
    if (it->second.Get() == object) {
      released.push_back(std::move(it->second));
      it = m_subscriptions.erase(it);
    } else {
      ++it;
    }
  }
}

void CVLOutprocCallbackHandler::Unregister(IVLCallbackStub* object, std::vector<vl::ComPtr<IVLCallbackStub>>& released) {
  std::lock_guard<std::recursive_mutex> g(m_lock);
  m_registrations.erase(object);
  DropSubscriptionsOf(object, released);
}

HRESULT CVLOutprocCallbackHandler::GetIdentifier(IVLCallbackStub* object, ULONG* number) {
  VL_TRACE_SCOPE_L("CVLOutprocCallbackHandler::GetIdentifier", 10);
  if (!number) return E_POINTER;
  std::lock_guard<std::recursive_mutex> g(m_lock);
  auto it = m_registrations.find(object);
  if (it == m_registrations.end()) {
    *number = 0;
    _vlScope.Trace(0, "#############  Ooops This callback is not registered!!!!");
    return HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
  }
  *number = it->second;
  return S_OK;
}

HRESULT CVLOutprocCallbackHandler::Subscribe(IVLCallbackStub* object) {
  VL_TRACE_SCOPE_L("CVLOutprocCallbackHandler::Subscribe", 10);
  std::lock_guard<std::recursive_mutex> g(m_lock);
  ULONG number = 0;
  // The recursive mutex lets GetIdentifier lock m_lock again on this thread.
  HRESULT hr = GetIdentifier(object, &number);
  if (FAILED(hr)) {
    _vlScope.Trace(0, "#############  Attempt to subscribe to a pointer which is not registered!!!! Error is 0x%X.",
                   static_cast<unsigned>(hr));
    return hr;
  }
  // The ULONG number is stored as a LONG; OnPayload casts the decoded uint32 the same way, so
  // 0xFFFFFFFF meets key -1 on both sides.
  LONG key = static_cast<LONG>(number);
  if (!m_subscriptions.count(key)) m_subscriptions.emplace(key, vl::ComPtr<IVLCallbackStub>(object));
  return S_OK;
}

void CVLOutprocCallbackHandler::Unsubscribe(IVLCallbackStub* object, std::vector<vl::ComPtr<IVLCallbackStub>>& released) {
  std::lock_guard<std::recursive_mutex> g(m_lock);
  auto reg = m_registrations.find(object);
  if (reg == m_registrations.end()) return;
  auto it = m_subscriptions.find(static_cast<LONG>(reg->second));
  // Only the entry under the object's current number is removed, and only if it holds this object:
  // another object that subscribed that number first keeps it.
  if (it == m_subscriptions.end() || it->second.Get() != object) return;
  released.push_back(std::move(it->second));
  m_subscriptions.erase(it);
}

void CVLOutprocCallbackHandler::Dispatch(void* context, ULONG, const BYTE* payload, ULONG length) {
  try {
    // Exceptions stop here, so none escapes into the mailslot reader that calls this.
    static_cast<CVLOutprocCallbackHandler*>(context)->OnPayload(payload, length);
  } catch (...) {
  }
}

void CVLOutprocCallbackHandler::OnPayload(const BYTE* payload, ULONG length) {
  if (!payload || length == 0) return;
  // SEQUENCE OF ANY { callback number, OCTET STRING event, ... }, read where it lies: the
  // event goes to its object as a view of the datagram, not as a copy.
  vl::der::Tlv outer;
  // A datagram that does not parse as a SEQUENCE is dropped without being counted in m_dropped.
  if (!vl::der::ParseSingle(payload, length, outer) || outer.ident != vl::der::kSequence) return;
  CRYPTOAPI_BLOB items[2] = {};
  DWORD count = 0;
  // Walks every element so the whole sequence must parse, keeping the full encodings of the first
  // two. Example: an INTEGER with 4 content bytes has Total() 6 (tag, length, content), so pos
  // moves by 6; a third element is parsed but not kept.
  for (size_t pos = 0; pos < outer.length; ++count) {
    vl::der::Tlv e;
    if (!vl::der::ParseTlv(outer.content + pos, outer.length - pos, e)) return;
    if (count < 2) items[count] = {static_cast<DWORD>(e.Total()), const_cast<BYTE*>(outer.content + pos)};
    pos += e.Total();
  }
  if (count < 2) return;
  uint32_t number = 0;
  {
    CVLUIntBlob n;
    // A number that fails to decode stays 0 and is then looked up as key 0.
    if (n.DecodeFrom(&items[0], X509_MULTI_BYTE_UINT)) number = n.Value();
  }
  CRYPTOAPI_BLOB event{0, nullptr};
  vl::der::Tlv t;
  // An event that is not a non-empty OCTET STRING is passed as {0, nullptr} rather than refusing
  // the datagram.
  if (vl::der::ParseSingle(items[1].pbData, items[1].cbData, t) && t.ident == vl::der::kOctetString && t.length > 0)
    event = {static_cast<DWORD>(t.length), const_cast<BYTE*>(t.content)};
  vl::ComPtr<IVLCallbackStub> target;
  {
    std::lock_guard<std::recursive_mutex> g(m_lock);
    auto it = m_subscriptions.find(static_cast<LONG>(number));
    if (it == m_subscriptions.end()) {
      m_dropped.fetch_add(1);
      return;
    }
    target = it->second;
  }
  // Called after the lock is left, holding its own reference, so OnMessage can call Unsubscribe or
  // Unregister without its object being released under it.
  target->OnMessage(&event);
}

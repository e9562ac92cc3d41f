// The reader manager's subscribers, session changes, reader snapshots and provider
// activation.
//
// Who subscribes: a caller of the engine (an RPC client) is recorded with the process
// id and session of its token; a process id it declares counts only for callers inside
// the engine's process. A subscription can be removed by the process that made it, by
// the system account, or from inside the engine.
#include "managers.h"
#include "vlplatform/error.h"
#include "vlplatform/paths.h"
#include "vlplatform/text.h"
#include "vlplatform/token.h"

namespace vlcardsvc {

namespace {

// Makes a fresh instance through the provider's class factory on each call. An empty entry or
// factory gives E_FAIL, and a success that yields no pointer becomes E_NOINTERFACE.
HRESULT Instance(const ComponentRef& item, vl::ComPtr<IUnknown>& out) {
  if (!item || !item->ClassFactory()) return E_FAIL;
  HRESULT hr = item->ClassFactory()->CreateInstance(nullptr, IID_IUnknown, reinterpret_cast<void**>(out.GetAddressOf()));
  if (SUCCEEDED(hr) && !out) hr = E_NOINTERFACE;
  return hr;
}

}  // namespace

HRESULT CVLReaderManager::FinalConstruct() {
  CreateWinnerEvent();
  return S_OK;
}

// SubscribeEx with a declared process of 0 in the normal group.
HRESULT CVLReaderManager::Subscribe(IUnknown* callback, ULONG* cookie) {
  return SubscribeEx(callback, 0, VL_SUB_GROUP_NORMAL, cookie);
}

HRESULT CVLReaderManager::SubscribeEx(IUnknown* callback, ULONG processId, ULONG group, ULONG* cookie) {
  VL_TRACE_SCOPE("CVLReaderManager::SubscribeEx");
  return vl::Guard([&]() -> HRESULT {
    if (!callback) return _vlScope.TraceResult("pNotification", E_INVALIDARG), E_INVALIDARG;
    if (!cookie) return _vlScope.TraceResult("pulCookie", E_INVALIDARG), E_INVALIDARG;
    ULONG session = 0;
    uid_t owner = static_cast<uid_t>(-1);
    // An RPC caller's token overrides the declared process id and supplies the session and owner
    // uid. A caller inside the engine keeps its declared process id, takes the engine's own
    // session and keeps owner -1, which the check in Unsubscribe relies on.
    if (vl::sec::TokenPtr caller = vl::sec::CurrentCaller()) {
      const ULONG pid = static_cast<ULONG>(caller->pid);
      if (pid != processId)
        _vlScope.Trace(0, "Declared process %x, recorded as the caller's process %x", static_cast<unsigned>(processId),
                       static_cast<unsigned>(pid));
      processId = pid;
      session = caller->sessionId;
      owner = caller->uid;
    } else if (vl::sec::TokenPtr self = vl::sec::ProcessToken()) {
      session = self->sessionId;
    }
    // On kGroupExists the table is unchanged and nothing is sent. Otherwise the new subscriber
    // first gets the current reader snapshot, and a table that has just reached one record
    // activates the providers.
    HRESULT hr = m_subscribers.Add(callback, processId, group, session, owner, cookie);
    if (FAILED(hr)) return hr;
    SendReadersSnapshot(*cookie);
    if (m_subscribers.Size() == 1) OnFirstLastReceiver(true);
    return S_OK;
  });
}

HRESULT CVLReaderManager::Unsubscribe(ULONG cookie) {
  VL_TRACE_SCOPE("CVLReaderManager::Unsubscribe");
  vl::Guard([&]() -> HRESULT {
    const vl::sec::TokenPtr caller = vl::sec::CurrentCaller();
    bool refused = false;
    m_subscribers.Remove(
        cookie,
        [&](const CNotificator& n) {
          // In-engine callers and the system account may remove any record. An RPC caller may
          // remove only one recorded from an RPC call (owner not -1) with its own process id, so
          // records made inside the engine are out of its reach.
          if (!caller || vl::paths::IsSystemAccount(caller->uid)) return true;
          return n.ownerUid != static_cast<uid_t>(-1) && n.processId == static_cast<ULONG>(caller->pid);
        },
        refused);
    // A refused or unknown cookie still returns S_OK. Deactivation runs whenever the table is
    // empty after the call.
    if (refused)
      _vlScope.Trace(0, "Subscriber %x belongs to another process, not removed.", static_cast<unsigned>(cookie));
    if (m_subscribers.Size() == 0) OnFirstLastReceiver(false);
    return S_OK;
  });
  return S_OK;
}

// Holding m_csReaders keeps the reader list from changing mid-snapshot. Each reader is announced,
// then its card only when the connect delivery reported true.
void CVLReaderManager::SendReadersSnapshot(ULONG cookie) {
  VL_TRACE_SCOPE("CVLReaderManager::SendReadersSnapshot");
  std::lock_guard<std::recursive_mutex> g(m_csReaders);
  for (const ReaderEntry& e : m_saReaders)
    if (m_subscribers.SendToCookie(cookie, VL_eCE_READER_CONNECTED, e.name, {}, 0) && !e.card.empty())
      m_subscribers.SendToCookie(cookie, VL_eCE_CARD_PRESENTED, e.name, e.card, 0);
  _vlScope.Trace(0, "Resume snapshot sent to subscriber %x", static_cast<unsigned>(cookie));
}

// Activation (first) or deactivation goes to each provider that answers exactly S_OK for
// IVLReaderActivation; its result is only traced. A provider that cannot be instantiated ends the
// loop with that error and leaves later providers untouched. So does one that supports activation
// but lacks IVLReaderProvider or its name. Example: three providers, two supporting, the trace
// reads 3 and 2.
HRESULT CVLReaderManager::OnFirstLastReceiver(bool first) {
  VL_TRACE_SCOPE("CVLReaderManager::OnFirstLastReceiver");
  return vl::Guard([&]() -> HRESULT {
    _vlScope.Trace(0, first ? "First subscriber, sending activation command..."
                            : "Last subscriber, sending deactivation command...");
    _vlScope.Trace(0, "... to reader providers:");
    int total = 0, supporting = 0;
    for (const ProviderEntry& e : ProvidersSnapshot()) {
      ++total;
      vl::ComPtr<IUnknown> unk;
      HRESULT hr = Instance(e.item, unk);
      if (FAILED(hr)) return hr;
      vl::ComPtr<IVLReaderActivation> act;
      if (unk->QueryInterface(IID_PPV_ARGS(&act)) != S_OK || !act) continue;
      ++supporting;
      const HRESULT result = first ? act->Activate(nullptr) : act->Deactivate(nullptr);
      vl::ComPtr<IVLReaderProvider> provider;
      vl::Bstr name;
      if (FAILED(hr = unk->QueryInterface(IID_PPV_ARGS(&provider))) || !provider) return FAILED(hr) ? hr : E_NOINTERFACE;
      if (FAILED(hr = provider->get_Name(&name))) return hr;
      _vlScope.TraceW(0, "... to reader provider %ls, result %x", std::u16string(name.View()).c_str(),
                      static_cast<unsigned>(result));
    }
    _vlScope.Trace(0, "... of %d reader providers, %d support this notification.", total, supporting);
    return S_OK;
  });
}

// Forwards the arrival or removal to every provider supporting IVLReaderDeviceChange and ignores
// their results; only an instantiation failure stops the loop.
HRESULT CVLReaderManager::OnDeviceChanges(BOOL arrival, BSTR deviceName) {
  VL_TRACE_SCOPE("CVLReaderManager::OnDeviceChanges");
  return vl::Guard([&]() -> HRESULT {
    for (const ProviderEntry& e : ProvidersSnapshot()) {
      vl::ComPtr<IUnknown> unk;
      HRESULT hr = Instance(e.item, unk);
      if (FAILED(hr)) return hr;
      vl::ComPtr<IVLReaderDeviceChange> dc;
      if (unk->QueryInterface(IID_PPV_ARGS(&dc)) != S_OK || !dc) continue;
      if (arrival)
        dc->OnDeviceArrival(deviceName);
      else
        dc->OnDeviceRemoveComplete(deviceName);
    }
    return S_OK;
  });
}

// Providers are called outside m_csReaders (a provider may fire events from its own
// thread meanwhile); the subscribers' part runs under it, the provider's part before a
// suspension and after a resumption, as the order of the notifications asks.
HRESULT CVLReaderManager::OnSessionChanges(ULONG code, ULONG session) {
  VL_TRACE_SCOPE("CVLReaderManager::OnSessionChanges");
  vl::Guard([&]() -> HRESULT {
    // Codes 1 and 3 are connects and 2 and 4 are disconnects; any other code only reaches the
    // providers. The result is S_OK whatever happens inside.
    switch (code) {
      case 1:
      case 3: {
        _vlScope.Trace(0, code == 1 ? "WTS_CONSOLE_CONNECT" : "WTS_REMOTE_CONNECT");
        {
          std::lock_guard<std::recursive_mutex> g(m_csReaders);
          ResumeSession(session);
        }
        NotifyOnSessionChange(code, session);
        break;
      }
      case 2:
      case 4: {
        _vlScope.Trace(0, code == 2 ? "WTS_CONSOLE_DISCONNECT" : "WTS_REMOTE_DISCONNECT");
        NotifyOnSessionChange(code, session);
        std::lock_guard<std::recursive_mutex> g(m_csReaders);
        PauseSession(session);
        break;
      }
      default:
        _vlScope.Trace(0, "WTS_x (%x), not processed by engine.", static_cast<unsigned>(code));
        NotifyOnSessionChange(code, session);
    }
    return S_OK;
  });
  return S_OK;
}

// Every provider supporting IVLSessionChange hears the code and session; the first provider that
// fails to instantiate stops the rest.
HRESULT CVLReaderManager::NotifyOnSessionChange(ULONG code, ULONG session) {
  VL_TRACE_SCOPE("CVLReaderManager::notifyOnSessionChange");
  for (const ProviderEntry& e : ProvidersSnapshot()) {
    vl::ComPtr<IUnknown> unk;
    HRESULT hr = Instance(e.item, unk);
    if (FAILED(hr)) return hr;
    vl::ComPtr<IVLSessionChange> sc;
    if (unk->QueryInterface(IID_PPV_ARGS(&sc)) == S_OK && sc) sc->OnSessionChange(code, session);
  }
  return S_OK;
}

// Runs under m_csReaders. The session's subscribers see each card removed before its reader
// disconnects, the reverse of the snapshot order. They are then marked ignored, so later
// deliveries answer them kWrongSession until ResumeSession.
void CVLReaderManager::PauseSession(ULONG session) {
  VL_TRACE_SCOPE("CVLReaderManager::PauseSession");
  _vlScope.Trace(0, "Suspend session %d...", static_cast<int>(session));
  for (const ReaderEntry& e : m_saReaders) {
    if (!e.card.empty()) m_subscribers.SendToSession(session, VL_eCE_CARD_REMOVED, e.name, e.card, 0);
    m_subscribers.SendToSession(session, VL_eCE_READER_DISCONNECTED, e.name, {}, 0);
  }
  const int n = m_subscribers.IgnoreSession(session, true);
  _vlScope.Trace(0, "... Session %d (%d subscribers) suspended.", static_cast<int>(session), n);
}

// Un-ignores the session's subscribers first so the snapshot can reach them; with n = 0 no
// snapshot is sent. A card is re-announced only when its reader's connect reached at least one
// subscriber.
void CVLReaderManager::ResumeSession(ULONG session) {
  VL_TRACE_SCOPE("CVLReaderManager::ResumeSession");
  _vlScope.Trace(0, "(Re-)activate session %d...", static_cast<int>(session));
  const int n = m_subscribers.IgnoreSession(session, false);
  if (n != 0)
    for (const ReaderEntry& e : m_saReaders)
      if (m_subscribers.SendToSession(session, VL_eCE_READER_CONNECTED, e.name, {}, 0) > 0 && !e.card.empty())
        m_subscribers.SendToSession(session, VL_eCE_CARD_PRESENTED, e.name, e.card, 0);
  _vlScope.Trace(0, "... Resume snapshot sent to session %d (%d subscribers), session (re-)activated.",
                 static_cast<int>(session), n);
}

}  // namespace vlcardsvc

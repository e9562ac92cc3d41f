// Card-event subscriptions: the subscriber map, the callback object CVLCardCallback that
// the engine reaches through the callback transport, its desktop filter and winner
// answer, delivery by window message or callback function, and the exports
// VLSCSubscribe, VLSCSubscribeCallbacks and VLSCSetWinner.
//
// The desktop filter also drops events while the process's session is locked or not
// active (the input desktop is then not the user's), unless the process runs as the
// system account; only when the session itself is unknown does an input desktop that
// cannot be opened let events pass.
#include <cstring>

#include "client.h"
#include "vlcommon/datacallback.h"
#include "vlplatform/desktop.h"
#include "vlplatform/error.h"
#include "vlplatform/paths.h"
#include "vlplatform/process.h"
#include "vlplatform/session.h"
#include "vlplatform/text.h"

// Gives the C-linkage exports default symbol visibility so they can be reached from outside the
// shared library.
#define VLSC_EXPORT extern "C" __attribute__((visibility("default")))

namespace vlcardclient {

namespace {

// Returned for a subscription version above the supported maximum and for a subscriber kind that
// is neither window nor callbacks.
constexpr HRESULT kNotSupported = static_cast<HRESULT>(0x80070032u);

// The object handed to the engine for one subscriber. Subscribe creates it, calls Register, then
// SetWindow or SetCallbacks, then Encode and StartListening. Each event then arrives in
// InternalOnEvent, passes FilterEvents and goes to WindowCallback or FunctionsCallback according
// to m_kind.
class CVLCardCallback : public CVLDataCallback {
 public:
  CVLCardCallback() {
    VL_TRACE_SCOPE("CVLCardCallback");
    _vlScope.Trace(0, "CVLCardCallback: constructor");
  }
  ~CVLCardCallback() override {
    VL_TRACE_SCOPE("CVLCardCallback");
    _vlScope.Trace(0, "CVLCardCallback: destructor");
    // Unregisters only when Register succeeded, so an object whose registration failed is released
    // without touching the transport.
    if (m_registered) vlcallback::UnregisterCallback(this);
  }
  // Registration with the transport (the second half of construction).
  HRESULT Register() {
    HRESULT hr = vlcallback::RegisterCallback(this);
    m_registered = SUCCEEDED(hr);
    return hr;
  }
  // SetWindow and SetCallbacks each overwrite m_kind, so the last one called decides how events
  // are delivered.
  void SetWindow(HWND hWnd, UINT uMsg) {
    m_kind = kKindWindow;
    m_hWnd = hWnd;
    m_uMsg = uMsg;
  }
  void SetCallbacks(const VLSC_CALLBACK_SUBSCRIPTION& c) {
    m_kind = kKindCallbacks;
    m_callbacks = c;
  }
  ULONG Kind() const { return m_kind; }
  // The marshal packet the engine's proxy is built from.
  HRESULT Encode(CHeapBlob& out) { return MarshalInterface(out, IID_IVLDataCallback, MSHCTX_LOCAL, MSHLFLAGS_NORMAL); }

  // Repeat calls are harmless: a second call returns S_FALSE. The flag is set under m_listenLock
  // before subscribing and put back if the subscription fails, so a later call can try again.
  HRESULT StartListening() override {
    VL_TRACE_SCOPE("CVLCardCallback::StartListening");
    CSimpleLockScope g(m_listenLock);
    if (m_listening) return S_FALSE;
    m_listening = true;
    HRESULT hr = vlcallback::SubscribeToOutprocEvents(this);
    if (FAILED(hr)) {
      m_listening = false;
      return VLSC_FAIL("SubscribeToOutprocEvents( pStub )", hr);
    }
    return S_OK;
  }
  HRESULT StopListening() override {
    VL_TRACE_SCOPE("CVLCardCallback::StopListening");
    CSimpleLockScope g(m_listenLock);
    if (!m_listening) return S_FALSE;
    // The flag is cleared before the unsubscribe call, so after a failed unsubscribe a further
    // StopListening returns S_FALSE.
    m_listening = false;
    HRESULT hr = vlcallback::UnsubscribeFromOutprocEvents(this);
    if (FAILED(hr)) return VLSC_FAIL("UnsubscribeFromOutprocEvents( pStub )", hr);
    return S_OK;
  }

  HRESULT InternalOnEvent(const VL_OPER_EVENT* header, ULONG count, const VL_EVPARAM* params) override {
    VL_TRACE_SCOPE("CVLCardCallback::InternalOnEvent");
    try {
      // Filtered events answer S_FALSE and are never delivered. FilterEvents has already rejected
      // a null header, null params and a zero count, so params[0] exists below.
      if (FilterEvents(_vlScope, header, count, params)) return S_FALSE;
      const LONG code = static_cast<LONG>(params[0].EvParamID);
      // The reader is the value of params[0] only when that value is a string; any other value
      // type gives a null reader.
      const WCHAR* reader = params[0].EvValue.VarType == VLVAR_STRING ? params[0].EvValue.pwszVal : nullptr;
      switch (m_kind) {
        case kKindWindow: return WindowCallback(_vlScope, code, reader);
        case kKindCallbacks: return FunctionsCallback(_vlScope, code, reader);
        default: return kNotSupported;
      }
    } catch (...) {
      _vlScope.Trace(0, "catch(...)");
      return E_FAIL;
    }
  }

 private:
  static bool RunsAsSystem() { return vl::paths::IsSystemAccount(); }

  // True when the thread's desktop takes the input (or the process is the system account).
  static bool TestDesktop(VLTraceNS::CTraceScope& scope) {
    HDESK input = OpenInputDesktop(0, FALSE, DESKTOP_ENUMERATE | DESKTOP_READOBJECTS);
    if (!input) {
      vl::session::SessionInfo s;
      const bool known = vl::session::QuerySession(vl::desktop::CurrentSession(), s);
      // If the session is known and is locked or inactive, only the system account passes. If it
      // is known, unlocked and active, or if it is unknown, the event passes. For example, a
      // locked session with a user-account process returns false.
      if (known && (s.locked || !s.active)) {
        if (RunsAsSystem()) {
          scope.Trace(0, "System Account, process anyway!");
          return true;
        }
        scope.Trace(0, "Session locked or not active");
        return false;
      }
      scope.Trace(0, "Cannot access input desktop, process anyway!");
      return true;
    }
    // The 261 code units take 522 bytes, and each query is given 520, so the last unit stays zero
    // and each name is terminated.
    char16_t mine[261] = {}, theirs[261] = {};
    DWORD needed = 0;
    HDESK own = GetThreadDesktop(GetCurrentThreadId());
    // If either name query fails, same is false and the desktops count as different, so only the
    // system account still passes.
    const bool same = GetUserObjectInformationW(own, UOI_NAME, mine, sizeof mine - 2, &needed) &&
                      GetUserObjectInformationW(input, UOI_NAME, theirs, sizeof theirs - 2, &needed) &&
                      std::u16string_view(mine) == std::u16string_view(theirs);
    CloseDesktop(input);
    if (same) return true;
    scope.Trace(0, "Input Desktop != Thread Desktop");
    if (RunsAsSystem()) {
      scope.Trace(0, "System Account, process anyway!");
      return true;
    }
    return false;
  }

  // True: the event is taken here and not delivered.
  static bool FilterEvents(VLTraceNS::CTraceScope& scope, const VL_OPER_EVENT* header, ULONG count,
                           const VL_EVPARAM* params) {
    if (!header || !count || !params) return true;
    const LONG code = static_cast<LONG>(params[0].EvParamID);
    // This internal event is dropped before the desktop test and never reaches a subscriber.
    if (code == VL_eCE_INT_EVENT_2) return true;
    if (!TestDesktop(scope)) {
      scope.Trace(0, "Wrong desktop, message ignored");
      return true;
    }
    // This internal event is never delivered either. It picks as winner the process owning the
    // active window of the foreground GUI thread, falling back to the foreground window. With no
    // window the pid stays 0, and 0 is sent as the winner.
    if (code == VL_eCE_INT_EVENT_1) {
      GUITHREADINFO gti{};
      gti.cbSize = sizeof gti;
      HWND hwnd = GetGUIThreadInfo(0, &gti) ? gti.hwndActive : nullptr;
      if (!hwnd) hwnd = GetForegroundWindow();
      scope.Trace(0, "hwnd: 0x%08x", static_cast<unsigned>(reinterpret_cast<uintptr_t>(hwnd)));
      DWORD pid = 0;
      if (hwnd) GetWindowThreadProcessId(hwnd, &pid);
      VLSCSetWinner(pid, nullptr);
      scope.Trace(0, "Selected winner process %x", static_cast<unsigned>(pid));
      return true;
    }
    return false;
  }

  static void TraceReceived(VLTraceNS::CTraceScope& scope, LONG code, const WCHAR* reader) {
    scope.TraceW(0, "Received message %x (%ls): Reader %ls", static_cast<unsigned>(code),
                 vl::W(vlcards::CardEventText(code)).c_str(), reader ? reader : u"<unknown>");
  }

  HRESULT WindowCallback(VLTraceNS::CTraceScope& scope, LONG code, const WCHAR* reader) {
    TraceReceived(scope, code, reader);
    // Codes outside 1 to 5 are only traced as unknown; they are still sent to the window.
    if (code < 1 || code > 5) scope.Trace(0, "  Unknown message %x", static_cast<unsigned>(code));
    // The message goes out only when both the window and the message number are non-zero.
    // SendMessageW returns after the window procedure has handled it, while the reader string
    // taken from the event parameters is still in use by this call.
    if (m_hWnd && m_uMsg)
      SendMessageW(m_hWnd, m_uMsg, static_cast<WPARAM>(static_cast<intptr_t>(code)), reinterpret_cast<LPARAM>(reader));
    return S_OK;
  }

  // Maps each event code to its function in the copied record. A null function or an unknown code
  // is traced and skipped. Each function's result is only traced, so delivery always answers S_OK.
  HRESULT FunctionsCallback(VLTraceNS::CTraceScope& scope, LONG code, const WCHAR* reader) {
    TraceReceived(scope, code, reader);
    const VLSC_CALLBACK_SUBSCRIPTION& c = m_callbacks;
    PFN_VLSC_READER_EVENT simple = nullptr;
    switch (code) {
      case VL_eCE_READER_CONNECTED: simple = c.pfnReaderConnected; break;
      case VL_eCE_READER_DISCONNECTED: simple = c.pfnReaderDisconnected; break;
      case VL_eCE_CARD_REMOVED: simple = c.pfnCardRemoved; break;
      case VL_eCE_CARD_READY_EXCLUSIVE: simple = c.pfnCardReady; break;
      // A presented card needs its name and info first. Version 2 info is requested, and if that
      // call fails the function is not called.
      case VL_eCE_CARD_PRESENTED: {
        if (!c.pfnCardPresented) {
          scope.Trace(0, "... NULL, bypassed.");
          return S_OK;
        }
        VL_CARDINFO info{};
        info.ulVersion = VL_CARDINFO_VERSION_2;
        BSTR name = nullptr;
        HRESULT hr = VLSCGetCardInfo(reader, &name, &info);
        if (FAILED(hr)) {
          scope.Trace(0, "result %x, bypassed!", static_cast<unsigned>(hr));
          return S_OK;
        }
        scope.Trace(0, "--> before callback");
        hr = c.pfnCardPresented(reader, name, &info, c.pContext);
        scope.Trace(0, "<-- after callback, hr = %x", static_cast<unsigned>(hr));
        // The name is freed after the function returns, so a subscriber that needs it later must
        // copy it.
        SysFreeString(name);
        return S_OK;
      }
      default: scope.Trace(0, "  Unknown message %x", static_cast<unsigned>(code)); return S_OK;
    }
    if (!simple) {
      scope.Trace(0, "... NULL, bypassed.");
      return S_OK;
    }
    scope.Trace(0, code == VL_eCE_CARD_READY_EXCLUSIVE ? "--> before callback (SC_READY Legacy)" : "--> before callback");
    const HRESULT hr = simple(reader, c.pContext);
    scope.Trace(0, "<-- after callback, hr = %x", static_cast<unsigned>(hr));
    return S_OK;
  }

  CSimpleLockObject m_listenLock;
  bool m_listening = false;
  bool m_registered = false;
  // Window delivery is the default until SetWindow or SetCallbacks runs.
  ULONG m_kind = kKindWindow;
  HWND m_hWnd = nullptr;
  UINT m_uMsg = 0;
  VLSC_CALLBACK_SUBSCRIPTION m_callbacks{};
};

// Groups 5 to 8 become 1 to 4 and exclusive (written back); one normal-group subscriber
// per process.
HRESULT AddSubscriber(VLTraceNS::CTraceScope& scope, Subscriber entry, ULONG& group) {
  // Groups 5 to 8 are the exclusive forms of 1 to 4. For example, group 6 is stored as 2 with
  // exclusive set, and 2 is written back into the caller's record.
  if (group >= 5 && group <= 8) {
    group -= 4;
    entry.exclusive = true;
  }
  entry.group = group;
  // Any entry already in the normal group, whether or not the engine has accepted it, makes a
  // second one fail, and the new entry is then not added.
  if (group == VL_SUB_GROUP_NORMAL) {
    for (const auto& [cookie, other] : OperMap())
      if (other.group == VL_SUB_GROUP_NORMAL)
        return Fail(scope, "( g_OperMap.GetValueAt( i ).Group != VL_SUB_GROUP_NORMAL )", VLSC_E_NORMAL_GROUP_TAKEN,
                    __LINE__);
  }
  entry.processId = static_cast<ULONG>(getpid());
  // Cookie 0 marks an entry the engine has not yet accepted; Subscribe picks up exactly these.
  OperMap().emplace_back(0, std::move(entry));
  return S_OK;
}

// Runs under ApiLock: checks the version, adds the record through add, then either returns S_FALSE
// when there is no binding (the entry keeps cookie 0) or sends it at once through Subscribe, which
// takes ApiLock again while it is held here.
HRESULT SubscribeRecord(DWORD dwVersion, const std::function<HRESULT(VLTraceNS::CTraceScope&)>& add) {
  VL_TRACE_SCOPE("Subscribe");
  std::lock_guard g(ApiLock());
  HRESULT hr = vl::Guard([&]() -> HRESULT {
    if (dwVersion > VLSC_SUBSCRIPTION_VERSION_MAX) {
      _vlScope.Trace(0, "Do not support version %d, max supported is %d", static_cast<int>(dwVersion),
                     static_cast<int>(VLSC_SUBSCRIPTION_VERSION_MAX));
      // The version check comes first, so an unsupported record changes neither the map nor its
      // group.
      return kNotSupported;
    }
    HRESULT added = add(_vlScope);
    if (FAILED(added)) return added;
    if (!Bound()) return S_FALSE;
    return Subscribe();
  });
  _vlScope.TraceResult("Subscribe", hr);
  return hr;
}

std::u16string ProcessPath() {
  std::u16string path = vl::W(vl::paths::ExecutablePath());
  // The path sent to the engine is cut to its first 260 code units.
  if (path.size() > 260) path.resize(260);
  return path;
}

}  // namespace

HRESULT AddWindowSubscriber(VLSC_WINDOW_SUBSCRIPTION* record) {
  VL_TRACE_SCOPE("_addSubscriber");
  Subscriber entry;
  entry.kind = kKindWindow;
  entry.hWnd = record->hWnd;
  entry.uMsg = record->uMsg;
  return AddSubscriber(_vlScope, std::move(entry), record->Group);
}

// Sends each pending entry (cookie 0) to the engine in map order, each with its own callback
// object. The first failure returns at once: entries already sent keep their cookies, and later
// ones stay pending for the next call.
HRESULT Subscribe() {
  VL_TRACE_SCOPE("_subscribe");
  std::lock_guard g(ApiLock());
  if (!Bound()) return CO_E_INIT_RPC_CHANNEL;
  const std::u16string path = ProcessPath();
  for (auto& [cookie, entry] : OperMap()) {
    if (cookie != 0) continue;
    vl::ComPtr<IVLDataCallback> object;
    HRESULT hr = vl::CreateComInstance<CVLCardCallback>(object.GetAddressOf());
    auto* raw = static_cast<CVLCardCallback*>(object.Get());
    if (SUCCEEDED(hr)) hr = raw->Register();
    // A failed creation or registration returns before the entry changes. The ComPtr releases the
    // object, whose destructor unregisters only if Register had succeeded.
    if (FAILED(hr)) return VLSC_FAIL("CComObject<CVLCardCallback>::CreateInstance( &pEvent )", hr);
    if (entry.kind == kKindWindow)
      raw->SetWindow(entry.hWnd, entry.uMsg);
    else if (entry.kind == kKindCallbacks)
      raw->SetCallbacks(entry.callbacks);
    else
      return kNotSupported;
    CHeapBlob packet;
    if (FAILED(hr = raw->Encode(packet))) return VLSC_FAIL("Encode( dbMarshal )", hr);
    // Listening starts before the engine call and is stopped again below if that call fails.
    if (FAILED(hr = raw->StartListening())) return hr;
    ULONG newCookie = 0;
    hr = CallEngine([&] {
      return rpc::SCE_Subscribe(Binding(), path.c_str(), entry.processId, entry.group, packet.cbData, packet.pbData,
                                &newCookie);
    });
    // A zero cookie from the engine counts as failure, since 0 marks an entry as still pending.
    if (FAILED(hr) || newCookie == 0) {
      raw->StopListening();
      return FAILED(hr) ? VLSC_FAIL("hr", hr) : VLSC_FAIL("dwCookie", E_FAIL);
    }
    cookie = newCookie;
    // The entry's reference keeps the callback object alive while subscribed; UnsubscribeAll uses
    // it to stop listening.
    entry.callback = vl::ComPtr<IVLInternalCallback>(static_cast<IVLInternalCallback*>(raw));
    if (entry.kind == kKindWindow)
      _vlScope.Trace(0, "Subscribed client( cookie 0x%x ): Process %x, Group %x, hWnd %x, Msg %x.",
                     static_cast<unsigned>(cookie), static_cast<unsigned>(entry.processId),
                     static_cast<unsigned>(entry.group),
                     static_cast<unsigned>(reinterpret_cast<uintptr_t>(entry.hWnd)), static_cast<unsigned>(entry.uMsg));
    else
      _vlScope.Trace(0, "Subscribed client( cookie 0x%x ): Process %x, Group %x, Callbacks %p, %p, %p, %p, %p",
                     static_cast<unsigned>(cookie), static_cast<unsigned>(entry.processId),
                     static_cast<unsigned>(entry.group), reinterpret_cast<void*>(entry.callbacks.pfnReaderConnected),
                     reinterpret_cast<void*>(entry.callbacks.pfnReaderDisconnected),
                     reinterpret_cast<void*>(entry.callbacks.pfnCardPresented),
                     reinterpret_cast<void*>(entry.callbacks.pfnCardRemoved),
                     reinterpret_cast<void*>(entry.callbacks.pfnCardReady));
  }
  return S_OK;
}

// Removes entries in map order and returns how many exclusive ones were kept; force removes
// exclusive entries too.
ULONG UnsubscribeAll(bool force) {
  VL_TRACE_SCOPE("UnsubscribeAll");
  std::lock_guard g(ApiLock());
  auto& map = OperMap();
  ULONG kept = 0;
  for (size_t i = 0; i < map.size();) {
    auto& [cookie, entry] = map[i];
    if (entry.exclusive && !force) {
      _vlScope.Trace(0, "Cannot unsubscribe exclusive client( cookie 0x%x )", static_cast<unsigned>(cookie));
      ++kept;
      ++i;
      continue;
    }
    HRESULT hr = S_OK;
    // Entries still pending have no callback object and are removed without any call.
    if (entry.callback) {
      // A failed StopListening ends the loop, leaving this entry and all later ones in the map and
      // out of the returned count.
      if (FAILED(hr = entry.callback->StopListening())) break;
      // The engine's answer is only traced, and the entry is removed either way; with no binding,
      // no call is made.
      if (Binding()) hr = CallEngine([&] { return rpc::SCE_Unsubscribe(Binding(), cookie); });
    }
    if (entry.kind == kKindWindow)
      _vlScope.Trace(0, "Unsubscribed client( cookie 0x%x ): hWnd %x, Msg %x, result : %x", static_cast<unsigned>(cookie),
                     static_cast<unsigned>(reinterpret_cast<uintptr_t>(entry.hWnd)), static_cast<unsigned>(entry.uMsg),
                     static_cast<unsigned>(hr));
    else
      _vlScope.Trace(0, "Unsubscribed client( cookie 0x%x ): Callbacks, result : %x", static_cast<unsigned>(cookie),
                     static_cast<unsigned>(hr));
    // i is not advanced after an erase, because the next entry moves into slot i.
    map.erase(map.begin() + static_cast<ptrdiff_t>(i));
  }
  return kept;
}

}  // namespace vlcardclient

using namespace vlcardclient;

VLSC_EXPORT HRESULT VLSCSubscribe(VLSC_WINDOW_SUBSCRIPTION* pSubscription) {
  // A null record is answered with success and nothing is added.
  if (!pSubscription) return S_OK;
  return SubscribeRecord(pSubscription->dwVersion,
                         [&](VLTraceNS::CTraceScope&) { return AddWindowSubscriber(pSubscription); });
}

VLSC_EXPORT HRESULT VLSCSubscribeCallbacks(VLSC_CALLBACK_SUBSCRIPTION* pSubscription) {
  if (!pSubscription) return S_OK;
  return SubscribeRecord(pSubscription->dwVersion, [&](VLTraceNS::CTraceScope& scope) {
    Subscriber entry;
    entry.kind = kKindCallbacks;
    // The whole record is copied, context pointer included, so the caller's record need not
    // outlive the call; Group is written back through the reference.
    entry.callbacks = *pSubscription;
    return AddSubscriber(scope, std::move(entry), pSubscription->Group);
  });
}

VLSC_EXPORT HRESULT VLSCSetWinner(ULONG ulWinnerProcess, const WCHAR* szReader) {
  return CardExport("VLSCSetWinner", [&](VLTraceNS::CTraceScope& _vlScope, handle_t h) -> HRESULT {
    // CardExport supplies the binding handle h. A null reader is sent as an empty string, which is
    // how FilterEvents names no reader.
    HRESULT hr = CallEngine([&] { return rpc::SCE_SetWinner(h, ulWinnerProcess, szReader ? szReader : u""); });
    if (FAILED(hr))
      return VLSC_FAIL("_com_get_rpc_error( proxy_SCE_SetWinner( (*g_pClient), ulWinnerProcess, szReader ) )", hr);
    return S_OK;
  });
}

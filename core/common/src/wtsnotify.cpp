/*
 * Bridges session-change notifications to a plain function callback. CVLWTSCallback::Register
 * creates a CVLWTSCallbackNotification, points it at Trampoline with this object as context and
 * registers it with a host. OnSessionNotification packs the session id and the message into an
 * event passed to OnEvent. InternalOnEvent unpacks them and calls the stored function under
 * m_cbLock. Unregistering and destruction clear the callback before anything else, so a late
 * notification finds no function to call; CVLTerminalServer holds the session list of a local or
 * named server.
 */
#include "vlcommon/wtsnotify.h"

#include "vlcommon/trace.h"
#include "vlplatform/clock.h"
#include "vlplatform/comobj.h"

// ---- CVLWTSCallbackNotification ----

void CVLWTSCallbackNotification::SetCallback(PFN_VLWTSCALLBACK callback, void* context) {
  CSimpleLockScope l(m_cbLock);
  m_pfnCallback = callback;
  // A cleared callback also drops its context.
  m_pContext = callback ? context : nullptr;
}

HRESULT CVLWTSCallbackNotification::QueryInterfaceFallback(REFIID riid, void** ppv) {
  // *ppv is nulled before the interface check, so a failed query leaves no stale pointer.
  if (!ppv) return E_POINTER;
  *ppv = nullptr;
  if (riid != IID_IVLWTSNotificationCallback) return E_NOINTERFACE;
  auto* p = static_cast<IVLWTSNotificationCallback*>(this);
  p->AddRef();
  *ppv = p;
  return S_OK;
}

HRESULT CVLWTSCallbackNotification::OnSessionNotification(ULONG sessionId, ULONG message) {
  VL_TRACE_SCOPE("CVLWTSCallbackNotification::OnSessionNotification");
  return vl::Guard([&]() -> HRESULT {
    VL_OPER_EVENT h{};
    h.VendorUID = VL_SESSION_EVENT_VENDOR;
    GetSystemTimeAsFileTime(&h.TimeStamp);
    h.uGroup = EVGROUP_OPERATION;
    h.uType = 0;
    // Both values travel as parameters with the same id and are told apart only by order: session
    // first, message second.
    h.SessionID = 0;
    VL_EVPARAM p[2];
    p[0].EvParamID = PRMID_SESSION_CHANGE;
    p[0].EvValue.SetULong(sessionId, VLVAR_ULONG);
    p[1].EvParamID = PRMID_SESSION_CHANGE;
    p[1].EvValue.SetULong(message, VLVAR_ULONG);
    return static_cast<IVLDataCallback*>(this)->OnEvent(&h, 2, p);
  });
}

HRESULT CVLWTSCallbackNotification::InternalOnEvent(const VL_OPER_EVENT*, ULONG count, const VL_EVPARAM* params) {
  VL_TRACE_SCOPE("CVLWTSCallbackNotification::InternalOnEvent");
  // Anything but exactly two ULONG parameters is refused.
  if (count != 2 || !params || params[0].EvValue.VarType != VLVAR_ULONG || params[1].EvValue.VarType != VLVAR_ULONG)
    return E_INVALIDARG;
  // Held during the call: clearing the callback waits for it.
  CSimpleLockScope l(m_cbLock);
  // Once the callback is cleared, late events fail with E_INVALIDARG.
  if (!m_pfnCallback) return E_INVALIDARG;
  ULONG session = params[0].EvValue.ulVal, message = params[1].EvValue.ulVal;
  _vlScope.Trace(0, "Session %d, Message %d", static_cast<int>(session), static_cast<int>(message));
  PFN_VLWTSCALLBACK fn = m_pfnCallback;
  void* ctx = m_pContext;
  HRESULT hr = vl::Guard([&] { return fn(ctx, session, message); });
  if (FAILED(hr)) _vlScope.TraceResult("", hr);
  return hr;
}

// ---- CVLWTSCallback ----

HRESULT CVLWTSCallback::Trampoline(void* context, ULONG sessionId, ULONG message) {
  return vl::Guard([&] { return static_cast<CVLWTSCallback*>(context)->WTSessionChange(sessionId, message); });
}

HRESULT CVLWTSCallback::Register(IVLWTSNotification* target) {
  VL_TRACE_SCOPE("CVLWTSCallback::Register");
  HRESULT hr = vl::Guard([&]() -> HRESULT {
    CSimpleLockScope l(m_wtsLock);
    vl::ComPtr<IVLWTSNotificationCallback> notification;
    VLCHECK(vl::CreateComInstance<CVLWTSCallbackNotification>(notification.ReleaseAndGetAddressOf()));
    // The callback is set before registering, so a notification sent at once is not lost.
    static_cast<CVLWTSCallbackNotification*>(notification.Get())->SetCallback(&Trampoline, this);
    vl::ComPtr<IVLWTSNotification> host(target);
    if (!host) {
      vl::ComPtr<IUnknown> unk;
      // With no target given, the host is created from CLSID_FPHost.
      VLCHECK(CoCreateInstance(CLSID_FPHost, nullptr, CLSCTX_ALL, IID_PPV_ARGS(&unk)));
      VLCHECK(unk->QueryInterface(IID_PPV_ARGS(&host)));
    }
    vl::ComPtr<IUnknown> cookie;
    VLCHECK(notification->QueryInterface(IID_PPV_ARGS(&cookie)));
    HRESULT r = host->RegisterNotification(cookie.Get());
    if (FAILED(r)) {
      // When registration fails the callback is cleared, so the new object cannot reach this one
      // if the host kept it.
      static_cast<CVLWTSCallbackNotification*>(notification.Get())->SetCallback(nullptr, nullptr);
      VLCHECK(r);
    }
    // Replaces an earlier registration's object, which can no longer reach us.
    if (m_pNotification) static_cast<CVLWTSCallbackNotification*>(m_pNotification.Get())->SetCallback(nullptr, nullptr);
    m_pNotification = notification;
    m_pTarget = host;
    return r;
  });
  if (FAILED(hr)) _vlScope.TraceResult("", hr);
  return hr;
}

void CVLWTSCallback::ClearCallback() {
  // Without m_wtsLock: a running change may itself call into this object.
  vl::ComPtr<IVLWTSNotificationCallback> n;
  {
    CSimpleLockScope l(m_wtsLock);
    n = m_pNotification;
  }
  if (n) static_cast<CVLWTSCallbackNotification*>(n.Get())->SetCallback(nullptr, nullptr);
}

void CVLWTSCallback::Unregister() {
  VL_TRACE_SCOPE("CVLWTSCallback::Unregister");
  ClearCallback();
  CSimpleLockScope l(m_wtsLock);
  // Either nothing was registered or an earlier call already unregistered.
  if (!m_pNotification) return;
  HRESULT hr = vl::Guard([&]() -> HRESULT {
    vl::ComPtr<IVLWTSNotification> host = m_pTarget;
    if (!host) {
      vl::ComPtr<IUnknown> unk;
      VLCHECK(CoCreateInstance(CLSID_FPHost, nullptr, CLSCTX_ALL, IID_PPV_ARGS(&unk)));
      VLCHECK(unk->QueryInterface(IID_PPV_ARGS(&host)));
    }
    vl::ComPtr<IUnknown> cookie;
    VLCHECK(m_pNotification->QueryInterface(IID_PPV_ARGS(&cookie)));
    return host->UnregisterNotification(cookie.Get());
  });
  // The references are dropped only when the host accepted the unregistration; on failure they
  // stay, so a later call can try again.
  if (SUCCEEDED(hr)) {
    m_pNotification.Reset();
    m_pTarget.Reset();
  } else {
    _vlScope.TraceResult("", hr);
  }
}

CVLWTSCallback::~CVLWTSCallback() {
  // The destructor drops both references whatever Unregister returned.
  Unregister();
  ClearCallback();
  CSimpleLockScope l(m_wtsLock);
  m_pNotification.Reset();
  m_pTarget.Reset();
}

// ---- the console session and the session list ----

DWORD vlcore::GetActiveConsoleSessionId() { return WTSGetActiveConsoleSessionId(); }

CVLTerminalServer::CVLTerminalServer(const WCHAR* serverName) {
  VL_TRACE_SCOPE("CVLTerminalServer::CVLTerminalServer");
  // Without a name, m_hServer keeps its initial value, and the enumeration uses that value.
  if (serverName && *serverName) m_hServer = WTSOpenServerW(serverName);
  WTS_SESSION_INFOW* list = nullptr;
  DWORD count = 0;
  // Reserved 0 and version 1 are the values the call requires; on failure m_pSessions and
  // m_dwCount are left as they were and the error is traced.
  if (WTSEnumerateSessionsW(m_hServer, 0, 1, &list, &count)) {
    m_pSessions = list;
    m_dwCount = count;
  } else {
    _vlScope.TraceResult("WTSEnumerateSessionsW", HRESULT_FROM_WIN32(GetLastError()));
  }
}

CVLTerminalServer::~CVLTerminalServer() {
  if (m_hServer) WTSCloseServer(m_hServer);
  // The session list is freed with WTSFreeMemory, as the enumeration requires.
  if (m_pSessions) WTSFreeMemory(m_pSessions);
}

// The life cycle of the client half: VLSCInit, VLSCTerm, VLSCTermEx, the binding to the
// session's card engine (also when the engine starts after the client), and the frame of
// every card export.
//
// The binding requires a server of the expected account (the system account for a
// "System" engine, the caller's own uid for a "User" one): a process squatting the
// endpoint is never sent a PIN. A start event made by another account is not waited on;
// each VLSCInit then tries the endpoint directly.
#include <unistd.h>

#include <memory>
#include <new>

#include "client.h"
#include "vlcommon/datacallback.h"
#include "vlplatform/error.h"
#include "vlplatform/namedobj.h"
#include "vlplatform/paths.h"
#include "vlplatform/rpc.h"
#include "vlplatform/session.h"
#include "vlplatform/threadpool.h"

#define VLSC_EXPORT extern "C" __attribute__((visibility("default")))

namespace vlcardclient {

namespace {

// The binding handle of RpcvlcardclientImpl on one engine endpoint.
class CRpcClient {
 public:
  CRpcClient() = default;
  ~CRpcClient() {
    if (m_binding) RpcBindingFree(&m_binding);
  }
  CRpcClient(const CRpcClient&) = delete;
  CRpcClient& operator=(const CRpcClient&) = delete;

  // ncalrpc on endpoint, packet privacy, a server of serverUid only.
  RPC_STATUS Bind(const std::u16string& endpoint, uid_t serverUid) {
    WCHAR* text = nullptr;
    RPC_STATUS s = RpcStringBindingComposeW(nullptr, u"ncalrpc", nullptr, endpoint.c_str(), nullptr, &text);
    if (s == 0) s = RpcBindingFromStringBindingW(text, &m_binding);
    RpcStringFreeW(&text);
    if (s == 0) s = RpcBindingSetAuthInfoW(m_binding, nullptr, RPC_C_AUTHN_LEVEL_PKT_PRIVACY, RPC_C_AUTHN_WINNT, nullptr, 0);
    if (s == 0) s = vl::rpc::BindingRequireServerUid(m_binding, serverUid);
    return s;
  }
  bool IsServerListening() {
    if (!m_binding) return false;
    RPC_STATUS s = RpcEpResolveBinding(m_binding, rpc::Interface());
    if (s == 0) s = RpcMgmtIsServerListening(m_binding);
    return s == 0;
  }
  handle_t Handle() const { return m_binding; }

 private:
  RPC_BINDING_HANDLE m_binding = nullptr;
};

struct ClientState {
  std::recursive_mutex lock;
  long initCount = 0;
  std::unique_ptr<CRpcClient> client;
  std::unique_ptr<vl::NamedEvent> startEvent;  // kept for the life of the process
  WAIT_HANDLE startWait = nullptr;
  // Raised by every registration and unregistration: a wait callback that was already
  // running when its wait was unregistered finds another number and does nothing.
  uintptr_t waitGeneration = 0;
  bool callbackInit = false;
  std::vector<std::pair<ULONG, Subscriber>> operMap;
};

// Never destroyed: it outlives every static destructor and the library's unload.
ClientState& State() {
  alignas(ClientState) static unsigned char storage[sizeof(ClientState)];
  static ClientState* st = new (storage) ClientState();
  return *st;
}

// The account an engine of this process must run as.
uid_t EngineUid(bool system) { return system ? vl::paths::SystemUid() : geteuid(); }

std::u16string EndpointName() {
  bool system = false;
  GetSCEngineName(&system);
  const std::string ep = rpc::EndpointName(system, vl::session::ProcessSessionId(), geteuid());
  return std::u16string(ep.begin(), ep.end());
}

// The start event "<engine name>_StartEvent" in the session's namespace: created (manual
// reset, not set) or opened. Null when it cannot be made or another account made it
// (GetLastError: ERROR_ACCESS_DENIED for the latter).
std::unique_ptr<vl::NamedEvent> CreateSCEngineEvent(VLTraceNS::CTraceScope& scope) {
  bool system = false;
  const std::u16string name = GetSCEngineName(&system) + u"_StartEvent";
  scope.TraceW(0, "sEvent(%ls)", name.c_str());
  auto ev = vl::NamedEvent::Create(name, true, false, vl::ObjectAccess::OthersMayWait);
  if (ev && ev->OwnerUid() != EngineUid(system) && ev->OwnerUid() != geteuid()) {
    scope.Trace(0, "Start event made by uid %u: not used", static_cast<unsigned>(ev->OwnerUid()));
    SetLastError(ERROR_ACCESS_DENIED);
    return nullptr;
  }
  return ev;
}

void termEngine(ClientState& st) {
  VL_TRACE_SCOPE("termEngine");
  try {
    if (st.startWait) {
      UnregisterWaitEx(st.startWait, nullptr);
      st.startWait = nullptr;
      ++st.waitGeneration;
    }
    if (st.callbackInit) {
      st.callbackInit = false;
      vlcallback::TermOutprocCallback();
    }
  } catch (...) {
  }
  st.client.reset();
}

HRESULT startRPCClient(ClientState& st) {
  VL_TRACE_SCOPE("startRPCClient");
  if (st.initCount != 0) return S_OK;
  _vlScope.Trace(0, "First instance...");
  HRESULT hr = vl::Guard([&]() -> HRESULT {
    bool system = false;
    GetSCEngineName(&system);
    st.client = std::make_unique<CRpcClient>();
    // The bind's own status is not decisive: the listening test is.
    st.client->Bind(EndpointName(), EngineUid(system));
    if (!st.client->IsServerListening())
      return VLSC_FAIL("g_pClient->IsServerListening( proxy_RpcvlcardclientImpl_v1_0_c_ifspec )",
                       HRESULT_FROM_WIN32(RPC_S_NOT_LISTENING));
    HRESULT init = vlcallback::InitOutprocCallback();
    if (FAILED(init)) return VLSC_FAIL("::InitOutprocCallback()", init);
    st.callbackInit = true;
    st.initCount = 1;
    return S_OK;
  });
  if (FAILED(hr)) {
    UnsubscribeAll(true);
    termEngine(st);
  }
  return hr;
}

void _CardEngineWaitProc(void* context, BOOLEAN) {
  VL_TRACE_SCOPE("_CardEngineWaitProc");
  _vlScope.Trace(0, "Card Engine event signaled, the Engine is started!");
  ClientState& st = State();
  std::lock_guard g(st.lock);
  if (reinterpret_cast<uintptr_t>(context) != st.waitGeneration || !st.startWait) return;
  // A one-shot wait: its handle is done with once it fired.
  UnregisterWaitEx(st.startWait, nullptr);
  st.startWait = nullptr;
  ++st.waitGeneration;
  HRESULT hr = startRPCClient(st);
  if (SUCCEEDED(hr)) hr = Subscribe();
  _vlScope.TraceResult("_CardEngineWaitProc", hr);
}

void Terminate(bool force) {
  VL_TRACE_SCOPE("Terminate");
  ClientState& st = State();
  std::lock_guard g(st.lock);
  if (--st.initCount > 0) return;
  st.initCount = 0;
  const ULONG kept = UnsubscribeAll(force);
  if (kept) {
    _vlScope.Trace(0, "%d exclusive subscriber(s) left, can't terminate!", static_cast<int>(kept));
    st.initCount = 1;
    return;
  }
  _vlScope.Trace(0, "Last instance, terminating!");
  termEngine(st);
}

}  // namespace

std::recursive_mutex& ApiLock() { return State().lock; }
bool Bound() { return State().initCount != 0; }
handle_t Binding() { return State().client ? State().client->Handle() : nullptr; }
std::vector<std::pair<ULONG, Subscriber>>& OperMap() { return State().operMap; }

std::u16string GetSCEngineName(bool* pbSystem) { return vlcards::EngineBaseName(pbSystem); }

HRESULT Fail(VLTraceNS::CTraceScope& scope, const char* what, HRESULT hr, int line) {
  scope.Trace(0, "%s, result: 0x%08X", what, static_cast<unsigned>(hr));
  scope.Trace(0, "( file %s, line %d )", __FILE__, line);
  return hr;
}

Reply::~Reply() {
  if (bytes) _rpc_allocator::Free(bytes, true);
}

HRESULT TaskCopy(const BYTE* p, ULONG n, BYTE** out) {
  auto* block = static_cast<BYTE*>(CoTaskMemAlloc(n ? n : 1));
  if (!block) return E_OUTOFMEMORY;
  if (n) memcpy(block, p, n);
  *out = block;
  return S_OK;
}

HRESULT CardExport(const char* name, const std::function<HRESULT(VLTraceNS::CTraceScope&, handle_t)>& body) {
  VL_TRACE_SCOPE(name);
  HRESULT hr = vl::Guard(
      [&]() -> HRESULT {
        ClientState& st = State();
        std::lock_guard g(st.lock);
        if (st.initCount == 0) return VLSC_FAIL("g_lInitCount", CO_E_INIT_RPC_CHANNEL);
        return body(_vlScope, st.client->Handle());
      },
      []() -> HRESULT {
        try {
          throw;
        } catch (const vl::rpc::RpcException& e) {
          return rpc::HResultFromStatus(e.Code());
        } catch (...) {
          return E_UNEXPECTED;
        }
      });
  _vlScope.TraceResult(name, hr);
  return hr;
}

}  // namespace vlcardclient

using namespace vlcardclient;

VLSC_EXPORT HRESULT VLSCInit(VLSC_WINDOW_SUBSCRIPTION* pSubscription) {
  VL_TRACE_SCOPE("VLSCInit");
  ClientState& st = State();
  std::lock_guard g(st.lock);
  HRESULT hr = vl::Guard([&]() -> HRESULT {
    HRESULT result = S_FALSE;
    if (pSubscription) {
      HRESULT added = AddWindowSubscriber(pSubscription);
      if (FAILED(added)) return added;
      result = S_OK;
    }
    if (st.initCount != 0) {
      ++st.initCount;
    } else {
      if (!st.startEvent) st.startEvent = CreateSCEngineEvent(_vlScope);
      if (!st.startEvent) {
        const DWORD err = GetLastError();
        // Another account's event: try the endpoint itself (it binds only an engine of
        // the expected account).
        if (err != ERROR_ACCESS_DENIED) return HRESULT_FROM_WIN32(err ? err : ERROR_GEN_FAILURE);
        startRPCClient(st);
      } else if (st.startEvent->IsSignalled()) {
        startRPCClient(st);
      } else if (!st.startWait) {
        const uintptr_t generation = ++st.waitGeneration;
        if (!RegisterWaitForSingleObject(&st.startWait, st.startEvent.get(), &_CardEngineWaitProc,
                                         reinterpret_cast<void*>(generation), INFINITE,
                                         WT_EXECUTELONGFUNCTION | WT_EXECUTEONLYONCE)) {
          const DWORD err = GetLastError();
          st.startWait = nullptr;
          return VLSC_FAIL("RegisterWaitForSingleObject( &g_hStartWait, g_hStartEvent, _CardEngineWaitProc, NULL, "
                           "INFINITE, WT_EXECUTELONGFUNCTION | WT_EXECUTEONLYONCE )",
                           HRESULT_FROM_WIN32(err ? err : ERROR_GEN_FAILURE));
        }
      }
    }
    if (st.initCount != 0 && pSubscription) return Subscribe();
    return result;
  });
  _vlScope.TraceResult("VLSCInit", hr);
  return hr;
}

VLSC_EXPORT void VLSCTerm() {
  std::lock_guard g(State().lock);
  Terminate(false);
}

VLSC_EXPORT void VLSCTermEx(BYTE bForce) {
  std::lock_guard g(State().lock);
  Terminate(bForce != 0);
}

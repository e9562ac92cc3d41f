// The client half of libvlclient.so: the process-wide state under the API lock, the
// binding to the host service, the life cycle, buffers, version and the export of users.
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <new>

#include "devicenotify.h"
#include "rpcclient.h"
#include "vlclient/rpcvlclient.h"
#include "vlclient/vlclient.h"
#include "vlcommon/trace.h"
#include "vlplatform/comptr.h"
#include "vlplatform/error.h"
#include "vlplatform/module.h"
#include "vlplatform/paths.h"

#define VLCLIENT_EXPORT extern "C" __attribute__((visibility("default")))

namespace vlclient {

CRpcClient::~CRpcClient() {
  if (m_binding) RpcBindingFree(&m_binding);
  m_binding = nullptr;
}

HRESULT CRpcClient::Bind(const WCHAR* networkAddress, const WCHAR* protseq, const WCHAR* endpoint) {
  VL_TRACE_SCOPE("CRpcClient::Bind");
  auto toHr = [](RPC_STATUS s) -> HRESULT {
    return s > 0 && (static_cast<uint32_t>(s) & 0x1FFF0000u) == 0 ? HRESULT_FROM_WIN32(static_cast<DWORD>(s))
                                                                   : static_cast<HRESULT>(s);
  };
  WCHAR* text = nullptr;
  RPC_STATUS s = RpcStringBindingComposeW(nullptr, protseq, networkAddress, endpoint, nullptr, &text);
  if (s != 0) return toHr(s);
  s = RpcBindingFromStringBindingW(text, &m_binding);
  RpcStringFreeW(&text);
  if (s != 0) return toHr(s);
  s = RpcBindingSetAuthInfoW(m_binding, nullptr, RPC_C_AUTHN_LEVEL_PKT_PRIVACY, RPC_C_AUTHN_WINNT, nullptr, 0);
  if (s != 0) return toHr(s);
  // The host service runs as the system account; a server of another account is refused.
  s = vl::rpc::BindingRequireServerUid(m_binding, vl::paths::SystemUid());
  return toHr(s);
}

bool CRpcClient::IsServerListening(const vl::rpc::Interface& iface) {
  VL_TRACE_SCOPE("CRpcClient::IsServerListening");
  if (!m_binding) return false;
  RPC_STATUS s = RpcEpResolveBinding(m_binding, iface);
  if (s == 0) s = RpcMgmtIsServerListening(m_binding);
  if (s != 0) _vlScope.Trace(0, "Server not listening: %d", static_cast<int>(s));
  return s == 0;
}

HRESULT CRpcClient::BindLocal() { return Bind(nullptr, u"ncalrpc", u"vlhostproc"); }

namespace {

// The process-wide state; every item is guarded by the API lock.
struct ProcessState {
  std::recursive_mutex lock;
  // Changed only under the lock; read without it by the desktop answer, which must not
  // wait for an export that waits for the host.
  std::atomic<long> initCount{0};
  std::shared_ptr<CRpcClient> binding;
  // Device-notification registry of the process, from the first VLFPInit to the last
  // VLFPTerm.
  std::unique_ptr<CVLMultiplexerCallback> deviceNotification;
  // Operation handle -> the operation's client callback object.
  std::map<ULONG, vl::ComPtr<IUnknown>> operations;
  void* callbackModule = nullptr;  // never unloaded
};

// In the library's own storage and never destroyed: it outlives every static destructor,
// and the unload step allocates nothing.
ProcessState& State() {
  alignas(ProcessState) static unsigned char storage[sizeof(ProcessState)];
  static ProcessState* state = new (storage) ProcessState();
  return *state;
}

// An entry point of the callback transport, loaded from the module folder on first use.
void* CallbackProc(const char* name) {
  if (!name) vl::ThrowHr(E_INVALIDARG);
  ProcessState& st = State();
  if (!st.callbackModule) {
    vl::Module m;
    vl::ThrowIfFailed(vl::LoadModule(vl::paths::ModuleDir() + "/libvlcallback.so", m, vl::kModuleResident));
    st.callbackModule = m.Detach();
  }
  void* p = vl::ModuleProc(st.callbackModule, name);
  if (!p) p = vl::ModuleProc(st.callbackModule, (std::string(name) + "W").c_str());
  if (!p) vl::ThrowHr(HRESULT_FROM_WIN32(ERROR_PROC_NOT_FOUND));
  return p;
}

HRESULT InitOutprocCallback() { return reinterpret_cast<HRESULT (*)()>(CallbackProc("InitOutprocCallback"))(); }
void TermOutprocCallback() { reinterpret_cast<void (*)()>(CallbackProc("TermOutprocCallback"))(); }

HRESULT FirstInit(ProcessState& st) {
  VL_TRACE_SCOPE("VLFPInit");
  _vlScope.Trace(0, "First instance...");
  auto binding = std::make_shared<CRpcClient>();
  binding->BindLocal();
  if (!binding->IsServerListening(rpc::Interface())) return HRESULT_FROM_WIN32(RPC_S_NOT_LISTENING);
  HRESULT hr = InitOutprocCallback();
  if (FAILED(hr)) return hr;
  st.binding = std::move(binding);
  st.deviceNotification.reset(new (std::nothrow) CVLMultiplexerCallback());
  st.initCount = 1;
  return S_OK;
}

void LastTerm(ProcessState& st) {
  VL_TRACE_SCOPE("VLFPTerm");
  _vlScope.Trace(0, "Last instance...");
  for (auto& [handle, callback] : st.operations) {
    // Operation and authentication handles are separate number spaces: a handle whose
    // operation could not be destroyed is not offered to procedure 10.
    try {
      rpc::DestroyOperation(st.binding->Handle(), handle);
    } catch (...) {
    }
  }
  st.operations.clear();
  try {
    TermOutprocCallback();
  } catch (...) {
  }
  st.binding.reset();
}

// Trace of an export's result.
void TraceExportResult(VLTraceNS::CTraceScope& scope, const char* name, HRESULT hr) {
  scope.Trace(0, "%s, result: 0x%08X", name, static_cast<unsigned>(hr));
}

}  // namespace

std::shared_ptr<CRpcClient> ProcessBinding() {
  ProcessState& st = State();
  std::lock_guard g(st.lock);
  return st.initCount > 0 ? st.binding : nullptr;
}

HRESULT CallExport(const char* name, bool takeLock, const std::function<HRESULT(handle_t)>& body) {
  VL_TRACE_SCOPE(name);
  HRESULT hr = E_UNEXPECTED;
  if (takeLock) {
    ProcessState& st = State();
    std::lock_guard g(st.lock);
    if (st.initCount == 0) {
      hr = CO_E_NOTINITIALIZED;
    } else {
      hr = vl::Guard([&] { return body(st.binding->Handle()); });
    }
  } else {
    // Calls without the lock hold a counted reference, so the last VLFPTerm cannot free
    // the binding under them.
    std::shared_ptr<CRpcClient> binding = ProcessBinding();
    hr = binding ? vl::Guard([&] { return body(binding->Handle()); }) : E_UNEXPECTED;
  }
  TraceExportResult(_vlScope, name, hr);
  return hr;
}

std::map<ULONG, vl::ComPtr<IUnknown>>& OperationTable() { return State().operations; }

bool ProcessInitialized() { return State().initCount > 0; }

CVLMultiplexerCallback* DeviceNotification() { return State().deviceNotification.get(); }

void DetachProcess() {
  ProcessState& st = State();
  std::lock_guard g(st.lock);
  // No last-instance work at unload: no RPC call, no call into the callback transport.
  // The binding goes with the library (closing its idle connections is local); a call
  // still running holds its own reference.
  if (st.initCount > 0) st.initCount = 0;
  st.binding.reset();
  // An empty registry goes with the library; one with acquisitions would stop them over
  // RPC, so it stays.
  if (st.deviceNotification && st.deviceNotification->Empty()) st.deviceNotification.reset();
}

}  // namespace vlclient

using namespace vlclient;

VLCLIENT_EXPORT HRESULT VLFPInit() {
  ProcessState& st = State();
  std::lock_guard g(st.lock);
  if (st.initCount > 0) {
    ++st.initCount;
    return S_FALSE;
  }
  return vl::Guard([&] { return FirstInit(st); });
}

VLCLIENT_EXPORT void VLFPTerm() {
  ProcessState& st = State();
  std::lock_guard g(st.lock);
  if (st.initCount <= 0) {
    st.initCount = 0;
    return;
  }
  if (st.initCount == 1) {
    // Still initialised: the registry's stops and destroys are carried out, and each
    // stop notification can come.
    try {
      st.deviceNotification.reset();
    } catch (...) {
    }
  }
  if (--st.initCount > 0) return;
  try {
    LastTerm(st);
  } catch (...) {
    st.binding.reset();
  }
}

VLCLIENT_EXPORT void* VLFPBufferAlloc(ULONG cb) { return _vlfp_allocator::Alloc(cb); }

// Every block is wiped before it is freed: blocks handed out may hold secrets.
VLCLIENT_EXPORT void VLFPBufferFree(void* p) { _vlfp_allocator::Free(p, true); }

VLCLIENT_EXPORT HRESULT VLFPGetVersion(WORD* version) {
  if (!version) return E_INVALIDARG;
  version[0] = VL_VERSION_MAJOR;
  version[1] = VL_VERSION_MINOR;
  version[2] = VL_VERSION_PATCH;
  version[3] = VL_VERSION_TWEAK;
  return S_OK;
}

namespace {

// Hands the server's reply to the caller's blob (it is the caller's to free with
// VLFPBufferFree); a failed call leaves the blob as it was and frees what arrived.
HRESULT HandOut(HRESULT hr, ULONG size, BYTE* bytes, CRYPTOAPI_BLOB* out) {
  if (SUCCEEDED(hr) && size && bytes) {
    out->cbData = size;
    out->pbData = bytes;
  } else if (bytes) {
    _vlfp_allocator::Free(bytes, true);
    if (SUCCEEDED(hr)) *out = CRYPTOAPI_BLOB{0, nullptr};
  } else if (SUCCEEDED(hr)) {
    *out = CRYPTOAPI_BLOB{0, nullptr};
  }
  return hr;
}

}  // namespace

VLCLIENT_EXPORT HRESULT VLFPExportUser(const WCHAR* user, ULONG nameType, ULONG value, CRYPTOAPI_BLOB* exported) {
  if (!user || !exported) return E_INVALIDARG;
  return CallExport("VLFPExportUser", false, [&](handle_t h) {
    ULONG size = 0;
    BYTE* bytes = nullptr;
    HRESULT hr = rpc::HResultFromWire(rpc::ExportVLUser(h, user, nameType, value, &size, &bytes));
    return HandOut(hr, size, bytes, exported);
  });
}

VLCLIENT_EXPORT HRESULT VLFPExportAllUsers(ULONG value, ULONG* result, CRYPTOAPI_BLOB* exported) {
  if (!result || !exported) return E_INVALIDARG;
  return CallExport("VLFPExportAllUsers", false, [&](handle_t h) {
    ULONG out = 0, size = 0;
    BYTE* bytes = nullptr;
    HRESULT hr = rpc::HResultFromWire(rpc::ExportAllVLUsers(h, value, &out, &size, &bytes));
    if (SUCCEEDED(hr)) *result = out;
    return HandOut(hr, size, bytes, exported);
  });
}

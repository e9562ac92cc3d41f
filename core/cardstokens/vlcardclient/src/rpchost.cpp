/*
 * Registers the host's RDP record and runs the module's single RPC listener for the engine
 * endpoint. Register and Unregister touch only the Id, Path and Vendor values under
 * VL_CARD_RDP_KEY. Unregister removes them only while Id still holds this class's id.
 * StartListening and StopListening share g_server under g_lock. A server is stored there only
 * after its Listen succeeded, and StopListening takes it out before stopping it.
 */
#include "rpchost.h"

#include <unistd.h>

#include <memory>
#include <mutex>

#include "vlcardclient/rpcvlcardclient.h"
#include "vlcommon/trace.h"
#include "vlplatform/error.h"
#include "vlplatform/paths.h"
#include "vlplatform/registry.h"
#include "vlplatform/rpc.h"
#include "vlplatform/session.h"
#include "vlplatform/text.h"

namespace vlcardclient {

namespace {

// These limits go into the listener's options in StartListening; the annotation text is only
// traced.
constexpr unsigned kMaxCalls = 1234;
constexpr unsigned kMinThreads = 3;
constexpr char kAnnotation[] = "SCE LRPC Endpoint";

// A status with any bit of 0x1FFF0000 set already carries a facility and passes unchanged; a plain
// Win32 code such as 5 becomes 0x80070005.
HRESULT FromStatus(DWORD s) {
  if (s == 0) return S_OK;
  if ((s & 0x1FFF0000u) != 0) return static_cast<HRESULT>(s);
  return HRESULT_FROM_WIN32(s);
}

// The class id as a braced string: 38 characters plus the terminating zero fit in 40.
std::u16string ClassString() {
  char16_t id[40] = {};
  StringFromGUID2(CLSID_CVLCardRpcHost, id, 40);
  return id;
}

// The module's listener.
std::mutex g_lock;
// Set by StartListening and emptied by StopListening, always under g_lock.
std::unique_ptr<vl::rpc::Server> g_server;

}  // namespace

HRESULT CVLCardRpcHost::UpdateRegistry(bool bRegister) {
  return vl::Guard([&] { return bRegister ? Register() : Unregister(); });
}

HRESULT CVLCardRpcHost::Register() {
  VL_TRACE_SCOPE("CVLCardRpcHost::Register");
  const std::u16string id = ClassString();
  // The module that holds this code, found from the address of one of its own functions.
  const std::u16string path = vl::W(vl::paths::ModulePathOf(reinterpret_cast<const void*>(&ClassString)));
  vl::RegKey key;
  LSTATUS st = vl::RegKey::Open(vl::HKEY_LOCAL_MACHINE, VL_CARD_RDP_KEY, vl::KEY_READ | vl::KEY_WRITE, key);
  // An existing key is reused; Create runs only when Open failed.
  if (st != ERROR_SUCCESS) st = vl::RegKey::Create(vl::HKEY_LOCAL_MACHINE, VL_CARD_RDP_KEY, vl::KEY_READ | vl::KEY_WRITE, key);
  if (st != ERROR_SUCCESS) {
    const HRESULT hr = HRESULT_FROM_WIN32(static_cast<DWORD>(st));
    _vlScope.TraceResult("Key.Create( HKEY_LOCAL_MACHINE, VL_CARD_RDP_KEY )", hr);
    return hr;
  }
  // The first failed write decides the result, and the values written before it stay in place.
  if ((st = key.SetString(u"Id", id)) != ERROR_SUCCESS || (st = key.SetString(u"Path", path)) != ERROR_SUCCESS ||
      (st = key.SetString(u"Vendor", u"Veltrane")) != ERROR_SUCCESS)
    return HRESULT_FROM_WIN32(static_cast<DWORD>(st));
  return S_OK;
}

HRESULT CVLCardRpcHost::Unregister() {
  VL_TRACE_SCOPE("CVLCardRpcHost::Unregister");
  try {
    vl::RegKey key;
    if (vl::RegKey::Open(vl::HKEY_LOCAL_MACHINE, VL_CARD_RDP_KEY, vl::KEY_READ | vl::KEY_WRITE, key) != ERROR_SUCCESS)
      return S_OK;
    std::u16string id;
    // An Id over 64 characters or of another class leaves the record untouched, so another host's
    // registration is never removed.
    if (key.QueryString(u"Id", id) != ERROR_SUCCESS || id.size() > 64 || id != ClassString()) return S_OK;
    key.DeleteValue(u"Id");
    key.DeleteValue(u"Path");
    key.DeleteValue(u"Vendor");
  } catch (...) {
  }
  return S_OK;
}

HRESULT CVLCardRpcHost::StartListening() {
  VL_TRACE_SCOPE("CRpcServer::ServiceStart");
  const HRESULT hr = vl::Guard([&]() -> HRESULT {
    const bool system = vl::paths::IsSystemAccount();
    const std::string endpoint = rpc::EndpointName(system, vl::session::ProcessSessionId(), geteuid());
    std::lock_guard g(g_lock);
    // A stored server that no longer listens does not block a start; it is replaced on success.
    if (g_server && g_server->IsListening()) return HRESULT_FROM_WIN32(RPC_S_ALREADY_LISTENING);
    vl::rpc::ServerOptions options;
    options.maxCalls = kMaxCalls;
    options.minThreads = kMinThreads;
    auto server = std::make_unique<vl::rpc::Server>(options);
    DWORD s = server->UseEndpoint(endpoint);
    if (s != ERROR_SUCCESS) {
      _vlScope.Trace(0, "RpcServerUseProtseqEp( ncalrpc, %s ): %u", endpoint.c_str(), static_cast<unsigned>(s));
      return FromStatus(s);
    }
    if ((s = server->RegisterInterface(rpc::Dispatch())) != ERROR_SUCCESS) return FromStatus(s);
    _vlScope.Trace(0, "Endpoint %s: %s", endpoint.c_str(), kAnnotation);
    if ((s = server->Listen()) != ERROR_SUCCESS) return FromStatus(s);
    // Every earlier failure returns before this line, so the partly set-up server is destroyed and
    // g_server keeps its old value.
    g_server = std::move(server);
    return S_OK;
  });
  _vlScope.TraceResult("", hr);
  return hr;
}

HRESULT CVLCardRpcHost::StopListening() {
  VL_TRACE_SCOPE("CRpcServer::ServiceStop");
  std::unique_ptr<vl::rpc::Server> server;
  {
    std::lock_guard g(g_lock);
    // Only the hand-over is locked; stopping and waiting run outside g_lock, so a concurrent
    // StartListening can build a new server.
    server = std::move(g_server);
  }
  if (!server) return S_OK;
  try {
    if (DWORD s = server->StopListening(); s != ERROR_SUCCESS) _vlScope.Trace(0, "RpcMgmtStopServerListening: %u", static_cast<unsigned>(s));
    // Waits for the calls still running, after StopListening refused new ones, before the
    // interface is unregistered.
    if (DWORD s = server->WaitListen(); s != ERROR_SUCCESS) _vlScope.Trace(0, "RpcMgmtWaitServerListen: %u", static_cast<unsigned>(s));
    server->UnregisterInterface(rpc::Interface());
    server.reset();  // closes the endpoint
  } catch (...) {
    _vlScope.Trace(0, "ServiceStop failed");
  }
  return S_OK;
}

}  // namespace vlcardclient

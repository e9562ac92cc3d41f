// CVLRpcHost, CRpcServer and the kiosk logon mode.
#include "rpchost.h"

#include <atomic>

#include "vlclient/rpcvlclient.h"
#include "vlcommon/trace.h"
#include "vlplatform/error.h"
#include "vlplatform/registry.h"

namespace vlclient {

namespace {

constexpr unsigned kMaxCalls = 1234;
constexpr unsigned kMinThreads = 3;

HRESULT FromRpcStatus(DWORD s) {
  if (s == 0) return S_OK;
  if ((s & 0x1FFF0000u) != 0) return static_cast<HRESULT>(s) < 0 ? static_cast<HRESULT>(s) : S_OK;
  return HRESULT_FROM_WIN32(s);
}

std::atomic<int> g_kioskMode{static_cast<int>(KioskLogonMode::Unknown)};

KioskLogonMode ReadKioskLogonMode() {
  DWORD value = 0;
  if (vl::RegGetDword(vl::HKEY_LOCAL_MACHINE, u"SOFTWARE\\Policies\\Veltrane\\Ostrel", u"KioskLogon", value) ==
          ERROR_SUCCESS ||
      vl::RegGetDword(vl::HKEY_LOCAL_MACHINE, u"SOFTWARE\\Veltrane\\Kiosk\\Logon", u"KioskLogon", value) ==
          ERROR_SUCCESS)
    return value ? KioskLogonMode::On : KioskLogonMode::Off;
  return KioskLogonMode::Off;
}

}  // namespace

KioskLogonMode GetKioskLogonMode() { return static_cast<KioskLogonMode>(g_kioskMode.load()); }
void ResetKioskLogonMode() { g_kioskMode = static_cast<int>(ReadKioskLogonMode()); }

HRESULT CRpcServer::ServiceStart(const char* protseq, const char* endpoint, const char* annotation) {
  VL_TRACE_SCOPE("CRpcServer::ServiceStart");
  HRESULT hr = vl::Guard([&]() -> HRESULT {
    std::lock_guard g(m_lock);
    if (std::string_view(protseq) != "ncalrpc") return HRESULT_FROM_WIN32(RPC_S_PROTSEQ_NOT_SUPPORTED);
    if (!m_server) {
      vl::rpc::ServerOptions options;
      options.maxCalls = m_maxCalls;
      options.minThreads = m_minThreads;
      m_server = std::make_unique<vl::rpc::Server>(options);
    }
    DWORD s = m_server->UseEndpoint(endpoint);
    if (s == ERROR_SUCCESS) m_registered = true;
    if (!m_registered) return FromRpcStatus(s);
    // A listener already serving its endpoint stays as it is.
    if (s != ERROR_SUCCESS && m_server->IsListening()) return FromRpcStatus(s);
    if (HRESULT h = FromRpcStatus(m_server->RegisterInterface(m_table)); FAILED(h)) return h;
    _vlScope.Trace(0, "Endpoint %s: %s", endpoint, annotation);
    return FromRpcStatus(m_server->Listen());
  });
  _vlScope.TraceResult("", hr);
  return hr;
}

void CRpcServer::StopListening() {
  std::lock_guard g(m_lock);
  if (m_server) m_server->StopListening();
}

void CRpcServer::CompleteStop() {
  std::unique_ptr<vl::rpc::Server> server;
  {
    std::lock_guard g(m_lock);
    server = std::move(m_server);
  }
  if (!server) return;
  server->WaitListen();
  server->UnregisterInterface(*m_table.iface);
  // Destroying the server closes the endpoint.
}

void CRpcServer::ServiceStop() {
  StopListening();
  CompleteStop();
}

CVLRpcHost::CVLRpcHost() : m_server(kMaxCalls, kMinThreads, rpc::Dispatch()) {
  int unknown = static_cast<int>(KioskLogonMode::Unknown);
  if (g_kioskMode.load() == unknown) {
    int mode = static_cast<int>(ReadKioskLogonMode());
    g_kioskMode.compare_exchange_strong(unknown, mode);
  }
}

HRESULT CVLRpcHost::StartListening() {
  VL_TRACE_SCOPE("CVLRpcHost::StartListening");
  InstallManagers();
  return m_server.ServiceStart("ncalrpc", rpc::kEndpoint, "BAS LRPC Endpoint");
}

HRESULT CVLRpcHost::Stop() {
  VL_TRACE_SCOPE("CVLRpcHost::Stop");
  m_server.ServiceStop();
  return S_OK;
}

HRESULT CVLRpcHost::StopListening() {
  VL_TRACE_SCOPE("CVLRpcHost::StopListening");
  m_server.StopListening();
  return S_OK;
}

HRESULT CVLRpcHost::WaitAndUnregister() {
  VL_TRACE_SCOPE("CVLRpcHost::WaitAndUnregister");
  m_server.CompleteStop();
  return S_OK;
}

}  // namespace vlclient

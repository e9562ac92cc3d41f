// The client side's binding to the host service and the frame of the RPC exports.
#pragma once
#include <functional>
#include <map>
#include <memory>

#include "vlcommon/cryptblob.h"
#include "vlplatform/comptr.h"
#include "vlplatform/rpc.h"
#include "vlplatform/types.h"

namespace vlclient {

class CRpcClient {
 public:
  CRpcClient() = default;
  virtual ~CRpcClient();
  CRpcClient(const CRpcClient&) = delete;
  CRpcClient& operator=(const CRpcClient&) = delete;

  // String binding, binding handle, authentication; the server must run as the system
  // account. A failing RPC status is returned as an HRESULT.
  HRESULT Bind(const WCHAR* networkAddress, const WCHAR* protseq, const WCHAR* endpoint);
  // "ncalrpc" / "vlhostproc", no network address.
  HRESULT BindLocal();
  // True when the endpoint resolves and the server listens.
  bool IsServerListening(const vl::rpc::Interface& iface);
  handle_t Handle() const { return m_binding; }

 private:
  RPC_BINDING_HANDLE m_binding = nullptr;
};

// The process binding with a counted reference, or null when the process is not
// initialised.
std::shared_ptr<CRpcClient> ProcessBinding();
// Without the API lock.
bool ProcessInitialized();

// The frame of every RPC export: trace scope, then either the API lock with the
// initialisation test (CO_E_NOTINITIALIZED) or, without the lock, a counted reference to
// the process binding (E_UNEXPECTED when there is none); the body's exceptions mapped
// (a COM error its code, anything else E_UNEXPECTED); the result traced.
HRESULT CallExport(const char* name, bool takeLock, const std::function<HRESULT(handle_t)>& body);

// A call on a binding of its own, made for this call and freed with it.
template <class F>
HRESULT OnOwnBinding(F&& call) {
  CRpcClient binding;
  HRESULT hr = binding.BindLocal();
  if (FAILED(hr)) return hr;
  return call(binding.Handle());
}

// Reply bytes of the server, wiped and freed at the end of the scope.
struct Reply {
  ULONG size = 0;
  BYTE* bytes = nullptr;
  Reply() = default;
  ~Reply() { Free(); }
  Reply(const Reply&) = delete;
  Reply& operator=(const Reply&) = delete;
  void Free() {
    _vlfp_allocator::Free(bytes, true);
    bytes = nullptr;
    size = 0;
  }
};

// The process's operation table (handle -> the operation's callback object); only
// under the API lock, that is inside a locking CallExport body.
std::map<ULONG, vl::ComPtr<IUnknown>>& OperationTable();

class CVLMultiplexerCallback;
// The device-notification registry; null when the process is not initialised. Only
// under the API lock.
CVLMultiplexerCallback* DeviceNotification();

// Unload of the library: the count goes to 0 without any last-instance work; the process
// binding is freed (locally: no RPC call).
void DetachProcess();

}  // namespace vlclient

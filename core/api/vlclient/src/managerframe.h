// The frame of every manager routine of RpcvlclientImpl: reaching the host object, the
// caller's identity, out buffers in RPC memory, and the error rule in the wire encoding.
#pragma once
#include <cstring>
#include <string>
#include <type_traits>
#include <utility>

#include "vlclient/rpcvlclient.h"
#include "vlcommon/cryptblob.h"
#include "vlcommon/hostinterfaces.h"
#include "vlcommon/trace.h"
#include "vlinterfaces/outside.h"
#include "vlplatform/com.h"
#include "vlplatform/comptr.h"
#include "vlplatform/error.h"
#include "vlplatform/token.h"

namespace vlclient {

// One host interface of the host object, created afresh; E_POINTER when nobody answers.
template <class Itf>
vl::ComPtr<Itf> HostInterface() {
  vl::ComPtr<IUnknown> host;
  vl::ThrowIfFailed(CoCreateInstance(CLSID_FPHost, nullptr, CLSCTX_ALL, IID_IUnknown,
                                     reinterpret_cast<void**>(host.ReleaseAndGetAddressOf())));
  vl::ComPtr<Itf> itf;
  HRESULT hr = host->QueryInterface(vl::IidOf<Itf>(), reinterpret_cast<void**>(itf.ReleaseAndGetAddressOf()));
  if (hr == E_NOINTERFACE || !itf) vl::ThrowHr(E_POINTER);
  vl::ThrowIfFailed(hr);
  return itf;
}

// The interface Itf of the operation object of the authentication context handle:
// FindContext's failure is raised unchanged; an object without Itf is E_POINTER.
template <class Itf>
vl::ComPtr<Itf> ContextInterface(ULONG handle) {
  vl::ComPtr<IUnknown> op;
  vl::ThrowIfFailed(HostInterface<IVLOperationList>()->FindContext(handle, op.ReleaseAndGetAddressOf()));
  vl::ComPtr<Itf> itf;
  HRESULT hr = op ? op->QueryInterface(vl::IidOf<Itf>(), reinterpret_cast<void**>(itf.ReleaseAndGetAddressOf()))
                  : E_NOINTERFACE;
  if (hr == E_NOINTERFACE || !itf) vl::ThrowHr(E_POINTER);
  vl::ThrowIfFailed(hr);
  return itf;
}

// The managers that act as their caller (user record, readers, LED, endpoints); every
// other one leaves the caller's identity to the host components it calls.
constexpr bool ImpersonatingProcedure(uint32_t opnum) {
  switch (opnum) {
    case 0: case 26: case 27: case 31: case 32: case 54: case 70: case 71:
      return true;
    default:
      return false;
  }
}

// The RPC caller of the call in progress as this thread's token for the scope, the
// previous token back at its end. Without a caller: HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED).
template <uint32_t Opnum>
class CallerImpersonation {
  static_assert(ImpersonatingProcedure(Opnum), "this procedure's manager does not impersonate");

 public:
  CallerImpersonation() : m_previous(vl::sec::ThreadToken()) {
    vl::sec::TokenPtr caller = vl::sec::CurrentCaller();
    if (!caller) vl::ThrowHr(HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED));
    vl::sec::ImpersonateToken(std::move(caller));
  }
  ~CallerImpersonation() {
    if (m_previous)
      vl::sec::ImpersonateToken(std::move(m_previous));
    else
      vl::sec::RevertToSelf();
  }
  CallerImpersonation(const CallerImpersonation&) = delete;
  CallerImpersonation& operator=(const CallerImpersonation&) = delete;

 private:
  vl::sec::TokenPtr m_previous;
};

// The frame: trace scope, the body's exceptions mapped (a COM error its code, anything
// else E_UNEXPECTED), the result traced and returned in the wire encoding. The manager
// zeroes its outs before it enters the frame. A body that takes a trace scope traces into
// the manager's.
template <class F>
error_status_t ManagerFrame(const char* name, F&& body) {
  VL_TRACE_SCOPE(name);
  HRESULT hr = S_OK;
  if constexpr (std::is_invocable_v<F, VLTraceNS::CTraceScope&>)
    hr = vl::Guard<vl::BadAlloc::Unexpected>([&] { return body(_vlScope); });
  else
    hr = vl::Guard<vl::BadAlloc::Unexpected>(std::forward<F>(body));
  _vlScope.Trace(0, "%s, result: 0x%08X", name, static_cast<unsigned>(hr));
  return rpc::WireFromHResult(hr);
}

// A CoTaskMem blob from a host component, wiped and freed at the end of the scope.
struct ComBlob : CRYPTOAPI_BLOB {
  ComBlob() : CRYPTOAPI_BLOB{0, nullptr} {}
  ~ComBlob() { _com_allocator::Free(pbData, true); }
  ComBlob(const ComBlob&) = delete;
  ComBlob& operator=(const ComBlob&) = delete;
};

// Copies a blob into RPC memory for the reply, only when length and bytes are present;
// otherwise the outs stay as they are.
inline void CopyOut(const CRYPTOAPI_BLOB& blob, ULONG* size, BYTE** bytes) {
  if (!blob.cbData || !blob.pbData) return;
  _auto_rpc_mem<BYTE> reply(static_cast<BYTE*>(_rpc_allocator::Alloc(blob.cbData)));
  if (!reply) vl::ThrowHr(E_OUTOFMEMORY);
  std::memcpy(reply, blob.pbData, blob.cbData);
  *bytes = reply.Release();
  *size = blob.cbData;
}

// A copy of a string in RPC memory for the reply; null for null. Raises E_OUTOFMEMORY.
inline WCHAR* RpcString(const WCHAR* s) {
  if (!s) return nullptr;
  size_t cb = (std::char_traits<char16_t>::length(s) + 1) * sizeof(WCHAR);
  auto* p = static_cast<WCHAR*>(_rpc_allocator::Alloc(cb));
  if (!p) vl::ThrowHr(E_OUTOFMEMORY);
  std::memcpy(p, s, cb);
  return p;
}

// A CoTaskMem string from a host component, freed at the end of the scope.
struct ComString {
  WCHAR* p = nullptr;
  ComString() = default;
  ~ComString() { _com_allocator::Free(p); }
  ComString(const ComString&) = delete;
  ComString& operator=(const ComString&) = delete;
};

// A CoTaskMem string of a host component that holds a secret: wiped and freed at the end
// of the scope.
struct ComSecret {
  WCHAR* p = nullptr;
  ComSecret() = default;
  ~ComSecret() { _com_allocator::Free(p, true); }
  ComSecret(const ComSecret&) = delete;
  ComSecret& operator=(const ComSecret&) = delete;
};

// Whether the RPC caller in progress is the system account or an administrator.
inline bool IsPrivilegedCaller() {
  vl::sec::TokenPtr caller = vl::sec::CurrentCaller();
  return caller && (caller->IsSystem() || caller->IsAdministrator());
}

}  // namespace vlclient

// The client half of libvlcardclient.so: the process-wide state under the one recursive
// API lock, the frame of the card exports and the internal operations other exports use.
#pragma once
#include <functional>
#include <mutex>
#include <utility>
#include <vector>

#include "vlcardclient/rpcvlcardclient.h"
#include "vlcardclient/vlcardclient.h"
#include "vlcommon/cryptblob.h"
#include "vlcommon/trace.h"
#include "vlplatform/comptr.h"
#include "vlplatform/types.h"

struct IVLInternalCallback;

namespace vlcardclient {

constexpr ULONG kKindWindow = 1;
constexpr ULONG kKindCallbacks = 2;

// One subscriber of this process; cookie 0 (in the map) while pending.
struct Subscriber {
  ULONG kind = kKindWindow;
  ULONG group = 0;
  HWND hWnd = nullptr;
  UINT uMsg = 0;
  VLSC_CALLBACK_SUBSCRIPTION callbacks{};
  vl::ComPtr<IVLInternalCallback> callback;  // null while pending
  ULONG processId = 0;
  bool exclusive = false;
};

// The recursive API lock: every export, the start-wait callback and the subscriber map.
std::recursive_mutex& ApiLock();
// Bound: the count is not 0 (only under the lock).
bool Bound();
// The binding of the bound engine; null when not bound (only under the lock).
handle_t Binding();
// The subscriber map, in order (only under the lock).
std::vector<std::pair<ULONG, Subscriber>>& OperMap();

// The engine name of this process ("vlcardsvcSystem<n>" or "vlcardsvcUser<n>").
std::u16string GetSCEngineName(bool* pbSystem = nullptr);

// Frame of a card export: trace scope, API lock, CO_E_INIT_RPC_CHANNEL when unbound, the
// body's exceptions as HRESULTs (an RPC failure its status), the result traced.
HRESULT CardExport(const char* name, const std::function<HRESULT(VLTraceNS::CTraceScope&, handle_t)>& body);
// A procedure's status word as an HRESULT; an RPC failure raised by the stub gives its
// run-time status as an HRESULT.
template <class F>
HRESULT CallEngine(F&& call) {
  try {
    return rpc::HResultFromStatus(call());
  } catch (const vl::rpc::RpcException& e) {
    return rpc::HResultFromStatus(e.Code());
  }
}
// Traces a failed step ("%s, result: 0x%08X" and the position) and returns hr.
HRESULT Fail(VLTraceNS::CTraceScope& scope, const char* what, HRESULT hr, int line);
#define VLSC_FAIL(what, hr) ::vlcardclient::Fail(_vlScope, what, hr, __LINE__)

// RPC reply bytes, wiped and freed at the end of the scope.
struct Reply {
  ULONG size = 0;
  BYTE* bytes = nullptr;
  Reply() = default;
  ~Reply();
  Reply(const Reply&) = delete;
  Reply& operator=(const Reply&) = delete;
};
// A CoTaskMem copy of n bytes; E_OUTOFMEMORY.
HRESULT TaskCopy(const BYTE* p, ULONG n, BYTE** out);

// Subscriptions (subscribe.cpp), under the API lock.
HRESULT Subscribe();
ULONG UnsubscribeAll(bool force);
HRESULT AddWindowSubscriber(VLSC_WINDOW_SUBSCRIPTION* record);

// Internal card operations (cardaccess.cpp), under the caller's API lock.
HRESULT GetCardInfoLocked(VLTraceNS::CTraceScope& scope, handle_t h, const WCHAR* reader, BSTR* name,
                          VL_CARDINFO* info);
HRESULT GetDataLocked(VLTraceNS::CTraceScope& scope, handle_t h, const WCHAR* name, const WCHAR* reader,
                      const WCHAR* pin, ULONG alg, ULONG options, BYTE** out, DWORD* size);
HRESULT ExecuteLocked(VLTraceNS::CTraceScope& scope, handle_t h, const WCHAR* command, const WCHAR* reader,
                      const CRYPTOAPI_BLOB& in, CHeapBlob& out);

// The virtual-reader test of reader lists.
bool IsVirtualReader(VLTraceNS::CTraceScope& scope, const WCHAR* name);
// Virtual smart-card lookups by friendly name: the PC/SC reader name, the device
// instance name (BSTRs the caller frees). No engine, no lock.
HRESULT GetVirtualReaderRealName(const WCHAR* friendlyName, BSTR* realName);
HRESULT GetVirtualReaderInstanceName(const WCHAR* friendlyName, BSTR* instanceName);

}  // namespace vlcardclient

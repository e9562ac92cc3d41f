// The client side of procedure 30: the answer of the desktop test (desktoptest.h).
#include "desktoptest.h"
#include "rpcclient.h"
#include "vlclient/rpcvlclient.h"
#include "vlcommon/trace.h"
#include "vlplatform/error.h"

namespace vlclient {

namespace {

// On a fresh binding and without the API lock: the question arrives while an export may
// hold the lock waiting for the host, whose multiplexor waits for this answer.
HRESULT TestDesktop(ULONG request, ULONG accessible, ULONG processId) {
  VL_TRACE_SCOPE("TestDesktop");
  if (!ProcessInitialized()) return CO_E_NOTINITIALIZED;
  HRESULT hr = vl::Guard([&]() -> HRESULT {
    CRpcClient binding;
    HRESULT bound = binding.BindLocal();
    if (FAILED(bound)) return bound;
    try {
      return rpc::HResultFromWire(rpc::TestDesktop(binding.Handle(), request, accessible, processId));
    } catch (const vl::rpc::RpcException&) {
      return E_UNEXPECTED;
    }
  });
  _vlScope.TraceResult("TestDesktop", hr);
  return hr;
}

const bool g_sinkInstalled = (SetDesktopAnswerSink(&TestDesktop), true);

}  // namespace

}  // namespace vlclient

// A test RPC listener: a system component answering IVLRpcListener through the host, as
// the client API's RPC server does. It listens on nothing and journals its calls.
#include "journal.h"
#include "testitf.h"
#include "vlcommon/commodule.h"
#include "vlcommon/hostinterfaces.h"
#include "vlplatform/comobj.h"

namespace {

class CTestListener : public vl::ComClass<CTestListener, IVLRpcListener> {
 public:
  HRESULT StartListening() override {
    vltest::Journal("listener", "StartListening");
    return S_OK;
  }
  HRESULT Stop() override {
    vltest::Journal("listener", "Stop");
    return S_OK;
  }
  HRESULT StopListening() override {
    vltest::Journal("listener", "StopListening");
    return vltest::FailRequested("VL_TEST_FAIL_STOP", "1") ? E_ABORT : S_OK;
  }
  HRESULT WaitAndUnregister() override {
    vltest::Journal("listener", "WaitAndUnregister");
    return S_OK;
  }
};

}  // namespace

CVLComModule _Module(GUID_NULL, nullptr);
VL_IMPLEMENT_COM_SERVER_EXPORTS(_Module)
VL_OBJECT_ENTRY_AUTO(CLSID_TestHostListener, CTestListener)

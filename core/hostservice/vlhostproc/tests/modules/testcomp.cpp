// A test system component; built twice (VLTEST_COMP_ID 1 and 2) as components A and B.
#include <type_traits>

#include "journal.h"
#include "testitf.h"
#include "vlcommon/commodule.h"
#include "vlcommon/hostinterfaces.h"
#include "vlplatform/comobj.h"

#if VLTEST_COMP_ID == 1
#define VLTEST_CLSID CLSID_TestHostCompA
#define VLTEST_NAME "A"
using OnlyItf = IVLTestHostOnlyA;
#else
#define VLTEST_CLSID CLSID_TestHostCompB
#define VLTEST_NAME "B"
using OnlyItf = IVLTestHostOnlyB;
#endif

namespace {

class CTestComp : public vl::ComClass<CTestComp, IVLTestHostComp, OnlyItf, IVLComponentInit> {
 public:
  HRESULT WhoAmI(DWORD* id) override {
    *id = VLTEST_COMP_ID;
    return S_OK;
  }
  HRESULT Ping() override { return S_OK; }
  HRESULT Init() override {
    if (vltest::FailRequested("VL_TEST_FAIL_INIT", VLTEST_NAME)) {
      vltest::Journal(VLTEST_NAME, "Init-failed");
      return E_ACCESSDENIED;
    }
    vltest::Journal(VLTEST_NAME, "Init");
    return S_OK;
  }
  HRESULT Term() override {
    vltest::Journal(VLTEST_NAME, "Term");
    return S_OK;
  }
};

}  // namespace

CVLComModule _Module(GUID_NULL, nullptr);
VL_IMPLEMENT_COM_SERVER_EXPORTS(_Module)
VL_OBJECT_ENTRY_AUTO(VLTEST_CLSID, CTestComp)

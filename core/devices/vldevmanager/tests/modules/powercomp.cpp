// A test system component of the host that answers IVLHostPowerBroadcast and journals
// each power message it is given ("power OnPowerBroadcast <message> <wParam>").
#include "vlcommon/commodule.h"
#include "vlhostproc/tests/modules/journal.h"
#include "vlinterfaces/multiplexor.h"
#include "vlplatform/comobj.h"

inline constexpr CLSID CLSID_TestPowerComp = vl::GuidLiteral("A1D0E0B1-5E6F-4C11-9A01-00000000C001");

namespace {

class CTestPowerComp : public vl::ComClass<CTestPowerComp, IVLHostPowerBroadcast> {
 public:
  HRESULT OnPowerBroadcast(UINT message, WPARAM wParam, LPARAM) override {
    vltest::Journal("power", "OnPowerBroadcast " + std::to_string(message) + " " + std::to_string(wParam));
    return S_OK;
  }
};

}  // namespace

CVLComModule _Module(GUID_NULL, nullptr);
VL_IMPLEMENT_COM_SERVER_EXPORTS(_Module)
VL_OBJECT_ENTRY_AUTO(CLSID_TestPowerComp, CTestPowerComp)

// Stand-in for the component behind the client API's policy query (IVLPolicySettings of
// the host object), which the suite calls but does not contain.
//
// CVLPolicySettings, class {05BFB732-EBDE-40A3-A4C5-6EA1E9AAA805}, is a system component
// (SysComponents value "CVLPolicySettings"). It answers each request through the policy
// provider's GetInfo on the calling thread, so per-user names follow the caller token the
// RPC server set. A caller that is neither the system account nor an administrator gets
// E_ACCESSDENIED and no value for a secret-holding name (vlinterfaces/policynames.h).
#include "vlcommon/commodule.h"
#include "vlcommon/nametranslator.h"
#include "vlcommon/secure.h"
#include "vlcommon/trace.h"
#include "vlinterfaces/policynames.h"
#include "vlinterfaces/serverinfo.h"
#include "vlplatform/comobj.h"
#include "vlplatform/comptr.h"
#include "vlplatform/error.h"
#include "vlplatform/registry.h"

// {05BFB732-EBDE-40A3-A4C5-6EA1E9AAA805}
inline constexpr CLSID CLSID_VLPolicySettings = vl::GuidLiteral("05BFB732-EBDE-40A3-A4C5-6EA1E9AAA805");

namespace {

class CVLPolicySettings : public vl::ComClass<CVLPolicySettings, IVLPolicySettings> {
 public:
  VL_REGISTER_SYS_COMPONENT(CLSID_VLPolicySettings, u"CVLPolicySettings")

  HRESULT GetPolicySettings(DWORD count, VL_SERVER_INFO_EX* items) override {
    VL_TRACE_SCOPE("CVLPolicySettings::GetPolicySettings");
    if (count > 0 && !items) return E_POINTER;
    return vl::Guard([&]() -> HRESULT {
      bool privileged = false;
      {
        CCallerImpersonation imp(nullptr, true);
        vl::sec::TokenPtr t = vl::sec::ThreadToken();
        privileged = t && (t->IsSystem() || t->IsAdministrator());
        imp.RevertAndClear();
      }
      vl::ComPtr<IVLServerInfo> info;
      HRESULT hr = CoCreateInstance(CLSID_FPHost, nullptr, CLSCTX_ALL, IID_PPV_ARGS(&info));
      if (FAILED(hr)) return hr;
      vl::RegReadScope view;  // the items of one request from one view of the registry
      // Each run of items the caller may read goes to the provider in one call.
      DWORD run = 0;
      for (DWORD i = 0; i <= count; ++i) {
        const bool withheld = i < count && !privileged && items[i].name && vlpolicy::IsSecretPolicyName(items[i].name);
        if (i < count && !withheld) continue;
        if (i > run) {
          hr = info->GetInfo(i - run, items + run);
          if (FAILED(hr)) return hr;
        }
        run = i + 1;
        if (withheld) {
          _vlScope.TraceW(0, "Withheld: %ls", items[i].name);
          items[i].hr = E_ACCESSDENIED;
          items[i].value = VL_SERVER_VALUE{};
        }
      }
      return S_OK;
    });
  }
};

}  // namespace

CVLComModule _Module(GUID_NULL, u"vlpolicysettings");
VL_IMPLEMENT_COM_SERVER_EXPORTS(_Module)
VL_OBJECT_ENTRY_AUTO(CLSID_VLPolicySettings, CVLPolicySettings)

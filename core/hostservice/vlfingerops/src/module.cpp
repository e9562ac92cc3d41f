// The vlfingerops module: the in-process COM server of the fingerprint operations. The
// host aggregates the verification operation (system component) and creates the capture,
// registration and secure registration operations on demand (regular components); the
// token host finds the fingerprint token through the token registry. Nothing is entered
// under the machine's class keys: every loader takes the class factory from
// DllGetClassObject of the registered path.
//
// The class table below is also the order of registration. DllRegisterServer and
// DllUnregisterServer run each row's registration function in that order and stop at the
// first failure, which they return. Each class factory is made at its first request and
// kept until the module ends; it refuses an outer object with any interface but IUnknown
// (CLASS_E_NOAGGREGATION).
//
// A shared object has no DllMain: the module starts at the first export call (heap
// detection hook, trace module, CVLComModule::Init with the table and the type-library
// identifier) and ends with the module object's destruction at unload (the cached class
// factories are released).
#include <mutex>

#include "authenticateop.h"
#include "fptoken.h"
#include "gettemplateop.h"
#include "registerop.h"
#include "secureregisterop.h"
#include "vlcommon/commodule.h"
#include "vlcommon/module.h"
#include "vlcommon/regkeys.h"
#include "vlcommon/sysutil.h"
#include "vlcommon/trace.h"
#include "vlfingerops/helpers/authtokenskey.h"
#include "vlinterfaces/fpops.h"
#include "vlplatform/guid.h"

namespace vlfingerops {
// The module's type-library identifier (no type library is registered).
inline constexpr GUID kTypeLibId = vl::GuidLiteral("94C441C1-CDAE-11D2-8B44-00104BB056F7");
}  // namespace vlfingerops

CVLComModule _Module(GUID_NULL, u"vlfingerops");

namespace {

using namespace vlfingerops;

HRESULT Regular(bool bRegister, std::u16string_view name, REFCLSID clsid) {
  return CComponentRegistrar::UpdateComponent(bRegister, "Updateregistry - REGULAR", vlcore::kRegComponentsKey, name,
                                              clsid);
}
HRESULT System(bool bRegister, std::u16string_view name, REFCLSID clsid) {
  return CComponentRegistrar::UpdateComponent(bRegister, "Updateregistry - SYS", vlcore::kSysComponentsKey, name,
                                              clsid);
}

// The fingerprint token's entry under the tokens key: the values GetTokenInfo returns.
HRESULT Token(bool bRegister) {
  static const VLTokenRegistration token{VL_FPTOKEN_TYPE,      CLSID_VLFpToken,      kFpTokenName, kFpTokenFlag,
                                         kFpTokenCapability, kFpTokenPreBootName, nullptr};
  return UpdateTokenRegistry(bRegister, token);
}

#define VL_FINGEROPS_ROW(clsid, cls, registration) \
  vl::ObjectMapEntry { &(clsid), &vl::CreateClassFactoryFor<cls>, registration, #cls, nullptr, nullptr }

// The class table, in registration order.
vl::ObjectMapEntry g_classTable[] = {
    VL_FINGEROPS_ROW(VLTYPE_RegisterOp, CVLRegisterOp,
                     [](bool b) { return Regular(b, u"CVLRegisterOp", VLTYPE_RegisterOp); }),
    VL_FINGEROPS_ROW(VLTYPE_SecureRegisterOp, CVLSecureRegisterOp,
                     [](bool b) { return Regular(b, u"CVLSecureRegisterOp", VLTYPE_SecureRegisterOp); }),
    VL_FINGEROPS_ROW(CLSID_VLAuthenticateOp, CVLAuthenticateOp,
                     [](bool b) { return System(b, u"CVLAuthenticateOp", CLSID_VLAuthenticateOp); }),
    VL_FINGEROPS_ROW(VLTYPE_GetTemplateOp, CVLGetTemplateOp,
                     [](bool b) { return Regular(b, u"CVLGetTemplateOp", VLTYPE_GetTemplateOp); }),
    VL_FINGEROPS_ROW(CLSID_VLFpToken, CVLFpToken, &Token),
};

#undef VL_FINGEROPS_ROW

// Module start, once, before any export does its work (the shared-object counterpart of
// the process attach).
HRESULT StartModule() {
  static std::once_flag once;
  static HRESULT result = E_FAIL;
  std::call_once(once, [] {
    const void* self = vlcore::ModuleAnchor();
    StartHeapDetection(self);
    VLTraceNS::SetModuleHandle(self);
    const size_t rows = sizeof(g_classTable) / sizeof(g_classTable[0]);
    for (size_t i = 0; i + 1 < rows; ++i) g_classTable[i].next = &g_classTable[i + 1];
    result = _Module.Init(g_classTable, self, &kTypeLibId);
  });
  return result;
}

// Every row's registration function in table order; the first failure ends the pass.
HRESULT UpdateAll(bool bRegister) {
  HRESULT hr = StartModule();
  if (FAILED(hr)) return hr;
  for (vl::ObjectMapEntry& row : g_classTable) {
    hr = row.updateRegistry(bRegister);
    if (FAILED(hr)) return hr;
  }
  return S_OK;
}

}  // namespace

VL_COM_EXPORT HRESULT DllGetClassObject(REFCLSID rclsid, REFIID riid, void** ppv) {
  return vl::Guard([&] {
    HRESULT hr = StartModule();
    return FAILED(hr) ? hr : _Module.GetClassObject(rclsid, riid, ppv);
  });
}

VL_COM_EXPORT HRESULT DllCanUnloadNow() {
  return vl::Guard([] { return _Module.CanUnloadNow(); });
}

VL_COM_EXPORT HRESULT DllRegisterServer() {
  return vl::Guard([] { return UpdateAll(true); });
}

VL_COM_EXPORT HRESULT DllUnregisterServer() {
  return vl::Guard([] { return UpdateAll(false); });
}

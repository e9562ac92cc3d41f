// Test server B: two web plug-ins registered in the plug-in tree, and an export that
// activates a class from inside this module.
#include "testcomp.h"
#include "vlcommon/commodule.h"

// The module object both registration exports use; each of them calls EnsureInit on it before any
// other step.
CVLComModule _Module(GUID_NULL, u"vltestcompb");
VL_IMPLEMENT_COM_SERVER_CLASS_EXPORTS(_Module)

class CTestPluginB1 : public CTestCompBase<CTestPluginB1, CLSID_TestPluginB1> {};
VL_OBJECT_ENTRY_AUTO(CLSID_TestPluginB1, CTestPluginB1)
class CTestPluginB2 : public CTestCompBase<CTestPluginB2, CLSID_TestPluginB2> {};
VL_OBJECT_ENTRY_AUTO(CLSID_TestPluginB2, CTestPluginB2)

VL_COM_EXPORT HRESULT DllRegisterServer() {
  return vl::Guard([]() -> HRESULT {
    HRESULT hr = _Module.EnsureInit();
    // COM registration comes first, and a failure returns before the plug-in tree is touched.
    if (SUCCEEDED(hr)) hr = _Module.RegisterServer(false, nullptr);
    if (FAILED(hr)) return hr;
    VLWK_SDK::CRegisterComponents reg;
    hr = reg.RegisterPlugin(VLWK_SDK::kWebSdkCategory, CLSID_TestPluginB1, _Module.ModulePath(), kTestPluginB1Name);
    // The second plug-in is registered only if the first one succeeded, so the first failing
    // HRESULT is the one returned.
    if (SUCCEEDED(hr))
      hr = reg.RegisterPlugin(VLWK_SDK::kWebSdkCategory, CLSID_TestPluginB2, _Module.ModulePath(), kTestPluginB2Name);
    return hr;
  });
}

VL_COM_EXPORT HRESULT DllUnregisterServer() {
  return vl::Guard([]() -> HRESULT {
    HRESULT hr = _Module.EnsureInit();
    if (FAILED(hr)) return hr;
    {
      // The braces end unreg's lifetime before UnRegisterServer runs.
      VLWK_SDK::CUnregisterComponents unreg;
      // The results of ProcessPlugin are not checked, so module unregistration goes ahead even
      // when a plug-in entry cannot be processed.
      unreg.ProcessPlugin(VLWK_SDK::kWebSdkCategory, kTestPluginB1Name, CLSID_TestPluginB1);
      unreg.ProcessPlugin(VLWK_SDK::kWebSdkCategory, kTestPluginB2Name, CLSID_TestPluginB2);
    }
    return _Module.UnRegisterServer(nullptr);
  });
}

// The call runs from inside this module, asks for IUnknown in-process only, and passes its HRESULT
// straight back.
VL_COM_EXPORT HRESULT VLTestCreateFromTable(REFCLSID clsid, IUnknown** ppUnk) {
  return CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown, reinterpret_cast<void**>(ppUnk));
}

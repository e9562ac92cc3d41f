// Test server A: a regular component, a singleton class, and a class it can put into the
// process's class-object table through its own exports.
#include "testcomp.h"
#include "vlcommon/commodule.h"

CVLComModule _Module(GUID_NULL, u"vltestcompa");
VL_IMPLEMENT_COM_SERVER_EXPORTS(_Module)

class CTestCompA : public CTestCompBase<CTestCompA, CLSID_TestCompA> {
 public:
  VL_REGISTER_REGULAR_COMPONENT(CLSID_TestCompA, u"CTestCompA")
};
VL_OBJECT_ENTRY_AUTO(CLSID_TestCompA, CTestCompA)

class CTestSingletonA : public CTestCompBase<CTestSingletonA, CLSID_TestSingletonA> {
 public:
  using ClassFactoryType = vl::SingletonClassFactory<CTestSingletonA>;
};
VL_OBJECT_ENTRY_AUTO(CLSID_TestSingletonA, CTestSingletonA)

class CTestTableA : public CTestCompBase<CTestTableA, CLSID_TestTableA> {};

VL_COM_EXPORT HRESULT VLTestRegisterInTable(DWORD* cookie) {
  vl::ComObject<vl::ClassFactory<CTestTableA>>* f = nullptr;
  HRESULT hr = vl::ComObject<vl::ClassFactory<CTestTableA>>::CreateInstance(&f);
  if (FAILED(hr)) return hr;
  f->AddRef();
  hr = CoRegisterClassObject(CLSID_TestTableA, static_cast<IClassFactory*>(f), CLSCTX_INPROC_SERVER, REGCLS_MULTIPLEUSE,
                             cookie);
  f->Release();
  return hr;
}

VL_COM_EXPORT HRESULT VLTestRevokeFromTable(DWORD cookie) { return CoRevokeClassObject(cookie); }

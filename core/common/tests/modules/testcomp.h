// A small component class for the test servers: answers IVLTestComp with its class
// identifier and the path of the module it lives in.
#pragma once
#include "testitf.h"
#include "vlcommon/module.h"
#include "vlplatform/comobj.h"
#include "vlplatform/text.h"

template <class Self, const CLSID& Clsid>
class CTestCompBase : public vl::ComClass<Self, IVLTestComp> {
 public:
  HRESULT GetClassId(CLSID* pclsid) override {
    if (!pclsid) return E_POINTER;
    *pclsid = Clsid;
    return S_OK;
  }
  HRESULT GetModulePath(BSTR* path) override {
    if (!path) return E_POINTER;
    *path = SysAllocString(vl::W(vlcore::ModulePath()).c_str());
    return *path ? S_OK : E_OUTOFMEMORY;
  }
};

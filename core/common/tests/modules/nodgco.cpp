// A module without DllGetClassObject: at load it puts its class object into the
// process's class-object table and takes it out again at unload.
#include "testcomp.h"

namespace {

class CTestNoDgco : public CTestCompBase<CTestNoDgco, CLSID_TestNoDgco> {};

DWORD g_cookie = 0;

__attribute__((constructor)) void RegisterAtLoad() {
  vl::ComObject<vl::ClassFactory<CTestNoDgco>>* f = nullptr;
  if (FAILED(vl::ComObject<vl::ClassFactory<CTestNoDgco>>::CreateInstance(&f))) return;
  f->AddRef();
  CoRegisterClassObject(CLSID_TestNoDgco, static_cast<IClassFactory*>(f), CLSCTX_INPROC_SERVER, REGCLS_MULTIPLEUSE,
                        &g_cookie);
  f->Release();
}

__attribute__((destructor)) void RevokeAtUnload() {
  if (g_cookie) CoRevokeClassObject(g_cookie);
}

}  // namespace

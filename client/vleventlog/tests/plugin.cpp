// Application-control plug-ins for the status tests, five classes in one module:
// {k0000000-0000-4000-8000-000000000000} for kind k = 1..5 (kind 6 exists only to show a
// module that must not be loaded). Kind 1 state 1 "Alpha", 2 state 3 "Beta" with a wide
// character, 3 state 7 "Gamma", 4 a failing state call "Delta", 5 no caption.
// VlTestPluginCounts tells how many objects of a kind were made and how many are alive.
#include <atomic>
#include <cstdio>
#include <optional>

#include "vlinterfaces/appcontrol.h"
#include "vlplatform/bstr.h"
#include "vlplatform/comobj.h"

namespace {

std::atomic<int> g_created[8], g_alive[8];

template <int Kind>
class Plugin : public vl::ComClass<Plugin<Kind>, IVLWKUIElement, IVLWKAppControlState> {
 public:
  Plugin() {
    ++g_created[Kind];
    ++g_alive[Kind];
  }
  ~Plugin() { --g_alive[Kind]; }
  HRESULT GetProperty(DWORD id, VARIANT* v) override {
    VariantInit(v);
    if (id != VLWK_PROPERTY_CAPTION || Kind == 5) return S_OK;
    static const char16_t* const kCaptions[] = {u"", u"Alpha", u"Beta\u4E2D", u"Gamma", u"Delta", u"", u"Zeta"};
    v->vt = VT_BSTR;
    v->bstrVal = SysAllocString(kCaptions[Kind]);
    return S_OK;
  }
  HRESULT GetState(DWORD* state) override {
    static const DWORD kStates[] = {0, 1, 3, 7, 0, 0, 1};
    if (Kind == 4) return E_FAIL;
    *state = kStates[Kind];
    return S_OK;
  }
};

template <int Kind>
HRESULT Factory(REFIID iid, void** ppv) {
  vl::ComPtr<IClassFactory> f;
  HRESULT hr = vl::CreateComInstance<vl::ClassFactory<Plugin<Kind>>>(f.GetAddressOf());
  return FAILED(hr) ? hr : f->QueryInterface(iid, ppv);
}

}  // namespace

extern "C" __attribute__((visibility("default"))) HRESULT DllGetClassObject(REFCLSID clsid, REFIID iid, void** ppv) {
  *ppv = nullptr;
  using Fn = HRESULT (*)(REFIID, void**);
  static const Fn kFactories[] = {nullptr, Factory<1>, Factory<2>, Factory<3>, Factory<4>, Factory<5>, Factory<6>};
  for (int k = 1; k <= 6; ++k) {
    char text[64];
    std::snprintf(text, sizeof text, "{%d0000000-0000-4000-8000-000000000000}", k);
    std::optional<GUID> g = vl::GuidFromString(text);
    if (g && *g == clsid) return kFactories[k](iid, ppv);
  }
  return CLASS_E_CLASSNOTAVAILABLE;
}

extern "C" __attribute__((visibility("default"))) void VlTestPluginCounts(int kind, int* created, int* alive) {
  *created = g_created[kind];
  *alive = g_alive[kind];
}

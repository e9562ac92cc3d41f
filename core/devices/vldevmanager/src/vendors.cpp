#include "vendors.h"

#include <utility>

#include "multiplexorobject.h"
#include "vlcommon/trace.h"
#include "vlinterfaces/devicecontract.h"
#include "vlplatform/comptr.h"

// ---- CDeviceVendors ----

HRESULT CDeviceVendors::CreateVendor(CComponentItem& item, IUnknown* sink, IUnknown** manager) {
  *manager = nullptr;
  return vl::Guard([&]() -> HRESULT {
    IClassFactory* factory = item.ClassFactory();
    if (!factory) return E_FAIL;
    vl::ComPtr<IUnknown> object;
    VLCHECK_RET(factory->CreateInstance(nullptr, IID_IUnknown, reinterpret_cast<void**>(object.GetAddressOf())));
    if (!object) return E_POINTER;
    vl::ComPtr<IADDeviceManager2> dm;
    VLCHECK_RET(object->QueryInterface(IID_PPV_ARGS(&dm)));
    VLCHECK_RET(dm->Init(sink));
    *manager = object.Detach();
    return S_OK;
  });
}

void CDeviceVendors::Load(IUnknown* sink) {
  VL_TRACE_SCOPE("CDeviceVendors::Load");
  HRESULT hr = CComponentRegistrar::GetComponents(vlcore::kDevVendorComponentsKey, m_components);
  if (FAILED(hr)) _vlScope.TraceResult("GetComponents", hr);  // the items read before stay
  for (CComponentItem* item : m_components) {
    if (Find(item->Clsid())) continue;
    CGuidString name(item->Clsid());
    IUnknown* manager = nullptr;
    HRESULT r = CreateVendor(*item, sink, &manager);
    if (SUCCEEDED(r)) {
      try {
        m_vendors.push_back(CDeviceVendorDll{manager, item->Clsid()});
      } catch (...) {
        manager->Release();
        r = E_OUTOFMEMORY;
      }
    }
    if (SUCCEEDED(r)) {
      _vlScope.TraceW(0, "Loaded vendor %ls", name.Text());
    } else {
      _vlScope.TraceW(0, "Loading vendor %ls failed", name.Text());
      _vlScope.TraceResult("", r);
    }
  }
}

void CDeviceVendors::Clear() {
  VL_TRACE_SCOPE("CDeviceVendors::Clear");
  // Every manager goes before any module is freed.
  std::vector<CDeviceVendorDll> vendors = std::exchange(m_vendors, {});
  for (CDeviceVendorDll& v : vendors) {
    _vlScope.Trace(0, "Releasing DM");
    IUnknown* p = std::exchange(v.pManager, nullptr);
    vl::Guard([&] { return p ? (p->Release(), S_OK) : S_OK; });
    _vlScope.Trace(0, "DM Released");
  }
  _vlScope.Trace(0, "cleared vendors");
  CComponentList items = std::exchange(m_components, {});
  for (CComponentItem* item : items) {
    _vlScope.Trace(0, "Deleting it...");
    delete item;
    _vlScope.Trace(0, "Deleted");
  }
  _vlScope.Trace(0, "cleared components");
}

CDeviceVendorDll* CDeviceVendors::Find(REFCLSID clsid) {
  for (CDeviceVendorDll& v : m_vendors)
    if (v.clsid == clsid) return &v;
  return nullptr;
}

// ---- CDeviceVendorEvents ----

void CDeviceVendorEvents::Init(CVLMultiplexor* mux) {
  CSimpleLockScope lock(m_muxLock);
  m_pMux = mux;
}

HRESULT CDeviceVendorEvents::InternalOnEvent(const VL_OPER_EVENT* header, ULONG count, const VL_EVPARAM* params) {
  VL_TRACE_SCOPE("CDeviceVendorEvents::InternalOnEvent");
  CSimpleLockScope lock(m_muxLock);
  if (!m_pMux) {
    _vlScope.Trace(0, "Multiplexor released, event dropped");
    return S_FALSE;
  }
  return m_pMux->VendorEvent(header, count, params);
}

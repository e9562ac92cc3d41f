// The host object CFPHost: the one object of the host service that every component and
// service-side caller creates (CoCreateInstance of CLSID_FPHost) and asks for what it
// needs.
//
// QueryInterface order: the host's own interfaces (Ivlhostproc, which is also its
// identity, ICIComponentManager2, IVLComponentInit, IVLRemoteObjectsStorage), then the
// aggregated name translator, then the aggregated security context, then each system
// component of SOFTWARE\Veltrane\Core\SysComponents in load order; the first that answers
// wins. Regular components (RegComponents) are created anew by GetComponent.
//
// In-process only: no object is marshalled to other processes, so disconnecting the
// host and the handed-out objects (CoDisconnectObject on Windows) cuts nothing here; the
// handed-out set is still kept and emptied in order.
//
// The class object CHostClassFactory hands out one instance; a failed creation is
// sticky for the life of the class object. It pins the instance after the first
// successful creation.
#pragma once
#include <set>
#include <vector>

#include "vlcommon/commodule.h"
#include "vlcommon/hostinterfaces.h"
#include "vlplatform/comobj.h"

namespace vlhost {

inline constexpr GUID kHostAppId = vl::GuidLiteral("0D228640-0579-11D2-92F7-5CEB20524153");
inline constexpr char16_t kHostRegistryName[] = u"FPHost";

class CFPHost;

class CHostClassFactory : public vl::ComClass<CHostClassFactory, IClassFactory> {
 public:
  HRESULT CreateInstance(IUnknown* outer, REFIID riid, void** ppv) override;
  HRESULT LockServer(BOOL fLock) override;
  void FinalRelease();

 private:
  vl::ComObjectCached<CFPHost>* m_instance = nullptr;
  HRESULT m_hrCreate = S_OK;
  IUnknown* m_pin = nullptr;
};

class CFPHost : public vl::ComClass<CFPHost, Ivlhostproc, ICIComponentManager2, IVLComponentInit,
                                    IVLRemoteObjectsStorage> {
 public:
  using ClassFactoryType = CHostClassFactory;
  static constexpr bool kAggregatable = false;
  // HKCR\CLSID\{CLSID_FPHost}: "FPHost", LocalServer32 and AppId for the executable,
  // InProcServer32 with ThreadingModel "Free" when built into a shared object.
  static HRESULT UpdateRegistry(bool bRegister);

  CFPHost() = default;
  ~CFPHost();
  HRESULT FinalConstruct();
  void FinalRelease();
  HRESULT QueryInterfaceFallback(REFIID iid, void** ppv);

  // Ivlhostproc
  HRESULT GetInfo(VL_HOST_INFO* info) override;
  HRESULT GetVersion(VL_HOST_VERSION* version) override;
  // ICIComponentManager2
  HRESULT GetComponent(REFCLSID clsid, IUnknown** component) override;
  HRESULT EnumComponents(VL_COMPONENT_INFO** components, DWORD* count) override;
  // IVLComponentInit: Init loads and initialises the components (a failing Init
  // terminates the ones initialised before it); Term terminates and unloads them.
  HRESULT Init() override;
  HRESULT Term() override;
  // IVLRemoteObjectsStorage
  HRESULT AddRemoteObject(IUnknown* object) override;
  HRESULT RemoveRemoteObject(IUnknown* object) override;
  HRESULT DisconnectRemoteObjects() override;

 private:
  HRESULT LoadComponents();
  HRESULT QueryComponents(REFIID iid, void** ppv);
  void ReleaseComponents();

  IUnknown* m_pNameTranslator = nullptr;
  IUnknown* m_pSecurityContext = nullptr;
  CComponentList m_regularItems;
  CComponentList m_systemItems;
  std::vector<IUnknown*> m_aggregated;
  std::set<IUnknown*> m_handedOut;
};

// Frees what GetInfo / GetVersion filled.
void FreeHostInfo(VL_HOST_INFO& info);
void FreeHostVersion(VL_HOST_VERSION& version);

}  // namespace vlhost

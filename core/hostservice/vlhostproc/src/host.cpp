#include "host.h"

#include <cstdio>
#include <cstring>

#include "certs_ca.h"
#include "hostkeys.h"
#include "nametr_factory.h"
#include "securitycontext.h"
#include "vlcommon/trace.h"
#include "vlplatform/alloc.h"
#include "vlplatform/error.h"
#include "vlplatform/identity.h"
#include "vlplatform/text.h"


namespace vlhost {

namespace {

WCHAR* CoTaskStrDup(std::u16string_view s) {
  auto* p = static_cast<WCHAR*>(CoTaskMemAlloc((s.size() + 1) * sizeof(WCHAR)));
  if (!p) vl::ThrowHr(E_OUTOFMEMORY);
  std::memcpy(p, s.data(), s.size() * sizeof(WCHAR));
  p[s.size()] = 0;
  return p;
}

void CopyCut(WCHAR* dst, size_t cch, std::u16string_view s) {
  size_t n = std::min(s.size(), cch - 1);
  std::memcpy(dst, s.data(), n * sizeof(WCHAR));
  dst[n] = 0;
}

}  // namespace

// ---- CHostClassFactory ------------------------------------------------------------------

HRESULT CHostClassFactory::CreateInstance(IUnknown* outer, REFIID riid, void** ppv) {
  if (outer) return CLASS_E_NOAGGREGATION;
  if (!ppv) return E_POINTER;
  *ppv = nullptr;
  return vl::Guard([&]() -> HRESULT {
    std::lock_guard<std::recursive_mutex> g(m_critsec);
    if (FAILED(m_hrCreate)) return m_hrCreate;
    if (!m_instance) {
      m_hrCreate = vl::ComObjectCached<CFPHost>::CreateHeld(&m_instance);
      if (FAILED(m_hrCreate)) return m_hrCreate;
    }
    HRESULT hr = m_instance->QueryInterface(riid, ppv);
    if (SUCCEEDED(hr) && !m_pin) {
      m_pin = static_cast<IUnknown*>(*ppv);
      m_pin->AddRef();
    }
    return hr;
  });
}

HRESULT CHostClassFactory::LockServer(BOOL fLock) {
  if (fLock)
    vl::ModuleLock();
  else
    vl::ModuleUnlock();
  return S_OK;
}

void CHostClassFactory::FinalRelease() {
  VL_TRACE_SCOPE("CHostClassFactory::FinalRelease");
  {
    std::lock_guard<std::recursive_mutex> g(m_critsec);
    if (m_instance) std::exchange(m_instance, nullptr)->Release();
  }
  if (m_pin) {
    ULONG left = std::exchange(m_pin, nullptr)->Release();
    _vlScope.Trace(0, "Number of connections is %d", static_cast<int>(left));
  }
}

// ---- CFPHost ------------------------------------------------------------------------------

HRESULT CFPHost::UpdateRegistry(bool bRegister) {
  VL_TRACE_SCOPE("CFPHost::UpdateRegistry");
  HRESULT hr = vl::Guard([&]() -> HRESULT {
    vl::RegKey classes;
    vl::ThrowIfWin32(static_cast<DWORD>(
        vl::RegKey::Create(vl::HKEY_CLASSES_ROOT, u"CLSID", vl::KEY_READ | vl::KEY_WRITE | vl::DELETE, classes)));
    if (!bRegister) {
      LSTATUS st = classes.DeleteTree(vl::GuidToWString(CLSID_FPHost));
      return st == ERROR_SUCCESS || st == static_cast<LSTATUS>(ERROR_FILE_NOT_FOUND) ? S_OK : HRESULT_FROM_WIN32(st);
    }
    CVLComModule* module = CVLComModule::Instance();
    if (!module) return E_UNEXPECTED;
    vl::RegKey cls = CVLComModule::WriteClsidKey(classes, CLSID_FPHost, kHostRegistryName);
    vl::RegKey server;
    if (module->IsExecutable()) {
      vl::ThrowIfWin32(static_cast<DWORD>(cls.CreateSubKey(u"LocalServer32", vl::KEY_WRITE, server)));
      vl::ThrowIfWin32(static_cast<DWORD>(server.SetString(u"", module->ModulePath())));
      vl::ThrowIfWin32(static_cast<DWORD>(cls.SetString(u"AppId", vl::GuidToWString(kHostAppId))));
    } else {
      vl::ThrowIfWin32(static_cast<DWORD>(cls.CreateSubKey(u"InProcServer32", vl::KEY_WRITE, server)));
      vl::ThrowIfWin32(static_cast<DWORD>(server.SetString(u"", module->ModulePath())));
      vl::ThrowIfWin32(static_cast<DWORD>(server.SetString(u"ThreadingModel", u"Free")));
    }
    return S_OK;
  });
  if (FAILED(hr)) _vlScope.TraceW(0, "Registration of %ls failed", kHostRegistryName);
  _vlScope.TraceResult("", hr);
  return hr;
}

CFPHost::~CFPHost() {
  ReleaseComponents();
}

HRESULT CFPHost::FinalConstruct() {
  VL_TRACE_SCOPE("CFPHost::FinalConstruct");
  HRESULT hr = vl::Guard([&]() -> HRESULT {
    VLCHECK(CreateHostKey());
    if (!certs::CvltrayCerts::CheckvltrayCertificate()) certs::CvltrayCerts::DeletevltrayCertificate();
    certs::CvltrayCerts::CreatevltrayCertificate();  // result ignored: the host runs without it
    vl::ComAggObject<CFPSecurityContext>* security = nullptr;
    VLCHECK(vl::ComAggObject<CFPSecurityContext>::CreateInstance(GetUnknown(), &security));
    security->AddRef();
    m_pSecurityContext = security;
    VLCHECK(CreateLocalNameTranslator(GetUnknown(), &m_pNameTranslator));
    return S_OK;
  });
  if (FAILED(hr)) FinalRelease();
  _vlScope.TraceResult("", hr);
  return hr;
}

void CFPHost::FinalRelease() {
  VL_TRACE_SCOPE("CFPHost::FinalRelease");
  for (IUnknown** member : {&m_pNameTranslator, &m_pSecurityContext}) {
    IUnknown* p = std::exchange(*member, nullptr);
    try {
      if (p) p->Release();
    } catch (...) {
    }
  }
}

void CFPHost::ReleaseComponents() {
  for (IUnknown*& p : m_aggregated) {
    IUnknown* q = std::exchange(p, nullptr);
    try {
      if (q) q->Release();
    } catch (...) {
    }
  }
  m_aggregated.clear();
  ClearComponentList(m_systemItems);
  ClearComponentList(m_regularItems);
}

HRESULT CFPHost::QueryInterfaceFallback(REFIID iid, void** ppv) {
  for (IUnknown* inner : {m_pNameTranslator, m_pSecurityContext}) {
    if (inner && SUCCEEDED(inner->QueryInterface(iid, ppv))) return S_OK;
  }
  return QueryComponents(iid, ppv);
}

HRESULT CFPHost::QueryComponents(REFIID iid, void** ppv) {
  for (IUnknown* component : m_aggregated) {
    if (!component) continue;
    try {
      HRESULT hr = component->QueryInterface(iid, ppv);
      if (SUCCEEDED(hr)) return hr;
    } catch (...) {
      // a component that throws answers nothing; the next one is asked
    }
  }
  *ppv = nullptr;
  return E_NOINTERFACE;
}

HRESULT CFPHost::GetInfo(VL_HOST_INFO* info) {
  VL_TRACE_SCOPE("CFPHost::GetInfo");
  if (!info) return E_POINTER;
  std::memset(info, 0, sizeof *info);
  HRESULT hr = vl::Guard([&]() -> HRESULT {
    vl::ComPtr<IVLSecurity> security;
    HRESULT r = GetUnknown()->QueryInterface(IID_PPV_ARGS(&security));
    if (FAILED(r) && r != E_NOINTERFACE) return r;
    if (!security) return E_POINTER;
    r = security->GetPublicKey(&info->publicKey);
    if (FAILED(r)) return r;
    info->computerName = CoTaskStrDup(vl::W(vl::sec::AccountDomainName()));
    info->hostId = ReadHostId();
    info->dwFlags |= VL_HOST_FLAG_NT_PLATFORM;
    return S_OK;
  });
  if (FAILED(hr)) FreeHostInfo(*info);
  _vlScope.TraceResult("", hr);
  return hr;
}

HRESULT CFPHost::GetVersion(VL_HOST_VERSION* version) {
  VL_TRACE_SCOPE("CFPHost::GetVersion");
  if (!version) return E_POINTER;
  std::memset(version, 0, sizeof *version);
  HRESULT hr = vl::Guard([&]() -> HRESULT {
    unsigned v[4] = {};
    std::string text = VLTraceNS::BuildFileVersion();
    if (text.empty() || std::sscanf(text.c_str(), "%u.%u.%u.%u", &v[0], &v[1], &v[2], &v[3]) != 4) return S_OK;
    std::u16string ver = vl::W(vl::Format("%u.%u.%u", v[0], v[1], v[2]));
    std::u16string build = vl::W(vl::Format("%u", v[3]));
    _vlScope.TraceW(0, "Version %ls, Build %ls.", ver.c_str(), build.c_str());
    version->version = CoTaskStrDup(ver);
    version->build = CoTaskStrDup(build);
    return S_OK;
  });
  if (FAILED(hr)) FreeHostVersion(*version);
  _vlScope.TraceResult("", hr);
  return hr;
}

HRESULT CFPHost::GetComponent(REFCLSID clsid, IUnknown** component) {
  VL_TRACE_SCOPE("CFPHost::GetComponent");
  if (!component) return E_POINTER;
  *component = nullptr;
  HRESULT hr = vl::Guard([&]() -> HRESULT {
    for (CComponentItem* item : m_regularItems) {
      if (item->Clsid() != clsid) continue;
      if (!item->ClassFactory()) return E_FAIL;
      HRESULT r = item->ClassFactory()->CreateInstance(nullptr, IID_IUnknown, reinterpret_cast<void**>(component));
      _vlScope.TraceW(0, "Got %ls", item->Name().c_str());
      return r;
    }
    _vlScope.TraceW(0, "Not Found: %ls", vl::GuidToWString(clsid).c_str());
    return HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
  });
  _vlScope.TraceResult("", hr);
  return hr;
}

HRESULT CFPHost::EnumComponents(VL_COMPONENT_INFO** components, DWORD* count) {
  VL_TRACE_SCOPE("CFPHost::EnumComponents");
  if (!components || !count) return E_POINTER;
  *components = nullptr;
  *count = 0;
  HRESULT hr = vl::Guard([&]() -> HRESULT {
    size_t n = m_regularItems.size();
    auto* arr = static_cast<VL_COMPONENT_INFO*>(CoTaskMemAlloc(std::max<size_t>(n, 1) * sizeof(VL_COMPONENT_INFO)));
    if (!arr) return E_OUTOFMEMORY;
    std::memset(arr, 0, std::max<size_t>(n, 1) * sizeof(VL_COMPONENT_INFO));
    size_t i = 0;
    for (const CComponentItem* item : m_regularItems) {
      arr[i].clsid = item->Clsid();
      CopyCut(arr[i].module, std::size(arr[i].module), item->Path());
      CopyCut(arr[i].name, std::size(arr[i].name), item->Name());
      arr[i].loadResult = item->Result();
      ++i;
    }
    *components = arr;
    *count = static_cast<DWORD>(n);
    return S_OK;
  });
  _vlScope.TraceResult("", hr);
  return hr;
}

HRESULT CFPHost::LoadComponents() {
  VL_TRACE_SCOPE("CFPHost::LoadComponents");
  HRESULT hr = vl::Guard([&]() -> HRESULT {
    // A list that is not there holds no component.
    HRESULT r = CComponentRegistrar::GetComponents(kSysComponentsKey, m_systemItems);
    if (FAILED(r) && r != HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND)) return r;
    _vlScope.Trace(0, "Loaded Agg: %d", static_cast<int>(m_systemItems.size()));
    for (CComponentItem* item : m_systemItems) {
      IUnknown* inner = nullptr;
      if (item->ClassFactory()) {
        HRESULT c = vl::Guard([&] {
          return item->ClassFactory()->CreateInstance(GetUnknown(), IID_IUnknown, reinterpret_cast<void**>(&inner));
        });
        if (FAILED(c)) inner = nullptr;
      }
      m_aggregated.push_back(inner);
      _vlScope.TraceW(0, "Added Agg: %ls", item->Name().c_str());
    }
    r = CComponentRegistrar::GetComponents(kRegComponentsKey, m_regularItems);
    if (FAILED(r) && r != HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND)) return r;
    _vlScope.Trace(0, "Loaded Regular: %d", static_cast<int>(m_regularItems.size()));
    return S_OK;
  });
  _vlScope.TraceResult("", hr);
  return hr;
}

HRESULT CFPHost::Init() {
  VL_TRACE_SCOPE("CFPHost::Init");
  HRESULT hr = vl::Guard([&]() -> HRESULT {
    std::lock_guard<std::recursive_mutex> g(m_critsec);
    VLCHECK_RET(LoadComponents());
    std::vector<vl::ComPtr<IVLComponentInit>> done;
    for (IUnknown* component : m_aggregated) {
      if (!component) continue;
      vl::ComPtr<IVLComponentInit> init;
      if (FAILED(component->QueryInterface(IID_PPV_ARGS(&init))) || !init) continue;
      HRESULT r = vl::Guard([&] { return init->Init(); });
      if (FAILED(r)) {
        // The ones already initialised are terminated before the host gives up.
        for (auto& earlier : done) vl::Guard([&] { return earlier->Term(); });
        return r;
      }
      done.push_back(std::move(init));
    }
    return S_OK;
  });
  _vlScope.TraceResult("", hr);
  return hr;
}

HRESULT CFPHost::Term() {
  VL_TRACE_SCOPE("CFPHost::Term");
  HRESULT hr = vl::Guard([&]() -> HRESULT {
    std::lock_guard<std::recursive_mutex> g(m_critsec);
    DisconnectRemoteObjects();
    for (IUnknown* component : m_aggregated) {
      if (!component) continue;
      vl::ComPtr<IVLComponentInit> init;
      if (SUCCEEDED(component->QueryInterface(IID_PPV_ARGS(&init))) && init) vl::Guard([&] { return init->Term(); });
    }
    // The RPC server waits for its calls in progress; the components are released and
    // unloaded whatever it answers.
    HRESULT result = vl::Guard([&]() -> HRESULT {
      vl::ComPtr<IVLRpcListener> listener;
      HRESULT r = GetUnknown()->QueryInterface(IID_PPV_ARGS(&listener));
      if (FAILED(r) && r != E_NOINTERFACE) return r;
      if (!listener) return E_POINTER;
      return listener->WaitAndUnregister();
    });
    ReleaseComponents();
    return result;
  });
  _vlScope.TraceResult("", hr);
  return hr;
}

HRESULT CFPHost::AddRemoteObject(IUnknown* object) {
  VL_TRACE_SCOPE("CFPHost::AddRemoteObject");
  return vl::Guard([&] {
    std::lock_guard<std::recursive_mutex> g(m_critsec);
    m_handedOut.insert(object);
    return S_OK;
  });
}

HRESULT CFPHost::RemoveRemoteObject(IUnknown* object) {
  VL_TRACE_SCOPE("CFPHost::RemoveRemoteObject");
  return vl::Guard([&] {
    std::lock_guard<std::recursive_mutex> g(m_critsec);
    m_handedOut.erase(object);
    return S_OK;
  });
}

HRESULT CFPHost::DisconnectRemoteObjects() {
  VL_TRACE_SCOPE("CFPHost::DisconnectRemoteObjects");
  return vl::Guard([&] {
    std::lock_guard<std::recursive_mutex> g(m_critsec);
    while (!m_handedOut.empty()) {
      IUnknown* p = *m_handedOut.begin();
      m_handedOut.erase(m_handedOut.begin());
      // Nothing is marshalled out of this process, so there is no stub to cut.
      vl::Guard([&] {
        if (p) {
          p->AddRef();
          p->Release();
        }
      });
    }
    return S_OK;
  });
}

void FreeHostInfo(VL_HOST_INFO& info) {
  CoTaskMemFree(info.publicKey.pbData);
  CoTaskMemFree(info.computerName);
  std::memset(&info, 0, sizeof info);
}

void FreeHostVersion(VL_HOST_VERSION& version) {
  CoTaskMemFree(version.version);
  CoTaskMemFree(version.build);
  std::memset(&version, 0, sizeof version);
}

}  // namespace vlhost

#include "names_translator.h"

#include "vlinterfaces/outside.h"
#include "names_parts.h"
#include "vlcommon/trace.h"
#include "vlplatform/alloc.h"
#include "vlplatform/comptr.h"
#include "vlplatform/error.h"

namespace vlhost::names {

namespace {
// Wanted types whose name identifies one user: their answers get reverse entries.
bool IdentifiesUser(DWORD t) {
  return t == VL_USER_NAME_SAM || t == VL_USER_NAME_GUID || t == VL_USER_NAME_UPN || t == VL_USER_NAME_SID;
}
}  // namespace

HRESULT CVLLocalNameTr::FinalConstruct() {
  VL_TRACE_SCOPE("CVLLocalNameTr::FinalConstruct");
  return vl::Guard([&] {
    m_directory = std::make_unique<CVLNameTranslator>();
    m_cache = std::make_unique<CVLCacheNameTranslator>();
    m_local = std::make_unique<CVLLocalNames>();
  });
}

void CVLLocalNameTr::FinalRelease() {
  m_local.reset();
  m_cache.reset();
  m_directory.reset();
}

void CVLLocalNameTr::AddReverse(const WCHAR* name, DWORD nameType, DWORD desired, const WCHAR* translated) {
  if (IsEmpty(translated)) return;
  HRESULT hr = m_cache->AddTranslation(translated, desired, nameType, name, S_OK);
  if (nameType == VL_USER_NAME_SAM) {
    std::u16string n(name);
    std::u16string dom = DomainPart(n), acct = AccountPart(n);
    HRESULT h1 = m_cache->AddTranslation(translated, desired, VL_USER_NAME_NETBIOS_DOMAIN, dom.c_str(), S_OK);
    HRESULT h2 = m_cache->AddTranslation(translated, desired, VL_USER_NAME_ACCOUNT, acct.c_str(), S_OK);
    if (SUCCEEDED(hr)) hr = FAILED(h1) ? h1 : h2;
  }
  if (FAILED(hr)) {
    VL_TRACE_SCOPE("CVLLocalNameTr::AddReverse");
    _vlScope.Trace(0, "Added on the cache with error 0x%X", static_cast<unsigned>(hr));
  }
}

HRESULT CVLLocalNameTr::TranslateNames(const WCHAR* name, DWORD nameType, DWORD count, const DWORD* desiredTypes,
                                       VL_NAME_RESULT** result) {
  VL_TRACE_SCOPE("CVLLocalNameTr::TranslateNames");
  if (!result) return E_POINTER;
  if (count && !desiredTypes) return E_INVALIDARG;
  _vlScope.TraceW(0, "Name %ls, type %d, count %d", name ? name : u"(null)", static_cast<int>(nameType),
                  static_cast<int>(count));
  bool local = false;
  HRESULT hr = vl::Guard([&]() -> HRESULT {
    CVLNameResult block(count);
    for (DWORD i = 0; i < count; ++i) {
      DWORD d = desiredTypes[i];
      VL_NAME_ENTRY& e = block.Get()->entries[i];
      e.type = d;
      e.status = m_local->TranslateName(name, nameType, d, &e.name);
      _vlScope.Trace(0, "Desired %d, local status 0x%X", static_cast<int>(d), static_cast<unsigned>(e.status));
      if (e.status == S_OK) {
        local = true;
        HRESULT c = m_cache->AddTranslation(name, nameType, d, e.name, S_OK);
        if (FAILED(c)) _vlScope.Trace(0, "Added on the cache with error 0x%X", static_cast<unsigned>(c));
        continue;
      }
      if (e.status != VL_NAME_E_NO_MAPPING || local) continue;
      HRESULT recorded = S_OK;
      HRESULT cached = m_cache->TranslateName(name, nameType, d, &e.name, &recorded, false);
      if (SUCCEEDED(cached)) {
        e.status = recorded;
        continue;
      }
      e.status = m_directory->TranslateName(name, nameType, d, &e.name);
      _vlScope.Trace(0, "Directory status 0x%X, cache 0x%X", static_cast<unsigned>(e.status),
                     static_cast<unsigned>(cached));
      if (e.status == VL_NAME_E_NO_DC && cached == VL_NAME_E_EXPIRED) {
        // Served while the directory cannot be reached; the entry keeps its own time.
        CoTaskMemFree(std::exchange(e.name, nullptr));
        HRESULT again = m_cache->TranslateName(name, nameType, d, &e.name, &recorded, true);
        e.status = SUCCEEDED(again) ? recorded : again;
        continue;
      }
      HRESULT c = m_cache->AddTranslation(name, nameType, d, e.name, e.status);
      if (FAILED(c)) _vlScope.Trace(0, "Added on the cache with error 0x%X", static_cast<unsigned>(c));
      if (e.status == S_OK && IdentifiesUser(d)) AddReverse(name, nameType, d, e.name);
    }

    bool failed = true;
    VL_NAME_RESULT* b = block.Get();
    if (b->count == 0 || (b->count == 1 && b->entries[0].type == nameType)) failed = false;
    for (DWORD i = 0; failed && i < b->count; ++i)
      if (b->entries[i].status >= 0 && !IsEmpty(b->entries[i].name) && b->entries[i].type != nameType) failed = false;
    if (!failed) {
      *result = block.Detach();
      return S_OK;
    }
    HRESULT isLocal = IsLocal(name, nameType);
    if (isLocal == S_FALSE) {
      CVLNameResult server;
      HRESULT s = TranslateOnServer(name, nameType, count, desiredTypes, server.Receive());
      _vlScope.Trace(0, "Server status 0x%X", static_cast<unsigned>(s));
      if (SUCCEEDED(s)) {
        *result = server.Detach();
        local = false;
        return S_OK;
      }
      *result = block.Detach();
    }
    return S_OK;
  });
  if (FAILED(hr)) return hr;
  return local ? S_FALSE : S_OK;
}

HRESULT CVLLocalNameTr::TranslateOnServer(const WCHAR* name, DWORD nameType, DWORD count, const DWORD* desiredTypes,
                                          VL_NAME_RESULT** result) {
  VL_TRACE_SCOPE("CVLLocalNameTr::_TranslateOnServer");
  vl::ComPtr<IvlhostprocConnections2> conn;
  HRESULT hr = CoCreateInstance(CLSID_FPHost, nullptr, CLSCTX_ALL, IID_PPV_ARGS(&conn));
  if (hr == E_NOINTERFACE) return E_POINTER;
  if (FAILED(hr)) return hr;
  std::u16string dns = DomainInfo()->ComputerDnsDomain();
  vl::ComPtr<IUnknown> server;
  DWORD unused = 0;
  hr = conn->GetServerByDomainName(dns.c_str(), server.ReleaseAndGetAddressOf(), &unused);
  if (FAILED(hr)) return hr;
  if (hr != S_OK || !server) return VL_NAME_E_NO_SERVER;
  vl::ComPtr<IVLNameTranslator> tr;
  if (FAILED(server->QueryInterface(IID_PPV_ARGS(&tr))) || !tr) return E_POINTER;
  hr = tr->TranslateNames(name, nameType, count, desiredTypes, result);
  if (FAILED(hr)) return hr;
  VL_NAME_RESULT* b = *result;
  if (!b || b->count == 0) return S_OK;
  for (DWORD i = 0; i < b->count && i < count; ++i) {
    const VL_NAME_ENTRY& e = b->entries[i];
    if (e.status != S_OK || !e.name) continue;
    DWORD d = desiredTypes[i];
    m_cache->AddTranslation(name, nameType, d, e.name, S_OK);
    if (IdentifiesUser(d)) AddReverse(name, nameType, d, e.name);
  }
  return S_OK;
}

HRESULT CVLLocalNameTr::IsLocal(const WCHAR* name, DWORD nameType) {
  VL_TRACE_SCOPE("CVLLocalNameTr::IsLocal");
  return m_local->IsLocal(name, nameType);
}

HRESULT CVLLocalNameTr::Cleanup() {
  VL_TRACE_SCOPE("CVLLocalNameTr::Cleanup");
  return m_cache->Cleanup();
}

}  // namespace vlhost::names

/*
 * Provides the card engine's COM object. FinalConstruct creates the reader and card managers
 * aggregated under this object, and InitEngine must run after it: it initialises the card manager
 * and then the reader manager, loads and starts the RPC host component, and signals the start
 * event. GetCardInfo first asks the reader manager for the card name and tries its card cache, and
 * builds a card object through the card manager only when the cache has nothing usable. Interfaces
 * this object does not implement are forwarded to the reader manager. FinalRelease stops the RPC
 * server before it releases the managers.
 */
#include "engine.h"

#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "vlplatform/alloc.h"
#include "vlplatform/error.h"
#include "vlplatform/paths.h"
#include "vlplatform/text.h"

namespace vlcardsvc {

namespace {

// A null BSTR gives an empty view. The length comes from SysStringLen, so embedded zero code units
// are kept.
std::u16string_view View(BSTR b) { return b ? std::u16string_view(b, SysStringLen(b)) : std::u16string_view(); }

template <class Q>
HRESULT Query(const vl::ComPtr<IUnknown>& unk, vl::ComPtr<Q>& out) {
  if (!unk) return E_NOINTERFACE;
  HRESULT hr = unk->QueryInterface(IID_PPV_ARGS(&out));
  if (SUCCEEDED(hr) && !out) hr = E_NOINTERFACE;
  return hr;
}

}  // namespace

// Unregistering ignores a com_error from deleting the key, so removing a CLSID key that is absent
// still gives S_OK. Registering writes LocalServer32 (the executable path) and then AppId. Each
// step runs only if the one before succeeded, and the first failure is returned as an HRESULT.
HRESULT CVLCEngine::UpdateRegistry(bool bRegister) {
  VL_TRACE_SCOPE("UpdateRegistry");
  return vl::Guard([&]() -> HRESULT {
    vl::RegKey clsidKey;
    LSTATUS st = vl::RegKey::Create(vl::HKEY_LOCAL_MACHINE, u"Software\\Classes\\CLSID", vl::KEY_ALL_ACCESS, clsidKey);
    if (st != ERROR_SUCCESS) return HRESULT_FROM_WIN32(static_cast<DWORD>(st));
    if (!bRegister) {
      try {
        CVLComModule::DeleteClsidKey(clsidKey, CLSID_VLCEngine);
      } catch (const vl::com_error&) {
      }
      return S_OK;
    }
    vl::RegKey key = CVLComModule::WriteClsidKey(clsidKey, CLSID_VLCEngine, u"VLCEngine");
    vl::RegKey server;
    st = key.CreateSubKey(u"LocalServer32", vl::KEY_ALL_ACCESS, server);
    if (st == ERROR_SUCCESS) st = server.SetString(u"", vl::W(vl::paths::ExecutablePath()));
    // A braced GUID string is 38 characters plus the terminator, which fits in 40.
    char16_t appId[40] = {};
    StringFromGUID2(VL_CARDSVC_APPID, appId, 40);
    if (st == ERROR_SUCCESS) st = key.SetString(u"AppId", appId);
    if (st != ERROR_SUCCESS) {
      const HRESULT hr = HRESULT_FROM_WIN32(static_cast<DWORD>(st));
      _vlScope.TraceW(0, "%ls", u"VLCEngine");
      return hr;
    }
    return S_OK;
  });
}

// Both managers get this object's IUnknown as their outer object, and the members keep their inner
// IUnknowns. If the reader manager fails, the card manager is not created.
HRESULT CVLCEngine::FinalConstruct() {
  VL_TRACE_SCOPE("CVLCEngine::FinalConstruct");
  HRESULT hr = vl::CreateComInstance<CVLReaderManager>(GetUnknown(), IID_IUnknown,
                                                       reinterpret_cast<void**>(m_pReaderMgr.GetAddressOf()));
  if (FAILED(hr)) {
    _vlScope.TraceResult("CComAggObject<CVLReaderManager>::CreateInstance( GetControllingUnknown(), &pRMgr )", hr);
    return hr;
  }
  hr = vl::CreateComInstance<CVLCardManager>(GetUnknown(), IID_IUnknown,
                                             reinterpret_cast<void**>(m_pCardMgr.GetAddressOf()));
  if (FAILED(hr)) _vlScope.TraceResult("CComAggObject<CVLCardManager>::CreateInstance( GetControllingUnknown(), &pCMgr )", hr);
  return hr;
}

HRESULT CVLCEngine::QueryInterfaceFallback(REFIID iid, void** ppv) {
  // Before FinalConstruct has made the reader manager, every unknown interface gives
  // E_NOINTERFACE.
  if (!m_pReaderMgr) return E_NOINTERFACE;
  return m_pReaderMgr->QueryInterface(iid, ppv);
}

HRESULT CVLCEngine::GetCardManager(REFIID iid, void** ppv) {
  if (!ppv) return E_POINTER;
  *ppv = nullptr;
  return m_pCardMgr ? m_pCardMgr->QueryInterface(iid, ppv) : E_NOINTERFACE;
}

HRESULT CVLCEngine::get_Version(ULONG* ms, ULONG* ls) {
  // The high word holds 1 and the low word holds 0. A null pointer is skipped rather than
  // rejected.
  if (ms) *ms = 0x00010000;
  if (ls) *ls = 0;
  return S_OK;
}

HRESULT CVLCEngine::InitEngine() {
  VL_TRACE_SCOPE("CVLCEngine::InitEngine()");
  // The object's own lock is held for the whole initialisation, so two InitEngine calls do not
  // interleave.
  std::lock_guard<CVLCEngine> g(*this);
  return vl::Guard([&]() -> HRESULT {
    vl::ComPtr<IVLCardManager> cmgr;
    HRESULT hr = Query(m_pCardMgr, cmgr);
    if (FAILED(hr)) return hr;
    // The card manager is initialised before the reader manager, and a failure in either ends
    // InitEngine.
    if (FAILED(hr = cmgr->InitCardManagerEx(static_cast<IVLCEngine*>(this)))) {
      _vlScope.TraceResult("pCMgr->InitCardManagerEx( (void*)this )", hr);
      return hr;
    }
    vl::ComPtr<IVLReaderManager> rmgr;
    if (FAILED(hr = Query(m_pReaderMgr, rmgr))) return hr;
    if (FAILED(hr = rmgr->InitReaderManagerEx(static_cast<IVLCEngine*>(this)))) {
      _vlScope.TraceResult("pRMgr->InitReaderManagerEx( (void*)this )", hr);
      return hr;
    }
    // Failures to load or start the RPC host are only traced. If loading fails, CallRpcServer gets
    // E_NOINTERFACE, and InitEngine still signals the start event and returns S_OK.
    if (FAILED(hr = LoadRpcHost())) _vlScope.TraceResult("loadRPCHost()", hr);
    if (FAILED(hr = CallRpcServer(true))) _vlScope.TraceResult("startRPCServer()", hr);
    FireStartEvent();
    return S_OK;
  });
}

HRESULT CVLCEngine::LoadRpcHost() {
  vl::RegKey key;
  LSTATUS st = vl::RegKey::Open(vl::HKEY_LOCAL_MACHINE, VL_CARD_RDP_KEY, vl::KEY_READ, key);
  if (st != ERROR_SUCCESS) return HRESULT_FROM_WIN32(static_cast<DWORD>(st));
  std::u16string id, path;
  if ((st = key.QueryString(u"Id", id)) != ERROR_SUCCESS) return HRESULT_FROM_WIN32(static_cast<DWORD>(st));
  CLSID clsid;
  // An Id of 64 or more characters is rejected before parsing.
  HRESULT hr = id.size() < 64 ? CLSIDFromString(id.c_str(), &clsid) : CO_E_CLASSSTRING;
  if (FAILED(hr)) return hr;
  if ((st = key.QueryString(u"Path", path)) != ERROR_SUCCESS) return HRESULT_FROM_WIN32(static_cast<DWORD>(st));
  // The path must be non-empty, shorter than 1024 code units, and name something that exists;
  // access with F_OK tests existence only.
  if (path.empty() || path.size() >= 1024 || access(vl::U8(path).c_str(), F_OK) != 0)
    return HRESULT_FROM_WIN32(ERROR_MOD_NOT_FOUND);
  m_pRPCHostComp = std::make_unique<CComponentItem>(u"", path, clsid);
  // When the component has no class factory, its own recorded result is returned.
  return m_pRPCHostComp->ClassFactory() ? S_OK : m_pRPCHostComp->Result();
}

HRESULT CVLCEngine::CallRpcServer(bool start) {
  VL_TRACE_SCOPE(start ? "CVLCEngine::startRPCServer()" : "CVLCEngine::stopRPCServer()");
  if (!m_pRPCHostComp) return E_NOINTERFACE;
  if (!m_pRPCHostComp->ClassFactory()) return E_FAIL;
  vl::ComPtr<IUnknown> unk;
  // A new instance is created on each call, with the engine as its outer object, and it is
  // released when this function returns.
  HRESULT hr = m_pRPCHostComp->ClassFactory()->CreateInstance(GetUnknown(), IID_IUnknown,
                                                             reinterpret_cast<void**>(unk.GetAddressOf()));
  if (FAILED(hr)) return hr;
  vl::ComPtr<IVLRpcCardServer> rpc;
  if (FAILED(hr = Query(unk, rpc))) return hr;
  hr = start ? rpc->StartListening() : rpc->StopListening();
  if (SUCCEEDED(hr)) _vlScope.Trace(0, start ? "RPC server started." : "RPC server stopped.");
  return hr;
}

std::u16string CVLCEngine::StartEventName() { return vlcards::EngineBaseName() + u"_StartEvent"; }

void CVLCEngine::FireStartEvent() {
  VL_TRACE_SCOPE("CVLCEngine::fireStartEvent()");
  const std::u16string name = StartEventName();
  _vlScope.TraceW(0, "sEvent(%ls)", name.c_str());
  // Others may wait on the event. m_startEvent keeps it alive until FinalRelease; an event that
  // fails to be set is dropped.
  auto ev = vl::NamedEvent::Create(name, true, false, vl::ObjectAccess::OthersMayWait);
  // One that another account made first is not ours to signal.
  if (ev && ev->OwnerUid() != geteuid()) {
    _vlScope.Trace(0, "Start event made by uid %u: not used", static_cast<unsigned>(ev->OwnerUid()));
    ev.reset();
  }
  if (ev && ev->Set()) {
    _vlScope.Trace(0, "Card Engine Started Event is set.");
    m_startEvent = std::move(ev);
  } else {
    _vlScope.Trace(0, "Cannot create Card Engine Started Event");
  }
}

HRESULT CVLCEngine::GetCardInfo(BSTR reader, BSTR* cardName, VL_CARDINFO* info) {
  VL_TRACE_SCOPE("CVLCEngine::GetCardInfo()");
  return vl::Guard([&]() -> HRESULT {
    _vlScope.TraceW(0, "Reader %ls", std::u16string(View(reader)).c_str());
    if (!cardName) return E_INVALIDARG;
    if (!info) return E_INVALIDARG;
    ULONG version = info->ulVersion;
    // The requested version is saved here because the memset below clears info->ulVersion.
    if (version != VL_CARDINFO_VERSION_1 && version != VL_CARDINFO_VERSION_2) return E_INVALIDARG;
    memset(info, 0, sizeof *info);
    *cardName = nullptr;
    vl::ComPtr<IVLReaderManager> rmgr;
    HRESULT hr = Query(m_pReaderMgr, rmgr);
    if (FAILED(hr)) return hr;
    vl::Bstr original;
    ULONG rtype = 0, rattr = 0;
    const HRESULT hhr = rmgr->GetCardReaderInfo(reader, 0, &original, &rtype, &rattr);
    // SCARD_E_NO_SMARTCARD is let through so the cache is still asked, but it is returned at the
    // check after the cache block.
    if (FAILED(hhr) && hhr != SCARD_E_NO_SMARTCARD) return hhr;
    vl::ComPtr<IVLCardCache> cache;
    Query(m_pReaderMgr, cache);
    if (cache) {
      _vlScope.Trace(0, "From cache...");
      ULONG size = 0;
      BYTE* data = nullptr;
      hr = cache->get_CardInfo(reader, &size, &data);
      // A "no card" answer from the cache ends the call before the card is asked.
      if (hr == SCARD_E_NO_SMARTCARD) return SCARD_E_NO_SMARTCARD;
      // A cache entry whose size differs from VL_CARDINFO counts as a miss.
      if (SUCCEEDED(hr) && size == sizeof(VL_CARDINFO)) {
        _vlScope.Trace(0, "...succeeded!");
        memcpy(info, data, sizeof *info);
        vl::Bstr key(VL_DATA_CARDNAME);
        ULONG nsize = 0;
        BYTE* ndata = nullptr;
        std::u16string name;
        if (SUCCEEDED(cache->GetFromCache(reader, key.Get(), &nsize, &ndata)) && ndata) {
          // Cut at the stored size and at the first zero code unit.
          name.assign(reinterpret_cast<const char16_t*>(ndata), nsize / sizeof(char16_t));
          name.resize(std::min(name.size(), name.find(u'\0')));
          CoTaskMemFree(ndata);
        }
        // When the cache holds no name, the card name the reader manager reported is used.
        if (name.empty()) name.assign(original.View());
        *cardName = SysAllocStringLen(name.data(), static_cast<UINT>(name.size()));
      } else {
        _vlScope.Trace(0, "... not found, go to card!");
      }
      if (data) CoTaskMemFree(data);
    }
    // A failure from the reader manager discards anything taken from the cache and returns that
    // failure.
    if (FAILED(hhr)) {
      if (*cardName) SysFreeString(std::exchange(*cardName, nullptr));
      memset(info, 0, sizeof *info);
      return hhr;
    }
    // Cached info is returned unless its version is 0 (nothing cached) or the caller asked for
    // version 1 while the cache holds version 2. Example: a version 2 request with version 1 in
    // the cache is answered from the cache; a version 1 request with version 2 in the cache goes
    // to the card.
    if (info->ulVersion != 0 && !(version == VL_CARDINFO_VERSION_1 && info->ulVersion == VL_CARDINFO_VERSION_2))
      return S_OK;
    if (*cardName) SysFreeString(std::exchange(*cardName, nullptr));
    memset(info, 0, sizeof *info);
    info->ulVersion = version;
    vl::ComPtr<IVLCardManager> cmgr;
    if (FAILED(hr = Query(m_pCardMgr, cmgr))) return hr;
    vl::ComPtr<IUnknown> cardUnk;
    hr = cmgr->GetCard(reader, original.Get(), rtype, rattr, cardUnk.GetAddressOf());
    if (FAILED(hr)) {
      _vlScope.TraceResult("pCMgr->GetCard( bsReaderName, bsOriginalName, dwRType, dwRAttr, &pCUnk )", hr);
      return hr;
    }
    vl::ComPtr<IVLSimpleCard> card;
    if (FAILED(hr = Query(cardUnk, card))) return hr;
    if (FAILED(hr = card->get_Attributes(&info->ulAttributes))) return hr;
    // A card with AlwaysV1 is answered as version 1 even when version 2 was requested.
    if (info->ulAttributes & VL_eCE_Attribs_AlwaysV1) info->ulVersion = version = VL_CARDINFO_VERSION_1;
    // The UID is read only for version 1. If reading it fails, the answer becomes version 2 with
    // the UID zeroed and both attribute bits cleared.
    if (version == VL_CARDINFO_VERSION_1 && (info->ulAttributes & VL_eCE_Attribs_UID)) {
      if (FAILED(card->get_UID(info->UID))) {
        memset(info->UID, 0, sizeof info->UID);
        info->ulAttributes &= ~(VL_eCE_Attribs_AlwaysV1 | VL_eCE_Attribs_UID);
        info->ulVersion = VL_CARDINFO_VERSION_2;
      }
    }
    vl::Bstr name;
    if (FAILED(hr = card->get_Options(&info->ulOptions)) || FAILED(hr = card->get_Type(&info->ulType)) ||
        FAILED(hr = card->get_Name(&name)))
      return hr;
    // The name is stored with its terminating zero. Errors from both cache writes are ignored.
    if (cache) {
      cache->put_CardInfo(reader, sizeof *info, reinterpret_cast<BYTE*>(info));
      std::u16string text(name.View());
      text.push_back(u'\0');
      vl::Bstr key(VL_DATA_CARDNAME);
      cache->PutToCache(reader, key.Get(), static_cast<ULONG>(text.size() * sizeof(char16_t)),
                        reinterpret_cast<BYTE*>(text.data()));
    }
    *cardName = name.Detach();
    return S_OK;
  });
}

HRESULT CVLCEngine::GetReaderInfo(BSTR reader, VL_READERINFO* info) {
  VL_TRACE_SCOPE("CVLCEngine::GetReaderInfo()");
  return vl::Guard([&]() -> HRESULT {
    _vlScope.TraceW(0, "Reader %ls", std::u16string(View(reader)).c_str());
    if (!info) return E_INVALIDARG;
    if (info->ulVersion != VL_READERINFO_VERSION_1) return E_INVALIDARG;
    memset(info, 0, sizeof *info);
    vl::ComPtr<IVLReaderManager> rmgr;
    HRESULT hr = Query(m_pReaderMgr, rmgr);
    if (FAILED(hr)) return hr;
    vl::Bstr dummy;
    // The NO_CARD_CHECK option returns the reader's type and attributes without needing a card,
    // and the card name is discarded.
    return rmgr->GetCardReaderInfo(reader, GETCARDREADERINFO_OPT_NO_CARD_CHECK, &dummy, &info->Type,
                                   &info->ulAttributes);
  });
}

void CVLCEngine::FinalRelease() {
  VL_TRACE_SCOPE("CVLCEngine::FinalRelease");
  // The RPC server is stopped first, while the managers still exist.
  HRESULT hr = CallRpcServer(false);
  if (FAILED(hr)) _vlScope.TraceResult("m_pRPCHostComp", hr);
  // Exceptions from releasing a manager are swallowed, so the remaining members are still
  // released.
  try {
    m_pReaderMgr.Reset();
  } catch (...) {
  }
  try {
    m_pCardMgr.Reset();
  } catch (...) {
  }
  m_pRPCHostComp.reset();
  m_startEvent.reset();
}

}  // namespace vlcardsvc

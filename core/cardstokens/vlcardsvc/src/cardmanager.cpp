// The card manager: loads the card providers listed under the card providers key, maps
// card names to providers and makes card objects for a card in a reader.
#include <unistd.h>

#include <cstring>

#include "managers.h"
#include "vlcommon/trace.h"
#include "vlplatform/alloc.h"
#include "vlplatform/error.h"
#include "vlplatform/text.h"

namespace vlcardsvc {

namespace {
HRESULT Hr(LSTATUS st) { return HRESULT_FROM_WIN32(static_cast<DWORD>(st)); }
}  // namespace

// Opens the providers key read-only, and creates it with rights to add subkeys and values only
// when that fails. On a system without the key, the enumeration that follows then finds no subkeys
// and loads nothing.
HRESULT OpenOrCreate(const char16_t* key, vl::RegKey& out) {
  if (vl::RegKey::Open(vl::HKEY_LOCAL_MACHINE, key, vl::KEY_READ, out) == ERROR_SUCCESS) return S_OK;
  return Hr(vl::RegKey::Create(vl::HKEY_LOCAL_MACHINE, key, vl::KEY_READ | vl::KEY_CREATE_SUB_KEY | vl::KEY_SET_VALUE,
                               out));
}

// Builds a component item from one provider subkey: the subkey name is parsed as a CLSID and its
// Path value names the module. Any failing step returns its error and leaves out untouched.
HRESULT LoadProviderItem(const vl::RegKey& parent, const std::u16string& subkey, ComponentRef& out,
                         VLTraceNS::CTraceScope& scope) {
  vl::RegKey key;
  LSTATUS st = parent.OpenSubKey(subkey, vl::KEY_READ, key);
  if (st != ERROR_SUCCESS) return Hr(st);
  std::u16string path;
  st = key.QueryString(u"Path", path);
  if (st != ERROR_SUCCESS) return Hr(st);
  scope.TraceW(0, "   Path: %ls", path.c_str());
  // An empty path, one over 260 code units, or one that access() cannot find is reported as
  // ERROR_MOD_NOT_FOUND before any load is tried.
  if (path.empty() || path.size() > 260 || access(vl::U8(path).c_str(), F_OK) != 0)
    return HRESULT_FROM_WIN32(ERROR_MOD_NOT_FOUND);
  CLSID clsid = GUID_NULL;
  // A subkey name that does not parse leaves clsid as GUID_NULL instead of failing here; the class
  // factory check below decides.
  if (FAILED(CLSIDFromString(subkey.c_str(), &clsid))) clsid = GUID_NULL;
  auto item = std::make_shared<CComponentItem>(u"", path, clsid);
  // Without a class factory the item is unusable; its own failure code is returned when it has
  // one, otherwise E_FAIL.
  if (!item->ClassFactory()) return FAILED(item->Result()) ? item->Result() : E_FAIL;
  out = std::move(item);
  return S_OK;
}

HRESULT CVLCardManager::get_Version(ULONG* ms, ULONG* ls) {
  if (ms) *ms = 0x00010000;
  if (ls) *ls = 0;
  return S_OK;
}

HRESULT CVLCardManager::get_Vendor(BSTR* vendor) {
  // A null out pointer is not an error: nothing is allocated and S_OK is returned.
  if (!vendor) return S_OK;
  *vendor = SysAllocString(u"Veltrane");
  return *vendor ? S_OK : E_OUTOFMEMORY;
}

HRESULT CVLCardManager::InitCardManagerEx(void* engine) {
  VL_TRACE_SCOPE("CVLCardManager::InitCardManagerEx");
  return vl::Guard([&]() -> HRESULT {
    // The engine pointer is kept for Cache(), which asks it for the card cache on each GetCard.
    m_engine = static_cast<IVLCEngine*>(engine);
    VL_TRACE_SCOPE("CVLCardManager::EnumCardProviders");
    vl::RegKey key;
    HRESULT hr = OpenOrCreate(VL_CARD_PROVIDERS_KEY, key);
    if (FAILED(hr)) {
      _vlScope.TraceResult("Key.Create( HKEY_LOCAL_MACHINE, VL_CARD_PROVIDERS_KEY )", hr);
      return hr;
    }
    std::u16string name;
    // Enumeration stops at the first index for which EnumKey does not succeed. A provider that
    // fails to load is traced and skipped, so this returns S_OK even when no provider loads.
    for (DWORD i = 0; key.EnumKey(i, name) == ERROR_SUCCESS; ++i) {
      hr = LoadCardProvider(key, name);
      if (FAILED(hr)) _vlScope.TraceResult("LoadCardProvider", hr);
    }
    return S_OK;
  });
}

// A provider is registered only if every step succeeds. Its object is created here just to read
// and trace its properties, and its Cards subkey must exist; otherwise neither its cards nor its
// item are added.
HRESULT CVLCardManager::LoadCardProvider(const vl::RegKey& parent, const std::u16string& id) {
  VL_TRACE_SCOPE("CVLCardManager::LoadCardProvider");
  _vlScope.TraceW(0, "Card Provider: %ls", id.c_str());
  ComponentRef item;
  HRESULT hr = LoadProviderItem(parent, id, item, _vlScope);
  if (FAILED(hr)) return hr;
  vl::ComPtr<IUnknown> unk;
  hr = item->ClassFactory()->CreateInstance(nullptr, IID_IUnknown, reinterpret_cast<void**>(unk.GetAddressOf()));
  if (FAILED(hr)) return hr;
  vl::ComPtr<IVLCardProvider> provider;
  hr = unk->QueryInterface(IID_PPV_ARGS(&provider));
  if (FAILED(hr) || !provider) return FAILED(hr) ? hr : E_NOINTERFACE;
  vl::Bstr name, vendor;
  ULONG ms = 0, ls = 0, types = 0, attribs = 0;
  // The chain stops at the first failing getter, leaving that call's code in hr.
  if (FAILED(hr = provider->get_Name(&name)) || FAILED(hr = provider->get_Vendor(&vendor)) ||
      FAILED(hr = provider->get_Version(&ms, &ls)) || FAILED(hr = provider->get_CardTypes(&types)) ||
      FAILED(hr = provider->get_CardReaderAttributes(&attribs)))
    return hr;
  _vlScope.TraceW(0, "   Name: %ls", std::u16string(name.View()).c_str());
  _vlScope.Trace(0, "   Supported types: %x. Attributes: %x", types, attribs);
  vl::RegKey key, cards;
  // The provider's subkey is opened again to reach Cards, whose subkey names are the card names
  // this provider serves.
  if (LSTATUS st = parent.OpenSubKey(id, vl::KEY_READ, key); st != ERROR_SUCCESS) return Hr(st);
  if (LSTATUS st = key.OpenSubKey(u"Cards", vl::KEY_READ, cards); st != ERROR_SUCCESS) {
    _vlScope.TraceResult("KeyC.Open( Key, L\"Cards\", KEY_READ )", Hr(st));
    return Hr(st);
  }
  std::lock_guard<std::mutex> g(m_csProviders);
  // Card names store a one-based provider number: the index the item gets from the push_back
  // below, plus one. Zero stays free to mean not found. With two providers loaded, the third
  // provider's cards get 3, and FindProvider picks m_saProviders[2]. The lock keeps the number and
  // the push_back consistent.
  const size_t number = m_saProviders.size() + 1;
  std::u16string card;
  for (DWORD i = 0; cards.EnumKey(i, card) == ERROR_SUCCESS; ++i) {
    if (card.empty()) continue;
    m_cardNames.emplace_back(card, number);
    _vlScope.TraceW(0, "      %ls", card.c_str());
  }
  m_saProviders.push_back(std::move(item));
  return S_OK;
}

// The first entry that matches the name wins, so a card name listed by two providers resolves to
// the one loaded first.
HRESULT CVLCardManager::FindProvider(std::u16string_view cardName, vl::ComPtr<IVLCardProvider>& out) {
  VL_TRACE_SCOPE("CVLCardManager::findProvider()");
  ComponentRef item;
  {
    std::lock_guard<std::mutex> g(m_csProviders);
    size_t number = 0;
    for (const auto& [name, n] : m_cardNames)
      if (name == cardName) {
        number = n;
        break;
      }
    if (number == 0) return SCARD_E_UNKNOWN_CARD;
    if (number > m_saProviders.size()) return E_INVALIDARG;
    // The item is copied out so the provider object is created after the lock is released.
    item = m_saProviders[number - 1];
  }
  vl::ComPtr<IUnknown> unk;
  // Each lookup creates a new provider object from the stored class factory.
  HRESULT hr = item->ClassFactory()->CreateInstance(nullptr, IID_IUnknown, reinterpret_cast<void**>(unk.GetAddressOf()));
  if (FAILED(hr)) return hr;
  hr = unk->QueryInterface(IID_PPV_ARGS(&out));
  if (SUCCEEDED(hr) && !out) hr = E_NOINTERFACE;
  return hr;
}

// Returns null when there is no engine or it does not expose IVLCardCache; GetCard then skips all
// caching.
vl::ComPtr<IVLCardCache> CVLCardManager::Cache() {
  vl::ComPtr<IVLCardCache> cache;
  if (m_engine) m_engine->QueryInterface(IID_PPV_ARGS(&cache));
  return cache;
}

HRESULT CVLCardManager::GetCard(BSTR reader, BSTR cardName, ULONG readerType, ULONG readerAttributes,
                                IUnknown** card) {
  VL_TRACE_SCOPE("CVLCardManager::GetCard");
  return vl::Guard([&]() -> HRESULT {
    if (!card) return E_POINTER;
    *card = nullptr;
    vl::ComPtr<IVLCardProvider> provider;
    HRESULT hr = FindProvider(std::u16string_view(cardName ? cardName : u"", SysStringLen(cardName)), provider);
    if (FAILED(hr)) {
      _vlScope.TraceResult("findProvider( bsReaderName, bsCardName, pProvider )", hr);
      return hr;
    }
    ULONG types = 0, attribs = 0;
    // A getter failure counts as zero, which makes the check below fail.
    if (FAILED(provider->get_CardTypes(&types))) types = 0;
    if (FAILED(provider->get_CardReaderAttributes(&attribs))) attribs = 0;
    // The provider must share at least one type bit with the reader, and its attributes must equal
    // the reader's or share a bit with them. Example: types 0x3 with readerType 0x2 pass.
    // Attributes 0 with readerAttributes 0 pass by equality, but attributes 0 with
    // readerAttributes 0x4 fail.
    if (!((types & readerType) && (attribs == readerAttributes || (attribs & readerAttributes)))) {
      _vlScope.TraceResult(
          "( ( dwTypes & ulReaderType ) && ( ( dwAttribs == ulReaderAttrs ) || ( dwAttribs & ulReaderAttrs ) ) )",
          SCARD_F_INTERNAL_ERROR);
      return SCARD_F_INTERNAL_ERROR;
    }
    vl::ComPtr<IVLCardCache> cache = Cache();
    vl::Bstr key(VL_CACHE_ISSUPPORTED);
    bool cached = false;
    if (cache) {
      ULONG size = 0;
      BYTE* data = nullptr;
      // The reader's cached support result is used only when the entry is exactly the size of an
      // HRESULT. Any other entry is freed and ignored, so IsSupported is asked again.
      if (SUCCEEDED(cache->GetFromCache(reader, key.Get(), &size, &data)) && data) {
        HRESULT hrSupported = S_OK;
        if (size == sizeof(HRESULT)) {
          memcpy(&hrSupported, data, sizeof hrSupported);
          cached = true;
        }
        CoTaskMemFree(data);
        if (cached) {
          _vlScope.Trace(0, "IsSupported() from cache: %x", static_cast<unsigned>(hrSupported));
          // A cached failure refuses the card before any card object is created; a cached success
          // skips the IsSupported query after creation.
          if (FAILED(hrSupported)) return hrSupported;
        }
      }
    }
    hr = provider->CreateCard(readerType, readerAttributes, reader, cardName, card);
    if (FAILED(hr)) {
      // Any object a failing CreateCard still handed out is released, so the caller sees null.
      if (*card) std::exchange(*card, nullptr)->Release();
      return hr;
    }
    if (!*card) return E_NOINTERFACE;
    if (!cached) {
      vl::ComPtr<IVLCardSupport> support;
      if (SUCCEEDED((*card)->QueryInterface(IID_PPV_ARGS(&support))) && support) {
        _vlScope.Trace(0, "... using IVLCardSupport interface ...");
        HRESULT hrSupported = support->IsSupported();
        // The result is cached per reader whether it passed or failed, so the next GetCard for
        // this reader takes the cached path.
        if (cache) cache->PutToCache(reader, key.Get(), sizeof hrSupported, reinterpret_cast<BYTE*>(&hrSupported));
        if (FAILED(hrSupported)) {
          // The caller gets no object for a card its object cannot work with.
          std::exchange(*card, nullptr)->Release();
          return hrSupported;
        }
      }
    }
    return S_OK;
  });
}

HRESULT CVLCardManager::FindPnPCardProvider(BSTR reader, BSTR cardName, BSTR* newCardName) {
  VL_TRACE_SCOPE("CVLCardManager::FindPnPCardProvider()");
  return vl::Guard([&]() -> HRESULT {
    if (!newCardName) return E_INVALIDARG;
    *newCardName = nullptr;
    const std::u16string name(cardName ? cardName : u"", SysStringLen(cardName));
    std::lock_guard<std::mutex> g(m_csProviders);
    // A name that is already registered is returned as a copy with S_FALSE, and no provider is
    // asked.
    for (const auto& entry : m_cardNames)
      if (entry.first == name) {
        _vlScope.Trace(0, "Card is already known!");
        *newCardName = SysAllocStringLen(name.data(), static_cast<UINT>(name.size()));
        return S_FALSE;
      }
    // Providers are tried in load order, each through a new object, with the lock held for the
    // whole search. A provider that lacks either interface, fails AdoptCard or adopts with an
    // empty name is passed over. A failing CreateInstance or get_Name ends the search with that
    // error.
    for (size_t i = 0; i < m_saProviders.size(); ++i) {
      vl::ComPtr<IUnknown> unk;
      HRESULT hr = m_saProviders[i]->ClassFactory()->CreateInstance(nullptr, IID_IUnknown,
                                                                   reinterpret_cast<void**>(unk.GetAddressOf()));
      if (FAILED(hr)) return hr;
      vl::ComPtr<IVLCardProviderPnP> pnp;
      vl::ComPtr<IVLCardProvider> provider;
      if (FAILED(unk->QueryInterface(IID_PPV_ARGS(&pnp))) || !pnp) continue;
      if (FAILED(unk->QueryInterface(IID_PPV_ARGS(&provider))) || !provider) continue;
      vl::Bstr adopted;
      if (FAILED(pnp->AdoptCard(reader, &adopted)) || adopted.Length() == 0) continue;
      vl::Bstr provName;
      hr = provider->get_Name(&provName);
      if (FAILED(hr)) return hr;
      _vlScope.TraceW(0, "Card provider <%ls> adopts the card!", std::u16string(provName.View()).c_str());
      _vlScope.TraceW(0, "Card name: %ls", std::u16string(adopted.View()).c_str());
      // The adopted name is registered with this provider's one-based number, so a later
      // FindProvider for it reaches the same provider.
      m_cardNames.emplace_back(std::u16string(adopted.View()), i + 1);
      *newCardName = adopted.Detach();
      return S_OK;
    }
    return SCARD_E_UNKNOWN_CARD;
  });
}

void CVLCardManager::FinalRelease() {
  std::vector<ComponentRef> providers;
  {
    std::lock_guard<std::mutex> g(m_csProviders);
    // The list is swapped out under the lock and cleared after the lock is released, so the
    // provider items are dropped without holding m_csProviders.
    providers.swap(m_saProviders);
  }
  providers.clear();
}

}  // namespace vlcardsvc

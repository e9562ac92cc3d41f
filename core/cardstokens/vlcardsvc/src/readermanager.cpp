// The reader manager: reader providers, the reader table, provider events and the
// per-reader card-information cache.
#include <cstring>

#include "managers.h"
#include "readerlist.h"
#include "vlplatform/alloc.h"
#include "vlplatform/comenum.h"
#include "vlplatform/devices.h"
#include "vlplatform/error.h"
#include "vlplatform/text.h"

namespace vlcardsvc {

namespace {

// A null BSTR reads as an empty view, so callers can compare and copy without a null check. The
// length comes from the BSTR's own length prefix, not from a terminator.
std::u16string_view View(BSTR b) { return b ? std::u16string_view(b, SysStringLen(b)) : std::u16string_view(); }

// Asks the component's class factory for an instance on every call, first as IUnknown and then as
// the provider interface. A missing item or factory answers E_FAIL. A success that still leaves a
// null pointer becomes E_NOINTERFACE, so on success `out` is always set. Every method here that
// needs a provider calls this instead of keeping a provider pointer.
HRESULT CreateProvider(const ComponentRef& item, vl::ComPtr<IVLReaderProvider>& out) {
  if (!item || !item->ClassFactory()) return E_FAIL;
  vl::ComPtr<IUnknown> unk;
  HRESULT hr = item->ClassFactory()->CreateInstance(nullptr, IID_IUnknown, reinterpret_cast<void**>(unk.GetAddressOf()));
  if (FAILED(hr)) return hr;
  if (!unk) return E_NOINTERFACE;
  hr = unk->QueryInterface(IID_PPV_ARGS(&out));
  if (SUCCEEDED(hr) && !out) hr = E_NOINTERFACE;
  return hr;
}

// Forty characters hold the braced text form of a GUID plus its terminator. The buffer starts
// zeroed, so a conversion that writes nothing yields an empty string.
std::u16string GuidText(const GUID& g) {
  char16_t buf[40] = {};
  StringFromGUID2(g, buf, 40);
  return buf;
}

}  // namespace

// When this object is aggregated, the outer object is the identity providers must see. Otherwise
// this object's own IUnknown is used.
IUnknown* CVLReaderManager::EngineUnknown() {
  IUnknown* outer = GetControllingUnknownOuter();
  return outer ? outer : GetUnknown();
}

// ---- IVLReaderManager ------------------------------------------------------------------

HRESULT CVLReaderManager::get_Version(ULONG* ms, ULONG* ls) {
  // The high word is the major number and the low word the minor, so 0x00010000 reads as 1.0. This
  // is the same split the provider trace below applies.
  if (ms) *ms = 0x00010000;
  if (ls) *ls = 0;
  return S_OK;
}

HRESULT CVLReaderManager::get_Vendor(BSTR* vendor) {
  // A null out-pointer is accepted and answered with S_OK, and nothing is allocated.
  if (!vendor) return S_OK;
  *vendor = SysAllocString(u"Veltrane");
  return *vendor ? S_OK : E_OUTOFMEMORY;
}

// The engine pointer is stored before any provider loads, because CheckCardPnP and FireEvent later
// reach the engine through m_pvParent.
HRESULT CVLReaderManager::InitReaderManagerEx(void* engine) {
  VL_TRACE_SCOPE("CVLReaderManager::InitReaderManagerEx");
  m_pvParent = static_cast<IVLCEngine*>(engine);
  return vl::Guard([&] { return EnumReaderProviders(); });
}

// Each subkey of the providers key names one provider. A provider that fails to load is traced and
// skipped. The method fails only when the key cannot be opened or created, and answers S_OK even
// if no provider loads.
HRESULT CVLReaderManager::EnumReaderProviders() {
  VL_TRACE_SCOPE("CVLReaderManager::EnumReaderProviders");
  vl::RegKey key;
  HRESULT hr = OpenOrCreate(VL_READER_PROVIDERS_KEY, key);
  if (FAILED(hr)) {
    _vlScope.TraceResult("Key.Create( HKEY_LOCAL_MACHINE, VL_READER_PROVIDERS_KEY )", hr);
    return hr;
  }
  std::u16string name;
  // EnumKey is asked for increasing indexes until it stops answering ERROR_SUCCESS, which ends the
  // enumeration.
  for (DWORD i = 0; key.EnumKey(i, name) == ERROR_SUCCESS; ++i) {
    hr = LoadReaderProvider(key, name);
    if (FAILED(hr)) _vlScope.TraceResult("LoadReaderProvider( szProviderID, Key )", hr);
  }
  return S_OK;
}

// Loads the component and creates a provider. It then reads the provider's name, vendor, version,
// types and attributes; any failing getter aborts the load before the provider is registered. Next
// it assigns the registration number and calls Init with it. Finally it records the provider's
// device interface class, if the provider reports one.
HRESULT CVLReaderManager::LoadReaderProvider(const vl::RegKey& parent, const std::u16string& id) {
  VL_TRACE_SCOPE("CVLReaderManager::LoadReaderProvider");
  _vlScope.TraceW(0, "Reader Provider: %ls", id.c_str());
  ComponentRef item;
  HRESULT hr = LoadProviderItem(parent, id, item, _vlScope);
  if (FAILED(hr)) return hr;
  vl::ComPtr<IVLReaderProvider> provider;
  if (FAILED(hr = CreateProvider(item, provider))) return hr;
  vl::Bstr name, vendor;
  ULONG ms = 0, ls = 0, types = 0, attribs = 0;
  if (FAILED(hr = provider->get_Name(&name)) || FAILED(hr = provider->get_Vendor(&vendor)) ||
      FAILED(hr = provider->get_Version(&ms, &ls)) || FAILED(hr = provider->get_ReaderTypes(&types)) ||
      FAILED(hr = provider->get_ReaderAttributes(&attribs)))
    return hr;
  _vlScope.TraceW(0, "   Name: %ls", std::u16string(name.View()).c_str());
  _vlScope.Trace(0, "Version: %d.%d.%d.%d", ms >> 16, ms & 0xFFFF, ls >> 16, ls & 0xFFFF);
  _vlScope.Trace(0, "Supported types: %x. Attributes: %x", types, attribs);
  ULONG reg = 0;
  {
    std::lock_guard<std::mutex> g(m_csProviders);
    // Entries are only removed in FinalRelease, so size plus one is unique and follows load order;
    // the third provider loaded gets 3. The entry is in the table before Init runs, so anything
    // Init triggers can already find it through GetProvider.
    reg = static_cast<ULONG>(m_saProviders.size() + 1);
    m_saProviders.push_back({reg, item});
  }
  hr = provider->Init(EngineUnknown(), reg);
  if (FAILED(hr)) {
    _vlScope.TraceResult("pProvider->Init( GetControllingUnknown(), ulRegNumber )", hr);
    return hr;
  }
  // A class counts only when the provider has IVLReaderDeviceChange, answers exactly S_OK, and the
  // class is not GUID_NULL. Duplicate classes are dropped, so SubscribeForDeviceChanges registers
  // each class once.
  vl::ComPtr<IVLReaderDeviceChange> dc;
  GUID cls = GUID_NULL;
  if (SUCCEEDED(provider->QueryInterface(IID_PPV_ARGS(&dc))) && dc && dc->get_InterfaceDeviceClass(&cls) == S_OK &&
      !vl::GuidEquals(cls, GUID_NULL)) {
    std::lock_guard<std::mutex> g(m_csProviders);
    bool known = false;
    for (const GUID& c : m_saDevClasses) known = known || vl::GuidEquals(c, cls);
    if (!known) m_saDevClasses.push_back(cls);
    _vlScope.TraceW(0, "Interface Device class: %ls", GuidText(cls).c_str());
  }
  return S_OK;
}

// The table is copied under the lock, so callers can call into providers without holding
// m_csProviders.
std::vector<CVLReaderManager::ProviderEntry> CVLReaderManager::ProvidersSnapshot() {
  std::lock_guard<std::mutex> g(m_csProviders);
  return m_saProviders;
}

// Looks up the component by registration number under the lock, then creates the instance after
// the lock is released. An unknown number answers E_INVALIDARG.
HRESULT CVLReaderManager::GetProvider(ULONG regNumber, vl::ComPtr<IVLReaderProvider>& out) {
  ComponentRef item;
  {
    std::lock_guard<std::mutex> g(m_csProviders);
    for (const ProviderEntry& e : m_saProviders)
      if (e.regNumber == regNumber) item = e.item;
  }
  if (!item) return E_INVALIDARG;
  return CreateProvider(item, out);
}

// The id may be a provider's display name or a CLSID string. If a loaded provider matches, the
// provider is asked to rescan and the method answers S_FALSE. Otherwise it loads the providers-key
// subkey whose name matches the id, ignoring case, and answers E_FAIL when there is none.
HRESULT CVLReaderManager::AddReaderProvider(BSTR providerId) {
  VL_TRACE_SCOPE("CVLReaderManager::AddReaderProvider");
  return vl::Guard([&]() -> HRESULT {
    const std::u16string id(View(providerId));
    _vlScope.TraceW(0, "Add Reader Provider %ls", id.c_str());
    if (id.empty()) return E_INVALIDARG;
    CLSID clsid = GUID_NULL;
    // When the id does not parse as a CLSID, only the exact display-name comparison below can
    // match.
    const bool byClsid = SUCCEEDED(CLSIDFromString(id.c_str(), &clsid));
    // One add at a time, so two adds of one provider cannot both load it.
    static std::mutex addLock;
    std::lock_guard<std::mutex> g(addLock);
    for (const ProviderEntry& e : ProvidersSnapshot()) {
      vl::ComPtr<IVLReaderProvider> provider;
      HRESULT hr = CreateProvider(e.item, provider);
      // A loaded provider that cannot be created or named ends the whole add with that provider's
      // error.
      if (FAILED(hr)) return hr;
      vl::Bstr name;
      if (FAILED(hr = provider->get_Name(&name))) return hr;
      if (name.View() != id && !(byClsid && vl::GuidEquals(e.item->Clsid(), clsid))) continue;
      _vlScope.Trace(0, "... provider already exists.");
      // A provider asked for again looks for readers it has not reported yet.
      vl::ComPtr<IVLReaderDeviceChange> dc;
      if (SUCCEEDED(provider->QueryInterface(IID_PPV_ARGS(&dc))) && dc) {
        vl::Bstr empty(u"");
        dc->OnDeviceArrival(empty.Get());
      }
      return S_FALSE;
    }
    vl::RegKey key;
    HRESULT hr = OpenOrCreate(VL_READER_PROVIDERS_KEY, key);
    if (FAILED(hr)) return hr;
    std::u16string sub;
    // Here the id is compared with subkey names ignoring case, whereas loaded providers above were
    // compared by exact display name or by CLSID.
    for (DWORD i = 0; key.EnumKey(i, sub) == ERROR_SUCCESS; ++i) {
      if (!vl::EqualsNoCase(sub, id)) continue;
      hr = LoadReaderProvider(key, sub);
      if (FAILED(hr)) return hr;
      _vlScope.Trace(0, "... provider added.");
      return S_OK;
    }
    _vlScope.Trace(0, "... provider not found!");
    return E_FAIL;
  });
}

// ---- Reader table --------------------------------------------------------------------

CVLReaderManager::ReaderEntry* CVLReaderManager::FindReader(std::u16string_view name) {
  // This is a linear, exact-name search. Callers hold m_csReaders, and the returned pointer is
  // valid only until the table next gains or loses an entry.
  for (ReaderEntry& e : m_saReaders)
    if (e.name == name) return &e;
  return nullptr;
}

// Names are copied under the lock and the enumerator is built outside it. An empty table answers
// S_FALSE and leaves *ppReaders unset.
HRESULT CVLReaderManager::EnumReaders(IEnumString** ppReaders) {
  VL_TRACE_SCOPE("CVLReaderManager::EnumReaders");
  return vl::Guard([&]() -> HRESULT {
    if (!ppReaders) return E_INVALIDARG;
    std::vector<std::u16string> names;
    {
      std::lock_guard<std::recursive_mutex> g(m_csReaders);
      for (const ReaderEntry& e : m_saReaders) names.push_back(e.name);
    }
    if (names.empty()) {
      _vlScope.Trace(0, "No readers found.");
      return S_FALSE;
    }
    _vlScope.Trace(0, "Number of readers: %d", static_cast<int>(names.size()));
    return vl::CreateEnumString(std::move(names), ppReaders);
  });
}

// Reads the entry's card and registration number under the lock, then queries the provider outside
// it; the type and attribute outputs are optional. With a card present, the method answers S_OK
// and copies the name if it was asked for. Without a card it answers SCARD_E_NO_SMARTCARD, unless
// GETCARDREADERINFO_OPT_NO_CARD_CHECK is set, in which case it answers S_OK and sets no name.
HRESULT CVLReaderManager::GetCardReaderInfo(BSTR reader, ULONG options, BSTR* cardName, ULONG* readerTypes,
                                            ULONG* readerAttributes) {
  VL_TRACE_SCOPE("CVLReaderManager::GetCardReaderInfo");
  return vl::Guard([&]() -> HRESULT {
    std::u16string card;
    ULONG reg = 0;
    {
      std::lock_guard<std::recursive_mutex> g(m_csReaders);
      const ReaderEntry* e = FindReader(View(reader));
      if (!e) return SCARD_E_UNKNOWN_READER;
      card = e->card;
      reg = e->regNumber;
    }
    vl::ComPtr<IVLReaderProvider> provider;
    HRESULT hr = GetProvider(reg, provider);
    if (FAILED(hr)) return hr;
    if (readerTypes && FAILED(hr = provider->get_ReaderTypes(readerTypes))) return hr;
    if (readerAttributes && FAILED(hr = provider->get_ReaderAttributes(readerAttributes))) return hr;
    if (!card.empty()) {
      _vlScope.TraceW(0, "Reader: %ls, card original name: %ls", std::u16string(View(reader)).c_str(), card.c_str());
      if (cardName) {
        *cardName = SysAllocStringLen(card.data(), static_cast<UINT>(card.size()));
        if (!*cardName) return E_OUTOFMEMORY;
      }
      return S_OK;
    }
    _vlScope.TraceW(0, "Reader: %ls, no card on reader.", std::u16string(View(reader)).c_str());
    return (options & GETCARDREADERINFO_OPT_NO_CARD_CHECK) ? S_OK : SCARD_E_NO_SMARTCARD;
  });
}

// Acts only on the VL_UNKNOWN_CARD name. It asks the engine's card manager for a plug-and-play
// provider, and on success renames `card` to the adopted name and tells each provider that has
// IVLCardChanges about it. If any interface is missing, `card` stays as it was.
void CVLReaderManager::CheckCardPnP(BSTR reader, std::u16string& card) {
  if (card != VL_UNKNOWN_CARD) return;
  VL_TRACE_SCOPE("CVLReaderManager::checkCardPnP");
  _vlScope.Trace(0, "Unknown card, trying plug-n-play...");
  if (!m_pvParent) return;
  vl::ComPtr<IVLCEngineInternal> internal;
  vl::ComPtr<IVLCardManagerPnP> pnp;
  if (FAILED(m_pvParent->QueryInterface(IID_PPV_ARGS(&internal))) || !internal ||
      FAILED(internal->GetCardManager(IID_PPV_ARGS(&pnp))) || !pnp)
    return;
  vl::Bstr name(card), adopted;
  // Only exactly S_OK counts as an adoption; S_FALSE or any error leaves the unknown name in
  // place.
  if (pnp->FindPnPCardProvider(reader, name.Get(), &adopted) != S_OK) return;
  card.assign(adopted.View());
  for (const ProviderEntry& e : ProvidersSnapshot()) {
    vl::ComPtr<IVLReaderProvider> provider;
    vl::ComPtr<IVLCardChanges> changes;
    if (SUCCEEDED(CreateProvider(e.item, provider)) && SUCCEEDED(provider->QueryInterface(IID_PPV_ARGS(&changes))) &&
        changes)
      changes->OnNewCardArrival(adopted.Get(), 0);
  }
}

// Works in two phases. First the event is applied to the reader table. Then, only if that answered
// exactly S_OK, it is broadcast to subscribers. The provider always gets S_OK back, including when
// the event was rejected.
HRESULT CVLReaderManager::FireEvent(LONG event, ULONG regNumber, BSTR reader, BSTR cardName, ULONG options) {
  VL_TRACE_SCOPE("CVLReaderManager::FireEvent");
  const HRESULT applied = vl::Guard([&]() -> HRESULT {
    vl::ComPtr<IVLReaderProvider> provider;
    if (FAILED(GetProvider(regNumber, provider))) {
      _vlScope.Trace(0, "Unknown provider: %x", regNumber);
      return E_INVALIDARG;
    }
    vl::Bstr provName;
    HRESULT hr = provider->get_Name(&provName);
    if (FAILED(hr)) return hr;
    // Only the provider's name is needed here, so the instance is released before the table lock
    // is taken.
    provider.Reset();
    const std::u16string name(View(reader));
    std::u16string card(View(cardName));
    _vlScope.TraceW(0, "Message %x (%ls) from %ls:", static_cast<unsigned>(event), vl::W(CardEventText(event)).c_str(),
                    std::u16string(provName.View()).c_str());
    _vlScope.TraceW(0, "  Reader %ls, Card %ls, Options %x", name.c_str(), card.c_str(), options);
    std::unique_lock<std::recursive_mutex> lock(m_csReaders);
    ReaderEntry* e = FindReader(name);
    if (event == VL_eCE_READER_CONNECTED) {
      if (e) {
        _vlScope.Trace(0, "!!! Ignored, Reader already connected!");
        return SCARD_E_UNKNOWN_READER;
      }
      // Empty names are rejected, and the table never grows past kMaxReaders entries.
      if (name.empty() || m_saReaders.size() >= kMaxReaders) {
        _vlScope.Trace(0, "!!! Ignored, no room for another reader!");
        return E_OUTOFMEMORY;
      }
      // A new reader starts with no card and its own empty cache.
      m_saReaders.push_back({name, u"", regNumber, std::make_shared<Cache>()});
      _vlScope.Trace(0, "Reader remembered");
      return S_OK;
    }
    // Values outside this range, other than CONNECTED, are accepted as S_OK without touching the
    // table, and are still broadcast. Every value inside the range other than DISCONNECTED and
    // CARD_REMOVED is handled as a card presentation below.
    if (event < VL_eCE_READER_DISCONNECTED || event > VL_eCE_CARD_REMOVED) return S_OK;
    if (!e) {
      _vlScope.Trace(0, "!!! Ignored, Reader not connected!");
      return SCARD_E_UNKNOWN_READER;
    }
    if (event == VL_eCE_READER_DISCONNECTED) {
      // The entry's index is its offset from the start of the vector's data, because `e` points
      // into that storage.
      m_saReaders.erase(m_saReaders.begin() + (e - m_saReaders.data()));
      _vlScope.Trace(0, "Reader forgotten");
      return S_OK;
    }
    if (event == VL_eCE_CARD_REMOVED) {
      if (e->card.empty()) {
        _vlScope.Trace(0, "--- Ignored, card not presented!");
        return SCARD_E_UNKNOWN_CARD;
      }
      e->card.clear();
      _vlScope.Trace(0, "Card forgotten");
      return S_OK;
    }
    // Card presented: adoption runs without the table lock (it calls providers), so the
    // entry is looked up again afterwards.
    if (!e->card.empty()) {
      _vlScope.Trace(0, "--- Ignored, card already presented!");
      return SCARD_E_UNKNOWN_CARD;
    }
    // While the lock is released, a disconnect or a connect can erase or move entries. The old
    // pointer `e` is therefore not used again.
    lock.unlock();
    CheckCardPnP(reader, card);
    lock.lock();
    e = FindReader(name);
    if (!e) {
      _vlScope.Trace(0, "!!! Ignored, Reader not connected!");
      return SCARD_E_UNKNOWN_READER;
    }
    if (!e->card.empty()) {
      _vlScope.Trace(0, "--- Ignored, card already presented!");
      return SCARD_E_UNKNOWN_CARD;
    }
    // An empty name here means the provider sent no name and no adoption supplied one.
    if (card.empty()) {
      _vlScope.Trace(0, "--- Ignored, no card name provided!");
      return SCARD_E_UNKNOWN_CARD;
    }
    e->card = card;
    // A newly presented card invalidates anything cached for the previous card in this reader.
    e->cache->clear();
    _vlScope.Trace(0, "Card remembered");
    // GetCardInfo is called with the table lock released. Its result is only traced, and the UID
    // is printed only when the engine answers with version-1 info.
    lock.unlock();
    if (m_pvParent) {
      VL_CARDINFO info{};
      info.ulVersion = VL_CARDINFO_VERSION_2;
      vl::Bstr out;
      _vlScope.Trace(0, "before GetCardInfo ...");
      m_pvParent->GetCardInfo(reader, &out, &info);
      if (info.ulVersion == VL_CARDINFO_VERSION_1)
        _vlScope.Trace(0, "... after GetCardInfo, Card ID: %02X%02X%02X%02X%02X%02X%02X%02X", info.UID[0], info.UID[1],
                       info.UID[2], info.UID[3], info.UID[4], info.UID[5], info.UID[6], info.UID[7]);
      else
        _vlScope.Trace(0, "... after GetCardInfo, Card ID not available.");
    }
    return S_OK;
  });
  // Any result other than S_OK stops here, so rejected events are never broadcast.
  if (applied != S_OK) return S_OK;
  vl::Guard([&]() -> HRESULT {
    const std::u16string name(View(reader));
    // Subscribers get the card name as the provider sent it, not a name adopted in CheckCardPnP.
    const int sent = m_subscribers.Broadcast(event, name, View(cardName), options);
    if (sent > 0) {
      _vlScope.Trace(0, "Broadcast message dispatched to %d subscribers", sent);
      // The election runs only for a presented card that reached at least one subscriber.
      if (event == VL_eCE_CARD_PRESENTED) NotifyWinners(name);
    }
    return S_OK;
  });
  return S_OK;
}

// ---- IVLCardCache ----------------------------------------------------------------------

HRESULT CVLReaderManager::PutToCache(BSTR reader, BSTR name, ULONG size, BYTE* data) {
  return vl::Guard([&]() -> HRESULT {
    // Requires a known reader that currently holds a card. An existing item under the same key is
    // removed and the new copy is appended, so the list holds at most one value per key.
    if (!reader || !name || size == 0 || !data) return E_INVALIDARG;
    std::lock_guard<std::recursive_mutex> g(m_csReaders);
    ReaderEntry* e = FindReader(View(reader));
    if (!e) return SCARD_E_UNKNOWN_READER;
    if (e->card.empty()) return SCARD_E_NO_SMARTCARD;
    const std::u16string key(View(name));
    Cache& c = *e->cache;
    for (auto it = c.begin(); it != c.end(); ++it)
      if (it->first == key) {
        c.erase(it);
        break;
      }
    c.emplace_back(key, std::vector<BYTE>(data, data + size));
    return S_OK;
  });
}

HRESULT CVLReaderManager::GetFromCache(BSTR reader, BSTR name, ULONG* size, BYTE** data) {
  VL_TRACE_SCOPE("CVLReaderManager::GetFromCache");
  return vl::Guard([&]() -> HRESULT {
    if (!reader || !name || !size || !data) return E_INVALIDARG;
    std::lock_guard<std::recursive_mutex> g(m_csReaders);
    ReaderEntry* e = FindReader(View(reader));
    if (!e) return SCARD_E_UNKNOWN_READER;
    if (e->card.empty()) {
      _vlScope.Trace(0, "No card on reader!");
      return SCARD_E_NO_SMARTCARD;
    }
    const std::u16string_view key = View(name);
    for (const auto& [n, bytes] : *e->cache) {
      if (n != key) continue;
      // The copy is allocated with CoTaskMemAlloc and belongs to the caller. An empty value still
      // allocates one byte, so the caller gets a non-null pointer with size 0.
      BYTE* copy = static_cast<BYTE*>(CoTaskMemAlloc(bytes.empty() ? 1 : bytes.size()));
      if (!copy) return E_OUTOFMEMORY;
      if (!bytes.empty()) memcpy(copy, bytes.data(), bytes.size());
      *size = static_cast<ULONG>(bytes.size());
      *data = copy;
      return S_OK;
    }
    _vlScope.Trace(0, "Data not found in cache.");
    return SCARD_E_FILE_NOT_FOUND;
  });
}

HRESULT CVLReaderManager::put_CardInfo(BSTR reader, ULONG size, BYTE* info) {
  VL_TRACE_SCOPE("CVLReaderManager::put_CardInfo(cache)");
  // The size must be exactly sizeof(VL_CARDINFO). The blob is copied into a local before its
  // fields are read. Version-1 info that carries the UID attribute also stores the UID bytes under
  // VL_DATA_UID, and the result of that write is ignored; the whole blob is then stored under
  // VL_CACHE_CARDINFO.
  if (!info || size != sizeof(VL_CARDINFO)) return E_INVALIDARG;
  VL_CARDINFO ci;
  memcpy(&ci, info, sizeof ci);
  if (ci.ulVersion == VL_CARDINFO_VERSION_1 && (ci.ulAttributes & VL_eCE_Attribs_UID)) {
    vl::Bstr uid(VL_DATA_UID);
    PutToCache(reader, uid.Get(), VL_CARD_UID_SIZE, info + offsetof(VL_CARDINFO, UID));
  }
  vl::Bstr key(VL_CACHE_CARDINFO);
  return PutToCache(reader, key.Get(), size, info);
}

HRESULT CVLReaderManager::get_CardInfo(BSTR reader, ULONG* size, BYTE** info) {
  VL_TRACE_SCOPE("CVLReaderManager::get_CardInfo(cache)");
  // Answers the whole blob that put_CardInfo stored, with GetFromCache's rules for missing
  // readers, cards and items.
  vl::Bstr key(VL_CACHE_CARDINFO);
  return GetFromCache(reader, key.Get(), size, info);
}

// ---- Subscribers, devices, sessions and the election -----------------------------------

HRESULT CVLReaderManager::SubscribeForDeviceChanges(HWND window) {
  // The classes are copied under the lock, and earlier registrations are dropped first so repeated
  // calls do not pile them up. The smart-card reader class also starts the reader-list source. The
  // first failed registration ends the loop, and registrations made before it stay in place.
  VL_TRACE_SCOPE("CVLReaderManager::SubscribeForDeviceChanges");
  std::vector<GUID> classes;
  {
    std::lock_guard<std::mutex> g(m_csProviders);
    classes = m_saDevClasses;
  }
  UnsubscribeAll();
  for (const GUID& cls : classes) {
    if (IsEqualGUID(cls, GUID_DEVINTERFACE_SMARTCARD_READER)) StartReaderListSource(this);
    HDEVNOTIFY h = RegisterDeviceNotification(window, cls);
    if (!h) {
      const HRESULT hr = HRESULT_FROM_WIN32(GetLastError());
      _vlScope.TraceResult("RegisterDeviceNotification( hWnd, &NotificationFilter, DEVICE_NOTIFY_WINDOW_HANDLE )", hr);
      return hr;
    }
    std::lock_guard<std::mutex> g(m_csProviders);
    m_devNotify.push_back(h);
  }
  return S_OK;
}

// The handles are taken out under the lock and unregistered outside it. The reader-list stop is
// made even when this object never started the source.
void CVLReaderManager::UnsubscribeAll() {
  std::vector<void*> handles;
  {
    std::lock_guard<std::mutex> g(m_csProviders);
    handles.swap(m_devNotify);
  }
  for (void* h : handles) UnregisterDeviceNotification(h);
  StopReaderListSource(this);
}

// Accepts only device-interface broadcasts whose size leaves room for at least one name character.
// The name is bounded by dbch_size and cut at its first NUL; for example, a size 20 bytes past
// dbcc_name allows at most 10 characters. Arrival and remove-complete go to every provider whose
// class equals the broadcast's class, and other codes reach no provider.
HRESULT CVLReaderManager::OnDeviceChangesEx(int code, void* header) {
  VL_TRACE_SCOPE("CVLReaderManager::OnDeviceChangesEx");
  return vl::Guard([&]() -> HRESULT {
    auto* hdr = static_cast<const DEV_BROADCAST_HDR*>(header);
    if (!hdr || hdr->dbch_devicetype != DBT_DEVTYP_DEVICEINTERFACE ||
        hdr->dbch_size < offsetof(DEV_BROADCAST_DEVICEINTERFACE_W, dbcc_name) + sizeof(WCHAR))
      return E_INVALIDARG;
    auto* di = static_cast<const DEV_BROADCAST_DEVICEINTERFACE_W*>(header);
    const size_t maxChars = (hdr->dbch_size - offsetof(DEV_BROADCAST_DEVICEINTERFACE_W, dbcc_name)) / sizeof(WCHAR);
    std::u16string_view name(di->dbcc_name, maxChars);
    name = name.substr(0, name.find(u'\0'));
    vl::Bstr device(name);
    for (const ProviderEntry& e : ProvidersSnapshot()) {
      vl::ComPtr<IVLReaderProvider> provider;
      vl::ComPtr<IVLReaderDeviceChange> dc;
      GUID cls = GUID_NULL;
      if (FAILED(CreateProvider(e.item, provider)) || FAILED(provider->QueryInterface(IID_PPV_ARGS(&dc))) || !dc ||
          dc->get_InterfaceDeviceClass(&cls) != S_OK || !vl::GuidEquals(cls, di->dbcc_classguid))
        continue;
      if (static_cast<WPARAM>(code) == DBT_DEVICEARRIVAL)
        dc->OnDeviceArrival(device.Get());
      else if (static_cast<WPARAM>(code) == DBT_DEVICEREMOVECOMPLETE)
        dc->OnDeviceRemoveComplete(device.Get());
    }
    return S_OK;
  });
}

// Teardown order: stop the election wait, clear the subscribers, drop the device registrations,
// empty the reader table, and finally terminate every provider outside the provider lock.
void CVLReaderManager::FinalRelease() {
  VL_TRACE_SCOPE("CVLReaderManager::FinalRelease");
  // The election callback touches the table and the providers: wait for a running one.
  if (m_hWinnerWait) UnregisterWaitEx(m_hWinnerWait, VL_WAIT_FOR_CALLBACKS);
  m_hWinnerWait = nullptr;
  m_subscribers.Clear();
  UnsubscribeAll();
  {
    std::lock_guard<std::recursive_mutex> g(m_csReaders);
    m_saReaders.clear();
  }
  std::vector<ProviderEntry> providers;
  {
    std::lock_guard<std::mutex> g(m_csProviders);
    providers.swap(m_saProviders);
  }
  for (ProviderEntry& e : providers) {
    vl::ComPtr<IVLReaderProvider> provider;
    HRESULT hr = CreateProvider(e.item, provider);
    if (SUCCEEDED(hr)) hr = provider->Terminate();
    if (FAILED(hr)) _vlScope.TraceResult("pProvider->Terminate()", hr);
  }
  providers.clear();
}

}  // namespace vlcardsvc

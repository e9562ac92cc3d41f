// The provider registry layout; see providerreg.h.
#include "vlcommon/providerreg.h"

#include "vlcommon/trace.h"
#include "vlinterfaces/cards.h"
#include "vlplatform/com.h"

namespace VLProviderReg {

namespace {

// A backslash would make the name a nested key path, so it is rejected along with empty and
// overlong names.
bool ValidName(const std::u16string& name) {
  return !name.empty() && name.size() <= vl::kRegMaxKeyName && name.find(u'\\') == std::u16string::npos;
}

// Only present values are written: an empty ATR or mask, or an unset option, leaves that value
// absent, which ReadCard reads back as empty or unset.
void WriteCard(vl::RegKey& key, const CardEntry& card) {
  if (!card.atr.empty()) key.SetBinary(u"ATR", card.atr.data(), card.atr.size());
  if (!card.atrMask.empty()) key.SetBinary(u"ATRMask", card.atrMask.data(), card.atrMask.size());
  if (card.options) key.SetDword(u"Options", *card.options);
  if (card.subtype) key.SetDword(u"Subtype", *card.subtype);
  if (card.provider) key.SetString(u"Provider", *card.provider);
}

}  // namespace

// The braced GUID text fills 39 of the 40 characters, including the terminator.
std::u16string ClassKeyName(const CLSID& clsid) {
  char16_t buf[40] = {};
  StringFromGUID2(clsid, buf, 40);
  return buf;
}

// The root key depends on the kind, and the braced class GUID names the provider subkey.
std::u16string ProviderKey(Kind kind, const CLSID& clsid) {
  return std::u16string(kind == Kind::Reader ? VL_READER_PROVIDERS_KEY : VL_CARD_PROVIDERS_KEY) + u"\\" +
         ClassKeyName(clsid);
}

std::u16string CardsKey(const CLSID& clsid) { return ProviderKey(Kind::Card, clsid) + u"\\Cards"; }

// Every card name is checked before any key is touched, so one bad name writes nothing. The cards
// list is only used for the card kind; for readers it is ignored. Results of the value writes are
// not checked, and a card whose subkey cannot be created is skipped while S_OK is still returned.
HRESULT RegisterProvider(Kind kind, const ProviderInfo& info, const std::vector<CardEntry>& cards) {
  VL_TRACE_SCOPE("VLProviderReg::RegisterProvider");
  for (const CardEntry& c : cards)
    if (!ValidName(c.name)) return E_INVALIDARG;
  const std::u16string path = ProviderKey(kind, info.clsid);
  vl::RegKey key;
  // An existing key is opened first, and the key is created only when that open fails.
  if (vl::RegKey::Open(vl::HKEY_LOCAL_MACHINE, path, vl::KEY_READ | vl::KEY_CREATE_SUB_KEY | vl::KEY_SET_VALUE, key) !=
      ERROR_SUCCESS) {
    const LSTATUS err = vl::RegKey::Create(vl::HKEY_LOCAL_MACHINE, path, vl::KEY_READ | vl::KEY_WRITE, key);
    if (err != ERROR_SUCCESS) {
      const HRESULT hr = HRESULT_FROM_WIN32(err);
      TraceComTestFailure(VL_WIDEN(__FILE__), __LINE__,
                          kind == Kind::Reader ? u"Key.Create( HKEY_LOCAL_MACHINE, bsReaderProv )"
                                               : u"Key2.Create( HKEY_LOCAL_MACHINE, bsCardProv )",
                          hr);
      return hr;
    }
  }
  key.SetString(u"Path", info.path);
  key.SetString(u"Vendor", kVendor);
  key.SetDword(u"Type", info.type);
  // Reader providers store one attribute value, while card providers store separate card and
  // reader attribute values.
  if (kind == Kind::Reader) {
    key.SetDword(u"Attributes", info.attributes);
  } else {
    key.SetDword(u"Card Attributes", info.attributes);
    key.SetDword(u"Reader Attributes", info.readerAttributes);
  }
  key.SetString(u"Description", info.description);
  if (kind == Kind::Card) {
    vl::RegKey cardsKey;
    const LSTATUS err = key.CreateSubKey(u"Cards", vl::KEY_READ | vl::KEY_WRITE, cardsKey);
    if (err != ERROR_SUCCESS) return HRESULT_FROM_WIN32(err);
    for (const CardEntry& c : cards) {
      vl::RegKey card;
      if (cardsKey.CreateSubKey(c.name, vl::KEY_READ | vl::KEY_WRITE, card) == ERROR_SUCCESS) WriteCard(card, c);
    }
  }
  return S_OK;
}

// Deletes the whole provider key, including any Cards subkey; if the root cannot be opened,
// nothing happens and nothing is reported.
void UnregisterProvider(Kind kind, const CLSID& clsid) {
  vl::RegKey parent;
  if (vl::RegKey::Open(vl::HKEY_LOCAL_MACHINE, kind == Kind::Reader ? VL_READER_PROVIDERS_KEY : VL_CARD_PROVIDERS_KEY,
                       vl::KEY_ALL_ACCESS, parent) == ERROR_SUCCESS)
    parent.DeleteTree(ClassKeyName(clsid));
}

// Adds one card under the provider's Cards key, creating that key if needed, and creates the card
// subkey with the volatile option. Only an invalid name or a failed key create returns an error; a
// failed card subkey is traced and S_OK is still returned.
HRESULT AddRuntimeCard(const CLSID& cardProvider, const CardEntry& card) {
  VL_TRACE_SCOPE("VLProviderReg::AddRuntimeCard");
  if (!ValidName(card.name)) return E_INVALIDARG;
  const std::u16string path = CardsKey(cardProvider);
  vl::RegKey cards;
  if (vl::RegKey::Open(vl::HKEY_LOCAL_MACHINE, path, vl::KEY_READ | vl::KEY_CREATE_SUB_KEY, cards) != ERROR_SUCCESS) {
    const LSTATUS err = vl::RegKey::Create(vl::HKEY_LOCAL_MACHINE, path, vl::KEY_READ | vl::KEY_WRITE, cards);
    if (err != ERROR_SUCCESS) {
      const HRESULT hr = HRESULT_FROM_WIN32(err);
      TraceComTestFailure(VL_WIDEN(__FILE__), __LINE__, u"Key.Create( HKEY_LOCAL_MACHINE, bsCardProv )", hr);
      return hr;
    }
  }
  vl::RegKey key;
  if (cards.CreateSubKey(card.name, vl::KEY_READ | vl::KEY_WRITE, key, vl::REG_OPTION_VOLATILE) != ERROR_SUCCESS) {
    _vlScope.Trace(0, "Failed to register card");
    return S_OK;
  }
  WriteCard(key, card);
  return S_OK;
}

// The list is cleared first, so a failed open returns the error with no names. Enumeration stops
// at the first index EnumKey does not succeed on.
LSTATUS ListCards(const CLSID& cardProvider, std::vector<std::u16string>& names) {
  names.clear();
  vl::RegKey cards;
  LSTATUS err = vl::RegKey::Open(vl::HKEY_LOCAL_MACHINE, CardsKey(cardProvider), vl::KEY_READ, cards);
  if (err != ERROR_SUCCESS) return err;
  std::u16string name;
  for (DWORD i = 0; cards.EnumKey(i, name) == ERROR_SUCCESS; ++i) names.push_back(name);
  return ERROR_SUCCESS;
}

// Out is reset only after the key opens, so on any error it keeps its earlier contents. Values
// missing from the key stay empty or unset in the result.
LSTATUS ReadCard(const CLSID& cardProvider, const std::u16string& name, CardEntry& out) {
  if (!ValidName(name)) return ERROR_INVALID_PARAMETER;
  vl::RegKey key;
  const LSTATUS err = vl::RegKey::Open(vl::HKEY_LOCAL_MACHINE, CardsKey(cardProvider) + u"\\" + name, vl::KEY_READ, key);
  if (err != ERROR_SUCCESS) return err;
  out = CardEntry{};
  out.name = name;
  key.QueryBinary(u"ATR", out.atr);
  key.QueryBinary(u"ATRMask", out.atrMask);
  DWORD d = 0;
  if (key.QueryDword(u"Options", d) == ERROR_SUCCESS) out.options = d;
  if (key.QueryDword(u"Subtype", d) == ERROR_SUCCESS) out.subtype = d;
  std::u16string s;
  if (key.QueryString(u"Provider", s) == ERROR_SUCCESS) out.provider = s;
  return ERROR_SUCCESS;
}

// An empty subkey opens the provider key itself.
LSTATUS OpenProviderKey(Kind kind, const CLSID& clsid, vl::RegKey& out, const std::u16string& subkey) {
  std::u16string path = ProviderKey(kind, clsid);
  if (!subkey.empty()) path += u"\\" + subkey;
  return vl::RegKey::Open(vl::HKEY_LOCAL_MACHINE, path, vl::KEY_READ, out);
}

// Returns the open error if the provider key is missing; otherwise it returns the query status.
LSTATUS ReadSettingDword(Kind kind, const CLSID& clsid, const std::u16string& name, DWORD& out) {
  vl::RegKey key;
  const LSTATUS err = OpenProviderKey(kind, clsid, key);
  return err == ERROR_SUCCESS ? key.QueryDword(name, out) : err;
}

LSTATUS ReadSettingString(Kind kind, const CLSID& clsid, const std::u16string& name, std::u16string& out) {
  vl::RegKey key;
  const LSTATUS err = OpenProviderKey(kind, clsid, key);
  return err == ERROR_SUCCESS ? key.QueryString(name, out) : err;
}

}  // namespace VLProviderReg

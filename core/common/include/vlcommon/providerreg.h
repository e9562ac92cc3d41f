// The registry layout through which reader and card providers meet the card engine, one
// helper for every provider's registration, run-time cards and settings.
//
//   HKLM SOFTWARE\Veltrane\Core\Cards and Tokens
//     Reader Providers\{CLSID}   "Path" "Vendor" "Type" "Attributes" "Description" + settings
//     Card Providers\{CLSID}     "Path" "Vendor" "Type" "Card Attributes" "Reader Attributes"
//                                "Description" + settings
//       Cards\<card name>        optional "ATR" "ATRMask" "Options" "Subtype" "Provider"
//
// Provider subkeys are the class identifier in braced upper-case form. Cards written at
// registration are permanent; cards added at run time are volatile (gone after a restart
// of the system). Card names are single key names: empty names and names with a key
// separator are refused with E_INVALIDARG.
#pragma once
#include <optional>
#include <string>
#include <vector>

#include "vlplatform/guid.h"
#include "vlplatform/registry.h"
#include "vlplatform/types.h"

namespace VLProviderReg {

inline constexpr char16_t kVendor[] = u"Veltrane";

enum class Kind { Reader, Card };

struct ProviderInfo {
  CLSID clsid{};
  std::u16string path;         // the module's full path
  DWORD type = 0;              // reader or card types
  DWORD attributes = 0;        // "Attributes" (reader) or "Card Attributes" (card)
  DWORD readerAttributes = 0;  // "Reader Attributes" (card providers only)
  std::u16string description;
};

struct CardEntry {
  std::u16string name;
  std::vector<BYTE> atr, atrMask;  // both or neither
  std::optional<DWORD> options, subtype;
  std::optional<std::u16string> provider;
};

// "{XXXXXXXX-...}" and the provider's key below HKLM.
std::u16string ClassKeyName(const CLSID& clsid);
std::u16string ProviderKey(Kind kind, const CLSID& clsid);
std::u16string CardsKey(const CLSID& clsid);

// Writes the provider's key and values (the results of the single writes are not looked
// at); a card provider also gets "Cards" and the given cards, permanent. A key that cannot
// be created is the result (traced with the registration's check text).
HRESULT RegisterProvider(Kind kind, const ProviderInfo& info, const std::vector<CardEntry>& cards = {});
// Deletes the provider's key with everything below it; errors are ignored.
void UnregisterProvider(Kind kind, const CLSID& clsid);
// A card adopted at run time: "Cards" made when missing, the card's subkey volatile. A
// card subkey that cannot be made is traced ("Failed to register card") and is no error.
HRESULT AddRuntimeCard(const CLSID& cardProvider, const CardEntry& card);
// The provider's card names (the subkeys of "Cards"); ERROR_FILE_NOT_FOUND without "Cards".
LSTATUS ListCards(const CLSID& cardProvider, std::vector<std::u16string>& names);
LSTATUS ReadCard(const CLSID& cardProvider, const std::u16string& name, CardEntry& out);

// A provider's own settings, read from its key (or a subkey of it, "RF Providers\x" ...).
LSTATUS OpenProviderKey(Kind kind, const CLSID& clsid, vl::RegKey& out, const std::u16string& subkey = u"");
LSTATUS ReadSettingDword(Kind kind, const CLSID& clsid, const std::u16string& name, DWORD& out);
LSTATUS ReadSettingString(Kind kind, const CLSID& clsid, const std::u16string& name, std::u16string& out);

}  // namespace VLProviderReg

// The provider's value record and value map, the keys it reads and writes, its result
// codes, and the helpers over values (values.cpp).
#pragma once
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "vlinterfaces/policynames.h"
#include "vlinterfaces/serverinfo.h"
#include "vlplatform/text.h"

namespace vlsi {

inline constexpr char16_t kGpoKey[] = u"SOFTWARE\\Policies\\Veltrane\\Ostrel";
inline constexpr char16_t kUserPolicyKey[] = u"SOFTWARE\\Policies\\Veltrane\\Ostrel";
inline constexpr char16_t kLocalKey[] = u"SOFTWARE\\Veltrane\\Policies";
inline constexpr char16_t kDefaultKey[] = u"SOFTWARE\\Veltrane\\Policies\\Default";
inline constexpr char16_t kLocalAppKey[] = u"SOFTWARE\\Veltrane\\Policies\\Applications\\{5ED04F3F-AC3E-4BE0-A157-782B204E2B8C}";
inline constexpr char16_t kLogonKey[] = u"SOFTWARE\\Veltrane\\Applications\\Logon";
inline constexpr char16_t kCachedInfoKey[] = u"SOFTWARE\\Veltrane\\Applications\\Logon\\CachedInfo";
inline constexpr char16_t kProprietaryKey[] = u"SOFTWARE\\Veltrane\\Client\\Configuration\\ProprietarySettings\\";
inline constexpr char16_t kAuthPoliciesSubkey[] = u"AuthenticationPolicies";
inline constexpr char16_t kCacheFileName[] = u"svinfo.cch";

constexpr HRESULT kNotFound = static_cast<HRESULT>(0x80070002);
constexpr HRESULT kBadType = static_cast<HRESULT>(0x8007000D);
constexpr HRESULT kNotSupported = static_cast<HRESULT>(0x80070032);
constexpr HRESULT kCallRejected = static_cast<HRESULT>(0x80010001);  // RPC_E_CALL_REJECTED

// A value held inside the provider (the value map, the change map).
struct StoredValue {
  DWORD type = VL_VALUE_NONE;
  std::u16string str;            // 2
  uint64_t num = 0;              // 4 (low 32 bits), 10
  std::vector<uint8_t> blob;     // 8
  std::vector<StoredValue> arr;  // 11

  static StoredValue Dword(DWORD v) {
    StoredValue s;
    s.type = VL_VALUE_DWORD;
    s.num = v;
    return s;
  }
  static StoredValue Qword(uint64_t v) {
    StoredValue s;
    s.type = VL_VALUE_QWORD;
    s.num = v;
    return s;
  }
  static StoredValue String(std::u16string v) {
    StoredValue s;
    s.type = VL_VALUE_STRING;
    s.str = std::move(v);
    return s;
  }
};

using ValueMap = std::map<std::u16string, StoredValue, vl::LessNoCase>;

// Copies a stored value into a request value (CoTaskMem); 0x80070032 for other types than
// string, DWORD, QWORD and array, 0x8007000E when memory runs out.
HRESULT CopyValue(const StoredValue& from, VL_SERVER_VALUE& to);
StoredValue ToStored(const VL_SERVER_VALUE& v);
// Old value first: an old type other than 2, 4, 10, 11 counts as equal.
bool ValuesEqual(const VL_SERVER_VALUE& a, const VL_SERVER_VALUE& b);
bool ValuesEqual(const StoredValue& a, const StoredValue& b);
// The value as trace and audit text: the secret mask for secret-holding names.
std::u16string ValueText(std::u16string_view name, const VL_SERVER_VALUE& v);
std::u16string ShownString(std::u16string_view name, std::u16string_view text);
// True when name is the logon application's prefix followed by a backslash and an
// authentication-policy name; bare receives that name.
bool BareAuthName(std::u16string_view name, std::u16string_view& bare);

}  // namespace vlsi

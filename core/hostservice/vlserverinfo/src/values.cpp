// Value records: copies into answers, comparison, trace and audit text.
#include <cstring>

#include "values.h"
#include "vlplatform/alloc.h"
#include "vlplatform/error.h"

namespace vlsi {

namespace {

WCHAR* CoString(std::u16string_view s) {
  auto* p = static_cast<WCHAR*>(CoTaskMemAlloc((s.size() + 1) * sizeof(WCHAR)));
  if (!p) return nullptr;
  if (!s.empty()) std::memcpy(p, s.data(), s.size() * sizeof(WCHAR));
  p[s.size()] = 0;
  return p;
}

std::u16string_view Str(const WCHAR* p) { return p ? std::u16string_view(p) : std::u16string_view(); }

}  // namespace

HRESULT CopyValue(const StoredValue& from, VL_SERVER_VALUE& to) {
  to = VL_SERVER_VALUE{};
  to.type = from.type;
  switch (from.type) {
    case VL_VALUE_DWORD:
      to.dwValue = static_cast<DWORD>(from.num);
      return S_OK;
    case VL_VALUE_QWORD:
      to.qwValue = from.num;
      return S_OK;
    case VL_VALUE_STRING:
      to.pwszValue = CoString(from.str);
      return to.pwszValue ? S_OK : E_OUTOFMEMORY;
    case VL_VALUE_ARRAY: {
      if (from.arr.empty()) return S_OK;
      auto* items = static_cast<VL_SERVER_VALUE*>(CoTaskMemAlloc(from.arr.size() * sizeof(VL_SERVER_VALUE)));
      if (!items) return E_OUTOFMEMORY;
      for (size_t i = 0; i < from.arr.size(); ++i) {
        // An element that cannot be copied keeps only its type.
        if (FAILED(CopyValue(from.arr[i], items[i]))) {
          VlFreeServerValue(items[i]);
          items[i].type = from.arr[i].type;
        }
      }
      to.array.count = static_cast<DWORD>(from.arr.size());
      to.array.items = items;
      return S_OK;
    }
    default:
      return kNotSupported;
  }
}

StoredValue ToStored(const VL_SERVER_VALUE& v) {
  StoredValue s;
  s.type = v.type;
  switch (v.type) {
    case VL_VALUE_STRING:
      s.str = Str(v.pwszValue);
      break;
    case VL_VALUE_DWORD_ALT:
    case VL_VALUE_DWORD:
      s.num = v.dwValue;
      break;
    case VL_VALUE_QWORD_ALT:
    case VL_VALUE_QWORD:
      s.num = v.qwValue;
      break;
    case VL_VALUE_BLOB:
      if (v.blob.pbData) s.blob.assign(v.blob.pbData, v.blob.pbData + v.blob.cbData);
      break;
    case VL_VALUE_ARRAY:
      for (DWORD i = 0; v.array.items && i < v.array.count; ++i) s.arr.push_back(ToStored(v.array.items[i]));
      break;
    default:
      break;
  }
  return s;
}

bool ValuesEqual(const StoredValue& a, const StoredValue& b) {
  switch (a.type) {
    case VL_VALUE_STRING:
    case VL_VALUE_DWORD:
    case VL_VALUE_QWORD:
    case VL_VALUE_ARRAY:
      break;
    default:
      return true;
  }
  if (a.type != b.type) return false;
  switch (a.type) {
    case VL_VALUE_STRING:
      return vl::EqualsNoCase(a.str, b.str);
    case VL_VALUE_DWORD:
      return static_cast<DWORD>(a.num) == static_cast<DWORD>(b.num);
    case VL_VALUE_QWORD:
      return a.num == b.num;
    default:
      if (a.arr.size() != b.arr.size()) return false;
      for (size_t i = 0; i < a.arr.size(); ++i)
        if (!ValuesEqual(a.arr[i], b.arr[i])) return false;
      return true;
  }
}

bool ValuesEqual(const VL_SERVER_VALUE& a, const VL_SERVER_VALUE& b) { return ValuesEqual(ToStored(a), ToStored(b)); }

std::u16string ShownString(std::u16string_view name, std::u16string_view text) {
  return vlpolicy::IsSecretPolicyName(name) ? std::u16string(vlpolicy::kSecretMask) : std::u16string(text);
}

std::u16string ValueText(std::u16string_view name, const VL_SERVER_VALUE& v) {
  if (vlpolicy::IsSecretPolicyName(name)) return vlpolicy::kSecretMask;
  switch (v.type) {
    case VL_VALUE_STRING:
      return std::u16string(Str(v.pwszValue));
    case VL_VALUE_DWORD:
      return vl::FormatW(u"%u", v.dwValue);
    case VL_VALUE_QWORD:
      return vl::FormatW(u"0x%016llX", static_cast<unsigned long long>(v.qwValue));
    case VL_VALUE_ARRAY:
      return u"{...}";
    default:
      return {};
  }
}

bool BareAuthName(std::u16string_view name, std::u16string_view& bare) {
  std::u16string_view prefix = kVLLogonApplicationPrefix;
  if (name.size() <= prefix.size() + 1 || name[prefix.size()] != u'\\') return false;
  if (!vl::EqualsNoCase(name.substr(0, prefix.size()), prefix)) return false;
  std::u16string_view rest = name.substr(prefix.size() + 1);
  if (!vlpolicy::IsAuthPolicyName(rest)) return false;
  bare = rest;
  return true;
}

}  // namespace vlsi

// The Group Policy binding, the authentication-policy registry forms and the writers that
// put policy values back into the registry.
#include <cstring>
#include <utility>

#include "gpo.h"
#include "hextext.h"
#include "vlcommon/sysutil.h"
#include "vlcommon/trace.h"
#include "vlplatform/error.h"

namespace vlsi {

namespace {

constexpr char16_t kDomainAppsSwitch[] = u"CommonSettings\\{1750cc24-5adb-4d63-b4a5-9a25c252275a}\\DisableApps";

std::vector<uint8_t> DwordBytes(DWORD v) {
  return {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v >> 16),
          static_cast<uint8_t>(v >> 24)};
}

std::vector<uint8_t> QwordBytes(uint64_t v) {
  std::vector<uint8_t> b(8);
  for (int i = 0; i < 8; ++i) b[i] = static_cast<uint8_t>(v >> (8 * i));
  return b;
}

std::vector<uint8_t> StringBytes(std::u16string_view s) {
  std::vector<uint8_t> b((s.size() + 1) * 2, 0);
  if (!s.empty()) std::memcpy(b.data(), s.data(), s.size() * 2);
  return b;
}

// A registry path part we can write: components non-empty, no control characters, valid
// UTF-16.
bool WritablePath(std::u16string_view path) {
  if (path.empty()) return true;
  std::string tmp;
  if (!vl::Utf16ToUtf8Strict(path, tmp)) return false;
  for (const auto& part : vl::Split(path, u'\\'))
    if (part.empty() || part.size() > 255) return false;
  for (char16_t c : path)
    if (c < 0x20) return false;
  return true;
}

bool WritableValueName(std::u16string_view name) {
  std::string tmp;
  for (char16_t c : name)
    if (c < 0x20) return false;
  return vl::Utf16ToUtf8Strict(name, tmp);
}

}  // namespace

std::u16string JoinKey(std::u16string_view key, std::u16string_view sub) {
  std::u16string s(key);
  s += u'\\';
  s += sub;
  return s;
}

bool GpoPointers::LoadLib() {
  VL_TRACE_SCOPE("gpoPointers::LoadLib");
  if (hLib) return false;
  hLib = true;
  EnterCriticalPolicySection = &::EnterCriticalPolicySection;
  LeaveCriticalPolicySection = &::LeaveCriticalPolicySection;
  RegisterGPNotification = &::RegisterGPNotification;
  UnregisterGPNotification = &::UnregisterGPNotification;
  _vlScope.Trace(0, "hLib=%d Enter=%p Leave=%p Register=%p Unregister=%p", hLib ? 1 : 0,
                 reinterpret_cast<void*>(EnterCriticalPolicySection), reinterpret_cast<void*>(LeaveCriticalPolicySection),
                 reinterpret_cast<void*>(RegisterGPNotification), reinterpret_cast<void*>(UnregisterGPNotification));
  return true;
}

HRESULT ReadRegistryValue(const vl::RegKey& key, std::u16string_view valueName, VL_SERVER_VALUE& out) {
  out = VL_SERVER_VALUE{};
  DWORD type = 0;
  std::vector<uint8_t> data;
  if (key.QueryValue(valueName, &type, &data) != ERROR_SUCCESS) return kNotFound;
  switch (type) {
    case vl::REG_SZ:
    case vl::REG_EXPAND_SZ: {
      size_t chars = data.size() / 2 + 1;
      auto* p = static_cast<WCHAR*>(CoTaskMemAlloc(chars * sizeof(WCHAR)));
      if (!p) return E_OUTOFMEMORY;
      std::memset(p, 0, chars * sizeof(WCHAR));
      if (!data.empty()) std::memcpy(p, data.data(), data.size());
      out.type = VL_VALUE_STRING;
      out.pwszValue = p;
      return S_OK;
    }
    case vl::REG_DWORD:
      if (data.size() != 4) return kBadType;
      out.type = VL_VALUE_DWORD;
      std::memcpy(&out.dwValue, data.data(), 4);
      return S_OK;
    case vl::REG_QWORD:
    case vl::REG_BINARY:
      if (data.size() != 8) return kBadType;
      out.type = VL_VALUE_QWORD;
      out.qwValue = 0;
      for (int i = 7; i >= 0; --i) out.qwValue = (out.qwValue << 8) | data[static_cast<size_t>(i)];
      return S_OK;
    default:
      return kBadType;
  }
}

HRESULT LoadAuthPolicyGPO(const vl::RegKey& root, std::u16string_view name, StoredValue& out) {
  VL_TRACE_SCOPE("CServerInfo::LoadAuthPolicyGPO");
  out = StoredValue{};
  // New form: one hexadecimal rule per string of a multi-string.
  vl::RegKey app;
  if (root.OpenSubKey(kVLLogonApplicationPrefix, vl::KEY_READ, app) == ERROR_SUCCESS) {
    DWORD type = 0;
    std::vector<uint8_t> data;
    if (app.QueryValue(name, &type, &data) == ERROR_SUCCESS && type == vl::REG_MULTI_SZ && data.size() % 2 == 0 &&
        data.size() >= 4) {
      std::u16string chars(data.size() / 2, u'\0');
      std::memcpy(chars.data(), data.data(), data.size());
      if (chars[chars.size() - 1] == 0 && chars[chars.size() - 2] == 0) {
        size_t pos = 0;
        while (pos < chars.size() && chars[pos] != 0) {
          size_t end = chars.find(u'\0', pos);
          uint64_t rule = HexToU64(std::u16string_view(chars).substr(pos, end - pos));
          _vlScope.Trace(0, "0x%016llX", static_cast<unsigned long long>(rule));
          out.type = VL_VALUE_ARRAY;
          out.arr.push_back(StoredValue::Qword(rule));
          pos = end + 1;
        }
        return S_OK;
      }
    }
  }
  // Old form: the DWORD values of AuthenticationPolicies\<name>, ORed.
  vl::RegKey old;
  if (root.OpenSubKey(JoinKey(kAuthPoliciesSubkey, name), vl::KEY_READ, old) != ERROR_SUCCESS) return kNotFound;
  vl::RegKeyInfo info;
  if (old.QueryInfo(info) != ERROR_SUCCESS || info.values == 0) return kNotFound;
  _vlScope.Trace(0, "dwValueCount=%ld, dwMaxValNameLen=%ld, dwMaxValLen=%ld", static_cast<long>(info.values),
                 static_cast<long>(info.maxValueNameLen), static_cast<long>(info.maxValueLen));
  DWORD mask = 0;
  std::u16string vname;
  DWORD type = 0;
  std::vector<uint8_t> data;
  for (DWORD i = 0; old.EnumValue(i, vname, &type, &data) == ERROR_SUCCESS; ++i) {
    if (type == vl::REG_DWORD && data.size() == 4) {
      DWORD v = 0;
      std::memcpy(&v, data.data(), 4);
      _vlScope.TraceW(0, "%ls = %ld", vname.c_str(), static_cast<long>(v));
      mask |= v;
    } else {
      _vlScope.Trace(0, "Unexpected type: %ld", static_cast<long>(type));
    }
  }
  out = StoredValue::Dword(mask);
  return S_OK;
}

HRESULT SaveAuthPolicyGPO(vl::RegBatch& batch, vl::RegHive hive, std::u16string_view keyPath, std::u16string_view name,
                          const StoredValue& value) {
  VL_TRACE_SCOPE("CServerInfo::SaveAuthPolicyGPO");
  std::u16string appKey = JoinKey(keyPath, kVLLogonApplicationPrefix);
  if (value.type == VL_VALUE_DWORD_ALT || value.type == VL_VALUE_DWORD) {
    batch.DeleteValue(hive, appKey, name);
    batch.SetValue(hive, keyPath, name, vl::REG_DWORD, DwordBytes(static_cast<DWORD>(value.num)));
    return S_OK;
  }
  if (value.type == VL_VALUE_ARRAY) {
    batch.DeleteValue(hive, keyPath, name);
    std::vector<uint8_t> bytes;
    for (const auto& e : value.arr) {
      uint64_t rule = (e.type == VL_VALUE_QWORD_ALT || e.type == VL_VALUE_QWORD) ? e.num : 0;
      std::u16string text = vl::FormatW(u"%016llX", static_cast<unsigned long long>(rule));
      auto b = StringBytes(text);
      bytes.insert(bytes.end(), b.begin(), b.end());
    }
    if (bytes.empty()) bytes.assign(2, 0);  // an empty list ends in two NULs as well
    bytes.push_back(0);
    bytes.push_back(0);
    batch.SetValue(hive, appKey, name, vl::REG_MULTI_SZ, std::move(bytes));
    return S_OK;
  }
  return E_INVALIDARG;
}

HRESULT SavePolicies(const ValueMap& map, vl::RegBatch& batch, vl::RegHive hive, std::u16string_view keyPath) {
  VL_TRACE_SCOPE("CServerInfo::SavePolicies");
  for (const auto& [name, value] : map) {
    _vlScope.TraceW(0, "Policy: %ls", name.c_str());
    if (vl::EqualsNoCase(name, kDomainAppsSwitch)) {
      _vlScope.Trace(0, "This is a well-known authentication domain. Skipping...");
      continue;
    }
    HRESULT hr = S_OK;
    if (vlpolicy::IsAuthPolicyName(name)) {
      hr = SaveAuthPolicyGPO(batch, hive, keyPath, name, value);
    } else {
      vlpolicy::RegistryName rn = vlpolicy::SplitRegistryName(name);
      std::u16string key = rn.key.empty() ? std::u16string(keyPath) : JoinKey(keyPath, rn.key);
      if (!WritablePath(rn.key) || !WritableValueName(rn.value)) {
        hr = HRESULT_FROM_WIN32(ERROR_INVALID_PARAMETER);
      } else if (value.type == VL_VALUE_STRING) {
        batch.SetValue(hive, key, rn.value, vl::REG_SZ, StringBytes(value.str));
      } else if (value.type == VL_VALUE_DWORD) {
        batch.SetValue(hive, key, rn.value, vl::REG_DWORD, DwordBytes(static_cast<DWORD>(value.num)));
      } else if (value.type == VL_VALUE_QWORD) {
        batch.SetValue(hive, key, rn.value, vl::REG_QWORD, QwordBytes(value.num));
      } else if (value.type == VL_VALUE_ARRAY) {
        hr = E_NOTIMPL;
      } else {
        hr = DISP_E_BADVARTYPE;
      }
    }
    _vlScope.TraceResult("Policy written", hr);
  }
  return S_OK;
}

}  // namespace vlsi

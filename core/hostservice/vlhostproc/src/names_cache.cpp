#include "names_cache.h"

#include <algorithm>
#include <vector>

#include "names_parts.h"
#include "vlcommon/asn.h"
#include "vlcommon/nameresult.h"
#include "vlcommon/regkeys.h"
#include "vlcommon/trace.h"
#include "vlplatform/clock.h"
#include "vlplatform/error.h"
#include "vlplatform/paths.h"
#include "vlplatform/registry.h"
#include "vlplatform/text.h"

namespace vlhost::names {

using vl::RegKey;

namespace {

constexpr vl::REGSAM kAccess = vl::KEY_READ | vl::KEY_CREATE_SUB_KEY | vl::KEY_SET_VALUE;

HRESULT FromStatus(LSTATUS s) { return s == ERROR_SUCCESS ? S_OK : HRESULT_FROM_WIN32(s); }

std::u16string Decimal(DWORD v) { return vl::W(std::to_string(v)); }

// The cache key, created for the system account alone when missing.
LSTATUS OpenCacheKey(RegKey& k, bool create) {
  LSTATUS s = RegKey::Open(vl::HKEY_LOCAL_MACHINE, kNameCacheKey, kAccess, k);
  if (s == ERROR_SUCCESS || !create) return s;
  return RegKey::Create(vl::HKEY_LOCAL_MACHINE, kNameCacheKey, kAccess, k,
                        vl::paths::IsSystemAccount() ? vl::REG_OPTION_PROTECTED : vl::REG_OPTION_NON_VOLATILE);
}

}  // namespace

std::u16string CVLCacheNameTranslator::KeyName(std::u16string_view name) {
  static const char16_t* hex = u"0123456789ABCDEF";
  std::u16string out;
  for (size_t i = 0; i < name.size(); ++i) {
    char16_t c = name[i];
    bool escape = c == u'\\' || c == u'/' || c == u'%' || c < 0x20 || c == 0x7F || (i == 0 && c == u'.');
    if (!escape) {
      out += c;
      continue;
    }
    out += u'%';
    if (c > 0xFF) {
      out += u'u';
      out += hex[c >> 12];
      out += hex[(c >> 8) & 15];
    }
    out += hex[(c >> 4) & 15];
    out += hex[c & 15];
  }
  if (name.size() > kMaxNameChars || out.size() > 255) return {};
  return out;
}

CVLCacheNameTranslator::CVLCacheNameTranslator() {
  VL_TRACE_SCOPE("CVLCacheNameTranslator::CVLCacheNameTranslator");
  RegKey k;
  if (OpenCacheKey(k, true) == ERROR_SUCCESS) {
    DWORD v = 0;
    if (k.QueryDword(u"PositiveCacheTime", v) == ERROR_SUCCESS) m_positive = v;
    if (k.QueryDword(u"NegativeCacheTime", v) == ERROR_SUCCESS) m_negative = v;
    if (k.QueryDword(u"NetFailureCacheTime", v) == ERROR_SUCCESS) m_netFailure = v;
    if (k.QueryDword(u"MaxEntries", v) == ERROR_SUCCESS && v > 0) m_maxEntries = v;
  }
  _vlScope.Trace(0, "Positive interval %d, Negative interval %d, Failed interval %d", static_cast<int>(m_positive),
                 static_cast<int>(m_negative), static_cast<int>(m_netFailure));
}

HRESULT CVLCacheNameTranslator::TranslateName(const WCHAR* name, DWORD type, DWORD desired, WCHAR** out,
                                              HRESULT* status, bool allowExpired) const {
  VL_TRACE_SCOPE("CVLCacheNameTranslator::TranslateName");
  if (!out || !status) return E_POINTER;
  *out = nullptr;
  *status = S_OK;
  if (IsEmpty(name)) return E_INVALIDARG;
  if (type == desired) return CopyOut(name, out);
  return vl::Guard([&]() -> HRESULT {
    std::u16string keyName = KeyName(name);
    if (keyName.empty()) return VL_NAME_E_NOT_CACHED;
    RegKey k;
    if (RegKey::Open(vl::HKEY_LOCAL_MACHINE, std::u16string(kNameCacheKey) + u"\\" + Decimal(type) + u"\\" + keyName,
                     vl::KEY_READ, k) != ERROR_SUCCESS)
      return VL_NAME_E_NOT_CACHED;
    _vlScope.Trace(0, "Name found...");
    DWORD vtype = 0;
    std::vector<uint8_t> data;
    if (k.QueryValue(Decimal(desired), &vtype, &data) != ERROR_SUCCESS || data.empty() || vtype != vl::REG_BINARY)
      return VL_NAME_E_NOT_CACHED;
    _vlScope.Trace(0, "Translated Name found...");
    CVLAsnSequence seq;
    seq.Decode(data.data(), static_cast<DWORD>(data.size()));  // not a sequence: no items
    uint32_t s = 0;
    seq.ReadULong(s);
    FILETIME written{};
    if (seq.Count() >= 2) seq.ReadFileTime(written);
    HRESULT recorded = static_cast<HRESULT>(s);
    uint64_t life;
    if (recorded == VL_NAME_E_NO_DC) {
      life = m_netFailure;
    } else if (recorded == VL_NAME_E_EXPIRED) {
      life = m_positive;
      recorded = S_OK;
    } else if (recorded >= 0) {
      life = m_positive;
    } else {
      life = m_negative;
    }
    *status = recorded;
    bool current = vl::CurrentClock().FileTimeNow() < vl::FileTimeToU64(written) + life * 10000000ull;
    if (current || allowExpired) {
      std::u16string value;
      if (seq.Count() < 3) {
        _vlScope.Trace(0, "Empty name!!!");
        return E_UNEXPECTED;
      }
      seq.ReadString(value);
      if (value.empty()) {
        _vlScope.Trace(0, "Zero length name!!!");
        return E_UNEXPECTED;
      }
      return CopyOut(value, out);
    }
    if (recorded >= 0) {
      _vlScope.Trace(0, "Translation succeeded but expired...");
      return VL_NAME_E_EXPIRED;
    }
    return VL_NAME_E_NOT_CACHED;
  });
}

void CVLCacheNameTranslator::Trim(const std::u16string& typeKey) {
  RegKey k;
  if (RegKey::Open(vl::HKEY_LOCAL_MACHINE, typeKey, vl::KEY_ALL_ACCESS, k) != ERROR_SUCCESS) return;
  vl::RegKeyInfo info;
  if (k.QueryInfo(info) != ERROR_SUCCESS || info.subKeys < m_maxEntries) return;
  std::vector<std::pair<uint64_t, std::u16string>> entries;
  for (DWORD i = 0;; ++i) {
    std::u16string n;
    if (k.EnumKey(i, n) != ERROR_SUCCESS) break;
    RegKey sub;
    vl::RegKeyInfo si;
    if (k.OpenSubKey(n, vl::KEY_READ, sub) == ERROR_SUCCESS && sub.QueryInfo(si) == ERROR_SUCCESS)
      entries.emplace_back(vl::FileTimeToU64(si.lastWriteTime), n);
  }
  std::sort(entries.begin(), entries.end());
  size_t drop = std::max<size_t>(1, entries.size() / 10);
  if (entries.size() >= m_maxEntries) drop = std::max(drop, entries.size() - m_maxEntries + 1);
  vl::RegBatch batch;
  for (size_t i = 0; i < drop && i < entries.size(); ++i) batch.DeleteTree(vl::HKEY_LOCAL_MACHINE, typeKey + u"\\" + entries[i].second);
  batch.Commit();
}

HRESULT CVLCacheNameTranslator::AddTranslation(const WCHAR* key, DWORD sourceType, DWORD desired, const WCHAR* value,
                                               HRESULT status) {
  VL_TRACE_SCOPE("CVLCacheNameTranslator::AddTranslation");
  if (IsEmpty(key)) return E_INVALIDARG;
  return vl::Guard([&]() -> HRESULT {
    std::u16string keyName = KeyName(key);
    if (keyName.empty()) return HRESULT_FROM_WIN32(ERROR_FILENAME_EXCED_RANGE);
    RegKey root;
    LSTATUS s = OpenCacheKey(root, true);
    if (s != ERROR_SUCCESS) return FromStatus(s);
    std::u16string typeKey = std::u16string(kNameCacheKey) + u"\\" + Decimal(sourceType);
    RegKey k;
    s = RegKey::Open(vl::HKEY_LOCAL_MACHINE, typeKey + u"\\" + keyName, kAccess, k);
    if (s != ERROR_SUCCESS) {
      Trim(typeKey);
      s = RegKey::Create(vl::HKEY_LOCAL_MACHINE, typeKey + u"\\" + keyName, kAccess, k);
      if (s != ERROR_SUCCESS) return FromStatus(s);
    }
    CVLAsnSequence seq;
    seq.AddULong(static_cast<uint32_t>(status));
    seq.AddFileTime(vl::U64ToFileTime(vl::CurrentClock().FileTimeNow()));
    if (!IsEmpty(value)) seq.AddString(value);
    CHeapBlob enc;
    if (!seq.Encode(enc)) return NTE_BAD_DATA;
    return FromStatus(k.SetBinary(Decimal(desired), enc.Data(), enc.Size()));
  });
}

HRESULT CVLCacheNameTranslator::Cleanup() {
  VL_TRACE_SCOPE("CVLCacheNameTranslator::Cleanup");
  RegKey host;
  LSTATUS s = RegKey::Open(vl::HKEY_LOCAL_MACHINE, vlcore::kHostServiceKey, vl::KEY_ALL_ACCESS, host);
  if (s != ERROR_SUCCESS) return FromStatus(s);
  return FromStatus(host.DeleteTree(u"NameTranslator"));
}

}  // namespace vlhost::names

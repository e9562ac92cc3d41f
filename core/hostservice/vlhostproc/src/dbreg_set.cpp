#include "dbreg_set.h"

#include <cstring>

#include "names_parts.h"
#include "vlcommon/asn.h"
#include "vlcommon/nameresult.h"
#include "vlcommon/obfuscate.h"
#include "vlcommon/records.h"
#include "vlcommon/trace.h"
#include "vlplatform/error.h"
#include "vlplatform/registry.h"
#include "vlplatform/text.h"

namespace vlhost::db {

using vl::RegKey;

namespace {

constexpr size_t kIndexChars = 259;  // longest name or data of a name index value
constexpr DWORD kMaxKeyChars = 260;

bool TagIs(const CVLAsnSequence& seq, DWORD i, std::initializer_list<uint8_t> tags) {
  const CRYPTOAPI_BLOB* b = seq.Item(i);
  if (!b || !b->cbData) return false;
  for (uint8_t t : tags)
    if (b->pbData[0] == t) return true;
  return false;
}

// Checks the item kinds of a sequence: S string, T time, U/I integer, O octets.
bool Shape(const CVLAsnSequence& seq, const char* kinds) {
  if (seq.Count() != std::strlen(kinds)) return false;
  for (DWORD i = 0; kinds[i]; ++i) {
    switch (kinds[i]) {
      case 'S': if (!TagIs(seq, i, {0x1E})) return false; break;
      case 'T': if (!TagIs(seq, i, {0x17, 0x18})) return false; break;
      case 'U':
      case 'I': if (!TagIs(seq, i, {0x02})) return false; break;
      case 'O': if (!TagIs(seq, i, {0x04})) return false; break;
      default: return false;
    }
  }
  return true;
}

bool ReadU64(const CRYPTOAPI_BLOB* item, uint64_t& v) {
  vl::der::Tlv t;
  if (!item || !vl::der::ParseSingle(item->pbData, item->cbData, t) || t.ident != 0x02 || t.length == 0) return false;
  size_t n = t.length;
  const uint8_t* p = t.content;
  if (n == 9 && p[0] == 0) ++p, --n;
  if (n > 8) return false;
  v = 0;
  for (size_t i = 0; i < n; ++i) v = v << 8 | p[i];
  return true;
}

bool DecodePolicies(const CRYPTOAPI_BLOB& blob, std::vector<VLUserPolicy>& out) {
  out.clear();
  CVLAsnSequence seq;
  if (!seq.Decode(&blob) || !TagIs(seq, 0, {0x02})) return false;
  uint32_t count = 0;
  seq.ReadULong(count);
  if (count != seq.Count() - 1) return false;
  for (uint32_t i = 0; i < count; ++i) {
    CHeapBlob enc;
    if (!TagIs(seq, i + 1, {0x04})) return false;
    seq.ReadBlob(enc);
    CVLAsnSequence p;
    if (!p.Decode(enc.Data(), enc.Size()) || p.Count() < 4 || !TagIs(p, 0, {0x02}) || !TagIs(p, 1, {0x04}) ||
        !TagIs(p, 2, {0x02}))
      return false;
    VLUserPolicy pol;
    uint32_t n = 0;
    p.ReadInt(pol.value).ReadGUID(pol.id).ReadULong(n);
    if (n != p.Count() - 4) return false;
    for (uint32_t k = 0; k < n; ++k) {
      uint64_t v = 0;
      if (!ReadU64(p.Next(), v)) return false;
      pol.values.push_back(v);
    }
    if (!TagIs(p, p.Cursor(), {0x04})) return false;
    CHeapBlob data;
    p.ReadBlob(data);
    pol.data.assign(data.Data(), data.Data() + data.Size());
    out.push_back(std::move(pol));
  }
  return true;
}

HRESULT FromStatus(LSTATUS s) { return s == ERROR_SUCCESS ? S_OK : HRESULT_FROM_WIN32(s); }

// Folds a lookup's failure: not in the database, or anything else.
HRESULT FoldLookup(HRESULT hr) {
  if (SUCCEEDED(hr) || hr == VL_NAME_E_NO_MAPPING) return hr;
  if (hr == HRESULT_FROM_WIN32(ERROR_NONE_MAPPED) || hr == HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND))
    return VL_NAME_E_NO_MAPPING;
  return VL_NAME_E_NO_DC;
}

}  // namespace

// ---- CVLUserInfo --------------------------------------------------------------------

bool CVLUserInfo::DecodeCurrent(const CRYPTOAPI_BLOB& encoded) {
  CVLAsnSequence seq;
  if (!seq.Decode(&encoded) || !Shape(seq, "SSSSTTTUIO")) return false;
  seq.ReadString(first).ReadString(userName).ReadString(third).ReadString(fourth);
  seq.ReadFileTime(times[0]).ReadFileTime(times[1]).ReadFileTime(times[2]).ReadULong(value1).ReadInt(value2);
  CHeapBlob pol;
  seq.ReadBlob(pol);
  return pol.Size() == 0 ? (policies.clear(), true) : DecodePolicies(pol, policies);
}

bool CVLUserInfo::DecodeOld(const CRYPTOAPI_BLOB& encoded) {
  CVLAsnSequence seq;
  if (!seq.Decode(&encoded) || !Shape(seq, "SSSTTTUUS")) return false;
  uint32_t dropped = 0;
  seq.ReadString(first).ReadString(userName).ReadString(third);
  seq.ReadFileTime(times[0]).ReadFileTime(times[1]).ReadFileTime(times[2]).ReadULong(value1).ReadULong(dropped);
  seq.ReadString(fourth);
  value2 = 0;
  policies.clear();
  return true;
}

HRESULT CVLUserInfo::Decode(const CRYPTOAPI_BLOB& encoded) {
  VL_TRACE_SCOPE("CVLUserInfo::Decode");
  bool ok = false;
  if (SUCCEEDED(vl::Guard([&] { ok = DecodeCurrent(encoded); })) && ok) return S_OK;
  _vlScope.Trace(0, "Looks like old 5.x data");
  ok = false;
  if (SUCCEEDED(vl::Guard([&] { ok = DecodeOld(encoded); })) && ok) return S_OK;
  *this = CVLUserInfo();
  return NTE_BAD_DATA;
}

void CVLUserInfo::EncodePolicies(const std::vector<VLUserPolicy>& policies, CHeapBlob& out) {
  CVLAsnSequence seq;
  seq.AddULong(static_cast<uint32_t>(policies.size()));
  for (const auto& p : policies) {
    CVLAsnSequence s;
    s.AddInt(p.value).AddGuid(p.id).AddULong(static_cast<uint32_t>(p.values.size()));
    for (uint64_t v : p.values) {
      uint8_t b[11] = {0x02, 9, 0};
      for (int i = 0; i < 8; ++i) b[3 + i] = static_cast<uint8_t>(v >> (56 - 8 * i));
      s.AddEncoded(CRYPTOAPI_BLOB{11, b});
    }
    s.AddBlob(static_cast<DWORD>(p.data.size()), p.data.data());
    CHeapBlob e;
    s.Encode(e);
    seq.AddBlob(e);
  }
  seq.Encode(out);
}

void CVLUserInfo::Encode(CHeapBlob& out) const {
  CVLAsnSequence seq;
  CHeapBlob pol;
  EncodePolicies(policies, pol);
  seq.AddString(first).AddString(userName).AddString(third).AddString(fourth);
  seq.AddFileTime(times[0]).AddFileTime(times[1]).AddFileTime(times[2]).AddULong(value1).AddInt(value2).AddBlob(pol);
  seq.Encode(out);
}

void CVLUserInfo::EncodeOld(CHeapBlob& out) const {
  CVLAsnSequence seq;
  seq.AddString(first).AddString(userName).AddString(third);
  seq.AddFileTime(times[0]).AddFileTime(times[1]).AddFileTime(times[2]).AddULong(value1).AddULong(0);
  seq.AddString(fourth);
  seq.Encode(out);
}

// ---- CVLDBRegSet --------------------------------------------------------------------

CVLDBRegSet::CVLDBRegSet(const WCHAR* table, const WCHAR* base, bool create, bool readOnly) {
  vl::ThrowIfFailed(Open(table, base, create, readOnly));
}

HRESULT CVLDBRegSet::Open(const WCHAR* table, const WCHAR* base, bool create, bool readOnly) {
  VL_TRACE_SCOPE("CVLDBRegSet::Open");
  m_readOnly = readOnly;
  m_basePath = names::IsEmpty(base) ? std::u16string(kDBKey) : std::u16string(base);
  m_tablePath = m_basePath + u"\\" + (table ? std::u16string(table) : std::u16string());
  RegKey k;
  LSTATUS s = RegKey::Open(vl::HKEY_LOCAL_MACHINE, m_tablePath, vl::KEY_READ, k);
  if (s != ERROR_SUCCESS) {
    if (!create || readOnly) return FromStatus(s);
    // The table holds records enciphered for the host: the system account alone.
    s = RegKey::Create(vl::HKEY_LOCAL_MACHINE, m_tablePath, vl::KEY_ALL_ACCESS, k, vl::REG_OPTION_PROTECTED);
    if (s != ERROR_SUCCESS) return FromStatus(s);
  }
  k.Close();
  if (readOnly) return S_OK;
  RegKey db;
  s = RegKey::Open(vl::HKEY_LOCAL_MACHINE, kDBKey, vl::KEY_ALL_ACCESS, db);
  if (s != ERROR_SUCCESS) return FromStatus(s);
  std::u16string version;
  if (db.QueryString(u"Version", version) != ERROR_SUCCESS || version != kDBVersion) {
    _vlScope.TraceW(0, "writing new version number: <%ls>", kDBVersion);
    s = db.SetString(u"Version", kDBVersion);
    if (s != ERROR_SUCCESS) return FromStatus(s);
  }
  return S_OK;
}

HRESULT CVLDBRegSet::EnumKeys(std::vector<std::u16string>& out) const {
  VL_TRACE_SCOPE("CVLDBRegSet::EnumKeys");
  RegKey k;
  LSTATUS s = RegKey::Open(vl::HKEY_LOCAL_MACHINE, m_tablePath, vl::KEY_READ, k);
  if (s != ERROR_SUCCESS) return FromStatus(s);
  for (DWORD i = 0;; ++i) {
    std::u16string name;
    s = k.EnumKey(i, name);
    if (s == ERROR_NO_MORE_ITEMS) break;
    if (s != ERROR_SUCCESS) return FromStatus(s);
    if (name.size() < kMaxKeyChars) out.push_back(std::move(name));
  }
  return S_OK;
}

std::unique_ptr<CVLDBRegSet> CVLDBRegSet::OpenRecord(const WCHAR* record, bool create) const {
  return std::make_unique<CVLDBRegSet>(record, m_tablePath.c_str(), create, m_readOnly);
}

HRESULT CVLDBRegSet::ReadField(const WCHAR* field, CHeapBlob& out) const {
  return ReadAnyField(m_tablePath, field, out);
}

HRESULT CVLDBRegSet::ReadAnyField(const std::u16string& keyPath, const WCHAR* valueName, CHeapBlob& out) {
  VL_TRACE_SCOPE("CVLDBRegSet::ReadAnyField");
  RegKey k;
  LSTATUS s = RegKey::Open(vl::HKEY_LOCAL_MACHINE, keyPath, vl::KEY_READ, k);
  if (s == ERROR_FILE_NOT_FOUND) {
    _vlScope.Trace(0, "key not found");
    return S_FALSE;
  }
  if (s != ERROR_SUCCESS) return FromStatus(s);
  DWORD type = 0;
  std::vector<uint8_t> data;
  s = k.QueryValue(names::IsEmpty(valueName) ? u"" : valueName, &type, &data);
  if (s == ERROR_FILE_NOT_FOUND) {
    _vlScope.Trace(0, "field not found");
    return S_FALSE;
  }
  if (s != ERROR_SUCCESS) return FromStatus(s);
  if (type != vl::REG_BINARY) return HRESULT_FROM_WIN32(ERROR_INVALID_DATA);
  out.Set(static_cast<DWORD>(data.size()), data.data());
  _vlScope.Trace(0, "field read ok");
  return S_OK;
}

// ---- user records -------------------------------------------------------------------

HRESULT ReadUserRecord(const std::u16string& sid, CVLUserInfo& out) {
  VL_TRACE_SCOPE("ReadUserRecord");
  return vl::Guard([&]() -> HRESULT {
    CHeapBlob env;
    HRESULT hr = CVLDBRegSet::ReadAnyField(std::u16string(kDBKey) + u"\\" + kUsersTable + u"\\" + sid, nullptr, env);
    if (hr != S_OK) return FAILED(hr) ? hr : HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
    auto crypto = DBHostCrypto();
    hr = crypto->Verify(env);
    if (FAILED(hr)) return hr;
    if (hr != S_OK) return NTE_BAD_SIGNATURE;
    // The to-be-signed part: its first item holds the stored record.
    vl::der::Tlv outer, tbs;
    if (!vl::der::ParseSingle(env.Data(), env.Size(), outer) || !vl::der::ParseTlv(outer.content, outer.length, tbs))
      return NTE_BAD_DATA;
    CVLAsnSequence inner;
    if (!inner.Decode(tbs.content - tbs.headerLength, static_cast<DWORD>(tbs.Total()))) return NTE_BAD_DATA;
    CHeapBlob stored;
    inner.ReadBlob(stored);
    CPersistentBlob rec;
    hr = rec.Decode(&stored);
    if (FAILED(hr)) return hr;
    // The signature must cover the record's SID: a record copied under another SID is refused.
    if (rec.dwOwnerNameType != VL_USER_NAME_SID || !rec.pwszOwner || !vl::EqualsNoCase(rec.pwszOwner, sid)) {
      _vlScope.Trace(0, "Record is not bound to its SID");
      return NTE_BAD_SIGNATURE;
    }
    CHeapBlob seqBytes;
    if (rec.dwVersion == kUserRecordOldVersion) {
      seqBytes.Set(rec.Data.cbData, rec.Data.pbData);
    } else {
      DWORD version = 0;
      if (!vl::ReadObfuscationContainer(rec.Data.pbData, rec.Data.cbData, version, seqBytes) || version != 2)
        return NTE_BAD_DATA;
    }
    CVLAsnSequence parts;
    if (!parts.Decode(seqBytes.Data(), seqBytes.Size()) || parts.Count() != 2 || !TagIs(parts, 0, {0x04}) ||
        !TagIs(parts, 1, {0x04}))
      return NTE_BAD_DATA;
    CHeapBlob wrapped, cipher, plain;
    parts.ReadBlob(wrapped).ReadBlob(cipher);
    hr = crypto->Decrypt(wrapped, cipher, plain);
    if (FAILED(hr)) return hr;
    hr = out.Decode(plain);
    plain.Free(true);
    return hr;
  });
}

HRESULT VLName2Sid(const WCHAR* name, WCHAR** sid) {
  VL_TRACE_SCOPE("VLName2Sid");
  if (!sid) return E_POINTER;
  *sid = nullptr;
  if (names::IsEmpty(name)) return E_INVALIDARG;
  _vlScope.TraceW(0, "Getting SID for user %ls", name);
  HRESULT hr = vl::Guard([&]() -> HRESULT {
    CVLDBRegSet users(kUsersTable, nullptr, false, true);
    std::vector<std::u16string> records;
    VLCHECK(users.EnumKeys(records));
    for (const auto& r : records) {
      CVLUserInfo info;
      if (FAILED(ReadUserRecord(r, info))) continue;
      if (vl::EqualsNoCase(info.userName, name)) {
        _vlScope.TraceW(0, "Found %ls", r.c_str());
        return names::CopyOut(r, sid);
      }
    }
    return VL_NAME_E_NO_MAPPING;
  });
  return FoldLookup(hr);
}

HRESULT VLSid2Name(const WCHAR* sid, WCHAR** name) {
  VL_TRACE_SCOPE("VLSid2Name");
  if (!name) return E_POINTER;
  *name = nullptr;
  if (names::IsEmpty(sid)) return E_INVALIDARG;
  _vlScope.TraceW(0, "Getting name for user %ls", sid);
  HRESULT hr = vl::Guard([&]() -> HRESULT {
    CVLDBRegSet users(kUsersTable, nullptr, false, true);
    std::vector<std::u16string> records;
    VLCHECK(users.EnumKeys(records));
    for (const auto& r : records) {
      if (!vl::EqualsNoCase(r, sid)) continue;
      CVLUserInfo info;
      if (FAILED(ReadUserRecord(r, info))) continue;
      HRESULT c = names::CopyOut(info.userName, name);
      if (c == S_OK) return c;
    }
    return VL_NAME_E_NO_MAPPING;
  });
  return FoldLookup(hr);
}

namespace {
HRESULT IndexLookup(const WCHAR* key, bool byName, WCHAR** out) {
  VL_TRACE_SCOPE("NameIndexLookup");
  if (!out) return E_POINTER;
  *out = nullptr;
  if (names::IsEmpty(key)) return E_INVALIDARG;
  RegKey k;
  LSTATUS s = RegKey::Open(vl::HKEY_LOCAL_MACHINE, kNameIndexKey, vl::KEY_READ, k);
  if (s != ERROR_SUCCESS) return FromStatus(s);
  for (DWORD i = 0;; ++i) {
    std::u16string vname;
    DWORD type = 0;
    std::vector<uint8_t> data;
    s = k.EnumValue(i, vname, &type, &data);
    if (s == ERROR_NO_MORE_ITEMS) break;
    if (s != ERROR_SUCCESS) return FromStatus(s);
    if (type != vl::REG_SZ && type != vl::REG_EXPAND_SZ) continue;
    std::u16string text(data.size() / 2, u'\0');
    std::memcpy(text.data(), data.data(), text.size() * 2);
    text.resize(vl::WcsLen(text.c_str()));
    if (vname.size() > kIndexChars || text.size() > kIndexChars) continue;  // does not fit the buffers
    const std::u16string& match = byName ? vname : text;
    if (vl::EqualsNoCase(match, key)) return names::CopyOut(byName ? text : vname, out);
  }
  return HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
}
}  // namespace

HRESULT NameIndexNameToSid(const WCHAR* name, WCHAR** sid) { return IndexLookup(name, true, sid); }
HRESULT NameIndexSidToName(const WCHAR* sid, WCHAR** name) { return IndexLookup(sid, false, name); }

}  // namespace vlhost::db

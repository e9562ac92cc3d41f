#include "vlcommon/behaviorjs.h"

#include <json/reader.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstring>

#include "vlcommon/asn.h"
#include "vlcommon/obfuscate.h"
#include "vlcommon/trace.h"
#include "vlplatform/alloc.h"
#include "vlplatform/clock.h"
#include "vlplatform/com.h"
#include "vlplatform/error.h"
#include "vlplatform/text.h"

#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

// ---- base64url --------------------------------------------------------------------------

namespace {

int B64Value(char32_t c) {
  if (c >= 'A' && c <= 'Z') return static_cast<int>(c - 'A');
  if (c >= 'a' && c <= 'z') return static_cast<int>(c - 'a') + 26;
  if (c >= '0' && c <= '9') return static_cast<int>(c - '0') + 52;
  if (c == '-' || c == '+') return 62;
  if (c == '_' || c == '/') return 63;
  return -1;
}

template <class S>
void DecodeLenient(const S& text, CHeapBlob& out) {
  out.Free();
  std::string bytes;
  bytes.reserve(text.size() * 3 / 4 + 1);
  uint32_t acc = 0;
  int bits = 0;
  for (auto ch : text) {
    if (ch == 0) break;
    int v = B64Value(static_cast<char32_t>(static_cast<std::make_unsigned_t<decltype(ch)>>(ch)));
    if (v < 0) continue;
    acc = (acc << 6 | static_cast<uint32_t>(v)) & 0xFFFFFF;
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      bytes += static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  out.Set(static_cast<DWORD>(bytes.size()), bytes.data());
  vl::SecureWipe(bytes.data(), bytes.size());
}

std::string B64(const std::string& s) {
  return VlBase64UrlEncode(reinterpret_cast<const BYTE*>(s.data()), s.size());
}

std::string Utf8(std::u16string_view s) {
  std::string out;
  HRESULT hr = WideToUtf8(std::u16string(s).c_str(), out);
  if (FAILED(hr)) vl::ThrowHr(hr);
  return out;
}

std::u16string Wide(const std::string& s) {
  std::u16string out;
  HRESULT hr = Utf8ToWide(s.c_str(), out);
  if (FAILED(hr)) vl::ThrowHr(hr);
  return out;
}

std::string TextOf(const Json::Value& v) {
  std::string s;
  vl::ThrowIfFailed(VlJsonText(v, s));
  return s;
}

// The record text (base64url of the compact JSON) of a record.
std::u16string RecordText(CVLJsonObject& record) {
  std::string text;
  record.ToUtf8(text);
  return vl::W(B64(text));
}

}  // namespace

void VlBase64UrlDecodeLenient(std::u16string_view text, CHeapBlob& out) { DecodeLenient(text, out); }
void VlBase64UrlDecodeLenient(std::string_view text, CHeapBlob& out) { DecodeLenient(text, out); }

std::string VlBase64UrlDecodeText(std::string_view text) {
  CHeapBlob b;
  DecodeLenient(text, b);
  if (!b.pbData) return {};
  const char* p = reinterpret_cast<const char*>(b.pbData);
  std::string s(p, strnlen(p, b.cbData));
  b.Free(true);
  return s;
}

void VlRecordBlobFromText(std::u16string_view text, CComBlob& out) {
  out.Free();
  const size_t cb = (text.size() + 1) * sizeof(char16_t);
  auto* p = static_cast<BYTE*>(CoTaskMemAlloc(cb));
  if (!p) vl::ThrowHr(E_OUTOFMEMORY);
  for (size_t i = 0; i < text.size(); ++i) {
    p[2 * i] = static_cast<BYTE>(text[i] & 0xFF);
    p[2 * i + 1] = static_cast<BYTE>(text[i] >> 8);
  }
  p[cb - 2] = p[cb - 1] = 0;
  out.Attach(static_cast<DWORD>(cb), p);
}

std::u16string VlRecordTextFromBlob(const CRYPTOAPI_BLOB& blob) {
  std::u16string s;
  if (!blob.pbData) return s;
  for (DWORD i = 0; i + 1 < blob.cbData; i += 2) {
    char16_t c = static_cast<char16_t>(blob.pbData[i] | blob.pbData[i + 1] << 8);
    if (!c) break;
    s += c;
  }
  return s;
}

// ---- CVLJsonCredentialEx ------------------------------------------------------------------

CVLJsonCredentialEx::CVLJsonCredentialEx(const GUID& id, const WCHAR* text) : CVLJsonCredential(id, nullptr) {
  m_data = Json::Value(B64(Utf8(text ? text : u"")));
}

CVLJsonCredentialEx::CVLJsonCredentialEx(const GUID& id, const BYTE* data, DWORD cb) : CVLJsonCredential(id, nullptr) {
  m_data = Json::Value(VlBase64UrlEncode(data, data ? cb : 0));
}

CVLJsonCredentialEx::CVLJsonCredentialEx(std::u16string_view text, bool base64) {
  if (base64) {
    CHeapBlob b;
    VlBase64UrlDecodeLenient(text, b);
    std::string json = b.pbData ? std::string(reinterpret_cast<char*>(b.pbData), b.cbData) : std::string();
    Parse(json.c_str());
  } else {
    Parse(Utf8(text).c_str());
  }
}

GUID CVLJsonCredentialEx::ReadGuid() const {
  if (!m_id.isString()) vl::ThrowHr(NTE_BAD_TYPE);
  std::u16string text = Wide(TextOf(m_id));
  if (text.empty()) return GUID_NULL;
  if (text.find(u'{') == std::u16string::npos) text = u"{" + text + u"}";
  GUID g{};
  if (FAILED(CLSIDFromString(text.c_str(), &g))) return GUID_NULL;
  return g;
}

std::u16string CVLJsonCredentialEx::ReadData() const { return Wide(TextOf(m_data)); }

void CVLJsonCredentialEx::ReadBytes(CHeapBlob& out) const {
  std::string text = TextOf(m_data);
  VlBase64UrlDecodeLenient(std::string_view(text), out);
}

std::u16string CVLJsonCredentialEx::ReadText() const { return Wide(VlBase64UrlDecodeText(TextOf(m_data))); }

void CVLJsonCredentialEx::ToRecordBlob(CComBlob& out) { VlRecordBlobFromText(ToRecordText(), out); }

std::u16string CVLJsonCredentialEx::ToRecordText() { return RecordText(*this); }

// ---- CBCExtraCredential -----------------------------------------------------------------

CBCExtraCredential::CBCExtraCredential(std::u16string_view base64) {
  CHeapBlob b;
  VlBase64UrlDecodeLenient(base64, b);
  std::string json = b.pbData ? std::string(reinterpret_cast<char*>(b.pbData), b.cbData) : std::string();
  b.Free(true);
  Parse(json.c_str());
}

void CBCExtraCredential::Exchange(bool toJson) {
  Member(toJson, "StrongToken", m_StrongToken);
  Member(toJson, "BCToken", m_BCToken);
  if (!toJson || !m_BCRecord.isNull()) Member(toJson, "BCRecord", m_BCRecord);
  if (!toJson && !m_BCRecord.isNull() && !m_BCRecord.isString()) vl::ThrowHr(NTE_BAD_TYPE);
}

// ---- BSDataRecord -----------------------------------------------------------------------

namespace {
void Defaults(BSDataRecord& r) {
  r.m_Version = Json::Value(1);
  r.m_Score = Json::Value(0);
  r.m_Options = Json::Value(0);
  r.m_timeStamp = Json::Value(Json::UInt64(0));
  r.m_Data = Json::Value(Json::nullValue);
}
}  // namespace

BSDataRecord::BSDataRecord() { Defaults(*this); }

BSDataRecord::BSDataRecord(const CRYPTOAPI_BLOB& recordBlob) {
  Defaults(*this);
  if (!recordBlob.pbData || !recordBlob.cbData) return;
  try {
    std::u16string text = VlRecordTextFromBlob(recordBlob);
    CHeapBlob b;
    VlBase64UrlDecodeLenient(std::u16string_view(text), b);
    std::string json = b.pbData ? std::string(reinterpret_cast<char*>(b.pbData), b.cbData) : std::string();
    if (json.empty()) return;
    Parse(json.c_str());
    // The getters must read what was parsed; a member of another type is no record.
    GetScore();
    GetOptions();
    GetTimeStamp();
    if (!m_Data.isNull() && !m_Data.isString()) vl::ThrowHr(NTE_BAD_TYPE);
  } catch (...) {
    Json::Value::operator=(Json::Value());
    Defaults(*this);
  }
}

void BSDataRecord::Exchange(bool toJson) {
  Member(toJson, "Version", m_Version);
  Member(toJson, "Score", m_Score);
  Member(toJson, "Options", m_Options);
  Member(toJson, "timeStamp", m_timeStamp);
  Member(toJson, "Data", m_Data);
  if (!toJson) {
    if (m_Version.isNull()) m_Version = Json::Value(1);
    if (m_Score.isNull()) m_Score = Json::Value(0);
    if (m_Options.isNull()) m_Options = Json::Value(0);
    if (m_timeStamp.isNull()) m_timeStamp = Json::Value(Json::UInt64(0));
  }
}

void BSDataRecord::Set(int32_t score, std::u16string_view userRecord, int32_t sessions) {
  FILETIME now{};
  GetSystemTimeAsFileTime(&now);
  m_timeStamp = Json::Value(Json::UInt64(vl::FileTimeToU64(now)));
  m_Options = Json::Value(sessions);
  if (score <= 100) m_Score = Json::Value(score);
  if (userRecord.empty()) {
    m_Data = Json::Value(Json::nullValue);
    return;
  }
  std::string bytes;
  bytes.reserve((userRecord.size() + 1) * 2);
  for (char16_t c : userRecord) {
    bytes += static_cast<char>(c & 0xFF);
    bytes += static_cast<char>(c >> 8);
  }
  bytes += '\0';
  bytes += '\0';
  m_Data = Json::Value(B64(bytes));
}

void BSDataRecord::GetUserRecord(std::u16string& userRecord) const {
  if (m_Data.isNull()) return;
  CHeapBlob b;
  std::string text = TextOf(m_Data);
  VlBase64UrlDecodeLenient(std::string_view(text), b);
  userRecord.clear();
  for (DWORD i = 0; b.pbData && i + 1 < b.cbData; i += 2) {
    char16_t c = static_cast<char16_t>(b.pbData[i] | b.pbData[i + 1] << 8);
    if (!c) break;
    userRecord += c;
  }
}

int32_t BSDataRecord::GetScore() const { return VlJsonInt32(m_Score); }
int32_t BSDataRecord::GetOptions() const { return VlJsonInt32(m_Options); }
uint64_t BSDataRecord::GetTimeStamp() const {
  if (m_timeStamp.isNull()) return 0;
  if (!m_timeStamp.isUInt64()) vl::ThrowHr(NTE_BAD_TYPE);
  return m_timeStamp.asUInt64();
}

std::u16string BSDataRecord::ToRecordText() { return RecordText(*this); }
void BSDataRecord::ToRecordBlob(CComBlob& out) { VlRecordBlobFromText(ToRecordText(), out); }

// ---- CVLJsonBCFIR -----------------------------------------------------------------------

CVLJsonBCFIR::CVLJsonBCFIR(const BYTE* data, DWORD cb) {
  m_Version = Json::Value(1);
  m_Options = Json::Value(0);
  m_Data = Json::Value(VlBase64UrlEncode(data, data ? cb : 0));
}

void CVLJsonBCFIR::Exchange(bool toJson) {
  Member(toJson, "Version", m_Version);
  Member(toJson, "Options", m_Options);
  Member(toJson, "Data", m_Data);
}

int32_t CVLJsonBCFIR::GetVersion() const { return VlJsonInt32(m_Version); }

void CVLJsonBCFIR::GetData(CHeapBlob& out) const {
  std::string text = TextOf(m_Data);
  VlBase64UrlDecodeLenient(std::string_view(text), out);
}

void VlParseCaptureArray(const std::string& utf8, std::vector<Json::Value>& samples) {
  samples.clear();
  Json::Value root;
  bool ok = false;
  try {
    Json::Reader reader(Json::Features::all());
    ok = reader.parse(utf8.data(), utf8.data() + utf8.size(), root, false);
  } catch (const std::bad_alloc&) {
    vl::ThrowHr(E_OUTOFMEMORY);
  } catch (const std::exception&) {
    ok = false;
  }
  if (!ok || !root.isArray()) vl::ThrowHr(NTE_BAD_DATA);
  for (const Json::Value& v : root) samples.push_back(v);
}

// ---- the "Behavior" item and the hash ---------------------------------------------------

void VlEncodeBehaviorItem(const CRYPTOAPI_BLOB& recordBlob, const CRYPTOAPI_BLOB& hash, CHeapBlob& out) {
  CVLAsnSequence seq;
  seq.AddBlob(recordBlob).AddBlob(hash);
  if (!seq.Encode(out)) vl::ThrowHr(vl::kCryptBadEncode);
}

HRESULT VlDecodeBehaviorItem(const CRYPTOAPI_BLOB& item, CComBlob& recordBlob, CComBlob& hash) noexcept {
  return vl::Guard([&]() -> HRESULT {
    recordBlob.Free();
    hash.Free();
    CVLAsnSequence seq;
    if (!item.pbData || !seq.Decode(&item) || seq.Count() < 2) return NTE_BAD_DATA;
    const BYTE* p = nullptr;
    DWORD cb = 0;
    if (!seq.NextOctets(p, cb)) return NTE_BAD_DATA;
    recordBlob.Set(cb, p);
    if (!seq.NextOctets(p, cb)) {
      recordBlob.Free();
      return NTE_BAD_DATA;
    }
    hash.Set(cb, p);
    return S_OK;
  });
}

HRESULT VlBehaviorCredentialHash(const BYTE* credential, DWORD cb, CComBlob& out) noexcept {
  return vl::Guard([&]() -> HRESULT {
    std::vector<uint8_t> key = vl::MachineRandomValue(true, kBehaviorCredentialKeyValue, kBehaviorHashSize);
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned len = 0;
    static const unsigned char kNone = 0;
    const unsigned char* r = HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
                                  credential && cb ? credential : &kNone, credential ? cb : 0, mac, &len);
    vl::SecureWipe(key.data(), key.size());
    if (!r || len != kBehaviorHashSize) return NTE_FAIL;
    out.Set(len, mac);
    vl::SecureWipe(mac, sizeof mac);
    return S_OK;
  });
}

// ---- record map blobs -------------------------------------------------------------------

HRESULT _blob_from_Map(const WCHAR* prefix, const smDataMap& map, CHeapBlob& out) noexcept {
  VL_TRACE_SCOPE("_blob_from_Map");
  HRESULT hr = vl::Guard([&] {
    CVLAsnSequence seq;
    seq.AddString(prefix ? prefix : u"").AddInt(static_cast<int32_t>(map.size()));
    for (const auto& [name, data] : map) seq.AddString(std::u16string_view(name)).AddBlob(data);
    CHeapBlob enc;
    if (!seq.Encode(enc)) vl::ThrowHr(E_FAIL);
    out.Swap(enc);
  });
  if (FAILED(hr)) {
    _vlScope.Trace(0, "catch(...)");
    return E_FAIL;
  }
  return S_OK;
}

HRESULT _map_from_Blob(const WCHAR* prefix, const CRYPTOAPI_BLOB& blob, smDataMap& out) noexcept {
  VL_TRACE_SCOPE("_map_from_Blob");
  out.clear();
  if (!blob.pbData || !blob.cbData) return S_OK;
  HRESULT hr = vl::Guard([&]() -> HRESULT {
    CVLAsnSequence seq;
    if (!seq.Decode(&blob)) return E_FAIL;
    const CRYPTOAPI_BLOB* first = seq.Item(0);
    if (!first || first->cbData < 1 || first->pbData[0] != vl::der::kBmpString) return E_FAIL;
    std::u16string stored;
    seq.ReadString(stored);
    if (prefix && stored != prefix) return HRESULT_FROM_WIN32(ERROR_INVALID_DATA);
    int32_t n = -1;
    seq.ReadInt(n);
    if (n < 0 || static_cast<DWORD>(n) * 2 > seq.Count() - seq.Cursor()) return E_FAIL;
    smDataMap map;
    map.reserve(static_cast<size_t>(n));
    for (int32_t i = 0; i < n; ++i) {
      std::u16string name;
      const DWORD at = seq.Cursor();
      seq.ReadString(name);
      const CRYPTOAPI_BLOB* item = seq.Item(at);
      // The name must be a BMPString and the data an OCTET STRING.
      if (!item || item->cbData < 1 || item->pbData[0] != vl::der::kBmpString) return E_FAIL;
      const BYTE* p = nullptr;
      DWORD cb = 0;
      if (!seq.NextOctets(p, cb)) return E_FAIL;
      map.emplace_back(std::move(name), CComBlob(cb, p));
    }
    out.swap(map);
    return S_OK;
  });
  if (hr == HRESULT_FROM_WIN32(ERROR_INVALID_DATA)) return hr;
  if (FAILED(hr)) {
    _vlScope.Trace(0, "catch(...)");
    out.clear();
    return E_FAIL;
  }
  return S_OK;
}

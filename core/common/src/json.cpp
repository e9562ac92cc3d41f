/*
 * Maps JSON records onto typed members and back using the jsoncpp reader and writer. CVLJsonObject
 * is itself a Json::Value: Parse reads text into it and then calls the record's Exchange(false) to
 * copy each member out. ToUtf8 clears it, calls Exchange(true) to write the members in and
 * serialises the result, while Member handles both directions for one key and recurses into nested
 * records. Sample headers, bio samples and credentials define Exchange as an ordered list of keys,
 * with accessors that convert members to fixed-width fields, text or a GUID. Helpers convert
 * between UTF-8 and UTF-16 and between bytes and unpadded base64url.
 */
#include "vlcommon/json.h"

#include <json/reader.h>
#include <json/writer.h>

#include <cstring>
#include <new>

#include "vlcommon/trace.h"
#include "vlplatform/com.h"
#include "vlplatform/error.h"
#include "vlplatform/guid.h"
#include "vlplatform/text.h"

// Json::Reader and Json::FastWriter are the reader and writer the records are defined with.
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

// ---- strings ---------------------------------------------------------------------------

HRESULT WideToUtf8(const WCHAR* in, std::string& out) noexcept {
  out.clear();
  // Null and empty input both give an empty result with S_FALSE rather than S_OK.
  if (!in || !*in) return S_FALSE;
  try {
    out = vl::Utf16ToUtf8(std::u16string_view(in));
    return S_OK;
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  } catch (...) {
    return E_UNEXPECTED;
  }
}

HRESULT Utf8ToWide(const char* in, std::u16string& out) noexcept {
  out.clear();
  if (!in || !*in) return S_FALSE;
  try {
    out = vl::Utf8ToUtf16(std::string_view(in));
    return S_OK;
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  } catch (...) {
    return E_UNEXPECTED;
  }
}

namespace {
constexpr char kB64Url[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
}

std::string VlBase64UrlEncode(const BYTE* p, size_t n) {
  std::string s;
  // Space for the full padded length, an upper bound since the last group is left unpadded.
  s.reserve((n + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= n; i += 3) {
    uint32_t v = uint32_t(p[i]) << 16 | uint32_t(p[i + 1]) << 8 | p[i + 2];
    s += kB64Url[v >> 18];
    s += kB64Url[(v >> 12) & 63];
    s += kB64Url[(v >> 6) & 63];
    s += kB64Url[v & 63];
  }
  // A trailing single byte gives two characters and two bytes give three, with no '=' padding, so
  // 4 bytes make 6 characters.
  if (n - i == 1) {
    uint32_t v = uint32_t(p[i]) << 16;
    s += kB64Url[v >> 18];
    s += kB64Url[(v >> 12) & 63];
  } else if (n - i == 2) {
    uint32_t v = uint32_t(p[i]) << 16 | uint32_t(p[i + 1]) << 8;
    s += kB64Url[v >> 18];
    s += kB64Url[(v >> 12) & 63];
    s += kB64Url[(v >> 6) & 63];
  }
  return s;
}

bool VlBase64UrlDecode(const std::string& text, CHeapBlob& out) {
  out.Free();
  size_t len = text.size();
  while (len > 0 && text[len - 1] == '=') --len;
  // Up to two trailing '=' are tolerated; a data length of 4k+1 characters cannot come from whole
  // bytes and is refused.
  if (len % 4 == 1 || text.size() - len > 2) return false;
  std::string bytes;
  bytes.reserve(len * 3 / 4);
  uint32_t acc = 0;
  int bits = 0;
  for (size_t i = 0; i < len; ++i) {
    const char* f = std::strchr(kB64Url, text[i]);
    // strchr also finds the terminator for a NUL character, so *f is checked as well.
    if (!f || !*f) return false;
    // acc keeps shifting left and only its low bits matter. For example, three characters carry 18
    // bits and produce two bytes, leaving 2 bits unused.
    acc = acc << 6 | static_cast<uint32_t>(f - kB64Url);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      bytes += static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  out.Set(static_cast<DWORD>(bytes.size()), bytes.data());
  return true;
}

// ---- CVLJsonObject -------------------------------------------------------------------------

void CVLJsonObject::Parse(const char* utf8) {
  VL_TRACE_SCOPE_L("CVLJsonObject::Parse", 10);
  // The value is reset first, so a null or failed parse never leaves old members behind; null text
  // gives a record of default members.
  Json::Value::operator=(Json::Value());
  if (!utf8) {
    Exchange(false);
    return;
  }
  Json::Value root;
  bool ok = false;
  try {
    Json::Reader reader(Json::Features::all());
    ok = reader.parse(utf8, utf8 + std::strlen(utf8), root, true);
  } catch (const std::bad_alloc&) {
    vl::ThrowHr(E_OUTOFMEMORY);
  } catch (const std::exception&) {
    ok = false;  // the reader's own limits (nesting depth)
  }
  if (!ok) {
    _vlScope.Trace(0, "invalid JSON text");
    vl::ThrowHr(NTE_BAD_DATA);
  }
  // Accepts an object or JSON null; any other top-level value is NTE_BAD_TYPE.
  if (!root.isNull() && !root.isObject()) {
    _vlScope.Trace(0, "JSON text is not an object");
    vl::ThrowHr(NTE_BAD_TYPE);
  }
  Json::Value::swap(root);
  try {
    // Errors from Exchange keep their HRESULT; allocation failures become E_OUTOFMEMORY and other
    // standard exceptions become NTE_BAD_TYPE.
    Exchange(false);
  } catch (const vl::com_error&) {
    throw;
  } catch (const std::bad_alloc&) {
    vl::ThrowHr(E_OUTOFMEMORY);
  } catch (const std::exception&) {
    vl::ThrowHr(NTE_BAD_TYPE);
  }
}

void CVLJsonObject::FromValue(const Json::Value& value) {
  // Round-trips the value through its text so that nested records get Parse's checks.
  Json::FastWriter w;
  std::string text = w.write(value);
  Parse(text.c_str());
}

void CVLJsonObject::ToUtf8(std::string& out) {
  // Cleared first so that only the members written by Exchange(true) appear in the output.
  Json::Value::operator=(Json::Value());
  Exchange(true);
  Json::FastWriter w;
  out = w.write(*this);
}

void CVLJsonObject::ToString(std::u16string& out) {
  std::string text;
  ToUtf8(text);
  out.clear();
  if (text.empty()) return;
  HRESULT hr = Utf8ToWide(text.c_str(), out);
  if (FAILED(hr)) vl::ThrowHr(hr);
}

void CVLJsonObject::Member(bool toJson, const char* key, Json::Value& member) {
  if (toJson) {
    (*this)[key] = member;
  } else {
    // Reading from a non-object, such as a null root, gives null members rather than throwing.
    member = isObject() ? get(key, Json::Value()) : Json::Value();
  }
}

void CVLJsonObject::Member(bool toJson, const char* key, CVLJsonObject& nested) {
  if (toJson) {
    // The nested record is rebuilt from its own members before being copied under key.
    nested.Json::Value::operator=(Json::Value());
    nested.Exchange(true);
    (*this)[key] = static_cast<const Json::Value&>(nested);
  } else {
    nested.FromValue(isObject() ? get(key, Json::Value()) : Json::Value());
  }
}

// ---- sample and credential records -------------------------------------------------------

WORD VlJsonFormatOwnerOf(const GUID& owner) {
  if (owner == VL_BIO_FORMAT_OWNER) return VL_JSON_FORMAT_OWNER_VL;
  if (owner == VL_BIO_FORMAT_OWNER_2) return VL_JSON_FORMAT_OWNER_2;
  if (owner == VL_BIO_FORMAT_OWNER_3) return VL_JSON_FORMAT_OWNER_3;
  // An unrecognised owner GUID maps to 0.
  return 0;
}

CVLJsonSampleFormat::CVLJsonSampleFormat(WORD owner) {
  m_FormatOwner = Json::Value(static_cast<int>(owner));
  m_FormatID = Json::Value(0);
}

void CVLJsonSampleFormat::Exchange(bool toJson) {
  Member(toJson, "FormatOwner", m_FormatOwner);
  Member(toJson, "FormatID", m_FormatID);
}

CVLJsonSampleHeader::CVLJsonSampleHeader(WORD formatOwner, int32_t type, int32_t purpose, int32_t encryption)
    : m_Format(formatOwner) {
  m_Factor = Json::Value(VL_JSON_FACTOR_FINGERPRINT);
  m_Type = Json::Value(type);
  m_Purpose = Json::Value(purpose);
  // Quality starts at -1, which GetHeader narrows to the BYTE 255.
  m_Quality = Json::Value(-1);
  m_Encryption = Json::Value(encryption);
}

void CVLJsonSampleHeader::Exchange(bool toJson) {
  Member(toJson, "Factor", m_Factor);
  Member(toJson, "Format", m_Format);
  Member(toJson, "Type", m_Type);
  Member(toJson, "Purpose", m_Purpose);
  Member(toJson, "Quality", m_Quality);
  Member(toJson, "Encryption", m_Encryption);
}

CVLJsonBioSample::CVLJsonBioSample(const char* utf8Text, WORD formatOwner, int32_t type, int32_t purpose,
                                   int32_t encryption)
    : m_Header(formatOwner, type, purpose, encryption) {
  m_Version = Json::Value(1);
  m_Data = Json::Value(utf8Text ? utf8Text : "");
}

CVLJsonBioSample::CVLJsonBioSample(const CRYPTOAPI_BLOB& data, WORD formatOwner, int32_t type, int32_t purpose,
                                   int32_t encryption)
    : m_Header(formatOwner, type, purpose, encryption) {
  m_Version = Json::Value(1);
  // A null data pointer is encoded as empty text, whatever cbData says.
  m_Data = Json::Value(VlBase64UrlEncode(data.pbData, data.pbData ? data.cbData : 0));
}

CVLJsonBioSample::CVLJsonBioSample(const VL_BIO_SAMPLE& sample, int32_t type, int32_t purpose, int32_t encryption)
    : CVLJsonBioSample(sample.Data, VlJsonFormatOwnerOf(sample.Header.FormatOwner), type, purpose, encryption) {}

void CVLJsonBioSample::Exchange(bool toJson) {
  Member(toJson, "Version", m_Version);
  Member(toJson, "Header", m_Header);
  Member(toJson, "Data", m_Data);
}

namespace {

// The library's conversion to a signed 32-bit integer: null 0, booleans 0/1, numbers in
// range (reals truncated); anything else NTE_BAD_TYPE.
int32_t ReadInt(const Json::Value& v) {
  // Strings, arrays and objects are refused, as are numbers outside the int range such as
  // 3000000000.
  if (!v.isNull() && !v.isBool() && !v.isNumeric()) vl::ThrowHr(NTE_BAD_TYPE);
  if (v.isNumeric() && !v.isConvertibleTo(Json::intValue)) vl::ThrowHr(NTE_BAD_TYPE);
  try {
    return static_cast<int32_t>(v.asInt());
  } catch (const std::exception&) {
    vl::ThrowHr(NTE_BAD_TYPE);
  }
}

// The text of a string member: null "", booleans "true"/"false"; anything else NTE_BAD_TYPE.
HRESULT ReadText(const Json::Value& v, std::string& out) noexcept {
  out.clear();
  try {
    if (v.isNull()) return S_OK;
    if (v.isBool()) {
      out = v.asBool() ? "true" : "false";
      return S_OK;
    }
    // Numbers are refused here rather than turned into text.
    if (!v.isString()) return NTE_BAD_TYPE;
    out = v.asString();
    return S_OK;
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  } catch (...) {
    return NTE_BAD_TYPE;
  }
}

}  // namespace

int32_t VlJsonInt32(const Json::Value& v) { return ReadInt(v); }
HRESULT VlJsonText(const Json::Value& v, std::string& out) noexcept { return ReadText(v, out); }

void CVLJsonBioSample::GetHeader(VL_JSON_SAMPLE_HEADER& out) const {
  std::memset(&out, 0, sizeof out);
  // Each field goes through ReadInt and is then narrowed, so a Quality of -1 becomes 255 and a
  // Type of -1 becomes 0xFFFFFFFF.
  out.dwFactor = static_cast<DWORD>(ReadInt(m_Header.m_Factor));
  out.wFormatOwner = static_cast<WORD>(ReadInt(m_Header.m_Format.m_FormatOwner));
  out.wFormatId = static_cast<WORD>(ReadInt(m_Header.m_Format.m_FormatID));
  out.dwType = static_cast<DWORD>(ReadInt(m_Header.m_Type));
  out.dwPurpose = static_cast<DWORD>(ReadInt(m_Header.m_Purpose));
  out.bQuality = static_cast<BYTE>(ReadInt(m_Header.m_Quality));
  out.dwEncryption = static_cast<DWORD>(ReadInt(m_Header.m_Encryption));
}

HRESULT CVLJsonBioSample::GetData(std::string& out) const noexcept { return ReadText(m_Data, out); }

CVLJsonCredential::CVLJsonCredential(const GUID& id, const WCHAR* data) {
  std::u16string t = vl::GuidToWString(id);
  // Drops the first and last characters of the GUID text, the braces that GetId adds back before
  // parsing.
  m_id = Json::Value(vl::U8(std::u16string_view(t).substr(1, t.size() - 2)));
  std::string d;
  HRESULT hr = WideToUtf8(data, d);
  // Null or empty data is allowed and is stored as an empty string.
  if (FAILED(hr)) vl::ThrowHr(hr);
  m_data = Json::Value(d);
}

void CVLJsonCredential::Exchange(bool toJson) {
  Member(toJson, "id", m_id);
  Member(toJson, "data", m_data);
}

HRESULT CVLJsonCredential::GetData(BSTR* out) const noexcept {
  if (!out) return E_POINTER;
  *out = nullptr;
  std::string text;
  HRESULT hr = ReadText(m_data, text);
  // Empty or null data succeeds with *out left null.
  if (FAILED(hr) || text.empty()) return hr;
  std::u16string w;
  hr = Utf8ToWide(text.c_str(), w);
  if (FAILED(hr)) return hr;
  if (w.empty()) return S_OK;  // text that starts with NUL
  *out = SysAllocStringLen(w.data(), static_cast<UINT>(w.size()));
  return *out ? S_OK : E_OUTOFMEMORY;
}

HRESULT CVLJsonCredential::GetId(GUID& out) const noexcept {
  out = GUID_NULL;
  // Only a string id is accepted; null or boolean, which ReadText would allow, gives NTE_BAD_TYPE.
  if (!m_id.isString()) return NTE_BAD_TYPE;
  std::string text;
  HRESULT hr = ReadText(m_id, text);
  if (FAILED(hr)) return hr;
  // Requires exactly 36 characters, the unbraced GUID form, and parses them with braces added.
  if (text.size() != 36) return NTE_BAD_DATA;
  std::u16string braced = u"{";
  braced += vl::W(text);
  braced += u'}';
  return SUCCEEDED(CLSIDFromString(braced.c_str(), &out)) ? S_OK : NTE_BAD_DATA;
}

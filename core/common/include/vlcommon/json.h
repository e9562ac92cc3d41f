// JSON records over jsoncpp. A message class derives from CVLJsonObject (whose Json::Value
// base is the record's root), declares its members as CVLJsonSimple, CVLJsonArray or
// nested records, and implements Exchange with the Member helpers in declaration order:
//
//   class CMyMessage : public CVLJsonObject {
//    public:
//     CVLJsonSimple m_name;
//     CVLJsonSampleHeader m_header;
//     void Exchange(bool toJson) override {
//       Member(toJson, "Name", m_name);
//       Member(toJson, "Header", m_header);
//     }
//   };
//
// Parse reads UTF-8 text (comments allowed) and fills the members; ToString rebuilds the
// root from the members and writes it compactly with a final line feed.
//
// Web-supplied text: no jsoncpp exception leaves these classes. A syntax error (also a
// nesting deeper than the reader's limit) is NTE_BAD_DATA; a root, or the entry of a
// nested record, that is neither an object nor null is NTE_BAD_TYPE; the typed readers
// (GetHeader, GetData) answer NTE_BAD_TYPE for a member of the wrong JSON type.
#pragma once
#include <json/value.h>

#include <cstdint>
#include <string>

#include "vlcommon/cryptblob.h"
#include "vlcommon/records.h"
#include "vlplatform/bstr.h"
#include "vlplatform/types.h"

// The string conversions of the messages. A null or empty input gives an empty output and
// S_FALSE; otherwise S_OK (invalid sequences become U+FFFD); E_OUTOFMEMORY; never throws.
HRESULT WideToUtf8(const WCHAR* in, std::string& out) noexcept;
HRESULT Utf8ToWide(const char* in, std::u16string& out) noexcept;
// DuplicateWideString (a heap copy of a wide string) lives in vlcommon/sysutil.h.

// base64url (RFC 4648 section 5) without padding or line breaks.
std::string VlBase64UrlEncode(const BYTE* data, size_t n);
// False for a character outside the alphabet or an impossible length; padding '=' at the
// end is accepted.
bool VlBase64UrlDecode(const std::string& text, CHeapBlob& out);

// The members' readers of the records: a signed 32-bit integer (null 0, booleans 0/1,
// numbers in range, reals truncated; anything else throws NTE_BAD_TYPE), and text (null
// "", booleans "true"/"false"; anything else NTE_BAD_TYPE).
int32_t VlJsonInt32(const Json::Value& v);
HRESULT VlJsonText(const Json::Value& v, std::string& out) noexcept;

class CVLJsonSimple : public Json::Value {
 public:
  CVLJsonSimple() = default;
  CVLJsonSimple(const Json::Value& v) : Json::Value(v) {}
  CVLJsonSimple& operator=(const Json::Value& v) {
    Json::Value::operator=(v);
    return *this;
  }
  virtual ~CVLJsonSimple() = default;
  virtual Json::Value& Get() { return *this; }
};

class CVLJsonArray : public Json::Value {
 public:
  CVLJsonArray() : Json::Value(Json::nullValue) {}
  CVLJsonArray(const Json::Value& v) : Json::Value(v) {}
  CVLJsonArray& operator=(const Json::Value& v) {
    Json::Value::operator=(v);
    return *this;
  }
  virtual ~CVLJsonArray() = default;
  virtual Json::Value& Get() { return *this; }
};

class CVLJsonObject : public Json::Value {
 public:
  CVLJsonObject() = default;
  CVLJsonObject(const CVLJsonObject&) = default;
  CVLJsonObject& operator=(const CVLJsonObject&) = default;
  virtual ~CVLJsonObject() = default;
  // true: members into the root; false: root into the members.
  virtual void Exchange(bool toJson) = 0;

  // Throws vl::com_error: NTE_BAD_DATA (syntax; members unchanged), NTE_BAD_TYPE (a
  // root or nested entry that is not an object). A null text empties the record.
  void Parse(const char* utf8);
  // A deep copy of value (written and parsed again); the same errors as Parse.
  void FromValue(const Json::Value& value);
  // Compact text ending in one line feed; empty when nothing was written.
  void ToString(std::u16string& out);
  // The same as UTF-8.
  void ToUtf8(std::string& out);

  Json::Value& Root() { return *this; }
  const Json::Value& Root() const { return *this; }

 protected:
  void Member(bool toJson, const char* key, Json::Value& member);
  void Member(bool toJson, const char* key, CVLJsonObject& nested);
};

// Format-owner numbers carried in "FormatOwner".
constexpr WORD VL_JSON_FORMAT_OWNER_VL = 0x0031;
constexpr WORD VL_JSON_FORMAT_OWNER_2 = 0x0032;
constexpr WORD VL_JSON_FORMAT_OWNER_3 = 0x0033;
// {DEF4E9AE-C7E9-4E49-A051-E361A4D11EEC}, {AD837E3C-1255-47A3-B5EE-682DBE8BE68E}
inline constexpr GUID VL_BIO_FORMAT_OWNER_2 = {0xDEF4E9AE, 0xC7E9, 0x4E49, {0xA0, 0x51, 0xE3, 0x61, 0xA4, 0xD1, 0x1E, 0xEC}};
inline constexpr GUID VL_BIO_FORMAT_OWNER_3 = {0xAD837E3C, 0x1255, 0x47A3, {0xB5, 0xEE, 0x68, 0x2D, 0xBE, 0x8B, 0xE6, 0x8E}};
// The number of a format-owner GUID; 0 for any other.
WORD VlJsonFormatOwnerOf(const GUID& owner);

constexpr int VL_JSON_FACTOR_FINGERPRINT = 8;
constexpr int VL_JSON_DATA_RAW = 1;
constexpr int VL_JSON_DATA_INTERMEDIATE = 2;

struct VL_JSON_SAMPLE_HEADER {
  DWORD dwFactor;
  WORD wFormatOwner;
  WORD wFormatId;
  DWORD dwType;
  DWORD dwPurpose;
  BYTE bQuality;
  DWORD dwEncryption;
};
static_assert(sizeof(VL_JSON_SAMPLE_HEADER) == 24);
static_assert(offsetof(VL_JSON_SAMPLE_HEADER, wFormatId) == 6);
static_assert(offsetof(VL_JSON_SAMPLE_HEADER, bQuality) == 16);
static_assert(offsetof(VL_JSON_SAMPLE_HEADER, dwEncryption) == 20);

class CVLJsonSampleFormat : public CVLJsonObject {
 public:
  CVLJsonSampleFormat() = default;
  explicit CVLJsonSampleFormat(WORD owner);
  void Exchange(bool toJson) override;

  CVLJsonSimple m_FormatOwner;
  CVLJsonSimple m_FormatID;
};

class CVLJsonSampleHeader : public CVLJsonObject {
 public:
  CVLJsonSampleHeader() = default;
  CVLJsonSampleHeader(WORD formatOwner, int32_t type, int32_t purpose, int32_t encryption);
  void Exchange(bool toJson) override;

  CVLJsonSimple m_Factor;
  CVLJsonSampleFormat m_Format;
  CVLJsonSimple m_Type;
  CVLJsonSimple m_Purpose;
  CVLJsonSimple m_Quality;
  CVLJsonSimple m_Encryption;
};

class CVLJsonBioSample : public CVLJsonObject {
 public:
  CVLJsonBioSample() = default;
  // "Data" is the text itself.
  CVLJsonBioSample(const char* utf8Text, WORD formatOwner, int32_t type, int32_t purpose, int32_t encryption);
  // "Data" is the base64url text of the bytes.
  CVLJsonBioSample(const CRYPTOAPI_BLOB& data, WORD formatOwner, int32_t type, int32_t purpose, int32_t encryption);
  // The sample's data bytes (its protection already removed) with the number of its
  // format owner.
  CVLJsonBioSample(const VL_BIO_SAMPLE& sample, int32_t type, int32_t purpose, int32_t encryption);
  void Exchange(bool toJson) override;

  // Zeroes out, then fills it in table order; throws NTE_BAD_TYPE (fields already stored
  // keep their values).
  void GetHeader(VL_JSON_SAMPLE_HEADER& out) const;
  // The text of "Data": null or missing gives "", a boolean "true"/"false"; any other
  // non-string NTE_BAD_TYPE (out empty).
  HRESULT GetData(std::string& out) const noexcept;

  CVLJsonSimple m_Version;
  CVLJsonSampleHeader m_Header;
  CVLJsonSimple m_Data;
};

class CVLJsonCredential : public CVLJsonObject {
 public:
  CVLJsonCredential() = default;
  // "id" is the GUID's text without braces.
  CVLJsonCredential(const GUID& id, const WCHAR* data);
  void Exchange(bool toJson) override;

  // "data" as a new BSTR (the caller frees it); empty text gives a null BSTR. A member of
  // the wrong type: NTE_BAD_TYPE and a null BSTR.
  HRESULT GetData(BSTR* out) const noexcept;
  // "id" as a GUID: NTE_BAD_TYPE for a non-string, NTE_BAD_DATA for text that is no GUID.
  HRESULT GetId(GUID& out) const noexcept;

  CVLJsonSimple m_id;
  CVLJsonSimple m_data;
};

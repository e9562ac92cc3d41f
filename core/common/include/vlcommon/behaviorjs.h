// The behaviour-check records: the multi-factor credential, the behaviour record of a
// user, the capture records, the "Behavior" user-data item and the record map blob.
//
// Nesting of the credential a token's Match receives (outermost first): a UTF-16 string
// holding base64url of a CVLJsonCredential; its "data" is base64url of a
// CBCExtraCredential {"StrongToken": credential, "BCToken": credential, "BCRecord":
// record text or absent}; "BCToken"."data" decodes to the UTF-8 text of a capture array
// of CVLJsonBioSample, whose "Data" is the text of a CVLJsonBCFIR, whose "Data" decodes
// to the capture bytes (scrambled when the header's "Encryption" is 1).
//
// Forms of a BSDataRecord {"Version" 1, "Score", "Options", "timeStamp", "Data"}:
//   record text  base64url of its compact UTF-8 JSON, as UTF-16
//   record blob  the record text's UTF-16LE bytes and a two-byte zero (CoTaskMem)
// An empty record blob means no record.
//
// The "Behavior" item: SEQUENCE OF {OCTET STRING record blob, OCTET STRING hash}, at most
// kBehaviorItemMaxSize bytes. The hash is HMAC-SHA-256 of the strong credential's bytes
// under the installation's protected setting BehaviorCredentialKey (32 random bytes,
// made at first use, read only by the system account): an unsalted digest would let
// anyone who reads the item test guesses of a password or PIN.
//
// Record map blob: SEQUENCE OF {BMPString prefix, INTEGER n, n times (BMPString name,
// OCTET STRING data)}.
//
// base64url decoding here is lenient: characters outside the alphabet ("=" too) are
// skipped, padding is optional, a final single character gives no byte, and decoding
// stops at a NUL.
//
// Failures are COM errors: NTE_BAD_DATA for text that is no JSON (or a capture array that
// is no array), NTE_BAD_TYPE for a member of the wrong JSON type.
#pragma once
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "vlcommon/cryptblob.h"
#include "vlcommon/json.h"
#include "vlplatform/guid.h"
#include "vlplatform/types.h"

// {193C41F6-5CF6-4525-84CC-223603DAC9AB}: the behaviour capture's credential type.
inline constexpr GUID guidSVRBCTokenRurirodIru = vl::GuidLiteral("193C41F6-5CF6-4525-84CC-223603DAC9AB");

// Name of the per-user item holding a user's behaviour record.
inline constexpr char16_t __ID_USER_BEHAVIOR_INFO[] = u"Behavior";
constexpr DWORD kBehaviorItemMaxSize = 128000;
constexpr DWORD kBehaviorHashSize = 32;
inline constexpr char16_t kBehaviorCredentialKeyValue[] = u"BehaviorCredentialKey";

// Keystroke dynamics in the BioAPI factor numbering; the only factor the token accepts.
constexpr DWORD VL_JSON_FACTOR_KEYSTROKE = 0x100;

// Lenient base64url decoding (see above). Never fails.
void VlBase64UrlDecodeLenient(std::u16string_view text, CHeapBlob& out);
void VlBase64UrlDecodeLenient(std::string_view text, CHeapBlob& out);
// Decoded bytes up to the first zero byte, as UTF-8 text.
std::string VlBase64UrlDecodeText(std::string_view text);

class CVLJsonExtraObject : public CVLJsonObject {};

// The credential record with its readers.
class CVLJsonCredentialEx : public CVLJsonCredential {
 public:
  CVLJsonCredentialEx() = default;
  // "id" the GUID, "data" base64url of the UTF-8 of text.
  CVLJsonCredentialEx(const GUID& id, const WCHAR* text);
  // "data" base64url of bytes.
  CVLJsonCredentialEx(const GUID& id, const BYTE* data, DWORD cb);
  // From JSON text, or from base64url of it when base64 is set.
  CVLJsonCredentialEx(std::u16string_view text, bool base64);
  void Exchange(bool toJson) override { CVLJsonCredential::Exchange(toJson); }

  // "id" must be a JSON string; without "{" it is braced first. Empty or unparsable: the
  // null GUID. NTE_BAD_TYPE for a non-string.
  GUID ReadGuid() const;
  // "data" as it stands.
  std::u16string ReadData() const;
  // "data" decoded.
  void ReadBytes(CHeapBlob& out) const;
  // "data" decoded and read as UTF-8.
  std::u16string ReadText() const;
  // The record blob form (base64url of the JSON text, UTF-16 with its zero; CoTaskMem).
  void ToRecordBlob(CComBlob& out);
  // The record text form (base64url of the JSON text).
  std::u16string ToRecordText();
};

class CBCExtraCredential : public CVLJsonExtraObject {
 public:
  CBCExtraCredential() = default;
  // From base64url of the JSON text.
  explicit CBCExtraCredential(std::u16string_view base64);
  void Exchange(bool toJson) override;

  CVLJsonCredentialEx m_StrongToken;
  CVLJsonCredentialEx m_BCToken;
  CVLJsonSimple m_BCRecord;  // null: absent
};

class BSDataRecord : public CVLJsonExtraObject {
 public:
  // The defaults: Version 1, Score 0, Options 0, timeStamp 0, Data null.
  BSDataRecord();
  // From a record blob; an empty blob, and one that does not decode or parse, leaves
  // the defaults.
  explicit BSDataRecord(const CRYPTOAPI_BLOB& recordBlob);
  void Exchange(bool toJson) override;

  // "timeStamp" now, "Options" sessions, "Score" score unless above 100, "Data" base64url
  // of the user record's UTF-16LE bytes with its zero (null for an empty record).
  void Set(int32_t score, std::u16string_view userRecord, int32_t sessions);
  // The user record; userRecord is left alone when "Data" is null.
  void GetUserRecord(std::u16string& userRecord) const;
  bool HasUserRecord() const { return !m_Data.isNull(); }
  int32_t GetScore() const;
  int32_t GetOptions() const;
  uint64_t GetTimeStamp() const;

  std::u16string ToRecordText();
  void ToRecordBlob(CComBlob& out);

  CVLJsonSimple m_Version;
  CVLJsonSimple m_Score;
  CVLJsonSimple m_Options;
  CVLJsonSimple m_timeStamp;
  CVLJsonSimple m_Data;
};

class CVLJsonBCFIR : public CVLJsonExtraObject {
 public:
  CVLJsonBCFIR() = default;
  explicit CVLJsonBCFIR(const std::string& utf8) { Parse(utf8.c_str()); }
  // "Version" 1, "Options" 0, "Data" base64url of the bytes.
  CVLJsonBCFIR(const BYTE* data, DWORD cb);
  void Exchange(bool toJson) override;

  int32_t GetVersion() const;
  void GetData(CHeapBlob& out) const;

  CVLJsonSimple m_Version;
  CVLJsonSimple m_Options;
  CVLJsonSimple m_Data;
};

// A capture array: the samples' JSON values in capture order. NTE_BAD_DATA for text that
// is no JSON or no array.
void VlParseCaptureArray(const std::string& utf8, std::vector<Json::Value>& samples);

// The record blob of a record text (its UTF-16LE bytes and a two-byte zero).
void VlRecordBlobFromText(std::u16string_view text, CComBlob& out);
// The record text of a record blob (up to its first zero character).
std::u16string VlRecordTextFromBlob(const CRYPTOAPI_BLOB& blob);

// The "Behavior" item.
void VlEncodeBehaviorItem(const CRYPTOAPI_BLOB& recordBlob, const CRYPTOAPI_BLOB& hash, CHeapBlob& out);
// NTE_BAD_DATA for bytes that are not the two-item sequence; the outputs are CoTaskMem.
HRESULT VlDecodeBehaviorItem(const CRYPTOAPI_BLOB& item, CComBlob& recordBlob, CComBlob& hash) noexcept;

// The text-credential hash (see above) into kBehaviorHashSize bytes.
HRESULT VlBehaviorCredentialHash(const BYTE* credential, DWORD cb, CComBlob& out) noexcept;

// A record map: (name, CoTaskMem data) pairs in order.
using smDataMap = std::vector<std::pair<std::u16string, CComBlob>>;

// S_OK, or E_FAIL for any failure (traced "catch(...)").
HRESULT _blob_from_Map(const WCHAR* prefix, const smDataMap& map, CHeapBlob& out) noexcept;
// An empty blob gives an empty map. With a prefix given, a stored prefix that differs
// gives HRESULT_FROM_WIN32(ERROR_INVALID_DATA); any other failure E_FAIL.
HRESULT _map_from_Blob(const WCHAR* prefix, const CRYPTOAPI_BLOB& blob, smDataMap& out) noexcept;

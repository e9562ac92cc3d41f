// VL_AUTHENTICATION_INFO: what a user proves to the authentication server, by kind:
// 1 and 8 a text, 2 a value, 3 data, 6 a time and a signature (the user credentials).
// CVLAuthenticationInfo owns every member (heap strings and blobs); texts are wiped
// before they are freed. DER form: SEQUENCE {BMPString user, INTEGER name type, INTEGER
// kind, then kind 1/8 BMPString text, kind 2 INTEGER value, kind 3 OCTET STRING data,
// kind 6 time (UTCTime 1950..2049, else GeneralizedTime) and OCTET STRING signature}.
#pragma once
#include "vlcommon/cryptblob.h"
#include "vlplatform/clock.h"
#include "vlplatform/types.h"

constexpr DWORD VL_AUTH_INFO_TEXT = 1;
constexpr DWORD VL_AUTH_INFO_VALUE = 2;
constexpr DWORD VL_AUTH_INFO_DATA = 3;
constexpr DWORD VL_AUTH_INFO_SIGNED = 6;
constexpr DWORD VL_AUTH_INFO_TEXT2 = 8;

struct VL_AUTHENTICATION_INFO {
  WCHAR* pwszUserName;
  DWORD dwNameType;
  DWORD dwKind;
  union {
    WCHAR* pwszText;      // kinds 1 and 8
    DWORD dwValue;        // kind 2
    CRYPTOAPI_BLOB Data;  // kind 3
    struct {
      FILETIME Time;
      CRYPTOAPI_BLOB Signature;
    } Signed;  // kind 6
  };
};

class CVLAuthenticationInfo : public VL_AUTHENTICATION_INFO {
 public:
  CVLAuthenticationInfo() noexcept;
  CVLAuthenticationInfo(const CVLAuthenticationInfo&) = delete;
  CVLAuthenticationInfo& operator=(const CVLAuthenticationInfo&) = delete;
  virtual ~CVLAuthenticationInfo() { Clear(); }

  // Each replaces the record (user copied, kind set, member copied).
  void SetText(const WCHAR* user, DWORD nameType, DWORD kind, const WCHAR* text);
  void SetValue(const WCHAR* user, DWORD nameType, DWORD value);
  void SetData(const WCHAR* user, DWORD nameType, const CRYPTOAPI_BLOB& data);
  void SetSigned(const WCHAR* user, DWORD nameType, const FILETIME& time, const CRYPTOAPI_BLOB& signature);

  // S_OK, or the encoding's failure (a time outside 1601..9999: E_INVALIDARG).
  HRESULT Encode(CHeapBlob& out) const;
  // Clears, then reads the DER form; NTE_BAD_DATA for a malformed record (cleared).
  HRESULT Decode(const CRYPTOAPI_BLOB* encoded);
  // Frees the user name and the kind's member (texts wiped), then zeroes the record.
  void Clear() noexcept;
};

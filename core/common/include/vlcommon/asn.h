// DER values and value sequences.
//
// A record is an ordered list of values, each encoded by itself in DER, and the list is
// encoded as SEQUENCE OF ANY: 30 <length> <item encodings...>. Readers are positional:
// they read the values one after the other with CVLAsnSequence's cursor.
//
// Value kinds (structure type, native bytes -> DER):
//   CVLAnyBlob, CVLGUIDBlob  25  bytes (GUID: 16 bytes network order) -> 04 OCTET STRING
//   CVLIntBlob               28  int32 little-endian -> 02 INTEGER, shortest two's complement
//   CVLUIntBlob, CVLULongBlob 38 uint32 little-endian -> 02 INTEGER, unsigned (00 prefix
//                                when the top bit is set)
//   CVLWStrBlob               6  UTF-16 text with its NUL -> 1E BMPString, NUL included
//   CVLDoubleBlob             6  IEEE double -> 16 IA5String of "%1.24lg" plus one 00 byte
//   FILETIME                 30  -> 17 UTCTime YYMMDDHHMMSSZ (1950..2049), else
//                                18 GeneralizedTime YYYYMMDDHHMMSSZ; seconds truncated
// Lengths are definite: short form below 128, else 81..84 and that many bytes.
//
// Decoding bounds every length by the bytes present; malformed input is a failure, never
// an out-of-bounds read.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

#include "vlcommon/cryptblob.h"
#include "vlplatform/clock.h"
#include "vlplatform/guid.h"
#include "vlplatform/types.h"

// CryptoAPI structure-type identifiers used by the value kinds.
constexpr DWORD X509_ANY_STRING = 6;
constexpr DWORD X509_OCTET_STRING = 25;
constexpr DWORD X509_MULTI_BYTE_INTEGER = 28;
constexpr DWORD X509_CHOICE_OF_TIME = 30;
constexpr DWORD X509_SEQUENCE_OF_ANY = 34;
constexpr DWORD X509_MULTI_BYTE_UINT = 38;

// Value types of a decoded X509_ANY_STRING.
constexpr DWORD CERT_RDN_ANY_TYPE = 0;
constexpr DWORD CERT_RDN_ENCODED_BLOB = 1;
constexpr DWORD CERT_RDN_OCTET_STRING = 2;
constexpr DWORD CERT_RDN_NUMERIC_STRING = 3;
constexpr DWORD CERT_RDN_PRINTABLE_STRING = 4;
constexpr DWORD CERT_RDN_TELETEX_STRING = 5;
constexpr DWORD CERT_RDN_VIDEOTEX_STRING = 6;
constexpr DWORD CERT_RDN_IA5_STRING = 7;
constexpr DWORD CERT_RDN_GRAPHIC_STRING = 8;
constexpr DWORD CERT_RDN_VISIBLE_STRING = 9;
constexpr DWORD CERT_RDN_GENERAL_STRING = 10;
constexpr DWORD CERT_RDN_UNIVERSAL_STRING = 11;
constexpr DWORD CERT_RDN_BMP_STRING = 12;
constexpr DWORD CERT_RDN_UTF8_STRING = 13;

struct _CRYPT_SEQUENCE_OF_ANY {
  DWORD cValue;
  CRYPT_DER_BLOB* rgValue;
};
using CRYPT_SEQUENCE_OF_ANY = _CRYPT_SEQUENCE_OF_ANY;
static_assert(sizeof(CRYPT_SEQUENCE_OF_ANY) == 16);
static_assert(offsetof(CRYPT_SEQUENCE_OF_ANY, rgValue) == 8);

namespace vl {

// Encoding failures that CryptoAPI reports with these codes.
constexpr HRESULT kCryptBadEncode = MakeHResult(0x80092002);  // CRYPT_E_BAD_ENCODE

namespace der {

// Universal tags.
constexpr uint8_t kInteger = 0x02;
constexpr uint8_t kOctetString = 0x04;
constexpr uint8_t kUtf8String = 0x0C;
constexpr uint8_t kSequence = 0x30;
constexpr uint8_t kNumericString = 0x12;
constexpr uint8_t kPrintableString = 0x13;
constexpr uint8_t kTeletexString = 0x14;
constexpr uint8_t kVideotexString = 0x15;
constexpr uint8_t kIa5String = 0x16;
constexpr uint8_t kUtcTime = 0x17;
constexpr uint8_t kGeneralizedTime = 0x18;
constexpr uint8_t kGraphicString = 0x19;
constexpr uint8_t kVisibleString = 0x1A;
constexpr uint8_t kGeneralString = 0x1B;
constexpr uint8_t kUniversalString = 0x1C;
constexpr uint8_t kBmpString = 0x1E;

// One parsed element: identifier octets, definite length and content, all within the
// input.
struct Tlv {
  uint8_t ident = 0;        // first identifier octet (class, constructed bit, low tag)
  uint32_t tagNumber = 0;   // tag number (also for the high-tag-number form)
  const uint8_t* content = nullptr;
  size_t length = 0;        // content length
  size_t headerLength = 0;  // identifier plus length octets
  size_t Total() const { return headerLength + length; }
};

// Parses the element at the start of [p, p+n). False for an empty, truncated or
// indefinite-length element, a length form other than short or 81..84, or a length past
// the end of the input.
bool ParseTlv(const uint8_t* p, size_t n, Tlv& out);
// As ParseTlv, and the element must fill the input exactly.
bool ParseSingle(const uint8_t* p, size_t n, Tlv& out);
// Size of the identifier-and-length header for a one-byte tag and content length len.
size_t HeaderSize(size_t len);
// Writes tag and length at p; returns the position after them.
uint8_t* WriteHeader(uint8_t* p, uint8_t tag, size_t len);
// The X509_ANY_STRING value type of a tag: 3..13 for the character strings,
// CERT_RDN_OCTET_STRING for 04, CERT_RDN_ANY_TYPE for anything else.
DWORD StringValueType(uint8_t ident);

}  // namespace der
}  // namespace vl

// One value with the structure type that encodes it; its bytes are the native form or
// DER, depending on the last operation.
class CVLAnyBlob : public CHeapBlob {
 public:
  explicit CVLAnyBlob(DWORD structType = X509_OCTET_STRING) noexcept : m_dwStructType(structType) {}
  CVLAnyBlob(DWORD cb, const void* p, DWORD structType = X509_OCTET_STRING)
      : CHeapBlob(cb, p), m_dwStructType(structType) {}
  explicit CVLAnyBlob(const CRYPTOAPI_BLOB* src, DWORD structType = X509_OCTET_STRING)
      : CHeapBlob(src), m_dwStructType(structType) {}

  DWORD StructType() const noexcept { return m_dwStructType; }

  // Encodes the native bytes with structType (0: the blob's own) into out, which is
  // replaced. Returns &out, or null when encoding failed (out is then empty).
  CHeapBlob* Encode(CHeapBlob& out, DWORD structType = 0) const;
  // Decodes the blob's own DER bytes in place; false leaves the bytes as they were.
  bool Decode(DWORD structType = 0);
  // Frees the bytes, then decodes src into the blob; false for a null source or a
  // failure (the blob is then empty).
  bool DecodeFrom(const CRYPTOAPI_BLOB* src, DWORD structType = 0);

 protected:
  // X509_ANY_STRING forms of the subclasses.
  virtual bool EncodeString(CHeapBlob& out) const;
  virtual bool DecodeString(const vl::der::Tlv& tlv, CHeapBlob& value) const;

  DWORD m_dwStructType;
};

class CVLGUIDBlob : public CVLAnyBlob {
 public:
  CVLGUIDBlob() noexcept = default;
  explicit CVLGUIDBlob(const GUID& g);
  // The GUID of 16 decoded bytes, else the all-zero GUID.
  GUID Value() const noexcept;
};

class CVLIntBlob : public CVLAnyBlob {
 public:
  CVLIntBlob() noexcept : CVLAnyBlob(X509_MULTI_BYTE_INTEGER) {}
  explicit CVLIntBlob(int32_t v);
  // Decoded content sign-extended; 0 for a length of 0 or more than 4 bytes.
  int32_t Value() const noexcept;
};

class CVLUIntBlob : public CVLAnyBlob {
 public:
  CVLUIntBlob() noexcept : CVLAnyBlob(X509_MULTI_BYTE_UINT) {}
  explicit CVLUIntBlob(uint32_t v);
  // Decoded content zero-extended; 0 for a length of 0 or more than 4 bytes.
  uint32_t Value() const noexcept;
};

class CVLULongBlob : public CVLUIntBlob {
 public:
  CVLULongBlob() noexcept = default;
  explicit CVLULongBlob(uint32_t v) : CVLUIntBlob(v) {}
};

class CVLWStrBlob : public CVLAnyBlob {
 public:
  CVLWStrBlob() noexcept : CVLAnyBlob(X509_ANY_STRING) {}
  // The text with its NUL; a null text gives an empty blob (encoded as 1E 00).
  explicit CVLWStrBlob(const WCHAR* s);
  explicit CVLWStrBlob(std::u16string_view s);
  // The text up to its first NUL ("" for an empty blob).
  std::u16string Value() const;

 protected:
  bool EncodeString(CHeapBlob& out) const override;
  bool DecodeString(const vl::der::Tlv& tlv, CHeapBlob& value) const override;
};

class CVLDoubleBlob : public CVLAnyBlob {
 public:
  CVLDoubleBlob() noexcept : CVLAnyBlob(X509_ANY_STRING) {}
  explicit CVLDoubleBlob(double v);
  // The double of 8 decoded bytes, else 0.
  double Value() const noexcept;

 protected:
  bool EncodeString(CHeapBlob& out) const override;
  bool DecodeString(const vl::der::Tlv& tlv, CHeapBlob& value) const override;
};

// Time encoding of a FILETIME (structure type 30); false outside years 1601..9999.
bool VlEncodeFileTime(const FILETIME& ft, CHeapBlob& out);
// Decodes UTCTime or GeneralizedTime; false for anything else or a bad text.
bool VlDecodeFileTime(const BYTE* p, DWORD cb, FILETIME& ft);

// An ordered list of DER-encoded values with a read cursor. The first two fields are
// laid out as CRYPT_SEQUENCE_OF_ANY. Every add and read returns the sequence, so calls
// chain. A failed add throws its COM error (readers are positional: a gap would shift
// every later value); reads of a missing or mistyped value leave the output untouched.
class CVLAsnSequence {
 public:
  explicit CVLAsnSequence(DWORD count = 0);
  ~CVLAsnSequence();
  CVLAsnSequence(const CVLAsnSequence&) = delete;
  CVLAsnSequence& operator=(const CVLAsnSequence&) = delete;
  CVLAsnSequence(CVLAsnSequence&& o) noexcept;
  CVLAsnSequence& operator=(CVLAsnSequence&& o) noexcept;

  DWORD Count() const noexcept { return m_cValue; }
  DWORD Cursor() const noexcept { return m_cursor; }
  void Rewind() noexcept { m_cursor = 0; }
  // Item i's complete encoding (size 0 for an empty item); null past the end.
  const CRYPTOAPI_BLOB* Item(DWORD i) const noexcept { return i < m_cValue ? &m_rgValue[i] : nullptr; }
  const CRYPT_SEQUENCE_OF_ANY* AsSequenceOfAny() const noexcept {
    return reinterpret_cast<const CRYPT_SEQUENCE_OF_ANY*>(this);
  }

  // Appends a copy of one complete DER element. Throws E_POINTER for null, E_INVALIDARG
  // for an empty blob and NTE_BAD_DATA for bytes that are not exactly one element.
  CVLAsnSequence& AddEncoded(const CRYPTOAPI_BLOB* der);
  CVLAsnSequence& AddEncoded(const CRYPTOAPI_BLOB& der) { return AddEncoded(&der); }
  // Encodes inner and appends it as one item (a nested record).
  CVLAsnSequence& AddSequence(const CVLAsnSequence& inner);
  CVLAsnSequence& AddBlob(const CRYPTOAPI_BLOB& blob);
  CVLAsnSequence& AddBlob(DWORD cb, const void* p);
  CVLAsnSequence& AddGuid(const GUID& g);
  CVLAsnSequence& AddInt(int32_t v);
  CVLAsnSequence& AddULong(uint32_t v);
  // Unsigned INTEGERs of the 2 and 8 little-endian bytes of v.
  CVLAsnSequence& AddUShort(uint16_t v);
  CVLAsnSequence& AddULongLong(uint64_t v);
  // The BMPString of s with its NUL; null gives 1E 00.
  CVLAsnSequence& AddString(const WCHAR* s);
  CVLAsnSequence& AddString(std::u16string_view s);
  CVLAsnSequence& AddDouble(double v);
  CVLAsnSequence& AddFileTime(const FILETIME& ft);

  CVLAsnSequence& ReadInt(int32_t& out);
  CVLAsnSequence& ReadULong(uint32_t& out);
  // An unsigned INTEGER of 1 or 2 (1 to 8) decoded bytes; any other length reads as 0.
  CVLAsnSequence& ReadUShort(uint16_t& out);
  CVLAsnSequence& ReadULongLong(uint64_t& out);
  CVLAsnSequence& ReadGUID(GUID& out);
  // out is emptied, then receives the OCTET STRING content of the next item.
  template <class A>
  CVLAsnSequence& ReadBlob(CCryptBlob<_CRYPTOAPI_BLOB, A>& out) {
    out.Free(true);
    const BYTE* p = nullptr;
    DWORD cb = 0;
    if (NextOctets(p, cb)) out.Set(cb, p);
    return *this;
  }
  CVLAsnSequence& ReadString(std::u16string& out);
  // Frees the heap string behind out and stores a heap copy (VlHeapStrDup) on success.
  CVLAsnSequence& ReadStringTo(WCHAR*& out);
  CVLAsnSequence& ReadDouble(double& out);
  // Throws the decoding error for a missing or non-time item.
  CVLAsnSequence& ReadFileTime(FILETIME& out);
  // The next item's complete encoding (empty when there is none).
  CVLAsnSequence& ReadEncoded(CHeapBlob& out);
  // The next item decoded as a nested sequence; false (out unchanged) when there is no
  // item or it is not a sequence. The item is consumed either way.
  bool ReadSequence(CVLAsnSequence& out);

  // Encodes the list as SEQUENCE OF ANY into out (replaced). Empty items give no bytes.
  // False (out untouched) when the encoding would not fit 32-bit sizes.
  bool Encode(CHeapBlob& out) const;
  // Decodes a SEQUENCE OF ANY that fills src exactly; on success the list is replaced by
  // a copy of each element and the cursor is 0. False leaves the list as it was.
  bool Decode(const CRYPTOAPI_BLOB* src);
  bool Decode(const BYTE* p, DWORD cb);
  // Frees every item (wiping it) and the array; count and cursor 0.
  void Clear() noexcept;

  // The next item (cursor advanced), or null when there is none.
  const CRYPTOAPI_BLOB* Next() noexcept;
  // The OCTET STRING content of the next item; false when there is none or it is not
  // an OCTET STRING (the item is consumed either way).
  bool NextOctets(const BYTE*& p, DWORD& cb);

 private:
  void Append(BYTE* takeOwnership, DWORD cb);
  void AppendValue(const CVLAnyBlob& value);

  DWORD m_cValue;
  CRYPTOAPI_BLOB* m_rgValue;
  DWORD m_cursor;
  DWORD m_capacity;
  friend struct CVLAsnSequenceLayout;
};

/*
 * Reads and writes the small part of DER used here: a TLV parser and header writer,
 * UTCTime/GeneralizedTime conversion to and from FILETIME, and CVLAnyBlob with its typed
 * subclasses. Each blob keeps a value in native form; Encode turns it into one encoded element and
 * Decode turns one back. CVLAsnSequence owns an array of already-encoded items. Its Add methods
 * append items, Encode wraps them in one SEQUENCE, and Decode splits a SEQUENCE back into items.
 * Its Read methods walk the items through a cursor that only moves forward, so values must be read
 * back in the order and with the types they were added.
 */
#include "vlcommon/asn.h"

#include <algorithm>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <locale.h>
#include <vector>

#include "vlplatform/text.h"

namespace vl::der {

// Splits one element at p into tag byte, tag number, content pointer and lengths without copying;
// out is written only on success. A tag byte whose low five bits are all set is followed by up to
// four base-128 bytes, so 9F 21 gives tag number 0x21. A length byte below 0x80 is the length
// itself; otherwise its low bits count the big-endian length bytes that follow, so 82 01 00 means
// 256. The content must fit inside the n bytes given.
bool ParseTlv(const uint8_t* p, size_t n, Tlv& out) {
  if (!p || n < 2) return false;
  size_t i = 0;
  uint8_t ident = p[i++];
  uint32_t number = ident & 0x1Fu;
  if (number == 0x1F) {
    number = 0;
    for (int k = 0;; ++k) {
      if (i >= n || k >= 4) return false;
      uint8_t b = p[i++];
      // A first continuation byte of 0x80 would add only zero bits to the tag number, so it is
      // refused.
      if (k == 0 && b == 0x80) return false;  // leading zero septet
      number = (number << 7) | (b & 0x7Fu);
      if (!(b & 0x80)) break;
    }
  }
  if (i >= n) return false;
  uint8_t l = p[i++];
  size_t len = 0;
  if (l < 0x80) {
    len = l;
  } else {
    size_t nb = l & 0x7Fu;
    if (nb == 0 || nb > 4) return false;  // indefinite or too long
    // Subtracting instead of adding keeps the bound check from overflowing, since i never passes n
    // here.
    if (n - i < nb) return false;
    for (size_t k = 0; k < nb; ++k) len = (len << 8) | p[i++];
  }
  if (len > n - i) return false;
  out.ident = ident;
  out.tagNumber = number;
  out.content = p + i;
  out.length = len;
  out.headerLength = i;
  return true;
}

// Accepts only input made of exactly one element with nothing after it; out is left alone
// otherwise.
bool ParseSingle(const uint8_t* p, size_t n, Tlv& out) {
  Tlv t;
  if (!ParseTlv(p, n, t) || t.Total() != n) return false;
  out = t;
  return true;
}

// Bytes needed for a one-byte tag plus the length field that WriteHeader writes for len: for
// example, 200 needs 0x81 C8, so 3. Callers size buffers as HeaderSize(len) + len, so the two
// functions must agree.
size_t HeaderSize(size_t len) {
  if (len < 0x80) return 2;
  if (len <= 0xFF) return 3;
  if (len <= 0xFFFF) return 4;
  if (len <= 0xFFFFFF) return 5;
  return 6;
}

// Writes the tag, then either the short length form or 0x80 | count followed by the big-endian
// length bytes, and returns the first byte after the header. Callers keep len at or below
// kMaxContent.
uint8_t* WriteHeader(uint8_t* p, uint8_t tag, size_t len) {
  *p++ = tag;
  if (len < 0x80) {
    *p++ = static_cast<uint8_t>(len);
    return p;
  }
  int nb = len <= 0xFF ? 1 : len <= 0xFFFF ? 2 : len <= 0xFFFFFF ? 3 : 4;
  *p++ = static_cast<uint8_t>(0x80 | nb);
  for (int k = nb - 1; k >= 0; --k) *p++ = static_cast<uint8_t>(len >> (8 * k));
  return p;
}

// Maps a universal string tag byte to its CERT_RDN_ type; any other tag gives CERT_RDN_ANY_TYPE,
// which CharStringToText refuses.
DWORD StringValueType(uint8_t ident) {
  switch (ident) {
    case kNumericString: return CERT_RDN_NUMERIC_STRING;
    case kPrintableString: return CERT_RDN_PRINTABLE_STRING;
    case kTeletexString: return CERT_RDN_TELETEX_STRING;
    case kVideotexString: return CERT_RDN_VIDEOTEX_STRING;
    case kIa5String: return CERT_RDN_IA5_STRING;
    case kGraphicString: return CERT_RDN_GRAPHIC_STRING;
    case kVisibleString: return CERT_RDN_VISIBLE_STRING;
    case kGeneralString: return CERT_RDN_GENERAL_STRING;
    case kUniversalString: return CERT_RDN_UNIVERSAL_STRING;
    case kBmpString: return CERT_RDN_BMP_STRING;
    case kUtf8String: return CERT_RDN_UTF8_STRING;
    case kOctetString: return CERT_RDN_OCTET_STRING;
    default: return CERT_RDN_ANY_TYPE;
  }
}

}  // namespace vl::der

namespace {

using namespace vl;

// Largest content whose element still has a 32-bit size.
constexpr size_t kMaxContent = 0xFFFFFFFFu - 6;

// Builds one element with a one-byte tag in a fresh heap buffer that out then owns. Returns false
// only when the content is too large for a 32-bit total; allocation failure throws instead.
bool MakeTlv(uint8_t tag, const uint8_t* content, size_t len, CHeapBlob& out) {
  if (len > kMaxContent) return false;
  size_t total = der::HeaderSize(len) + len;
  auto* buf = static_cast<BYTE*>(_heap_allocator::Alloc(total));
  if (!buf) ThrowHr(E_OUTOFMEMORY);
  BYTE* p = der::WriteHeader(buf, tag, len);
  if (len) std::memcpy(p, content, len);
  out.Attach(static_cast<DWORD>(total), buf);
  return true;
}

// Created once on first use and kept for the life of the process; if newlocale fails it holds zero
// and WithCLocale then runs f in the thread's current locale.
locale_t CLocale() {
  static locale_t loc = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
  return loc;
}

// Runs f with the C locale on this thread, so numbers always use '.'.
template <class F>
auto WithCLocale(F&& f) {
  locale_t loc = CLocale();
  // uselocale returns the thread's previous locale, which Restore puts back when the scope ends,
  // even if f throws.
  locale_t old = loc ? uselocale(loc) : static_cast<locale_t>(0);
  struct Restore {
    locale_t old;
    ~Restore() {
      if (old) uselocale(old);
    }
  } restore{old};
  return f();
}

// Single-byte character strings widen byte for byte.
std::u16string WidenBytes(const uint8_t* p, size_t n) {
  // Each byte becomes the code unit of the same value, so 0xE9 becomes U+00E9.
  std::u16string s(n, u'\0');
  for (size_t i = 0; i < n; ++i) s[i] = p[i];
  return s;
}

// Converts the content of any supported character string into UTF-16 and returns false for other
// tags, including OCTET STRING. Universal strings are big-endian four-byte characters and BMP
// strings big-endian two-byte ones; a length that is not a multiple of the unit size is refused.
bool CharStringToText(const der::Tlv& t, std::u16string& out) {
  DWORD vt = der::StringValueType(t.ident);
  switch (vt) {
    case CERT_RDN_NUMERIC_STRING:
    case CERT_RDN_PRINTABLE_STRING:
    case CERT_RDN_TELETEX_STRING:
    case CERT_RDN_VIDEOTEX_STRING:
    case CERT_RDN_IA5_STRING:
    case CERT_RDN_GRAPHIC_STRING:
    case CERT_RDN_VISIBLE_STRING:
    case CERT_RDN_GENERAL_STRING:
      out = WidenBytes(t.content, t.length);
      return true;
    case CERT_RDN_UNIVERSAL_STRING: {
      if (t.length % 4) return false;
      out.clear();
      for (size_t i = 0; i < t.length; i += 4) {
        uint32_t c = (uint32_t(t.content[i]) << 24) | (uint32_t(t.content[i + 1]) << 16) |
                     (uint32_t(t.content[i + 2]) << 8) | t.content[i + 3];
        // Values beyond Unicode and lone surrogate values become U+FFFD rather than failing the
        // whole string.
        if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) c = 0xFFFD;
        // Characters above the BMP become a surrogate pair: 0x1F600 minus 0x10000 is 0xF600, which
        // gives 0xD800 + 0x3D = 0xD83D and 0xDC00 + 0x200 = 0xDE00.
        if (c >= 0x10000) {
          c -= 0x10000;
          out.push_back(static_cast<char16_t>(0xD800 + (c >> 10)));
          out.push_back(static_cast<char16_t>(0xDC00 + (c & 0x3FF)));
        } else {
          out.push_back(static_cast<char16_t>(c));
        }
      }
      return true;
    }
    case CERT_RDN_BMP_STRING: {
      if (t.length % 2) return false;
      out.assign(t.length / 2, u'\0');
      for (size_t i = 0; i < out.size(); ++i)
        out[i] = static_cast<char16_t>((t.content[2 * i] << 8) | t.content[2 * i + 1]);
      return true;
    }
    case CERT_RDN_UTF8_STRING:
      out = Utf8ToUtf16(std::string_view(reinterpret_cast<const char*>(t.content), t.length));
      return true;
    default:
      return false;
  }
}

// Drops the first NUL and everything after it; a string without NUL is left as it is.
void CutAtNul(std::u16string& s) {
  size_t z = s.find(u'\0');
  if (z != std::u16string::npos) s.resize(z);
}

void SetWide(CHeapBlob& value, const std::u16string& text) {
  // text plus one NUL, native (little-endian) code units
  size_t n = text.size() + 1;
  // Keeps the byte count, two per code unit, within a DWORD.
  if (n > 0x7FFFFFFF) ThrowHr(E_OUTOFMEMORY);
  value.Set(static_cast<DWORD>(n * sizeof(char16_t)), text.c_str());
}

// Returns the decimal value of exactly n characters, or -1 if any is not a digit; callers pass
// only 2 or 4, so v cannot overflow.
int Digits(const char* s, int n) {
  int v = 0;
  for (int i = 0; i < n; ++i) {
    if (s[i] < '0' || s[i] > '9') return -1;
    v = v * 10 + (s[i] - '0');
  }
  return v;
}

}  // namespace

// ---- time ----

bool VlEncodeFileTime(const FILETIME& ft, CHeapBlob& out) {
  SYSTEMTIME st;
  // A four-digit year is the widest the text form allows.
  if (!vl::FileTimeToSystemTime(ft, st) || st.wYear > 9999) return false;
  // Digits written directly: this runs for every event a callback carries.
  char text[20];
  size_t n = 0;
  // Writes v as exactly digits decimal digits from right to left, padding with zeros, and moves n
  // past them.
  auto put = [&](unsigned v, int digits) {
    for (int i = digits - 1; i >= 0; --i, v /= 10) text[n + i] = static_cast<char>('0' + v % 10);
    n += digits;
  };
  uint8_t tag;
  // This is the window of years that two-digit UTCTime covers, matching the decoder's rule; a year
  // of 1949 or 2050 takes the four-digit GeneralizedTime form instead.
  if (st.wYear >= 1950 && st.wYear <= 2049) {
    tag = der::kUtcTime;
    put(st.wYear % 100u, 2);
  } else {
    tag = der::kGeneralizedTime;
    put(st.wYear, 4);
  }
  for (unsigned v : {unsigned{st.wMonth}, unsigned{st.wDay}, unsigned{st.wHour}, unsigned{st.wMinute},
                     unsigned{st.wSecond}})
    put(v, 2);
  // Milliseconds are not written, and the result is 13 or 15 characters, well within text.
  text[n++] = 'Z';
  return MakeTlv(tag, reinterpret_cast<const uint8_t*>(text), n, out);
}

namespace {

// Parses the text of a UTCTime (utc) or GeneralizedTime into 100 ns units since 1601.
bool ParseTimeText(const char* s, size_t n, bool utc, uint64_t& out) {
  SYSTEMTIME st{};
  size_t i = 0;
  // Reads count digits at i and moves i past them only on success; running out of text or a
  // non-digit gives -1.
  auto take = [&](int count) -> int {
    if (n - i < static_cast<size_t>(count)) return -1;
    int v = Digits(s + i, count);
    if (v >= 0) i += static_cast<size_t>(count);
    return v;
  };
  int year;
  if (utc) {
    int yy = take(2);
    if (yy < 0) return false;
    // Two-digit years 00-49 mean 2000-2049 and 50-99 mean 1950-1999.
    year = yy < 50 ? 2000 + yy : 1900 + yy;
  } else {
    year = take(4);
    if (year < 0) return false;
  }
  int month = take(2), day = take(2), hour = take(2);
  if (month < 0 || day < 0 || hour < 0) return false;
  int minute = 0, second = 0;
  uint64_t fraction = 0;  // 100 ns units
  bool haveMinute = false;
  // GeneralizedTime may stop after the hour, and seconds may also be absent; UTCTime must have
  // minutes.
  if (i < n && s[i] >= '0' && s[i] <= '9') {
    minute = take(2);
    if (minute < 0) return false;
    haveMinute = true;
  } else if (utc) {
    return false;
  }
  if (haveMinute && i < n && s[i] >= '0' && s[i] <= '9') {
    second = take(2);
    if (second < 0) return false;
  }
  if (!utc && i < n && (s[i] == '.' || s[i] == ',')) {
    ++i;
    // Each later digit is worth a tenth of the one before: ".25" adds 2 × 1000000 + 5 × 100000 =
    // 2500000 units, a quarter second. After the seventh digit the scale reaches zero, so further
    // digits are accepted but add nothing.
    uint64_t scale = 1000000;  // first digit: 1/10 s = 10^6 * 100 ns
    size_t start = i;
    while (i < n && s[i] >= '0' && s[i] <= '9') {
      fraction += static_cast<uint64_t>(s[i] - '0') * scale;
      scale /= 10;
      ++i;
    }
    if (i == start) return false;
  }
  // A zone is required: Z, or +HHMM or -HHMM with hours up to 23 and minutes up to 59.
  int64_t offsetMinutes = 0;
  if (i < n && s[i] == 'Z') {
    ++i;
  } else if (i < n && (s[i] == '+' || s[i] == '-')) {
    int sign = s[i] == '-' ? -1 : 1;
    ++i;
    int oh = take(2), om = take(2);
    if (oh < 0 || om < 0 || oh > 23 || om > 59) return false;
    offsetMinutes = sign * (oh * 60 + om);
  } else {
    return false;  // local time without a zone
  }
  // Any character after the zone makes the whole text invalid.
  if (i != n) return false;
  st.wYear = static_cast<WORD>(year);
  st.wMonth = static_cast<WORD>(month);
  st.wDay = static_cast<WORD>(day);
  st.wHour = static_cast<WORD>(hour);
  st.wMinute = static_cast<WORD>(minute);
  st.wSecond = static_cast<WORD>(second);
  FILETIME ft;
  // Month, day, hour, minute and second have no range checks here, so only
  // vl::SystemTimeToFileTime can refuse them.
  if (!vl::SystemTimeToFileTime(st, ft)) return false;
  int64_t v = static_cast<int64_t>(FileTimeToU64(ft) + fraction);
  // The text gives local time, equal to UTC plus the offset, so the offset is subtracted: "+0130"
  // removes 90 × 60 × 10000000 units. A result before the start of 1601 is refused.
  v -= offsetMinutes * 60 * 10000000LL;
  if (v < 0) return false;
  out = static_cast<uint64_t>(v);
  return true;
}

}  // namespace

// Accepts only one complete UTCTime or GeneralizedTime element; ft is written only on success.
bool VlDecodeFileTime(const BYTE* p, DWORD cb, FILETIME& ft) {
  der::Tlv t;
  if (!der::ParseSingle(p, cb, t)) return false;
  if (t.ident != der::kUtcTime && t.ident != der::kGeneralizedTime) return false;
  uint64_t v;
  if (!ParseTimeText(reinterpret_cast<const char*>(t.content), t.length, t.ident == der::kUtcTime, v)) return false;
  // Fractions of a second are dropped.
  v -= v % 10000000ull;
  // Only times that can be written again (years up to 9999 after the zone offset).
  SYSTEMTIME st;
  if (!vl::FileTimeToSystemTime(U64ToFileTime(v), st) || st.wYear > 9999) return false;
  ft = U64ToFileTime(v);
  return true;
}

// ---- CVLAnyBlob ----

CHeapBlob* CVLAnyBlob::Encode(CHeapBlob& result, DWORD structType) const {
  // Built aside, so that result may be this blob itself.
  CHeapBlob out;
  // A structType of 0 means the blob's own type.
  DWORD type = structType ? structType : m_dwStructType;
  bool ok = false;
  switch (type) {
    case X509_OCTET_STRING:
      ok = MakeTlv(der::kOctetString, pbData, cbData, out);
      break;
    case X509_MULTI_BYTE_INTEGER: {
      // Native little-endian two's complement; shortest big-endian form.
      std::vector<uint8_t> be(cbData ? cbData : 1, 0);
      // Reversing turns native little-endian bytes into big-endian; an empty value becomes one
      // zero byte, that is, INTEGER 0.
      std::reverse_copy(pbData, pbData + cbData, be.begin());
      size_t s = 0;
      // A leading 00 is dropped while the next byte's top bit is clear, and a leading FF while it
      // is set, since neither changes the value. For example, bytes 80 00 become 00 80, which
      // keeps the sign byte of 128, and FF FF become FF, that is, -1.
      while (s + 1 < be.size() && ((be[s] == 0x00 && !(be[s + 1] & 0x80)) || (be[s] == 0xFF && (be[s + 1] & 0x80))))
        ++s;
      ok = MakeTlv(der::kInteger, be.data() + s, be.size() - s, out);
      break;
    }
    case X509_MULTI_BYTE_UINT: {
      std::vector<uint8_t> be;
      be.reserve(cbData + 1u);
      size_t top = cbData;
      while (top > 0 && pbData[top - 1] == 0) --top;
      if (top == 0) {
        be.push_back(0);
      } else {
        if (pbData[top - 1] & 0x80) be.push_back(0);
        for (size_t k = top; k > 0; --k) be.push_back(pbData[k - 1]);
      }
      ok = MakeTlv(der::kInteger, be.data(), be.size(), out);
      break;
    }
    case X509_CHOICE_OF_TIME: {
      if (cbData != sizeof(FILETIME)) break;
      FILETIME ft;
      std::memcpy(&ft, pbData, sizeof ft);
      ok = VlEncodeFileTime(ft, out);
      break;
    }
    case X509_ANY_STRING:
      // Each string type supplies its own text form here; the base blob has none and fails.
      ok = EncodeString(out);
      break;
    default:
      break;
  }
  // result is emptied even on failure, so a null return always leaves it empty.
  result.Free();
  if (!ok) return nullptr;
  result.Swap(out);
  return &result;
}

// Decodes the element the blob itself holds and replaces its bytes with the native value only on
// success; on failure the blob keeps its encoded bytes.
bool CVLAnyBlob::Decode(DWORD structType) {
  DWORD type = structType ? structType : m_dwStructType;
  der::Tlv t;
  if (!der::ParseSingle(pbData, cbData, t)) return false;
  CHeapBlob value;
  switch (type) {
    case X509_OCTET_STRING:
      if (t.ident != der::kOctetString) return false;
      value.Set(static_cast<DWORD>(t.length), t.content);
      break;
    case X509_MULTI_BYTE_INTEGER:
    case X509_MULTI_BYTE_UINT: {
      if (t.ident != der::kInteger) return false;
      const uint8_t* c = t.content;
      size_t n = t.length;
      // The unsigned form does not count its one leading 00 (sign) byte.
      if (type == X509_MULTI_BYTE_UINT && n > 1 && c[0] == 0) ++c, --n;
      // Reversed back to native little-endian order, the same shortest form Encode writes.
      std::vector<uint8_t> le(c, c + n);
      std::reverse(le.begin(), le.end());
      value.Set(static_cast<DWORD>(le.size()), le.data());
      break;
    }
    case X509_CHOICE_OF_TIME: {
      FILETIME ft;
      // Parses the whole element again, because VlDecodeFileTime takes the encoded bytes rather
      // than a parsed TLV.
      if (!VlDecodeFileTime(pbData, cbData, ft)) return false;
      value.Set(sizeof ft, &ft);
      break;
    }
    case X509_ANY_STRING:
      if (!DecodeString(t, value)) return false;
      break;
    default:
      return false;
  }
  Free(true);
  Swap(value);
  return true;
}

// Loads src into this blob and decodes it in place. A null src or a failed decode leaves the blob
// empty and returns false.
bool CVLAnyBlob::DecodeFrom(const CRYPTOAPI_BLOB* src, DWORD structType) {
  if (!src) {
    Free(true);
    return false;
  }
  // When src is this blob, copying it onto itself is skipped.
  if (src != static_cast<const CRYPTOAPI_BLOB*>(this)) Set(src->cbData, src->pbData);
  if (Decode(structType)) return true;
  Free(true);
  return false;
}

// The base blob has no text form, so X509_ANY_STRING encoding and decoding fail for it;
// CVLWStrBlob and CVLDoubleBlob define their own.
bool CVLAnyBlob::EncodeString(CHeapBlob&) const { return false; }
bool CVLAnyBlob::DecodeString(const der::Tlv&, CHeapBlob&) const { return false; }

// ---- typed values ----

CVLGUIDBlob::CVLGUIDBlob(const GUID& g) {
  // Stores the 16 bytes that GuidToNetworkBytes gives, and Value reads them back with
  // GuidFromNetworkBytes.
  auto b = GuidToNetworkBytes(g);
  Set(16, b.data());
}

// Any size other than 16 gives GUID_NULL.
GUID CVLGUIDBlob::Value() const noexcept { return cbData == 16 && pbData ? GuidFromNetworkBytes(pbData) : GUID_NULL; }

CVLIntBlob::CVLIntBlob(int32_t v) : CVLAnyBlob(X509_MULTI_BYTE_INTEGER) {
  // Stored as four native little-endian bytes; Encode shortens them.
  uint8_t b[4] = {uint8_t(v), uint8_t(uint32_t(v) >> 8), uint8_t(uint32_t(v) >> 16), uint8_t(uint32_t(v) >> 24)};
  Set(4, b);
}

// After Decode the blob may hold from one to four shortest-form bytes, so the top byte's sign is
// spread into the unused high bytes: a stored FE gives 0xFFFFFFFE, which is -2. Empty or longer
// values give 0.
int32_t CVLIntBlob::Value() const noexcept {
  if (cbData == 0 || cbData > 4 || !pbData) return 0;
  uint32_t v = (pbData[cbData - 1] & 0x80) ? 0xFFFFFFFFu : 0;
  for (DWORD k = cbData; k > 0; --k) v = (v << 8) | pbData[k - 1];
  return static_cast<int32_t>(v);
}

CVLUIntBlob::CVLUIntBlob(uint32_t v) : CVLAnyBlob(X509_MULTI_BYTE_UINT) {
  uint8_t b[4] = {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)};
  Set(4, b);
}

// Same byte order as CVLIntBlob::Value, but zero-extended; more than four bytes gives 0.
uint32_t CVLUIntBlob::Value() const noexcept {
  if (cbData == 0 || cbData > 4 || !pbData) return 0;
  uint32_t v = 0;
  for (DWORD k = cbData; k > 0; --k) v = (v << 8) | pbData[k - 1];
  return v;
}

CVLWStrBlob::CVLWStrBlob(const WCHAR* s) : CVLAnyBlob(X509_ANY_STRING) {
  // A null pointer leaves the blob empty, without even a NUL.
  if (s) SetWide(*this, std::u16string(s));
}

CVLWStrBlob::CVLWStrBlob(std::u16string_view s) : CVLAnyBlob(X509_ANY_STRING) {
  std::u16string t(s);
  // Only the text up to its first NUL is stored, followed by one NUL.
  CutAtNul(t);
  SetWide(*this, t);
}

std::u16string CVLWStrBlob::Value() const {
  // A trailing odd byte is ignored, and the stored NUL is removed by CutAtNul.
  std::u16string s(cbData / 2, u'\0');
  if (!s.empty()) std::memcpy(s.data(), pbData, s.size() * 2);
  CutAtNul(s);
  return s;
}

// Swaps each native code unit into big-endian order, including the stored NUL, so the BMPString
// content ends in 00 00; an odd byte count is refused.
bool CVLWStrBlob::EncodeString(CHeapBlob& out) const {
  if (cbData % 2) return false;
  std::vector<uint8_t> be(cbData);
  for (DWORD i = 0; i < cbData; i += 2) {
    be[i] = pbData[i + 1];
    be[i + 1] = pbData[i];
  }
  return MakeTlv(der::kBmpString, be.data(), be.size(), out);
}

// Any supported string type is accepted, and the text is stored up to its first NUL plus one NUL,
// the form Value expects.
bool CVLWStrBlob::DecodeString(const der::Tlv& t, CHeapBlob& value) const {
  std::u16string text;
  if (!CharStringToText(t, text)) return false;
  CutAtNul(text);
  SetWide(value, text);
  return true;
}

// Keeps the raw bytes of the double, but its struct type makes Encode write it as text.
CVLDoubleBlob::CVLDoubleBlob(double v) : CVLAnyBlob(X509_ANY_STRING) { Set(sizeof v, &v); }

double CVLDoubleBlob::Value() const noexcept {
  double v = 0;
  if (cbData == sizeof v && pbData) std::memcpy(&v, pbData, sizeof v);
  return v;
}

// Writes the number as text in the C locale, so the decimal point is always '.', as an IA5String
// whose content includes the terminating NUL.
bool CVLDoubleBlob::EncodeString(CHeapBlob& out) const {
  if (cbData != sizeof(double)) return false;
  double v;
  std::memcpy(&v, pbData, sizeof v);
  char text[64];
  int n = WithCLocale([&] { return std::snprintf(text, sizeof text - 1, "%1.24lg", v); });
  // Output of 63 characters or more would have been cut short, so it is refused rather than
  // written partly.
  if (n < 0 || n >= static_cast<int>(sizeof text - 1)) return false;
  text[n] = 0;
  return MakeTlv(der::kIa5String, reinterpret_cast<const uint8_t*>(text), static_cast<size_t>(n) + 1, out);
}

// Reads the number back from the leading text of the string; characters after the number are not
// checked.
bool CVLDoubleBlob::DecodeString(const der::Tlv& t, CHeapBlob& value) const {
  DWORD vt = der::StringValueType(t.ident);
  std::string text;
  // Types whose CERT_RDN_ value falls from NUMERIC through VISIBLE are taken as single-byte text.
  if (vt >= CERT_RDN_NUMERIC_STRING && vt <= CERT_RDN_VISIBLE_STRING) {
    text.assign(reinterpret_cast<const char*>(t.content), t.length);
  } else if (vt == CERT_RDN_BMP_STRING) {
    std::u16string w;
    if (!CharStringToText(t, w)) return false;
    // Non-ASCII units become '?', which ends the number for sscanf.
    for (char16_t c : w) text.push_back(c < 0x80 ? static_cast<char>(c) : '?');
  } else {
    return false;
  }
  // Removes the NUL that EncodeString adds and anything after it.
  size_t z = text.find('\0');
  if (z != std::string::npos) text.resize(z);
  double v = 0;
  int matched = WithCLocale([&] { return std::sscanf(text.c_str(), "%lg", &v); });
  if (matched != 1) return false;
  value.Set(sizeof v, &v);
  return true;
}

// ---- CVLAsnSequence ----

struct CVLAsnSequenceLayout {
  // The object's leading fields line up with CRYPT_SEQUENCE_OF_ANY, so a pointer to it can be read
  // as that struct; the third assertion fixes m_cursor at byte 16.
  static_assert(offsetof(CVLAsnSequence, m_cValue) == offsetof(CRYPT_SEQUENCE_OF_ANY, cValue));
  static_assert(offsetof(CVLAsnSequence, m_rgValue) == offsetof(CRYPT_SEQUENCE_OF_ANY, rgValue));
  static_assert(offsetof(CVLAsnSequence, m_cursor) == 16);
};

// A nonzero count creates that many zeroed, empty items, which Decode then fills; the array comes
// from calloc, so it is released with free.
CVLAsnSequence::CVLAsnSequence(DWORD count) : m_cValue(0), m_rgValue(nullptr), m_cursor(0), m_capacity(0) {
  if (count) {
    m_rgValue = static_cast<CRYPTOAPI_BLOB*>(std::calloc(count, sizeof(CRYPTOAPI_BLOB)));
    if (!m_rgValue) ThrowHr(E_OUTOFMEMORY);
    m_cValue = m_capacity = count;
  }
}

CVLAsnSequence::~CVLAsnSequence() { Clear(); }

CVLAsnSequence::CVLAsnSequence(CVLAsnSequence&& o) noexcept
    : m_cValue(o.m_cValue), m_rgValue(o.m_rgValue), m_cursor(o.m_cursor), m_capacity(o.m_capacity) {
  // The source is left empty, so its destructor frees nothing the new owner holds.
  o.m_cValue = o.m_cursor = o.m_capacity = 0;
  o.m_rgValue = nullptr;
}

CVLAsnSequence& CVLAsnSequence::operator=(CVLAsnSequence&& o) noexcept {
  if (this != &o) {
    Clear();
    m_cValue = o.m_cValue;
    m_rgValue = o.m_rgValue;
    m_cursor = o.m_cursor;
    m_capacity = o.m_capacity;
    o.m_cValue = o.m_cursor = o.m_capacity = 0;
    o.m_rgValue = nullptr;
  }
  return *this;
}

// Frees every item's buffer, then the array, and resets the cursor, so the sequence can be reused.
void CVLAsnSequence::Clear() noexcept {
  for (DWORD i = 0; i < m_cValue; ++i) _heap_allocator::Free(m_rgValue[i].pbData, true);
  std::free(m_rgValue);
  m_rgValue = nullptr;
  m_cValue = m_cursor = m_capacity = 0;
}

// Takes ownership of buf. If growing fails, buf is freed before the throw, so callers never have
// to clean it up. Capacity goes 0, 4, 8, 16 and so on, and stops below 0x7FFFFFFF so that doubling
// stays within a DWORD.
void CVLAsnSequence::Append(BYTE* buf, DWORD cb) {
  if (m_cValue == m_capacity) {
    if (m_capacity >= 0x7FFFFFFFu) {
      _heap_allocator::Free(buf, true);
      ThrowHr(E_OUTOFMEMORY);
    }
    DWORD cap = m_capacity < 4 ? 4 : m_capacity * 2;
    void* n = std::realloc(m_rgValue, static_cast<size_t>(cap) * sizeof(CRYPTOAPI_BLOB));
    if (!n) {
      _heap_allocator::Free(buf, true);
      ThrowHr(E_OUTOFMEMORY);
    }
    m_rgValue = static_cast<CRYPTOAPI_BLOB*>(n);
    m_capacity = cap;
  }
  m_rgValue[m_cValue].cbData = cb;
  m_rgValue[m_cValue].pbData = buf;
  ++m_cValue;
}

// Encodes value with its own struct type and appends the encoding; an encoding failure throws
// kCryptBadEncode.
void CVLAsnSequence::AppendValue(const CVLAnyBlob& value) {
  CHeapBlob enc;
  if (!value.Encode(enc)) ThrowHr(kCryptBadEncode);
  DWORD cb;
  BYTE* p = enc.Detach(&cb);
  Append(p, cb);
}

// d must hold exactly one complete element; it is copied, so the caller keeps its buffer.
CVLAsnSequence& CVLAsnSequence::AddEncoded(const CRYPTOAPI_BLOB* d) {
  if (!d) ThrowHr(E_POINTER);
  if (d->cbData == 0 || !d->pbData) ThrowHr(E_INVALIDARG);
  der::Tlv t;
  if (!der::ParseSingle(d->pbData, d->cbData, t)) ThrowHr(NTE_BAD_DATA);
  CHeapBlob copy(d->cbData, d->pbData);
  DWORD cb;
  BYTE* p = copy.Detach(&cb);
  Append(p, cb);
  return *this;
}

// Adds inner as one nested SEQUENCE item, which ReadSequence can split again.
CVLAsnSequence& CVLAsnSequence::AddSequence(const CVLAsnSequence& inner) {
  CHeapBlob enc;
  if (!inner.Encode(enc)) ThrowHr(kCryptBadEncode);
  DWORD cb;
  BYTE* p = enc.Detach(&cb);
  Append(p, cb);
  return *this;
}

CVLAsnSequence& CVLAsnSequence::AddBlob(const CRYPTOAPI_BLOB& blob) { return AddBlob(blob.cbData, blob.pbData); }

CVLAsnSequence& CVLAsnSequence::AddBlob(DWORD cb, const void* p) {
  CHeapBlob enc;
  // A null pointer gives an empty OCTET STRING, whatever cb says.
  MakeTlv(der::kOctetString, static_cast<const uint8_t*>(p), p ? cb : 0, enc) ? void() : ThrowHr(kCryptBadEncode);
  DWORD n;
  BYTE* b = enc.Detach(&n);
  Append(b, n);
  return *this;
}

CVLAsnSequence& CVLAsnSequence::AddGuid(const GUID& g) {
  // ReadGUID reads this item back as a 16-byte OCTET STRING.
  AppendValue(CVLGUIDBlob(g));
  return *this;
}
CVLAsnSequence& CVLAsnSequence::AddInt(int32_t v) {
  AppendValue(CVLIntBlob(v));
  return *this;
}
CVLAsnSequence& CVLAsnSequence::AddULong(uint32_t v) {
  // CVLULongBlob(v)'s encoding, built in place: the shortest unsigned INTEGER.
  uint8_t be[5];
  size_t n = 0;
  int top = 4;
  while (top > 0 && ((v >> (8 * (top - 1))) & 0xFF) == 0) --top;
  if (top == 0) {
    be[n++] = 0;
  } else {
    if ((v >> (8 * (top - 1))) & 0x80) be[n++] = 0;
    for (int k = top; k > 0; --k) be[n++] = static_cast<uint8_t>(v >> (8 * (k - 1)));
  }
  CHeapBlob enc;
  // At most five content bytes, so MakeTlv cannot refuse them.
  MakeTlv(der::kInteger, be, n, enc);
  DWORD cb;
  BYTE* p = enc.Detach(&cb);
  Append(p, cb);
  return *this;
}
namespace {

// The unsigned INTEGER of the first n little-endian bytes of v.
CVLAnyBlob UnsignedOf(uint64_t v, DWORD n) {
  BYTE le[8];
  // Only n ≤ 8 bytes are taken; the result encodes as the shortest unsigned INTEGER.
  for (DWORD i = 0; i < n; ++i) le[i] = static_cast<BYTE>(v >> (8 * i));
  return CVLAnyBlob(n, le, X509_MULTI_BYTE_UINT);
}

// The value of an unsigned INTEGER item of 1 to maxBytes decoded bytes (0 for another
// length); false when there is no item or it is not an INTEGER.
bool ReadUnsigned(CVLAsnSequence& seq, DWORD maxBytes, uint64_t& out) {
  // The cursor moves past the item even when decoding then fails.
  const CRYPTOAPI_BLOB* item = seq.Next();
  if (!item) return false;
  CVLAnyBlob b(X509_MULTI_BYTE_UINT);
  if (!b.DecodeFrom(item, X509_MULTI_BYTE_UINT)) return false;
  out = 0;
  // A value of 0x010000 read with maxBytes 2 decodes to three bytes and so gives 0.
  if (b.cbData == 0 || b.cbData > maxBytes || !b.pbData) return true;
  for (DWORD k = b.cbData; k > 0; --k) out = (out << 8) | b.pbData[k - 1];
  return true;
}

}  // namespace

CVLAsnSequence& CVLAsnSequence::AddUShort(uint16_t v) {
  // Encodes like AddULong, as the shortest unsigned INTEGER, so ReadULong can also read these
  // items.
  AppendValue(UnsignedOf(v, 2));
  return *this;
}
CVLAsnSequence& CVLAsnSequence::AddULongLong(uint64_t v) {
  AppendValue(UnsignedOf(v, 8));
  return *this;
}
CVLAsnSequence& CVLAsnSequence::AddString(const WCHAR* s) {
  // A null pointer encodes the empty CVLWStrBlob, an empty BMPString without NUL, which ReadString
  // turns into an empty string just as it does for "".
  if (s) return AddString(std::u16string_view(s));
  AppendValue(CVLWStrBlob(s));
  return *this;
}
CVLAsnSequence& CVLAsnSequence::AddString(std::u16string_view s) {
  // CVLWStrBlob(s)'s encoding, built in place: the BMPString of the text up to its first
  // NUL, with one NUL.
  size_t z = s.find(u'\0');
  if (z != std::u16string_view::npos) s = s.substr(0, z);
  size_t units = s.size() + 1;
  if (units > 0x7FFFFFFF) ThrowHr(E_OUTOFMEMORY);
  size_t len = units * 2;
  if (len > kMaxContent) ThrowHr(kCryptBadEncode);
  size_t total = der::HeaderSize(len) + len;
  auto* buf = static_cast<BYTE*>(_heap_allocator::Alloc(total));
  if (!buf) ThrowHr(E_OUTOFMEMORY);
  BYTE* p = der::WriteHeader(buf, der::kBmpString, len);
  // Code units go out big-endian: "Hi" gives content 00 48 00 69, then the closing 00 00.
  for (char16_t c : s) {
    *p++ = static_cast<BYTE>(c >> 8);
    *p++ = static_cast<BYTE>(c);
  }
  p[0] = p[1] = 0;
  Append(buf, static_cast<DWORD>(total));
  return *this;
}
CVLAsnSequence& CVLAsnSequence::AddDouble(double v) {
  // Written as an IA5String of the number's text; ReadDouble parses it back.
  AppendValue(CVLDoubleBlob(v));
  return *this;
}
CVLAsnSequence& CVLAsnSequence::AddFileTime(const FILETIME& ft) {
  CHeapBlob enc;
  // A year past 9999 cannot be written and throws kCryptBadEncode.
  if (!VlEncodeFileTime(ft, enc)) ThrowHr(kCryptBadEncode);
  DWORD cb;
  BYTE* p = enc.Detach(&cb);
  Append(p, cb);
  return *this;
}

// Each call hands out the next item and advances; at the end it returns null. Items appended later
// are still reached, because nothing resets the cursor except Clear, moves and Decode.
const CRYPTOAPI_BLOB* CVLAsnSequence::Next() noexcept {
  if (m_cursor >= m_cValue) return nullptr;
  return &m_rgValue[m_cursor++];
}

bool CVLAsnSequence::NextOctets(const BYTE*& p, DWORD& cb) {
  const CRYPTOAPI_BLOB* item = Next();
  der::Tlv t;
  // The cursor advances even when the item is not an OCTET STRING.
  if (!item || !der::ParseSingle(item->pbData, item->cbData, t) || t.ident != der::kOctetString) return false;
  // p points into the item's own buffer and stays valid only while the sequence keeps that item.
  p = t.content;
  cb = static_cast<DWORD>(t.length);
  return true;
}

CVLAsnSequence& CVLAsnSequence::ReadInt(int32_t& out) {
  if (const CRYPTOAPI_BLOB* item = Next()) {
    CVLIntBlob b;
    // out is changed only when an item exists and decodes; values longer than four bytes then give
    // 0.
    if (b.DecodeFrom(item, X509_MULTI_BYTE_INTEGER)) out = b.Value();
  }
  return *this;
}

CVLAsnSequence& CVLAsnSequence::ReadULong(uint32_t& out) {
  // What CVLUIntBlob decodes and gives, read in place.
  const CRYPTOAPI_BLOB* item = Next();
  der::Tlv t;
  if (!item || !der::ParseSingle(item->pbData, item->cbData, t) || t.ident != der::kInteger) return *this;
  const uint8_t* c = t.content;
  size_t n = t.length;
  // For example, content 00 FF becomes 255; more than four bytes remaining gives 0.
  if (n > 1 && c[0] == 0) ++c, --n;  // the sign byte
  uint32_t v = 0;
  if (n <= 4)
    for (size_t i = 0; i < n; ++i) v = (v << 8) | c[i];
  out = v;
  return *this;
}

// Values longer than two bytes give 0, and a missing or non-INTEGER item leaves out unchanged.
CVLAsnSequence& CVLAsnSequence::ReadUShort(uint16_t& out) {
  uint64_t v = 0;
  if (ReadUnsigned(*this, 2, v)) out = static_cast<uint16_t>(v);
  return *this;
}

CVLAsnSequence& CVLAsnSequence::ReadULongLong(uint64_t& out) {
  uint64_t v = 0;
  if (ReadUnsigned(*this, 8, v)) out = v;
  return *this;
}

CVLAsnSequence& CVLAsnSequence::ReadGUID(GUID& out) {
  const BYTE* p;
  DWORD cb;
  // A non-OCTET STRING item leaves out unchanged, and a wrong length gives GUID_NULL.
  if (NextOctets(p, cb)) out = cb == 16 ? GuidFromNetworkBytes(p) : GUID_NULL;
  return *this;
}

CVLAsnSequence& CVLAsnSequence::ReadString(std::u16string& out) {
  // What CVLWStrBlob decodes and gives, read in place.
  const CRYPTOAPI_BLOB* item = Next();
  der::Tlv t;
  if (!item || !der::ParseSingle(item->pbData, item->cbData, t)) return *this;
  std::u16string text;
  // out is only replaced when the item is a supported string, so failures keep its old text.
  if (!CharStringToText(t, text)) return *this;
  CutAtNul(text);
  out = std::move(text);
  return *this;
}

CVLAsnSequence& CVLAsnSequence::ReadStringTo(WCHAR*& out) {
  if (const CRYPTOAPI_BLOB* item = Next()) {
    CVLWStrBlob b;
    if (b.DecodeFrom(item, X509_ANY_STRING)) {
      std::u16string s = b.Value();
      // The previous string is freed only after a new copy exists, and only on success.
      WCHAR* n = VlHeapStrDup(s.c_str(), s.size());
      VlHeapStrFree(out);
      out = n;
    }
  }
  return *this;
}

CVLAsnSequence& CVLAsnSequence::ReadDouble(double& out) {
  if (const CRYPTOAPI_BLOB* item = Next()) {
    CVLDoubleBlob b;
    if (b.DecodeFrom(item, X509_ANY_STRING)) out = b.Value();
  }
  return *this;
}

// Unlike the other readers, this one throws: CRYPT_E_ASN1_EOD past the end, CRYPT_E_ASN1_BADTAG
// for a non-time element, CRYPT_E_ASN1_CORRUPT for bad encoding or text.
CVLAsnSequence& CVLAsnSequence::ReadFileTime(FILETIME& out) {
  const CRYPTOAPI_BLOB* item = Next();
  if (!item) ThrowHr(CRYPT_E_ASN1_EOD);
  der::Tlv t;
  if (!der::ParseSingle(item->pbData, item->cbData, t)) ThrowHr(CRYPT_E_ASN1_CORRUPT);
  if (t.ident != der::kUtcTime && t.ident != der::kGeneralizedTime) ThrowHr(CRYPT_E_ASN1_BADTAG);
  FILETIME ft;
  if (!VlDecodeFileTime(item->pbData, item->cbData, ft)) ThrowHr(CRYPT_E_ASN1_CORRUPT);
  out = ft;
  return *this;
}

// Copies the raw item, header included, so it can go back in through AddEncoded.
CVLAsnSequence& CVLAsnSequence::ReadEncoded(CHeapBlob& out) {
  const CRYPTOAPI_BLOB* item = Next();
  out.Assign(item);
  return *this;
}

// Decodes into a temporary so out is untouched when the item is missing or is not a SEQUENCE.
bool CVLAsnSequence::ReadSequence(CVLAsnSequence& out) {
  const CRYPTOAPI_BLOB* item = Next();
  if (!item) return false;
  CVLAsnSequence tmp;
  if (!tmp.Decode(item)) return false;
  out = std::move(tmp);
  return true;
}

// Concatenates every item, in order, as the content of one SEQUENCE. Items without data are
// skipped in both passes, so the total matches the bytes copied; content too large for a 32-bit
// size returns false.
bool CVLAsnSequence::Encode(CHeapBlob& out) const {
  size_t total = 0;
  for (DWORD i = 0; i < m_cValue; ++i) {
    if (!m_rgValue[i].pbData) continue;
    total += m_rgValue[i].cbData;
    if (total > kMaxContent) return false;
  }
  size_t size = der::HeaderSize(total) + total;
  auto* buf = static_cast<BYTE*>(_heap_allocator::Alloc(size));
  if (!buf) ThrowHr(E_OUTOFMEMORY);
  BYTE* p = der::WriteHeader(buf, der::kSequence, total);
  for (DWORD i = 0; i < m_cValue; ++i) {
    if (!m_rgValue[i].pbData || !m_rgValue[i].cbData) continue;
    std::memcpy(p, m_rgValue[i].pbData, m_rgValue[i].cbData);
    p += m_rgValue[i].cbData;
  }
  out.Attach(static_cast<DWORD>(size), buf);
  return true;
}

bool CVLAsnSequence::Decode(const CRYPTOAPI_BLOB* src) { return src && Decode(src->pbData, src->cbData); }

bool CVLAsnSequence::Decode(const BYTE* data, DWORD cb) {
  der::Tlv outer;
  if (!der::ParseSingle(data, cb, outer) || outer.ident != der::kSequence) return false;
  // First pass: every element must lie within the content.
  DWORD count = 0;
  // Each element has at least two header bytes, so pos always advances and the loop ends.
  for (size_t pos = 0; pos < outer.length;) {
    der::Tlv e;
    if (!der::ParseTlv(outer.content + pos, outer.length - pos, e)) return false;
    pos += e.Total();
    ++count;
  }
  CVLAsnSequence fresh(count);
  size_t pos = 0;
  for (DWORD i = 0; i < count; ++i) {
    der::Tlv e;
    // The result is not checked because the first pass already parsed these same positions.
    der::ParseTlv(outer.content + pos, outer.length - pos, e);
    CHeapBlob copy(static_cast<DWORD>(e.Total()), outer.content + pos);
    DWORD n;
    fresh.m_rgValue[i].pbData = copy.Detach(&n);
    fresh.m_rgValue[i].cbData = n;
    pos += e.Total();
  }
  *this = std::move(fresh);
  return true;
}

/*
 * Holds one authentication record, a user name and name type plus one credential chosen by dwKind
 * (text, a number, a data blob, or a signed time with its signature), in the
 * VL_AUTHENTICATION_INFO fields it derives from. Each Set method clears the record before filling
 * it. Encode writes a SEQUENCE of user name, name type, kind, and then the fields for that kind;
 * Decode reads the same order back. Text credentials are wiped before their memory is freed.
 */
#include "vlcommon/authinfo.h"

#include <cstring>

#include "vlcommon/asn.h"
#include "vlplatform/alloc.h"

namespace {

void FreeBlob(CRYPTOAPI_BLOB& b) noexcept {
  if (b.pbData) _heap_allocator::Free(b.pbData, true);
  b.pbData = nullptr;
  b.cbData = 0;
}

// Does not free what to held before; callers run Clear first.
void CopyBlob(CRYPTOAPI_BLOB& to, const CRYPTOAPI_BLOB& from) {
  CHeapBlob copy(from.cbData, from.pbData);
  to.cbData = 0;
  to.pbData = copy.Detach(&to.cbData);
}

// Overwrites the characters, not the terminator, before the string is freed.
void WipeText(WCHAR*& s) noexcept {
  if (s) {
    size_t n = 0;
    while (s[n]) ++n;
    vl::SecureWipe(s, n * sizeof(WCHAR));
  }
  VlHeapStrFree(s, true);
}

}  // namespace

CVLAuthenticationInfo::CVLAuthenticationInfo() noexcept {
  std::memset(static_cast<VL_AUTHENTICATION_INFO*>(this), 0, sizeof(VL_AUTHENTICATION_INFO));
}

// Frees only the member that dwKind selects, so dwKind must match whatever was stored;
// VL_AUTH_INFO_VALUE has nothing to free.
void CVLAuthenticationInfo::Clear() noexcept {
  VlHeapStrFree(pwszUserName);
  switch (dwKind) {
    case VL_AUTH_INFO_TEXT:
    case VL_AUTH_INFO_TEXT2:
      WipeText(pwszText);
      break;
    case VL_AUTH_INFO_DATA:
      FreeBlob(Data);
      break;
    case VL_AUTH_INFO_SIGNED:
      FreeBlob(Signed.Signature);
      break;
    default:
      break;
  }
  std::memset(static_cast<VL_AUTHENTICATION_INFO*>(this), 0, sizeof(VL_AUTHENTICATION_INFO));
}

// text is stored only for the two text kinds, and a null user or text becomes an empty string.
void CVLAuthenticationInfo::SetText(const WCHAR* user, DWORD nameType, DWORD kind, const WCHAR* text) {
  Clear();
  pwszUserName = VlHeapStrDup(user ? user : u"");
  dwNameType = nameType;
  dwKind = kind;
  if (kind == VL_AUTH_INFO_TEXT || kind == VL_AUTH_INFO_TEXT2) pwszText = VlHeapStrDup(text ? text : u"");
}

void CVLAuthenticationInfo::SetValue(const WCHAR* user, DWORD nameType, DWORD value) {
  Clear();
  pwszUserName = VlHeapStrDup(user ? user : u"");
  dwNameType = nameType;
  dwKind = VL_AUTH_INFO_VALUE;
  dwValue = value;
}

void CVLAuthenticationInfo::SetData(const WCHAR* user, DWORD nameType, const CRYPTOAPI_BLOB& data) {
  Clear();
  pwszUserName = VlHeapStrDup(user ? user : u"");
  dwNameType = nameType;
  dwKind = VL_AUTH_INFO_DATA;
  CopyBlob(Data, data);
}

void CVLAuthenticationInfo::SetSigned(const WCHAR* user, DWORD nameType, const FILETIME& time,
                                      const CRYPTOAPI_BLOB& signature) {
  Clear();
  pwszUserName = VlHeapStrDup(user ? user : u"");
  dwNameType = nameType;
  dwKind = VL_AUTH_INFO_SIGNED;
  Signed.Time = time;
  CopyBlob(Signed.Signature, signature);
}

HRESULT CVLAuthenticationInfo::Encode(CHeapBlob& out) const {
  return vl::Guard([&]() -> HRESULT {
    CVLAsnSequence seq;
    // The item order here must match the reads in Decode.
    seq.AddString(pwszUserName).AddULong(dwNameType).AddULong(dwKind);
    switch (dwKind) {
      case VL_AUTH_INFO_TEXT:
      case VL_AUTH_INFO_TEXT2:
        seq.AddString(pwszText);
        break;
      case VL_AUTH_INFO_VALUE:
        seq.AddULong(dwValue);
        break;
      case VL_AUTH_INFO_DATA:
        seq.AddBlob(Data);
        break;
      case VL_AUTH_INFO_SIGNED: {
        CHeapBlob time;
        // The time is encoded first, so a year it cannot write gives E_INVALIDARG before anything
        // else is added.
        if (!VlEncodeFileTime(Signed.Time, time)) return E_INVALIDARG;
        seq.AddEncoded(time).AddBlob(Signed.Signature);
        break;
      }
      default:
        // Other kinds are written with only the first three items.
        break;
    }
    CHeapBlob enc;
    if (!seq.Encode(enc)) return E_OUTOFMEMORY;
    // out is replaced only once the whole encoding has been built.
    out.Free(true);
    out.Swap(enc);
    return S_OK;
  });
}

HRESULT CVLAuthenticationInfo::Decode(const CRYPTOAPI_BLOB* encoded) {
  // Cleared first, so any failure leaves the record empty.
  Clear();
  HRESULT hr = vl::Guard([&]() -> HRESULT {
    CVLAsnSequence seq;
    // The per-kind checks below rely on Count to guarantee that each expected item exists before
    // it is read.
    if (!encoded || !seq.Decode(encoded) || seq.Count() < 3) return NTE_BAD_DATA;
    std::u16string user;
    uint32_t type = 0, kind = 0;
    seq.ReadString(user).ReadULong(type).ReadULong(kind);
    pwszUserName = VlHeapStrDup(user.c_str());
    dwNameType = type;
    dwKind = kind;
    switch (kind) {
      case VL_AUTH_INFO_TEXT:
      case VL_AUTH_INFO_TEXT2: {
        if (seq.Count() < 4) return NTE_BAD_DATA;
        std::u16string text;
        seq.ReadString(text);
        pwszText = VlHeapStrDup(text.c_str());
        // The temporary copy of the secret is overwritten before the string is destroyed.
        vl::SecureWipe(text.data(), text.size() * sizeof(char16_t));
        break;
      }
      case VL_AUTH_INFO_VALUE: {
        if (seq.Count() < 4) return NTE_BAD_DATA;
        uint32_t v = 0;
        seq.ReadULong(v);
        dwValue = v;
        break;
      }
      case VL_AUTH_INFO_DATA: {
        if (seq.Count() < 4) return NTE_BAD_DATA;
        CHeapBlob data;
        seq.ReadBlob(data);
        Data.pbData = data.Detach(&Data.cbData);
        break;
      }
      case VL_AUTH_INFO_SIGNED: {
        if (seq.Count() < 5) return NTE_BAD_DATA;
        FILETIME t{};
        seq.ReadFileTime(t);
        Signed.Time = t;
        CHeapBlob sig;
        seq.ReadBlob(sig);
        Signed.Signature.pbData = sig.Detach(&Signed.Signature.cbData);
        break;
      }
      default:
        // An unknown kind is kept with only the name fields set.
        break;
    }
    return S_OK;
  });
  if (FAILED(hr)) {
    Clear();
    // Every failure except running out of memory is reported as NTE_BAD_DATA.
    return FAILED(hr) && hr != E_OUTOFMEMORY ? NTE_BAD_DATA : hr;
  }
  return S_OK;
}

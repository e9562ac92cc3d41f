// CVLAsnSequence::Decode and every read on outside bytes; a decoded list must encode
// and decode again to the same items.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "vlcommon/asn.h"

namespace {

void ReadAll(CVLAsnSequence& s) {
  for (int kind = 0; kind < 9; ++kind) {
    s.Rewind();
    for (DWORD i = 0; i < s.Count(); ++i) {
      try {
        switch (kind) {
          case 0: { int32_t v = 0; s.ReadInt(v); break; }
          case 1: { uint32_t v = 0; s.ReadULong(v); break; }
          case 2: { GUID g{}; s.ReadGUID(g); break; }
          case 3: { CHeapBlob b; s.ReadBlob(b); break; }
          case 4: { std::u16string t; s.ReadString(t); break; }
          case 5: { WCHAR* p = nullptr; s.ReadStringTo(p); VlHeapStrFree(p); break; }
          case 6: { double d = 0; s.ReadDouble(d); break; }
          case 7: { FILETIME ft{}; s.ReadFileTime(ft); break; }
          case 8: { CVLAsnSequence inner; if (s.ReadSequence(inner)) ReadAll(inner); break; }
        }
      } catch (const vl::com_error&) {
        // ReadFileTime reports a non-time item; the cursor has moved on.
      }
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 0xFFFFFFFFu) return 0;
  CVLAsnSequence s;
  if (s.Decode(data, static_cast<DWORD>(size))) {
    CHeapBlob enc;
    if (!s.Encode(enc)) std::abort();
    CVLAsnSequence again;
    if (!again.Decode(&enc) || again.Count() != s.Count()) std::abort();
    for (DWORD i = 0; i < s.Count(); ++i) {
      const CRYPTOAPI_BLOB* a = s.Item(i);
      const CRYPTOAPI_BLOB* b = again.Item(i);
      if (a->cbData != b->cbData || std::memcmp(a->pbData, b->pbData, a->cbData) != 0) std::abort();
    }
    ReadAll(s);
  }
  // The single-value decoders on the same bytes.
  CRYPTOAPI_BLOB in{static_cast<DWORD>(size), const_cast<uint8_t*>(data)};
  for (DWORD type : {X509_OCTET_STRING, X509_MULTI_BYTE_INTEGER, X509_MULTI_BYTE_UINT, X509_CHOICE_OF_TIME}) {
    CVLAnyBlob a(type);
    a.DecodeFrom(&in, type);
  }
  CVLWStrBlob w;
  if (w.DecodeFrom(&in)) (void)w.Value();
  CVLDoubleBlob d;
  if (d.DecodeFrom(&in)) (void)d.Value();
  FILETIME ft;
  if (VlDecodeFileTime(data, static_cast<DWORD>(size), ft)) {
    CHeapBlob t;
    if (!VlEncodeFileTime(ft, t)) std::abort();  // every decoded time can be written again
  }
  return 0;
}

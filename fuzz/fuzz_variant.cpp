// The client API's VARIANT transport decoder on outside bytes (attribute values arrive
// from client processes and from the host): a decoded value must encode, decode and
// encode again to the same bytes; a failure leaves an empty variant; object values never
// come out.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "vlclient/src/varianttransport.h"

namespace {

bool HasObject(const VARIANT& v) {
  VARTYPE t = v.vt & VT_TYPEMASK;
  if (t == VT_UNKNOWN || t == VT_DISPATCH) return true;
  if ((v.vt & VT_ARRAY) && t == VT_VARIANT && v.parray) {
    auto* items = static_cast<const VARIANT*>(v.parray->pvData);
    for (ULONG i = 0; i < v.parray->rgsabound[0].cElements; ++i)
      if (HasObject(items[i])) return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 0xFFFFFFFFu) return 0;
  vl::Variant v;
  HRESULT hr = vlclient::DecodeVariant(data, static_cast<ULONG>(size), &v);
  if (FAILED(hr)) {
    if (v.vt != VT_EMPTY) std::abort();
    return 0;
  }
  if (HasObject(v)) std::abort();
  if ((v.vt & VT_ARRAY) && v.parray && v.parray->rgsabound[0].lLbound != 0) std::abort();
  CHeapBlob a, c;
  if (FAILED(vlclient::EncodeVariant(v, a))) std::abort();
  vl::Variant again;
  if (FAILED(vlclient::DecodeVariant(a.pbData, a.cbData, &again))) std::abort();
  if (FAILED(vlclient::EncodeVariant(again, c))) std::abort();
  if (a.cbData != c.cbData || std::memcmp(a.pbData, c.pbData, a.cbData) != 0) std::abort();
  return 0;
}

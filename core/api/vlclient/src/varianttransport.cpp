#include "varianttransport.h"

#include <cstring>
#include <vector>

#include "vlcommon/asn.h"
#include "vlplatform/error.h"

namespace vlclient {

namespace {

constexpr int kMaxDepth = 16;  // VARIANT elements holding arrays, nested

// The value bytes of a fixed-size scalar type; 0 for types written as a BSTR, -1 for a
// type without a stream image.
int ScalarSize(VARTYPE vt) {
  switch (vt) {
    case VT_EMPTY: case VT_NULL: case VT_BSTR:
      return 0;
    case VT_UNKNOWN: case VT_DISPATCH: case VT_VARIANT:
      return -1;
    default:
      return VarTypeElementSize(vt) ? static_cast<int>(VarTypeElementSize(vt)) : -1;
  }
}

bool IsObject(VARTYPE vt) { return vt == VT_UNKNOWN || vt == VT_DISPATCH; }

void PutLe(std::vector<BYTE>& out, uint64_t v, int n) {
  for (int i = 0; i < n; ++i) out.push_back(static_cast<BYTE>(v >> (8 * i)));
}

void EncodeScalar(const VARIANT& v, CVLAsnSequence& seq) {
  const VARTYPE vt = v.vt;
  if (IsObject(vt)) vl::ThrowHr(DISP_E_BADVARTYPE);
  int size = ScalarSize(vt);
  if (size < 0) vl::ThrowHr(DISP_E_BADVARTYPE);
  std::vector<BYTE> image;
  PutLe(image, vt, 2);
  if (size > 0) {
    const BYTE* value = reinterpret_cast<const BYTE*>(&v.llVal);
    image.insert(image.end(), value, value + size);
  } else if (vt == VT_BSTR && !v.bstrVal) {
    PutLe(image, 0, 4);
  } else {
    // VT_EMPTY and VT_NULL as the empty string.
    const UINT chars = vt == VT_BSTR ? SysStringByteLen(v.bstrVal) : 0;
    if (chars > 0xFFFFFFF0u) vl::ThrowHr(E_OUTOFMEMORY);
    PutLe(image, chars + sizeof(OLECHAR), 4);
    const BYTE* text = vt == VT_BSTR ? reinterpret_cast<const BYTE*>(v.bstrVal) : nullptr;
    if (chars) image.insert(image.end(), text, text + chars);
    PutLe(image, 0, 2);
  }
  seq.AddUShort(vt).AddBlob(static_cast<DWORD>(image.size()), image.data());
  vl::SecureWipe(image.data(), image.size());
}

void Encode(const VARIANT& v, CHeapBlob& out, int depth);

void EncodeArray(const VARIANT& v, CVLAsnSequence& seq, int depth) {
  const VARTYPE elem = v.vt & VT_TYPEMASK;
  if (IsObject(elem) || (v.vt & ~(VT_ARRAY | VT_TYPEMASK)) || VarTypeElementSize(elem) == 0)
    vl::ThrowHr(DISP_E_BADVARTYPE);
  const SAFEARRAY* sa = v.parray;
  const ULONG count = sa ? sa->rgsabound[0].cElements : 0;
  const BYTE* data = sa ? static_cast<const BYTE*>(sa->pvData) : nullptr;
  seq.AddUShort(v.vt).AddULong(count);
  if (elem == VT_UI1) {
    seq.AddBlob(count, data);
    return;
  }
  for (ULONG i = 0; i < count; ++i) {
    const BYTE* at = data + static_cast<size_t>(i) * sa->cbElements;
    vl::Variant item;
    if (elem == VT_BSTR) {
      item.vt = VT_BSTR;
      std::memcpy(&item.bstrVal, at, sizeof item.bstrVal);
    }
    CHeapBlob one;
    if (elem == VT_VARIANT)
      Encode(*reinterpret_cast<const VARIANT*>(at), one, depth + 1);
    else
      Encode(item, one, depth + 1);
    if (elem == VT_BSTR) item.vt = VT_EMPTY;  // borrowed from the array
    seq.AddBlob(one);
    one.Free(true);
  }
}

void Encode(const VARIANT& v, CHeapBlob& out, int depth) {
  if (depth > kMaxDepth) vl::ThrowHr(DISP_E_BADVARTYPE);
  CVLAsnSequence seq;
  if (v.vt & VT_ARRAY)
    EncodeArray(v, seq, depth);
  else
    EncodeScalar(v, seq);
  if (!seq.Encode(out)) vl::ThrowHr(E_OUTOFMEMORY);
}

uint64_t GetLe(const BYTE* p, int n) {
  uint64_t v = 0;
  for (int i = n; i > 0; --i) v = (v << 8) | p[i - 1];
  return v;
}

// The scalar of one stream image.
void DecodeImage(const BYTE* p, DWORD cb, VARIANT& v) {
  if (cb < 2) vl::ThrowHr(E_FAIL);
  const VARTYPE vt = static_cast<VARTYPE>(GetLe(p, 2));
  if (IsObject(vt)) vl::ThrowHr(DISP_E_BADVARTYPE);
  const int size = ScalarSize(vt);
  if (size < 0) vl::ThrowHr(DISP_E_BADVARTYPE);
  if (size > 0) {
    if (cb != 2u + static_cast<DWORD>(size)) vl::ThrowHr(E_FAIL);
    VariantInit(&v);
    std::memcpy(&v.llVal, p + 2, static_cast<size_t>(size));
    v.vt = vt;
    return;
  }
  if (cb < 6) vl::ThrowHr(E_FAIL);
  const uint64_t bytes = GetLe(p + 2, 4);
  if (bytes != cb - 6u) vl::ThrowHr(E_FAIL);
  BSTR text = nullptr;
  if (bytes) {
    // The characters and a terminator.
    if (bytes % 2 || p[cb - 1] || p[cb - 2]) vl::ThrowHr(E_FAIL);
    text = SysAllocStringByteLen(reinterpret_cast<const char*>(p + 6), static_cast<UINT>(bytes - 2));
    if (!text) vl::ThrowHr(E_OUTOFMEMORY);
  }
  VariantInit(&v);
  if (vt == VT_BSTR) {
    v.vt = VT_BSTR;
    v.bstrVal = text;
  } else {
    SysFreeString(text);
    v.vt = vt;
  }
}

void Decode(const BYTE* p, DWORD cb, VARIANT& v, int depth);

void DecodeArray(VARTYPE vt, CVLAsnSequence& seq, VARIANT& v, int depth) {
  const VARTYPE elem = vt & VT_TYPEMASK;
  if (IsObject(elem) || (vt & ~(VT_ARRAY | VT_TYPEMASK)) || VarTypeElementSize(elem) == 0)
    vl::ThrowHr(DISP_E_BADVARTYPE);
  if (seq.Count() < 2) vl::ThrowHr(E_FAIL);
  uint32_t count = 0xFFFFFFFFu;
  seq.ReadULong(count);
  const DWORD items = seq.Count() - 2;
  if (count == 0xFFFFFFFFu || (elem == VT_UI1 ? items != 1 : items != count)) vl::ThrowHr(E_FAIL);
  const BYTE* bytes = nullptr;
  DWORD n = 0;
  if (elem == VT_UI1 && (!seq.NextOctets(bytes, n) || n != count)) vl::ThrowHr(E_FAIL);
  SAFEARRAY* sa = SafeArrayCreateVector(elem, 0, count);
  if (!sa) vl::ThrowHr(E_OUTOFMEMORY);
  struct Guard {
    SAFEARRAY* sa;
    ~Guard() { SafeArrayDestroy(sa); }
  } guard{sa};
  if (elem == VT_UI1) {
    if (count) std::memcpy(sa->pvData, bytes, count);
  } else {
    for (ULONG i = 0; i < count; ++i) {
      const BYTE* ep = nullptr;
      DWORD en = 0;
      if (!seq.NextOctets(ep, en)) vl::ThrowHr(E_FAIL);
      if (elem != VT_BSTR && elem != VT_VARIANT) continue;
      BYTE* at = static_cast<BYTE*>(sa->pvData) + static_cast<size_t>(i) * sa->cbElements;
      if (elem == VT_VARIANT) {
        Decode(ep, en, *reinterpret_cast<VARIANT*>(at), depth + 1);
        continue;
      }
      vl::Variant item;
      Decode(ep, en, item, depth + 1);
      if (item.vt == VT_BSTR) {
        std::memcpy(at, &item.bstrVal, sizeof item.bstrVal);
        item.vt = VT_EMPTY;  // now the array's
      }
    }
  }
  v.vt = vt;
  v.parray = sa;
  guard.sa = nullptr;
}

void Decode(const BYTE* p, DWORD cb, VARIANT& v, int depth) {
  VariantInit(&v);
  if (depth > kMaxDepth) vl::ThrowHr(E_FAIL);
  if (cb == 0) return;
  CVLAsnSequence seq;
  if (!p || !seq.Decode(p, cb) || seq.Count() < 1) vl::ThrowHr(E_FAIL);
  // A VARTYPE of another length reads as 0.
  uint16_t vt = 0;
  {
    vl::der::Tlv t;
    const CRYPTOAPI_BLOB* first = seq.Item(0);
    if (!vl::der::ParseSingle(first->pbData, first->cbData, t) || t.ident != vl::der::kInteger) vl::ThrowHr(E_FAIL);
  }
  seq.ReadUShort(vt);
  if (vt & VT_ARRAY) {
    DecodeArray(vt, seq, v, depth);
    return;
  }
  const BYTE* image = nullptr;
  DWORD n = 0;
  if (seq.Count() != 2 || !seq.NextOctets(image, n)) vl::ThrowHr(E_FAIL);
  DecodeImage(image, n, v);
}

}  // namespace

HRESULT EncodeVariant(const VARIANT& v, CHeapBlob& out) {
  out.Free(true);
  HRESULT hr = vl::Guard([&] {
    Encode(v, out, 0);
    return S_OK;
  });
  if (FAILED(hr)) out.Free(true);
  return hr;
}

HRESULT DecodeVariant(const BYTE* p, ULONG cb, VARIANT* v) {
  if (!v) return E_POINTER;
  HRESULT hr = VariantClear(v);
  if (FAILED(hr)) return hr;
  hr = vl::Guard([&] {
    Decode(p, cb, *v, 0);
    return S_OK;
  });
  if (FAILED(hr)) {
    VariantClear(v);
    VariantInit(v);
  }
  return hr;
}

}  // namespace vlclient

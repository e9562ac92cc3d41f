#include "vlplatform/variant.h"

#include <cstring>
#include <limits>
#include <new>

#include "vlplatform/alloc.h"

namespace {

// The block of an array: the element type in front of the descriptor, as the feature
// bit FADF_HAVEVARTYPE promises.
struct ArrayBlock {
  VARTYPE vt;
  uint16_t pad[7];
  SAFEARRAY sa;
};
static_assert(offsetof(ArrayBlock, sa) == 16);

ArrayBlock* BlockOf(const SAFEARRAY* psa) {
  return reinterpret_cast<ArrayBlock*>(reinterpret_cast<uintptr_t>(psa) - offsetof(ArrayBlock, sa));
}

VARTYPE ElementType(const SAFEARRAY* psa) { return BlockOf(psa)->vt; }

bool OwnedScalar(VARTYPE vt) { return vt == VT_BSTR || vt == VT_UNKNOWN || vt == VT_DISPATCH; }

bool KnownScalar(VARTYPE vt) {
  switch (vt) {
    case VT_EMPTY: case VT_NULL: case VT_I2: case VT_I4: case VT_R4: case VT_R8: case VT_CY: case VT_DATE:
    case VT_BSTR: case VT_DISPATCH: case VT_ERROR: case VT_BOOL: case VT_UNKNOWN: case VT_I1: case VT_UI1:
    case VT_UI2: case VT_UI4: case VT_I8: case VT_UI8: case VT_INT: case VT_UINT:
      return true;
    default:
      return false;
  }
}

// Releases what one element owns and zeroes it.
void ReleaseElement(VARTYPE vt, void* p) {
  switch (vt) {
    case VT_BSTR: {
      BSTR b;
      std::memcpy(&b, p, sizeof b);
      SysFreeString(b);
      break;
    }
    case VT_UNKNOWN: case VT_DISPATCH: {
      IUnknown* u;
      std::memcpy(&u, p, sizeof u);
      if (u) u->Release();
      break;
    }
    case VT_VARIANT:
      VariantClear(static_cast<VARIANT*>(p));
      break;
    default:
      break;
  }
  std::memset(p, 0, VarTypeElementSize(vt));
}

// Copies one element into zeroed storage.
HRESULT CopyElement(VARTYPE vt, void* dest, const void* src) {
  switch (vt) {
    case VT_BSTR: {
      BSTR b;
      std::memcpy(&b, src, sizeof b);
      BSTR c = nullptr;
      if (b && !(c = SysAllocStringByteLen(reinterpret_cast<const char*>(b), SysStringByteLen(b))))
        return E_OUTOFMEMORY;
      std::memcpy(dest, &c, sizeof c);
      return S_OK;
    }
    case VT_UNKNOWN: case VT_DISPATCH: {
      IUnknown* u;
      std::memcpy(&u, src, sizeof u);
      if (u) u->AddRef();
      std::memcpy(dest, &u, sizeof u);
      return S_OK;
    }
    case VT_VARIANT:
      VariantInit(static_cast<VARIANT*>(dest));
      return VariantCopy(static_cast<VARIANT*>(dest), static_cast<const VARIANT*>(src));
    default:
      std::memcpy(dest, src, VarTypeElementSize(vt));
      return S_OK;
  }
}

BYTE* ElementAt(const SAFEARRAY* psa, const LONG* index) {
  if (!psa || !index) return nullptr;
  const SAFEARRAYBOUND& b = psa->rgsabound[0];
  int64_t at = static_cast<int64_t>(*index) - b.lLbound;
  if (at < 0 || at >= static_cast<int64_t>(b.cElements)) return nullptr;
  return static_cast<BYTE*>(psa->pvData) + static_cast<size_t>(at) * psa->cbElements;
}

}  // namespace

void VariantInit(VARIANT* v) {
  if (!v) return;
  v->vt = VT_EMPTY;
  v->wReserved1 = v->wReserved2 = v->wReserved3 = 0;
  v->llVal = 0;
}

HRESULT VariantClear(VARIANT* v) {
  if (!v) return E_INVALIDARG;
  VARTYPE vt = v->vt;
  if (vt & VT_BYREF) {
  } else if (vt & VT_ARRAY) {
    if ((vt & ~VT_ARRAY) == 0 || VarTypeElementSize(vt & VT_TYPEMASK) == 0 || (vt & ~(VT_ARRAY | VT_TYPEMASK)))
      return DISP_E_BADVARTYPE;
    HRESULT hr = SafeArrayDestroy(v->parray);
    if (FAILED(hr)) return hr;
  } else if (!KnownScalar(vt)) {
    return DISP_E_BADVARTYPE;
  } else if (vt == VT_BSTR) {
    SysFreeString(v->bstrVal);
  } else if ((vt == VT_UNKNOWN || vt == VT_DISPATCH) && v->punkVal) {
    v->punkVal->Release();
  }
  VariantInit(v);
  return S_OK;
}

HRESULT VariantCopy(VARIANT* dest, const VARIANT* src) {
  if (!dest || !src) return E_INVALIDARG;
  if (dest == src) return S_OK;
  VARIANT copy;
  VariantInit(&copy);
  VARTYPE vt = src->vt;
  if (vt & VT_BYREF) {
    copy = *src;
  } else if (vt & VT_ARRAY) {
    if (VarTypeElementSize(vt & VT_TYPEMASK) == 0 || (vt & ~(VT_ARRAY | VT_TYPEMASK))) return DISP_E_BADVARTYPE;
    copy.vt = vt;
    copy.parray = nullptr;
    if (src->parray) {
      HRESULT hr = SafeArrayCopy(src->parray, &copy.parray);
      if (FAILED(hr)) return hr;
    }
  } else if (!KnownScalar(vt)) {
    return DISP_E_BADVARTYPE;
  } else {
    copy = *src;
    if (OwnedScalar(vt)) {
      copy.llVal = 0;
      HRESULT hr = CopyElement(vt, &copy.llVal, &src->llVal);
      if (FAILED(hr)) return hr;
    }
  }
  HRESULT hr = VariantClear(dest);
  if (FAILED(hr)) {
    VariantClear(&copy);
    return hr;
  }
  *dest = copy;
  return S_OK;
}

ULONG VarTypeElementSize(VARTYPE vt) {
  switch (vt) {
    case VT_I1: case VT_UI1:
      return 1;
    case VT_I2: case VT_UI2: case VT_BOOL:
      return 2;
    case VT_I4: case VT_UI4: case VT_INT: case VT_UINT: case VT_R4: case VT_ERROR:
      return 4;
    case VT_I8: case VT_UI8: case VT_R8: case VT_CY: case VT_DATE:
      return 8;
    case VT_BSTR: case VT_UNKNOWN: case VT_DISPATCH:
      return sizeof(void*);
    case VT_VARIANT:
      return sizeof(VARIANT);
    default:
      return 0;
  }
}

SAFEARRAY* SafeArrayCreateVector(VARTYPE vt, LONG lLbound, ULONG cElements) {
  ULONG size = VarTypeElementSize(vt);
  if (size == 0) return nullptr;
  if (cElements > std::numeric_limits<uint32_t>::max() / size) return nullptr;
  auto* block = static_cast<ArrayBlock*>(vl::TaggedAlloc(vl::AllocTag::CoTaskMem, sizeof(ArrayBlock), true));
  if (!block) return nullptr;
  block->vt = vt;
  SAFEARRAY* sa = &block->sa;
  sa->cDims = 1;
  sa->fFeatures = FADF_HAVEVARTYPE;
  if (vt == VT_BSTR) sa->fFeatures |= FADF_BSTR;
  if (vt == VT_UNKNOWN) sa->fFeatures |= FADF_UNKNOWN;
  if (vt == VT_DISPATCH) sa->fFeatures |= FADF_DISPATCH;
  if (vt == VT_VARIANT) sa->fFeatures |= FADF_VARIANT;
  sa->cbElements = size;
  sa->rgsabound[0] = SAFEARRAYBOUND{cElements, lLbound};
  sa->pvData = vl::TaggedAlloc(vl::AllocTag::CoTaskMem, static_cast<size_t>(cElements) * size, true);
  if (!sa->pvData) {
    vl::TaggedFree(vl::AllocTag::CoTaskMem, block);
    return nullptr;
  }
  return sa;
}

SAFEARRAY* SafeArrayCreate(VARTYPE vt, UINT cDims, const SAFEARRAYBOUND* bounds) {
  if (cDims != 1 || !bounds) return nullptr;
  return SafeArrayCreateVector(vt, bounds->lLbound, bounds->cElements);
}

HRESULT SafeArrayDestroy(SAFEARRAY* psa) {
  if (!psa) return S_OK;
  if (psa->cLocks) return DISP_E_ARRAYISLOCKED;
  VARTYPE vt = ElementType(psa);
  auto* data = static_cast<BYTE*>(psa->pvData);
  for (ULONG i = 0; data && i < psa->rgsabound[0].cElements; ++i) ReleaseElement(vt, data + i * psa->cbElements);
  vl::TaggedFree(vl::AllocTag::CoTaskMem, psa->pvData, true);
  vl::TaggedFree(vl::AllocTag::CoTaskMem, BlockOf(psa));
  return S_OK;
}

HRESULT SafeArrayCopy(const SAFEARRAY* psa, SAFEARRAY** out) {
  if (!out) return E_INVALIDARG;
  *out = nullptr;
  if (!psa) return S_OK;
  VARTYPE vt = ElementType(psa);
  SAFEARRAY* copy = SafeArrayCreateVector(vt, psa->rgsabound[0].lLbound, psa->rgsabound[0].cElements);
  if (!copy) return E_OUTOFMEMORY;
  auto* from = static_cast<const BYTE*>(psa->pvData);
  auto* to = static_cast<BYTE*>(copy->pvData);
  for (ULONG i = 0; i < psa->rgsabound[0].cElements; ++i) {
    HRESULT hr = CopyElement(vt, to + i * copy->cbElements, from + i * psa->cbElements);
    if (FAILED(hr)) {
      SafeArrayDestroy(copy);
      return hr;
    }
  }
  *out = copy;
  return S_OK;
}

UINT SafeArrayGetDim(const SAFEARRAY* psa) { return psa ? psa->cDims : 0; }
UINT SafeArrayGetElemsize(const SAFEARRAY* psa) { return psa ? psa->cbElements : 0; }

HRESULT SafeArrayGetVartype(const SAFEARRAY* psa, VARTYPE* vt) {
  if (!psa || !vt) return E_INVALIDARG;
  *vt = ElementType(psa);
  return S_OK;
}

HRESULT SafeArrayGetLBound(const SAFEARRAY* psa, UINT dim, LONG* lb) {
  if (!psa || !lb) return E_INVALIDARG;
  if (dim != 1) return DISP_E_BADINDEX;
  *lb = psa->rgsabound[0].lLbound;
  return S_OK;
}

HRESULT SafeArrayGetUBound(const SAFEARRAY* psa, UINT dim, LONG* ub) {
  if (!psa || !ub) return E_INVALIDARG;
  if (dim != 1) return DISP_E_BADINDEX;
  *ub = static_cast<LONG>(static_cast<int64_t>(psa->rgsabound[0].lLbound) + psa->rgsabound[0].cElements - 1);
  return S_OK;
}

HRESULT SafeArrayAccessData(SAFEARRAY* psa, void** data) {
  if (!psa || !data) return E_INVALIDARG;
  ++psa->cLocks;
  *data = psa->pvData;
  return S_OK;
}

HRESULT SafeArrayUnaccessData(SAFEARRAY* psa) {
  if (!psa) return E_INVALIDARG;
  if (psa->cLocks == 0) return E_UNEXPECTED;
  --psa->cLocks;
  return S_OK;
}

HRESULT SafeArrayGetElement(const SAFEARRAY* psa, const LONG* index, void* value) {
  if (!psa || !index || !value) return E_INVALIDARG;
  BYTE* at = ElementAt(psa, index);
  if (!at) return DISP_E_BADINDEX;
  VARTYPE vt = ElementType(psa);
  std::memset(value, 0, psa->cbElements);
  return CopyElement(vt, value, at);
}

HRESULT SafeArrayPutElement(SAFEARRAY* psa, const LONG* index, const void* value) {
  if (!psa || !index || !value) return E_INVALIDARG;
  BYTE* at = ElementAt(psa, index);
  if (!at) return DISP_E_BADINDEX;
  VARTYPE vt = ElementType(psa);
  alignas(VARIANT) BYTE copy[sizeof(VARIANT)] = {};
  HRESULT hr = CopyElement(vt, copy, value);
  if (FAILED(hr)) return hr;
  ReleaseElement(vt, at);
  std::memcpy(at, copy, psa->cbElements);
  return S_OK;
}

// VARIANT and one-dimensional SAFEARRAY of the mini-COM.
//
// A VARIANT is {2-byte VARTYPE, three reserved words, 8-byte value union} (24 bytes on
// this platform). Owned values: VT_BSTR (the BSTR heap), VT_ARRAY | t (a SAFEARRAY),
// VT_UNKNOWN and VT_DISPATCH (one reference). VT_BYREF values are never owned.
//
// A SAFEARRAY here has exactly one dimension; its element type is kept with it
// (SafeArrayGetVartype). Elements start zeroed; BSTR, VARIANT, IUnknown and IDispatch
// elements are owned by the array and released with it.
#pragma once
#include "vlplatform/api.h"
VL_PLATFORM_API_BEGIN
#include <cstddef>
#include <cstdint>

#include "vlplatform/bstr.h"
#include "vlplatform/com.h"
#include "vlplatform/types.h"

using VARTYPE = uint16_t;
using VARIANT_BOOL = int16_t;
using SCODE = int32_t;
using DATE = double;
using FLOAT = float;
using DOUBLE = double;
using CHAR = char;

constexpr VARIANT_BOOL VARIANT_TRUE = -1;
constexpr VARIANT_BOOL VARIANT_FALSE = 0;

enum : VARTYPE {
  VT_EMPTY = 0,
  VT_NULL = 1,
  VT_I2 = 2,
  VT_I4 = 3,
  VT_R4 = 4,
  VT_R8 = 5,
  VT_CY = 6,
  VT_DATE = 7,
  VT_BSTR = 8,
  VT_DISPATCH = 9,
  VT_ERROR = 10,
  VT_BOOL = 11,
  VT_VARIANT = 12,
  VT_UNKNOWN = 13,
  VT_DECIMAL = 14,
  VT_I1 = 16,
  VT_UI1 = 17,
  VT_UI2 = 18,
  VT_UI4 = 19,
  VT_I8 = 20,
  VT_UI8 = 21,
  VT_INT = 22,
  VT_UINT = 23,
  VT_ARRAY = 0x2000,
  VT_BYREF = 0x4000,
  VT_TYPEMASK = 0x0FFF,
};

union CY {
  struct {
    ULONG Lo;
    LONG Hi;
  };
  LONGLONG int64;
};

struct SAFEARRAYBOUND {
  ULONG cElements;
  LONG lLbound;
};

// Feature bits of fFeatures.
constexpr USHORT FADF_HAVEVARTYPE = 0x0080;
constexpr USHORT FADF_BSTR = 0x0100;
constexpr USHORT FADF_UNKNOWN = 0x0200;
constexpr USHORT FADF_DISPATCH = 0x0400;
constexpr USHORT FADF_VARIANT = 0x0800;

struct SAFEARRAY {
  USHORT cDims;
  USHORT fFeatures;
  ULONG cbElements;
  ULONG cLocks;
  void* pvData;
  SAFEARRAYBOUND rgsabound[1];
};

struct VARIANT {
  VARTYPE vt;
  WORD wReserved1;
  WORD wReserved2;
  WORD wReserved3;
  union {
    LONGLONG llVal;
    LONG lVal;
    BYTE bVal;
    SHORT iVal;
    FLOAT fltVal;
    DOUBLE dblVal;
    VARIANT_BOOL boolVal;
    SCODE scode;
    CY cyVal;
    DATE date;
    BSTR bstrVal;
    IUnknown* punkVal;
    IUnknown* pdispVal;  // no IDispatch here: kept as its IUnknown
    SAFEARRAY* parray;
    CHAR cVal;
    USHORT uiVal;
    ULONG ulVal;
    ULONGLONG ullVal;
    INT intVal;
    UINT uintVal;
    void* byref;
    void* record[2];  // the size of a record value (not supported here)
  };
};
using VARIANTARG = VARIANT;
static_assert(sizeof(VARIANT) == 24);
static_assert(offsetof(VARIANT, llVal) == 8);
static_assert(sizeof(SAFEARRAY) == 32);

void VariantInit(VARIANT* v);
// Frees what the variant owns and makes it VT_EMPTY. DISP_E_BADVARTYPE for a type it
// does not know (the variant is then left as it was).
HRESULT VariantClear(VARIANT* v);
// Clears dest, then makes it a deep copy of src (a new BSTR, a copy of the array, one
// more reference of an object). dest may be src.
HRESULT VariantCopy(VARIANT* dest, const VARIANT* src);

// The size of one element of type vt, 0 for a type an array cannot hold.
ULONG VarTypeElementSize(VARTYPE vt);

// One dimension of cElements elements from lLbound; null for an element type without a
// size or when out of memory.
SAFEARRAY* SafeArrayCreateVector(VARTYPE vt, LONG lLbound, ULONG cElements);
// cDims must be 1.
SAFEARRAY* SafeArrayCreate(VARTYPE vt, UINT cDims, const SAFEARRAYBOUND* bounds);
HRESULT SafeArrayDestroy(SAFEARRAY* psa);
HRESULT SafeArrayCopy(const SAFEARRAY* psa, SAFEARRAY** out);
UINT SafeArrayGetDim(const SAFEARRAY* psa);
UINT SafeArrayGetElemsize(const SAFEARRAY* psa);
HRESULT SafeArrayGetVartype(const SAFEARRAY* psa, VARTYPE* vt);
HRESULT SafeArrayGetLBound(const SAFEARRAY* psa, UINT dim, LONG* lb);
HRESULT SafeArrayGetUBound(const SAFEARRAY* psa, UINT dim, LONG* ub);
HRESULT SafeArrayAccessData(SAFEARRAY* psa, void** data);
HRESULT SafeArrayUnaccessData(SAFEARRAY* psa);
// Copies element *index out (a new BSTR, a copy of a VARIANT, one more reference) or in
// (the array keeps its own copy, the old element is released). DISP_E_BADINDEX outside
// the bounds.
HRESULT SafeArrayGetElement(const SAFEARRAY* psa, const LONG* index, void* value);
HRESULT SafeArrayPutElement(SAFEARRAY* psa, const LONG* index, const void* value);

namespace vl {

// Owns one VARIANT, cleared at the end of its scope.
class Variant : public VARIANT {
 public:
  Variant() { VariantInit(this); }
  ~Variant() { VariantClear(this); }
  Variant(const Variant&) = delete;
  Variant& operator=(const Variant&) = delete;
  VARIANT* operator&() { return this; }
  const VARIANT* operator&() const { return this; }
};

}  // namespace vl

VL_PLATFORM_API_END

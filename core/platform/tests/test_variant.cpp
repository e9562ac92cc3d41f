// VARIANT and SAFEARRAY: what a copy owns, what a clear releases, the bounds.
#include <gtest/gtest.h>

#include "vlplatform/comobj.h"
#include "vlplatform/variant.h"

namespace {

class CCounted : public vl::ComClass<CCounted, IUnknown> {};

ULONG Refs(IUnknown* p) {
  p->AddRef();
  return p->Release();
}

TEST(Variant, CopiesAreDeepAndClearsRelease) {
  vl::ComPtr<IUnknown> obj;
  ASSERT_EQ(vl::CreateComInstance<CCounted>(nullptr, IID_IUnknown, reinterpret_cast<void**>(obj.GetAddressOf())), S_OK);
  const ULONG base = Refs(obj.Get());
  {
    vl::Variant s, copy;
    s.vt = VT_BSTR;
    s.bstrVal = SysAllocString(u"text");
    ASSERT_EQ(VariantCopy(&copy, &s), S_OK);
    EXPECT_NE(copy.bstrVal, s.bstrVal);
    EXPECT_EQ(std::u16string(copy.bstrVal), u"text");

    vl::Variant arr, arrCopy;
    arr.vt = VT_ARRAY | VT_VARIANT;
    arr.parray = SafeArrayCreateVector(VT_VARIANT, 3, 2);
    ASSERT_NE(arr.parray, nullptr);
    VARIANT item;
    VariantInit(&item);
    item.vt = VT_UNKNOWN;
    item.punkVal = obj.Get();
    LONG at = 4;
    ASSERT_EQ(SafeArrayPutElement(arr.parray, &at, &item), S_OK);  // the array's own reference
    EXPECT_EQ(Refs(obj.Get()), base + 1);
    ASSERT_EQ(VariantCopy(&arrCopy, &arr), S_OK);
    EXPECT_EQ(Refs(obj.Get()), base + 2);
    EXPECT_NE(arrCopy.parray, arr.parray);
    LONG lb = 0, ub = 0;
    EXPECT_EQ(SafeArrayGetLBound(arrCopy.parray, 1, &lb), S_OK);
    EXPECT_EQ(SafeArrayGetUBound(arrCopy.parray, 1, &ub), S_OK);
    EXPECT_EQ(lb, 3);
    EXPECT_EQ(ub, 4);
    VARTYPE vt = 0;
    EXPECT_EQ(SafeArrayGetVartype(arrCopy.parray, &vt), S_OK);
    EXPECT_EQ(vt, VT_VARIANT);
    // Outside the bounds, and a second dimension.
    at = 5;
    EXPECT_EQ(SafeArrayGetElement(arr.parray, &at, &item), DISP_E_BADINDEX);
    at = 2;
    EXPECT_EQ(SafeArrayPutElement(arr.parray, &at, &item), DISP_E_BADINDEX);
    EXPECT_EQ(SafeArrayGetLBound(arr.parray, 2, &lb), DISP_E_BADINDEX);
    // A locked array is not destroyed.
    void* data = nullptr;
    ASSERT_EQ(SafeArrayAccessData(arr.parray, &data), S_OK);
    EXPECT_EQ(VariantClear(&arr), DISP_E_ARRAYISLOCKED);
    ASSERT_EQ(SafeArrayUnaccessData(arr.parray), S_OK);
  }
  EXPECT_EQ(Refs(obj.Get()), base);
}

TEST(Variant, UnknownTypesAndArraysWithoutElementSize) {
  vl::Variant v;
  v.vt = 0x0FFF;
  EXPECT_EQ(VariantClear(&v), DISP_E_BADVARTYPE);
  vl::Variant copy;
  EXPECT_EQ(VariantCopy(&copy, &v), DISP_E_BADVARTYPE);
  EXPECT_EQ(copy.vt, VT_EMPTY);
  v.vt = VT_EMPTY;
  EXPECT_EQ(SafeArrayCreateVector(VT_EMPTY, 0, 1), nullptr);
  EXPECT_EQ(SafeArrayCreateVector(VT_DECIMAL, 0, 1), nullptr);
  SAFEARRAYBOUND two[2] = {{1, 0}, {1, 0}};
  EXPECT_EQ(SafeArrayCreate(VT_I4, 2, two), nullptr);
  SAFEARRAY* empty = SafeArrayCreateVector(VT_BSTR, 0, 0);
  ASSERT_NE(empty, nullptr);
  EXPECT_EQ(SafeArrayDestroy(empty), S_OK);
}

}  // namespace

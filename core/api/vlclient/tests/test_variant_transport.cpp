// The VARIANT transport of the attribute calls: round trips, the array rules, encodings
// pinned byte for byte, refused object values and malformed encodings.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "vlclient/src/varianttransport.h"
#include "vlcommon/asn.h"
#include "vlplatform/comobj.h"

namespace {

using vlclient::DecodeVariant;
using vlclient::EncodeVariant;

std::vector<BYTE> Bytes(const std::string& hex) {
  std::vector<BYTE> out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<BYTE>(std::stoul(hex.substr(i, 2), nullptr, 16)));
  return out;
}

std::string Hex(const CRYPTOAPI_BLOB& b) {
  std::string out;
  char two[3];
  for (DWORD i = 0; i < b.cbData; ++i) {
    std::snprintf(two, sizeof two, "%02X", b.pbData[i]);
    out += two;
  }
  return out;
}

std::string Encoded(const VARIANT& v) {
  CHeapBlob out;
  EXPECT_EQ(EncodeVariant(v, out), S_OK);
  return Hex(out);
}

// Encodes v and decodes it into back.
void RoundTrip(const VARIANT& v, VARIANT* back) {
  CHeapBlob out;
  ASSERT_EQ(EncodeVariant(v, out), S_OK);
  ASSERT_EQ(DecodeVariant(out.pbData, out.cbData, back), S_OK);
}

// A stream image: the type's two bytes, then value.
std::vector<BYTE> Image(VARTYPE vt, const std::vector<BYTE>& value) {
  std::vector<BYTE> out(value.size() + 2);
  out[0] = static_cast<BYTE>(vt);
  out[1] = static_cast<BYTE>(vt >> 8);
  if (!value.empty()) std::memcpy(out.data() + 2, value.data(), value.size());
  return out;
}

CRYPTOAPI_BLOB Blob(const std::vector<BYTE>& b) {
  return CRYPTOAPI_BLOB{static_cast<DWORD>(b.size()), const_cast<BYTE*>(b.data())};
}

std::vector<BYTE> Der(const CVLAsnSequence& seq) {
  CHeapBlob out;
  EXPECT_TRUE(seq.Encode(out));
  return std::vector<BYTE>(out.pbData, out.pbData + out.cbData);
}

SAFEARRAY* Array(VARTYPE vt, ULONG n, LONG lbound = 0) {
  SAFEARRAY* sa = SafeArrayCreateVector(vt, lbound, n);
  EXPECT_NE(sa, nullptr);
  return sa;
}

TEST(VariantTransport, ScalarsRoundTrip) {
  struct Case {
    VARTYPE vt;
    uint64_t bits;
  } cases[] = {
      {VT_UI1, 0xAB}, {VT_I1, 0x80}, {VT_I2, 0xFFFE}, {VT_BOOL, 0xFFFF}, {VT_UI2, 0x1234},
      {VT_I4, 0x80000001}, {VT_R4, 0x40490FDB}, {VT_ERROR, 0x80070005}, {VT_UINT, 7},
      {VT_R8, 0x400C000000000000}, {VT_I8, 0x8000000000000007}, {VT_CY, 123456789012ULL}, {VT_DATE, 0x40E5000000000000},
  };
  for (const Case& c : cases) {
    vl::Variant v, back;
    v.vt = c.vt;
    v.ullVal = c.bits;
    RoundTrip(v, &back);
    EXPECT_EQ(back.vt, c.vt);
    ULONG size = VarTypeElementSize(c.vt);
    EXPECT_EQ(std::memcmp(&back.llVal, &v.llVal, size), 0) << c.vt;
  }
  vl::Variant s, back;
  s.vt = VT_BSTR;
  s.bstrVal = SysAllocString(u"h\u00e9llo \u4e16\u754c");
  RoundTrip(s, &back);
  ASSERT_EQ(back.vt, VT_BSTR);
  EXPECT_EQ(std::u16string(back.bstrVal, SysStringLen(back.bstrVal)), u"h\u00e9llo \u4e16\u754c");
  // A null BSTR and the empty and null values.
  for (VARTYPE vt : {VT_BSTR, VT_EMPTY, VT_NULL}) {
    vl::Variant e, b;
    e.vt = vt;
    RoundTrip(e, &b);
    EXPECT_EQ(b.vt, vt);
    EXPECT_EQ(b.llVal, 0);
  }
}

TEST(VariantTransport, EncodingsPinnedByteForByte) {
  vl::Variant i4;
  i4.vt = VT_I4;
  i4.lVal = 0x12345678;
  // {INTEGER 3, OCTET STRING {03 00, 78 56 34 12}}
  EXPECT_EQ(Encoded(i4), "300B0201030406030078563412");
  vl::Variant s;
  s.vt = VT_BSTR;
  s.bstrVal = SysAllocString(u"A");
  // {INTEGER 8, OCTET STRING {08 00, byte count 4, 'A' 00, terminator}}
  EXPECT_EQ(Encoded(s), "300F020108040A08000400000041000000");
  vl::Variant empty;
  // An empty value is written as the empty string.
  EXPECT_EQ(Encoded(empty), "300D02010004080000020000000000");
  vl::Variant bytes;
  bytes.vt = VT_ARRAY | VT_UI1;
  bytes.parray = Array(VT_UI1, 3);
  std::memcpy(bytes.parray->pvData, "\x01\x02\x03", 3);
  // {INTEGER 0x2011, INTEGER 3, OCTET STRING 01 02 03}
  EXPECT_EQ(Encoded(bytes), "300C020220110201030403010203");
  vl::Variant ints;
  ints.vt = VT_ARRAY | VT_I4;
  ints.parray = Array(VT_I4, 1);
  static_cast<LONG*>(ints.parray->pvData)[0] = 99;
  // The element travels as an empty variant.
  EXPECT_EQ(Encoded(ints), "301802022003020101040F300D02010004080000020000000000");
}

TEST(VariantTransport, ArraysKeepBytesStringsAndVariantsOnly) {
  // n bytes as one OCTET STRING of n bytes, back as a zero-based array of n.
  for (ULONG n : {0u, 1u, 300u}) {
    vl::Variant v, back;
    v.vt = VT_ARRAY | VT_UI1;
    v.parray = Array(VT_UI1, n, 5);
    for (ULONG i = 0; i < n; ++i) static_cast<BYTE*>(v.parray->pvData)[i] = static_cast<BYTE>(i * 7);
    CHeapBlob out;
    ASSERT_EQ(EncodeVariant(v, out), S_OK);
    CVLAsnSequence seq;
    ASSERT_TRUE(seq.Decode(&out));
    ASSERT_EQ(seq.Count(), 3u);
    seq.Next();
    seq.Next();
    const BYTE* p = nullptr;
    DWORD cb = 99;
    ASSERT_TRUE(seq.NextOctets(p, cb));
    EXPECT_EQ(cb, n);
    ASSERT_EQ(DecodeVariant(out.pbData, out.cbData, &back), S_OK);
    ASSERT_EQ(back.vt, VT_ARRAY | VT_UI1);
    EXPECT_EQ(back.parray->rgsabound[0].lLbound, 0);
    ASSERT_EQ(back.parray->rgsabound[0].cElements, n);
    EXPECT_EQ(std::memcmp(back.parray->pvData, v.parray->pvData, n), 0);
  }
  // Other element types come back as zeros.
  vl::Variant ints, zeros;
  ints.vt = VT_ARRAY | VT_I4;
  ints.parray = Array(VT_I4, 4, -2);
  for (LONG i = 0; i < 4; ++i) static_cast<LONG*>(ints.parray->pvData)[i] = i + 1;
  RoundTrip(ints, &zeros);
  ASSERT_EQ(zeros.vt, VT_ARRAY | VT_I4);
  EXPECT_EQ(zeros.parray->rgsabound[0].lLbound, 0);
  ASSERT_EQ(zeros.parray->rgsabound[0].cElements, 4u);
  for (LONG i = 0; i < 4; ++i) EXPECT_EQ(static_cast<LONG*>(zeros.parray->pvData)[i], 0);

  // BSTR elements and VARIANT elements are kept.
  vl::Variant strings, sback;
  strings.vt = VT_ARRAY | VT_BSTR;
  strings.parray = Array(VT_BSTR, 2);
  BSTR one = SysAllocString(u"one");
  LONG at = 0;
  ASSERT_EQ(SafeArrayPutElement(strings.parray, &at, &one), S_OK);
  SysFreeString(one);
  RoundTrip(strings, &sback);
  BSTR* got = static_cast<BSTR*>(sback.parray->pvData);
  EXPECT_EQ(std::u16string(got[0]), u"one");
  EXPECT_EQ(got[1], nullptr);

  vl::Variant mixed, mback;
  mixed.vt = VT_ARRAY | VT_VARIANT;
  mixed.parray = Array(VT_VARIANT, 3);
  auto* items = static_cast<VARIANT*>(mixed.parray->pvData);
  items[0].vt = VT_I4;
  items[0].lVal = -5;
  items[1].vt = VT_BSTR;
  items[1].bstrVal = SysAllocString(u"two");
  items[2].vt = VT_ARRAY | VT_UI1;
  items[2].parray = Array(VT_UI1, 2);
  RoundTrip(mixed, &mback);
  ASSERT_EQ(mback.vt, VT_ARRAY | VT_VARIANT);
  auto* back = static_cast<VARIANT*>(mback.parray->pvData);
  EXPECT_EQ(back[0].vt, VT_I4);
  EXPECT_EQ(back[0].lVal, -5);
  ASSERT_EQ(back[1].vt, VT_BSTR);
  EXPECT_EQ(std::u16string(back[1].bstrVal), u"two");
  ASSERT_EQ(back[2].vt, VT_ARRAY | VT_UI1);
  EXPECT_EQ(back[2].parray->rgsabound[0].cElements, 2u);
}

class CThing : public vl::ComClass<CThing, IUnknown> {};

TEST(VariantTransport, ObjectValuesAreRefusedBothWays) {
  vl::ComPtr<IUnknown> thing;
  ASSERT_EQ(vl::CreateComInstance<CThing>(nullptr, IID_IUnknown, reinterpret_cast<void**>(thing.GetAddressOf())), S_OK);
  for (VARTYPE vt : {VT_UNKNOWN, VT_DISPATCH}) {
    vl::Variant v;
    v.vt = vt;
    v.punkVal = thing.Get();
    thing->AddRef();
    CHeapBlob out;
    EXPECT_EQ(EncodeVariant(v, out), DISP_E_BADVARTYPE);
    EXPECT_EQ(out.cbData, 0u);
    vl::Variant arr;
    arr.vt = VT_ARRAY | vt;
    arr.parray = Array(vt, 1);
    EXPECT_EQ(EncodeVariant(arr, out), DISP_E_BADVARTYPE);
  }
  vl::Variant inside;
  inside.vt = VT_ARRAY | VT_VARIANT;
  inside.parray = Array(VT_VARIANT, 2);
  auto* items = static_cast<VARIANT*>(inside.parray->pvData);
  items[1].vt = VT_UNKNOWN;
  items[1].punkVal = thing.Get();
  thing->AddRef();
  CHeapBlob out;
  EXPECT_EQ(EncodeVariant(inside, out), DISP_E_BADVARTYPE);

  // Encodings naming object types, made by hand.
  const std::vector<BYTE> nullClass = Image(VT_UNKNOWN, std::vector<BYTE>(16, 0));
  std::vector<std::vector<BYTE>> encodings = {
      Der(CVLAsnSequence().AddUShort(VT_UNKNOWN).AddBlob(Blob(nullClass))),
      Der(CVLAsnSequence().AddUShort(VT_DISPATCH).AddBlob(Blob(Image(VT_DISPATCH, std::vector<BYTE>(16, 0))))),
      Der(CVLAsnSequence().AddUShort(VT_ARRAY | VT_UNKNOWN).AddULong(0)),
      Der(CVLAsnSequence().AddUShort(VT_ARRAY | VT_VARIANT).AddULong(1).AddBlob(Blob(
          Der(CVLAsnSequence().AddUShort(VT_DISPATCH).AddBlob(Blob(Image(VT_DISPATCH, std::vector<BYTE>(16, 0)))))))),
  };
  for (const std::vector<BYTE>& b : encodings) {
    vl::Variant v;
    v.vt = VT_BSTR;
    v.bstrVal = SysAllocString(u"old");
    EXPECT_EQ(DecodeVariant(b.data(), static_cast<ULONG>(b.size()), &v), DISP_E_BADVARTYPE);
    EXPECT_EQ(v.vt, VT_EMPTY);
  }
}

TEST(VariantTransport, MalformedEncodingsGiveAnEmptyValue) {
  const std::vector<BYTE> emptyElement = Bytes("300D02010004080000020000000000");
  std::vector<BYTE> truncated = Bytes("300B0201030406030078563412");
  truncated.pop_back();
  struct Case {
    const char* what;
    std::vector<BYTE> bytes;
  } cases[] = {
      {"not DER", {0xFF, 0xFF}},
      {"truncated", truncated},
      {"no items", {0x30, 0x00}},
      {"first item not an INTEGER", Der(CVLAsnSequence().AddBlob(1, "\x08").AddBlob(Blob(Image(VT_I4, {1, 2, 3, 4}))))},
      {"image not an OCTET STRING", Der(CVLAsnSequence().AddUShort(VT_I4).AddULong(5))},
      {"image of one byte", Der(CVLAsnSequence().AddUShort(VT_I4).AddBlob(1, "\x03"))},
      {"I4 image too short", Der(CVLAsnSequence().AddUShort(VT_I4).AddBlob(Blob(Image(VT_I4, {1, 2, 3}))))},
      {"I4 image too long", Der(CVLAsnSequence().AddUShort(VT_I4).AddBlob(Blob(Image(VT_I4, {1, 2, 3, 4, 5}))))},
      {"extra item after a scalar",
       Der(CVLAsnSequence().AddUShort(VT_I4).AddBlob(Blob(Image(VT_I4, {1, 2, 3, 4}))).AddULong(0))},
      {"BSTR count beyond the image",
       Der(CVLAsnSequence().AddUShort(VT_BSTR).AddBlob(Blob(Image(VT_BSTR, {6, 0, 0, 0, 0x41, 0, 0, 0}))))},
      {"BSTR of odd length",
       Der(CVLAsnSequence().AddUShort(VT_BSTR).AddBlob(Blob(Image(VT_BSTR, {3, 0, 0, 0, 0x41, 0, 0}))))},
      {"BSTR without terminator",
       Der(CVLAsnSequence().AddUShort(VT_BSTR).AddBlob(Blob(Image(VT_BSTR, {4, 0, 0, 0, 0x41, 0, 0x41, 0}))))},
      {"BSTR count without its bytes", Der(CVLAsnSequence().AddUShort(VT_BSTR).AddBlob(Blob(Image(VT_BSTR, {4, 0}))))},
      {"UI1 count unlike its bytes", Der(CVLAsnSequence().AddUShort(VT_ARRAY | VT_UI1).AddULong(4).AddBlob(3, "abc"))},
      {"UI1 bytes not an OCTET STRING", Der(CVLAsnSequence().AddUShort(VT_ARRAY | VT_UI1).AddULong(3).AddULong(1))},
      {"I4 count unlike its items",
       Der(CVLAsnSequence().AddUShort(VT_ARRAY | VT_I4).AddULong(2).AddBlob(Blob(emptyElement)))},
      {"huge count without items", Der(CVLAsnSequence().AddUShort(VT_ARRAY | VT_I4).AddULong(0x10000000))},
      {"array without a count", Der(CVLAsnSequence().AddUShort(VT_ARRAY | VT_UI1))},
      {"element not a variant", Der(CVLAsnSequence().AddUShort(VT_ARRAY | VT_VARIANT).AddULong(1).AddBlob(2, "\x05\x00"))},
      {"array of empty values", Der(CVLAsnSequence().AddUShort(VT_ARRAY | VT_EMPTY).AddULong(0))},
      {"unknown type", Der(CVLAsnSequence().AddUShort(VT_DECIMAL).AddBlob(Blob(Image(VT_DECIMAL, std::vector<BYTE>(16)))))},
      {"by reference", Der(CVLAsnSequence().AddUShort(VT_BYREF | VT_I4).AddBlob(Blob(Image(VT_BYREF | VT_I4, {1, 2, 3, 4}))))},
  };
  for (const Case& c : cases) {
    vl::Variant v;
    HRESULT hr = DecodeVariant(c.bytes.data(), static_cast<ULONG>(c.bytes.size()), &v);
    EXPECT_TRUE(FAILED(hr)) << c.what;
    EXPECT_EQ(v.vt, VT_EMPTY) << c.what;
  }
  // A VARTYPE item of another length reads as 0 (not as its low 16 bits, here an
  // array): the image decides the scalar.
  std::vector<BYTE> odd = Der(CVLAsnSequence().AddULong(0x22003).AddBlob(Blob(Image(VT_I4, {7, 0, 0, 0}))));
  vl::Variant scalar;
  EXPECT_EQ(DecodeVariant(odd.data(), static_cast<ULONG>(odd.size()), &scalar), S_OK);
  EXPECT_EQ(scalar.vt, VT_I4);
  EXPECT_EQ(scalar.lVal, 7);
  // No bytes at all: an empty value.
  vl::Variant v;
  EXPECT_EQ(DecodeVariant(nullptr, 0, &v), S_OK);
  EXPECT_EQ(v.vt, VT_EMPTY);
}

TEST(VariantTransport, DeepNestingIsBounded) {
  // VARIANT arrays, each the only element of the next.
  vl::Variant inner;
  inner.vt = VT_I4;
  VARIANT cur = inner;
  inner.vt = VT_EMPTY;
  for (int depth = 0; depth < 40; ++depth) {
    SAFEARRAY* sa = Array(VT_VARIANT, 1);
    static_cast<VARIANT*>(sa->pvData)[0] = cur;
    VariantInit(&cur);
    cur.vt = VT_ARRAY | VT_VARIANT;
    cur.parray = sa;
  }
  CHeapBlob out;
  EXPECT_EQ(EncodeVariant(cur, out), DISP_E_BADVARTYPE);
  VariantClear(&cur);
}

}  // namespace

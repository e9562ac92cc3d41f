// Variants, event parameters and events: copy rules, the DER form, and decoding of
// bytes from other processes.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "testutil.h"
#include "vlcommon/operevent.h"
#include "vlplatform/com.h"

using vltest::Hex;
using vltest::ToHex;

namespace {

const GUID kGuid = vl::GuidLiteral("00112233-4455-6677-8899-AABBCCDDEEFF");

bool SameValue(const CVLVariant& a, const CVLVariant& b) {
  if (a.VarType != b.VarType) return false;
  switch (a.VarType) {
    case VLVAR_EMPTY: return true;
    case VLVAR_LONG: return a.lVal == b.lVal;
    case VLVAR_STRING: return std::u16string(a.pwszVal) == std::u16string(b.pwszVal);
    case VLVAR_ULONG:
    case VLVAR_DWORD: return a.ulVal == b.ulVal;
    case VLVAR_GUID: return a.guidVal == b.guidVal;
    case VLVAR_DOUBLE: return a.dblVal == b.dblVal;
    case VLVAR_FILETIME: return std::memcmp(&a.ftVal, &b.ftVal, sizeof(FILETIME)) == 0;
    case VLVAR_BLOB:
      return a.blob.cbData == b.blob.cbData &&
             (a.blob.cbData == 0 || std::memcmp(a.blob.pbData, b.blob.pbData, a.blob.cbData) == 0);
    case VLVAR_LONGLONG:
    case VLVAR_ULONGLONG: return a.ullVal == b.ullVal;
    case VLVAR_ARRAY:
      if (a.array.cItems != b.array.cItems) return false;
      for (ULONG i = 0; i < a.array.cItems; ++i)
        if (!SameValue(a.array.pItems[i], b.array.pItems[i])) return false;
      return true;
    default: return a.ullVal == b.ullVal;
  }
}

CVLVariant Make(const std::function<void(CVLVariant&)>& fill) {
  CVLVariant v;
  fill(v);
  return v;
}

std::string EncodeHex(const CVLVariant& v) {
  CHeapBlob b;
  v.Encode(b);
  return ToHex(b);
}

CVLVariant DecodeHex(const std::string& hex, bool* ok = nullptr) {
  auto bytes = Hex(hex);
  CRYPTOAPI_BLOB in = vltest::View(bytes);
  CVLVariant v;
  bool r = v.Decode(&in);
  if (ok) *ok = r;
  return v;
}

struct RoundTrip {
  const char* name;
  std::function<void(CVLVariant&)> fill;
  const char* der;  // the pinned DER form
};

// Every kind, with its wire form.
TEST(Variant, RoundTripEveryKind) {
  // 2024-03-05 12:34:56 UTC
  const FILETIME ft = vl::U64ToFileTime(vl::UnixToFileTime(1709642096));
  const BYTE bytes[] = {1, 2, 3};
  const std::vector<RoundTrip> table = {
      {"empty", [](CVLVariant&) {}, "30 03 02 01 00"},
      {"long -2", [](CVLVariant& v) { v.SetLong(-2); }, "30 06 02 01 01 02 01 FE"},
      {"long max", [](CVLVariant& v) { v.SetLong(0x7FFFFFFF); }, "30 09 02 01 01 02 04 7F FF FF FF"},
      {"string", [](CVLVariant& v) { v.SetString(u"ab"); }, "30 0B 02 01 02 1E 06 00 61 00 62 00 00"},
      {"empty string", [](CVLVariant& v) { v.SetString(nullptr); }, "30 07 02 01 02 1E 02 00 00"},
      {"ulong", [](CVLVariant& v) { v.SetULong(0xFFFFFFFF); }, "30 0A 02 01 03 02 05 00 FF FF FF FF"},
      {"dword", [](CVLVariant& v) { v.SetULong(5, VLVAR_DWORD); }, "30 06 02 01 04 02 01 05"},
      {"guid", [](CVLVariant& v) { v.SetGuid(kGuid); },
       "30 15 02 01 05 04 10 00 11 22 33 44 55 66 77 88 99 AA BB CC DD EE FF"},
      {"double 0.1", [](CVLVariant& v) { v.SetDouble(0.1); },
       "30 20 02 01 06 16 1B 30 2E 31 30 30 30 30 30 30 30 30 30 30 30 30 30 30 30 30 35 35 35 31 31 31 35 00"},
      {"filetime", [&](CVLVariant& v) { v.SetFileTime(ft); },
       "30 12 02 01 07 17 0D 32 34 30 33 30 35 31 32 33 34 35 36 5A"},
      {"blob", [&](CVLVariant& v) { v.SetBlob(3, bytes); }, "30 08 02 01 08 04 03 01 02 03"},
      {"empty blob", [](CVLVariant& v) { v.SetBlob(0, nullptr); }, "30 05 02 01 08 04 00"},
      {"longlong -1", [](CVLVariant& v) { v.SetLongLong(-1); },
       "30 0E 02 01 09 02 09 00 FF FF FF FF FF FF FF FF"},
      {"ulonglong", [](CVLVariant& v) { v.SetULongLong(0x0102030405060708ull); },
       "30 0D 02 01 0A 02 08 01 02 03 04 05 06 07 08"},
      {"array", [](CVLVariant& v) {
         CVLVariant a, b;
         a.SetULong(1);
         b.SetString(u"x");
         v.Append(a);
         v.Append(b);
       },
       "30 19 02 01 0B 02 01 02 30 06 02 01 03 02 01 01 30 09 02 01 02 1E 04 00 78 00 00"},
      {"nested arrays", [](CVLVariant& v) {
         CVLVariant inner, leaf;
         leaf.SetLong(7);
         inner.Append(leaf);
         inner.Append(leaf);
         v.Append(inner);
       },
       "30 1E 02 01 0B 02 01 01 30 16 02 01 0B 02 01 02 30 06 02 01 01 02 01 07 30 06 02 01 01 02 01 07"},
  };
  for (const auto& row : table) {
    SCOPED_TRACE(row.name);
    CVLVariant v = Make(row.fill);
    EXPECT_EQ(EncodeHex(v), row.der);
    bool ok = false;
    CVLVariant back = DecodeHex(row.der, &ok);
    EXPECT_TRUE(ok);
    EXPECT_TRUE(SameValue(v, back));
    CVLVariant copy(v);
    EXPECT_TRUE(SameValue(v, copy));
  }
}

TEST(Variant, EdgeCasesOfCopyAndDecode) {
  // An array with zero items copies and decodes as the empty value, but encodes {11, 0}.
  CVLVariant arr;
  arr.VarType = VLVAR_ARRAY;
  EXPECT_EQ(EncodeHex(arr), "30 06 02 01 0B 02 01 00");
  CVLVariant copy(arr);
  EXPECT_EQ(copy.VarType, VLVAR_EMPTY);
  EXPECT_EQ(DecodeHex("30 06 02 01 0B 02 01 00").VarType, VLVAR_EMPTY);

  // Copying onto itself changes nothing.
  CVLVariant s;
  s.SetString(u"same");
  WCHAR* before = s.pwszVal;
  CVLVariant::Copy(s, s);
  EXPECT_EQ(s.pwszVal, before);
  EXPECT_EQ(std::u16string(s.pwszVal), u"same");

  // A type outside 1..11 copies as empty, decodes keeping its number with a zero value.
  CVLVariant odd;
  odd.VarType = 42;
  odd.ullVal = 99;
  EXPECT_EQ(CVLVariant(odd).VarType, VLVAR_EMPTY);
  CVLVariant d = DecodeHex("30 06 02 01 2A 02 01 05");
  EXPECT_EQ(d.VarType, 42u);
  EXPECT_EQ(d.ullVal, 0u);
  odd.VarType = VLVAR_EMPTY;

  // Lenient values: a GUID of 15 bytes, a 5-byte LONG, a 9-byte 64-bit value, bad text.
  EXPECT_EQ(DecodeHex("30 14 02 01 05 04 0F 00 11 22 33 44 55 66 77 88 99 AA BB CC DD EE").guidVal, GUID_NULL);
  CVLVariant l = DecodeHex("30 0A 02 01 01 02 05 01 00 00 00 00");
  EXPECT_EQ(l.VarType, VLVAR_LONG);
  EXPECT_EQ(l.lVal, 0);
  EXPECT_EQ(DecodeHex("30 0F 02 01 0A 02 0A 01 00 00 00 00 00 00 00 00 00").ullVal, 0u);
  CVLVariant dbl = DecodeHex("30 08 02 01 06 16 03 61 62 00");
  EXPECT_EQ(dbl.VarType, VLVAR_DOUBLE);
  EXPECT_EQ(dbl.dblVal, 0.0);
  // A double given as a BMPString is read too.
  EXPECT_EQ(DecodeHex("30 0B 02 01 06 1E 06 00 32 00 2E 00 35").dblVal, 2.5);

  // Append refuses a value that is neither empty nor an array.
  CVLVariant n;
  n.SetULong(1);
  EXPECT_FALSE(n.Append(s));
  // Appending an array to itself copies the items it had.
  CVLVariant self;
  self.Append(s);
  EXPECT_TRUE(self.Append(self));
  ASSERT_EQ(self.array.cItems, 2u);
  EXPECT_EQ(self.array.pItems[1].VarType, VLVAR_ARRAY);
  EXPECT_EQ(self.array.pItems[1].array.cItems, 1u);
}

// Decoding takes outside bytes: arrays are bounded by the items present, nesting by
// kMaxVariantDepth, and a bad time refuses the value.
TEST(Variant, DecodeIsBounded) {
  // Announces 4294967295 items, two follow: two items.
  CVLVariant v = DecodeHex("30 1A 02 01 0B 02 05 00 FF FF FF FF 30 06 02 01 03 02 01 01 30 06 02 01 03 02 01 02");
  ASSERT_EQ(v.VarType, VLVAR_ARRAY);
  ASSERT_EQ(v.array.cItems, 2u);
  EXPECT_EQ(v.array.pItems[1].ulVal, 2u);
  // Announces 3, one item follows that is not a sequence: one empty item.
  v = DecodeHex("30 0B 02 01 0B 02 01 03 02 03 01 02 03");
  ASSERT_EQ(v.array.cItems, 1u);
  EXPECT_EQ(v.array.pItems[0].VarType, VLVAR_EMPTY);

  auto nested = [](int depth) {
    CVLVariant v;
    v.SetULong(1);
    for (int i = 0; i < depth; ++i) {
      CVLVariant outer;
      outer.Append(v);
      v = std::move(outer);
    }
    CHeapBlob b;
    v.Encode(b);
    return b;
  };
  CHeapBlob ok = nested(kMaxVariantDepth), deep = nested(kMaxVariantDepth + 1);
  CVLVariant r;
  EXPECT_TRUE(r.Decode(&ok));
  EXPECT_EQ(r.VarType, VLVAR_ARRAY);
  EXPECT_FALSE(r.Decode(&deep));
  EXPECT_EQ(r.VarType, VLVAR_EMPTY);

  bool okFlag = true;
  CVLVariant t = DecodeHex("30 0A 02 01 07 17 05 31 32 33 34 5A", &okFlag);  // not a time
  EXPECT_FALSE(okFlag);
  EXPECT_EQ(t.VarType, VLVAR_EMPTY);
  EXPECT_FALSE(DecodeHex("02 01 03", &okFlag).VarType);
  EXPECT_FALSE(okFlag);
}

VL_OPER_EVENT Header() {
  VL_OPER_EVENT h{};
  h.VendorUID = kGuid;
  h.TimeStamp = vl::U64ToFileTime(vl::UnixToFileTime(1709642096));
  h.uGroup = EVGROUP_DEVICE;
  h.uType = AD_FPEVENT_FINGER_TOUCHED;
  h.SessionID = -1;
  return h;
}

TEST(OperEvent, EncodesThePinnedFormAndDecodesBack) {
  VL_OPER_EVENT h = Header();
  VL_EVPARAM p[2];
  p[0].EvParamID = PRMID_QUALITY;
  p[0].EvValue.SetULong(80, VLVAR_DWORD);
  p[1].EvParamID = PRMID_ERROR;  // an empty value travels as a one-item variant
  CVLOperEvent ev(&h, 2, p);
  CHeapBlob enc;
  ASSERT_EQ(ev.Encode(&enc), &enc);
  EXPECT_EQ(ToHex(enc),
            "30 59 30 40 04 10 00 11 22 33 44 55 66 77 88 99 AA BB CC DD EE FF 17 0D 32 34 30 33 30 35 31 32 33 34 35 36 "
            "5A 02 01 02 02 01 04 02 05 00 FF FF FF FF 04 10 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 30 0B 02 01 "
            "05 30 06 02 01 04 02 01 50 30 08 02 01 06 30 03 02 01 00");
  EXPECT_EQ(ev.Encode(nullptr), nullptr);

  CVLOperEvent back;
  ASSERT_EQ(back.Decode(&enc), S_OK);
  EXPECT_EQ(std::memcmp(&back.Header(), &h, sizeof h), 0);
  EXPECT_EQ(back.Header().SessionID, -1);
  ASSERT_EQ(back.Count(), 2u);
  EXPECT_EQ(back.Params()[0].EvParamID, PRMID_QUALITY);
  EXPECT_TRUE(SameValue(back.Params()[0].EvValue, p[0].EvValue));
  EXPECT_EQ(back.Params()[1].EvValue.VarType, VLVAR_EMPTY);

  // The copy is independent of the caller's parameters.
  p[0].EvValue.SetString(u"changed");
  EXPECT_EQ(ev.Params()[0].EvValue.VarType, VLVAR_DWORD);
}

TEST(OperEvent, CountZeroIsOneItemAndANullArray) {
  VL_OPER_EVENT h = Header();
  CVLOperEvent ev(&h, 0, nullptr);
  CHeapBlob enc;
  ev.Encode(&enc);
  CVLAsnSequence s;
  ASSERT_TRUE(s.Decode(&enc));
  EXPECT_EQ(s.Count(), 1u);
  CVLOperEvent back;
  ASSERT_EQ(back.Decode(&enc), S_OK);
  EXPECT_EQ(back.Count(), 0u);
  EXPECT_EQ(back.Params(), nullptr);
  EXPECT_EQ(back.Header().DevUID, GUID_NULL);
  EXPECT_EQ(back.Decode(nullptr), S_FALSE);
  EXPECT_EQ(back.Header().uGroup, 0u);
  // A null header gives an all-zero header.
  CVLOperEvent zero(nullptr, 0, nullptr);
  EXPECT_EQ(zero.Header().uGroup, 0u);
  EXPECT_EQ(zero.Header().VendorUID, GUID_NULL);
}

// What does not decode as an event leaves the event empty with an error, never as a
// half-read event.
TEST(OperEvent, RefusesBytesThatAreNotAnEvent) {
  VL_OPER_EVENT h = Header();
  VL_EVPARAM p[1];
  p[0].EvParamID = 1;
  p[0].EvValue.SetString(u"x");
  CVLOperEvent ev(&h, 1, p);
  CHeapBlob good;
  ev.Encode(&good);
  std::vector<uint8_t> g(good.pbData, good.pbData + good.cbData);

  std::vector<std::vector<uint8_t>> bad = {
      {},
      Hex("30 00"),                          // no header
      Hex("02 01 00"),                       // not a sequence
      Hex("30 03 02 01 00"),                 // header is not a sequence
      Hex("30 07 30 05 04 00 17 01 31"),     // header with a bad time
      std::vector<uint8_t>(g.begin(), g.end() - 1),  // cut
  };
  // A parameter that is not a sequence.
  std::vector<uint8_t> badParam(g);
  size_t hdrLen = 2 + g[3];
  badParam[2 + hdrLen] = 0x04;
  bad.push_back(badParam);
  for (size_t i = 0; i < bad.size(); ++i) {
    SCOPED_TRACE(i);
    CVLOperEvent e(&h, 1, p);
    CRYPTOAPI_BLOB in = vltest::View(bad[i]);
    EXPECT_TRUE(FAILED(e.Decode(&in)));
    EXPECT_EQ(e.Count(), 0u);
    EXPECT_EQ(e.Params(), nullptr);
    EXPECT_EQ(e.Header().uGroup, 0u);
  }
}

}  // namespace

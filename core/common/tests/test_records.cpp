#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "testutil.h"
#include "vlcommon/records.h"

using namespace vltest;

namespace {

const GUID kG1 = vl::MakeGuid("{00112233-4455-6677-8899-AABBCCDDEEFF}");
const GUID kG2 = vl::MakeGuid("{A1A2A3A4-B1B2-C1C2-D1D2-D3D4D5D6D7D8}");

FILETIME Utc(WORD y, WORD mo, WORD d, WORD h, WORD mi, WORD s) {
  SYSTEMTIME st{y, mo, 0, d, h, mi, s, 0};
  FILETIME ft{};
  EXPECT_TRUE(vl::SystemTimeToFileTime(st, ft));
  return ft;
}

CHeapBlob Encoded(const std::function<void(CVLAsnSequence&)>& fill) {
  CVLAsnSequence s;
  fill(s);
  CHeapBlob out;
  EXPECT_TRUE(s.Encode(out));
  return out;
}

CHeapBlob AiInfo(const GUID& id, DWORD v, const FILETIME& t) {
  return Encoded([&](CVLAsnSequence& s) { s.AddGuid(id).AddULong(v).AddFileTime(t); });
}

std::u16string Str(const WCHAR* s) { return s ? std::u16string(s) : u"(null)"; }

}  // namespace

TEST(Records, BioSampleHeaderAndRoundTrip) {
  std::vector<uint8_t> data = {1, 2, 3, 4, 5};
  struct {
    int32_t type;
    DWORD typeId;
  } cases[] = {{1, 3}, {2, 3}, {3, 3}, {5, 3}, {4, 2}, {6, 2}, {12, 2}, {13, 2}};
  for (auto c : cases) EXPECT_EQ(CVLBioSample(View(data), c.type).Header.dwTypeId, c.typeId) << c.type;

  CVLBioSample a(View(data), VL_SAMPLE_TYPE_ALL_PURPOSE), b(View(data), VL_SAMPLE_TYPE_ALL_PURPOSE);
  EXPECT_NE(a.Header.InstanceId, b.Header.InstanceId);
  EXPECT_EQ(a.Header.FormatOwner, VL_BIO_FORMAT_OWNER);
  EXPECT_EQ(vl::GuidToString(a.Header.FormatOwner), "{479D6AD1-B9A8-11D2-A7A7-0040339F1317}");
  EXPECT_EQ(a.Header.dwBiometricType, 2u);
  EXPECT_EQ(a.Header.dwVersion, 0x30000u);
  EXPECT_EQ(vl::TaggedTagOf(a.Data.pbData), vl::AllocTag::CoTaskMem);

  CHeapBlob enc;
  a.Encode(enc);
  // {{header}, INT 5}, OCTETS
  CVLAsnSequence outer, inner, header;
  ASSERT_TRUE(outer.Decode(&enc));
  ASSERT_EQ(outer.Count(), 2u);
  ASSERT_TRUE(outer.ReadSequence(inner));
  ASSERT_EQ(inner.Count(), 2u);
  EXPECT_EQ(ToHex(*inner.Item(1)), "02 01 05");
  ASSERT_TRUE(inner.ReadSequence(header));
  EXPECT_EQ(header.Count(), 5u);
  EXPECT_EQ(ToHex(*header.Item(0)), "02 01 03");
  EXPECT_EQ(ToHex(*header.Item(4)), "02 03 03 00 00");
  EXPECT_EQ(ToHex(*outer.Item(1)), "04 05 01 02 03 04 05");

  CVLBioSample back;
  ASSERT_EQ(back.Decode(&enc), S_OK);
  EXPECT_EQ(std::memcmp(&back.Header, &a.Header, sizeof a.Header), 0);
  EXPECT_EQ(back.SampleType, 5);
  EXPECT_EQ(ToHex(back.Data), "01 02 03 04 05");
  EXPECT_EQ(vl::TaggedTagOf(back.Data.pbData), vl::AllocTag::CoTaskMem);

  CVLFPSample fp(VL_SAMPLE_TYPE_IMAGE, View(data));
  CVLBioSample fromFp(fp);
  EXPECT_EQ(fromFp.SampleType, 4);
  EXPECT_EQ(fromFp.Header.dwTypeId, 2u);
  EXPECT_EQ(ToHex(fromFp.Data), "01 02 03 04 05");
  CHeapBlob fpe;
  fp.Encode(fpe);
  EXPECT_EQ(ToHex(fpe), "30 0A 02 01 04 04 05 01 02 03 04 05");
  CVLFPSample fpBack;
  ASSERT_EQ(fpBack.Decode(&fpe), S_OK);
  EXPECT_EQ(fpBack.SampleType, 4);
  EXPECT_EQ(ToHex(fpBack.Data), "01 02 03 04 05");

  CVLObjectArray<VL_BIO_SAMPLE, CVLBioSample> arr;
  arr.Add(a);
  arr.Add(fromFp);
  ASSERT_EQ(arr.Count(), 2u);
  EXPECT_NE(arr[0].Data.pbData, a.Data.pbData);
  EXPECT_EQ(ToHex(arr[1].Data), "01 02 03 04 05");
}

TEST(Records, CredentialRoundTripAndNullUser) {
  std::vector<uint8_t> secret = {0xAA, 0xBB, 0xCC};
  CVLCredential c(u"alice", 7, 9, View(secret));
  EXPECT_EQ(c.dwCredentialType, 5u);
  CHeapBlob enc;
  c.Encode(enc);
  EXPECT_EQ(ToHex(enc), "30 1C 02 01 05 1E 0C 00 61 00 6C 00 69 00 63 00 65 00 00 02 01 07 02 01 09 04 03 AA BB CC");
  CVLCredential back;
  ASSERT_EQ(back.Decode(&enc), S_OK);
  EXPECT_EQ(Str(back.pwszUser), u"alice");
  EXPECT_EQ(back.dwValue1, 7u);
  EXPECT_EQ(back.dwValue2, 9u);
  EXPECT_EQ(ToHex(back.Secret), "AA BB CC");

  CVLCredential fs;
  fs.dwCredentialType = VL_CREDENTIAL_FEATURE_SET;
  fs.SetSecret(3, secret.data());
  CHeapBlob fe;
  fs.Encode(fe);
  EXPECT_EQ(ToHex(fe), "30 10 02 01 03 1E 00 02 01 00 02 01 00 04 03 AA BB CC");
  CVLCredential fb;
  ASSERT_EQ(fb.Decode(&fe), S_OK);
  ASSERT_NE(fb.pwszUser, nullptr);  // empty, not null
  EXPECT_EQ(Str(fb.pwszUser), u"");
  EXPECT_EQ(fb.dwCredentialType, 3u);
  EXPECT_EQ(ToHex(fb.Secret), "AA BB CC");
  fb.Clear();
  EXPECT_EQ(fb.pwszUser, nullptr);
  EXPECT_EQ(fb.Secret.pbData, nullptr);
}

TEST(Records, ObjectAndSecretInfo) {
  FILETIME t = Utc(2023, 7, 1, 8, 0, 0);
  CHeapBlob ai = AiInfo(kG1, 42, t);
  CVLAIObjectInfo info(&ai);
  EXPECT_EQ(info.ObjectId, kG1);
  EXPECT_EQ(info.dwValue, 42u);
  EXPECT_EQ(vl::FileTimeToU64(info.ftTime), vl::FileTimeToU64(t));
  CVLAIObjectInfo none(nullptr);
  EXPECT_EQ(none.dwValue, 0u);
  CHeapBlob noTime = Encoded([](CVLAsnSequence& s) { s.AddGuid(kG1).AddULong(1); });
  CVLAIObjectInfo partial;
  EXPECT_EQ(partial.Decode(&noTime), CRYPT_E_ASN1_EOD);
  EXPECT_EQ(partial.ObjectId, GUID_NULL);

  std::u16string forty(40, u'n');
  forty[0] = u'S';
  CHeapBlob si = Encoded([&](CVLAsnSequence& s) { s.AddString(forty).AddGuid(kG2).AddULong(3); });
  VL_SECRET_INFO v;
  ASSERT_TRUE(DecodeSecretInfo(v, &si));
  EXPECT_EQ(std::u16string(v.szName), forty.substr(0, 31));
  EXPECT_EQ(v.Owner, kG2);
  EXPECT_EQ(v.dwValue, 3u);
  CHeapBlob empty = Encoded([](CVLAsnSequence&) {});
  EXPECT_FALSE(DecodeSecretInfo(v, &empty));
  EXPECT_FALSE(DecodeSecretInfo(v, nullptr));
  CVLSecretObjectInfo so(u"short", kG1, 8);
  CHeapBlob soe;
  so.Encode(soe);
  CSecretInfo sb;
  ASSERT_TRUE(sb.Decode(&soe));
  EXPECT_EQ(std::u16string(sb.szName), u"short");
  EXPECT_EQ(sb.Owner, kG1);
  EXPECT_EQ(sb.dwValue, 8u);

  CBIDataObjectInfo hdr;
  hdr.dwTypeId = 3;
  hdr.InstanceId = kG2;
  hdr.dwVersion = 0x30000;
  CHeapBlob he;
  hdr.Encode(he);
  CBIDataObjectInfo hb(&he);
  EXPECT_EQ(std::memcmp(static_cast<BI_DATAOBJECT_INFO*>(&hb), static_cast<BI_DATAOBJECT_INFO*>(&hdr), sizeof(BI_DATAOBJECT_INFO)), 0);
}

TEST(Records, PersistentBlobThreeEncodings) {
  FILETIME t = Utc(2022, 2, 2, 2, 2, 2);
  std::vector<uint8_t> data = {5, 6, 7};
  std::u16string g2text = u"{A1A2A3A4-B1B2-C1C2-D1D2-D3D4D5D6D7D8}";

  // Current: six items, version from the data.
  CPersistentBlob cur;
  cur.dwVersion = 0x10050002;
  cur.ftTime = t;
  cur.SetOwner(u"DOMAIN\\bob");
  cur.dwOwnerNameType = 3;
  cur.SetName(u"pin");
  cur.SetData(3, data.data());
  CHeapBlob ce;
  cur.Encode(ce);
  CPersistentBlob p;
  ASSERT_EQ(p.Decode(&ce), S_OK);
  EXPECT_EQ(p.dwVersion, 0x10050002u);
  EXPECT_EQ(vl::FileTimeToU64(p.ftTime), vl::FileTimeToU64(t));
  EXPECT_EQ(Str(p.pwszOwner), u"DOMAIN\\bob");
  EXPECT_EQ(p.dwOwnerNameType, 3u);
  EXPECT_EQ(Str(p.pwszName), u"pin");
  EXPECT_EQ(ToHex(p.Data), "05 06 07");

  // Encoding 4: {AI_OBJECT_INFO}, GUID owner, name, data (here three items: no data).
  CHeapBlob ai = AiInfo(kG1, 1, t);
  CHeapBlob e4 = Encoded([&](CVLAsnSequence& s) { s.AddEncoded(ai).AddGuid(kG2).AddString(u"old"); });
  ASSERT_EQ(p.Decode(&e4), S_OK);
  EXPECT_EQ(p.dwVersion, 0x10020001u);
  EXPECT_EQ(vl::FileTimeToU64(p.ftTime), vl::FileTimeToU64(t));
  EXPECT_EQ(Str(p.pwszOwner), g2text);
  EXPECT_EQ(p.dwOwnerNameType, 5u);
  EXPECT_EQ(Str(p.pwszName), u"old");
  EXPECT_TRUE(p.Data.pbData == nullptr && p.Data.cbData == 0);
  CHeapBlob e4full = Encoded([&](CVLAsnSequence& s) { s.AddEncoded(ai).AddGuid(kG2).AddString(u"old").AddBlob(View(data)); });
  ASSERT_EQ(p.Decode(&e4full), S_OK);
  EXPECT_EQ(ToHex(p.Data), "05 06 07");

  // Encoding 3: one inner sequence {AI_OBJECT_INFO, VL_SECRET_INFO, (unread), data}.
  CHeapBlob si = Encoded([&](CVLAsnSequence& s) { s.AddString(u"legacy").AddGuid(kG2).AddULong(0); });
  CHeapBlob inner4 = Encoded([&](CVLAsnSequence& s) { s.AddEncoded(ai).AddEncoded(si).AddULong(99).AddBlob(View(data)); });
  CHeapBlob e3 = Encoded([&](CVLAsnSequence& s) { s.AddEncoded(inner4); });
  ASSERT_EQ(p.Decode(&e3), S_OK);
  EXPECT_EQ(p.dwVersion, 0x10020001u);
  EXPECT_EQ(Str(p.pwszOwner), g2text);
  EXPECT_EQ(Str(p.pwszName), u"legacy");
  EXPECT_EQ(p.dwOwnerNameType, 5u);
  EXPECT_EQ(ToHex(p.Data), "05 06 07");
  CHeapBlob inner2 = Encoded([&](CVLAsnSequence& s) { s.AddEncoded(ai).AddEncoded(si); });
  CHeapBlob e3short = Encoded([&](CVLAsnSequence& s) { s.AddEncoded(inner2); });
  ASSERT_EQ(p.Decode(&e3short), S_OK);
  EXPECT_EQ(Str(p.pwszName), u"legacy");
  EXPECT_EQ(Str(p.pwszOwner), g2text);
  EXPECT_EQ(p.Data.pbData, nullptr);
}

// Malformed records fail with a clear code and leave the record cleared.
TEST(Records, MalformedInputFailsCleanly) {
  FILETIME t = Utc(2022, 2, 2, 2, 2, 2);
  CHeapBlob ai = AiInfo(kG1, 1, t);
  CHeapBlob notSeq = Encoded([](CVLAsnSequence& s) { s.AddULong(1); });  // a list, not a sample
  std::vector<std::vector<uint8_t>> garbage = {
      {}, Hex("30"), Hex("30 05 02 01"), Hex("04 02 30 00"), Hex("30 84 7F FF FF FF"), Hex("30 03 30 81 05"),
  };
  auto badTime = Encoded([](CVLAsnSequence& s) { s.AddGuid(kG1).AddULong(1).AddULong(5); });
  CHeapBlob e4badAi = Encoded([&](CVLAsnSequence& s) { s.AddEncoded(badTime).AddGuid(kG2).AddString(u"x"); });
  CHeapBlob e3notSeq = Encoded([&](CVLAsnSequence& s) { s.AddString(u"not a list"); });
  CHeapBlob curBadTime = Encoded([&](CVLAsnSequence& s) {
    s.AddULong(1).AddULong(2).AddString(u"o").AddULong(3).AddString(u"n").AddBlob(0, nullptr);
  });

  auto filled = [&](CPersistentBlob& p) {
    p.SetName(u"stale");
    p.SetData(2, "zz");
  };
  for (auto& g : garbage) {
    CRYPTOAPI_BLOB b = View(g);
    CPersistentBlob p;
    filled(p);
    EXPECT_EQ(p.Decode(&b), NTE_BAD_DATA) << ToHex(g);
    EXPECT_EQ(p.pwszName, nullptr);
    EXPECT_EQ(p.Data.pbData, nullptr);
    CVLBioSample s;
    EXPECT_EQ(s.Decode(&b), NTE_BAD_DATA);
    CVLCredential c;
    EXPECT_EQ(c.Decode(&b), NTE_BAD_DATA);
    CVLFPSample f;
    EXPECT_EQ(f.Decode(&b), NTE_BAD_DATA);
    VL_SECRET_INFO si;
    EXPECT_FALSE(DecodeSecretInfo(si, &b));
  }
  auto nestedBytes = Hex("30 05 30 03 30 05 02");  // a list whose only item holds a cut element
  CHeapBlob nested(static_cast<DWORD>(nestedBytes.size()), nestedBytes.data());
  CVLBioSample nestedSample;
  EXPECT_EQ(nestedSample.Decode(&nested), NTE_BAD_DATA);
  for (CHeapBlob* b : {&e4badAi, &e3notSeq, &curBadTime, &nested}) {
    CPersistentBlob p;
    filled(p);
    HRESULT hr = p.Decode(b);
    EXPECT_TRUE(FAILED(hr)) << ToHex(*b);
    EXPECT_EQ(p.pwszName, nullptr);
    EXPECT_EQ(p.pwszOwner, nullptr);
    EXPECT_EQ(p.dwVersion, 0u);
  }
  CPersistentBlob p;
  EXPECT_EQ(p.Decode(nullptr), E_POINTER);
  // A bio sample whose first item is not a nested record.
  CVLBioSample s;
  EXPECT_EQ(s.Decode(&notSeq), NTE_BAD_DATA);
  EXPECT_EQ(s.Data.pbData, nullptr);
}

// JSON records: parsing, writing, nesting, the typed readers and malformed input.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testutil.h"
#include "vlcommon/json.h"
#include "vlcommon/sysutil.h"
#include "vlplatform/text.h"

namespace {

HRESULT ParseError(CVLJsonObject& r, const std::string& text) {
  try {
    r.Parse(text.c_str());
    return S_OK;
  } catch (const vl::com_error& e) {
    return e.Error();
  } catch (...) {
    return E_UNEXPECTED;  // any other exception is a fault
  }
}

std::string Utf8(CVLJsonObject& r) {
  std::string s;
  r.ToUtf8(s);
  return s;
}

HRESULT HeaderOf(const std::string& text, VL_JSON_SAMPLE_HEADER& h) {
  CVLJsonBioSample s;
  s.Parse(text.c_str());
  try {
    s.GetHeader(h);
    return S_OK;
  } catch (const vl::com_error& e) {
    return e.Error();
  } catch (...) {
    return E_UNEXPECTED;
  }
}

}  // namespace

TEST(Json, MalformedTextGivesCleanErrors) {
  std::string deep(100000, '[');
  struct Case {
    std::string text;
    HRESULT hr;
  } cases[] = {
      {"[1", NTE_BAD_DATA},
      {"", NTE_BAD_DATA},
      {"{", NTE_BAD_DATA},
      {"{\"Version\":}", NTE_BAD_DATA},
      {"{'Version':1}", NTE_BAD_DATA},
      {"{\"Version\":1,}x", NTE_BAD_DATA},
      {"{\"Data\":\"unterminated}", NTE_BAD_DATA},
      {deep, NTE_BAD_DATA},
      {"{\"Header\":" + deep, NTE_BAD_DATA},
      {"[1]", NTE_BAD_TYPE},
      {"5", NTE_BAD_TYPE},
      {"\"text\"", NTE_BAD_TYPE},
      {"{\"Header\":5}", NTE_BAD_TYPE},
      {"{\"Header\":[]}", NTE_BAD_TYPE},
      {"{\"Header\":{\"Format\":\"x\"}}", NTE_BAD_TYPE},
      {"null", S_OK},
      {"{}", S_OK},
      {"// comment\n{\"Version\":1 /* and another */}", S_OK},
      {"{\"Header\":null,\"Data\":[1,{\"a\":2}]}", S_OK},
  };
  for (const Case& c : cases) {
    CVLJsonBioSample s;
    EXPECT_EQ(ParseError(s, c.text), c.hr) << c.text.substr(0, 40);
  }
}

TEST(Json, AFailedParseKeepsTheMembers) {
  CVLJsonBioSample s;
  s.Parse("{\"Version\":7,\"Data\":\"abc\"}");
  EXPECT_EQ(ParseError(s, "[1"), NTE_BAD_DATA);
  EXPECT_EQ(s.m_Version.asInt(), 7);
  EXPECT_EQ(s.m_Data.asString(), "abc");
  s.Parse("{}");
  EXPECT_TRUE(s.m_Version.isNull());
  EXPECT_TRUE(s.m_Header.m_Format.m_FormatOwner.isNull());
}

TEST(Json, WritingRebuildsTheRootFromTheMembers) {
  CVLJsonBioSample empty;
  EXPECT_EQ(Utf8(empty),
            "{\"Data\":null,\"Header\":{\"Encryption\":null,\"Factor\":null,\"Format\":{\"FormatID\":null,\"FormatOwner\":null},"
            "\"Purpose\":null,\"Quality\":null,\"Type\":null},\"Version\":null}\n");

  CVLJsonBioSample s;
  s.Parse("{\"Version\":1,\"Extra\":2,\"Header\":{\"Extra\":3,\"Type\":1},\"Data\":\"d\"}");
  EXPECT_EQ(s.Root()["Extra"].asInt(), 2);  // kept in the root until the next write
  std::string out = Utf8(s);
  EXPECT_EQ(out.find("Extra"), std::string::npos) << out;
  EXPECT_NE(out.find("\"Type\":1"), std::string::npos);

  std::u16string wide;
  CVLJsonSampleFormat f(0x31);
  f.ToString(wide);
  EXPECT_EQ(wide, u"{\"FormatID\":0,\"FormatOwner\":49}\n");
}

TEST(Json, SampleRecordsFromBytesTextAndSamples) {
  std::vector<uint8_t> four = vltest::Hex("01 02 03 04");
  CVLJsonBioSample s(vltest::View(four), VL_JSON_FORMAT_OWNER_VL, VL_JSON_DATA_INTERMEDIATE, 0, 0);
  EXPECT_EQ(Utf8(s),
            "{\"Data\":\"AQIDBA\",\"Header\":{\"Encryption\":0,\"Factor\":8,\"Format\":{\"FormatID\":0,\"FormatOwner\":49},"
            "\"Purpose\":0,\"Quality\":-1,\"Type\":2},\"Version\":1}\n");

  VL_JSON_SAMPLE_HEADER h{};
  ASSERT_EQ(HeaderOf(Utf8(s), h), S_OK);
  EXPECT_EQ(h.dwFactor, 8u);
  EXPECT_EQ(h.wFormatOwner, VL_JSON_FORMAT_OWNER_VL);
  EXPECT_EQ(h.wFormatId, 0);
  EXPECT_EQ(h.dwType, 2u);
  EXPECT_EQ(h.bQuality, 0xFF);

  std::vector<uint8_t> special = vltest::Hex("FB FF BF");
  CVLJsonBioSample sp(vltest::View(special), 0, 2, 0, 0);
  std::string data;
  ASSERT_EQ(sp.GetData(data), S_OK);
  EXPECT_EQ(data, "-_-_");
  CHeapBlob back;
  ASSERT_TRUE(VlBase64UrlDecode(data, back));
  EXPECT_EQ(vltest::ToHex(back), "FB FF BF");
  EXPECT_FALSE(VlBase64UrlDecode("ab+c", back));
  EXPECT_FALSE(VlBase64UrlDecode("abcde", back));

  CVLJsonBioSample text("<image record>", VL_JSON_FORMAT_OWNER_VL, VL_JSON_DATA_RAW, 0, 0);
  ASSERT_EQ(text.GetData(data), S_OK);
  EXPECT_EQ(data, "<image record>");

  CVLBioSample own(vltest::View(four), VL_SAMPLE_TYPE_IMAGE);
  CVLJsonBioSample fromOwn(own, 2, 0, 0);
  EXPECT_EQ(fromOwn.m_Header.m_Format.m_FormatOwner.asInt(), VL_JSON_FORMAT_OWNER_VL);
  EXPECT_EQ(fromOwn.m_Data.asString(), "AQIDBA");
  own.Header.FormatOwner = VL_BIO_FORMAT_OWNER_3;
  EXPECT_EQ(CVLJsonBioSample(own, 2, 0, 0).m_Header.m_Format.m_FormatOwner.asInt(), VL_JSON_FORMAT_OWNER_3);
  own.Header.FormatOwner = vl::GuidLiteral("11111111-2222-3333-4444-555555555555");
  EXPECT_EQ(CVLJsonBioSample(own, 2, 0, 0).m_Header.m_Format.m_FormatOwner.asInt(), 0);
}

TEST(Json, HeaderReadingTable) {
  struct Case {
    std::string header;  // the "Header" member's text; empty: no "Header"
    HRESULT hr;
    VL_JSON_SAMPLE_HEADER want;
  } cases[] = {
      {"", S_OK, {0, 0, 0, 0, 0, 0, 0}},
      {"{}", S_OK, {0, 0, 0, 0, 0, 0, 0}},
      {"{\"Factor\":256,\"Encryption\":true}", S_OK, {256, 0, 0, 0, 0, 0, 1}},
      {"{\"Format\":{\"FormatOwner\":65537,\"FormatID\":-1}}", S_OK, {0, 1, 0xFFFF, 0, 0, 0, 0}},
      {"{\"Purpose\":3.9,\"Quality\":-1,\"Type\":-2.5}", S_OK, {0, 0, 0, 0xFFFFFFFE, 3, 0xFF, 0}},
      {"{\"Type\":null,\"Factor\":false}", S_OK, {0, 0, 0, 0, 0, 0, 0}},
      {"{\"Factor\":8,\"Format\":{\"FormatOwner\":9},\"Type\":\"2\"}", NTE_BAD_TYPE, {8, 9, 0, 0, 0, 0, 0}},
      {"{\"Factor\":2147483648}", NTE_BAD_TYPE, {0, 0, 0, 0, 0, 0, 0}},
      {"{\"Factor\":1,\"Quality\":-2147483649}", NTE_BAD_TYPE, {1, 0, 0, 0, 0, 0, 0}},
      {"{\"Factor\":1e300}", NTE_BAD_TYPE, {0, 0, 0, 0, 0, 0, 0}},
      {"{\"Type\":[1]}", NTE_BAD_TYPE, {0, 0, 0, 0, 0, 0, 0}},
      {"{\"Encryption\":{}}", NTE_BAD_TYPE, {0, 0, 0, 0, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    std::string text = c.header.empty() ? "{\"Version\":1}" : "{\"Header\":" + c.header + "}";
    VL_JSON_SAMPLE_HEADER h;
    std::memset(&h, 0xCC, sizeof h);
    EXPECT_EQ(HeaderOf(text, h), c.hr) << text;
    EXPECT_EQ(h.dwFactor, c.want.dwFactor) << text;
    EXPECT_EQ(h.wFormatOwner, c.want.wFormatOwner) << text;
    EXPECT_EQ(h.wFormatId, c.want.wFormatId) << text;
    EXPECT_EQ(h.dwType, c.want.dwType) << text;
    EXPECT_EQ(h.dwPurpose, c.want.dwPurpose) << text;
    EXPECT_EQ(h.bQuality, c.want.bQuality) << text;
    EXPECT_EQ(h.dwEncryption, c.want.dwEncryption) << text;
  }
}

TEST(Json, DataReadersRejectWronglyTypedMembers) {
  struct Case {
    std::string member;  // the "data" / "Data" value; empty: missing
    HRESULT hr;
    std::string text;
  } cases[] = {
      {"", S_OK, ""},         {"null", S_OK, ""},          {"\"\"", S_OK, ""},
      {"\"h\\u00e9llo\"", S_OK, "h\xC3\xA9llo"}, {"true", S_OK, "true"}, {"false", S_OK, "false"},
      {"5", NTE_BAD_TYPE, ""}, {"1.5", NTE_BAD_TYPE, ""},   {"[\"a\"]", NTE_BAD_TYPE, ""},
      {"{\"a\":\"b\"}", NTE_BAD_TYPE, ""},
  };
  for (const Case& c : cases) {
    CVLJsonCredential cred;
    cred.Parse((c.member.empty() ? std::string("{}") : "{\"id\":\"x\",\"data\":" + c.member + "}").c_str());
    BSTR b = reinterpret_cast<BSTR>(1);
    EXPECT_EQ(cred.GetData(&b), c.hr) << c.member;
    if (c.text.empty()) {
      EXPECT_EQ(b, nullptr) << c.member;
    } else {
      EXPECT_EQ(vl::U8(std::u16string_view(b, SysStringLen(b))), c.text);
    }
    SysFreeString(b);

    CVLJsonBioSample s;
    s.Parse((c.member.empty() ? std::string("{}") : "{\"Data\":" + c.member + "}").c_str());
    std::string d = "junk";
    EXPECT_EQ(s.GetData(d), c.hr) << c.member;
    EXPECT_EQ(d, c.text);
  }
}

TEST(Json, CredentialIdentifiers) {
  const GUID id = vl::GuidLiteral("6B29FC40-CA47-1067-B31D-00DD010662DA");
  CVLJsonCredential c(id, u"payload \U0001F600");
  std::string out = Utf8(c);
  // The writer escapes characters outside ASCII.
  EXPECT_EQ(out, "{\"data\":\"payload \\ud83d\\ude00\",\"id\":\"6B29FC40-CA47-1067-B31D-00DD010662DA\"}\n");
  CVLJsonCredential r;
  r.Parse(out.c_str());
  GUID got{};
  EXPECT_EQ(r.GetId(got), S_OK);
  vl::Bstr data;
  EXPECT_EQ(r.GetData(&data), S_OK);
  EXPECT_EQ(data.View(), u"payload \U0001F600");
  EXPECT_EQ(got, id);
  r.Parse("{\"id\":\"not-a-guid\"}");
  EXPECT_EQ(r.GetId(got), NTE_BAD_DATA);
  r.Parse("{\"id\":\"{6B29FC40-CA47-1067-B31D-00DD010662DA}\"}");
  EXPECT_EQ(r.GetId(got), NTE_BAD_DATA);
  r.Parse("{\"id\":12}");
  EXPECT_EQ(r.GetId(got), NTE_BAD_TYPE);
  EXPECT_EQ(got, GUID_NULL);
}

TEST(Json, StringConversionsAndDeepCopies) {
  std::string u8 = "x";
  EXPECT_EQ(WideToUtf8(u"", u8), S_FALSE);
  EXPECT_TRUE(u8.empty());
  EXPECT_EQ(WideToUtf8(nullptr, u8), S_FALSE);
  EXPECT_EQ(WideToUtf8(u"\U0001F600", u8), S_OK);
  EXPECT_EQ(vltest::ToHex(reinterpret_cast<const uint8_t*>(u8.data()), u8.size()), "F0 9F 98 80");
  std::u16string w = u"x";
  EXPECT_EQ(Utf8ToWide("", w), S_FALSE);
  EXPECT_TRUE(w.empty());
  EXPECT_EQ(Utf8ToWide("\xF0\x9F\x98\x80", w), S_OK);
  EXPECT_EQ(w, u"\U0001F600");

  char16_t* dup = DuplicateWideString(u"copy");
  EXPECT_EQ(std::u16string(dup), u"copy");
  FreeWideString(dup);
  EXPECT_EQ(DuplicateWideString(nullptr), nullptr);

  Json::Value v;
  v["Version"] = 3;
  v["Data"] = "d";
  CVLJsonBioSample s;
  s.FromValue(v);
  v["Data"] = "changed";
  EXPECT_EQ(s.m_Version.asInt(), 3);
  EXPECT_EQ(s.m_Data.asString(), "d");
  EXPECT_EQ(s.Root()["Data"].asString(), "d");
}

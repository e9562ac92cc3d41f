// Behaviour records: defaults, the setter, credential ids, capture arrays, lenient
// base64url, map blobs, and golden bytes made with Python's json, base64 and hmac.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vlcommon/behaviorjs.h"
#include "vlcommon/obfuscate.h"
#include "vlplatform/hex.h"
#include "vlplatform/registry.h"
#include "vlplatform/text.h"
#include "vltest/root.h"

namespace {

template <class F>
HRESULT Hr(F&& f) {
  try {
    f();
    return S_OK;
  } catch (const vl::com_error& e) {
    return e.Error();
  } catch (...) {
    return E_UNEXPECTED;
  }
}

std::string Json(CVLJsonObject& r) {
  std::string s;
  r.ToUtf8(s);
  return s;
}

std::string Bytes(const CRYPTOAPI_BLOB& b) { return b.pbData ? std::string(reinterpret_cast<char*>(b.pbData), b.cbData) : ""; }

std::string Hex(const CRYPTOAPI_BLOB& b) {
  static const char d[] = "0123456789abcdef";
  std::string s;
  for (DWORD i = 0; b.pbData && i < b.cbData; ++i) {
    s += d[b.pbData[i] >> 4];
    s += d[b.pbData[i] & 15];
  }
  return s;
}

std::string Unhex(const std::string& h) {
  std::string s;
  for (size_t i = 0; i + 1 < h.size(); i += 2) s += static_cast<char>(std::stoi(h.substr(i, 2), nullptr, 16));
  return s;
}

CRYPTOAPI_BLOB In(const std::string& s) { return {static_cast<DWORD>(s.size()), reinterpret_cast<BYTE*>(const_cast<char*>(s.data()))}; }

class BehaviorRecordsTest : public vltest::RootTest {};

// Made by /usr/bin/python3: json.dumps(record, sort_keys=True, separators=(",", ":")) +
// "\n", base64.urlsafe_b64encode without "=", UTF-16LE with two zero bytes; the item is
// DER {OCTET STRING blob, OCTET STRING hmac.new(bytes(range(32)), b"Secret-PIN", sha256)}.
constexpr char kGoldenJson[] =
    "{\"Data\":\"YQBiAGMAAAA\",\"Options\":7,\"Score\":70,\"Version\":1,\"timeStamp\":133000000000000000}\n";
constexpr char kGoldenItemHex[] =
    "308201150481f0650079004a004500590058005200680049006a006f00690057005600460043006100550046004800540055004600"
    "420051005500450069004c0043004a00500063004800520070006200320035007a0049006a006f0033004c0043004a00540059003200"
    "390079005a005300490036004e007a004100730049006c005a006c0063006e004e00700062003200340069004f006a00450073004900"
    "6e00520070006200570056005400640047004600740063004300490036004d0054004d007a004d004400410077004d00440041007700"
    "4d004400410077004d004400410077004d00440041007700660051006f0000000420ac71bcd38d339452e5c319b6abd219774374c607"
    "8b0d2f0e52f6702ce7e1ecbc";

TEST_F(BehaviorRecordsTest, RecordDefaultsSetterAndGoldenForms) {
  // An empty blob, and blobs that do not decode or parse, leave the defaults.
  const std::string junkText = "not base64 json";
  CComBlob junk;
  VlRecordBlobFromText(vl::W(junkText), junk);
  for (const CRYPTOAPI_BLOB& b : {CRYPTOAPI_BLOB{0, nullptr}, static_cast<const CRYPTOAPI_BLOB&>(junk)}) {
    BSDataRecord r(b);
    EXPECT_EQ(Json(r), "{\"Data\":null,\"Options\":0,\"Score\":0,\"Version\":1,\"timeStamp\":0}\n");
  }

  BSDataRecord r;
  r.Set(40, u"abc", 3);
  const uint64_t first = r.GetTimeStamp();
  EXPECT_GT(first, 0u);
  EXPECT_EQ(r.GetScore(), 40);
  // Three characters are eight bytes (their zero included) in eleven characters.
  EXPECT_EQ(r.m_Data.asString(), "YQBiAGMAAAA");
  r.Set(101, u"xyz", 4);
  EXPECT_EQ(r.GetScore(), 40);
  EXPECT_EQ(r.GetOptions(), 4);
  EXPECT_GE(r.GetTimeStamp(), first);
  std::u16string user = u"kept";
  r.GetUserRecord(user);
  EXPECT_EQ(user, u"xyz");
  r.Set(100, u"", 5);
  EXPECT_TRUE(r.m_Data.isNull());
  user = u"kept";
  r.GetUserRecord(user);
  EXPECT_EQ(user, u"kept");

  // The golden record text and blob; reading it back keeps every member.
  CComBlob golden;
  VlRecordBlobFromText(vl::W(VlBase64UrlEncode(reinterpret_cast<const BYTE*>(kGoldenJson), sizeof kGoldenJson - 1)),
                       golden);
  BSDataRecord g(golden);
  EXPECT_EQ(Json(g), kGoldenJson);
  EXPECT_EQ(g.GetTimeStamp(), 133000000000000000u);
  CComBlob again;
  g.ToRecordBlob(again);
  EXPECT_EQ(Bytes(again), Bytes(golden));
  EXPECT_EQ(again.cbData, 240u);

  // The "Behavior" item with the hash under a known installation key.
  vl::RegKey k;
  ASSERT_EQ(vl::RegKey::Create(vl::HKEY_LOCAL_MACHINE, vl::kObfuscationProtectedKeyPath, vl::KEY_ALL_ACCESS, k),
            ERROR_SUCCESS);
  std::vector<uint8_t> key(32);
  for (int i = 0; i < 32; ++i) key[i] = static_cast<uint8_t>(i);
  ASSERT_EQ(k.SetBinary(kBehaviorCredentialKeyValue, key.data(), key.size()), ERROR_SUCCESS);
  const std::string pin = "Secret-PIN";
  CComBlob hash;
  ASSERT_EQ(VlBehaviorCredentialHash(reinterpret_cast<const BYTE*>(pin.data()), static_cast<DWORD>(pin.size()), hash),
            S_OK);
  CHeapBlob item;
  VlEncodeBehaviorItem(golden, hash, item);
  EXPECT_EQ(Hex(item), kGoldenItemHex);
  CComBlob rec, h;
  ASSERT_EQ(VlDecodeBehaviorItem(item, rec, h), S_OK);
  EXPECT_EQ(Bytes(rec), Bytes(golden));
  EXPECT_EQ(Bytes(h), Bytes(hash));
  EXPECT_EQ(VlDecodeBehaviorItem(In("\x04\x00"), rec, h), NTE_BAD_DATA);
}

TEST_F(BehaviorRecordsTest, CredentialsCapturesAndBase64) {
  const struct {
    const char* json;
    HRESULT hr;
    GUID id;
  } ids[] = {
      {"{\"id\":\"193C41F6-5CF6-4525-84CC-223603DAC9AB\"}", S_OK, guidSVRBCTokenRurirodIru},
      {"{\"id\":\"{193c41f6-5cf6-4525-84cc-223603dac9ab}\"}", S_OK, guidSVRBCTokenRurirodIru},
      {"{\"id\":\"\"}", S_OK, GUID_NULL},
      {"{\"id\":\"not a guid\"}", S_OK, GUID_NULL},
      {"{\"id\":5}", NTE_BAD_TYPE, GUID_NULL},
      {"{\"id\":", NTE_BAD_DATA, GUID_NULL},
  };
  for (const auto& c : ids) {
    SCOPED_TRACE(c.json);
    GUID g = GUID_NULL;
    EXPECT_EQ(Hr([&] { g = CVLJsonCredentialEx(vl::W(c.json), false).ReadGuid(); }), c.hr);
    EXPECT_TRUE(g == c.id);
  }

  // The nested credential built and read back: outer base64url, extra credential.
  CVLJsonCredentialEx strong(vl::GuidLiteral("D1A1F561-E14A-4699-9138-2EB523E132CC"), u"p\u00e4ss");
  CVLJsonCredentialEx bc(guidSVRBCTokenRurirodIru, u"[]");
  CBCExtraCredential extra;
  extra.m_StrongToken = strong;
  extra.m_BCToken = bc;
  EXPECT_EQ(Json(extra).find("BCRecord"), std::string::npos);
  std::string extraText = Json(extra);
  CVLJsonCredentialEx outer(vl::GuidLiteral("00000000-0000-0000-0000-000000000042"), vl::W(extraText).c_str());
  std::u16string wire = outer.ToRecordText();
  CVLJsonCredentialEx outerBack(wire, true);
  CBCExtraCredential back(outerBack.ReadData());
  EXPECT_EQ(back.m_StrongToken.ReadText(), u"p\u00e4ss");
  EXPECT_TRUE(back.m_BCToken.ReadGuid() == guidSVRBCTokenRurirodIru);
  EXPECT_EQ(back.m_BCToken.ReadText(), u"[]");
  EXPECT_TRUE(back.m_BCRecord.isNull());
  EXPECT_EQ(Hr([&] { CBCExtraCredential(vl::W(VlBase64UrlEncode(reinterpret_cast<const BYTE*>("{\"BCRecord\":3}"), 14))); }),
            NTE_BAD_TYPE);

  // Capture arrays: "[]" is an array of nothing; "{}" and bad text are no array.
  std::vector<Json::Value> samples;
  EXPECT_EQ(Hr([&] { VlParseCaptureArray("[]", samples); }), S_OK);
  EXPECT_TRUE(samples.empty());
  EXPECT_EQ(Hr([&] { VlParseCaptureArray("{}", samples); }), NTE_BAD_DATA);
  EXPECT_EQ(Hr([&] { VlParseCaptureArray("[{", samples); }), NTE_BAD_DATA);
  EXPECT_EQ(Hr([&] { VlParseCaptureArray("[{\"Version\":1},{}]", samples); }), S_OK);
  EXPECT_EQ(samples.size(), 2u);

  // Lenient base64url.
  const struct {
    std::string text;
    std::string bytes;
  } b64[] = {
      {"-_8", "\xFB\xFF"},
      {"+/8=", "\xFB\xFF"},
      {"YW Jj\n", "abc"},
      {"YWJjZ", "abc"},  // a last single character gives no byte
      {std::string("YW\0Jj", 5), "a"},
      {"", ""},
  };
  for (const auto& c : b64) {
    CHeapBlob out;
    VlBase64UrlDecodeLenient(std::string_view(c.text), out);
    EXPECT_EQ(Bytes(out), c.bytes) << c.text;
  }
  EXPECT_EQ(VlBase64UrlDecodeText("YQBi"), "a");

  // The capture record.
  const BYTE fir[] = {'k', ':', '1', '0'};
  CVLJsonBCFIR f(fir, sizeof fir);
  CVLJsonBCFIR parsed(Json(f));
  EXPECT_EQ(parsed.GetVersion(), 1);
  CHeapBlob data;
  parsed.GetData(data);
  EXPECT_EQ(Bytes(data), "k:10");
}

TEST_F(BehaviorRecordsTest, MapBlobs) {
  smDataMap map;
  map.emplace_back(u"Tok.b", CComBlob(3, "two"));
  map.emplace_back(u"Tok.a", CComBlob(0, nullptr));
  CHeapBlob blob;
  ASSERT_EQ(_blob_from_Map(u"Tok.", map, blob), S_OK);
  smDataMap back;
  ASSERT_EQ(_map_from_Blob(u"Tok.", blob, back), S_OK);
  ASSERT_EQ(back.size(), 2u);
  EXPECT_EQ(back[0].first, u"Tok.b");  // the map's order, not sorted
  EXPECT_EQ(Bytes(back[0].second), "two");
  EXPECT_EQ(back[1].second.cbData, 0u);
  EXPECT_EQ(_map_from_Blob(nullptr, blob, back), S_OK);
  EXPECT_EQ(_map_from_Blob(u"Other.", blob, back), HRESULT_FROM_WIN32(ERROR_INVALID_DATA));
  EXPECT_TRUE(back.empty());
  EXPECT_EQ(_map_from_Blob(u"tok.", blob, back), HRESULT_FROM_WIN32(ERROR_INVALID_DATA));
  EXPECT_EQ(_map_from_Blob(u"Tok.", CRYPTOAPI_BLOB{0, nullptr}, back), S_OK);
  EXPECT_TRUE(back.empty());
  // Damaged blobs: a count beyond the items, an item that is no string, no sequence.
  const struct {
    const char* what;
    std::string hex;
  } bad[] = {
      {"count past the items", "30091e0400540000020105"},
      {"count negative", "30091e040054000002 01ff"},
      {"name not a string", "300f1e0400540000020101040178040179"},
      {"not a sequence", "0401ff"},
  };
  for (const auto& c : bad) {
    std::string hex;
    for (char ch : c.hex)
      if (ch != ' ') hex += ch;
    const std::string bytes = Unhex(hex);
    EXPECT_EQ(_map_from_Blob(nullptr, In(bytes), back), E_FAIL) << c.what;
  }
}

}  // namespace

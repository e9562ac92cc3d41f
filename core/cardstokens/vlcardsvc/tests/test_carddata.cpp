// Card data operations of the engine object (IVLCData) in the test process, with the
// simulated providers; what reaches the card is read from the simulated card's history.
#include <dlfcn.h>

#include <cstring>
#include <functional>

#include "cardstokens/vlcardsvc/src/engine.h"
#include "cardstokens/vlcardsvc/tests/simcards/simclient.h"
#include "vlcommon/asn.h"
#include "vlcommon/cryptblob.h"
#include "vlplatform/text.h"
#include "vltest/root.h"

namespace {

using Bytes = std::vector<BYTE>;

Bytes Pin(std::u16string_view pin) {
  Bytes b(reinterpret_cast<const BYTE*>(pin.data()), reinterpret_cast<const BYTE*>(pin.data() + pin.size()));
  b.push_back(0);
  b.push_back(0);
  return b;
}
std::string Hex(const Bytes& b) {
  static const char* d = "0123456789abcdef";
  std::string out;
  for (BYTE x : b) out += {d[x >> 4], d[x & 15]};
  return out;
}
Bytes FromHex(const std::string& hex) {
  Bytes out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<BYTE>(std::stoul(hex.substr(i, 2), nullptr, 16)));
  return out;
}

// A SEOS record of seven items: version, four strings, two octet strings.
Bytes SeosRecord(const std::string& payload) {
  CVLAsnSequence seq;
  seq.AddInt(1).AddString(std::u16string_view(u"reader")).AddString(std::u16string_view(u"owner"));
  seq.AddString(std::u16string_view(u"DOMAIN")).AddString(std::u16string_view(u"code"));
  const Bytes key = {9, 9};
  const Bytes p = FromHex(payload);
  seq.AddBlob(static_cast<DWORD>(key.size()), key.data()).AddBlob(static_cast<DWORD>(p.size()), p.data());
  CHeapBlob out;
  EXPECT_TRUE(seq.Encode(out));
  return Bytes(out.pbData, out.pbData + out.cbData);
}

struct Result {
  HRESULT hr;
  std::string hex;
};

class CardData : public vltest::RootTest {
 protected:
  void SetUp() override {
    RootTest::SetUp();
    sim_.emplace(VL_SIMCARDS);
    ASSERT_TRUE(sim_->Ok());
    sim_->Op("reset");
    Card({{"name", "Sim Smart Card"}, {"attrs", 0x3}, {"uid", "0102030405060708"}, {"pin", "1234"},
          {"data", Obj({{"Item", "aabb"}, {"cardid", "77"}, {"page", "00"}})}, {"secret", Obj({{"Sec", "0102"}})}});
    Card({{"name", "Sim Prox Card"}, {"type", 4}, {"attrs", 0x2}, {"options", 0x80}, {"uid", "0a0b0c0d"},
          {"data", Obj({{"CardData", Hex(SeosRecord("5555"))}})}});
    auto reg = reinterpret_cast<PFN_DllRegisterServer>(dlsym(dlopen(VL_SIMCARDS, RTLD_NOW | RTLD_NOLOAD), "DllRegisterServer"));
    ASSERT_TRUE(reg);
    ASSERT_EQ(reg(), S_OK);
    ASSERT_EQ(vl::CreateComInstance<vlcardsvc::CVLCEngine>(nullptr, vl::IidOf<IVLCEngine>(),
                                                           reinterpret_cast<void**>(engine_.GetAddressOf())),
              S_OK);
    ASSERT_EQ(engine_->InitEngine(), S_OK);
    ASSERT_EQ(engine_->QueryInterface(IID_PPV_ARGS(&data_)), S_OK);
    sim_->Fire(VL_eCE_READER_CONNECTED, "R");
    sim_->Fire(VL_eCE_CARD_PRESENTED, "R", "Sim Smart Card");
    sim_->Fire(VL_eCE_READER_CONNECTED, "S");
    sim_->Fire(VL_eCE_CARD_PRESENTED, "S", "Sim Prox Card");
  }
  void TearDown() override {
    data_.Reset();
    engine_.Reset();
    sim_.reset();
    RootTest::TearDown();
  }
  static Json::Value Obj(std::initializer_list<std::pair<const char*, std::string>> items) {
    Json::Value v(Json::objectValue);
    for (const auto& [k, x] : items) v[k] = x;
    return v;
  }
  void Card(std::initializer_list<std::pair<const char*, Json::Value>> args) { sim_->Op("card", args); }

  // The calls into card objects from now on, "method|args" ("card." dropped; the card's
  // creation and the card manager's questions left out).
  void Mark() { mark_ = sim_->Op("history")["calls"].size(); }
  std::vector<std::string> CardCalls() {
    const Json::Value h = sim_->Op("history")["calls"];
    std::vector<std::string> out;
    for (Json::ArrayIndex i = mark_; i < h.size(); ++i) {
      const std::string m = h[i]["m"].asString();
      if (m.rfind("card.", 0) != 0 || m == "card.IsSupported" || m.rfind("card.get_", 0) == 0) continue;
      const std::string a = h[i]["a"].asString();
      out.push_back(m.substr(5) + (a.empty() ? "" : "|" + a));
    }
    return out;
  }
  size_t AllCalls() { return sim_->Op("history")["calls"].size() - mark_; }

  Result Get(const char* reader, std::u16string_view name, ULONG options, const Bytes& auth = {}) {
    vl::Bstr r(vl::W(reader)), n(name);
    ULONG size = 0;
    BYTE* out = nullptr;
    Result res;
    res.hr = data_->GetData(r.Get(), n.Get(), options, 0, static_cast<ULONG>(auth.size()),
                            auth.empty() ? nullptr : const_cast<BYTE*>(auth.data()), &size, &out);
    res.hex = Hex(Bytes(out, out + (out ? size : 0)));
    CoTaskMemFree(out);
    return res;
  }
  HRESULT Put(const char* reader, std::u16string_view name, ULONG options, const Bytes& in, const Bytes& auth = {},
              ULONG alg = 0) {
    vl::Bstr r(vl::W(reader)), n(name);
    return data_->PutData(r.Get(), n.Get(), options, alg, static_cast<ULONG>(auth.size()),
                          auth.empty() ? nullptr : const_cast<BYTE*>(auth.data()), static_cast<ULONG>(in.size()),
                          in.empty() ? nullptr : const_cast<BYTE*>(in.data()));
  }
  Result Process(const char* reader, std::u16string_view command, ULONG options, const Bytes& in,
                 const Bytes& auth = {}) {
    vl::Bstr r(vl::W(reader)), c(command);
    ULONG size = 0;
    BYTE* out = nullptr;
    Result res;
    res.hr = data_->ProcessData(r.Get(), c.Get(), options, 0, static_cast<ULONG>(auth.size()),
                                auth.empty() ? nullptr : const_cast<BYTE*>(auth.data()), static_cast<ULONG>(in.size()),
                                in.empty() ? nullptr : const_cast<BYTE*>(in.data()), &size, &out);
    res.hex = Hex(Bytes(out, out + (out ? size : 0)));
    CoTaskMemFree(out);
    return res;
  }

  std::optional<vltest::SimCards> sim_;
  vl::ComPtr<IVLCEngine> engine_;
  vl::ComPtr<IVLCData> data_;
  Json::ArrayIndex mark_ = 0;
};

using Calls = std::vector<std::string>;

TEST_F(CardData, ReadsGoToTheCardOnceAndNoCacheRefreshes) {
  Mark();
  Result r = Get("R", u"Item", 0);
  EXPECT_EQ(r.hr, S_OK);
  EXPECT_EQ(r.hex, "aabb");
  EXPECT_EQ(CardCalls(), Calls{"GetData|Item|00000000"});
  // A hit: no card object at all.
  Mark();
  EXPECT_EQ(Get("R", u"Item", 0).hex, "aabb");
  EXPECT_EQ(AllCalls(), 0u);
  // The card's item changes: the cache still answers until a NoCache read refreshes it.
  Card({{"name", "Sim Smart Card"}, {"attrs", 0x3}, {"uid", "0102030405060708"}, {"pin", "1234"},
        {"data", Obj({{"Item", "ccdd"}})}});
  EXPECT_EQ(Get("R", u"Item", 0).hex, "aabb");
  Mark();
  EXPECT_EQ(Get("R", u"Item", VL_eCE_Options_NoCache).hex, "ccdd");
  EXPECT_EQ(CardCalls(), Calls{"GetData|Item|00000080"});
  Mark();
  EXPECT_EQ(Get("R", u"Item", 0).hex, "ccdd");
  EXPECT_EQ(AllCalls(), 0u);
  // A miss on the card is its code, and nothing is cached.
  EXPECT_EQ(Get("R", u"Missing", 0).hr, SCARD_E_FILE_NOT_FOUND);
  Mark();
  EXPECT_EQ(Get("R", u"Missing", 0).hr, SCARD_E_FILE_NOT_FOUND);
  EXPECT_EQ(CardCalls(), Calls{"GetData|Missing|00000000"});
  // An empty reader answers from the reader table, before any card call.
  sim_->Fire(VL_eCE_CARD_REMOVED, "R");
  Mark();
  EXPECT_EQ(Get("R", u"Item", 0).hr, SCARD_E_NO_SMARTCARD);
  EXPECT_EQ(Get("Nowhere", u"Item", 0).hr, SCARD_E_UNKNOWN_READER);
  EXPECT_EQ(AllCalls(), 0u);
}

TEST_F(CardData, PinReadsLogOnEveryTimeAndAreNeverCached) {
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    Mark();
    Result r = Get("R", u"Sec", VL_eCE_Attribs_Pin, Pin(u"1234"));
    EXPECT_EQ(r.hr, S_OK);
    EXPECT_EQ(r.hex, "0102");
    EXPECT_EQ(CardCalls(), (Calls{"Logon", "GetData|Sec|01000000", "Logout"}));
  }
  // Without the PIN the card refuses, and the cache has nothing to give.
  Mark();
  EXPECT_EQ(Get("R", u"Sec", 0).hr, SCARD_E_NO_ACCESS);
  EXPECT_EQ(CardCalls(), Calls{"GetData|Sec|00000000"});
  // A PIN-read item the cache holds is not used for a PIN read either.
  Get("R", u"Item", 0);
  Mark();
  EXPECT_EQ(Get("R", u"Item", VL_eCE_Attribs_Pin, Pin(u"1234")).hex, "aabb");
  EXPECT_EQ(CardCalls(), (Calls{"Logon", "GetData|Item|01000000", "Logout"}));
  // A wrong PIN is the card's code; no operation and no logout follow a failed logon.
  Mark();
  EXPECT_EQ(Get("R", u"Sec", VL_eCE_Attribs_Pin, Pin(u"0000")).hr, SCARD_W_WRONG_CHV);
  EXPECT_EQ(CardCalls(), Calls{"Logon"});
  EXPECT_EQ(sim_->Op("store", {{"name", "Sim Smart Card"}})["tries"].asInt(), 2);
}

TEST_F(CardData, NamesTheEngineAnswers) {
  // "CardID": 64 bytes, the 8-byte UID zero-padded.
  Mark();
  Result id = Get("R", u"CardID", 0);
  EXPECT_EQ(id.hr, S_OK);
  EXPECT_EQ(id.hex, "0102030405060708" + std::string(112, '0'));
  EXPECT_EQ(CardCalls(), Calls{});
  // "CardName": the name's units and one zero unit.
  Result name = Get("R", u"CardName", VL_eCE_Options_NoCache);
  EXPECT_EQ(name.hex, Hex(Pin(u"Sim Smart Card")));
  // On a SEOS card "CardID" also reads "CardData" into the cache.
  Mark();
  EXPECT_EQ(Get("S", u"CardID", 0).hr, S_OK);
  EXPECT_EQ(CardCalls(), Calls{"GetData|CardData|00000000"});
  Mark();
  EXPECT_EQ(Get("S", u"CardData", 0).hex, Hex(SeosRecord("5555")));
  EXPECT_EQ(AllCalls(), 0u);
  // Names differing in case are the card's own.
  Mark();
  EXPECT_EQ(Get("R", u"cardid", 0).hex, "77");
  EXPECT_EQ(Put("R", u"page", 0x40, {1}), S_OK);
  EXPECT_EQ(Put("R", u"subtype", 0, {1}), S_OK);
  EXPECT_EQ(CardCalls(), (Calls{"GetData|cardid|00000000", "PutData|page|40000000|01", "PutData|subtype|00000000|01"}));
}

TEST_F(CardData, PagesAndSubtypes) {
  // A plain card: the page goes to the card with options 0 and no subtype.
  Mark();
  EXPECT_EQ(Put("R", u"Page", 0x40, {0xee}, {}, 5), S_OK);
  EXPECT_EQ(CardCalls(), Calls{"PutData|Page|00000000|ee"});
  Mark();
  EXPECT_EQ(Get("R", u"Page", 0).hex, "ee");
  EXPECT_EQ(AllCalls(), 0u);
  // A SEOS card with its record cached: the folded record is written and cached, the
  // page too.
  ASSERT_EQ(Get("S", u"CardData", 0).hr, S_OK);
  Mark();
  EXPECT_EQ(Put("S", u"Page", 0, {0xee, 0xff}), S_OK);
  const Calls calls = CardCalls();
  ASSERT_EQ(calls.size(), 1u);
  const std::string prefix = "PutData|CardData|00000000|";
  ASSERT_EQ(calls[0].rfind(prefix, 0), 0u) << calls[0];
  const Bytes folded = FromHex(calls[0].substr(prefix.size()));
  CVLAsnSequence seq;
  ASSERT_TRUE(seq.Decode(folded.data(), static_cast<DWORD>(folded.size())));
  ASSERT_EQ(seq.Count(), 7u);
  int32_t version = 0;
  std::u16string reader, owner, domain, code;
  CHeapBlob key, page;
  seq.ReadInt(version).ReadString(reader).ReadString(owner).ReadString(domain).ReadString(code).ReadBlob(key).ReadBlob(page);
  EXPECT_EQ(version, 1);
  EXPECT_EQ(reader, u"reader");
  EXPECT_EQ(owner, VL_SEOS_WEB_OWNER);
  EXPECT_EQ(domain, u"");
  EXPECT_EQ(code, u"code");
  EXPECT_EQ(Hex(Bytes(key.pbData, key.pbData + key.cbData)), "0909");
  EXPECT_EQ(Hex(Bytes(page.pbData, page.pbData + page.cbData)), "eeff");
  Mark();
  EXPECT_EQ(Get("S", u"CardData", 0).hex, Hex(folded));
  EXPECT_EQ(Get("S", u"Page", 0).hex, "eeff");
  EXPECT_EQ(AllCalls(), 0u);
  // Not cached: the card's record is read and folded.
  sim_->Fire(VL_eCE_CARD_REMOVED, "S");
  sim_->Fire(VL_eCE_CARD_PRESENTED, "S", "Sim Prox Card");
  Mark();
  EXPECT_EQ(Put("S", u"Page", 0, {0x11}), S_OK);
  const Calls second = CardCalls();
  ASSERT_EQ(second.size(), 2u);
  EXPECT_EQ(second[0], "GetData|CardData|00000000");
  EXPECT_EQ(second[1].rfind(prefix, 0), 0u);
  // A SEOS card without a record: its failure, nothing written, the page not cached.
  Card({{"name", "Sim Smart Card"}, {"attrs", 0x3}, {"options", 0x80}, {"pin", "1234"}});
  sim_->Fire(VL_eCE_CARD_REMOVED, "S");
  sim_->Fire(VL_eCE_CARD_PRESENTED, "S", "Sim Smart Card");
  Mark();
  EXPECT_EQ(Put("S", u"Page", 0, {0x22}), SCARD_E_FILE_NOT_FOUND);
  EXPECT_EQ(CardCalls(), Calls{"GetData|CardData|00000000"});
  // A record that does not decode fails the write.
  Card({{"name", "Sim Smart Card"}, {"attrs", 0x3}, {"options", 0x80}, {"pin", "1234"},
        {"data", Obj({{"CardData", "0401ff"}})}});
  Mark();
  EXPECT_EQ(Put("S", u"Page", 0, {0x22}), CRYPT_E_ASN1_BADTAG);
  EXPECT_EQ(CardCalls(), Calls{"GetData|CardData|00000000"});
  // "Subtype": the first 4 bytes, little-endian, no logon, nothing cached.
  Mark();
  EXPECT_EQ(Put("R", u"Subtype", VL_eCE_Attribs_Pin, {7, 0, 0, 0, 9}, Pin(u"1234")), S_OK);
  EXPECT_EQ(CardCalls(), Calls{"put_Subtype|07000000"});
  EXPECT_EQ(sim_->Op("store", {{"name", "Sim Smart Card"}})["subtype"].asUInt(), 7u);
  Mark();
  EXPECT_EQ(Get("R", u"Subtype", 0).hr, SCARD_E_FILE_NOT_FOUND);
  EXPECT_EQ(CardCalls(), Calls{"GetData|Subtype|00000000"});
}

TEST_F(CardData, CommandsAndThePinChange) {
  // A record written and read back through the card's commands, the PIN logon around it.
  Mark();
  Result enrolled = Process("R", u"Enroll", VL_eCE_Attribs_Pin, {0xab, 0xcd}, Pin(u"1234"));
  EXPECT_EQ(enrolled.hr, S_OK);
  EXPECT_EQ(enrolled.hex, "00000000");
  EXPECT_EQ(CardCalls(), (Calls{"Logon", "ProcessData|Enroll|01000000|abcd", "Logout"}));
  EXPECT_EQ(Process("R", u"Logon", 0, FromHex(enrolled.hex)).hex, "abcd");
  // "Pin": the old PIN authenticates, the new one is the input; a wrong or empty old PIN is
  // the card's code.
  Mark();
  EXPECT_EQ(Process("R", u"Pin", 0, Pin(u"9999"), Pin(u"")).hr, SCARD_W_WRONG_CHV);
  EXPECT_EQ(Process("R", u"Pin", 0, Pin(u"9999"), Pin(u"1234")).hr, S_OK);
  EXPECT_EQ(CardCalls(), (Calls{"ChangePIN", "Logout", "ChangePIN", "Logout"}));
  EXPECT_EQ(Get("R", u"Sec", VL_eCE_Attribs_Pin, Pin(u"9999")).hex, "0102");
  EXPECT_EQ(Get("R", u"Sec", VL_eCE_Attribs_Pin, Pin(u"1234")).hr, SCARD_W_WRONG_CHV);
  // "Pin" is never cached, whatever its case.
  EXPECT_EQ(Put("R", u"pin", 0, Pin(u"4321")), S_OK);
  Mark();
  EXPECT_EQ(Get("R", u"pin", 0).hex, Hex(Pin(u"4321")));
  EXPECT_EQ(Get("R", u"Pin", 0).hr, SCARD_E_FILE_NOT_FOUND);
  EXPECT_EQ(CardCalls(), (Calls{"GetData|pin|00000000", "GetData|Pin|00000000"}));
}

TEST_F(CardData, InputsACardWouldMisreadReachNoCard) {
  const Bytes noZero = {'1', 0, '2', 0};
  const Bytes odd = {'1', 0, 0};
  struct Case {
    const char* what;
    std::function<HRESULT()> call;
  } cases[] = {
      {"PIN read without authentication", [&] { return Get("R", u"Sec", VL_eCE_Attribs_Pin).hr; }},
      {"PIN of odd size", [&] { return Get("R", u"Sec", VL_eCE_Attribs_Pin, odd).hr; }},
      {"PIN without its zero", [&] { return Get("R", u"Sec", VL_eCE_Attribs_Pin, noZero).hr; }},
      {"write with an unterminated PIN", [&] { return Put("R", u"Item", VL_eCE_Attribs_Pin, {1}, noZero); }},
      {"command with an odd PIN", [&] { return Process("R", u"Enroll", VL_eCE_Attribs_Pin, {1}, odd).hr; }},
      {"PIN change without the old PIN", [&] { return Process("R", u"Pin", 0, Pin(u"9999")).hr; }},
      {"PIN change, new PIN unterminated", [&] { return Process("R", u"Pin", 0, noZero, Pin(u"1234")).hr; }},
      {"PIN change, old PIN odd", [&] { return Process("R", u"Pin", 0, Pin(u"9999"), odd).hr; }},
      {"short subtype", [&] { return Put("R", u"Subtype", 0, {7, 0, 0}); }},
      {"empty name", [&] { return Get("R", u"", 0).hr; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Mark();
    EXPECT_EQ(c.call(), E_INVALIDARG);
    EXPECT_EQ(AllCalls(), 0u);
  }
  EXPECT_EQ(sim_->Op("store", {{"name", "Sim Smart Card"}})["tries"].asInt(), 3);
}

}  // namespace

// The engine object in the test process, with the simulated providers loaded by path
// from the registry of a private root.
#include <atomic>
#include <cstring>
#include <thread>

#include "cardstokens/vlcardsvc/src/engine.h"
#include "cardstokens/vlcardsvc/tests/simcards/simclient.h"
#include "vlplatform/alloc.h"
#include "vlplatform/devices.h"
#include "vlplatform/registry.h"
#include "vlplatform/text.h"
#include "vltest/buildpath.h"
#include "vltest/root.h"
#include "vltest/wait.h"

namespace {

using vlcardsvc::CVLCEngine;

// Formats a class identifier as braced text for use as a registry subkey name; the 40-character
// buffer holds the 38-character braced form plus its terminator.
std::u16string Id(REFCLSID c) {
  char16_t buf[40] = {};
  StringFromGUID2(c, buf, 40);
  return buf;
}

// Each test gets a private root and a freshly reset simulated provider module holding one default
// card, "Sim Smart Card". The engine exists only between Start and Stop, so a test writes registry
// keys and simulator state before calling Start.
class EngineObject : public vltest::RootTest {
 protected:
  // "reset" clears calls, failures and cards left by an earlier test. The default card is then
  // defined with type 1, attribute 0x2 and an eight-byte UID.
  void SetUp() override {
    RootTest::SetUp();
    sim_.emplace(VL_SIMCARDS);
    ASSERT_TRUE(sim_->Ok());
    sim_->Op("reset");
    sim_->Op("card", {{"name", "Sim Smart Card"}, {"type", 1}, {"attrs", 0x2}, {"uid", "0102030405060708"}});
  }
  // The engine is released first, so it shuts down while the simulated module and the private root
  // still exist.
  void TearDown() override {
    Stop();
    sim_.reset();
    RootTest::TearDown();
  }
  void Register() {
    // RTLD_NOLOAD only finds the module if it is already loaded, so a null result also fails the
    // assertion. Running its DllRegisterServer lets the engine find the simulated providers at
    // Start.
    auto reg = reinterpret_cast<PFN_DllRegisterServer>(dlsym(dlopen(VL_SIMCARDS, RTLD_NOW | RTLD_NOLOAD), "DllRegisterServer"));
    ASSERT_TRUE(reg);
    ASSERT_EQ(reg(), S_OK);
  }
  // A provider key of our own making: {clsid or name} with a Path and optional cards.
  static void ProviderKey(const char16_t* list, const std::u16string& sub, const std::string& path,
                          std::vector<std::u16string> cards = {}, bool cardsKey = true) {
    // The key is created under HKEY_LOCAL_MACHINE as list\sub. An assertion failure here leaves
    // only this helper, not the calling test.
    vl::RegKey key;
    ASSERT_EQ(vl::RegKey::Create(vl::HKEY_LOCAL_MACHINE, std::u16string(list) + u"\\" + sub, vl::KEY_ALL_ACCESS, key),
              ERROR_SUCCESS);
    ASSERT_EQ(key.SetString(u"Path", vl::W(path)), ERROR_SUCCESS);
    vl::RegKey k;
    // With cardsKey false no "Cards" subkey exists at all. CardProviderTable uses this to check
    // that such a provider is not loaded.
    if (cardsKey) key.CreateSubKey(u"Cards", vl::KEY_ALL_ACCESS, k);
    // Each card name becomes its own subkey under "Cards"; k is reused and the results are not
    // checked.
    for (const auto& c : cards) key.CreateSubKey(u"Cards\\" + c, vl::KEY_ALL_ACCESS, k);
  }
  void Start() {
    // Only constructs the engine object; InitEngine is what reads the provider keys and loads the
    // providers.
    ASSERT_EQ(vl::CreateComInstance<CVLCEngine>(nullptr, vl::IidOf<IVLCEngine>(),
                                                reinterpret_cast<void**>(engine_.GetAddressOf())),
              S_OK);
    ASSERT_EQ(engine_->InitEngine(), S_OK);
  }
  // Releasing the last reference shuts the engine down. Calling it again from TearDown is harmless
  // on an empty pointer.
  void Stop() { engine_.Reset(); }
  template <class Q>
  vl::ComPtr<Q> Itf() {
    vl::ComPtr<Q> q;
    // EXPECT rather than ASSERT: a failed query is recorded and yields an empty pointer.
    EXPECT_EQ(engine_->QueryInterface(IID_PPV_ARGS(&q)), S_OK);
    return q;
  }
  std::vector<std::string> Readers() {
    vl::ComPtr<IEnumString> e;
    std::vector<std::string> out;
    // EnumReaders answers S_FALSE with no enumerator when the table is empty, as the first test
    // shows, and that gives an empty list here.
    if (Itf<IVLCInfo>()->EnumReaders(e.GetAddressOf()) != S_OK) return out;
    LPOLESTR s = nullptr;
    // Each string from Next is allocated by the task allocator and is freed after conversion.
    while (e->Next(1, &s, nullptr) == S_OK) {
      out.push_back(vl::U8(s));
      CoTaskMemFree(s);
    }
    return out;
  }
  // The card name the reader table holds ("" none), or the failure as text.
  std::string CardOf(const std::string& reader) {
    vl::Bstr r(vl::W(reader)), card;
    HRESULT hr = Itf<IVLReaderManager>()->GetCardReaderInfo(r.Get(), 0, &card, nullptr, nullptr);
    // An empty reader and an empty card name both read as "". An unknown reader, or any other
    // failure, reads as "error".
    if (hr == SCARD_E_NO_SMARTCARD) return "";
    if (FAILED(hr)) return "error";
    return vl::U8(card.View());
  }
  HRESULT Info(const std::string& reader, ULONG version, VL_CARDINFO& info, std::string* name = nullptr) {
    // Filling the record with 0xCC first makes any field the engine does not write show up as
    // 0xCCCCCCCC. The version is set afterwards because the engine reads it.
    memset(&info, 0xCC, sizeof info);
    info.ulVersion = version;
    vl::Bstr r(vl::W(reader)), card;
    HRESULT hr = engine_->GetCardInfo(r.Get(), &card, &info);
    if (name) *name = vl::U8(card.View());
    return hr;
  }
  void Present(const std::string& reader, const std::string& card = "Sim Smart Card") {
    // The connect must come first; a presentation on a reader the table does not hold is dropped,
    // as "Nowhere" shows in ReaderTableEvents.
    sim_->Fire(VL_eCE_READER_CONNECTED, reader);
    sim_->Fire(VL_eCE_CARD_PRESENTED, reader, card);
  }

  // Kept optional so SetUp can create it after the root exists and TearDown can destroy it before
  // the root goes away.
  std::optional<vltest::SimCards> sim_;
  vl::ComPtr<IVLCEngine> engine_;
};

TEST_F(EngineObject, LoadingWithoutKeysCreatesThemAndFindsNoReaders) {
  Start();
  vl::RegKey key;
  EXPECT_EQ(vl::RegKey::Open(vl::HKEY_LOCAL_MACHINE, VL_READER_PROVIDERS_KEY, vl::KEY_READ, key), ERROR_SUCCESS);
  EXPECT_EQ(vl::RegKey::Open(vl::HKEY_LOCAL_MACHINE, VL_CARD_PROVIDERS_KEY, vl::KEY_READ, key), ERROR_SUCCESS);
  vl::ComPtr<IEnumString> e;
  EXPECT_EQ(Itf<IVLCInfo>()->EnumReaders(e.GetAddressOf()), S_FALSE);
  EXPECT_FALSE(e);
  // Both outputs start at 1, so a call that wrote nothing would fail the checks below.
  ULONG ms = 1, ls = 1;
  EXPECT_EQ(engine_->get_Version(&ms, &ls), S_OK);
  EXPECT_EQ(ms, 0x00010000u);
  EXPECT_EQ(ls, 0u);
  // get_Version accepts null outputs and still answers S_OK.
  EXPECT_EQ(engine_->get_Version(nullptr, nullptr), S_OK);
}

TEST_F(EngineObject, ProviderNumbersSkipMissingModulesAndKeepFailedInits) {
  // In enumeration order: a module that is not there, one whose Init fails, the sim.
  ProviderKey(VL_READER_PROVIDERS_KEY, u"{00000000-1111-2222-3333-444444444444}", root_ + "/nothing.so");
  ProviderKey(VL_READER_PROVIDERS_KEY, Id(CLSID_VLPCSCReaderProvider), VL_SIMCARDS);
  Register();
  // Only the first Init call fails. The history then shows Init with "1" and "2": the missing
  // module took no number, and the failed provider still kept number 1.
  sim_->Op("fail", {{"method", "Init"}, {"nth", 1}, {"code", static_cast<Json::UInt>(E_ACCESSDENIED)}});
  Start();
  const Json::Value calls = sim_->Op("history")["calls"];
  std::vector<std::string> inits;
  for (const auto& c : calls)
    if (c["m"].asString() == "Init") inits.push_back(c["a"].asString());
  EXPECT_EQ(inits, (std::vector<std::string>{"1", "2"}));
  // The provider that came up answers events under its number.
  sim_->Fire(VL_eCE_READER_CONNECTED, "R");
  EXPECT_EQ(Readers(), std::vector<std::string>{"R"});
}

TEST_F(EngineObject, CardProviderTable) {
  Register();
  // No "Cards" key: not loaded. A subkey that is no class identifier: not loaded.
  ProviderKey(VL_CARD_PROVIDERS_KEY, u"{00000000-1111-2222-3333-555555555555}", VL_SIMCARDS, {}, false);
  ProviderKey(VL_CARD_PROVIDERS_KEY, u"Not a class", VL_SIMCARDS, {u"Card Of Nobody"});
  sim_->Op("card", {{"name", "Card Of Nobody"}, {"attrs", 0}});
  sim_->Op("card", {{"name", "sim smart card"}, {"attrs", 0}});
  Start();
  sim_->Fire(VL_eCE_READER_CONNECTED, "R");
  struct Case {
    const char* card;
    HRESULT hr;
  } cases[] = {{"Sim Smart Card", S_OK}, {"sim smart card", SCARD_E_UNKNOWN_CARD},
               {"Card Of Nobody", SCARD_E_UNKNOWN_CARD}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.card);
    sim_->Fire(VL_eCE_CARD_PRESENTED, "R", c.card);
    VL_CARDINFO info;
    EXPECT_EQ(Info("R", 2, info), c.hr);
    // The card is removed after each case, because a reader that already holds a card ignores the
    // next presentation.
    sim_->Fire(VL_eCE_CARD_REMOVED, "R");
  }
  // A provider whose card types miss the reader's.
  sim_->Op("cardprovider", {{"types", 8}});
  sim_->Fire(VL_eCE_CARD_PRESENTED, "R", "Sim Smart Card");
  VL_CARDINFO info;
  EXPECT_EQ(Info("R", 2, info), SCARD_F_INTERNAL_ERROR);
}

TEST_F(EngineObject, ReaderTableEvents) {
  Register();
  Start();
  sim_->Fire(VL_eCE_READER_CONNECTED, "R1");
  // The repeated "R1" is ignored, while "r1" is a separate reader because names compare
  // case-sensitively.
  sim_->Fire(VL_eCE_READER_CONNECTED, "R1");
  sim_->Fire(VL_eCE_READER_CONNECTED, "r1");
  EXPECT_EQ(Readers(), (std::vector<std::string>{"R1", "r1"}));
  sim_->Fire(VL_eCE_CARD_REMOVED, "R1");  // nothing to remove
  EXPECT_EQ(CardOf("R1"), "");
  sim_->Fire(VL_eCE_CARD_PRESENTED, "R1", "");  // no card name
  EXPECT_EQ(CardOf("R1"), "");
  sim_->Fire(VL_eCE_CARD_PRESENTED, "R1", "Sim Smart Card");
  sim_->Fire(VL_eCE_CARD_PRESENTED, "R1", "Other Card");  // already holds one
  EXPECT_EQ(CardOf("R1"), "Sim Smart Card");
  sim_->Fire(VL_eCE_CARD_PRESENTED, "Nowhere", "Sim Smart Card");
  EXPECT_EQ(CardOf("Nowhere"), "error");
  // While "wrongreg" is on, neither the connect of R2 nor the disconnect of R1 changes the table.
  sim_->Op("wrongreg", {{"on", true}});
  sim_->Fire(VL_eCE_READER_CONNECTED, "R2");
  sim_->Fire(VL_eCE_READER_DISCONNECTED, "R1");
  EXPECT_EQ(Readers(), (std::vector<std::string>{"R1", "r1"}));
  sim_->Op("wrongreg", {{"on", false}});
  sim_->Fire(VL_eCE_READER_DISCONNECTED, "R1");
  EXPECT_EQ(Readers(), std::vector<std::string>{"r1"});
  // After R1's disconnect the reader is unknown, and its query fails instead of reporting no card.
  EXPECT_EQ(CardOf("R1"), "error");
}

TEST_F(EngineObject, UnknownCardIsAdopted) {
  Register();
  sim_->Op("card", {{"name", "Adopted Card"}, {"attrs", 0}, {"adoptAs", "Adopted Card"}});
  Start();
  // "Unknown Card" is listed by no provider. The sim adopts it under the name "Adopted Card", and
  // that name is what the reader table then holds.
  Present("R", "Unknown Card");
  EXPECT_EQ(CardOf("R"), "Adopted Card");
  EXPECT_EQ(sim_->Count("AdoptCard"), 1);
  EXPECT_EQ(sim_->Count("OnNewCardArrival"), 1);
  // Known now: the card manager answers S_FALSE without asking a provider.
  vl::ComPtr<vlcardsvc::IVLCEngineInternal> internal = Itf<vlcardsvc::IVLCEngineInternal>();
  vl::ComPtr<IVLCardManagerPnP> pnp;
  ASSERT_EQ(internal->GetCardManager(IID_PPV_ARGS(&pnp)), S_OK);
  vl::Bstr r(u"R"), name(u"Adopted Card"), out;
  // S_FALSE with the name filled in, and AdoptCard is still called only once: a known card is
  // answered from the table.
  EXPECT_EQ(pnp->FindPnPCardProvider(r.Get(), name.Get(), &out), S_FALSE);
  EXPECT_EQ(out.View(), u"Adopted Card");
  EXPECT_EQ(sim_->Count("AdoptCard"), 1);
  // A null output pointer is refused before any lookup.
  EXPECT_EQ(pnp->FindPnPCardProvider(r.Get(), name.Get(), nullptr), E_INVALIDARG);
}

TEST_F(EngineObject, GetCardInfoVersionsAttributesUidAndCache) {
  struct Case {
    ULONG asked;
    bool always1, uidFails, warm;
    std::string card;
  };
  std::vector<Case> cases;
  // Four yes/no or 1/2 choices give 16 cases. Each case gets its own card name, "Card 0" to "Card
  // 15", so each has its own Cards subkey and cache entry.
  for (ULONG asked : {1u, 2u})
    for (bool always1 : {false, true})
      for (bool uidFails : {false, true})
        for (bool warm : {false, true})
          cases.push_back({asked, always1, uidFails, warm, "Card " + std::to_string(cases.size())});
  std::vector<std::u16string> names;
  for (const Case& c : cases) names.push_back(vl::W(c.card));
  Register();
  ProviderKey(VL_CARD_PROVIDERS_KEY, Id(CLSID_SimCardProvider), VL_SIMCARDS, names);
  Start();
  sim_->Fire(VL_eCE_READER_CONNECTED, "R");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.card + ": asked " + std::to_string(c.asked) + " always1 " + std::to_string(c.always1) +
                 " uidFails " + std::to_string(c.uidFails) + " warm " + std::to_string(c.warm));
    // Bit 0x2 is the UID attribute, as in CacheRecordsAndLifetime. Bit 0x10 marks a card whose
    // info is always read as version 1.
    const ULONG attrs = 0x2 | (c.always1 ? 0x10 : 0);
    sim_->Op("card", {{"name", c.card}, {"type", 4}, {"attrs", attrs}, {"options", 0x80}, {"uid", "A1B2C3"},
                      {"uidFails", c.uidFails ? 0x80100069u : 0u}});
    // The presentation warms the cache with a version 2 query; a cold cache comes from a
    // warm-up that failed.
    if (!c.warm) sim_->Op("fail", {{"method", "card.get_Attributes"}, {"nth", 1}, {"code", 0x80004005u}});
    sim_->Fire(VL_eCE_CARD_PRESENTED, "R", c.card);
    // The presentation's warm-up asks for version 2, but an always1 card whose UID can be read is
    // cached as version 1.
    const ULONG cachedVersion = c.always1 && !c.uidFails ? 1 : 2;
    // A version 1 query cannot be served from a version 2 record. For example, asked 1, always1
    // false and warm give cachedVersion 2, so fromCache is false and the card is read.
    const bool fromCache = c.warm && !(c.asked == 1 && cachedVersion == 2);
    const bool v1 = c.asked == 1 || c.always1;
    // A UID failure drops the answer back to version 2. For example, asked 1 with uidFails gives
    // 2, while asked 2, always1 and warm give a cached 1.
    const ULONG expected = fromCache ? cachedVersion : (v1 && !c.uidFails ? 1 : 2);
    const int before = sim_->CardCalls();
    VL_CARDINFO info;
    std::string name;
    ASSERT_EQ(Info("R", c.asked, info, &name), S_OK);
    // A version 1 read costs the card one more call than a version 2 read, five against four; a
    // cache hit costs none.
    EXPECT_EQ(sim_->CardCalls() - before, fromCache ? 0 : (v1 ? 5 : 4));
    EXPECT_EQ(name, c.card);
    EXPECT_EQ(info.ulVersion, expected);
    EXPECT_EQ(info.ulType, 4u);
    EXPECT_EQ(info.ulSubtype, 0u);
    EXPECT_EQ(info.ulOptions, 0x80u);
    // A UID that could not be read takes the UID bits with it.
    const bool uidRead = fromCache ? c.always1 : v1;
    // The mask ~0x12 clears both the UID bit and the always1 bit. For example, attrs 0x12 with a
    // failed UID read comes back as 0.
    EXPECT_EQ(info.ulAttributes, c.uidFails && uidRead ? attrs & ~0x12u : attrs);
    const BYTE uid[3] = {0xA1, 0xB2, 0xC3};
    EXPECT_EQ(memcmp(info.UID, uid, 3) == 0, expected == 1);
    // The byte after the three UID bytes is 0, not 0xCC, so the engine zeroes the rest of the UID
    // field.
    EXPECT_EQ(info.UID[3], 0);
    sim_->Fire(VL_eCE_CARD_REMOVED, "R");
  }
}

TEST_F(EngineObject, InfoQueriesRefuseBadVersionsAndReaders) {
  Register();
  Start();
  sim_->Fire(VL_eCE_READER_CONNECTED, "R");
  VL_CARDINFO info;
  for (ULONG v : {0u, 3u}) {
    // Versions 0 and 3 are refused before the record is touched, so the 0xCC filler survives.
    EXPECT_EQ(Info("R", v, info), E_INVALIDARG);
    EXPECT_EQ(info.ulVersion, v);  // untouched
    EXPECT_EQ(info.ulType, 0xCCCCCCCCu);
    VL_READERINFO ri{v, 7, 7};
    vl::Bstr r(u"R");
    EXPECT_EQ(engine_->GetReaderInfo(r.Get(), &ri), E_INVALIDARG);
  }
  vl::Bstr r(u"R"), card;
  EXPECT_EQ(engine_->GetCardInfo(r.Get(), nullptr, &info), E_INVALIDARG);
  EXPECT_EQ(engine_->GetCardInfo(r.Get(), &card, nullptr), E_INVALIDARG);
  EXPECT_EQ(Info("R", 2, info), SCARD_E_NO_SMARTCARD);
  EXPECT_EQ(Info("Nowhere", 2, info), SCARD_E_UNKNOWN_READER);
  // A reader without a card answers; the record comes back with version 0.
  VL_READERINFO ri{VL_READERINFO_VERSION_1, 0, 0};
  ASSERT_EQ(engine_->GetReaderInfo(r.Get(), &ri), S_OK);
  EXPECT_EQ(ri.ulVersion, 0u);
  EXPECT_EQ(ri.Type, 7u);
  EXPECT_EQ(ri.ulAttributes, VL_eCE_READER_Attribs_PCSC);
  EXPECT_EQ(engine_->GetReaderInfo(r.Get(), nullptr), E_INVALIDARG);
}

TEST_F(EngineObject, CacheRecordsAndLifetime) {
  Register();
  Start();
  auto cache = Itf<IVLCardCache>();
  vl::Bstr r(u"R"), key(u"Item"), upper(u"ITEM");
  // The array is 85 bytes, but only a size of exactly 84 is accepted; 83 and 85 are refused.
  BYTE rec[85] = {};
  rec[0] = 1;     // version 1
  rec[12] = 0x2;  // UID attribute
  rec[20] = 0x5A;
  BYTE one = 1;
  // Caching needs a reader in the table; before Present there is none.
  EXPECT_EQ(cache->PutToCache(r.Get(), key.Get(), 1, &one), SCARD_E_UNKNOWN_READER);
  Present("R");
  for (ULONG size : {83u, 85u}) EXPECT_EQ(cache->put_CardInfo(r.Get(), size, rec), E_INVALIDARG);
  EXPECT_EQ(cache->put_CardInfo(r.Get(), 84, rec), S_OK);
  ULONG size = 0;
  BYTE* data = nullptr;
  vl::Bstr uid(VL_DATA_UID);
  // A version 1 record puts its UID into the VL_DATA_UID item: 64 bytes starting at record offset
  // 20, hence 0x5A first.
  ASSERT_EQ(cache->GetFromCache(r.Get(), uid.Get(), &size, &data), S_OK);
  EXPECT_EQ(size, 64u);
  EXPECT_EQ(data[0], 0x5A);
  CoTaskMemFree(data);
  // Version 2: only the record.
  rec[0] = 2;
  rec[20] = 0x77;
  EXPECT_EQ(cache->put_CardInfo(r.Get(), 84, rec), S_OK);
  ASSERT_EQ(cache->GetFromCache(r.Get(), uid.Get(), &size, &data), S_OK);
  // A version 2 record leaves the UID item alone, so the older 0x5A is still there.
  EXPECT_EQ(data[0], 0x5A);
  CoTaskMemFree(data);
  BYTE two = 2;
  EXPECT_EQ(cache->PutToCache(r.Get(), key.Get(), 1, &one), S_OK);
  // A second put under the same key replaces the first. The put under "ITEM" on the next line does
  // not touch "Item", since the read below returns 2.
  EXPECT_EQ(cache->PutToCache(r.Get(), key.Get(), 1, &two), S_OK);
  EXPECT_EQ(cache->PutToCache(r.Get(), upper.Get(), 1, &one), S_OK);
  EXPECT_EQ(cache->PutToCache(r.Get(), key.Get(), 0, &one), E_INVALIDARG);
  EXPECT_EQ(cache->GetFromCache(r.Get(), key.Get(), nullptr, &data), E_INVALIDARG);
  ASSERT_EQ(cache->GetFromCache(r.Get(), key.Get(), &size, &data), S_OK);
  EXPECT_EQ(size, 1u);
  EXPECT_EQ(data[0], 2);
  CoTaskMemFree(data);
  // Removed: refused, kept; the next card empties it; a disconnect takes it along.
  sim_->Fire(VL_eCE_CARD_REMOVED, "R");
  // After removal the item is refused but kept; a new card empties the cache, and a disconnect
  // discards it with the reader.
  EXPECT_EQ(cache->GetFromCache(r.Get(), key.Get(), &size, &data), SCARD_E_NO_SMARTCARD);
  EXPECT_EQ(cache->PutToCache(r.Get(), key.Get(), 1, &one), SCARD_E_NO_SMARTCARD);
  sim_->Fire(VL_eCE_CARD_PRESENTED, "R", "Sim Smart Card");
  EXPECT_EQ(cache->GetFromCache(r.Get(), key.Get(), &size, &data), SCARD_E_FILE_NOT_FOUND);
  EXPECT_EQ(cache->PutToCache(r.Get(), key.Get(), 1, &one), S_OK);
  sim_->Fire(VL_eCE_READER_DISCONNECTED, "R");
  Present("R");
  EXPECT_EQ(cache->GetFromCache(r.Get(), key.Get(), &size, &data), SCARD_E_FILE_NOT_FOUND);
}

TEST_F(EngineObject, CachedCardNameIsCutAtItsStoredSize) {
  Register();
  Start();
  Present("R");  // the presentation caches the record and the name
  auto cache = Itf<IVLCardCache>();
  vl::Bstr r(u"R"), key(VL_DATA_CARDNAME);
  const char16_t unterminated[] = {u'A', u'b', u'c'};
  // Six bytes hold three characters with no terminator; the name is cut at the stored size, giving
  // "Abc".
  ASSERT_EQ(cache->PutToCache(r.Get(), key.Get(), sizeof unterminated, reinterpret_cast<BYTE*>(const_cast<char16_t*>(unterminated))), S_OK);
  VL_CARDINFO info;
  std::string name;
  ASSERT_EQ(Info("R", 2, info, &name), S_OK);
  EXPECT_EQ(name, "Abc");
  const char16_t odd[] = {u'X', u'\0', u'Y'};
  // Five bytes cover 'X', the null and half of 'Y'; the name stops at the null, giving "X".
  ASSERT_EQ(cache->PutToCache(r.Get(), key.Get(), 5, reinterpret_cast<BYTE*>(const_cast<char16_t*>(odd))), S_OK);
  ASSERT_EQ(Info("R", 2, info, &name), S_OK);
  EXPECT_EQ(name, "X");
  // No cached name: the reader's original card name.
  const char16_t empty[] = {u'\0'};
  // An empty cached name falls back to the card name the reader table holds.
  ASSERT_EQ(cache->PutToCache(r.Get(), key.Get(), 2, reinterpret_cast<BYTE*>(const_cast<char16_t*>(empty))), S_OK);
  ASSERT_EQ(Info("R", 2, info, &name), S_OK);
  EXPECT_EQ(name, "Sim Smart Card");
}

TEST_F(EngineObject, FailedSupportTestIsKeptUntilTheNextCard) {
  Register();
  // The card answers its support test with SCARD_E_UNSUPPORTED_FEATURE.
  sim_->Op("card", {{"name", "Sim Smart Card"}, {"attrs", 0}, {"supported", static_cast<Json::UInt>(SCARD_E_UNSUPPORTED_FEATURE)}});
  Start();
  Present("R");
  EXPECT_EQ(sim_->Count("card.IsSupported"), 1);
  VL_CARDINFO info;
  std::string name = "unchanged";
  // The kept failure is returned without testing again, and the output name is cleared.
  EXPECT_EQ(Info("R", 2, info, &name), SCARD_E_UNSUPPORTED_FEATURE);
  EXPECT_EQ(name, "");
  EXPECT_EQ(sim_->Count("card.IsSupported"), 1);
  EXPECT_EQ(sim_->Count("CreateCard"), 1);
  // GetCard itself hands out no object for an unsupported card.
  vl::ComPtr<IVLCardManager> cmgr;
  ASSERT_EQ(Itf<vlcardsvc::IVLCEngineInternal>()->GetCardManager(IID_PPV_ARGS(&cmgr)), S_OK);
  vl::Bstr r(u"R"), card(u"Sim Smart Card");
  // The output starts non-null so the check below proves GetCard cleared it.
  IUnknown* obj = reinterpret_cast<IUnknown*>(0x1);
  EXPECT_EQ(cmgr->GetCard(r.Get(), card.Get(), 1, 1, &obj), SCARD_E_UNSUPPORTED_FEATURE);
  EXPECT_EQ(obj, nullptr);
  // The card is made supported before the remove and re-present, so the new card is tested afresh;
  // the count goes to 2.
  sim_->Op("card", {{"name", "Sim Smart Card"}, {"attrs", 0}, {"supported", 0}});
  sim_->Fire(VL_eCE_CARD_REMOVED, "R");
  sim_->Fire(VL_eCE_CARD_PRESENTED, "R", "Sim Smart Card");
  EXPECT_EQ(Info("R", 2, info, &name), S_OK);
  EXPECT_EQ(sim_->Count("card.IsSupported"), 2);
}

TEST_F(EngineObject, AddReaderProviderKnowsLoadedOnesByNameAndClass) {
  Register();
  Start();
  auto rmgr = Itf<IVLReaderManager>();
  for (const std::u16string& id : {std::u16string(u"Sim Reader Provider"), Id(CLSID_SimReaderProvider)}) {
    vl::Bstr b(id);
    // A provider already loaded, named either by its name or by its class, gives S_FALSE and no
    // second Init.
    EXPECT_EQ(rmgr->AddReaderProvider(b.Get()), S_FALSE);
  }
  EXPECT_EQ(sim_->Count("Init"), 1);
  EXPECT_EQ(sim_->Count("OnDeviceArrival"), 2);
  vl::Bstr unknown(u"{00000000-1111-2222-3333-666666666666}");
  // A class with no provider key fails outright.
  EXPECT_EQ(rmgr->AddReaderProvider(unknown.Get()), E_FAIL);
  // One registered since the start is loaded under the next number.
  ProviderKey(VL_READER_PROVIDERS_KEY, Id(CLSID_VLPCSCReaderProvider), VL_SIMCARDS);
  vl::Bstr pcsc(Id(CLSID_VLPCSCReaderProvider));
  sim_->Op("readerprovider", {{"name", "Second"}});
  // A key added after Start is loaded on request, and its Init gets number 2, the one after the
  // sim's.
  EXPECT_EQ(rmgr->AddReaderProvider(pcsc.Get()), S_OK);
  const Json::Value calls = sim_->Op("history")["calls"];
  EXPECT_EQ(calls[calls.size() - 1]["m"].asString(), "Init");
  EXPECT_EQ(calls[calls.size() - 1]["a"].asString(), "2");
}

TEST_F(EngineObject, TableIsBoundedAt128Readers) {
  Register();
  Start();
  // Readers R0 to R128 are 129 connects. The table keeps 128 and drops R128, so R127 is last.
  for (int i = 0; i <= 128; ++i) sim_->Fire(VL_eCE_READER_CONNECTED, "R" + std::to_string(i), "", true);
  const auto readers = Readers();
  EXPECT_EQ(readers.size(), 128u);
  EXPECT_EQ(readers.back(), "R127");
}

TEST_F(EngineObject, ACardHeldInACallBlocksNoOtherReader) {
  Register();
  Start();
  Present("R1");
  sim_->Fire(VL_eCE_CARD_REMOVED, "R1");
  sim_->Fire(VL_eCE_CARD_PRESENTED, "R1", "Sim Smart Card");
  const int before = sim_->Count("card.get_Attributes");
  sim_->Op("gate", {{"method", "card.get_Attributes"}});
  HRESULT held = E_PENDING;
  std::thread query([&] {
    VL_CARDINFO info{};
    // The card is presented a second time before the gate, so this query reaches get_Attributes on
    // the card.
    info.ulVersion = VL_CARDINFO_VERSION_1;  // the cached version 2 record sends it to the card
    vl::Bstr r(u"R1"), card;
    held = engine_->GetCardInfo(r.Get(), &card, &info);
  });
  // Waiting for the call count to rise ensures the query thread is inside the gated card call
  // before the table is used.
  ASSERT_TRUE(vltest::WaitFor([&] { return sim_->Count("card.get_Attributes") > before; }));
  // While one query waits in a card, the reader table serves everyone else.
  sim_->Fire(VL_eCE_READER_CONNECTED, "R2", "", true);
  EXPECT_EQ(Readers(), (std::vector<std::string>{"R1", "R2"}));
  EXPECT_EQ(CardOf("R1"), "Sim Smart Card");
  sim_->Fire(VL_eCE_READER_DISCONNECTED, "R2", "", true);
  // Still E_PENDING: the query has not returned while the other calls went through.
  EXPECT_EQ(held, E_PENDING);
  sim_->Op("open", {{"method", "card.get_Attributes"}});
  query.join();
  EXPECT_EQ(held, S_OK);
}

TEST_F(EngineObject, EventsFromTwoThreadsWhileOthersQuery) {
  Register();
  Start();
  std::atomic<bool> done{false};
  auto fire = [&](const std::string& reader) {
    // Each cycle ends with a disconnect, so once both threads finish the table must be empty.
    for (int i = 0; i < 300; ++i) {
      sim_->Fire(VL_eCE_READER_CONNECTED, reader, "", true);
      sim_->Fire(VL_eCE_CARD_PRESENTED, reader, "Sim Smart Card", true);
      sim_->Fire(VL_eCE_CARD_REMOVED, reader, "", true);
      sim_->Fire(VL_eCE_READER_DISCONNECTED, reader, "", true);
    }
  };
  auto query = [&](const std::string& reader) {
    vl::Bstr r(vl::W(reader));
    while (!done) {
      VL_CARDINFO info{};
      info.ulVersion = 1;
      vl::Bstr card;
      const HRESULT hr = engine_->GetCardInfo(r.Get(), &card, &info);
      // Racing with the events, a query may find the reader holding a card, holding none, or gone,
      // and any of those answers is allowed.
      EXPECT_TRUE(hr == S_OK || hr == SCARD_E_NO_SMARTCARD || hr == SCARD_E_UNKNOWN_READER) << std::hex << hr;
      Readers();
    }
  };
  std::thread q1(query, "A"), q2(query, "B");
  std::thread f1(fire, "A"), f2(fire, "B");
  f1.join();
  f2.join();
  done = true;
  q1.join();
  q2.join();
  EXPECT_TRUE(Readers().empty());
}

}  // namespace

namespace {

// The same class as the text given to "readerprovider" below, so device nodes written with it
// belong to that provider.
inline constexpr GUID kSimClass = vl::GuidLiteral("6B1E9A30-2F4C-4E8A-9D61-5A7C3B2E1F99");

// The window procedure receives no context, so it reaches the engine through this global. It is
// set after Start and cleared before the window is destroyed.
IVLPnPDevices* g_pnp = nullptr;
LRESULT DeviceWindow(HWND, UINT msg, WPARAM wParam, LPARAM lParam) {
  if (msg == WM_DEVICECHANGE && g_pnp) g_pnp->OnDeviceChangesEx(static_cast<int>(wParam), reinterpret_cast<void*>(lParam));
  return 0;
}

TEST_F(EngineObject, DeviceInterfacesOfAProvidersClassReachIt) {
  Register();
  sim_->Op("readerprovider", {{"class", "{6B1E9A30-2F4C-4E8A-9D61-5A7C3B2E1F99}"}});
  Start();
  auto pnp = Itf<IVLPnPDevices>();
  g_pnp = pnp.Get();
  HWND hwnd = vl::CreateMessageWindow(&DeviceWindow);
  ASSERT_TRUE(hwnd);
  ASSERT_EQ(pnp->SubscribeForDeviceChanges(hwnd), S_OK);
  // Device notifications arrive as messages for the window of this thread. Messages are dispatched
  // here until the sim records the awaited call.
  auto pump = [&](const std::string& method) {
    return vltest::WaitFor([&] {
      MSG msg;
      while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&msg);
      return sim_->Count(method) > 0;
    });
  };
  vl::devices::DeviceNode node;
  node.instanceId = u"USB\\VID_1234&PID_0001\\SIM1";
  node.setupClass = kSimClass;
  ASSERT_EQ(vl::devices::WriteDeviceNode("sim1", node), ERROR_SUCCESS);
  ASSERT_TRUE(pump("OnDeviceArrival"));
  ASSERT_EQ(vl::devices::RemoveDeviceNode("sim1"), ERROR_SUCCESS);
  ASSERT_TRUE(pump("OnDeviceRemoveComplete"));
  const Json::Value calls = sim_->Op("history")["calls"];
  std::vector<std::string> seen;
  for (const auto& c : calls)
    if (c["m"].asString().rfind("OnDevice", 0) == 0) seen.push_back(c["m"].asString() + " " + c["a"].asString());
  EXPECT_EQ(seen, (std::vector<std::string>{"OnDeviceArrival USB\\VID_1234&PID_0001\\SIM1",
                                            "OnDeviceRemoveComplete USB\\VID_1234&PID_0001\\SIM1"}));
  // A broadcast of another kind or too short for its name is refused.
  DEV_BROADCAST_HDR other{sizeof(DEV_BROADCAST_HDR), 2, 0};
  EXPECT_EQ(pnp->OnDeviceChangesEx(static_cast<int>(DBT_DEVICEARRIVAL), &other), E_INVALIDARG);
  // The size covers only the header, leaving no room for the interface name.
  DEV_BROADCAST_HDR shortOne{sizeof(DEV_BROADCAST_HDR), DBT_DEVTYP_DEVICEINTERFACE, 0};
  EXPECT_EQ(pnp->OnDeviceChangesEx(static_cast<int>(DBT_DEVICEARRIVAL), &shortOne), E_INVALIDARG);
  // The engine is released while the window still exists, on the thread that owns it.
  Stop();  // unregisters on this, the window's, thread
  g_pnp = nullptr;
  DestroyWindow(hwnd);
}

}  // namespace

// The Seos SDK wrapper through its exports, against the SDK stand-in's simulated cards.
#include <thread>

#include "activid_fixture.h"

namespace {

// Result codes the wrapper is expected to give, named by their role in these tests.
constexpr HRESULT kBadVersion = MakeHResult(0x83760002);
constexpr HRESULT kUnexpected = MakeHResult(0x8010001F);
constexpr HRESULT kBadFormat = MakeHResult(0x8007000B);

// The user record's first four bytes are also searched for in the trace by the last test.
const Bytes kUserRecord = {0x5A, 0xC3, 0x91, 0x7E, 0x44, 0x0D, 0xB2, 0x68, 0x3F, 0xE1, 0x07, 0x9C};

// Each byte becomes a space and two lower-case hex digits, so {0x0A, 0xFF} gives " 0a ff", the
// form matched against the trace.
std::string HexDumpLine(const Bytes& b) {
  std::string s;
  for (uint8_t c : b) s += vl::Format(" %02x", c);
  return s;
}

class ActivIdCards : public ActivIdTest {};

TEST_F(ActivIdCards, RecordVersionAndEmptyBlob) {
  const Bytes reader = Bmp(kReaderW);
  const struct {
    const char* name;
    Bytes record;
    HRESULT hr;
  } cases[] = {
      {"version 1", Sequence({{0x02, 0x01, 0x01}, reader}), S_OK},
      {"version 0", Sequence({{0x02, 0x01, 0x00}, reader}), kBadVersion},
      {"version 256", Sequence({{0x02, 0x02, 0x01, 0x00}, reader}), kBadVersion},
      {"empty blob", {}, SCARD_E_UNKNOWN_READER},
      {"not a sequence", {0x04, 0x01, 0x00}, SCARD_E_UNKNOWN_READER},
  };
  // Each record goes through both GetData and PutData; versions 0 and 256 fail the version check,
  // while an empty blob or a non-sequence reports an unknown reader.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Answer a = Get(c.record);
    EXPECT_EQ(a.hr, c.hr);
    // Only a successful GetData replaces the caller's blob.
    EXPECT_EQ(a.replaced, SUCCEEDED(c.hr));
    if (SUCCEEDED(c.hr)) {
      ASSERT_EQ(a.items.size(), 7u);
      // Even on success the code comes back as an empty BMPString.
      EXPECT_EQ(a.items[4], Bmp(nullptr));  // no code leaves the wrapper
    }
    EXPECT_EQ(Put(c.record), c.hr);
  }
}

TEST_F(ActivIdCards, FactoryCardReadGivesCallersRecordWithNewId) {
  Answer a = Get(Record(kReaderW, u"alice", u"CORP", u"12345678", {}, kUserRecord));
  ASSERT_EQ(a.hr, S_OK);
  ASSERT_EQ(a.items.size(), 7u);
  EXPECT_EQ(a.items[2], Bmp(u"alice"));
  EXPECT_EQ(a.items[3], Bmp(u"CORP"));
  EXPECT_EQ(a.items[4], Bmp(nullptr));
  // The card ID item is an OCTET STRING: tag 04, length 08 and eight bytes, ten bytes in all.
  ASSERT_EQ(a.items[5].size(), 10u);  // 04 08 and 8 bytes
  EXPECT_EQ(a.items[5][1], 8);
  EXPECT_EQ(a.items[6][0], 0x04);
  // Without the two header bytes, the user record is exactly the one passed in.
  EXPECT_EQ(Bytes(a.items[6].begin() + 2, a.items[6].end()), kUserRecord);
  Answer b = Get(Record(kReaderW));
  ASSERT_EQ(b.hr, S_OK);
  // A blank card holds no ID, so each read makes a new random one and writes nothing, which leaves
  // the card at factory default.
  EXPECT_NE(a.items[5], b.items[5]) << "each read of a blank card makes a new ID";
  EXPECT_TRUE(Card().factoryDefault);
  // Zero live objects means every SDK object the wrapper opened was released again.
  EXPECT_EQ(State().liveObjects, 0);
}

TEST_F(ActivIdCards, FirstWriteReplacesFactoryCodeSecondReusesCredential) {
  const Bytes id = {1, 2, 3, 4, 5, 6, 7, 8};
  size_t mark = TraceMark();
  // On the first write to a factory card, the default code is replaced by a machine code and a
  // binary credential is created.
  ASSERT_EQ(Put(Record(kReaderW, u"alice", u"CORP", nullptr, id, kUserRecord)), S_OK);
  std::vector<std::string> t = TraceSince(mark);
  // InOrder allows other trace texts to come between the wanted ones.
  EXPECT_TRUE(InOrder(t, {"default card code ...", "... replaced!", "VL proprietary code used.",
                          "created new BINARY_CREDENTIAL record ...", "updating card ..."}));
  // The new machine code is eight decimal digits, and the card's access code is now that code.
  const std::string code = MachineCode();
  ASSERT_EQ(code.size(), 8u);
  EXPECT_EQ(code.find_first_not_of("0123456789"), std::string::npos);
  seos_sim::Card card = Card();
  EXPECT_FALSE(card.factoryDefault);
  EXPECT_EQ(card.accessCode, code);
  ASSERT_EQ(card.containers[0].credentials.size(), 1u);
  const seos_sim::Credential& cred = card.containers[0].credentials[0];
  EXPECT_EQ(cred.type, 1);
  EXPECT_EQ(cred.application, "Veltrane");
  EXPECT_EQ(cred.formatVersion, 1);
  EXPECT_EQ(cred.user, "alice");
  EXPECT_EQ(cred.domain, "CORP");

  mark = TraceMark();
  // A second write with another owner and the same ID uses the machine code directly and updates
  // the existing credential, so the count stays 1.
  ASSERT_EQ(Put(Record(kReaderW, u"bob", u"LAB", nullptr, id, kUserRecord)), S_OK);
  t = TraceSince(mark);
  EXPECT_TRUE(Has(t, "VL proprietary code used."));
  EXPECT_TRUE(Has(t, "using existing BINARY_CREDENTIAL record ..."));
  EXPECT_FALSE(Has(t, "default card code ..."));
  EXPECT_FALSE(Has(t, "... replaced!"));
  EXPECT_EQ(Card().containers[0].credentials.size(), 1u);

  // Read back: the owner and the values from the card, the caller's own left behind.
  Answer a = Get(Record(kReaderW, u"x", u"y", nullptr, {9, 9}, {7}));
  // The request's user, domain, ID and record are ignored; every answered value comes from the
  // card.
  ASSERT_EQ(a.hr, S_OK);
  EXPECT_EQ(a.items[2], Bmp(u"bob"));
  EXPECT_EQ(a.items[3], Bmp(u"LAB"));
  EXPECT_EQ(a.items[4], Bmp(nullptr));
  EXPECT_EQ(Bytes(a.items[5].begin() + 2, a.items[5].end()), id);
  EXPECT_EQ(Bytes(a.items[6].begin() + 2, a.items[6].end()), kUserRecord);
  EXPECT_EQ(State().liveObjects, 0);
}

TEST_F(ActivIdCards, CardValueAndCredentialChecks) {
  // A record of two items is accepted and uses the machine's code.
  ASSERT_EQ(Put(Sequence({{0x02, 0x01, 0x01}, Bmp(kReaderW)})), S_OK);
  EXPECT_EQ(Card().accessCode, MachineCode());
  EXPECT_EQ(Card().containers[0].credentials.at(0).data, (Bytes{0x30, 0x04, 0x04, 0x00, 0x04, 0x00}));

  const struct {
    const char* name;
    std::function<void(seos_sim::Credential&)> edit;
    HRESULT hr;
    size_t idBytes;  // of the answer's card ID
    Bytes id;        // expected ID, when not generated
  } cases[] = {
      {"empty sequence", [](seos_sim::Credential& c) { c.data = {0x30, 0x00}; }, S_OK, 8, {}},
      {"zero ID", [](seos_sim::Credential& c) { c.data = {0x30, 0x06, 0x04, 0x04, 0, 0, 0, 0}; }, S_OK, 8, {}},
      {"kept ID", [](seos_sim::Credential& c) { c.data = {0x30, 0x04, 0x04, 0x02, 0, 7}; }, S_OK, 2, {0, 7}},
      {"undecodable data", [](seos_sim::Credential& c) { c.data = {0x30, 0x09}; }, S_OK, 8, {}},
      {"lower-case application", [](seos_sim::Credential& c) { c.application = "veltrane"; }, SCARD_E_FILE_NOT_FOUND, 0, {}},
      {"trailing space", [](seos_sim::Credential& c) { c.application = "Veltrane "; }, SCARD_E_FILE_NOT_FOUND, 0, {}},
      {"format version 2", [](seos_sim::Credential& c) { c.formatVersion = 2; }, kBadFormat, 0, {}},
      {"text credential only", [](seos_sim::Credential& c) { c.type = 0; }, SCARD_E_FILE_NOT_FOUND, 0, {}},
  };
  // Each case restores the credential written above and then edits a single field.
  const seos_sim::Credential written = Card().containers[0].credentials.at(0);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EditCard([&](seos_sim::Card& card) {
      card.containers[0].credentials = {written};
      c.edit(card.containers[0].credentials[0]);
    });
    Answer a = Get(Sequence({{0x02, 0x01, 0x01}, Bmp(kReaderW)}));
    EXPECT_EQ(a.hr, c.hr);
    EXPECT_EQ(a.replaced, SUCCEEDED(c.hr));
    if (FAILED(c.hr)) continue;
    ASSERT_EQ(a.items.size(), 7u);
    EXPECT_EQ(a.items[4], Bmp(nullptr));
    // Generated IDs are 8 bytes, while a kept non-zero ID keeps its own length: {0, 7} answers 2
    // bytes plus the 2 header bytes.
    ASSERT_EQ(a.items[5].size(), c.idBytes + 2);
    Bytes id(a.items[5].begin() + 2, a.items[5].end());
    if (!c.id.empty()) {
      EXPECT_EQ(id, c.id);
    }
    // No answer carries an all-zero ID, because a zero ID is treated as missing and generated
    // afresh.
    EXPECT_NE(id, Bytes(id.size(), 0));
    // The edited credential data holds no user record, so item 6 is an empty OCTET STRING.
    EXPECT_EQ(a.items[6], (Bytes{0x04, 0x00}));
  }

  // No Static container.
  EditCard([](seos_sim::Card& card) { card.containers[0].type = 2; });
  // Once the only container is no longer Static, reads and writes fail with the same error.
  EXPECT_EQ(Get(Record(kReaderW)).hr, MakeHResult(0x80100023));
  EXPECT_EQ(Put(Record(kReaderW)), MakeHResult(0x80100023));
  EXPECT_EQ(State().liveObjects, 0);
}

TEST_F(ActivIdCards, WrongCodeAndReaderNames) {
  ASSERT_EQ(Put(Record(kReaderW)), S_OK);
  // With the machine code on the card, a record bearing a different code gets wrong CHV both ways.
  EXPECT_EQ(Get(Record(kReaderW, nullptr, nullptr, u"87654321")).hr, SCARD_W_WRONG_CHV);
  EXPECT_EQ(Put(Record(kReaderW, nullptr, nullptr, u"87654321")), SCARD_W_WRONG_CHV);
  // Reader names must match exactly: different case, a shortened name, a trailing space or an
  // empty name all fail.
  for (const char16_t* name : {u"virtual pcd 00 00", u"Virtual PCD 00 0", u"Virtual PCD 00 00 ", u""}) {
    SCOPED_TRACE(vl::U8(name));
    EXPECT_EQ(Get(Record(name)).hr, SCARD_E_UNKNOWN_READER);
  }
  EXPECT_EQ(analyze_(nullptr), SCARD_E_UNKNOWN_READER);
  // With no readers at all, the size of the reader list and its result are traced before the call
  // fails.
  ASSERT_TRUE(seos_sim::Edit([](seos_sim::State& s) { s.readers.clear(); }));
  size_t mark = TraceMark();
  EXPECT_EQ(Get(Record(kReaderW)).hr, SCARD_E_UNKNOWN_READER);
  bool listed = false;
  // rfind at position 0 is a prefix test, so any text after the result code is allowed.
  for (const auto& t : TraceSince(mark)) listed |= t.rfind("U:readerList.size(), result: 0x80100009", 0) == 0;
  EXPECT_TRUE(listed);
  EXPECT_EQ(State().liveObjects, 0);
}

TEST_F(ActivIdCards, AnalyzeTracesEveryContainer) {
  ASSERT_EQ(Put(Record(kReaderW, u"alice", u"CORP")), S_OK);
  EditCard([](seos_sim::Card& card) {
    seos_sim::Container otp;
    otp.type = 2;
    otp.id = "otp-2";
    otp.label = "One-time";
    card.containers.push_back(otp);
  });
  for (bool failFirst : {false, true}) {
    SCOPED_TRACE(failFirst);
    // The fault makes the first container's identifier query throw; analysis still succeeds and
    // still traces the second container, while the first container's type and owner texts are
    // missing.
    if (failFirst) Fault("containerInfo.getIdentifier", "ContainerException");
    size_t mark = TraceMark();
    EXPECT_EQ(analyze_(kReaderW), S_OK);
    std::vector<std::string> t = TraceSince(mark);
    EXPECT_TRUE(InOrder(t, {"Card identifier ...", "... 0102030405060708", "PIN policy ...", "Container 1:",
                            "Container 2:", "... otp-2", "Container type ...", "... OTP", "found 0 credentials",
                            "found 2 containers"}));
    EXPECT_EQ(Has(t, "... Static"), !failFirst);
    EXPECT_EQ(Has(t, "... Binary"), !failFirst);
    EXPECT_EQ(Has(t, "... alice"), !failFirst);
  }
  EXPECT_EQ(State().liveObjects, 0);
}

TEST_F(ActivIdCards, CardRemovedMidTransaction) {
  ASSERT_EQ(Put(Record(kReaderW, u"alice", u"CORP", nullptr, {1, 2, 3, 4, 5, 6, 7, 8}, kUserRecord)), S_OK);
  const seos_sim::Card before = Card();
  // Pulling the card during the update step makes the write report no smart card and leaves the
  // earlier credential on the card.
  Fault("session.updateCard", "remove");
  EXPECT_EQ(Put(Record(kReaderW, u"mallory", u"X", nullptr, {9}, {9, 9})), SCARD_E_NO_SMARTCARD);
  seos_sim::State s = State();
  EXPECT_FALSE(s.readers[0].cardPresent);
  ASSERT_EQ(s.readers[0].card.containers[0].credentials.size(), 1u);
  EXPECT_EQ(s.readers[0].card.containers[0].credentials[0].user, "alice");
  EXPECT_EQ(s.readers[0].card.containers[0].credentials[0].data, before.containers[0].credentials[0].data);
  EXPECT_EQ(s.liveObjects, 0);

  // Removed while reading: the blob is left as passed.
  ASSERT_TRUE(seos_sim::Edit([](seos_sim::State& st) { st.readers[0].cardPresent = true; }));
  // Pulled while the credential data is read, the call fails and the caller's blob is not
  // replaced.
  Fault("credential.getData", "remove");
  Answer a = Get(Record(kReaderW, u"alice"));
  EXPECT_EQ(a.hr, SCARD_E_NO_SMARTCARD);
  EXPECT_FALSE(a.replaced);
  EXPECT_EQ(State().liveObjects, 0);
  // The card stays out until the state is edited again, so the next read fails too.
  EXPECT_EQ(Get(Record(kReaderW)).hr, SCARD_E_NO_SMARTCARD);  // still out
}

TEST_F(ActivIdCards, EverySdkExceptionMapsInTableOrder) {
  const struct {
    const char* name;
    HRESULT hr;
  } table[] = {
      {"UnknownReaderException", SCARD_E_UNKNOWN_READER},
      {"ReaderException", SCARD_E_READER_UNAVAILABLE},
      {"UnknownContainerException", SCARD_E_NO_KEY_CONTAINER},
      {"UnsupportedSessionTypeException", kUnexpected},
      {"ContainerException", kUnexpected},
      {"InvalidOperationException", kUnexpected},
      {"UnknownCredentialException", MakeHResult(0x80090306)},
      {"CredentialException", SCARD_E_NO_ACCESS},
      {"CardMuteException", SCARD_E_NOT_READY},
      {"CardMemoryException", SCARD_E_NOT_READY},
      {"UnknownCardException", SCARD_E_UNKNOWN_CARD},
      {"CardNotPresentException", SCARD_E_NO_SMARTCARD},
      {"CardAlreadyConnectedException", SCARD_E_SHARING_VIOLATION},
      {"DisconnectedCardException", SCARD_E_NO_SMARTCARD},
      {"CardException", kUnexpected},
      {"InvalidParameterException", SCARD_E_INVALID_PARAMETER},
      {"NullParameterException", SCARD_E_INVALID_PARAMETER},
      {"ParameterException", SCARD_E_INVALID_PARAMETER},
      {"InitializationException", SCARD_E_NOT_READY},
      {"SeosStorageException", SCARD_E_NOT_READY},
      {"InvalidSessionPrivilegesException", kUnexpected},
      {"InvalidSessionException", SCARD_W_WRONG_CHV},
      {"ClosedSessionException", kUnexpected},
      {"SessionKeyEstablishmentException", kUnexpected},
      {"InvalidPairingCodeException", SCARD_W_WRONG_CHV},
      {"InvalidPUKCodeException", SCARD_W_WRONG_CHV},
      {"SessionException", kUnexpected},
      {"SeosException", kUnexpected},
  };
  // The assertion pins the table at 28 rows, so a dropped or added exception is noticed.
  static_assert(std::size(table) == 28);
  const Bytes rec = Record(kReaderW, u"alice");
  for (const auto& row : table) {
    SCOPED_TRACE(row.name);
    // Each row injects one fault at reader.connect; the exception must map to the row's code and
    // appear by name in the trace.
    Fault("reader.connect", row.name);
    size_t mark = TraceMark();
    Answer a = Get(rec);
    EXPECT_EQ(a.hr, row.hr);
    EXPECT_FALSE(a.replaced);
    EXPECT_TRUE(Has(TraceSince(mark), std::string("... ActivID, ") + row.name + ": reader.connect failed"));
  }
  EXPECT_EQ(State().liveObjects, 0);
}

TEST_F(ActivIdCards, InitTermAndEntryChecks) {
  auto calls = [] {
    seos_sim::State s = State();
    return std::count(s.history.begin(), s.history.end(), "manager.get");
  };
  const auto before = calls();
  EXPECT_EQ(init_(), S_OK);
  // Init on a library that is already bound does not call manager.get again.
  EXPECT_EQ(calls(), before) << "a bound library makes no SDK call";

  term_();
  // After term, every entry point returns E_FAIL until init succeeds again.
  EXPECT_EQ(Get(Record(kReaderW)).hr, E_FAIL);
  EXPECT_EQ(Put(Record(kReaderW)), E_FAIL);
  EXPECT_EQ(analyze_(kReaderW), E_FAIL);

  ASSERT_TRUE(seos_sim::Edit([](seos_sim::State& s) { s.noManager = true; }));
  EXPECT_EQ(init_(), E_FAIL);
  EXPECT_EQ(init_(), E_FAIL);
  // A failed init is not remembered: two calls make two manager.get calls.
  EXPECT_EQ(calls(), before + 2) << "a failed init tries again";
  EXPECT_EQ(Get(Record(kReaderW)).hr, E_FAIL);
  ASSERT_TRUE(seos_sim::Edit([](seos_sim::State& s) { s.noManager = false; }));
  EXPECT_EQ(init_(), S_OK);
  EXPECT_EQ(Get(Record(kReaderW)).hr, S_OK);

  // A failing API-version query is cached until the next term.
  term_();
  Fault("manager.getApiVersion", "InitializationException");
  // The fault fires only once, so the second init returning the same error shows the failure was
  // cached rather than retried.
  EXPECT_EQ(init_(), SCARD_E_NOT_READY);
  EXPECT_EQ(init_(), SCARD_E_NOT_READY);
  EXPECT_EQ(Get(Record(kReaderW)).hr, SCARD_E_NOT_READY);
  term_();
  EXPECT_EQ(init_(), S_OK);

  // A null blob is rejected before any card work.
  EXPECT_EQ(get_(nullptr), E_INVALIDARG);
  EXPECT_EQ(put_(nullptr), E_INVALIDARG);
}

TEST_F(ActivIdCards, TwoThreadsShareOneCard) {
  ASSERT_EQ(Put(Record(kReaderW, u"alice", u"CORP", nullptr, {1, 2, 3, 4, 5, 6, 7, 8}, kUserRecord)), S_OK);
  // Ten reads and ten writes run at once on the same card; any non-S_OK result is counted.
  std::atomic<int> failures{0};
  auto reader = [&] {
    for (int i = 0; i < 10; ++i)
      if (Get(Record(kReaderW)).hr != S_OK) ++failures;
  };
  auto writer = [&] {
    for (int i = 0; i < 10; ++i)
      if (Put(Record(kReaderW, u"alice", u"CORP", nullptr, {1, 2, 3, 4, 5, 6, 7, 8}, kUserRecord)) != S_OK) ++failures;
  };
  std::thread a(reader), b(writer);
  a.join();
  b.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(State().liveObjects, 0);
}

// Last: the whole run's trace holds no access code, user record or credential data.
TEST_F(ActivIdCards, TraceHoldsNoSecrets) {
  const Bytes id = {0xC1, 0xD2, 0xE3, 0xF4, 0x05, 0x16, 0x27, 0x38};
  ASSERT_EQ(Put(Record(kReaderW, u"alice", u"CORP", u"24681357", id, kUserRecord)), S_OK);
  ASSERT_EQ(Get(Record(kReaderW, u"alice", u"CORP", u"24681357")).hr, S_OK);
  // The card's code now differs from the machine code, so a record without a code is refused.
  ASSERT_EQ(Put(Record(kReaderW, u"alice", u"CORP", nullptr, id, kUserRecord)), SCARD_W_WRONG_CHV);
  CHeapBlob value;
  // The card value is built the way the wrapper builds it, so its encoded head can be searched for
  // in the trace.
  SeosData d;
  d.m_dbCardID.Set(DWORD(id.size()), id.data());
  d.m_dbUserRecord.Set(DWORD(kUserRecord.size()), kUserRecord.data());
  d.WriteCardValue(value);
  const std::string code = MachineCode();
  ASSERT_FALSE(code.empty());
  const std::vector<std::string> texts = TraceTexts();
  // More than 100 texts shows that the trace covers the whole run and not just this test.
  ASSERT_GT(texts.size(), 100u);
  bool sawId = false;
  const std::string recordHead = HexDumpLine(Bytes(kUserRecord.begin(), kUserRecord.begin() + 4));
  // These six bytes are the sequence tag and length, the ID's tag and length, and the ID's first
  // two bytes.
  const std::string valueHead = HexDumpLine(Bytes(value.pbData, value.pbData + 6));
  for (const std::string& t : texts) {
    EXPECT_EQ(t.find(code), std::string::npos) << t;
    EXPECT_EQ(t.find("24681357"), std::string::npos) << t;
    EXPECT_EQ(t.find(recordHead), std::string::npos) << t;
    EXPECT_EQ(t.find(valueHead), std::string::npos) << t;
    // The ID on its own may be dumped, but only as a whole hex line that matches exactly.
    sawId |= t == "U:" + HexDumpLine(id);
  }
  EXPECT_TRUE(sawId) << "the card ID is dumped";
}

}  // namespace

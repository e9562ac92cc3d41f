// The PC/SC access classes against a real pcscd with vpcd readers and our virtual cards.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "cardstokens/scardapi/pcscnative.h"
#include "cardstokens/include/scardapih.h"
#include "vlplatform/alloc.h"
#include "vlplatform/registry.h"
#include "vlplatform/text.h"
#include "vltest/pcscd.h"
#include "vltest/root.h"

namespace {

using vltest::Bytes;

// Reader-level GET DATA command for the card UID; GetCardID is expected to send exactly these
// bytes, as the history check on the T=0 card confirms.
const Bytes kGetUid = {0xFF, 0xCA, 0x00, 0x00, 0x00};
// T=0 only (no TD1), and T=1 (TD1 T=0, TD2 T=1, TCK).
const Bytes kAtrT0 = {0x3B, 0x02, 0x53, 0x01};
const Bytes kAtrT1 = {0x3B, 0x80, 0x80, 0x01, 0x01};

// A 33-byte ATR: T=1 with every interface byte through TC4, 15 historical bytes and TCK.
Bytes LongAtr() {
  // Seventeen bytes of TS, T0 and interface bytes come first, so the 15 historical bytes land at
  // indices 17 to 31 and TCK at 32; the mask in LongAtrAndTheCardTypeOfTheCalaisList clears
  // exactly that 17..31 range.
  Bytes a = {0x3B, 0xFF, 0x11, 0x00, 0x00, 0xF1, 0x00, 0x00, 0x00, 0xF1, 0x00, 0x00, 0x00, 0x71, 0x00, 0x00, 0x00};
  // Historical bytes 0x41 through 0x4F, distinct so a masked-out change at any index is visible.
  for (int i = 0; i < 15; ++i) a.push_back(uint8_t(0x41 + i));
  uint8_t tck = 0;
  // TCK is the XOR of every byte from T0 through the last historical byte (TS at index 0 is
  // skipped), so the XOR over indices 1..32 of the finished ATR is zero.
  for (size_t i = 1; i < a.size(); ++i) tck ^= a[i];
  a.push_back(tck);
  return a;
}

// Converts a narrow reader name from the pcscd helper into the UTF-16 form the helper classes
// take.
std::u16string W(const std::string& s) { return vl::W(s); }

// One pcscd with two vpcd readers is shared by the whole suite, while each test gets a fresh
// CSCardAPIAdvHelper and its own set of virtual cards.
class PcscTest : public vltest::RootTest {
 protected:
  // dir_ must exist before pcscd_ because the daemon runs under its "pcscd" subdirectory; a failed
  // Start aborts the suite setup.
  static void SetUpTestSuite() {
    dir_ = new vltest::PrivateRoot();
    pcscd_ = new vltest::Pcscd(dir_->Sub("pcscd"));
    ASSERT_TRUE(pcscd_->Start());
  }
  // The daemon is deleted before the directory it lives in, and both pointers are nulled so
  // SetUp's Running check fails if anything runs after teardown.
  static void TearDownTestSuite() {
    delete pcscd_;
    delete dir_;
    pcscd_ = nullptr;
    dir_ = nullptr;
  }
  // Each test takes its own use of the API table with LoadAPI; the helper's destructor gives that
  // use back, which keeps the reference count balanced across tests.
  void SetUp() override {
    RootTest::SetUp();
    ASSERT_TRUE(pcscd_ && pcscd_->Running());
    ASSERT_TRUE(CSCardAPIHelper::LoadAPI());
    ASSERT_TRUE(helper_.Initialize());
    ASSERT_NE(helper_.Context(), 0u);
  }
  // The helper disconnects before the cards go away, then both readers must report empty so the
  // next test starts with free slots.
  void TearDown() override {
    helper_.Terminate();  // the helper's destructor drops its use of the table
    cards_.clear();
    for (int slot : {0, 1}) EXPECT_TRUE(pcscd_->WaitCard(pcscd_->Reader(slot), false));
    RootTest::TearDown();
  }

  // Replaces any card already in the slot; the returned reference is owned by cards_ and stays
  // valid until that slot is replaced or the test ends. The wait ensures pcscd sees the card
  // before the test connects.
  vltest::VirtualCard& Insert(int slot, const Bytes& atr) {
    cards_[slot] = std::make_unique<vltest::VirtualCard>(atr);
    vltest::VirtualCard& c = *cards_[slot];
    EXPECT_TRUE(c.Insert(pcscd_->Port(slot)));
    EXPECT_TRUE(pcscd_->WaitCard(pcscd_->Reader(slot), true));
    return c;
  }
  std::u16string Reader(int slot) { return W(pcscd_->Reader(slot)); }

  // Suite-wide state created in SetUpTestSuite and shared by every PcscTest test.
  static vltest::PrivateRoot* dir_;
  static vltest::Pcscd* pcscd_;
  // Per-test helper; Initialize in SetUp gives it a PC/SC context.
  CSCardAPIAdvHelper helper_;
  // Keyed by reader slot 0 or 1.
  std::map<int, std::unique_ptr<vltest::VirtualCard>> cards_;
};
vltest::PrivateRoot* PcscTest::dir_ = nullptr;
vltest::Pcscd* PcscTest::pcscd_ = nullptr;

// Checks the constants of our PC/SC header against the values compiled from the native pcsc-lite
// headers, listed by name in vlpcsc::NativeConstants.
TEST(PcscValues, OursEqualPcscLitesWhereTheyShareAName) {
  const std::map<std::string, int64_t> ours = {
#define V(n) {#n, static_cast<int64_t>(static_cast<uint32_t>(n))}
      V(SCARD_F_INTERNAL_ERROR), V(SCARD_E_CANCELLED), V(SCARD_E_INVALID_HANDLE), V(SCARD_E_INVALID_PARAMETER),
      V(SCARD_E_INVALID_TARGET), V(SCARD_E_NO_MEMORY), V(SCARD_F_WAITED_TOO_LONG), V(SCARD_E_INSUFFICIENT_BUFFER),
      V(SCARD_E_UNKNOWN_READER), V(SCARD_E_TIMEOUT), V(SCARD_E_SHARING_VIOLATION), V(SCARD_E_NO_SMARTCARD),
      V(SCARD_E_UNKNOWN_CARD), V(SCARD_E_CANT_DISPOSE), V(SCARD_E_PROTO_MISMATCH), V(SCARD_E_NOT_READY),
      V(SCARD_E_INVALID_VALUE), V(SCARD_E_SYSTEM_CANCELLED), V(SCARD_F_COMM_ERROR), V(SCARD_F_UNKNOWN_ERROR),
      V(SCARD_E_INVALID_ATR), V(SCARD_E_NOT_TRANSACTED), V(SCARD_E_READER_UNAVAILABLE), V(SCARD_E_PCI_TOO_SMALL),
      V(SCARD_E_READER_UNSUPPORTED), V(SCARD_E_DUPLICATE_READER), V(SCARD_E_CARD_UNSUPPORTED),
      V(SCARD_E_NO_SERVICE), V(SCARD_E_SERVICE_STOPPED), V(SCARD_E_UNEXPECTED), V(SCARD_E_UNSUPPORTED_FEATURE),
      V(SCARD_E_ICC_INSTALLATION), V(SCARD_E_ICC_CREATEORDER), V(SCARD_E_DIR_NOT_FOUND), V(SCARD_E_FILE_NOT_FOUND),
      V(SCARD_E_NO_DIR), V(SCARD_E_NO_FILE), V(SCARD_E_NO_ACCESS), V(SCARD_E_WRITE_TOO_MANY), V(SCARD_E_BAD_SEEK),
      V(SCARD_E_INVALID_CHV), V(SCARD_E_UNKNOWN_RES_MNG), V(SCARD_E_NO_SUCH_CERTIFICATE),
      V(SCARD_E_CERTIFICATE_UNAVAILABLE), V(SCARD_E_NO_READERS_AVAILABLE), V(SCARD_E_COMM_DATA_LOST),
      V(SCARD_E_NO_KEY_CONTAINER), V(SCARD_E_SERVER_TOO_BUSY), V(SCARD_W_UNSUPPORTED_CARD),
      V(SCARD_W_UNRESPONSIVE_CARD), V(SCARD_W_UNPOWERED_CARD), V(SCARD_W_RESET_CARD), V(SCARD_W_REMOVED_CARD),
      V(SCARD_W_SECURITY_VIOLATION), V(SCARD_W_WRONG_CHV), V(SCARD_W_CHV_BLOCKED), V(SCARD_W_EOF),
      V(SCARD_W_CANCELLED_BY_USER), V(SCARD_W_CARD_NOT_AUTHENTICATED), V(SCARD_SCOPE_USER), V(SCARD_SCOPE_SYSTEM),
      V(SCARD_SHARE_EXCLUSIVE), V(SCARD_SHARE_SHARED), V(SCARD_SHARE_DIRECT), V(SCARD_LEAVE_CARD),
      V(SCARD_RESET_CARD), V(SCARD_UNPOWER_CARD), V(SCARD_EJECT_CARD), V(SCARD_PROTOCOL_T0), V(SCARD_PROTOCOL_T1),
      V(SCARD_STATE_UNAWARE), V(SCARD_STATE_IGNORE), V(SCARD_STATE_CHANGED), V(SCARD_STATE_UNKNOWN),
      V(SCARD_STATE_UNAVAILABLE), V(SCARD_STATE_EMPTY), V(SCARD_STATE_PRESENT), V(SCARD_STATE_ATRMATCH),
      V(SCARD_STATE_EXCLUSIVE), V(SCARD_STATE_INUSE), V(SCARD_STATE_MUTE), V(SCARD_STATE_UNPOWERED),
      V(SCARD_AUTOALLOCATE), V(SCARD_ATTR_ATR_STRING), V(INFINITE), {"SCARD_S_SUCCESS", SCARD_S_SUCCESS_VALUE},
#undef V
  };
  // pcsc-lite answers an unsupported feature with the code of SCARD_E_UNEXPECTED.
  const std::map<std::string, int64_t> differ = {{"SCARD_E_UNSUPPORTED_FEATURE", 0x8010001F}};
  // n receives the number of entries in the native table.
  size_t n = 0;
  const vlpcsc::NamedValue* native = vlpcsc::NativeConstants(&n);
  // With equal counts and each native name found in ours, no name is left out on the native side.
  ASSERT_EQ(n, ours.size());
  for (size_t i = 0; i < n; ++i) {
    auto it = ours.find(native[i].name);
    ASSERT_NE(it, ours.end()) << native[i].name;
    auto d = differ.find(native[i].name);
    // For a name listed in differ, the native value must equal that entry instead of ours.
    EXPECT_EQ(d != differ.end() ? d->second : it->second, native[i].value) << native[i].name;
  }
}

// Each case scripts the GET DATA answer, reconnects with both protocols offered and checks the
// protocol the ATR selects, the HRESULT and the UID copied out.
TEST_F(PcscTest, GetCardIdOnBothProtocolsAndItsFailures) {
  vltest::VirtualCard& t0 = Insert(0, kAtrT0);
  vltest::VirtualCard& t1 = Insert(1, kAtrT1);
  // A 70-byte UID with status 90 00 checks truncation: only the first 64 bytes fit the caller's
  // buffer and are returned.
  Bytes uid70;
  for (int i = 0; i < 70; ++i) uid70.push_back(uint8_t(i + 1));
  Bytes answer70 = uid70;
  answer70.insert(answer70.end(), {0x90, 0x00});
  // An answer whose status is not 90 00, or one shorter than two status bytes, must give
  // SCARD_E_UNEXPECTED and a size of 0.
  const struct {
    int slot;
    DWORD protocol;
    Bytes answer;
    HRESULT hr;
    Bytes uid;
  } cases[] = {
      {0, SCARD_PROTOCOL_T0, {0x04, 0x03, 0x02, 0x01, 0x90, 0x00}, S_OK, {0x04, 0x03, 0x02, 0x01}},
      {1, SCARD_PROTOCOL_T1, {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x90, 0x00}, S_OK,
       {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77}},
      {1, SCARD_PROTOCOL_T1, answer70, S_OK, Bytes(uid70.begin(), uid70.begin() + 64)},
      {1, SCARD_PROTOCOL_T1, {0x6A, 0x82}, SCARD_E_UNEXPECTED, {}},
      {1, SCARD_PROTOCOL_T1, {0x90}, SCARD_E_UNEXPECTED, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.slot);
    (c.slot ? t1 : t0).SetResponse(kGetUid, c.answer);
    ASSERT_EQ(helper_.OpenCard(Reader(c.slot).c_str(), SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1), 0);
    EXPECT_EQ(helper_.ActiveProtocol(), c.protocol);
    BYTE id[64];
    // The 0xEE fill and size 99 are sentinels, so bytes or lengths GetCardID does not write stay
    // visible.
    memset(id, 0xEE, sizeof id);
    DWORD size = 99;
    EXPECT_EQ(helper_.GetCardID(id, &size), c.hr);
    ASSERT_EQ(size, c.uid.size());
    EXPECT_EQ(Bytes(id, id + size), c.uid);
    if (c.hr == S_OK) {
      // On success the helper zeroes the rest of the 64-byte buffer after the UID.
      for (size_t i = size; i < 64; ++i) EXPECT_EQ(id[i], 0) << i;
    }
    // Releasing after each case makes the next OpenCard a fresh connection, even when the same
    // reader comes twice.
    helper_.ReleaseCard(false);
  }
  // Only the first case used slot 0, so the T=0 card saw that single command.
  EXPECT_EQ(t0.History(), std::vector<Bytes>{kGetUid});
  DWORD size = 0;
  // A null output buffer is rejected before any card traffic.
  EXPECT_EQ(helper_.GetCardID(nullptr, &size), E_INVALIDARG);
}

// SelectApplet builds a SELECT-by-AID APDU from the AID, and its result depends only on the status
// word of the answer.
TEST_F(PcscTest, SelectAppletStatusesAndTheAppletTests) {
  vltest::VirtualCard& card = Insert(0, kAtrT1);
  ASSERT_EQ(helper_.OpenCard(Reader(0).c_str(), SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1), 0);
  const BYTE aid[] = {0xA0, 0x00, 0x00, 0x00, 0x01};
  // CLA 00, INS A4, P1 04, P2 00, Lc 5, then the five AID bytes.
  const Bytes select = {0x00, 0xA4, 0x04, 0x00, 0x05, 0xA0, 0x00, 0x00, 0x00, 0x01};
  const struct {
    Bytes answer;
    HRESULT hr;
  } statuses[] = {{{0x90, 0x00}, S_OK},
                  {{0x6F, 0x10, 0x61, 0x10}, S_OK},
                  {{0x62, 0x83}, S_OK},
                  {{0x6A, 0x82}, SCARD_E_FILE_NOT_FOUND},
                  {{0x90}, SCARD_E_UNEXPECTED}};
  for (const auto& s : statuses) {
    card.SetResponse(select, s.answer);
    EXPECT_EQ(helper_.SelectApplet(aid, sizeof aid, 0), s.hr) << int(s.answer[0]);
  }

  // Cleared so the history below holds only the three probes.
  card.ClearHistory();
  const Bytes piv = {0x00, 0xA4, 0x04, 0x00, 0x0B, 0xA0, 0x00, 0x00, 0x03, 0x08, 0x00, 0x00, 0x10, 0x00, 0x01, 0x00};
  const Bytes fido = {0x00, 0xA4, 0x04, 0x00, 0x08, 0xA0, 0x00, 0x00, 0x06, 0x47, 0x2F, 0x00, 0x01};
  const Bytes pkcs15 = {0x00, 0xA4, 0x04, 0x00, 0x0B, 0xA0, 0x00, 0x00, 0x00, 0x63,
                        0x50, 0x4B, 0x43, 0x53, 0x2D, 0x31};
  // 61 20 is accepted as success, which makes IsPIVcard true, while 6A 82 makes IsFIDOcard false.
  card.SetResponse(piv, {0x61, 0x20});
  card.SetResponse(fido, {0x6A, 0x82});
  card.SetResponse(pkcs15, {0x90, 0x00});
  EXPECT_TRUE(helper_.IsPIVcard());
  EXPECT_FALSE(helper_.IsFIDOcard());
  EXPECT_TRUE(helper_.IsPKIcard());
  // Each probe sends exactly one SELECT, in the order the probes are called.
  EXPECT_EQ(card.History(), (std::vector<Bytes>{piv, fido, pkcs15}));
}

// Checks that a 33-byte ATR comes back whole, then resolves the card name and CSP through card
// types introduced with a mask.
TEST_F(PcscTest, LongAtrAndTheCardTypeOfTheCalaisList) {
  const Bytes atr = LongAtr();
  ASSERT_EQ(atr.size(), 33u);
  Insert(0, atr);
  ASSERT_EQ(helper_.OpenCard(Reader(0).c_str(), SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1), 0);
  // Larger than the 33-byte ATR; length starts at 0 and receives the ATR length.
  BYTE got[36];
  DWORD length = 0;
  ASSERT_EQ(helper_.GetATR(got, &length), 0);
  EXPECT_EQ(Bytes(got, got + length), atr);

  SCARD_API_FUNCTIONS_LIST* api = CSCardAPIHelper::GetAPI();
  // A card that no pattern matches, then one registered with a mask over the historical bytes.
  WCHAR* name = nullptr;
  WCHAR* csp = nullptr;
  // No card type is introduced yet, so the lookup fails and leaves name null.
  EXPECT_EQ(helper_.GetCardAndCSPName(&name, &csp), SCARD_E_CARD_UNSUPPORTED);
  EXPECT_EQ(name, nullptr);
  // A 0xFF mask byte requires that byte to match; the zeros blank out the historical bytes at
  // 17..31.
  Bytes mask(atr.size(), 0xFF);
  for (size_t i = 17; i < 32; ++i) mask[i] = 0;
  Bytes pattern = atr;
  // Index 20 is under a zero mask byte, so the flipped byte still matches the card.
  pattern[20] ^= 0x7F;  // hidden by the mask
  // "No CSP Card" and "Long Card" share this pattern and mask, so both match; the expected result
  // shows the lookup settles on Long Card, the only one given a Crypto Provider value.
  ASSERT_EQ(api->pfnSCardIntroduceCardTypeW(helper_.Context(), u"No CSP Card", nullptr, nullptr, 0, pattern.data(),
                                            mask.data(), DWORD(pattern.size())),
            0);
  ASSERT_EQ(api->pfnSCardIntroduceCardTypeW(helper_.Context(), u"Long Card", nullptr, nullptr, 0, pattern.data(),
                                            mask.data(), DWORD(pattern.size())),
            0);
  ASSERT_EQ(vl::RegSetString(vl::HKEY_LOCAL_MACHINE, std::u16string(SCARD_CALAIS_CARDS_KEY) + u"\\Long Card",
                             u"Crypto Provider", u"Test CSP"),
            ERROR_SUCCESS);
  Bytes other = pattern;
  // Index 3 has a 0xFF mask byte, so Other Card cannot match this card.
  other[3] ^= 1;  // under the mask: no match
  ASSERT_EQ(api->pfnSCardIntroduceCardTypeW(helper_.Context(), u"Other Card", nullptr, nullptr, 0, other.data(),
                                            mask.data(), DWORD(other.size())),
            0);
  EXPECT_EQ(helper_.GetCardAndCSPName(&name, &csp), S_OK);
  ASSERT_NE(name, nullptr);
  ASSERT_NE(csp, nullptr);
  EXPECT_EQ(std::u16string(name), u"Long Card");
  EXPECT_EQ(std::u16string(csp), u"Test CSP");
  // The caller owns both returned strings and frees them with CoTaskMemFree.
  CoTaskMemFree(name);
  CoTaskMemFree(csp);

  // Names with a key separator never reach the registry.
  EXPECT_EQ(api->pfnSCardIntroduceCardTypeW(helper_.Context(), u"..\\Other", nullptr, nullptr, 0, atr.data(), nullptr,
                                            DWORD(atr.size())),
            SCARD_E_INVALID_PARAMETER);
}

// The helper holds a single connection at a time; ConnectCount staying at 1 shows each new reader
// replaces the previous connection rather than adding one.
TEST_F(PcscTest, OneConnectionPerReaderAndItsReuse) {
  vltest::VirtualCard& a = Insert(0, kAtrT1);
  vltest::VirtualCard& b = Insert(1, kAtrT1);
  a.SetResponse(kGetUid, {0xAA, 0x90, 0x00});
  b.SetResponse(kGetUid, {0xBB, 0x90, 0x00});
  const DWORD both = SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1;
  BYTE id[64];
  DWORD size = 0;

  // Another reader's request connects to that reader's card.
  ASSERT_EQ(helper_.OpenCard(Reader(0).c_str(), both), 0);
  ASSERT_EQ(helper_.GetCardID(id, &size), S_OK);
  EXPECT_EQ(id[0], 0xAA);
  // Opening reader 1 drops the connection to reader 0, and later commands reach card b.
  ASSERT_EQ(helper_.OpenCard(Reader(1).c_str(), both), 0);
  ASSERT_EQ(helper_.GetCardID(id, &size), S_OK);
  EXPECT_EQ(id[0], 0xBB);
  EXPECT_EQ(std::u16string(helper_.ReaderName()), Reader(1));
  EXPECT_EQ(helper_.ConnectCount(), 1);

  // The same reader again reuses the connection, uncounted: one release disconnects.
  const SCARDHANDLE first = helper_.CardHandle();
  // A narrower protocol mask on the same reader still reuses the existing handle.
  ASSERT_EQ(helper_.OpenCard(Reader(1).c_str(), SCARD_PROTOCOL_T1), 0);
  EXPECT_EQ(helper_.CardHandle(), first);
  EXPECT_EQ(helper_.ConnectCount(), 1);
  // The release drops the only connection, so it returns false and clears both the handle and the
  // reader name.
  EXPECT_FALSE(helper_.ReleaseCard(false));
  EXPECT_EQ(helper_.CardHandle(), 0u);
  EXPECT_EQ(helper_.ReaderName(), nullptr);

  // Another share mode, or force, makes a new connection.
  ASSERT_EQ(helper_.OpenCard(Reader(0).c_str(), both), 0);
  const SCARDHANDLE shared = helper_.CardHandle();
  // A different share mode forces a new handle on the same reader; force=true below does so even
  // with identical arguments.
  ASSERT_EQ(helper_.OpenCardEx(Reader(0).c_str(), both, SCARD_SHARE_EXCLUSIVE, false), 0);
  EXPECT_NE(helper_.CardHandle(), shared);
  const SCARDHANDLE exclusive = helper_.CardHandle();
  ASSERT_EQ(helper_.OpenCardEx(Reader(0).c_str(), both, SCARD_SHARE_EXCLUSIVE, true), 0);
  EXPECT_NE(helper_.CardHandle(), exclusive);
  EXPECT_EQ(helper_.ConnectCount(), 1);
  ASSERT_EQ(helper_.GetCardID(id, &size), S_OK);
  EXPECT_EQ(id[0], 0xAA);
}

// Restart reconnects to the same reader with the same protocol, but in shared mode even if the
// original connection was exclusive.
TEST_F(PcscTest, RestartReconnectsTheSameReaderShared) {
  vltest::VirtualCard& card = Insert(1, kAtrT0);
  card.SetResponse(kGetUid, {0x5A, 0x90, 0x00});
  ASSERT_EQ(helper_.OpenCardEx(Reader(1).c_str(), SCARD_PROTOCOL_T0, SCARD_SHARE_EXCLUSIVE, false), 0);
  helper_.Restart();
  EXPECT_NE(helper_.Context(), 0u);
  ASSERT_NE(helper_.CardHandle(), 0u);
  EXPECT_EQ(std::u16string(helper_.ReaderName()), Reader(1));
  EXPECT_EQ(helper_.ActiveProtocol(), SCARD_PROTOCOL_T0);
  // Shared now: a second helper connects beside it.
  CSCardAPIHelper::LoadAPI();
  CSCardAPIAdvHelper other;
  ASSERT_TRUE(other.Initialize());
  // This only succeeds because helper_ no longer holds the card exclusively.
  EXPECT_EQ(other.OpenCard(Reader(1).c_str(), SCARD_PROTOCOL_T0), 0);
  BYTE id[64];
  DWORD size = 0;
  ASSERT_EQ(helper_.GetCardID(id, &size), S_OK);
  EXPECT_EQ(id[0], 0x5A);
  other.Terminate();
}

// A card lost during GET DATA must make GetCardID fail with size 0, so a caller never sees the
// previous 4-byte UID, and a forced OpenCardEx must recover after reinsertion.
TEST_F(PcscTest, CardGoneMidCommandLeavesNoStaleUidAndReconnects) {
  vltest::VirtualCard& card = Insert(0, kAtrT1);
  card.SetResponse(kGetUid, {0x01, 0x02, 0x03, 0x04, 0x90, 0x00});
  ASSERT_EQ(helper_.OpenCard(Reader(0).c_str(), SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1), 0);
  BYTE id[64];
  DWORD size = 0;
  ASSERT_EQ(helper_.GetCardID(id, &size), S_OK);
  ASSERT_EQ(size, 4u);

  // DropAtApdu(1) makes the card leave the reader during a command, so the next GetCardID must
  // fail.
  card.DropAtApdu(1);
  size = 99;
  EXPECT_TRUE(FAILED(helper_.GetCardID(id, &size)));
  EXPECT_EQ(size, 0u);
  // Once pcscd reports the reader empty, the stale handle still gives failure and size 0.
  ASSERT_TRUE(pcscd_->WaitCard(pcscd_->Reader(0), false));
  size = 99;
  EXPECT_TRUE(FAILED(helper_.GetCardID(id, &size)));
  EXPECT_EQ(size, 0u);

  ASSERT_TRUE(card.Insert(pcscd_->Port(0)));
  ASSERT_TRUE(pcscd_->WaitCard(pcscd_->Reader(0), true));
  // force=true makes a new connection in place of the handle lost with the card.
  ASSERT_EQ(helper_.OpenCardEx(Reader(0).c_str(), SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1, SCARD_SHARE_SHARED, true), 0);
  ASSERT_EQ(helper_.GetCardID(id, &size), S_OK);
  EXPECT_EQ(Bytes(id, id + size), (Bytes{0x01, 0x02, 0x03, 0x04}));

  // Removed while the command is on the card.
  card.HoldAtApdu(1);
  HRESULT held = S_OK;
  size = 99;
  // held, id and size are captured by reference and are read only after join.
  std::thread command([&] { held = helper_.GetCardID(id, &size); });
  ASSERT_TRUE(card.WaitHeld());
  card.Remove();
  command.join();
  EXPECT_TRUE(FAILED(held));
  EXPECT_EQ(size, 0u);
  ASSERT_TRUE(pcscd_->WaitCard(pcscd_->Reader(0), false));
  ASSERT_TRUE(card.Insert(pcscd_->Port(0)));
  ASSERT_TRUE(pcscd_->WaitCard(pcscd_->Reader(0), true));
  ASSERT_EQ(helper_.OpenCardEx(Reader(0).c_str(), SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1, SCARD_SHARE_SHARED, true), 0);
  ASSERT_EQ(helper_.GetCardID(id, &size), S_OK);
  EXPECT_EQ(size, 4u);
}

// Checks that the shims return results in Windows conventions: reader multi-strings,
// SCARD_AUTOALLOCATE, insufficient-buffer lengths, reader states and card state numbers.
TEST_F(PcscTest, ShimsSpeakWindowsShapes) {
  Insert(0, kAtrT1);
  SCARD_API_FUNCTIONS_LIST* api = CSCardAPIHelper::GetAPI();
  ASSERT_NE(api, nullptr);
  const SCARDCONTEXT c = helper_.Context();

  // Reader list: length query, short buffer, own buffer, autoallocated block.
  const std::u16string expected = Reader(0) + u'\0' + Reader(1) + u'\0' + u'\0';
  DWORD n = 0;
  ASSERT_EQ(api->pfnSCardListReadersW(c, nullptr, nullptr, &n), 0);
  EXPECT_EQ(n, expected.size());
  std::vector<WCHAR> buf(n);
  // A too-small buffer gives SCARD_E_INSUFFICIENT_BUFFER and reports the required length in small.
  DWORD small = 3;
  EXPECT_EQ(api->pfnSCardListReadersW(c, nullptr, buf.data(), &small), SCARD_E_INSUFFICIENT_BUFFER);
  EXPECT_EQ(small, n);
  ASSERT_EQ(api->pfnSCardListReadersW(c, nullptr, buf.data(), &n), 0);
  EXPECT_EQ(std::u16string(buf.data(), n), expected);
  WCHAR* block = nullptr;
  // With SCARD_AUTOALLOCATE the buffer argument is the address of a pointer that receives a block,
  // which must be released with SCardFreeMemory.
  n = SCARD_AUTOALLOCATE;
  ASSERT_EQ(api->pfnSCardListReadersW(c, nullptr, reinterpret_cast<WCHAR*>(&block), &n), 0);
  EXPECT_EQ(std::u16string(block, n), expected);
  EXPECT_EQ(api->pfnSCardFreeMemory(c, block), 0);

  // Reader states: the card's ATR and the present bit; the empty reader.
  SCARD_READERSTATEW st[2] = {};
  const std::u16string r0 = Reader(0), r1 = Reader(1);
  st[0].szReader = r0.c_str();
  st[1].szReader = r1.c_str();
  ASSERT_EQ(api->pfnSCardGetStatusChangeW(c, 0, st, 2), 0);
  EXPECT_TRUE(st[0].dwEventState & SCARD_STATE_PRESENT);
  EXPECT_EQ(Bytes(st[0].rgbAtr, st[0].rgbAtr + st[0].cbAtr), kAtrT1);
  EXPECT_TRUE(st[1].dwEventState & SCARD_STATE_EMPTY);
  // Nothing changes: the wait times out.
  st[0].dwCurrentState = st[0].dwEventState & ~SCARD_STATE_CHANGED;
  st[1].dwCurrentState = st[1].dwEventState & ~SCARD_STATE_CHANGED;
  EXPECT_EQ(api->pfnSCardGetStatusChangeW(c, 10, st, 2), SCARD_E_TIMEOUT);

  // Status and state of a connection in Windows numbers.
  ASSERT_EQ(helper_.OpenCard(r0.c_str(), SCARD_PROTOCOL_T1), 0);
  DWORD state = 0, protocol = 0;
  BYTE atr[36];
  DWORD atrLength = sizeof atr;
  // SCardState reports a connected card with a negotiated protocol as SCARD_SPECIFIC.
  ASSERT_EQ(api->pfnSCardState(helper_.CardHandle(), &state, &protocol, atr, &atrLength), 0);
  EXPECT_EQ(state, SCARD_SPECIFIC);
  EXPECT_EQ(protocol, SCARD_PROTOCOL_T1);
  EXPECT_EQ(Bytes(atr, atr + atrLength), kAtrT1);
  WCHAR names[64];
  DWORD namesLength = 64;
  // A 2-byte ATR buffer is too small for the 5-byte ATR; the call fails but reports the needed
  // length, and it still fills the reader names as a double-NUL multi-string.
  atrLength = 2;
  EXPECT_EQ(api->pfnSCardStatusW(helper_.CardHandle(), names, &namesLength, &state, &protocol, atr, &atrLength),
            SCARD_E_INSUFFICIENT_BUFFER);
  EXPECT_EQ(atrLength, kAtrT1.size());
  EXPECT_EQ(std::u16string(names, namesLength), r0 + u'\0' + u'\0');

  // Unknown card types and providers.
  WCHAR provider[8];
  DWORD providerLength = 8;
  // A card name never introduced gives SCARD_E_UNKNOWN_CARD.
  EXPECT_EQ(api->pfnSCardGetCardTypeProviderNameW(c, u"Nobody", SCARD_PROVIDER_CSP, provider, &providerLength),
            SCARD_E_UNKNOWN_CARD);
}

// A failed LoadAPI still takes a use, so it needs a matching UnloadAPI; GetAPI stays null and
// helper calls fail with error codes.
TEST(PcscBinding, MissingLibraryFailsSoftlyAndTheCountStillRises) {
  vltest::PrivateRoot root;
  // Points loading at a library that does not exist; reset to nullptr at the end so later tests
  // load the real one.
  CSCardAPIHelper::SetLibraryNameForTests("libpcsclite-gone.so.1");
  const LONG before = CSCardAPIHelper::RefCount();
  EXPECT_FALSE(CSCardAPIHelper::LoadAPI());
  EXPECT_EQ(CSCardAPIHelper::RefCount(), before + 1);
  EXPECT_EQ(CSCardAPIHelper::GetAPI(), nullptr);
  {
    CSCardAPIAdvHelper h;  // its destructor drops one more use
    EXPECT_FALSE(h.Initialize());
    // With no API table, OpenCardEx fails with E_POINTER and GetATR with SCARD_E_INVALID_HANDLE.
    EXPECT_EQ(h.OpenCardEx(u"Virtual PCD 00 00", SCARD_PROTOCOL_T1, SCARD_SHARE_SHARED, false), E_POINTER);
    BYTE atr[36];
    EXPECT_EQ(h.GetATR(atr), SCARD_E_INVALID_HANDLE);
    // Adds the use that h's destructor gives back at the closing brace.
    CSCardAPIHelper::LoadAPI();
  }
  // Balances the failed LoadAPI above, bringing the count back to before.
  CSCardAPIHelper::UnloadAPI();
  EXPECT_EQ(CSCardAPIHelper::RefCount(), before);
  CSCardAPIHelper::SetLibraryNameForTests(nullptr);
}

// Eight threads each run 200 load, get, unload rounds; every load must succeed and see a table,
// and once all are joined the count is 0 and the table is unbound.
TEST(PcscBinding, ThreadsLoadingAndUnloadingEndUnbound) {
  std::atomic<bool> bad{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        if (!CSCardAPIHelper::LoadAPI()) bad = true;
        if (!CSCardAPIHelper::GetAPI()) bad = true;
        CSCardAPIHelper::UnloadAPI();
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_FALSE(bad);
  // This assumes earlier tests left no uses behind, which the fixture's balanced LoadAPI and
  // helper destructor provide.
  EXPECT_EQ(CSCardAPIHelper::RefCount(), 0);
  EXPECT_EQ(CSCardAPIHelper::GetAPI(), nullptr);
}

}  // namespace

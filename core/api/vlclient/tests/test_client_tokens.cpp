// Authentication tokens and continuous authentication from client processes against the
// host in this process: the fake outside services' scripted token types, contexts and
// conversations, the real fingerprint token hosted by their token manager, the real
// credential storage and policy provider.
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "authtest.h"
#include "peer_tokens.h"
#include "vlclient/tokens.h"
#include "vlfingerops/helpers/authtokenskey.h"
#include "vlinterfaces/outside.h"
#include "vlinterfaces/serverinfo.h"
#include "vlplatform/registry.h"

namespace {

using cltest::ClientPeer;

constexpr uid_t kDaemon = 1;  // an administrator through VL_ADMIN_GROUP
// Three scripted token types. kProx is registered first and then set again later, to check that a
// repeated registration keeps its place.
constexpr GUID kCard = vl::GuidLiteral("CB566B91-9D0E-44A1-9323-ECBE3FF55C9D");
constexpr GUID kProx = vl::GuidLiteral("88C9B624-BA20-44CD-9E00-53660D6865AB");
constexpr GUID kBehave = vl::GuidLiteral("CED194C4-B1D4-4C51-8998-2368122E0A26");
// These text forms are used both in the commands sent to the peers and in the expected answers.
const std::string kCardText = vl::GuidToString(kCard);
const std::string kCertText = vl::GuidToString(guidCertificateToken);
const std::string kFidoText = vl::GuidToString(guidFIDO2Token);
const std::string kFpText = vl::GuidToString(guidFingerprintToken);

// Builds the expected info record. The fixed fields come from tail; the name field is zeroed and
// then given at most 127 UTF-16 units, so a 200-character name keeps 127 and its last unit stays
// NUL. The result is the record's bytes in hex.
template <class Record>
std::string RecordHex(const std::u16string& name, const Record& tail) {
  Record r{};
  std::memcpy(&r, &tail, sizeof r);
  std::memset(r.tokenName, 0, sizeof r.tokenName);
  std::memcpy(r.tokenName, name.data(), std::min<size_t>(name.size(), 127) * sizeof(WCHAR));
  return peertokens::HexOf(&r, sizeof r);
}

// Returns the last space-separated word, e.g. "42" from "ctx 0x00000000 42". An answer with no
// space comes back whole, because rfind's npos + 1 wraps to 0.
std::string HandleOf(const std::string& answer) { return answer.substr(answer.rfind(' ') + 1); }

// The auth fixture plus the real server-info provider, with the callback transport's folder opened
// after the base setup.
class ClientTokensTest : public cltest::AuthTest {
 protected:
  void AddComponents() override {
    cltest::AuthTest::AddComponents();
    AddSystem(u"CServerInfo", CLSID_ServerInfo, vl::paths::ModuleDir() + "/libvlserverinfo.so");
  }
  void SetUp() override {
    cltest::AuthTest::SetUp();
    if (HasFatalFailure()) return;
    OpenMailslotFolder();
  }
  // A scripted token type: its name and answers.
  static OutsideTokenType Type(const std::u16string& name) {
    OutsideTokenType t;
    t.name = name;
    return t;
  }
  // Starts a peer under uid and initialises it. It keeps going on failure, so the test's later
  // expectations report the problem.
  std::unique_ptr<ClientPeer> Client(uid_t uid = static_cast<uid_t>(-1)) {
    auto c = std::make_unique<ClientPeer>(uid);
    EXPECT_TRUE(c->Ready());
    EXPECT_EQ(c->Do("init"), "VLFPInit 0x00000000");
    return c;
  }
  // A user of the database, by SID.
  void AddUser(const std::u16string& sid, DWORD fingers = 0) {
    vl::ComPtr<IVLUsers> users;
    ASSERT_EQ(host_->QueryInterface(IID_PPV_ARGS(&users)), S_OK);
    vl::ComPtr<IUnknown> user;
    ASSERT_EQ(users->GetUser(sid.c_str(), VL_USER_NAME_SID, user.ReleaseAndGetAddressOf()), S_OK);
    vl::ComPtr<IVLUserData> data;
    ASSERT_EQ(user.As(&data), S_OK);
    BYTE one = 1;
    CRYPTOAPI_BLOB b{1, &one};
    ASSERT_EQ(data->SetDataContent(u"Marker", &b), S_OK);
    vl::ComPtr<IVLUserFingerprints> prints;
    ASSERT_EQ(user.As(&prints), S_OK);
    for (LONG f = 0; f < 10; ++f)
      if (fingers & (1u << f)) {
        ASSERT_EQ(prints->SetFingerprint(f, &b), S_OK);
      }
  }
  // The fake's calls of method with their callers' uids: "<args> caller=<uid>".
  std::vector<std::string> CallsWithCaller(const std::string& method) {
    std::vector<std::string> out;
    for (const OutsideCall& c : History())
      if (c.method == method) out.push_back(c.args + " caller=" + std::to_string(c.caller));
    return out;
  }
};

// An empty list answers count 0 and a null array, and "noarray" asks for the count alone. A
// failing step, or a failing start, leaves count 0 rather than the items read so far.
TEST_F(ClientTokensTest, EnumerationKeepsTheOrderAndCountsWithoutAnArray) {
  auto c = Client();
  EXPECT_EQ(c->Do("tokenenum"), "tokenenum 0x00000000 0 null");
  ASSERT_EQ(fake_->SetTokenType(kProx, Type(u"Proximity")), S_OK);
  ASSERT_EQ(fake_->SetTokenType(kCard, Type(u"Card")), S_OK);
  ASSERT_EQ(fake_->SetTokenType(kBehave, Type(u"Behaviour")), S_OK);
  ASSERT_EQ(fake_->SetTokenType(kProx, Type(u"Proximity again")), S_OK);  // keeps its place
  EXPECT_EQ(c->Do("tokenenum"), "tokenenum 0x00000000 3 " + vl::GuidToString(kProx) + "," + kCardText + "," +
                                    vl::GuidToString(kBehave));
  EXPECT_EQ(c->Do("tokenenum noarray"), "tokenenum 0x00000000 3 noarray");
  // A failing step of the enumeration fails the list: nothing partial.
  fake_->Script("TokenEnumNext", E_FAIL, "", 1);
  EXPECT_EQ(c->Do("tokenenum"), "tokenenum 0x80004005 0 null");
  fake_->Script("TokenEnumTokens", E_ACCESSDENIED, "", 0);
  EXPECT_EQ(c->Do("tokenenum noarray"), "tokenenum 0x80070005 0 noarray");
  c->Say("quit");
  EXPECT_EQ(c->Wait(30000), 0);
}

// Level 0 carries nameValue as tokenValue, and level 1 carries the flag and capability. The name
// includes a non-ASCII letter to check that it travels as UTF-16.
TEST_F(ClientTokensTest, InfoRecordsByteForByte) {
  OutsideTokenType card = Type(u"Card token \u00e9");
  card.nameValue = 0x1234;
  card.flag = 0x0000000100000004ull;
  card.capability = 6;
  card.preBootName = u"Card";
  ASSERT_EQ(fake_->SetTokenType(kCard, card), S_OK);
  const std::u16string longName(200, u'n');
  ASSERT_EQ(fake_->SetTokenType(kProx, Type(longName)), S_OK);
  auto c = Client();

  VL_AUTHENTICATION_TOKEN_INFO_0 zero{};
  zero.tokenValue = 0x1234;
  VL_AUTHENTICATION_TOKEN_INFO_1 one{};
  one.tokenFlag = 0x0000000100000004ull;
  one.tokenCapability = 6;
  EXPECT_EQ(c->Do("tokeninfo " + kCardText + " 0"), "tokeninfo 0x00000000 " + RecordHex(card.name, zero));
  EXPECT_EQ(c->Do("tokeninfo " + kCardText + " 1"), "tokeninfo 0x00000000 " + RecordHex(card.name, one));
  // 127 characters and the NUL.
  const std::string cut = c->Do("tokeninfo " + vl::GuidToString(kProx) + " 1");
  EXPECT_EQ(cut, "tokeninfo 0x00000000 " + RecordHex(longName.substr(0, 127), VL_AUTHENTICATION_TOKEN_INFO_1{}));
  // The prefix "tokeninfo 0x00000000 " is 21 characters and each UTF-16 unit is 4 hex digits, so
  // offset 21 + 127 * 4 is the 128th name unit, which must be the NUL.
  EXPECT_EQ(cut.substr(21 + 127 * 4, 4), "0000");
  // Level 2 is refused as an invalid argument. The fingerprint token is not registered in this
  // fixture, so it is not found.
  EXPECT_EQ(c->Do("tokeninfo " + kCardText + " 2"), "tokeninfo 0x80070057 null");
  EXPECT_EQ(c->Do("tokeninfo " + kFpText + " 0"), "tokeninfo 0x80070002 null");
}

// Procedures 42, 44, 45, 46 and 48: the answer is handed over with both pointers only;
// a failure leaves both zero. The peer leaks nothing (its exit code under the sanitizer).
TEST_F(ClientTokensTest, OutputRuleOverEveryCallWithAnOutput) {
  OutsideTokenType card = Type(u"Card");
  card.settings[5] = "answer-getsetting";
  card.enrollOutput = "answer-enroll";
  card.exportData = "answer-export";
  card.passthrough[7] = {S_OK, "answer-passthrough"};
  ASSERT_EQ(fake_->SetTokenType(kCard, card), S_OK);
  fake_->Script("AuthenticateToken", S_OK, "answer-authenticate", 0);
  auto c = Client();
  const std::string ctx = c->Do("ctx alice 3");
  ASSERT_EQ(ctx.rfind("ctx 0x00000000 ", 0), 0u) << ctx;
  const std::string h = HandleOf(ctx);
  // Each entry holds the peer's command name, its argument (a number, or a context handle), and
  // the fake method scripted below to make that call fail.
  struct Call {
    std::string name, arg, failingMethod;
  } calls[] = {
      {"getsetting", "5", "TokenGetSetting"}, {"enroll", h, "TokenEnroll"},
      {"authenticate", h, "AuthenticateToken"}, {"export", "3", "TokenExport"},
      {"passthrough", "7", "Passthrough"},
  };
  for (const Call& k : calls) {
    const std::string head = "tokenout " + k.name + " " + kCardText + " " + k.arg + " ";
    const std::string answer = "answer-" + k.name;
    // "both" asks for the size and the data, e.g. 17 and "answer-getsetting". With only one
    // pointer, or none, the answer carries no bytes: "0 -", "- null" or "- -".
    EXPECT_EQ(c->Do(head + "both in"), "tokenout 0x00000000 " + std::to_string(answer.size()) + " " + answer);
    EXPECT_EQ(c->Do(head + "size in"), "tokenout 0x00000000 0 -") << k.name;
    EXPECT_EQ(c->Do(head + "data in"), "tokenout 0x00000000 - null") << k.name;
    EXPECT_EQ(c->Do(head + "none in"), "tokenout 0x00000000 - -") << k.name;
    // The scripted failure still carries the answer text, yet the peer must report size 0 and a
    // null pointer.
    fake_->Script(k.failingMethod.c_str(), E_ACCESSDENIED, answer, 0);
    EXPECT_EQ(c->Do(head + "both in"), "tokenout 0x80070005 0 null") << k.name;
  }
  c->Say("quit");
  EXPECT_EQ(c->Wait(30000), 0);
}

// The certificate and FIDO2 calls are answered in the client library without reaching the fake:
// none of AuthenticateToken, TokenEnroll or FindContext appears in the history.
TEST_F(ClientTokensTest, LocalBranchesAndTheEmptyPassthroughInput) {
  ASSERT_EQ(fake_->SetTokenType(kCard, Type(u"Card")), S_OK);
  auto c = Client();
  const std::string h = HandleOf(c->Do("ctx alice 3"));
  // The certificate token runs in the client process: procedure 45 is never reached.
  EXPECT_EQ(c->Do("tokenout authenticate " + kCertText + " " + h + " both pin"), "tokenout 0x80004001 0 null");
  // FIDO2: the platform offers no authenticator here.
  EXPECT_EQ(c->Do("tokenout authenticate " + kFidoText + " " + h + " both x"), "tokenout 0x80070032 0 null");
  EXPECT_EQ(c->Do("tokenout enroll " + kFidoText + " " + h + " both x"), "tokenout 0x80070032 0 null");
  EXPECT_EQ(c->Do("fido2"), "fido2 0");
  EXPECT_TRUE(Calls("AuthenticateToken").empty());
  EXPECT_TRUE(Calls("TokenEnroll").empty());
  EXPECT_TRUE(Calls("FindContext").empty());
  // A null input with a size of 5 goes as an empty input.
  EXPECT_EQ(c->Do("tokenout passthrough " + kCardText + " 9 both nullinput5"), "tokenout 0x80004001 0 null");
  EXPECT_EQ(Calls("Passthrough"), (std::vector<std::string>{"Passthrough " + kCardText + " 9 -"}));
}

// The fake's enrolled results come back unchanged: S_OK, S_FALSE and E_ACCESSDENIED. Setting 12
// reads back its 5 bytes, and the unset setting 13 is not found.
TEST_F(ClientTokensTest, SettingsImportAndEnrolledAnswersPassThrough) {
  OutsideTokenType card = Type(u"Card");
  card.enrolled[u"alice"] = S_OK;
  card.enrolled[u"bob"] = S_FALSE;
  card.enrolled[u"carol"] = E_ACCESSDENIED;
  ASSERT_EQ(fake_->SetTokenType(kCard, card), S_OK);
  auto c = Client();
  EXPECT_EQ(c->Do("tokenenrolled " + kCardText + " alice 4"), "tokenenrolled 0x00000000");
  EXPECT_EQ(c->Do("tokenenrolled " + kCardText + " bob 4"), "tokenenrolled 0x00000001");
  EXPECT_EQ(c->Do("tokenenrolled " + kCardText + " carol 4"), "tokenenrolled 0x80070005");
  EXPECT_EQ(c->Do("tokenset " + kCardText + " 12 value"), "tokenset 0x00000000");
  EXPECT_EQ(c->Do("tokenout getsetting " + kCardText + " 12 both"), "tokenout 0x00000000 5 value");
  EXPECT_EQ(c->Do("tokenout getsetting " + kCardText + " 13 both"), "tokenout 0x80070002 0 null");
  EXPECT_EQ(c->Do("tokenimport " + kCardText + " 4 imported"), "tokenimport 0x00000000");
  // The fake logs data bytes in hex, so these are the bytes of the text given in the command.
  EXPECT_EQ(Calls("TokenImport"), (std::vector<std::string>{"TokenImport " + kCardText + " 4 696D706F72746564"}));
  EXPECT_EQ(Calls("TokenSetSetting"), (std::vector<std::string>{"TokenSetSetting " + kCardText + " 12 76616C7565"}));
}

// Three users and a plain card type are in place. Deletes gives the TokenDelete arguments expected
// for those users, in kUsers order, under one caller uid.
class ClientTokenClearTest : public ClientTokensTest {
 protected:
  void AddComponents() override {
    ClientTokensTest::AddComponents();
    // An ordinary account made an administrator: the host's admin group is daemon's. Set
    // before the host's threads start; the private root resets the variable when it goes.
    setenv("VL_ADMIN_GROUP", "daemon", 1);
  }
  void SetUp() override {
    ClientTokensTest::SetUp();
    if (HasFatalFailure()) return;
    for (const auto& sid : kUsers) AddUser(sid);
    OutsideTokenType card = Type(u"Card");
    ASSERT_EQ(fake_->SetTokenType(kCard, card), S_OK);
  }
  std::vector<std::string> Deletes(uid_t caller) {
    std::vector<std::string> out;
    for (const auto& sid : kUsers)
      out.push_back(kCardText + " 0 " + vl::U8(sid) + " 8 caller=" + std::to_string(caller));
    return out;
  }
  // The order matters, because TokenDelete calls are compared against Deletes in sequence.
  const std::vector<std::u16string> kUsers = {u"S-1-5-21-7-8-9-1001", u"S-1-5-21-7-8-9-1002", u"S-1-5-21-7-8-9-1003"};
};

// When the second user's delete fails, the third is still tried and the call answers with the
// failure. With no user enumeration, or with a failing enumeration step, the call fails instead of
// reporting success for fewer users; in the step case only one delete was made.
TEST_F(ClientTokenClearTest, ClearsEveryUserForTheSystemAccount) {
  auto c = Client();
  EXPECT_EQ(c->Do("tokenclear " + kCardText), "tokenclear 0x00000000");
  EXPECT_EQ(CallsWithCaller("TokenDelete"), Deletes(geteuid()));
  fake_->Reset();
  // The second user's delete fails, the third succeeds: all are tried, the failure stays.
  OutsideTokenType card = Type(u"Card");
  card.deleteResults[kUsers[1]] = E_FAIL;
  ASSERT_EQ(fake_->SetTokenType(kCard, card), S_OK);
  EXPECT_EQ(c->Do("tokenclear " + kCardText), "tokenclear 0x80004005");
  EXPECT_EQ(CallsWithCaller("TokenDelete"), Deletes(geteuid()));
  // No user enumeration; a failing step of it: nobody is skipped silently.
  fake_->Reset();
  ASSERT_EQ(fake_->SetTokenType(kCard, Type(u"Card")), S_OK);
  fake_->Script("EnumUserSids", S_FALSE, "", 0);
  EXPECT_EQ(c->Do("tokenclear " + kCardText), "tokenclear 0x80070002");
  fake_->Reset();
  ASSERT_EQ(fake_->SetTokenType(kCard, Type(u"Card")), S_OK);
  fake_->Script("UserEnumNext", E_UNEXPECTED, "", 1);
  EXPECT_EQ(c->Do("tokenclear " + kCardText), "tokenclear 0x8000FFFF");
  EXPECT_EQ(CallsWithCaller("TokenDelete").size(), 1u);
  // One user's delete by handle: the context's user.
  fake_->Reset();
  ASSERT_EQ(fake_->SetTokenType(kCard, Type(u"Card")), S_OK);
  // A delete by context handle reaches the fake once, with the handle and the context's user as it
  // was opened, alice 3.
  const std::string h = HandleOf(c->Do("ctx alice 3"));
  EXPECT_EQ(c->Do("tokendelete " + kCardText + " " + h), "tokendelete 0x00000000");
  EXPECT_EQ(CallsWithCaller("TokenDelete"),
            (std::vector<std::string>{kCardText + " " + h + " alice 3 caller=" + std::to_string(geteuid())}));
}

// A user's clear is refused before the host enumerates users or deletes anything. The
// administrator's clear deletes for every user under its own uid.
TEST_F(ClientTokenClearTest, ClearIsRefusedToAUserAndAllowedToAnAdministrator) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run clients as uids 65534 and 1";
  auto user = Client(vltest::kNobody);
  EXPECT_EQ(user->Do("tokenclear " + kCardText), "tokenclear 0x80070005");
  EXPECT_TRUE(Calls("TokenDelete").empty());
  EXPECT_TRUE(Calls("EnumUserSids").empty());
  auto admin = Client(kDaemon);
  EXPECT_EQ(admin->Do("tokenclear " + kCardText), "tokenclear 0x00000000");
  EXPECT_EQ(CallsWithCaller("TokenDelete"), Deletes(kDaemon));
}

// The real fingerprint token, registered as its module registers it and created by the
// token manager from that registration.
class FingerprintTokenTest : public ClientTokensTest {
 protected:
  // Writes the registry entry the token manager reads: a key named by the token's GUID with its
  // TokenName, and a subkey named by the class id whose default value is the module path. It also
  // sets the policy values NetworkSupport 0 and MinNumberOfFingerprints 2.
  void AddComponents() override {
    ClientTokensTest::AddComponents();
    const std::u16string type = u"\\" + vl::W(kFpText);
    vl::RegKey key, cls;
    ASSERT_EQ(vl::RegKey::Create(vl::HKEY_LOCAL_MACHINE, kAuthTokensKey + type, vl::KEY_ALL_ACCESS, key), ERROR_SUCCESS);
    ASSERT_EQ(key.SetString(u"TokenName", kFpTokenName), ERROR_SUCCESS);
    ASSERT_EQ(key.CreateSubKey(vl::W(vl::GuidToString(CLSID_VLFpToken)), vl::KEY_ALL_ACCESS, cls), ERROR_SUCCESS);
    ASSERT_EQ(cls.SetString(u"", vl::W(vl::paths::ModuleDir() + "/libvlfingerops.so")), ERROR_SUCCESS);
    for (auto [name, value] : {std::pair{u"NetworkSupport", 0}, std::pair{u"MinNumberOfFingerprints", 2}})
      ASSERT_EQ(vl::RegSetDword(vl::HKEY_LOCAL_MACHINE, u"SOFTWARE\\Veltrane\\Policies", name, value), ERROR_SUCCESS);
  }
};

// 0x201 sets fingers 0 and 9, which meets the minimum of 2, so enrolled answers S_OK; 0x401 sets
// only finger 0, so the answer is S_FALSE. With no scripted types, the list holds the fingerprint
// token alone.
TEST_F(FingerprintTokenTest, TheRealTokenAnswers) {
  const std::u16string enough = u"S-1-5-21-7-8-9-2001", fewer = u"S-1-5-21-7-8-9-2002";
  AddUser(enough, 0x201);
  AddUser(fewer, 0x400 | 0x1);  // bit 10 names no finger
  auto c = Client();
  EXPECT_EQ(c->Do("tokenenum"), "tokenenum 0x00000000 1 " + kFpText);
  EXPECT_EQ(c->Do("tokenenrolled " + kFpText + " " + vl::U8(enough) + " 8"), "tokenenrolled 0x00000000");
  EXPECT_EQ(c->Do("tokenenrolled " + kFpText + " " + vl::U8(fewer) + " 8"), "tokenenrolled 0x00000001");
  VL_AUTHENTICATION_TOKEN_INFO_1 one{};
  one.tokenFlag = kFpTokenFlag;
  one.tokenCapability = kFpTokenCapability;
  EXPECT_EQ(c->Do("tokeninfo " + kFpText + " 1"), "tokeninfo 0x00000000 " + RecordHex(kFpTokenName, one));
  // Commands the token does not know are its own answer.
  EXPECT_EQ(c->Do("tokenout passthrough " + kFpText + " 20 both"), "tokenout 0x80004001 0 null");
}

// Continuous authentication through the client stubs, from a client process.
class ConversationPeer : public vltest::PeerProcess {
 public:
  // The peer is Ready only after a "ready " line within 20 s and a successful init. Do answers
  // "<gone>" once the process can no longer be written to. Args passes nothing for uid -1, and
  // otherwise "--as uid:uid".
  explicit ConversationPeer(uid_t uid = static_cast<uid_t>(-1)) : PeerProcess(VL_CAUTH_PEER, Args(uid)) {
    ready_ = Expect("ready ", 20000) != "<none>" && Do("init") == "init 0x00000000";
  }
  bool Ready() const { return ready_; }
  std::string Do(const std::string& cmd) { return Say(cmd) ? Line(30000) : "<gone>"; }

 private:
  static std::vector<std::string> Args(uid_t uid) {
    if (uid == static_cast<uid_t>(-1)) return {};
    return {"--as", std::to_string(uid) + ":" + std::to_string(uid)};
  }
  bool ready_ = false;
};

TEST_F(ClientTokensTest, AConversationOfThreeStepsAndItsEnd) {
  ConversationPeer p;
  ASSERT_TRUE(p.Ready());
  const std::string h = HandleOf(p.Do("ctx alice 3"));
  // The script gives one result=reply pair per step: two go-on results, one with "one" and one
  // empty, then a final success with "done". Each step's answer shows the result, the reply's size
  // and its bytes.
  fake_->Script("ContinuousBegin", S_OK, "00000001=one;00000001=;00000000=done", 0);
  EXPECT_EQ(p.Do("begin " + h + " " + kCertText + " first"), "begin 0x00000000");
  EXPECT_EQ(p.Do("step " + h + " a"), "step 0x00000001 3 one");
  // Go on, with nothing to answer: no reply bytes.
  EXPECT_EQ(p.Do("step " + h + " b"), "step 0x00000001 0 null");
  EXPECT_EQ(p.Do("step " + h + " c"), "step 0x00000000 4 done");
  EXPECT_EQ(p.Do("end " + h), "end 0x00000000");
  // Inputs reach the fake as the hex of their bytes: "first" at begin, and "a", "b" and "c" at the
  // steps.
  EXPECT_EQ(Calls("ContinuousBegin"), (std::vector<std::string>{"ContinuousBegin " + h + " " + kCertText + " 6669727374"}));
  EXPECT_EQ(Calls("ContinuousStep"), (std::vector<std::string>{"ContinuousStep " + h + " 61", "ContinuousStep " + h + " 62",
                                                               "ContinuousStep " + h + " 63"}));
  // A failing step ends nothing on the host's side but is the client's answer.
  fake_->Script("ContinuousBegin", S_OK, "80090016=", 0);
  EXPECT_EQ(p.Do("begin " + h + " " + kFidoText + " -"), "begin 0x00000000");
  EXPECT_EQ(p.Do("step " + h + " x"), "step 0x80090016 0 null");
  // Destroying the context ends the conversation: the operation list's error.
  EXPECT_EQ(p.Do("ctxdestroy " + h), "ctxdestroy 0x00000000");
  // After the context is destroyed, step, end and a new begin on its handle all answer 0x80070002.
  EXPECT_EQ(p.Do("step " + h + " y"), "step 0x80070002 0 null");
  EXPECT_EQ(p.Do("end " + h), "end 0x80070002");
  EXPECT_EQ(p.Do("begin " + h + " " + kCertText + " again"), "begin 0x80070002");
  // An operation without the conversation interface.
  const std::string other = HandleOf(p.Do("ctx bob 3"));
  // With the fake refusing the conversation interface, begin and step on the new context both fail
  // with 0x80004003.
  fake_->Answer(vloutside::IID_IVLContinuousAuth, false);
  EXPECT_EQ(p.Do("begin " + other + " " + kCertText + " first"), "begin 0x80004003");
  EXPECT_EQ(p.Do("step " + other + " a"), "step 0x80004003 0 null");
}

// Another account's begin or step on the opener's context answers 0x80070002, while the opener's
// own calls on the same handle go through.
TEST_F(ClientTokensTest, AnotherAccountsContextHasNoConversation) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run clients as uids 65534 and 1";
  ConversationPeer opener(vltest::kNobody), other(kDaemon);
  ASSERT_TRUE(opener.Ready() && other.Ready());
  const std::string h = HandleOf(opener.Do("ctx nobody 3"));
  fake_->Script("ContinuousBegin", S_OK, "00000000=ok", 0);
  EXPECT_EQ(other.Do("begin " + h + " " + kCertText + " first"), "begin 0x80070002");
  EXPECT_EQ(opener.Do("begin " + h + " " + kCertText + " first"), "begin 0x00000000");
  EXPECT_EQ(other.Do("step " + h + " a"), "step 0x80070002 0 null");
  EXPECT_EQ(opener.Do("step " + h + " a"), "step 0x00000000 2 ok");
}

}  // namespace

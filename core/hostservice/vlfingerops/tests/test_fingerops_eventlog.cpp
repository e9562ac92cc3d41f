// Event-log entries of the fingerprint operations, written through the recording
// event-log service with the host in this process (its name translator answers the
// translations).
#include <unistd.h>

#include <fstream>

#include "vlfingerops/src/eventlogging.h"
#include "vlplatform/errortext.h"
#include "vlplatform/identity.h"
#include "vlplatform/text.h"
#include "vlserverinfo/tests/support/policytest.h"

namespace {

using vlfingerops::CVLFpEventLog;

class FpEventLogTest : public vltest::PolicyTest {
 protected:
  void SetUp() override {
    PolicyTest::SetUp();
    // A fatal failure in the base setup stops here, before any file is written under root_ or any
    // key is created.
    if (HasFatalFailure()) return;
    const std::string strings = root_ + "/messages.txt";
    // Each line maps a message number to its text. The inserts the tests below expect,
    // "Fingerprint", "Unknown user" and "No token", are read from this file.
    std::ofstream(strings) << "2=Fingerprint\n108=Unknown user\n110=No token\n";
    vl::RegKey k;
    ASSERT_EQ(vl::RegKey::Create(vl::HKEY_LOCAL_MACHINE, kEventLogKey, vl::KEY_ALL_ACCESS, k), ERROR_SUCCESS);
    // The ResourceDLL value under kEventLogKey points the translations at the text file written
    // above.
    ASSERT_EQ(k.SetString(u"ResourceDLL", vl::W(strings)), ERROR_SUCCESS);
  }
  // The events with this identifier.
  std::vector<std::vector<std::string>> Logged(DWORD id) const {
    // Field 5 of each recorded event holds the identifier as eight uppercase hex digits, so
    // 0x41100001 matches "41100001". Events with five fields or fewer are skipped, and the matches
    // keep the order in which they were written.
    std::vector<std::vector<std::string>> out;
    for (auto& e : Events())
      if (e.size() > 5 && e[5] == vl::Format("%08X", id)) out.push_back(e);
    return out;
  }
  // The machine name the host reports. It is expected as the domain half of local names and caller
  // pairs.
  static std::string Host() { return vl::U8(vlfingerops::CHostName().Get()); }
  // A real account that is no administrator.
  static constexpr uid_t kNobody = 65534;
  static std::string NobodyName() {
    auto p = vl::sec::PasswdByUid(kNobody);
    // If account 65534 does not exist, a placeholder is used, so expectations built from this name
    // still compare with what is logged.
    return p ? p->name : std::string("(no account 65534)");
  }

  // The logger under test. Every test writes its events through this one instance.
  CVLFpEventLog log_;
};

// Each case expects two inserts, a domain and a user. "TESTDOM\\alice" splits at the backslash. A
// leading backslash takes the host as its domain. A bare name takes "Unknown user" (message 108),
// and an empty name also gets "?" as the user.
TEST_F(FpEventLogTest, UserNameInsertsByNameForm) {
  const std::string nobodySid = vl::UserSidString(kNobody);
  struct Case {
    std::u16string name;
    DWORD type;
    std::string first, second;
  } cases[] = {
      {u"TESTDOM\\alice", VL_USER_NAME_SAM, "TESTDOM", "alice"},
      {u"alice@test.local", VL_USER_NAME_UNKNOWN, Host(), "alice@test.local"},
      {u"alice", VL_USER_NAME_SAM, "Unknown user", "alice"},
      {u"", VL_USER_NAME_SAM, "Unknown user", "?"},
      {u"\\alice", VL_USER_NAME_SAM, Host(), "alice"},
      // Translated by the host: a SID of this machine into its account name.
      {vl::W(nobodySid), VL_USER_NAME_SID, Host(), NobodyName()},
      // Neither a SAM nor a product name: the text is empty.
      {u"S-1-5-21-1-2-3-4000000", VL_USER_NAME_SID, "Unknown user", "?"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(vl::U8(c.name));
    ASSERT_EQ(log_.LogSimpleEventWithUserName(VL_LOG_LEVEL_ERROR, 0x41100001, c.name.c_str(), c.type), S_OK);
    // Every write adds another event with the same identifier, so the newest one, ev.back(),
    // belongs to the current case.
    auto ev = Logged(0x41100001);
    ASSERT_FALSE(ev.empty());
    EXPECT_EQ(Inserts(ev.back()), (std::vector<std::string>{c.first, c.second}));
  }
  std::u16string sam;
  // An untranslatable SID gives the same failure from both translators. A name of unknown type
  // passes through unchanged, as the next lines check.
  EXPECT_EQ(vlfingerops::TranslateToSAM(u"S-1-5-21-1-2-3-4000000", VL_USER_NAME_SID, sam), MakeHResult(0x80070525));
  EXPECT_EQ(vlfingerops::TranslateToVL(u"S-1-5-21-1-2-3-4000000", VL_USER_NAME_SID, sam), MakeHResult(0x80070525));
  EXPECT_EQ(vlfingerops::TranslateToSAM(u"any", VL_USER_NAME_UNKNOWN, sam), S_OK);
  EXPECT_EQ(sam, u"any");
}

TEST_F(FpEventLogTest, TypeCategoryAndLevelComeFromTheEvent) {
  ASSERT_EQ(log_.LogSimpleEventWithUserName(VL_LOG_LEVEL_ERROR, vlfingerops::VL_EVENT_FINGERPRINTS_PURGED,
                                            u"TESTDOM\\alice", VL_USER_NAME_SAM),
            S_OK);
  auto ev = Logged(vlfingerops::VL_EVENT_FINGERPRINTS_PURGED);
  ASSERT_EQ(ev.size(), 1u);
  // Field 1 is the application, field 2 the number passed with the event, field 3 the event type
  // and field 4 the category.
  EXPECT_EQ(ev[0][1], "{FB4CA59D-9C36-4DA7-A1E8-E0E3FA7A77A0}");  // the default application
  EXPECT_EQ(ev[0][2], "0");
  EXPECT_EQ(ev[0][3], "1");    // error type
  EXPECT_EQ(ev[0][4], "256");  // 0x0100
  // The expected types follow the top two bits of the identifier: 0x8… gives warning 2, 0x4… gives
  // information 4 and 0x0… gives 0. The category is the low word with its low byte cleared, so
  // 0x0809 becomes 0x0800.
  vlfingerops::CVLLogEvent warn(1, 0x81100809), info(2, 0x4110A300), ok(2, 0x0110080A);
  EXPECT_EQ(warn.type, 2);
  EXPECT_EQ(warn.category, 0x0800u);
  EXPECT_EQ(info.type, 4);
  EXPECT_EQ(info.category, 0xA300u);
  EXPECT_EQ(ok.type, 0);
}

TEST_F(FpEventLogTest, TokenResultPicksThePairAndInserts) {
  using vlfingerops::VL_EVENT_IDENTIFY_DONE;
  using vlfingerops::VL_EVENT_IDENTIFY_FAILED;
  auto log = [&](HRESULT hr, bool withoutCaller) {
    return log_.LogTokenResult(hr, 2, VL_EVENT_IDENTIFY_DONE, 1, VL_EVENT_IDENTIFY_FAILED, u"TESTDOM\\alice",
                               VL_USER_NAME_SAM, vlfingerops::VL_LOG_STR_FINGERPRINT, withoutCaller);
  };
  // Above 1: nothing is written.
  EXPECT_EQ(log(2, false), S_OK);
  EXPECT_TRUE(Logged(VL_EVENT_IDENTIFY_DONE).empty());
  EXPECT_TRUE(Logged(VL_EVENT_IDENTIFY_FAILED).empty());

  // S_FALSE counts as success and writes the done event. Its field 2 is the 2 passed before
  // VL_EVENT_IDENTIFY_DONE. The caller pair stays empty because the caller was left out.
  ASSERT_EQ(log(S_FALSE, true), S_OK);
  auto done = Logged(VL_EVENT_IDENTIFY_DONE);
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0][2], "2");
  EXPECT_EQ(Inserts(done[0]), (std::vector<std::string>{"Fingerprint", "TESTDOM", "alice", "", ""}));

  // A failure without caller inserts still says why: an empty caller pair, the error text.
  ASSERT_EQ(log(E_ACCESSDENIED, true), S_OK);
  // With the caller: the caller pair of the RPC caller, then the error text.
  {
    // The caller is impersonated only for this scope. The logger takes its caller pair from that
    // caller and must leave the thread without a token.
    auto scope = As(UserCaller(kNobody));
    ASSERT_EQ(log(E_ACCESSDENIED, false), S_OK);
    EXPECT_EQ(vl::sec::ThreadToken(), nullptr);  // the impersonation is undone
  }
  // Without an RPC caller, the caller pair is the host and "No token" (message 110). A code with
  // no message text is inserted as bare hex.
  ASSERT_EQ(log(MakeHResult(0x8FFF1234), false), S_OK);  // no caller, a code without a message
  auto failed = Logged(VL_EVENT_IDENTIFY_FAILED);
  // The three failed events are expected in the order written: without caller, with the nobody
  // caller, then the code without a message.
  ASSERT_EQ(failed.size(), 3u);
  EXPECT_EQ(failed[0][2], "1");
  const std::string denied = vl::ErrorMessage(E_ACCESSDENIED) + " (0x80070005)";
  ASSERT_FALSE(vl::ErrorMessage(E_ACCESSDENIED).empty());
  EXPECT_EQ(Inserts(failed[0]), (std::vector<std::string>{"Fingerprint", "TESTDOM", "alice", "", "", denied, "", ""}));
  EXPECT_EQ(Inserts(failed[1]), (std::vector<std::string>{"Fingerprint", "TESTDOM", "alice", Host(), NobodyName(),
                                                          denied, "", ""}));
  EXPECT_EQ(Inserts(failed[2]),
            (std::vector<std::string>{"Fingerprint", "TESTDOM", "alice", Host(), "No token", "0x8FFF1234", "", ""}));
}

TEST_F(FpEventLogTest, CallerPairOfAnAccountWithoutName) {
  std::u16string a, b;
  const uid_t nobodyKnows = 3999999;
  // The account is checked to have no passwd entry, so CallerPair falls back to the SID string and
  // a fixed text.
  ASSERT_FALSE(vl::sec::PasswdByUid(nobodyKnows));
  {
    auto scope = As(UserCaller(nobodyKnows));
    vlfingerops::CallerPair(a, b);
  }
  EXPECT_EQ(vl::U8(a), vl::UserSidString(nobodyKnows));
  EXPECT_EQ(b, u"Cannot get name & domain (0x534) SID is printed");
  // An impersonation the thread had before stays in force.
  vl::sec::ImpersonateToken(vl::sec::ProcessToken());
  {
    auto scope = As(UserCaller(kNobody));
    vlfingerops::CallerPair(a, b);
  }
  ASSERT_NE(vl::sec::ThreadToken(), nullptr);
  EXPECT_TRUE(vl::sec::ThreadToken()->user == vl::sec::ProcessToken()->user);
  // Reverting leaves the thread without a token, so later tests start with no impersonation.
  vl::sec::RevertToSelf();
  EXPECT_EQ(vl::U8(b), NobodyName());
}

TEST_F(FpEventLogTest, TokenResult2WritesEveryResultWithTheRecordedCaller) {
  using vlfingerops::VL_EVENT_ENROLL_DONE;
  using vlfingerops::VL_EVENT_ENROLL_FAILED;
  auto log = [&](HRESULT hr, const WCHAR* c1, const WCHAR* c2) {
    return log_.LogTokenResult2(hr, 1, VL_EVENT_ENROLL_DONE, 1, VL_EVENT_ENROLL_FAILED, u"TESTDOM\\bob",
                                VL_USER_NAME_SAM, vlfingerops::VL_LOG_STR_FINGERPRINT, c1, c2);
  };
  // Unlike LogTokenResult, a result of 2 is written as a done event here. The recorded caller
  // strings are used instead of the thread's caller.
  ASSERT_EQ(log(2, u"DOM", u"carol"), S_OK);
  ASSERT_EQ(log(MakeHResult(0x8FFF1234), u"DOM", nullptr), S_OK);
  auto done = Logged(VL_EVENT_ENROLL_DONE);
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(Inserts(done[0]), (std::vector<std::string>{"Fingerprint", "TESTDOM", "bob", "DOM", "carol", "", ""}));
  auto failed = Logged(VL_EVENT_ENROLL_FAILED);
  ASSERT_EQ(failed.size(), 1u);
  // With the second caller string null, only "DOM" is inserted for the caller, and the error text
  // follows it directly.
  EXPECT_EQ(Inserts(failed[0]), (std::vector<std::string>{"Fingerprint", "TESTDOM", "bob", "DOM", "0x8FFF1234", "", ""}));
}

// The recording service rejects this identifier. LogSimpleEventWithUserName passes the write
// failure back instead of S_OK.
TEST_F(FpEventLogTest, AWriteFailureIsReturned) {
  // The recording service refuses this identifier.
  EXPECT_EQ(log_.LogSimpleEventWithUserName(VL_LOG_LEVEL_ERROR, 0xC00000DE, u"TESTDOM\\alice", VL_USER_NAME_SAM),
            E_ACCESSDENIED);
}

}  // namespace

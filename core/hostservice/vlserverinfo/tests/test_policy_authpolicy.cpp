// Authentication policy: the logon rule lists, the session rule lists (kiosk rows in
// child processes, since the kiosk flag is read once per process), the administrator test
// with its cache, and the anti-theft hook.
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>

#include "names_support/names_fixture.h"
#include "vlinterfaces/authpolicy.h"
#include "vlplatform/identity.h"
#include "vlserverinfo/tests/support/policytest.h"
#include "vltest/peer.h"

using namespace vltest;

namespace {

// Class id of the test anti-theft module, which SetUp registers from kAntiTheft.
constexpr CLSID CLSID_TestAntiTheft = vl::GuidLiteral("6A1B0C11-5E2D-4F70-9A11-0000000000D4");
const std::string kAntiTheft = std::string(VL_POLICY_TEST_MODULE_DIR) + "/libvltestantitheft.so";
const std::u16string kCorpSid = u"S-1-5-21-7-7-7";
// bob and ghost are the domain SID plus RIDs 1105 and 1106; only CorpDomain resolves them.
const std::u16string kBobSid = kCorpSid + u"-1105";
const std::u16string kGhostSid = kCorpSid + u"-1106";
// 2026-01-01 00:00:00 UTC.
constexpr uint64_t kStart = 116444736000000000ull + 1767225600ull * 10000000ull;

// A domain CORP with the accounts bob and ghost, whom NSS does not know.
class CorpDomain : public vlhost::names::IVLDomainInfo {
 public:
  std::u16string ComputerDnsDomain() override { return u"corp.test"; }
  std::vector<vlhost::names::DomainEntry> Domains() override {
    return {vlhost::names::DomainEntry{u"CORP", u"corp.test", *vl::sec::Sid::Parse(kCorpSid)}};
  }
  std::vector<vlhost::names::LocalProfile> Profiles() override { return {}; }
  // Matches "CORP\\bob" and "CORP\\ghost" without regard to case; any other name returns
  // ERROR_NONE_MAPPED and leaves sid untouched.
  DWORD LookupName(const std::u16string& sam, std::u16string& sid) override {
    if (vl::EqualsNoCase(sam, u"CORP\\bob")) sid = kBobSid;
    else if (vl::EqualsNoCase(sam, u"CORP\\ghost")) sid = kGhostSid;
    else return ERROR_NONE_MAPPED;
    return ERROR_SUCCESS;
  }
  // The reverse of LookupName, for the same two SIDs only.
  DWORD LookupSid(const std::u16string& sid, std::u16string& d, std::u16string& a) override {
    if (sid != kBobSid && sid != kGhostSid) return ERROR_NONE_MAPPED;
    d = u"CORP";
    a = sid == kBobSid ? u"bob" : u"ghost";
    return ERROR_SUCCESS;
  }
};

// On S_OK the rules are shown in uppercase hex, comma-joined: {1,2,0x40} gives "[1,2,40]". On
// failure the text is "hr=XXXXXXXX", plus " outputs touched" if the call set count or rules;
// callers pass 0 and null, so this reveals a failing call that wrote its outputs. The rules are
// freed either way, and freeing null is a no-op.
std::string RuleText(HRESULT hr, DWORD count, uint64_t* rules) {
  std::string s = hr == S_OK ? "" : vl::Format("hr=%08X", static_cast<unsigned>(hr));
  if (hr == S_OK) {
    s = "[";
    for (DWORD i = 0; i < count; ++i) s += vl::Format(i ? ",%llX" : "%llX", static_cast<unsigned long long>(rules[i]));
    s += "]";
  } else if (count || rules) {
    s += " outputs touched";
  }
  CoTaskMemFree(rules);
  return s;
}

class AuthPolicyTest : public PolicyTest {
 protected:
  void SetUp() override {
    PolicyTest::SetUp();
    // The base SetUp already started a host; it is stopped so that the new host's provider sees
    // the anti-theft module, the domain stubs and the lock variable.
    StopHost();
    lockFile_ = root_ + "/antitheft.locked";
    setenv("VL_TEST_ANTITHEFT_LOCK", lockFile_.c_str(), 1);
    AddSystem(u"AntiTheft", CLSID_TestAntiTheft, kAntiTheft);
    vlhost::names::SetDomainInfo(std::make_shared<CorpDomain>());
    vlhost::names::SetDirectory(std::make_shared<namestest::FakeDirectory>(&clock_));
    StartHost();
    ASSERT_EQ(host_->QueryInterface(IID_PPV_ARGS(&auth_)), S_OK);
    // Account names in these tests are "<this machine's account domain>\\name", built by Sam.
    netbios_ = vl::W(vl::sec::AccountDomainName());
  }
  void TearDown() override {
    // auth_ must be released before the base TearDown stops the host; the name overrides are
    // cleared only after the host is gone.
    auth_.Reset();
    PolicyTest::TearDown();
    vlhost::names::SetDirectory(nullptr);
    vlhost::names::SetDomainInfo(nullptr);
    unsetenv("VL_TEST_ANTITHEFT_LOCK");
  }
  std::string Logon(const std::u16string& user, DWORD type) {
    DWORD count = 0;
    uint64_t* rules = nullptr;
    HRESULT hr = auth_->GetUserLogonPolicyList(user.c_str(), type, &count, &rules);
    return RuleText(hr, count, rules);
  }
  std::string Session() {
    DWORD count = 0;
    uint64_t* rules = nullptr;
    HRESULT hr = auth_->GetSessionPolicyList(&count, &rules);
    return RuleText(hr, count, rules);
  }
  std::string UserSession(const std::u16string& user, DWORD type = VL_USER_NAME_SAM) {
    DWORD count = 0;
    uint64_t* rules = nullptr;
    HRESULT hr = auth_->GetUserSessionPolicyList(user.c_str(), type, &count, &rules);
    return RuleText(hr, count, rules);
  }
  std::u16string Sam(const char16_t* account) const { return netbios_ + u"\\" + account; }
  // The caller token of a real account, in a given session.
  static vl::sec::TokenPtr Account(uid_t uid, uint32_t session = 3) {
    // Root keeps gid 0 while every other uid gets kNobody; the copy lets the session be set
    // without changing the shared token.
    auto t = std::make_shared<vl::sec::Token>(*vl::sec::TokenForUnixIdentity(uid, uid == 0 ? 0 : kNobody, getpid()));
    t->sessionId = session;
    return t;
  }
  // Creates an empty user record; UserRights then adds a DWORD, while StoredRights reports "none"
  // whenever the DWORD read fails.
  static void UserRecord(const std::u16string& sid) {
    vl::RegKey k;
    ASSERT_EQ(vl::RegKey::Create(vl::HKEY_LOCAL_MACHINE, u"SOFTWARE\\Veltrane\\DB\\Users\\" + sid, vl::KEY_ALL_ACCESS, k),
              ERROR_SUCCESS);
  }
  static void UserRights(const std::u16string& sid, DWORD v) {
    UserRecord(sid);
    ASSERT_EQ(vl::RegSetDword(vl::HKEY_LOCAL_MACHINE, u"SOFTWARE\\Veltrane\\DB\\Users\\" + sid, u"UserRights", v),
              ERROR_SUCCESS);
  }
  static std::string StoredRights(const std::u16string& sid) {
    DWORD v = 0;
    if (vl::RegGetDword(vl::HKEY_LOCAL_MACHINE, u"SOFTWARE\\Veltrane\\DB\\Users\\" + sid, u"UserRights", v) != ERROR_SUCCESS)
      return "none";
    return std::to_string(v);
  }

  // Clock given to the fake directory.
  vl::ManualClock clock_{kStart, 1000000};
  vl::ComPtr<IVLAuthenticationPolicyEx> auth_;
  std::u16string netbios_;
  std::string lockFile_;
};

struct RuleRow {
  const char* what;
  enum { None, Dword, Array, String } kind;
  DWORD dword;
  std::u16string array;  // raw multi-string characters
  // backvane -1 leaves Backvane\BackvaneAllowed unwritten, and the rows expect that to behave like
  // 1.
  int backvane;          // -1: not set
  std::string want;
};

}  // namespace

TEST_F(AuthPolicyTest, LogonRulesFromThePolicyValue) {
  const RuleRow rows[] = {
      {"DWORD bits, recovery questions allowed", RuleRow::Dword, 0x3, {}, 1, "[1,2,40,8]"},
      {"DWORD bits, not allowed", RuleRow::Dword, 0x3, {}, 0, "[1,2,40]"},
      {"DWORD bits, unset counts as allowed", RuleRow::Dword, 0x3, {}, -1, "[1,2,40,8]"},
      {"0x8 removed when not allowed", RuleRow::Dword, 0xB, {}, 0, "[1,2,40]"},
      {"one combined rule", RuleRow::Dword, 0x00010003, {}, 1, "[3,40,8]"},
      {"recovery rules present once", RuleRow::Dword, 0x48, {}, 1, "[8,40]"},
      {"array", RuleRow::Array, 0, std::u16string(u"A0\0" u"3\0\0", 6), 1, "[A0,3,40,8]"},
      {"array, not allowed", RuleRow::Array, 0, std::u16string(u"40\0" u"8\0\0", 6), 0, "[40]"},
      {"empty policy", RuleRow::Dword, 0, {}, 1, "[]"},
      {"upper half other than 0 and 1", RuleRow::Dword, 0x00020001, {}, 1, "hr=8000FFFF"},
      {"a string is no policy", RuleRow::String, 0, {}, 1, "hr=8000FFFF"},
      {"no policy at all", RuleRow::None, 0, {}, 1, "hr=80070002"},
  };
  for (const RuleRow& r : rows) {
    SCOPED_TRACE(r.what);
    // The local key is deleted and the batch committed before each row, so no value from an
    // earlier row survives.
    vl::RegBatch clean;
    clean.DeleteTree(vl::HKEY_LOCAL_MACHINE, kLocalKey);
    ASSERT_EQ(clean.Commit(), ERROR_SUCCESS);
    const Source local = Source::Of(Source::Local);
    if (r.kind == RuleRow::Dword) SetDword(local, u"LogonPolicy", r.dword);
    if (r.kind == RuleRow::Array) AuthNew(local, u"LogonPolicy", r.array);
    if (r.kind == RuleRow::String) SetString(local, u"LogonPolicy", u"3");
    if (r.backvane >= 0) SetDword(local, u"Backvane\\BackvaneAllowed", static_cast<DWORD>(r.backvane));
    // Every row asks for local nobody by SAM name; only the policy and Backvane values differ
    // between rows.
    EXPECT_EQ(Logon(Sam(u"nobody"), VL_USER_NAME_SAM), r.want);
  }
}

TEST_F(AuthPolicyTest, RecoveryUserAndTheAntiTheftLock) {
  const Source local = Source::Of(Source::Local);
  // 0x6 holds for every row. The unlocked expectations give the recovery names [1] and everyone
  // else [2,4,40,8].
  SetDword(local, u"LogonPolicy", 0x6);
  const std::u16string recoverySid = u"S-1-5-2708238925-1-2-1001";
  struct Row {
    std::u16string name;
    DWORD type;
    std::string unlocked;
  } rows[] = {
      {u"anyone", VL_USER_NAME_UNKNOWN, "[1]"},
      {u"rEcOvErY", VL_USER_NAME_SID, "[1]"},
      {recoverySid, VL_USER_NAME_SID, "[1]"},
      {u"S-1-5-21-2708238925-1-2-1001", VL_USER_NAME_SID, "[2,4,40,8]"},
      {Sam(u"Recovery"), VL_USER_NAME_SAM, "[2,4,40,8]"},
      {Sam(u"nobody"), VL_USER_NAME_SAM, "[2,4,40,8]"},
  };
  for (const Row& r : rows) EXPECT_EQ(Logon(r.name, r.type), r.unlocked) << vl::U8(r.name);
  // Creates the file whose path SetUp passed to the anti-theft module; after this every row
  // expects "[4,3]", whatever the name.
  std::ofstream(lockFile_) << "locked";
  for (const Row& r : rows) EXPECT_EQ(Logon(r.name, r.type), "[4,3]") << vl::U8(r.name);
  // An empty name with null outputs is rejected with E_INVALIDARG.
  EXPECT_EQ(auth_->GetUserLogonPolicyList(u"", 0, nullptr, nullptr), E_INVALIDARG);
}

TEST_F(AuthPolicyTest, LogonAndSessionSplitBetweenAdminsAndUsers) {
  const Source local = Source::Of(Source::Local);
  SetDword(local, u"LogonPolicyAdmin", 0x4);
  SetDword(local, u"LogonPolicyUser", 0x2);
  // The split applies to logon lists too: root gets the Admin value and nobody the User value,
  // each followed by 40 and 8.
  EXPECT_EQ(Logon(Sam(u"root"), VL_USER_NAME_SAM), "[4,40,8]");
  EXPECT_EQ(Logon(Sam(u"nobody"), VL_USER_NAME_SAM), "[2,40,8]");

  auto root = Account(0);
  auto nobody = Account(kNobody);
  const Source user = Source::ForUser(kNobody);
  struct Row {
    const char* what;
    // Each pair writes one DWORD (name, value) into the given source.
    std::vector<std::pair<const Source*, std::pair<const char16_t*, DWORD>>> values;
    std::string rootSession, nobodySession, rootByName, nobodyByName;
  } rows[] = {
      {"the user's key before the machine chain",
       {{&user, {u"RuntimePolicy", 0x10}}, {&local, {u"RuntimePolicy", 0x2}}},
       "[2]", "[10]", "[2]", "[2]"},
      {"the Admin/User split",
       {{&local, {u"RuntimePolicyAdmin", 0x4}}, {&local, {u"RuntimePolicyUser", 0x1}}},
       "[4]", "[1]", "[4]", "[1]"},
      {"no Admin value: an administrator gets its failure",
       {{&local, {u"RuntimePolicyUser", 0x1}}},
       "hr=80070002", "[1]", "hr=80070002", "[1]"},
      {"the user's key decides for its user alone",
       {{&user, {u"RuntimePolicy", 0x10}}, {&local, {u"RuntimePolicyAdmin", 0x4}}},
       "[4]", "[10]", "[4]", "hr=80070002"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    vl::RegBatch clean;
    clean.DeleteTree(vl::HKEY_LOCAL_MACHINE, kLocalKey);
    // The user's policy key in HKEY_USERS is cleared too, because some rows write to it.
    clean.DeleteTree(user.Hive(), user.Key());
    ASSERT_EQ(clean.Commit(), ERROR_SUCCESS);
    for (const auto& [src, v] : r.values) SetDword(*src, v.first, v.second);
    {
      // The scope sets the caller token only inside this block, so Session reads the caller's own
      // list; UserSession looks up by name and takes no caller.
      auto scope = As(root);
      EXPECT_EQ(Session(), r.rootSession);
    }
    {
      auto scope = As(nobody);
      EXPECT_EQ(Session(), r.nobodySession);
    }
    EXPECT_EQ(UserSession(Sam(u"root")), r.rootByName);
    // By name, the user's key is not consulted: row 1 expects [2] for nobody despite its 0x10, and
    // row 4 fails.
    EXPECT_EQ(UserSession(Sam(u"nobody")), r.nobodyByName);
  }
}

// One kiosk row, run only as a child of KioskSessions: VL_KIOSK_ROW is
// "<flag: gpo1|gpo0|logon1|none>:<session key: none|0|1|sz>:<caller session>".
TEST_F(AuthPolicyTest, KioskChildRow) {
  const char* row = getenv("VL_KIOSK_ROW");
  // Skipped unless the parent set VL_KIOSK_ROW.
  if (!row) GTEST_SKIP() << "run by KioskSessions";
  std::stringstream ss(row);
  std::string flag, key, session;
  std::getline(ss, flag, ':');
  std::getline(ss, key, ':');
  std::getline(ss, session, ':');
  // gpo0 writes KioskLogon=0 into Group Policy and also sets the Kiosk\Logon flag, so that row
  // tests which of the two wins.
  if (flag == "gpo1" || flag == "gpo0") SetDword(Source::Of(Source::Gpo), u"KioskLogon", flag == "gpo1");
  if (flag == "logon1" || flag == "gpo0") {
    ASSERT_EQ(vl::RegSetDword(vl::HKEY_LOCAL_MACHINE, u"SOFTWARE\\Veltrane\\Kiosk\\Logon", u"KioskLogon", 1), ERROR_SUCCESS);
  }
  const std::u16string sessionKey = u"SOFTWARE\\Veltrane\\Kiosk\\Session\\" + vl::W(session);
  if (key == "0" || key == "1") {
    ASSERT_EQ(vl::RegSetDword(vl::HKEY_LOCAL_MACHINE, sessionKey, u"KioskAccount", key == "1"), ERROR_SUCCESS);
  }
  // A string value, not a DWORD, for rows that test a value of another type.
  if (key == "sz") {
    ASSERT_EQ(vl::RegSetString(vl::HKEY_LOCAL_MACHINE, sessionKey, u"KioskAccount", u"1"), ERROR_SUCCESS);
  }
  const Source local = Source::Of(Source::Local);
  // The two values differ, so the output shows which list applied: [2] for the plain policy, [20]
  // for the kiosk one.
  SetDword(local, u"RuntimePolicy", 0x2);
  SetDword(local, u"KioskRuntimePolicy", 0x20);
  std::string caller;
  {
    // The third field is the caller's session and also names the session key above; stoul throws
    // if it is not a number.
    auto scope = As(Account(kNobody, static_cast<uint32_t>(std::stoul(session))));
    caller = Session();
  }
  // std::endl flushes, so the parent reads this line even though the child exits right after the
  // test.
  std::cout << "RESULT " << caller << " " << UserSession(Sam(u"nobody")) << std::endl;
}

TEST_F(AuthPolicyTest, KioskSessions) {
  char self[PATH_MAX] = {};
  // readlink adds no NUL; the buffer is zeroed and one byte is held back, so self stays
  // terminated.
  ASSERT_GT(readlink("/proc/self/exe", self, sizeof self - 1), 0);
  struct Row {
    const char* row;
    std::string want;  // the caller's session list, then the named user's
  } rows[] = {
      {"gpo1:none:5", "[20] [20]"},    // kiosk logon on, no key for the session
      {"logon1:0:5", "[2] [20]"},      // the session is not logged on with the kiosk account
      {"logon1:1:5", "[20] [20]"},
      {"gpo1:sz:5", "[20] [20]"},      // a value of another type counts as kiosk
      {"gpo0:1:5", "[2] [2]"},         // the Group Policy value comes first: off
      {"none:1:5", "[2] [2]"},
  };
  for (const Row& r : rows) {
    PeerOptions opts;
    opts.env = {{"VL_KIOSK_ROW", r.row}};
    // Each row runs in a fresh process of this binary, filtered to KioskChildRow, with the row
    // passed through the environment.
    PeerProcess child(self, {"--gtest_filter=AuthPolicyTest.KioskChildRow"}, opts);
    ASSERT_TRUE(child.Started());
    PeerResult res = child.Communicate("", 120000);
    EXPECT_EQ(res.rc, 0) << r.row;
    std::string got = "<none>";
    std::stringstream out(res.out);
    for (std::string line; std::getline(out, line);)
      if (line.rfind("RESULT ", 0) == 0) got = line.substr(7);
    EXPECT_EQ(got, r.want) << r.row;
  }
}

TEST_F(AuthPolicyTest, IsAdminOfLocalAndDomainAccounts) {
  const std::u16string nobodySid = vl::sec::UserSid(kNobody).ToWString();
  const std::u16string rootSid = vl::sec::UserSid(0).ToWString();
  // Local accounts: by their account name, never cached.
  UserRights(nobodySid, 1);
  UserRecord(rootSid);
  // Local accounts are judged by their account: root is an administrator and nobody is not, even
  // though nobody's record holds UserRights=1.
  EXPECT_EQ(auth_->IsAdmin(Sam(u"root").c_str(), VL_USER_NAME_SAM), S_OK);
  EXPECT_EQ(auth_->IsAdmin(u"root", VL_USER_NAME_UNKNOWN), S_OK);
  EXPECT_EQ(auth_->IsAdmin(Sam(u"nobody").c_str(), VL_USER_NAME_SAM), S_FALSE);
  EXPECT_EQ(auth_->IsAdmin(nobodySid.c_str(), VL_USER_NAME_SID), S_FALSE);
  // The calls leave stored rights untouched: nobody keeps 1 and root gets no value.
  EXPECT_EQ(StoredRights(nobodySid), "1");
  EXPECT_EQ(StoredRights(rootSid), "none");

  // Domain accounts: the cached answer, whatever the groups (NSS does not know bob).
  UserRights(kBobSid, 1);
  // bob is unknown to NSS, so the cached UserRights decides, by SAM name or by SID.
  EXPECT_EQ(auth_->IsAdmin(u"CORP\\bob", VL_USER_NAME_SAM), S_OK);
  EXPECT_EQ(auth_->IsAdmin(kBobSid.c_str(), VL_USER_NAME_SID), S_OK);
  UserRights(kBobSid, 0);
  EXPECT_EQ(auth_->IsAdmin(u"CORP\\bob", VL_USER_NAME_SAM), S_FALSE);
  // Not cached (no record, or a value of another type), and unknown to NSS: the call fails.
  const HRESULT noneMapped = HRESULT_FROM_WIN32(ERROR_NONE_MAPPED);
  EXPECT_EQ(auth_->IsAdmin(u"CORP\\ghost", VL_USER_NAME_SAM), noneMapped);
  UserRecord(kGhostSid);
  ASSERT_EQ(vl::RegSetString(vl::HKEY_LOCAL_MACHINE, u"SOFTWARE\\Veltrane\\DB\\Users\\" + kGhostSid, u"UserRights", u"1"),
            ERROR_SUCCESS);
  // A string UserRights counts as not cached, so ghost still fails with ERROR_NONE_MAPPED.
  EXPECT_EQ(auth_->IsAdmin(u"CORP\\ghost", VL_USER_NAME_SAM), noneMapped);

  // A local name without an account is no administrator; a name the translator cannot give
  // as DOMAIN\user fails, as does no name.
  EXPECT_EQ(auth_->IsAdmin(Sam(u"nosuchuser").c_str(), VL_USER_NAME_SAM), S_FALSE);
  const std::u16string unmapped = vl::sec::MachineDomain().WithRid(3999999999u).ToWString();
  EXPECT_EQ(auth_->IsAdmin(unmapped.c_str(), VL_USER_NAME_SID), HRESULT_FROM_WIN32(ERROR_NO_SUCH_USER));
  EXPECT_EQ(auth_->IsAdmin(u"", VL_USER_NAME_SAM), E_INVALIDARG);
}

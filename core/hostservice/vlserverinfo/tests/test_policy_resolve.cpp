// Resolution of policy values: sources in order, callers, default requests, name forms and
// registry types, the Group Policy key's reserved places.
#include "vlhostproc/src/names_directory.h"
#include "vlserverinfo/tests/support/policytest.h"

using namespace vltest;

namespace {

// Ids for the per-user sources and for the callers that Ask runs as; kUser has a RuntimePolicy and
// a plain KioskRuntimePolicy of its own, kAdmin only a RuntimePolicy.
constexpr uid_t kUser = 4100;
constexpr uid_t kAdmin = 4101;
const std::u16string kApp = std::u16string(kVLLogonApplicationPrefix) + u"\\";

// The caller a case runs as; None installs no caller scope at all, and in its one case gets the
// Group Policy answer.
enum class Who { System, Admin, User, None };

class PolicyResolve : public PolicyTest {
 protected:
  // One registry holding every case; the provider loads it at its first GetInfo.
  void World() {
    const Source gpo = Source::Of(Source::Gpo), local = Source::Of(Source::Local), dflt = Source::Of(Source::Default);
    const Source user = Source::ForUser(kUser), admin = Source::ForUser(kAdmin);
    // Authentication forms: new form, an ignored plain DWORD of the same name, the old form.
    AuthNew(gpo, u"LogonPolicy", std::u16string(u"1\0 2\0A0\0\0", 10));
    SetDword(gpo, u"LogonPolicy", 7);
    AuthNew(user, u"LogonPolicy", std::u16string(u"FF\0\0", 4));  // not a per-user name
    SetString(gpo, kApp + u"LogonPolicyConditions", u"cond");
    AuthOld(gpo, u"RuntimePolicyAdmin", {1, 2});
    SetString(gpo, u"AuthenticationPolicies\\RuntimePolicyAdmin\\Text", u"x");
    AuthNew(gpo, u"LogonPolicyUser", std::u16string(u"\0\0", 2));  // empty: the old form is not read
    AuthOld(gpo, u"LogonPolicyUser", {4});
    AuthNew(gpo, u"LogonPolicyAdmin", std::u16string(u"1\0", 2));  // malformed: the old form is read
    AuthOld(gpo, u"LogonPolicyAdmin", {8});
    AuthNew(gpo, u"RuntimePolicy", std::u16string(u"5\0\0", 3));
    AuthNew(user, u"RuntimePolicy", std::u16string(u"9\0\0", 3));
    // Leading 0x and trailing text are tolerated: the admin caller still gets q:7.
    AuthNew(admin, u"RuntimePolicy", std::u16string(u"0x7 junk\0\0", 10));
    AuthNew(dflt, u"RuntimePolicy", std::u16string(u"3\0\0", 3));
    // -1 becomes all ones, the non-hex zz becomes 0, and an over-long run of F digits is held at
    // all ones, as the expected array shows.
    AuthNew(gpo, u"KioskRuntimePolicy", std::u16string(u"-1\0zz\0FFFFFFFFFFFFFFFFF\0\0", 26));
    SetDword(user, u"KioskRuntimePolicy", 5);  // a plain value is no authentication form
    SetDword(local, u"DisableCredentials", 1);
    AuthOld(local, u"CustomizationPolicy", {2, 16});
    // Plain values.
    SetDword(gpo, u"StandaloneMode", 1);
    // The local 0 is shadowed by the Group Policy 1.
    SetDword(local, u"StandaloneMode", 0);
    SetDword(gpo, u"FalseAcceptRate", 100);
    SetDword(dflt, u"FalseAcceptRate", 5000);
    SetString(gpo, u"STSPath", u"%SystemRoot%\\x", vl::REG_EXPAND_SZ);
    SetQword(gpo, u"JWTExpirationTime", 0x1122334455ull);
    SetBinary(gpo, u"AllowImageOut", {1, 0, 0, 0});
    SetMulti(gpo, u"WebSdkOrigins", {u"a"});
    SetDword(gpo, u"Sub\\AuthenticationPolicies\\Val", 5);
    SetDword(gpo, u"Deep\\A\\B\\C", 12);
    SetDword(local, u"TOTP\\OTPLength", 6);
    SetDword(local, u"TOTP\\TOTPAuthWindow", 0);
    {
      // Written through a raw key so the backslash stays inside the value name instead of making a
      // subkey TOTP; the lookup of TOTP\VPNUserName then finds nothing.
      vl::RegKey k;
      ASSERT_EQ(vl::RegKey::Open(vl::HKEY_LOCAL_MACHINE, kLocalKey, vl::KEY_ALL_ACCESS, k), ERROR_SUCCESS);
      ASSERT_EQ(k.SetDword(u"TOTP\\VPNUserName", 1), ERROR_SUCCESS);  // a value name with a backslash
    }
    // A multi-string in the local key is passed over, so ServerPingTimeout resolves to the default
    // 30.
    SetMulti(local, u"ServerPingTimeout", {u"1"});
    SetDword(dflt, u"ServerPingTimeout", 30);
    // Eight bytes of binary in the local key resolve as a little-endian QWORD, 0x1122334455667788;
    // the four-byte LockoutThreshold below is not found.
    SetBinary(local, u"UserCacheSize", {0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11});
    SetBinary(local, u"LockoutThreshold", {1, 0, 0, 0});
    // A multi-string in the default key, with nothing above it, answers 0x8007000D rather than not
    // found.
    SetMulti(dflt, u"LockoutDuration", {u"1"});
    SetString(local, u"InternetProxy", u"%PATH%", vl::REG_EXPAND_SZ);
    SetString(local, u"Backvane\\Question3", u"q3");
  }
};

// One expectation: input is the status handed in with the request, where 2 selects the default
// key; hr is the per-item status returned and value its text form, empty when nothing is returned.
struct Case {
  Who who;
  HRESULT input;
  std::u16string name;
  HRESULT hr;
  const char* value;
};

}  // namespace

// In these cases S_OK goes with values from the Group Policy key or the caller's own key, and
// S_FALSE with values from the local or default key; 0x80070002 marks a name that no readable
// source holds.
TEST_F(PolicyResolve, SourcesCallersNamesAndTypes) {
  World();
  const std::u16string app = kApp;
  const Case cases[] = {
      // Authentication forms in the Group Policy key.
      {Who::System, 0, u"LogonPolicy", S_OK, "a:[q:1,q:2,q:A0]"},
      {Who::System, 0, u"logonpolicy", S_OK, "a:[q:1,q:2,q:A0]"},
      {Who::User, 0, u"LogonPolicy", S_OK, "a:[q:1,q:2,q:A0]"},
      {Who::System, 0, u"RuntimePolicyAdmin", S_OK, "d:3"},
      {Who::System, 0, u"LogonPolicyUser", static_cast<HRESULT>(0x80070032), ""},
      {Who::System, 0, u"LogonPolicyAdmin", S_OK, "d:8"},
      {Who::System, 0, u"KioskRuntimePolicy", S_OK, "a:[q:FFFFFFFFFFFFFFFF,q:0,q:FFFFFFFFFFFFFFFF]"},
      // The logon application's prefix stands for the bare name; other names keep it.
      {Who::System, 0, app + u"LOGONPOLICY", S_OK, "a:[q:1,q:2,q:A0]"},
      {Who::System, 0, app + u"LogonPolicyConditions", S_OK, "s:cond"},
      {Who::System, 0, app + u"DisableCredentials", S_FALSE, "d:1"},
      {Who::System, 0, u"DisableCredentials", S_FALSE, "d:1"},
      {Who::System, 0, u"CustomizationPolicy", S_FALSE, "d:18"},
      // Per-user names: the caller's own key first, never for the system account.
      {Who::User, 0, u"RuntimePolicy", S_OK, "a:[q:9]"},
      {Who::User, 0, app + u"RuntimePolicy", S_OK, "a:[q:9]"},
      {Who::User, 2, u"RuntimePolicy", S_FALSE, "a:[q:3]"},
      {Who::Admin, 0, u"RuntimePolicy", S_OK, "a:[q:7]"},
      {Who::System, 0, u"RuntimePolicy", S_OK, "a:[q:5]"},
      {Who::None, 0, u"RuntimePolicy", S_OK, "a:[q:5]"},
      {Who::User, 0, u"KioskRuntimePolicy", S_OK, "d:5"},
      {Who::User, 0, u"DisableCredentials", S_FALSE, "d:1"},
      // Plain values: the map before the local key, the default key for default requests.
      {Who::System, 0, u"StandaloneMode", S_OK, "d:1"},
      {Who::System, 0, u"STANDALONEMODE", S_OK, "d:1"},
      {Who::System, 0, u"FalseAcceptRate", S_OK, "d:100"},
      {Who::System, 2, u"FalseAcceptRate", S_FALSE, "d:5000"},
      {Who::System, 2, u"StandaloneMode", static_cast<HRESULT>(0x80070002), ""},
      {Who::System, 0, u"STSPath", S_OK, "s:%SystemRoot%\\x"},
      {Who::System, 0, u"JWTExpirationTime", S_OK, "q:1122334455"},
      {Who::System, 0, u"AllowImageOut", static_cast<HRESULT>(0x80070002), ""},
      {Who::System, 0, u"WebSdkOrigins", static_cast<HRESULT>(0x80070002), ""},
      {Who::System, 0, u"Sub\\AuthenticationPolicies\\Val", S_OK, "d:5"},
      {Who::System, 0, u"AuthenticationPolicies\\RuntimePolicyAdmin\\Rule0", static_cast<HRESULT>(0x80070002), ""},
      {Who::System, 0, u"deep\\a\\b\\c", S_OK, "d:12"},
      // Subkeys and registry types of the local and default keys.
      {Who::System, 0, u"TOTP\\OTPLength", S_FALSE, "d:6"},
      {Who::System, 0, u"totp\\otplength", S_FALSE, "d:6"},
      {Who::System, 0, u"TOTP\\VPNUserName", static_cast<HRESULT>(0x80070002), ""},
      {Who::System, 0, u"ServerPingTimeout", S_FALSE, "d:30"},
      {Who::System, 0, u"UserCacheSize", S_FALSE, "q:1122334455667788"},
      {Who::System, 0, u"LockoutThreshold", static_cast<HRESULT>(0x80070002), ""},
      {Who::System, 0, u"LockoutDuration", static_cast<HRESULT>(0x8007000D), ""},
      {Who::System, 0, u"InternetProxy", S_FALSE, "s:%PATH%"},
      {Who::System, 0, u"Backvane\\Question3", S_FALSE, "s:q3"},
      {Who::System, 0, u"NoSuchPolicy", static_cast<HRESULT>(0x80070002), ""},
  };
  // Each case installs its caller scope before Ask; the scope is replaced on the next iteration,
  // so no case runs as the previous caller.
  for (const Case& c : cases) {
    std::unique_ptr<vl::sec::CallerTokenScope> scope;
    if (c.who == Who::System) scope = As(SystemCaller());
    if (c.who == Who::Admin) scope = As(AdminCaller(kAdmin));
    if (c.who == Who::User) scope = As(UserCaller(kUser));
    Answer a = Ask(info_.Get(), c.name, c.input);
    SCOPED_TRACE(vl::U8(c.name) + " caller " + std::to_string(static_cast<int>(c.who)));
    // call is the return of the provider call itself, which stays S_OK even when the item's own
    // status is a failure.
    EXPECT_EQ(a.call, S_OK);
    EXPECT_EQ(a.hr, c.hr);
    EXPECT_EQ(a.text, c.value);
  }
}

// Reads go through GetInfo with a count and an array, and through GetItemLong and GetItemString,
// which report the same S_OK or S_FALSE for the same name.
TEST_F(PolicyResolve, RequestArraysAndSingleValueReaders) {
  SetDword(Source::Of(Source::Gpo), u"StandaloneMode", 1);
  SetDword(Source::Of(Source::Local), u"TOTP\\OTPLength", 6);
  SetString(Source::Of(Source::Local), u"STSPath", u"path");
  // Count 0 without an array still loads: a value written afterwards is not in the map.
  EXPECT_EQ(info_->GetInfo(0, nullptr), S_OK);
  // Written after the first load: the provider keeps the map from that load, so the lookup misses
  // it.
  SetDword(Source::Of(Source::Gpo), u"LateValue", 1);
  EXPECT_EQ(Ask(info_.Get(), u"LateValue").hr, static_cast<HRESULT>(0x80070002));
  // A non-zero count with a null array is rejected with E_POINTER.
  EXPECT_EQ(info_->GetInfo(1, nullptr), E_POINTER);

  // Several requests in one call, each with its own status; names are put back.
  std::u16string prefixed = kApp + u"RuntimePolicy";
  // The third request has no name; it alone fails, with E_INVALIDARG, while the call as a whole
  // returns S_OK.
  VL_SERVER_INFO_EX items[3] = {{u"StandaloneMode", 0, {}}, {prefixed.c_str(), 0, {}}, {nullptr, 0, {}}};
  EXPECT_EQ(info_->GetInfo(3, items), S_OK);
  EXPECT_EQ(items[0].hr, S_OK);
  EXPECT_EQ(ValueString(items[0].value), "d:1");
  // The prefixed name pointer is left as given even though the provider looks it up as the bare
  // RuntimePolicy, which no source holds here.
  EXPECT_EQ(items[1].name, prefixed.c_str());
  EXPECT_EQ(items[1].hr, static_cast<HRESULT>(0x80070002));
  EXPECT_EQ(items[2].hr, E_INVALIDARG);
  // Every item's value is freed, including those of the failed requests.
  for (auto& i : items) VlFreeServerValue(i.value);

  LONG v = 77;
  EXPECT_EQ(info_->GetItemLong(u"StandaloneMode", &v), S_OK);
  EXPECT_EQ(v, 1);
  EXPECT_EQ(info_->GetItemLong(u"TOTP\\OTPLength", &v), S_FALSE);
  EXPECT_EQ(v, 6);
  v = 77;
  // A string asked for as a number fails with 0x8007000D and zeroes the output rather than leaving
  // 77.
  EXPECT_EQ(info_->GetItemLong(u"STSPath", &v), static_cast<HRESULT>(0x8007000D));
  EXPECT_EQ(v, 0);
  v = 77;
  EXPECT_EQ(info_->GetItemLong(u"Absent", &v), static_cast<HRESULT>(0x80070002));
  EXPECT_EQ(v, 0);
  EXPECT_EQ(info_->GetItemLong(u"", &v), E_INVALIDARG);
  EXPECT_EQ(info_->GetItemLong(u"StandaloneMode", nullptr), E_POINTER);
  WCHAR* s = nullptr;
  // A local value answers S_FALSE; the returned string is the caller's to free with CoTaskMemFree.
  EXPECT_EQ(info_->GetItemString(u"STSPath", &s), S_FALSE);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(std::u16string(s), u"path");
  CoTaskMemFree(s);
  // On a type mismatch the output pointer is set to null.
  EXPECT_EQ(info_->GetItemString(u"StandaloneMode", &s), static_cast<HRESULT>(0x8007000D));
  EXPECT_EQ(s, nullptr);
  EXPECT_EQ(info_->GetItemString(u"STSPath", nullptr), E_POINTER);
}

// Each StopHost and StartHost pair makes the provider load afresh, so the host sees the new
// StandaloneMode; any non-zero DWORD turns it on, while a string is not taken as the setting.
TEST_F(PolicyResolve, TheHostReadsStandaloneModeFromTheProvider) {
  // With nothing set, the host reports standalone mode off.
  EXPECT_FALSE(vlhost::names::IsStandaloneMode());
  StopHost();
  SetDword(Source::Of(Source::Gpo), u"StandaloneMode", 2);
  StartHost();
  EXPECT_TRUE(vlhost::names::IsStandaloneMode());
  StopHost();
  SetString(Source::Of(Source::Gpo), u"StandaloneMode", u"1");  // not a DWORD: off
  StartHost();
  EXPECT_FALSE(vlhost::names::IsStandaloneMode());
}

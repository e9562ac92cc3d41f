// Writes through IVLServerInfo2: who may write, what lands in the registry, and the audit
// event each write leaves (identifier, inserts, caller, error text).
#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <functional>

#include "vlcommon/eventlog.h"
#include "vlplatform/paths.h"
#include "vlserverinfo/tests/support/policytest.h"

using namespace vltest;

namespace {

// Runs each write method of the server-info object as the system account, an administrator and a
// plain user, driven by a table of operations. Before each call the same starting values are
// reset, so every row can check its result, the raw registry state and the one audit event the
// call appends. An Op row carries the expected result for privileged callers, success and failure
// event identifiers, and its inserts before the caller. It also carries a registry probe with its
// expected text after an allowed and after a refused write. Two further tests check that secret
// values are masked in events and provider trace, and that a damaged machine hive makes DeleteItem
// fail.
constexpr uid_t kUser = 4100;
constexpr uid_t kAdmin = 4101;
// Item names built on this prefix address the application's policies, as the prefixed policy rows
// show.
const std::u16string kApp = std::u16string(kVLLogonApplicationPrefix) + u"\\";
// The policy rows expect array-valued policies to appear here as multi-strings, while DWORD
// policies land in the main key.
const std::u16string kLocalApp = std::u16string(kLocalKey) + u"\\Applications\\{5ED04F3F-AC3E-4BE0-A157-782B204E2B8C}";

// Renders a value as "type:content", or "-" when the key or value is missing. A 4-byte REG_DWORD
// is read little-endian, so bytes 08 00 00 00 give "4:8". Anything else is read as UTF-16 with
// each NUL shown as '|': "new" with its terminator gives "1:new|", and a multi-string ends in
// "||".
std::string Raw(vl::RegHive hive, const std::u16string& key, const std::u16string& name) {
  vl::RegKey k;
  if (vl::RegKey::Open(hive, key, vl::KEY_READ, k) != ERROR_SUCCESS) return "-";
  DWORD type = 0;
  std::vector<uint8_t> data;
  if (k.QueryValue(name, &type, &data) != ERROR_SUCCESS) return "-";
  std::string s = std::to_string(type) + ":";
  if (type == vl::REG_DWORD && data.size() == 4) return s + std::to_string(data[0] | data[1] << 8 | data[2] << 16 | data[3] << 24);
  std::u16string text(data.size() / 2, u'\0');
  std::memcpy(text.data(), data.data(), text.size() * 2);
  for (auto& c : text)
    if (c == 0) c = u'|';
  return s + vl::U8(text);
}
std::string Local(const std::u16string& key, const std::u16string& name) { return Raw(vl::HKEY_LOCAL_MACHINE, key, name); }

// Impersonates the token just long enough for VLLog::Caller to capture it, then reverts. The
// result is the domain and account an audit event appends after an operation's own inserts.
std::vector<std::string> CallerInserts(const vl::sec::TokenPtr& t) {
  vl::sec::ImpersonateToken(t);
  VLLog::Caller c;
  vl::sec::RevertToSelf();
  return {vl::U8(c.Domain()), vl::U8(c.Account())};
}

// The type code is taken as given, so rows can check how SetItem stores raw codes 3 and 4 (both
// land as REG_DWORD).
VL_SERVER_VALUE Dword(DWORD type, DWORD v) {
  VL_SERVER_VALUE x{};
  x.type = type;
  x.dwValue = v;
  return x;
}

class PolicyWrite : public PolicyTest {};

struct Op {
  const char* what;
  std::function<HRESULT(IVLServerInfo2*)> call;
  HRESULT allowed;                    // result for the system account and administrators
  // Picked by whether the expected result succeeds, so a refused caller's event uses failId.
  DWORD okId, failId;
  std::vector<std::string> inserts;   // before the caller
  std::function<std::string()> state; // the registry afterwards
  std::string written, untouched;     // state() after an allowed and after a refused write
  bool checked = true;                // false: the type is refused before the access check
};

}  // namespace

TEST_F(PolicyWrite, CallersOperationsRegistryAndAudit) {
  const Source local = Source::Of(Source::Local);
  // Sent as QWORD array elements; stored, they read back as the multi-string
  // "0000000000000001|00000000000000A0||".
  uint64_t rules[] = {1, 0xA0};
  VL_SERVER_VALUE elems[2]{};
  for (int i = 0; i < 2; ++i) {
    elems[i].type = VL_VALUE_QWORD;
    elems[i].qwValue = rules[i];
  }
  VL_SERVER_VALUE array{};
  array.type = VL_VALUE_ARRAY;
  array.array = {2, elems};
  VL_SERVER_VALUE qword{};
  qword.type = VL_VALUE_QWORD;
  qword.qwValue = 5;
  BYTE bytes[2] = {1, 2};
  VL_SERVER_VALUE blob{};
  blob.type = VL_VALUE_BLOB;
  blob.blob = {2, bytes};
  VL_SERVER_VALUE text{};
  text.type = VL_VALUE_STRING;
  text.pwszValue = const_cast<WCHAR*>(u"via SetItem");
  const VL_SERVER_VALUE d3 = Dword(3, 9), d4 = Dword(4, 3);

  // The untouched strings follow the resets below: OTPLength starts at 6 ("4:6") and reads "4:8"
  // after an allowed SetItemLong. Policy rows probe the application key then the main key. So "-
  // 4:3" means the prefixed RuntimePolicy multi-string gave way to a DWORD 3 in the main key, and
  // "- -" means the prefixed delete cleared both places.
  const std::vector<Op> ops = {
      {"SetItemLong", [](IVLServerInfo2* i) { return i->SetItemLong(u"TOTP\\OTPLength", 8); }, S_OK, 0x0110040B,
       0x8110040A, {"TOTP\\OTPLength", "6", "8"}, [] { return Local(std::u16string(kLocalKey) + u"\\TOTP", u"OTPLength"); },
       "4:8", "4:6"},
      {"SetItemString", [](IVLServerInfo2* i) { return i->SetItemString(u"STSPath", u"new"); }, S_OK, 0x0110040B,
       0x8110040A, {"STSPath", "old", "new"}, [] { return Local(kLocalKey, u"STSPath"); }, "1:new|", "1:old|"},
      {"SetItem string", [&](IVLServerInfo2* i) { return i->SetItem(u"FromMessage", &text); }, S_OK, 0x0110040B,
       0x8110040A, {"FromMessage", "via SetItem"}, [] { return Local(kLocalKey, u"FromMessage"); }, "1:via SetItem|", "-"},
      {"SetItem type 3", [&](IVLServerInfo2* i) { return i->SetItem(u"UserCacheSize", &d3); }, S_OK, 0x0110040B,
       0x8110040A, {"UserCacheSize", "0", "9"}, [] { return Local(kLocalKey, u"UserCacheSize"); }, "4:9", "-"},
      {"SetItem QWORD", [&](IVLServerInfo2* i) { return i->SetItem(u"SrvWeight", &qword); }, E_NOTIMPL, 0x0110040B,
       0x8110040A, {"SrvWeight"}, [] { return Local(kLocalKey, u"SrvWeight"); }, "-", "-", false},
      {"SetItem blob", [&](IVLServerInfo2* i) { return i->SetItem(u"SrvWeight", &blob); }, E_INVALIDARG, 0x0110040B,
       0x8110040A, {"SrvWeight"}, [] { return Local(kLocalKey, u"SrvWeight"); }, "-", "-", false},
      {"SetItem array", [&](IVLServerInfo2* i) { return i->SetItem(u"SrvWeight", &array); }, E_INVALIDARG, 0x0110040B,
       0x8110040A, {"SrvWeight"}, [] { return Local(kLocalKey, u"SrvWeight"); }, "-", "-", false},
      {"SetItem policy array", [&](IVLServerInfo2* i) { return i->SetItem(u"LogonPolicy", &array); }, S_OK, 0x0110040B,
       0x8110040A, {"LogonPolicy", "{...}", "{...}"},
       [] { return Local(kLocalApp, u"LogonPolicy") + " " + Local(kLocalKey, u"LogonPolicy"); },
       "7:0000000000000001|00000000000000A0|| -", "- 4:2"},
      {"SetItem policy DWORD", [&](IVLServerInfo2* i) { return i->SetItem((kApp + u"RuntimePolicy").c_str(), &d4); }, S_OK,
       0x0110040B, 0x8110040A, {vl::U8(kApp) + "RuntimePolicy", "{...}", "{...}"},
       [] { return Local(kLocalApp, u"RuntimePolicy") + " " + Local(kLocalKey, u"RuntimePolicy"); }, "- 4:3",
       "7:5|| -"},
      {"DeleteItem plain", [](IVLServerInfo2* i) { return i->DeleteItem(u"TOTP\\OTPLength"); },
       static_cast<HRESULT>(0x80070002), 0x01100409, 0x81100408, {"TOTP\\OTPLength"},
       [] { return Local(std::u16string(kLocalKey) + u"\\TOTP", u"OTPLength"); }, "4:6", "4:6"},
      {"DeleteItem prefixed", [](IVLServerInfo2* i) { return i->DeleteItem((kApp + u"LogonPolicy").c_str()); }, S_OK,
       0x01100409, 0x81100408, {vl::U8(kApp) + "LogonPolicy", "{...}"},
       [] { return Local(kLocalApp, u"LogonPolicy") + " " + Local(kLocalKey, u"LogonPolicy"); }, "- -",
       "7:FF|| 4:2"},
  };
  // allowed decides both whether the write lands and whether the expected result is the row's own
  // or E_ACCESSDENIED.
  struct Who {
    const char* name;
    vl::sec::TokenPtr token;
    bool allowed;
  } callers[] = {{"system", SystemCaller(), true}, {"admin", AdminCaller(kAdmin), true}, {"user", UserCaller(kUser), false}};

  for (const Who& who : callers) {
    for (const Op& op : ops) {
      SCOPED_TRACE(std::string(who.name) + " " + op.what);
      // The same starting values for every write.
      SetDword(local, u"TOTP\\OTPLength", 6);
      SetString(local, u"STSPath", u"old");
      SetDword(local, u"LogonPolicy", 2);
      // The prefixed LogonPolicy multi-string that the prefixed delete removes; its untouched
      // state reads "7:FF||".
      AuthNew(local, u"LogonPolicy", std::u16string(u"FF\0\0", 4));
      AuthNew(local, u"RuntimePolicy", std::u16string(u"5\0\0", 3));
      {
        vl::RegKey k;
        ASSERT_EQ(vl::RegKey::Open(vl::HKEY_LOCAL_MACHINE, kLocalKey, vl::KEY_ALL_ACCESS, k), ERROR_SUCCESS);
        // Values some rows create are removed so that their untouched state is "-".
        for (const char16_t* n : {u"FromMessage", u"UserCacheSize", u"SrvWeight", u"RuntimePolicy"}) k.DeleteValue(n);
        // For the policy array row, the main-key LogonPolicy is removed. When the application key
        // exists, its LogonPolicy is removed instead and the main-key DWORD 2 is restored, giving
        // "- 4:2".
        if (op.what == std::string("SetItem policy array")) k.DeleteValue(u"LogonPolicy");
        vl::RegKey app;
        if (op.what == std::string("SetItem policy array") &&
            vl::RegKey::Open(vl::HKEY_LOCAL_MACHINE, kLocalApp, vl::KEY_ALL_ACCESS, app) == ERROR_SUCCESS) {
          app.DeleteValue(u"LogonPolicy");
          k.SetDword(u"LogonPolicy", 2);
        }
      }
      // Verifying the starting state first keeps a leftover from the previous row from passing as
      // a refused write.
      std::string before = op.state();
      EXPECT_EQ(before, op.untouched);
      size_t seen = Events().size();
      HRESULT hr;
      {
        auto scope = As(who.token);
        // The impersonation scope closes before state and events are read, so those checks run as
        // the test itself.
        hr = op.call(info_.Get());
      }
      // Rows with checked false refuse the type before access, so every caller gets the row's
      // result: a user calling SetItem QWORD expects E_NOTIMPL, not E_ACCESSDENIED.
      HRESULT expected = who.allowed || !op.checked ? op.allowed : E_ACCESSDENIED;
      EXPECT_EQ(hr, expected);
      // A refused write must leave the registry as it was before the call.
      EXPECT_EQ(op.state(), who.allowed ? op.written : before);
      auto events = Events();
      // Every call, allowed or refused, appends exactly one event.
      ASSERT_EQ(events.size(), seen + 1);
      const auto& ev = events.back();
      EXPECT_EQ(ev[2], "1");  // audit level
      EXPECT_EQ(ev[5], vl::Format("%08X", SUCCEEDED(expected) ? op.okId : op.failId));
      std::vector<std::string> want = op.inserts;
      // Refused calls record the request without the current value. SetItemLong shows 0 where the
      // old 6 would be, SetItemString drops "old", and the prefixed delete drops its "{...}".
      if (!who.allowed && op.what == std::string("SetItemLong")) want = {"TOTP\\OTPLength", "0", "8"};
      if (!who.allowed && op.what == std::string("SetItemString")) want = {"STSPath", "new"};
      if (!who.allowed && op.what == std::string("DeleteItem prefixed")) want = {vl::U8(kApp) + "LogonPolicy"};
      for (const auto& c : CallerInserts(who.token)) want.push_back(c);
      // The error text of a failure is the last insert, after the caller.
      if (FAILED(expected)) want.push_back(vl::U8(VLLog::GetErrorMessage(expected).GetString()));
      EXPECT_EQ(Inserts(ev), want);
    }
  }
  // Argument errors are refused before any audit.
  auto scope = As(SystemCaller());
  size_t seen = Events().size();
  EXPECT_EQ(info_->SetItemLong(u"", 1), E_INVALIDARG);
  EXPECT_EQ(info_->SetItemString(u"X", nullptr), E_INVALIDARG);
  EXPECT_EQ(info_->SetItem(u"X", nullptr), E_INVALIDARG);
  EXPECT_EQ(info_->DeleteItem(nullptr), E_INVALIDARG);
  EXPECT_EQ(Events().size(), seen);
}

TEST_F(PolicyWrite, SecretsAreMaskedInEventsAndTrace) {
  TraceOn();
  StopHost();  // the provider reads the trace settings when its module loads again
  StartHost();
  auto scope = As(SystemCaller());
  // The GPO secret is only read back, never written through the interface, and must still stay out
  // of the trace.
  SetString(Source::Of(Source::Gpo), u"TOTP\\PNApiKey", u"gpo-secret-1");
  EXPECT_EQ(info_->SetItemString(u"SMTPLogonPassword", u"first-secret"), S_OK);
  // The leading backslash and other case reach the same value, as the read below returns
  // second-secret.
  EXPECT_EQ(info_->SetItemString(u"\\smtplogonpassword", u"second-secret"), S_OK);
  // A number under a secret name is masked as well; its digits are searched for in the trace
  // below.
  EXPECT_EQ(info_->SetItemLong(u"TOTP\\SMSApiKey", 424242), S_OK);
  WCHAR* s = nullptr;
  // S_FALSE is expected here, yet the value is still handed out and must be freed.
  EXPECT_EQ(info_->GetItemString(u"SMTPLogonPassword", &s), S_FALSE);
  EXPECT_EQ(std::u16string(s), u"second-secret");
  CoTaskMemFree(s);
  EXPECT_EQ(Ask(info_.Get(), u"TOTP\\PNApiKey").text, "s:gpo-secret-1");

  auto events = Events();
  // One event per write; the reads add none.
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(Inserts(events[0])[1], vl::U8(vlpolicy::kSecretMask));  // no old value: the new one is second
  EXPECT_EQ(Inserts(events[1])[1], vl::U8(vlpolicy::kSecretMask));
  // The second write had an old value, so both the old and the new inserts are masked.
  EXPECT_EQ(Inserts(events[1])[2], vl::U8(vlpolicy::kSecretMask));
  EXPECT_EQ(Inserts(events[2])[1], vl::U8(vlpolicy::kSecretMask));
  EXPECT_EQ(Inserts(events[2])[2], vl::U8(vlpolicy::kSecretMask));
  std::string all;
  for (const auto& r : ProviderTrace()) all += r + "\n";
  EXPECT_NE(all.find("CServerInfo::SetItemString"), std::string::npos) << "the provider traced";
  for (const char* secret : {"first-secret", "second-secret", "gpo-secret-1", "424242"})
    EXPECT_EQ(all.find(secret), std::string::npos) << secret;
  // The mask must appear, so secrets are replaced rather than dropped from the trace.
  EXPECT_NE(all.find(vl::U8(vlpolicy::kSecretMask)), std::string::npos);
}

TEST_F(PolicyWrite, DamagedMachineHiveFailsDeleteItem) {
  auto scope = As(SystemCaller());
  // Gives DeleteItem a value to find once the hive is read again.
  AuthNew(Source::Of(Source::Local), u"LogonPolicy", std::u16string(u"1\0\0", 3));
  ASSERT_EQ(info_->SetItemLong(u"Loaded", 1), S_OK);  // the event-log service is loaded now
  // The machine hive file is overwritten with text that is not a hive. The cache reset that
  // follows makes the next access read the file again.
  std::ofstream(vl::paths::StateDir() + "/registry/machine.reg", std::ios::trunc) << "not a hive\n";
  vl::RegResetCache();
  // The corruption must surface as its own HRESULT rather than as not found.
  EXPECT_EQ(info_->DeleteItem(u"LogonPolicy"), HRESULT_FROM_WIN32(ERROR_REGISTRY_CORRUPT));
}

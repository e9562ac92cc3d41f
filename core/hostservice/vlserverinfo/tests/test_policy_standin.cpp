// The policy-query component answers through the provider on the calling thread and
// withholds secret-holding values from callers that are neither the system account nor
// administrators.
#include "vlserverinfo/tests/support/policytest.h"

using namespace vltest;

namespace {

// Registers the policy-settings component as a system component while the host is stopped, then
// starts the host and gets the component's interface from it. For each of three callers it checks
// the batched GetPolicySettings answers against a direct Ask on the server-info object made as
// that same caller. The first three names hold secrets: a plain user gets E_ACCESSDENIED and no
// value for them. All other answers must match the direct query in result and rendered value.
constexpr CLSID kPolicySettings = vl::GuidLiteral("05BFB732-EBDE-40A3-A4C5-6EA1E9AAA805");
const std::string kStandin = std::string(VL_POLICY_MODULE_DIR) + "/libvlpolicysettings.so";
constexpr uid_t kUser = 4100;

class PolicyStandin : public PolicyTest {};

}  // namespace

TEST_F(PolicyStandin, AnswersLikeGetInfoButWithholdsSecretsFromUsers) {
  StopHost();
  AddSystem(u"CVLPolicySettings", kPolicySettings, kStandin);
  StartHost();
  vl::ComPtr<IVLPolicySettings> query;
  ASSERT_EQ(host_->QueryInterface(IID_PPV_ARGS(&query)), S_OK);
  SetString(Source::Of(Source::Local), u"SMTPLogonPassword", u"smtp-secret");
  SetString(Source::Of(Source::Local), u"TOTP\\PNApiKey", u"pn-secret");  // reached through "TOTP\\\\PNApiKey" too
  SetDword(Source::Of(Source::Gpo), u"StandaloneMode", 1);
  AuthNew(Source::Of(Source::Gpo), u"RuntimePolicy", std::u16string(u"5\0\0", 3));
  // The user's RuntimePolicy (9) differs from the GPO one (5), so the final query can tell which
  // source answered the user.
  AuthNew(Source::ForUser(kUser), u"RuntimePolicy", std::u16string(u"9\0\0", 3));

  // Two spellings of the SMTP password and a doubled-backslash key path check that withholding
  // follows the resolved item and not the literal name. The first three entries are the secrets,
  // matching i < 3 below.
  const std::u16string names[] = {u"SMTPLogonPassword", u"\\smtplogonpassword", u"TOTP\\\\PNApiKey", u"RuntimePolicy",
                                  u"StandaloneMode"};
  struct Who {
    const char* name;
    vl::sec::TokenPtr token;
    bool privileged;
  } callers[] = {{"system", SystemCaller(), true}, {"admin", AdminCaller(4101), true}, {"user", UserCaller(kUser), false}};
  for (const Who& who : callers) {
    auto scope = As(who.token);
    VL_SERVER_INFO_EX items[std::size(names)];
    // Each entry starts with S_OK and an empty value. The call returns S_OK overall and reports
    // per item in hr.
    for (size_t i = 0; i < std::size(names); ++i) items[i] = {names[i].c_str(), S_OK, {}};
    ASSERT_EQ(query->GetPolicySettings(static_cast<DWORD>(std::size(names)), items), S_OK);
    for (size_t i = 0; i < std::size(names); ++i) {
      SCOPED_TRACE(std::string(who.name) + " " + vl::U8(names[i]));
      Answer direct = Ask(info_.Get(), names[i]);
      bool secret = i < 3;
      if (secret && !who.privileged) {
        EXPECT_EQ(items[i].hr, E_ACCESSDENIED);
        EXPECT_EQ(items[i].value.type, VL_VALUE_NONE);
      } else {
        EXPECT_EQ(items[i].hr, direct.hr);
        EXPECT_EQ(ValueString(items[i].value), direct.text);
        // Rules out a vacuous pass where both sides are empty.
        EXPECT_NE(direct.text, "");
      }
      // Freed for denied entries too, whose type is VL_VALUE_NONE.
      VlFreeServerValue(items[i].value);
    }
  }
  // The user's own RuntimePolicy came through for the user.
  auto scope = As(UserCaller(kUser));
  VL_SERVER_INFO_EX one{u"RuntimePolicy", S_OK, {}};
  ASSERT_EQ(query->GetPolicySettings(1, &one), S_OK);
  EXPECT_EQ(ValueString(one.value), "a:[q:9]");
  VlFreeServerValue(one.value);
  // A null item array is refused even with a count of 1.
  EXPECT_EQ(query->GetPolicySettings(1, nullptr), E_POINTER);
}

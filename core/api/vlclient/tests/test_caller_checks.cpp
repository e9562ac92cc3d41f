// The identity tests of the server half against the host in this process: the real
// name translator (with a scripted directory for principal names), the real policy
// provider and the test kiosk account control, called as an RPC caller in a session.
#include <memory>
#include <string>

#include "names_support/names_fixture.h"
#include "vlclient/src/callerchecks.h"
#include "vlclient/src/rpchost.h"
#include "vlclient/tests/modules/clientcomps.h"
#include "vlcommon/nametranslator.h"
#include "vlhostproc/tests/hosttest.h"
#include "vlinterfaces/kiosk.h"
#include "vlinterfaces/serverinfo.h"
#include "vlplatform/identity.h"
#include "vlplatform/paths.h"
#include "vlplatform/token.h"
#include "vltest/peer.h"

namespace {

// The exact failure IsKioskSharedAccount must return when the caller names its session's shared
// account and generic credentials are not allowed.
constexpr HRESULT kRefused = static_cast<HRESULT>(0x8007055D);
constexpr uid_t kDaemon = 1;
// The session the kiosk account is set for; kSession + 1 serves as a session without it.
constexpr uint32_t kSession = 4;
const std::string kComps = std::string(VL_CLIENT_TEST_MODULE_DIR) + "/libvlclienttestcomps.so";

class CallerChecksTest : public vltest::HostTest {
 protected:
  void SetUp() override {
    HostTest::SetUp();
    // The local account domain, used as the prefix of every domain\name form below.
    nb_ = vl::W(vl::sec::AccountDomainName());
    dir_ = std::make_shared<namestest::FakeDirectory>(nullptr);
    // A principal name of the directory that stands for the local account nobody.
    dir_->Add(vlhost::names::DS_USER_PRINCIPAL_NAME, vlhost::names::DS_NT4_ACCOUNT_NAME, u"kiosk@corp.test",
              nb_ + u"\\nobody");
    // The directory is installed before the host is created and cleared only after the host is
    // released in TearDown.
    vlhost::names::SetDirectory(dir_);
    AddSystem(u"VLTestKiosk", CLSID_VLTestKiosk, kComps);
    AddSystem(u"CServerInfo", CLSID_ServerInfo, vl::paths::ModuleDir() + "/libvlserverinfo.so");
    // Both components are added before the host is registered, and the host is initialised before
    // the kiosk interface is queried from it.
    RegisterHost();
    ASSERT_EQ(CreateHost(host_), S_OK);
    ASSERT_EQ(host_->QueryInterface(IID_PPV_ARGS(&init_)), S_OK);
    ASSERT_EQ(init_->Init(), S_OK);
    ASSERT_EQ(host_->QueryInterface(IID_PPV_ARGS(&kiosk_)), S_OK);
  }
  void TearDown() override {
    kiosk_.Reset();
    // TearDown runs in reverse order: the kiosk interface is released, then Term is called, then
    // the host is released.
    if (init_) init_->Term();
    init_.Reset();
    host_.Reset();
    vlhost::names::SetDirectory(nullptr);
    HostTest::TearDown();
  }

  // An ASSERT failure here ends only this helper and not the calling test. The key is created
  // under HKLM if it is absent.
  static void SetDword(const char16_t* key, const char16_t* name, DWORD v) {
    vl::RegKey k;
    ASSERT_EQ(vl::RegKey::Create(vl::HKEY_LOCAL_MACHINE, key, vl::KEY_ALL_ACCESS, k), ERROR_SUCCESS);
    ASSERT_EQ(k.SetDword(name, v), ERROR_SUCCESS);
  }
  // An RPC caller of uid in a session.
  static std::unique_ptr<vl::sec::CallerTokenScope> Caller(uid_t uid, uint32_t session) {
    // The token for uid is copied into a shared Token so its session can be overridden. The
    // returned scope makes it the RPC caller until the scope is destroyed.
    auto t = std::make_shared<vl::sec::Token>(*vl::sec::TokenForUnixIdentity(uid, uid, getpid()));
    t->sessionId = session;
    return std::make_unique<vl::sec::CallerTokenScope>(t, vl::sec::CallKind::Rpc);
  }

  std::u16string nb_;
  std::shared_ptr<namestest::FakeDirectory> dir_;
  vl::ComPtr<IUnknown> host_;
  vl::ComPtr<IVLComponentInit> init_;
  vl::ComPtr<IVLKioskAccountControl> kiosk_;
};

TEST_F(CallerChecksTest, KioskSharedAccountTable) {
  const std::u16string nobodySam = nb_ + u"\\nobody", daemonSam = nb_ + u"\\daemon";
  const std::u16string nobodySid = vl::sec::UserSid(vltest::kNobody).ToWString();
  struct Case {
    const char* what;
    DWORD mode, allow;
    std::u16string shared;  // the session's account; empty for none
    std::u16string user;
    ULONG type;
    // The type pairs with the form of the name: 3 for domain\name, 8 for a SID string and 6 for a
    // principal name.
    HRESULT result;  // S_OK: any success (the translator's code)
  } cases[] = {
      {"mode off", 0, 0, nobodySam, nobodySam, 3, S_FALSE},
      {"generic credentials allowed", 1, 1, nobodySam, nobodySam, 3, S_FALSE},
      {"account form", 1, 0, nobodySam, nobodySam, 3, kRefused},
      {"SID form", 1, 0, nobodySam, nobodySid, 8, kRefused},
      {"principal form", 1, 0, nobodySam, u"kiosk@corp.test", 6, kRefused},
      {"shared by principal name", 1, 0, u"kiosk@corp.test", nobodySam, 3, kRefused},
      {"shared by principal name, SID form", 1, 0, u"kiosk@corp.test", nobodySid, 8, kRefused},
      {"another account", 1, 0, nobodySam, daemonSam, 3, S_OK},
      {"user without a SID", 1, 0, nobodySam, nb_ + u"\\no-such-user", 3, S_FALSE},
      {"shared account without a SID", 1, 0, u"gone@corp.test", nobodySam, 3, S_FALSE},
      {"no account for the session", 1, 0, u"", nobodySam, 3, S_FALSE},
  };
  // Refusal is expected only when the user and the session's account resolve to the same SID,
  // whatever form either is given in. S_FALSE is expected when the mode is off, when generic
  // credentials are allowed, when either SID cannot be found, or when the session has no account.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SetDword(u"SOFTWARE\\Policies\\Veltrane\\Ostrel", u"KioskLogon", c.mode);
    SetDword(u"SOFTWARE\\Veltrane\\Policies", u"AllowGenAcctCredents", c.allow);
    // Both policy values are rewritten for each case, and the mode is reset so that the values
    // just written take effect.
    vlclient::ResetKioskLogonMode();
    // Clearing first keeps an account set by an earlier case from carrying into this one.
    ASSERT_EQ(kiosk_->ClearKioskAccount(kSession), S_OK);
    if (!c.shared.empty()) {
      ASSERT_EQ(kiosk_->SetKioskAccount(kSession, c.shared.c_str(), u"pw"), S_OK);
    }
    auto as = Caller(vltest::kNobody, kSession);
    HRESULT hr = vlclient::IsKioskSharedAccount(c.user.c_str(), c.type);
    if (c.result == S_OK)
      EXPECT_TRUE(SUCCEEDED(hr)) << std::hex << hr;
    else
      EXPECT_EQ(hr, c.result) << std::hex << hr;
  }
  // The account of the caller's own session decides: in another session nobody is
  // refused.
  SetDword(u"SOFTWARE\\Veltrane\\Policies", u"AllowGenAcctCredents", 0);
  ASSERT_EQ(kiosk_->SetKioskAccount(kSession, nobodySam.c_str(), u"pw"), S_OK);
  // The scope has to stay alive across the call. The mode is still the last case's, which is on.
  auto other = Caller(vltest::kNobody, kSession + 1);
  EXPECT_EQ(vlclient::IsKioskSharedAccount(nobodySam.c_str(), 3), S_FALSE);
}

TEST_F(CallerChecksTest, IsSelfComparesTheCallersSid) {
  const std::u16string nobodySam = nb_ + u"\\nobody";
  const std::u16string nobodySid = vl::sec::UserSid(vltest::kNobody).ToWString();
  struct Case {
    uid_t caller;  // -1: no call in progress
    std::u16string user;
    ULONG type;
    bool self;
  } cases[] = {
      {vltest::kNobody, nobodySam, 3, true},
      {vltest::kNobody, nobodySid, 8, true},
      {vltest::kNobody, u"kiosk@corp.test", 6, true},
      {kDaemon, nobodySam, 3, false},
      {vltest::kNobody, nb_ + u"\\no-such-user", 3, false},
      {vltest::kNobody, u"", 3, false},
      {static_cast<uid_t>(-1), nobodySam, 3, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(vl::U8(c.user) + " as " + std::to_string(c.caller));
    std::unique_ptr<vl::sec::CallerTokenScope> as;
    // With -1 no caller scope is made, so IsSelf runs with no call in progress. Each case's scope
    // ends with its loop iteration.
    if (c.caller != static_cast<uid_t>(-1)) as = Caller(c.caller, kSession);
    // Nobody's account matches in all three forms, the principal name among them through the fake
    // directory. Another uid, an unknown name, an empty name and no caller all give false.
    EXPECT_EQ(vlclient::IsSelf(nullptr, c.user.c_str(), c.type), c.self);
    // The caller is not left impersonated.
    EXPECT_EQ(vl::sec::ThreadToken(), nullptr);
  }
}

}  // namespace

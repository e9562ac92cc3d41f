// The kiosk shared account refused from client processes while kiosk logon is on (read
// once per process: every test here turns it on before the first listener): for
// registrations (the multiplexor's operation store), contexts, and identification.
// The host runs in this process with the real policy provider and name translator, the
// test kiosk account control and verification operation, and the fake.
#include <unistd.h>

#include <algorithm>

#include "authtest.h"
#include "opclienttest.h"
#include "vlinterfaces/kiosk.h"
#include "vlinterfaces/serverinfo.h"
#include "vlplatform/session.h"

namespace {

using cltest::ClientPeer;
using cltest::kSession;

class ClientKioskTest : public cltest::WithTestDevices<cltest::AuthTest> {
 protected:
  void AddComponents() override {
    vl::RegKey k;
    ASSERT_EQ(vl::RegKey::Create(vl::HKEY_LOCAL_MACHINE, u"SOFTWARE\\Policies\\Veltrane\\Ostrel", vl::KEY_ALL_ACCESS, k),
              ERROR_SUCCESS);
    ASSERT_EQ(k.SetDword(u"KioskLogon", 1), ERROR_SUCCESS);
    WithTestDevices::AddComponents();
    if (HasFatalFailure()) return;
    AddSystem(u"VLTestKiosk", CLSID_VLTestKiosk, cltest::kTestComps);
    AddSystem(u"CServerInfo", CLSID_ServerInfo, vl::paths::ModuleDir() + "/libvlserverinfo.so");
    AddRegular(u"Op2", VLTYPE_RegisterOp, VL_TEST_OP_MODULE);
  }
  void SetUp() override {
    WithTestDevices::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_EQ(host_->QueryInterface(IID_PPV_ARGS(&kiosk_)), S_OK);
    // The shared account of the clients' session is this test's own account.
    me_ = Sam(getuid());
    std::u16string shared = vl::W(me_);
    ASSERT_EQ(kiosk_->SetKioskAccount(kSession, shared.c_str(), u"kiosk-password"), S_OK);
  }
  void TearDown() override {
    kiosk_.Reset();
    WithTestDevices::TearDown();
  }
  // The test operation's lines of pid.
  std::vector<std::string> OpLines(pid_t pid) { return Lines("P" + std::to_string(pid) + " "); }
  size_t KioskChecks() { return Lines("Kiosk GetKioskAccount").size(); }

  vl::ComPtr<IVLKioskAccountControl> kiosk_;
  std::string me_;
};

TEST_F(ClientKioskTest, RegistrationAndContextForTheSharedAccountAreRefused) {
  ClientPeer c(static_cast<uid_t>(-1), kSession);
  ASSERT_TRUE(c.Ready());
  ASSERT_EQ(c.Do("init"), "VLFPInit 0x00000000");
  EXPECT_EQ(c.Do("reg zero " + me_ + " 3"), "reg 0x8007055D 0");
  EXPECT_EQ(c.Do("ctx " + me_ + " 3"), "ctx 0x8007055D 0");
  EXPECT_TRUE(OpLines(c.Pid()).empty());
  EXPECT_TRUE(Calls("OpenContext").empty());
  // Anybody else: the store and the operation list are asked.
  std::string daemon = Sam(1);
  EXPECT_EQ(c.Do("reg zero " + daemon + " 3").rfind("reg 0x00000000 ", 0), 0u);
  EXPECT_EQ(c.Do("ctx " + daemon + " 3").rfind("ctx 0x00000000 ", 0), 0u);
  auto lines = OpLines(c.Pid());
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0].rfind("P" + std::to_string(c.Pid()) + " create enrol", 0), 0u) << lines[0];
  EXPECT_EQ(Calls("OpenContext"), (std::vector<std::string>{"OpenContext " + daemon + " 3"}));
  EXPECT_EQ(KioskChecks(), 4u);
  c.Say("term");
}

TEST_F(ClientKioskTest, IdentificationNeverAnswersTheSharedAccount) {
  ClientPeer c(static_cast<uid_t>(-1), kSession);
  ASSERT_TRUE(c.Ready());
  ASSERT_EQ(c.Do("init"), "VLFPInit 0x00000000");
  const std::u16string shared = vl::W(me_);
  const std::string sharedCred = std::to_string(StoreCredential(5, shared, 3));
  const std::string nobodyCred = std::to_string(StoreCredential(5, u"", 0));
  const std::string otherCred = std::to_string(StoreCredential(5, vl::W(Sam(1)), 3));

  // Nobody identified: no kiosk test.
  EXPECT_EQ(c.Do("identify " + nobodyCred), "identify 0x00000001 null 0");
  EXPECT_EQ(KioskChecks(), 0u);
  // Identified: the test runs after the operation and refuses the shared account.
  EXPECT_EQ(c.Do("identify " + sharedCred), "identify 0x8007055D null 0");
  EXPECT_EQ(c.Do("identify " + otherCred), "identify 0x00000000 " + Sam(1) + " 3");
  EXPECT_EQ(KioskChecks(), 2u);
  // Before the operation: it is not asked for the shared account.
  EXPECT_EQ(c.Do("identifyuser " + sharedCred + " " + me_ + " 3"), "identifyuser 0x8007055D");
  EXPECT_EQ(c.Do("identifyuser " + otherCred + " " + Sam(1) + " 3"), "identifyuser 0x00000000");
  EXPECT_EQ(Lines("AuthOp IdentifyUser"),
            (std::vector<std::string>{"AuthOp IdentifyUser " + otherCred + " " + Sam(1) + " 3 -> 0x00000000"}));
  c.Say("term");
}

}  // namespace

// The kiosk account, kiosk membership and endpoint registration from client processes of
// several accounts placed in sessions of the session table. The host runs in this process
// with the test kiosk account control and the fake outside services.
#include <unistd.h>

#include <map>

#include "authtest.h"
#include "vlinterfaces/kiosk.h"
#include "vlinterfaces/outside.h"
#include "vlplatform/session.h"

namespace {

using cltest::ClientPeer;

constexpr uid_t kNobody = 65534;
constexpr uid_t kDaemon = 1;
// nobody's session, daemon's session, and a session without a kiosk account.
constexpr ULONG kNobodySession = 5;
constexpr ULONG kDaemonSession = 6;
constexpr ULONG kBareSession = 7;

class KioskAccountTest : public cltest::AuthTest {
 protected:
  void AddComponents() override {
    AuthTest::AddComponents();
    AddSystem(u"VLTestKiosk", CLSID_VLTestKiosk, cltest::kTestComps);
  }
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to run clients as uids 65534 and 1";
    AuthTest::SetUp();
    if (HasFatalFailure()) return;
    OpenMailslotFolder();
    std::vector<vl::session::SessionInfo> sessions;
    for (auto [id, uid] : {std::pair{kNobodySession, kNobody}, {kDaemonSession, kDaemon}, {kBareSession, kNobody}}) {
      vl::session::SessionInfo s;
      s.id = id;
      s.connected = s.active = true;
      s.uid = uid;
      s.user = "u" + std::to_string(uid);
      sessions.push_back(s);
    }
    ASSERT_EQ(vl::session::WriteSessionTable(sessions), ERROR_SUCCESS);
    ASSERT_EQ(host_->QueryInterface(IID_PPV_ARGS(&kiosk_)), S_OK);
    ASSERT_EQ(kiosk_->SetKioskAccount(kNobodySession, vl::W(Sam(kNobody)).c_str(), u"kiosk-pw"), S_OK);
  }
  void TearDown() override {
    kiosk_.Reset();
    AuthTest::TearDown();
  }
  std::unique_ptr<ClientPeer> Client(uid_t uid, ULONG session) {
    auto c = std::make_unique<ClientPeer>(uid, session);
    EXPECT_TRUE(c->Ready());
    EXPECT_EQ(c->Do("init"), "VLFPInit 0x00000000");
    return c;
  }
  std::map<ULONG, std::u16string> Endpoints() {
    std::map<ULONG, std::u16string> e;
    EXPECT_EQ(fake_->Endpoints(e), S_OK);
    return e;
  }

  vl::ComPtr<IVLKioskAccountControl> kiosk_;
};

TEST_F(KioskAccountTest, PasswordGoesToTheSharedAccountAndTheSystemOnly) {
  const std::string expected = "kiosk 0x00000000 " + Sam(kNobody) + " kiosk-pw";
  EXPECT_EQ(Client(kNobody, kNobodySession)->Do("kiosk"), expected);
  EXPECT_EQ(Client(getuid(), kNobodySession)->Do("kiosk"), expected);
  // Another account placed in the session gets nothing.
  EXPECT_EQ(Client(kDaemon, kNobodySession)->Do("kiosk"), "kiosk 0x80070005 null null");
  // No account for the session: the component's failure.
  EXPECT_EQ(Client(kNobody, kBareSession)->Do("kiosk"), "kiosk 0x80070002 null null");
  EXPECT_EQ(Lines("Kiosk GetKioskAccount").size(), 4u);
}

TEST_F(KioskAccountTest, MembershipIsTheIdentificationServicesAnswer) {
  auto c = Client(kNobody, kNobodySession);
  for (HRESULT hr : {S_OK, S_FALSE, MakeHResult(0x80070564)}) {
    ASSERT_EQ(fake_->Script("IsMember", hr, "blob", 0), S_OK);
    char want[32];
    snprintf(want, sizeof want, "member 0x%08X", static_cast<unsigned>(hr));
    EXPECT_EQ(c->Do("member alice 3"), want);
  }
  EXPECT_EQ(Calls("IsMember"), std::vector<std::string>(3, "IsMember alice 3"));
}

TEST_F(KioskAccountTest, EndpointsAreKeptPerSessionOfTheirUser) {
  auto nobody = Client(kNobody, kNobodySession);
  auto daemon = Client(kDaemon, kDaemonSession);
  EXPECT_EQ(nobody->Do("endpoint wss://a"), "endpoint 0x00000000");
  EXPECT_EQ(daemon->Do("endpoint wss://b"), "endpoint 0x00000000");
  EXPECT_EQ(Endpoints(), (std::map<ULONG, std::u16string>{{kNobodySession, u"wss://a"}, {kDaemonSession, u"wss://b"}}));

  EXPECT_EQ(nobody->Do("unendpoint"), "unendpoint 0x00000000");
  EXPECT_EQ(Endpoints(), (std::map<ULONG, std::u16string>{{kDaemonSession, u"wss://b"}}));
  // Nothing registered: the registry's answer.
  EXPECT_EQ(nobody->Do("unendpoint"), "unendpoint 0x80070002");

  // daemon placed in nobody's session may neither register nor remove there.
  auto intruder = Client(kDaemon, kNobodySession);
  EXPECT_EQ(intruder->Do("endpoint wss://evil"), "endpoint 0x80070005");
  EXPECT_EQ(daemon->Do("unendpoint"), "unendpoint 0x00000000");
  EXPECT_EQ(intruder->Do("unendpoint"), "unendpoint 0x80070005");
  EXPECT_EQ(Endpoints(), (std::map<ULONG, std::u16string>{}));
  EXPECT_EQ(Calls("RegisterEndpoint"), (std::vector<std::string>{"RegisterEndpoint 5 wss://a", "RegisterEndpoint 6 wss://b"}));
  EXPECT_EQ(Calls("UnregisterEndpoint"),
            (std::vector<std::string>{"UnregisterEndpoint 5", "UnregisterEndpoint 5", "UnregisterEndpoint 6"}));
}

TEST_F(KioskAccountTest, RegistryRefusalAndAbsenceReachTheCaller) {
  auto c = Client(kNobody, kNobodySession);
  ASSERT_EQ(fake_->Script("RegisterEndpoint", E_ACCESSDENIED, "", 0), S_OK);
  EXPECT_EQ(c->Do("endpoint wss://a"), "endpoint 0x80070005");
  ASSERT_EQ(fake_->Answer(vl::IidOf<IVLEndpointRegistry>(), false), S_OK);
  EXPECT_EQ(c->Do("endpoint wss://a"), "endpoint 0x80004003");
  EXPECT_EQ(c->Do("unendpoint"), "unendpoint 0x80004003");
  EXPECT_TRUE(Endpoints().empty());
}

}  // namespace

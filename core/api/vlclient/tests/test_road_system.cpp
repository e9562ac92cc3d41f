// The road of an ordinary account against a host run by root, as an installed system runs
// it, on a fresh root: nothing but the host prepares the session for its user (the window
// folders of the session, the user's hive folder). Clients are real processes of other
// accounts in sessions of their own.
#include <sys/stat.h>

#include "roadtest.h"
#include "vlplatform/identity.h"

namespace roadtest {
namespace {

constexpr uid_t kThird = vltest::kNobody - 1;
constexpr uid_t kSessionless = vltest::kNobody - 2;
constexpr DWORD kLaterSession = kSession + 1;

class SystemHostRoadTest : public RoadTest {
 protected:
  SystemHostRoadTest() { makeWindowTable_ = false; }
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root: the host runs as root and the clients as other accounts";
    RoadTest::SetUp();
  }
  // vlreg as another account (staged where that account can reach it).
  static vltest::PeerResult RegAs(uid_t uid, const std::vector<std::string>& args) {
    vltest::PeerOptions o = vltest::PeerOptions::AsUser(uid, uid);
    o.pipeStderr = true;
    vltest::PeerProcess p(Bin("vlreg"), args, o);
    return p.Communicate("", 60000);
  }
  static vltest::PeerResult SetOwnValue(uid_t uid) {
    return RegAs(uid, {"set", "HKCU\\Software\\RoadSettings", "/v", "Seen", "/t", "REG_DWORD", "/d", "1"});
  }
  // A folder of root with exactly mode.
  static bool RootFolder(const std::string& path, mode_t mode) {
    struct stat st{};
    return lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == 0 && (st.st_mode & 07777) == mode;
  }
  static std::string HiveFolder(uid_t uid) {
    return vl::paths::StateDir() + "/registry/users/" + vl::UserSidString(uid);
  }
};

TEST_F(SystemHostRoadTest, AnOrdinaryAccountCapturesAndWritesItsOwnHive) {
  EXPECT_TRUE(RootFolder(vl::paths::RunDir() + "/desktop", 0755));
  EXPECT_TRUE(RootFolder(vl::desktop::TableDir(kSession), 01777));
  auto out = Road({"--capture-only"});
  EXPECT_TRUE(InOrder(Events(out), {std::string("WN_RECONNECT"), std::string("WN_FINGER_TOUCHED"),
                                    std::string("WN_IMAGE_READY"), std::string("WN_COMPLETED")}))
      << testing::PrintToString(out);
  ASSERT_FALSE(out.empty());
  EXPECT_EQ(out.back(), "result ok");
  auto r = SetOwnValue(clientUid_);
  EXPECT_EQ(r.rc, 0) << r.out << r.err;
}

TEST_F(SystemHostRoadTest, ASessionThatAppearsLaterIsPreparedForItsUser) {
  vl::session::SessionInfo s;
  s.id = kLaterSession;
  s.remote = s.connected = s.active = true;
  s.uid = kThird;
  s.user = "u" + std::to_string(kThird);
  s.name = "Remote";
  ASSERT_EQ(vl::session::UpdateSession(s), ERROR_SUCCESS);
  ASSERT_TRUE(vltest::WaitFor([&] {
    return RootFolder(vl::desktop::TableDir(kLaterSession), 01777) && access(HiveFolder(kThird).c_str(), F_OK) == 0;
  }, std::chrono::seconds(60))) << "the host did not prepare the session";
  auto r = SetOwnValue(kThird);
  EXPECT_EQ(r.rc, 0) << r.out << r.err;

  // Its user's window comes to the front of that session; the first user's window
  // folder is out of its reach.
  auto p = Peer(kThird, kLaterSession);
  EXPECT_EQ(Do(*p, "init"), "VLFPInit 0x00000000");
  EXPECT_EQ(Do(*p, "win A").rfind("win A 0x", 0), 0u);
  EXPECT_EQ(Do(*p, "fg A"), "fg 0");
  p->Say("quit");
}

TEST_F(SystemHostRoadTest, AnAccountWithoutASessionHasItsHiveAfterItsFirstCall) {
  ASSERT_NE(access(HiveFolder(kSessionless).c_str(), F_OK), 0);
  EXPECT_NE(SetOwnValue(kSessionless).rc, 0);  // nobody made its hive folder yet
  vltest::PeerProcess p(VL_CLIENT_PEER, {Module("libvlclient.so"), "--as",
                                         std::to_string(kSessionless) + ":" + std::to_string(kSessionless)});
  ASSERT_NE(p.Expect("ready ", 20000), "<none>");
  EXPECT_EQ(Do(p, "init"), "VLFPInit 0x00000000");
  EXPECT_EQ(Do(p, "devs").rfind("devs 0x00000000 ", 0), 0u);
  EXPECT_EQ(access(HiveFolder(kSessionless).c_str(), F_OK), 0);
  auto r = SetOwnValue(kSessionless);
  EXPECT_EQ(r.rc, 0) << r.out << r.err;
  p.Say("quit");
}

}  // namespace
}  // namespace roadtest

// A user's policy key belongs to the system account: the user cannot set his own
// per-user policies, and what he writes into his own hive file below the key is not
// answered. Runs as root (it switches a child to uid 65534).
#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>

#include "vlplatform/identity.h"
#include "vlplatform/paths.h"
#include "vlserverinfo/tests/support/policytest.h"
#include "vltest/peer.h"

using namespace vltest;
namespace fs = std::filesystem;

namespace {

// Runs argv (or body when argv is empty) in a child switched to uid 65534; its exit code.
int AsNobody(const std::vector<std::string>& argv, const std::function<int()>& body = {}) {
  pid_t pid = fork();
  if (pid == 0) {
    if (setgroups(0, nullptr) || setgid(kNobody) || setuid(kNobody)) _exit(99);
    if (argv.empty()) _exit(body());
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execv(args[0], args.data());
    _exit(98);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
}

class PolicyUsers : public PolicyTest {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to switch to uid 65534";
    // The tool and its library where uid 65534 can reach them, whatever the checkout's modes;
    // the variable is set before the host in this process starts its threads.
    staged_ = std::make_unique<vltest::StagedProgram>(std::string(VL_POLICY_BIN_DIR) + "/vlreg");
    ASSERT_TRUE(staged_->Ok());
    stage_ = staged_->Dir();
    setenv("LD_LIBRARY_PATH", staged_->LibraryPath().c_str(), 1);
    PolicyTest::SetUp();
    chmod(root_.c_str(), 0755);
  }
  void TearDown() override {
    unsetenv("LD_LIBRARY_PATH");
    if (geteuid() == 0) PolicyTest::TearDown();
  }
  std::unique_ptr<vltest::StagedProgram> staged_;
  std::string stage_;
};

}  // namespace

TEST_F(PolicyUsers, OnlyTheSystemAccountWritesAUsersPolicyKey) {
  const std::string key = "HKCU\\SOFTWARE\\Policies\\Veltrane\\Ostrel";
  EXPECT_EQ(AsNobody({stage_ + "/vlreg", "set", key, "/v", "KioskRuntimePolicy", "/t", "REG_DWORD", "/d", "5"}), 3);
  EXPECT_EQ(AsNobody({stage_ + "/vlreg", "set", "HKCU\\Software\\Policies", "/v", "X", "/d", "y"}), 3);
  vl::RegKey profile;  // the user's hive folder, made by the system account
  ASSERT_EQ(vl::RegKey::Create(vl::HKEY_USERS, vl::W(vl::UserSidString(kNobody)), vl::KEY_ALL_ACCESS, profile),
            ERROR_SUCCESS);
  EXPECT_EQ(AsNobody({stage_ + "/vlreg", "set", "HKCU\\Software\\Mine", "/v", "X", "/d", "y"}), 0);

  // Written straight into the user's own hive file: ignored below the key.
  std::string sid = vl::UserSidString(kNobody);
  std::string hive = vl::paths::StateDir() + "/registry/users/" + sid + "/" + sid + ".reg";
  EXPECT_EQ(AsNobody({}, [&] {
              std::ofstream f(hive, std::ios::app);
              f << "\n[SOFTWARE\\Policies\\Veltrane\\Ostrel]\n\"KioskRuntimePolicy\"=dword:00000005\n";
              return f.good() ? 0 : 1;
            }),
            0);
  vl::RegResetCache();
  auto user = UserCaller(kNobody);
  {
    auto scope = As(user);
    EXPECT_EQ(Ask(info_.Get(), u"KioskRuntimePolicy").hr, static_cast<HRESULT>(0x80070002));
  }
  // The system account's write is answered, and the user reads it.
  SetDword(Source::ForUser(kNobody), u"KioskRuntimePolicy", 7);
  {
    auto scope = As(user);
    Answer a = Ask(info_.Get(), u"KioskRuntimePolicy");
    EXPECT_EQ(a.hr, S_OK);
    EXPECT_EQ(a.text, "d:7");
  }
  EXPECT_EQ(AsNobody({stage_ + "/vlreg", "query", key, "/v", "KioskRuntimePolicy"}), 0);
  struct stat st{};
  ASSERT_EQ(stat((vl::paths::StateDir() + "/registry/policies/" + sid + ".reg").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  // The user's other keys stay his.
  vl::RegKey mine;
  EXPECT_EQ(vl::RegKey::Open(vl::HKEY_USERS, vl::W(sid) + u"\\Software\\Mine", vl::KEY_READ, mine), ERROR_SUCCESS);
}

// The window table's folders: made by the system account only, used by the other accounts
// as it made them, and not read or used when someone else made them or planted entries in
// them. The second and third accounts are real processes.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "vlplatform/desktop.h"
#include "vlplatform/msgqueue.h"
#include "vlplatform/paths.h"
#include "vlplatform/session.h"
#include "vltest/peer.h"
#include "vltest/root.h"

namespace {

constexpr DWORD kSession = 4;
constexpr uid_t kThird = vltest::kNobody - 1;

std::string Hex(uintptr_t v) {
  char b[24];
  std::snprintf(b, sizeof b, "0x%llx", static_cast<unsigned long long>(v));
  return b;
}

class DesktopFoldersTest : public vltest::RootTest {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root for other accounts";
    RootTest::SetUp();
    vl::session::SessionInfo s;
    s.id = kSession;
    s.console = s.connected = s.active = true;
    s.uid = vltest::kNobody;
    s.user = "nobody";
    s.pids = {getpid()};
    ASSERT_EQ(vl::session::WriteSessionTable({s}), ERROR_SUCCESS);
  }
  static std::string Desktop() { return vl::paths::RunDir() + "/desktop"; }
  // A command line run by the shell as another account; its exit code.
  static int ShellAs(uid_t uid, const std::string& script) {
    vltest::PeerProcess p("/bin/sh", {"-c", script}, vltest::PeerOptions::AsUser(uid, uid));
    return p.Wait(30000);
  }
  // vldesktop foreground as another account: its exit code.
  static int ForegroundAs(uid_t uid, HWND h) {
    vltest::PeerProcess p(std::string(getenv("VL_BIN_DIR")) + "/vldesktop",
                          {"foreground", std::to_string(kSession), Hex(reinterpret_cast<uintptr_t>(h))},
                          vltest::PeerOptions::AsUser(uid, uid));
    return p.Wait(30000);
  }
  static mode_t ModeOf(const std::string& path, uid_t* owner = nullptr) {
    struct stat st{};
    if (lstat(path.c_str(), &st) != 0) return 0;
    if (owner) *owner = st.st_uid;
    return S_ISDIR(st.st_mode) ? st.st_mode & 07777 : 0;
  }
  static LRESULT Proc(HWND, UINT, WPARAM, LPARAM) { return 0; }
};

TEST_F(DesktopFoldersTest, OnlyTheSystemAccountMakesThemAndEachAccountKeepsItsOwnEntries) {
  const HWND theirs = reinterpret_cast<HWND>(static_cast<uintptr_t>(getpid()) << 32 | 1);
  // Before the system account has prepared the session, another account can neither
  // use nor make the folders.
  EXPECT_NE(ForegroundAs(vltest::kNobody, theirs), 0);
  EXPECT_EQ(ModeOf(Desktop()), 0u);

  ASSERT_EQ(vl::desktop::PrepareSession(kSession), ERROR_SUCCESS);
  uid_t owner = 1;
  EXPECT_EQ(ModeOf(Desktop(), &owner), 0755u);
  EXPECT_EQ(owner, 0u);
  EXPECT_EQ(ModeOf(vl::desktop::TableDir(kSession), &owner), 01777u);
  EXPECT_EQ(owner, 0u);
  EXPECT_EQ(ShellAs(vltest::kNobody, "mkdir " + vl::desktop::TableDir(kSession + 1)), 1);

  // The session's user sets its foreground; this process publishes its window, which no
  // other account can remove.
  EXPECT_EQ(ForegroundAs(vltest::kNobody, theirs), 0);
  EXPECT_EQ(vl::desktop::ForegroundWindow(kSession), theirs);
  HWND mine = vl::CreateMessageWindow(&Proc);
  ASSERT_EQ(vl::desktop::PublishWindows({{mine}}), ERROR_SUCCESS);
  const std::string own = vl::desktop::TableDir(kSession) + "/w." + std::to_string(getpid());
  EXPECT_NE(ShellAs(vltest::kNobody, "rm -f " + own), 0);
  EXPECT_EQ(access(own.c_str(), F_OK), 0);
  ASSERT_EQ(vl::desktop::ReadWindows(kSession).size(), 1u);
  EXPECT_EQ(vl::desktop::ReadWindows(kSession)[0].hwnd, mine);
  EXPECT_EQ(vl::desktop::WithdrawWindows(), ERROR_SUCCESS);
  EXPECT_NE(access(own.c_str(), F_OK), 0);
}

TEST_F(DesktopFoldersTest, AFolderOrEntriesOfAnotherAccountAreNotUsed) {
  // A desktop folder open to everyone, as earlier releases left it, and a session folder
  // another account made in it, holding that account's window.
  ASSERT_EQ(mkdir(Desktop().c_str(), 01777), 0);
  ASSERT_EQ(chmod(Desktop().c_str(), 01777), 0);
  const std::string table = vl::desktop::TableDir(kSession);
  vltest::PeerProcess planter(
      "/bin/sh",
      {"-c", "mkdir -m 1777 " + table + " && printf 'hwnd=0x%x00000001 thread=1 parent=0x0 order=0 visible=1\\n' $$ > " +
                 table + "/w.$$ && echo planted && exec cat"},
      vltest::PeerOptions::AsUser(vltest::kNobody, vltest::kNobody));
  ASSERT_EQ(planter.Line(), "planted");
  EXPECT_TRUE(vl::desktop::ReadWindows(kSession).empty()) << "a folder of another account was read";

  // The system account moves it aside and makes its own.
  ASSERT_EQ(vl::desktop::PrepareSession(kSession), ERROR_SUCCESS);
  uid_t owner = 1;
  EXPECT_EQ(ModeOf(table, &owner), 01777u);
  EXPECT_EQ(owner, 0u);
  EXPECT_EQ(ModeOf(Desktop()), 0755u);
  EXPECT_TRUE(vl::desktop::ReadWindows(kSession).empty());

  // A third account plants the user's foreground entry, which the user then cannot
  // replace; preparing the session again removes it.
  const HWND theirs = reinterpret_cast<HWND>(static_cast<uintptr_t>(planter.Pid()) << 32 | 1);
  ASSERT_EQ(ShellAs(kThird, "echo 0x1 > " + table + "/foreground." + std::to_string(vltest::kNobody)), 0);
  EXPECT_EQ(vl::desktop::ForegroundWindow(kSession), nullptr);
  EXPECT_EQ(ForegroundAs(vltest::kNobody, theirs), 3);
  ASSERT_EQ(vl::desktop::PrepareSession(kSession), ERROR_SUCCESS);
  EXPECT_EQ(ForegroundAs(vltest::kNobody, theirs), 0);
  EXPECT_EQ(vl::desktop::ForegroundWindow(kSession), theirs);
  // The user's own entry stays.
  ASSERT_EQ(vl::desktop::PrepareSession(kSession), ERROR_SUCCESS);
  EXPECT_EQ(vl::desktop::ForegroundWindow(kSession), theirs);
  planter.CloseInput();
  planter.Wait(10000);
}

}  // namespace

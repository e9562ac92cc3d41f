// Session broadcasts between real processes: registered messages arrive under the
// receiver's own number, texts arrive whole, other accounts and damaged datagrams are
// dropped.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "vlplatform/broadcast.h"
#include "vlplatform/datagram.h"
#include "vlplatform/msgqueue.h"
#include "vltest/root.h"

namespace {

constexpr UINT WM_SETTINGCHANGE = 0x001A;

struct Heard {
  UINT msg;
  WPARAM wParam;
  LPARAM lParam;
  std::u16string text;
};
std::vector<Heard> g_heard;

LRESULT Record(HWND, UINT msg, WPARAM wParam, LPARAM lParam) {
  Heard h{msg, wParam, lParam, {}};
  if (msg == WM_SETTINGCHANGE) h.text = reinterpret_cast<const char16_t*>(lParam);
  g_heard.push_back(h);
  return 0;
}

class Broadcasts : public vltest::RootTest {
 protected:
  void SetUp() override {
    RootTest::SetUp();
    setenv("VL_SESSION_ID", "5", 1);
    g_heard.clear();
    hwnd_ = vl::CreateMessageWindow(&Record);
    ASSERT_NE(hwnd_, nullptr);
    DWORD e = 0;
    receiver_ = vl::ReceiveBroadcasts(hwnd_, e);
    ASSERT_TRUE(receiver_) << e;
  }
  void TearDown() override {
    receiver_.reset();
    DestroyWindow(hwnd_);
    RootTest::TearDown();
  }
  // Runs body in a child process (uid: as that account); its exit code.
  template <class F>
  int InChild(F body, uid_t uid = static_cast<uid_t>(-1)) {
    pid_t pid = fork();
    if (pid == 0) {
      if (uid != static_cast<uid_t>(-1) && (setgid(uid) != 0 || setuid(uid) != 0)) _exit(99);
      _exit(body());
    }
    int st = 0;
    waitpid(pid, &st, 0);
    return WIFEXITED(st) ? WEXITSTATUS(st) : 128;
  }
  // Runs the window's messages until n were heard (at most 10 s each).
  void HearAtLeast(size_t n) {
    while (g_heard.size() < n) {
      if (MsgWaitForMultipleObjects(0, nullptr, FALSE, 10000, QS_ALLPOSTMESSAGE | QS_SENDMESSAGE) == WAIT_TIMEOUT) {
        ADD_FAILURE() << "only " << g_heard.size() << " of " << n;
        return;
      }
      MSG m;
      while (PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&m);
    }
  }
  HWND hwnd_ = nullptr;
  std::unique_ptr<vl::BroadcastReceiver> receiver_;
};

TEST_F(Broadcasts, RegisteredNumbersAndTextsArriveFromTheSameAccount) {
  // The child registers the name first, this process after another one: the numbers differ.
  int pipefd[2];
  ASSERT_EQ(pipe(pipefd), 0);
  pid_t pid = fork();
  if (pid == 0) {
    UINT own = RegisterWindowMessageW(u"VLTest.Broadcast");
    char go = 0;
    if (read(pipefd[0], &go, 1) != 1) _exit(10);
    size_t n = 0;
    if (vl::BroadcastMessage(u"VLTest.Broadcast", 8, 4242, &n) != ERROR_SUCCESS || n != 1) _exit(11);
    if (vl::BroadcastText(WM_SETTINGCHANGE, 0, u"Policy", &n) != ERROR_SUCCESS || n != 1) _exit(12);
    if (vl::BroadcastMessage(0xC000, 0, 0) != ERROR_INVALID_PARAMETER) _exit(13);
    _exit(own == 0 ? 14 : 0);
  }
  RegisterWindowMessageW(u"VLTest.Other");
  const UINT mine = RegisterWindowMessageW(u"VLTest.Broadcast");
  ASSERT_EQ(write(pipefd[1], "g", 1), 1);
  int st = 0;
  waitpid(pid, &st, 0);
  ASSERT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
  HearAtLeast(2);
  ASSERT_EQ(g_heard.size(), 2u);
  // The text is sent, the other posted: sent messages run first, so either may come first.
  const Heard& posted = g_heard[0].msg == WM_SETTINGCHANGE ? g_heard[1] : g_heard[0];
  const Heard& sent = g_heard[0].msg == WM_SETTINGCHANGE ? g_heard[0] : g_heard[1];
  EXPECT_EQ(posted.msg, mine);
  EXPECT_EQ(posted.wParam, 8u);
  EXPECT_EQ(posted.lParam, 4242);
  EXPECT_EQ(sent.msg, WM_SETTINGCHANGE);
  EXPECT_EQ(sent.text, u"Policy");
  close(pipefd[0]);
  close(pipefd[1]);
}

TEST_F(Broadcasts, OtherAccountsAndDamagedDatagramsAreDropped) {
  struct stat st{};
  ASSERT_EQ(stat(receiver_->Path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Garbage and a cut datagram from this account: dropped, the receiver goes on.
  EXPECT_EQ(vl::SendDatagramTo(receiver_->Path(), "junk", 4), 0);
  std::string cut(30, '\0');
  cut.replace(0, 4, "VLBC");
  EXPECT_EQ(vl::SendDatagramTo(receiver_->Path(), cut.data(), cut.size()), 0);
  if (geteuid() == 0) {
    // Opened to everyone, so that only the credential check stands in uid 65534's way.
    ASSERT_EQ(chmod(receiver_->Path().c_str(), 0666), 0);
    EXPECT_EQ(InChild([] {
                size_t n = 0;
                return vl::BroadcastMessage(WM_USER + 5, 1, 1, &n) == ERROR_SUCCESS && n == 1 ? 0 : 1;
              }, 65534),
              0);
  }
  EXPECT_EQ(InChild([] { return vl::BroadcastMessage(WM_USER + 6, 2, 3) == ERROR_SUCCESS ? 0 : 1; }), 0);
  HearAtLeast(1);
  ASSERT_EQ(g_heard.size(), 1u);
  EXPECT_EQ(g_heard[0].msg, WM_USER + 6);
  EXPECT_EQ(g_heard[0].lParam, 3);
}

TEST_F(Broadcasts, ASocketLeftByAnEndedProcessIsRemoved) {
  EXPECT_EQ(InChild([] {
    DWORD e = 0;
    HWND h = vl::CreateMessageWindow(&Record);
    auto r = vl::ReceiveBroadcasts(h, e);
    _exit(r ? 0 : 1);  // ends without closing its receiver
    return 1;
  }), 0);
  // The child's socket is still there; a new receiver of this account removes it.
  size_t before = 0;
  EXPECT_EQ(vl::BroadcastMessage(WM_USER + 7, 0, 0, &before), ERROR_SUCCESS);
  EXPECT_EQ(before, 1u);  // only ours answers
  DWORD e = 0;
  HWND h = vl::CreateMessageWindow(&Record);
  auto second = vl::ReceiveBroadcasts(h, e);
  ASSERT_TRUE(second);
  int sockets = 0;
  for (auto& entry : std::filesystem::directory_iterator(root_ + "/run/veltrane/broadcast/session-5")) {
    (void)entry;
    ++sockets;
  }
  EXPECT_EQ(sockets, 2);
  second.reset();
  DestroyWindow(h);
}

}  // namespace

// The desktop ownership test over the session's window table: the windows of other
// processes and the foreground window come from client peers in the same session.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "vlclient/src/desktoptest.h"
#include "vlplatform/desktop.h"
#include "vlplatform/paths.h"
#include "vlplatform/session.h"
#include "vltest/peer.h"
#include "vltest/root.h"

namespace {

constexpr DWORD kSession = 5;

// A client peer of the session, for its windows.
class WindowPeer : public vltest::PeerProcess {
 public:
  WindowPeer()
      : PeerProcess(VL_CLIENT_PEER,
                    {vl::paths::ModuleDir() + "/libvlclient.so", "--session", std::to_string(kSession)}) {
    ready_ = Expect("ready ", 20000) != "<none>";
  }
  bool Ready() const { return ready_; }
  // "win NAME ARGS": the new window's handle text.
  std::string Window(const std::string& name, const std::string& args = "") {
    Say("win " + name + (args.empty() ? "" : " " + args));
    std::string answer = Line(30000);
    const std::string prefix = "win " + name + " ";
    return answer.rfind(prefix, 0) == 0 ? answer.substr(prefix.size()) : "<" + answer + ">";
  }
  std::string Do(const std::string& cmd) {
    Say(cmd);
    return Line(30000);
  }

 private:
  bool ready_ = false;
};

class DesktopTest : public vltest::RootTest {
 protected:
  void SetUp() override {
    RootTest::SetUp();
    vl::session::SessionInfo s;
    s.id = kSession;
    s.console = s.connected = s.active = true;
    s.uid = getuid();
    s.user = "u" + std::to_string(getuid());
    s.pids = {getpid()};
    ASSERT_EQ(vl::session::WriteSessionTable({s}), ERROR_SUCCESS);
    ASSERT_EQ(vl::desktop::CurrentSession(), kSession);
  }
  void SetState(bool active, bool locked) {
    vl::session::SessionInfo s;
    ASSERT_TRUE(vl::session::QuerySession(kSession, s));
    s.active = active;
    s.locked = locked;
    ASSERT_EQ(vl::session::UpdateSession(s), ERROR_SUCCESS);
  }
  static vlclient::DesktopAnswer Ask(std::vector<ULONG> list) {
    std::sort(list.begin(), list.end());
    return vlclient::AnswerDesktopQuestion(static_cast<ULONG>(list.size()), list.data());
  }
};

TEST_F(DesktopTest, TheAnswerFollowsTheForegroundAndTheVisibleChildrenOfListedProcesses) {
  // a: the foreground window; b: a visible child of it; c: a hidden child; d: a visible
  // window under a hidden one of d's below it.
  WindowPeer a, b, c, d;
  ASSERT_TRUE(a.Ready() && b.Ready() && c.Ready() && d.Ready());
  const std::string top = a.Window("top");
  ASSERT_EQ(top.rfind("0x", 0), 0u) << top;
  ASSERT_EQ(c.Window("hid", "parent=" + top + " hidden order=1").rfind("0x", 0), 0u);
  const std::string dHidden = d.Window("outer", "parent=" + top + " hidden order=2");
  ASSERT_EQ(d.Window("inner", "parent=" + dHidden).rfind("0x", 0), 0u);
  ASSERT_EQ(b.Window("child", "parent=" + top + " order=3").rfind("0x", 0), 0u);
  ASSERT_EQ(a.Do("fg top"), "fg 0");

  const ULONG A = a.Pid(), B = b.Pid(), C = c.Pid(), D = d.Pid();
  struct Case {
    const char* what;
    std::vector<ULONG> list;
    ULONG expected;
  } cases[] = {
      {"empty list: the foreground process", {}, A},
      {"the foreground process is listed", {A, B}, A},
      {"a visible child of a listed process", {B}, B},
      {"the first listed visible child wins", {B, C, D}, B},
      {"a hidden child", {C}, A},
      {"a child under a hidden parent", {D}, A},
      {"hidden ones only", {C, D}, A},
  };
  for (const Case& k : cases) {
    vlclient::DesktopAnswer r = Ask(k.list);
    EXPECT_EQ(r.accessible, 1u) << k.what;
    EXPECT_EQ(r.processId, k.expected) << k.what;
  }
  // The thread is back on its own desktop.
  EXPECT_EQ(GetThreadDesktop(GetCurrentThreadId()), GetThreadDesktop(GetCurrentThreadId() + 1));

  struct State {
    const char* what;
    bool active, locked;
  } states[] = {{"locked", true, true}, {"not the active session", false, false}};
  for (const State& st : states) {
    SetState(st.active, st.locked);
    vlclient::DesktopAnswer r = Ask({B});
    EXPECT_EQ(r.accessible, 0u) << st.what;
    EXPECT_EQ(r.processId, 0u) << st.what;
  }
  SetState(true, false);
  EXPECT_EQ(Ask({B}).processId, B);
  // No foreground window: accessible, nobody named.
  ASSERT_EQ(a.Do("fg 0x0"), "fg 0");
  vlclient::DesktopAnswer none = Ask({B});
  EXPECT_EQ(none.accessible, 1u);
  EXPECT_EQ(none.processId, 0u);
}

// The answer is procedure 30 of an initialised client only.
TEST(DesktopAnswer, BeforeInitTheAnswerIsNotSent) {
  vlclient::PFN_DESKTOP_ANSWER sink = vlclient::DesktopAnswerSink();
  ASSERT_NE(sink, nullptr);
  EXPECT_EQ(sink(1, 1, 1), CO_E_NOTINITIALIZED);
}

}  // namespace

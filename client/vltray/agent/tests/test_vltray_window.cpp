// The agent's main window on this thread: message routing, the handled flag, exception
// containment and the session end.
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "vltray/agent/src/mainwnd.h"
#include "vlcommon/sysutil.h"
#include "vlplatform/paths.h"
#include "vlplatform/registry.h"
#include "vlplatform/session.h"
#include "vltraycore/settings.h"
#include "vlplatform/text.h"
#include "vltest/files.h"
#include "vltest/root.h"
#include "vltest/wait.h"

namespace {

using vltray::CMessageHandler;
using vltray::CvltrayMain;

constexpr UINT kPassed = WM_USER + 900;   // every handler passes it on
// B takes this message and returns 7, so C never sees it.
constexpr UINT kTakenByB = WM_USER + 901;
constexpr UINT kThrow = WM_USER + 902;
constexpr UINT kNested = WM_USER + 903;   // A sends kPassed while it handles this

// One handler call, in the order the calls came.
struct Seen {
  char who;
  UINT msg;
  WPARAM wParam;
  LPARAM lParam;
};

// Handlers are called in the order they were added. A handler that returns without
// SetMsgHandled(false) takes the message and ends the routing, with its result as the message's
// result.
class Recorder : public CMessageHandler {
 public:
  Recorder(char who, std::vector<Seen>& log) : who_(who), log_(log) {}
  void OnMessage(CvltrayMain& w, UINT msg, WPARAM wParam, LPARAM lParam, LRESULT& result) override {
    log_.push_back({who_, msg, wParam, lParam});
    if (who_ == 'A' && msg == kThrow) throw std::runtime_error("handler failed");
    if (who_ == 'A' && msg == kNested) {
      // The nested send is routed anew while A still handles kNested; the inner message's handled
      // flag does not touch the outer one.
      SendMessageW(w.Window(), kPassed, 0, 0);
      result = 42;
      return;
    }
    if (who_ == 'B' && msg == kTakenByB) {
      result = 7;
      return;
    }
    w.SetMsgHandled(false);
  }

 private:
  char who_;
  // The handler holds a reference, so the log must outlive it.
  std::vector<Seen>& log_;
};

class WindowTest : public vltest::RootTest {
 protected:
  void SetUp() override {
    RootTest::SetUp();
    // Handlers are added before Create, so they see WM_CREATE.
    for (Recorder* r : {&a_, &b_, &c_}) window_.AddHandler(r);
    ASSERT_TRUE(window_.Create());
  }
  // The handlers' letters in call order for msg, e.g. "AB" for kTakenByB.
  std::string Order(UINT msg) const {
    std::string s;
    for (const Seen& e : log_)
      if (e.msg == msg) s += e.who;
    return s;
  }

  std::vector<Seen> log_;
  Recorder a_{'A', log_}, b_{'B', log_}, c_{'C', log_};
  // Members are destroyed in reverse order, so the window goes before the handlers it calls and
  // the log they write to, and log_ exists before the recorders bind to it.
  vltray::CExceptionSafeWindow window_;
};

TEST_F(WindowTest, RoutingAndHandledFlag) {
  HWND w = window_.Window();
  EXPECT_EQ(Order(vltray::WM_CREATE), "ABC");  // after the window's own OnCreate

  // Every handler passes it on; the unhandled result is 0.
  EXPECT_EQ(SendMessageW(w, kPassed, 0, 0), 0);
  EXPECT_EQ(Order(kPassed), "ABC");

  EXPECT_EQ(SendMessageW(w, kTakenByB, 0, 0), 7);
  EXPECT_EQ(Order(kTakenByB), "AB");

  // The nested message ends unhandled; the outer one stays handled by A.
  log_.clear();
  // The result 42 comes from A even though the inner kPassed went through A, B and C unhandled.
  EXPECT_EQ(SendMessageW(w, kNested, 0, 0), 42);
  EXPECT_EQ(Order(kNested), "A");
  EXPECT_EQ(Order(kPassed), "ABC");

  // An exception ends the message unhandled; the window goes on.
  log_.clear();
  // The exception is caught in the window; the message ends with 0 and no handler after A runs.
  EXPECT_EQ(SendMessageW(w, kThrow, 0, 0), 0);
  EXPECT_EQ(Order(kThrow), "A");
  EXPECT_EQ(SendMessageW(w, kTakenByB, 0, 0), 7);

  // Window commands: known ones are taken, others are not.
  LRESULT r = -5;
  EXPECT_TRUE(window_.ProcessWindowMessage(w, vltray::WM_COMMAND, vltray::kCmdTest, 0, r));
  r = -5;
  EXPECT_FALSE(window_.ProcessWindowMessage(w, vltray::WM_COMMAND, 40000, 0, r));
  // An unhandled command leaves the result untouched.
  EXPECT_EQ(r, -5);
  // The last argument is the message map id; only map 0 is handled.
  EXPECT_FALSE(window_.ProcessWindowMessage(w, kTakenByB, 0, 0, r, 1));  // another map
}

TEST_F(WindowTest, CancelledSessionEndKeepsEverything) {
  HWND w = window_.Window();
  // The task's 60 s delay keeps it from running during the test, so only the session end can
  // remove it.
  UINT id = window_.Tasks()->Schedule(60000, [](UINT) { return false; });
  EXPECT_EQ(SendMessageW(w, vltray::WM_QUERYENDSESSION, 0, 0), TRUE);
  // wParam FALSE means the session end was cancelled: nothing is disposed and the task stays.
  SendMessageW(w, vltray::WM_ENDSESSION, FALSE, vltray::ENDSESSION_LOGOFF);
  EXPECT_EQ(window_.DisposeCount(), 0);
  EXPECT_TRUE(window_.Tasks()->IsScheduled(id));

  SendMessageW(w, vltray::WM_ENDSESSION, TRUE, vltray::ENDSESSION_LOGOFF);
  EXPECT_EQ(window_.DisposeCount(), 1);
  // A real session end disposes once and cancels the scheduled task.
  EXPECT_FALSE(window_.Tasks()->IsScheduled(id));
}

TEST_F(WindowTest, OpenConsoleCommandStartsTheConsole) {
  const std::string bin = root_ + "/bin", record = root_ + "/console.log";
  ASSERT_TRUE(vl::paths::MakeDirs(bin));
  ASSERT_TRUE(vltest::WriteFile(bin + "/vlconsole", "#!/bin/sh\necho \"$#\" >> '" + record + "'\n", 0755));
  ASSERT_EQ(vl::RegSetString(vl::HKEY_LOCAL_MACHINE, u"SOFTWARE\\Veltrane\\Applications", u"BinDir", vl::W(bin)),
            ERROR_SUCCESS);
  SendMessageW(window_.Window(), vltray::WM_COMMAND, vltray::kCmdOpenConsole, 0);
  // The script records "0" for a console started without arguments; the start is polled for.
  EXPECT_TRUE(vltest::WaitFor([&] { return vltest::ReadFile(record) == "0\n"; })) << vltest::ReadFile(record);
}

TEST_F(WindowTest, LockCommandLocksThisSession) {
  // The file backend reads the session table written below; session 7 is this process's session
  // and belongs to this uid.
  setenv("VL_SESSION_BACKEND", "file", 1);
  setenv("VL_SESSION_ID", "7", 1);
  vl::session::SessionInfo s;
  s.id = 7;
  s.console = s.connected = s.active = true;
  s.uid = geteuid();
  s.user = "me";
  s.name = "Console";
  ASSERT_EQ(vl::session::WriteSessionTable({s}), ERROR_SUCCESS);
  EXPECT_EQ(SendMessageW(window_.Window(), vltray::WM_COMMAND, vltray::kCmdLockWorkstation, 0), 1);
  ASSERT_TRUE(vl::session::QuerySession(7, s));
  EXPECT_TRUE(s.locked);
}

TEST_F(WindowTest, HideTrayIconCommandWritesTheUsersSetting) {
  SendMessageW(window_.Window(), vltray::WM_COMMAND, vltray::kCmdHideTrayIcon, 0);
  DWORD shown = 1;
  // shown starts at 1, so 0 proves that the command wrote the value.
  EXPECT_EQ(vltray::CUserSettingsGet(u"ZephAppSettings", 3).GetDWORD(u"ShowTaskbarIcon", shown), S_OK);
  EXPECT_EQ(shown, 0u);
}

TEST(MainLoop, ReadyMessage) {
  struct Case {
    WPARAM failed;
    LPARAM hr;
    HRESULT failure;  // what ends the loop; S_OK: the agent is ready
  };
  // The failure is lParam only when wParam is non-zero: (1, E_FAIL) fails, (0, -5) is ready
  // despite the failing lParam, and (1, 0) is ready because 0 is S_OK.
  for (const Case& c : {Case{1, static_cast<LPARAM>(E_FAIL), E_FAIL}, Case{0, -5, S_OK}, Case{1, 0, S_OK}}) {
    SCOPED_TRACE(c.failed);
    vltest::PrivateRoot root;
    std::vector<HRESULT> heard;
    vltray::CExceptionSafeWindow window;
    window.SetReadyCallback([&](HRESULT hr) {
      heard.push_back(hr);
      // A ready agent runs until its session ends.
      if (SUCCEEDED(hr)) PostMessageW(window.Window(), vltray::kSessionEndMessage, 0, 0);
    });
    int code = vltray::RunMainLoop(window, [&](HWND h) { PostMessageW(h, vltray::kReadyMessage, c.failed, c.hr); });
    EXPECT_EQ(code, 0);
    EXPECT_EQ(window.ReadyFailure(), c.failure);
    EXPECT_EQ(heard, std::vector<HRESULT>{c.failure});
  }
}

TEST(MainLoop, SessionEndRunsEndSessionThenDestroyOnce) {
  vltest::PrivateRoot root;
  std::vector<Seen> log;
  Recorder a('A', log);
  vltray::CExceptionSafeWindow window;
  window.AddHandler(&a);
  // The start callback gets the window once it exists.
  int code = vltray::RunMainLoop(window, [](HWND h) { PostMessageW(h, vltray::kSessionEndMessage, 0, 0); });
  EXPECT_EQ(code, 0);
  std::vector<UINT> order;
  for (const Seen& e : log)
    if (e.msg == vltray::WM_QUERYENDSESSION || e.msg == vltray::WM_ENDSESSION || e.msg == WM_DESTROY) {
      order.push_back(e.msg);
      if (e.msg == vltray::WM_ENDSESSION) {
        EXPECT_EQ(e.wParam, static_cast<WPARAM>(TRUE));
        EXPECT_EQ(e.lParam, vltray::ENDSESSION_LOGOFF);
      }
    }
  // The session end runs WM_QUERYENDSESSION, then WM_ENDSESSION with TRUE and ENDSESSION_LOGOFF,
  // then WM_DESTROY, and disposes the window once.
  EXPECT_EQ(order, (std::vector<UINT>{vltray::WM_QUERYENDSESSION, vltray::WM_ENDSESSION, WM_DESTROY}));
  EXPECT_EQ(window.DisposeCount(), 1);
}

TEST(MainLoop, TheLogOffOfThisSessionEndsIt) {
  vltest::PrivateRoot root;
  setenv("VL_SESSION_BACKEND", "file", 1);
  setenv("VL_SESSION_ID", "7", 1);
  auto user = [](DWORD id) {
    vl::session::SessionInfo s;
    s.id = id;
    s.console = s.connected = s.active = true;
    s.uid = geteuid();
    s.user = "me";
    s.name = "Console";
    return s;
  };
  ASSERT_EQ(vl::session::WriteSessionTable({user(7), user(8)}), ERROR_SUCCESS);
  std::vector<Seen> log;
  Recorder a('A', log);
  // Another session's log-off changes nothing; once the window has seen it, this
  // session's user logs off, which ends the loop.
  struct LogOffNext : CMessageHandler {
    void OnMessage(CvltrayMain& w, UINT msg, WPARAM wParam, LPARAM lParam, LRESULT&) override {
      // Removing session 7 only after session 8's log-off has arrived fixes the order of the two
      // notifications.
      if (msg == WM_WTSSESSION_CHANGE && wParam == WTS_SESSION_LOGOFF && lParam == 8) {
        EXPECT_EQ(vl::session::RemoveSession(7), ERROR_SUCCESS);
      }
      w.SetMsgHandled(false);
    }
  } next;
  vltray::CExceptionSafeWindow window;
  window.AddHandler(&a);
  window.AddHandler(&next);
  // Removing session 8 makes the window get session 8's log-off, which must leave the loop
  // running.
  int code = vltray::RunMainLoop(window, [&](HWND) { ASSERT_EQ(vl::session::RemoveSession(8), ERROR_SUCCESS); });
  EXPECT_EQ(code, 0);
  std::vector<LPARAM> logoffs;
  bool ended = false;
  for (const Seen& e : log) {
    if (e.msg == WM_WTSSESSION_CHANGE && e.wParam == WTS_SESSION_LOGOFF) logoffs.push_back(e.lParam);
    if (e.msg == vltray::WM_ENDSESSION) ended = true;
  }
  // Both log-offs reached the handlers, but only the one for session 7 ran the session end.
  EXPECT_EQ(logoffs, (std::vector<LPARAM>{8, 7}));
  EXPECT_TRUE(ended);
  EXPECT_EQ(window.DisposeCount(), 1);
}

TEST(ActionContext, NumbersLifeAndTheAuthenticationItHolds) {
  std::vector<ULONG> closed;
  auto close = [&](ULONG h) {
    closed.push_back(h);
    return S_OK;
  };
  {
    vltray::ActionContext a(close), b(close);
    EXPECT_EQ(a.actionId, 0u);
    EXPECT_FALSE(a.InProgress(1000));
    vltray::CCredential finger;
    finger.kind = 2;
    finger.mark = -1;
    const DWORD first = a.Start(finger, 1000);
    // Action ids come from one counter for the process, so b's start gets the next id.
    EXPECT_EQ(b.Start(finger, 1000), first + 1);  // one counter for the process
    // In progress up to 60 s after its start.
    struct Case {
      int64_t now;
      bool inProgress;
    };
    // A start at 1000 is in progress through 1060 inclusive and no longer at 1061.
    for (const Case& c : {Case{1000, true}, Case{1060, true}, Case{1061, false}})
      EXPECT_EQ(a.InProgress(c.now), c.inProgress) << c.now;
    a.Reset(first + 1);  // another action's number changes nothing
    EXPECT_TRUE(a.InProgress(1001));
    a.Reset(first);
    EXPECT_FALSE(a.InProgress(1001));
    // Resetting with its own id ends the action and clears the credential.
    EXPECT_EQ(a.credential.kind, 0u);

    // A replaced owned handle is closed, a borrowed one never; the handed-over one is
    // forgotten when the context goes, the owned one of b is closed.
    a.SetAuthentication(11, true);
    a.SetAuthentication(12, false);
    a.SetAuthentication(13, true);
    a.HandOver();
    b.SetAuthentication(21, true);
  }
  EXPECT_EQ(closed, (std::vector<ULONG>{11, 21}));
}

}  // namespace

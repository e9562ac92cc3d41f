// The session layer on the file-backed table in a fresh VL_ROOT: table text, queries,
// the WTS functions, change differences and the inotify monitor.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "vlplatform/clock.h"
#include "vlplatform/msgqueue.h"
#include "vlplatform/namedobj.h"
#include "vlplatform/session.h"
#include "vlplatform/text.h"
#include "vltest/root.h"

namespace fs = std::filesystem;
using namespace vl::session;

namespace {

class SessionTest : public vltest::RootTest {};

SessionInfo Console(DWORD id, uid_t uid, const char* user) {
  SessionInfo s;
  s.id = id;
  s.console = s.connected = s.active = true;
  s.uid = uid;
  s.user = user;
  s.name = "Console";
  return s;
}

SessionInfo Services() {
  SessionInfo s;
  s.id = 0;
  s.name = "Services";
  return s;
}

TEST_F(SessionTest, TableTextParsesLeniently) {
  auto t = ParseSessionTable(
      "# comment\n"
      "id=0 name=Services\n"
      "id=1 console=1 connected=1 active=yes locked=0 uid=1000 user=alice name=Console extra=1 # trailing\n"
      "console=1 name=NoId\n"
      "id=abc\n"
      "id=4294967295\n"
      "id=5 uid=-3\n"
      "id=6 locked=maybe\n"
      "id=2 remote=1 connected=0 uid=1001 user=bob name=Remote-2\n"
      "id=1 console=1 connected=1 active=1 locked=1 uid=1000 user=alice name=Console\n");
  ASSERT_EQ(t.size(), 3u);
  EXPECT_EQ(t[0], Services());
  SessionInfo a = Console(1, 1000, "alice");
  a.locked = true;  // the later line with the same id wins
  EXPECT_EQ(t[1], a);
  EXPECT_EQ(t[2].State(), WTSDisconnected);
  EXPECT_TRUE(t[2].remote);
  EXPECT_EQ(ParseSessionTable(FormatSessionTable(t)), t);
}

TEST_F(SessionTest, QueriesReadTheTable) {
  EXPECT_EQ(CurrentBackend(), Backend::File);
  EXPECT_TRUE(EnumerateSessions().empty());
  EXPECT_EQ(ActiveConsoleSessionId(), kNoSession);

  SessionInfo bob;
  bob.id = 3;
  bob.remote = bob.connected = bob.active = true;
  bob.uid = 1001;
  bob.user = "bob";
  bob.name = "Remote-3";
  ASSERT_EQ(WriteSessionTable({Services(), Console(1, 1000, "alice"), bob}), ERROR_SUCCESS);
  EXPECT_EQ(EnumerateSessions().size(), 3u);
  EXPECT_EQ(ActiveConsoleSessionId(), 1u);
  EXPECT_EQ(WTSGetActiveConsoleSessionId(), 1u);
  SessionInfo q;
  ASSERT_TRUE(QuerySession(3, q));
  EXPECT_EQ(q, bob);
  EXPECT_FALSE(QuerySession(9, q));

  WTS_SESSION_INFOW* list = nullptr;
  DWORD count = 0;
  ASSERT_TRUE(WTSEnumerateSessionsW(WTS_CURRENT_SERVER_HANDLE, 0, 1, &list, &count));
  ASSERT_EQ(count, 3u);
  EXPECT_EQ(list[0].SessionId, 0u);
  EXPECT_EQ(std::u16string(list[0].pWinStationName), u"Services");
  EXPECT_EQ(list[1].State, WTSActive);
  EXPECT_EQ(std::u16string(list[2].pWinStationName), u"Remote-3");
  WTSFreeMemory(list);
  EXPECT_FALSE(WTSEnumerateSessionsW(nullptr, 0, 2, &list, &count));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);

  // Console moves to another session; the old one is removed.
  SessionInfo carol = Console(4, 1002, "carol");
  SessionInfo alice = Console(1, 1000, "alice");
  alice.console = alice.active = false;
  ASSERT_EQ(UpdateSession(alice), ERROR_SUCCESS);
  ASSERT_EQ(UpdateSession(carol), ERROR_SUCCESS);
  EXPECT_EQ(ActiveConsoleSessionId(), 4u);
  ASSERT_EQ(RemoveSession(1), ERROR_SUCCESS);
  EXPECT_EQ(RemoveSession(1), ERROR_NOT_FOUND);
  EXPECT_EQ(EnumerateSessions().size(), 3u);
  // Words only: a name with a space cannot be written.
  SessionInfo bad = Console(7, 1000, "a b");
  EXPECT_EQ(UpdateSession(bad), ERROR_INVALID_PARAMETER);

  // A table that is a link is not read.
  std::string path = SessionTablePath();
  fs::rename(path, path + ".real");
  fs::create_symlink(path + ".real", path);
  EXPECT_TRUE(EnumerateSessions().empty());
}

// The table is kept between calls; every change of it, by this process or another, by
// rename or in place, is seen by the very next call, also while another thread reads it.
TEST_F(SessionTest, TheKeptTableSeesEveryChangeAtTheNextCall) {
  std::atomic<bool> stop{false};
  std::thread reader([&] {
    SessionInfo s;
    while (!stop.load()) QuerySession(1, s);
  });
  SessionInfo q;
  for (int round = 0; round < 100; ++round) {
    SessionInfo alice = Console(1, 1000, "alice");
    ASSERT_EQ(WriteSessionTable({alice}), ERROR_SUCCESS);
    ASSERT_TRUE(QuerySession(1, q)) << round;
    ASSERT_FALSE(q.locked) << round;
    alice.locked = true;  // locks
    ASSERT_EQ(UpdateSession(alice), ERROR_SUCCESS);
    ASSERT_TRUE(QuerySession(1, q)) << round;
    ASSERT_TRUE(q.locked) << round;
    ASSERT_EQ(UpdateSession(Console(2, 1001, "bob")), ERROR_SUCCESS);  // a new session appears
    ASSERT_TRUE(QuerySession(2, q)) << round;
    ASSERT_EQ(RemoveSession(1), ERROR_SUCCESS);  // ends
    ASSERT_FALSE(QuerySession(1, q)) << round;
    EXPECT_EQ(ActiveConsoleSessionId(), 2u);
  }
  stop = true;
  reader.join();
  // Another process rewrites the file in place.
  std::string cmd = "printf 'id=5 console=1 connected=1 active=1 locked=1 uid=7 user=x name=Console\\n' > '" +
                    SessionTablePath() + "'";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  ASSERT_TRUE(QuerySession(5, q));
  EXPECT_TRUE(q.locked);
  EXPECT_FALSE(QuerySession(2, q));
  // The private root changes: the other root's table at once, and back.
  const std::string first = getenv("VL_ROOT");
  char other[] = "/tmp/vlsessroot.XXXXXX";
  ASSERT_NE(mkdtemp(other), nullptr);
  setenv("VL_ROOT", other, 1);
  EXPECT_TRUE(EnumerateSessions().empty());
  ASSERT_EQ(WriteSessionTable({Console(8, 1000, "alice")}), ERROR_SUCCESS);
  EXPECT_TRUE(QuerySession(8, q));
  setenv("VL_ROOT", first.c_str(), 1);
  EXPECT_TRUE(QuerySession(5, q));
  EXPECT_FALSE(QuerySession(8, q));
  fs::remove_all(other);
}

TEST_F(SessionTest, ProcessSessionFeedsNamedObjects) {
  EXPECT_EQ(ProcessSessionId(), 0u);
  setenv("VL_SESSION_ID", "5", 1);
  EXPECT_EQ(ProcessSessionId(), 5u);
  vl::SetSessionIdProvider(nullptr);
  EXPECT_EQ(vl::CurrentSessionId(), 5u);
  std::string path;
  ASSERT_EQ(vl::NamedObjectPath(u"Local\\x", ".event", path), ERROR_SUCCESS);
  EXPECT_NE(path.find("/session-5/"), std::string::npos) << path;
}

TEST_F(SessionTest, LockSessionMarksTheTableWhereTheCallerMayWriteIt) {
  ASSERT_EQ(WriteSessionTable({Services(), Console(1, 1000, "alice")}), ERROR_SUCCESS);
  EXPECT_EQ(LockSession(9), static_cast<DWORD>(ERROR_NOT_FOUND));
  if (geteuid() == 0) {
    pid_t pid = fork();
    if (pid == 0) {
      if (setgid(65534) != 0 || setuid(65534) != 0) _exit(99);
      _exit(LockSession(1) == ERROR_ACCESS_DENIED ? 0 : 1);
    }
    int st = 0;
    ASSERT_EQ(waitpid(pid, &st, 0), pid);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
  }
  SessionInfo q;
  ASSERT_TRUE(QuerySession(1, q));
  EXPECT_FALSE(q.locked);
  EXPECT_EQ(LockSession(1), static_cast<DWORD>(ERROR_SUCCESS));
  ASSERT_TRUE(QuerySession(1, q));
  EXPECT_TRUE(q.locked);
}

TEST(SessionDiff, ChangesComeInDeliveryOrder) {
  SessionInfo alice = Console(1, 1000, "alice");
  SessionInfo locked = alice;
  locked.locked = true;
  SessionInfo away = alice;  // fast user switch: alice leaves the console
  away.console = away.active = false;
  SessionInfo bob = Console(2, 1001, "bob");
  SessionInfo empty = Console(1, 0, "");
  empty.uid = static_cast<uid_t>(-1);
  SessionInfo remote;
  remote.id = 3;
  remote.remote = remote.connected = true;
  remote.uid = 1003;
  SessionInfo remoteGone = remote;
  remoteGone.connected = false;

  struct Case {
    const char* name;
    std::vector<SessionInfo> before, after;
    std::vector<SessionChange> changes;
  };
  const std::vector<Case> cases = {
      {"logon", {empty}, {alice}, {{1, WTS_SESSION_LOGON}}},
      {"new console session", {}, {alice}, {{1, WTS_CONSOLE_CONNECT}, {1, WTS_SESSION_LOGON}}},
      {"new locked session", {}, {locked}, {{1, WTS_CONSOLE_CONNECT}, {1, WTS_SESSION_LOGON}, {1, WTS_SESSION_LOCK}}},
      {"lock", {alice}, {locked}, {{1, WTS_SESSION_LOCK}}},
      {"unlock", {locked}, {alice}, {{1, WTS_SESSION_UNLOCK}}},
      {"logoff", {alice}, {empty}, {{1, WTS_SESSION_LOGOFF}}},
      {"session ends", {alice}, {}, {{1, WTS_CONSOLE_DISCONNECT}, {1, WTS_SESSION_LOGOFF}}},
      {"switch user", {alice}, {away, bob},
       {{1, WTS_CONSOLE_DISCONNECT}, {2, WTS_CONSOLE_CONNECT}, {2, WTS_SESSION_LOGON}}},
      {"switch back", {away, bob}, {alice, Services()}, {{2, WTS_CONSOLE_DISCONNECT}, {2, WTS_SESSION_LOGOFF},
                                                        {1, WTS_CONSOLE_CONNECT}}},
      {"remote disconnect", {remote}, {remoteGone}, {{3, WTS_REMOTE_DISCONNECT}}},
      {"remote reconnect", {remoteGone}, {remote}, {{3, WTS_REMOTE_CONNECT}}},
      {"nothing", {alice, remote}, {alice, remote}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(DiffSessions(c.before, c.after), c.changes);
  }
}

// Collects what a monitor reports.
struct Collector {
  std::mutex m;
  std::condition_variable cv;
  std::vector<SessionChange> got;
  void Add(DWORD id, DWORD code) {
    std::lock_guard<std::mutex> g(m);
    got.push_back({id, code});
    cv.notify_all();
  }
  bool Wait(size_t n) {
    std::unique_lock<std::mutex> g(m);
    return cv.wait_for(g, std::chrono::seconds(5), [&] { return got.size() >= n; });
  }
};

TEST_F(SessionTest, MonitorReportsTableChangesInOrder) {
  ASSERT_EQ(WriteSessionTable({Services()}), ERROR_SUCCESS);
  Collector c;
  SessionMonitor mon;
  ASSERT_EQ(mon.Start([&](DWORD id, DWORD code) { c.Add(id, code); }), ERROR_SUCCESS);
  EXPECT_EQ(mon.Start([](DWORD, DWORD) {}), ERROR_ALREADY_EXISTS);

  SessionInfo alice = Console(1, 1000, "alice");
  std::vector<SessionChange> expected;
  auto step = [&](DWORD err, std::vector<SessionChange> more) {
    ASSERT_EQ(err, ERROR_SUCCESS);
    expected.insert(expected.end(), more.begin(), more.end());
    ASSERT_TRUE(c.Wait(expected.size()));
  };
  step(UpdateSession(alice), {{1, WTS_CONSOLE_CONNECT}, {1, WTS_SESSION_LOGON}});
  alice.locked = true;
  step(UpdateSession(alice), {{1, WTS_SESSION_LOCK}});
  alice.locked = false;
  step(UpdateSession(alice), {{1, WTS_SESSION_UNLOCK}});
  SessionInfo empty = alice;
  empty.uid = static_cast<uid_t>(-1);
  empty.user.clear();
  step(UpdateSession(empty), {{1, WTS_SESSION_LOGOFF}});
  step(RemoveSession(1), {{1, WTS_CONSOLE_DISCONNECT}});
  mon.Stop();
  ASSERT_EQ(UpdateSession(alice), ERROR_SUCCESS);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  std::lock_guard<std::mutex> g(c.m);
  EXPECT_EQ(c.got, expected);  // nothing after Stop
}

TEST_F(SessionTest, MonitorPostsToAMessageQueueThread) {
  std::atomic<DWORD> tid{0};
  std::vector<MSG> msgs;
  std::thread t([&] {
    MSG m;
    PeekMessageW(&m, nullptr, 0, 0, PM_NOREMOVE);
    tid = GetCurrentThreadId();
    while (GetMessageW(&m, nullptr, 0, 0) > 0) {
      msgs.push_back(m);
      if (msgs.size() == 2) PostQuitMessage(0);
    }
  });
  while (!tid) std::this_thread::yield();
  SessionMonitor mon;
  EXPECT_EQ(mon.StartPosting(0xFFFFFFF0u), ERROR_INVALID_THREAD_ID);
  ASSERT_EQ(mon.StartPosting(tid), ERROR_SUCCESS);
  ASSERT_EQ(UpdateSession(Console(2, 1000, "alice")), ERROR_SUCCESS);
  t.join();
  ASSERT_EQ(msgs.size(), 2u);
  EXPECT_EQ(msgs[0].message, WM_WTSSESSION_CHANGE);
  EXPECT_EQ(msgs[0].wParam, WTS_CONSOLE_CONNECT);
  EXPECT_EQ(msgs[0].lParam, 2);
  EXPECT_EQ(msgs[1].wParam, WTS_SESSION_LOGON);
}

// Reads the machine's logind state, so it runs only when asked (VL_TEST_LOGIND=1).
TEST(SessionLogind, EnumeratesWhereLogindRuns) {
  if (!std::getenv("VL_TEST_LOGIND")) GTEST_SKIP() << "set VL_TEST_LOGIND=1 to read this machine's logind sessions";
  if (!LogindRuns()) GTEST_SKIP() << "systemd-logind does not run here";
  setenv("VL_SESSION_BACKEND", "logind", 1);
  auto list = EnumerateSessions();
  unsetenv("VL_SESSION_BACKEND");
  ASSERT_FALSE(list.empty());
  EXPECT_EQ(list[0].id, 0u);
}

}  // namespace

namespace {

TEST_F(SessionTest, AMonitorStartsOnlyOnceTheLayerIsReadyAndTheReadyEventIsSet) {
  std::atomic<bool> ready{false};
  vl::session::SetReadinessProbe([&] { return ready.load(); });
  vl::session::SetReadinessPollMs(5);
  SessionMonitor monitor;
  EXPECT_EQ(monitor.Start([](DWORD, DWORD) {}), static_cast<DWORD>(RPC_S_INVALID_BINDING));
  auto ev = vl::NamedEvent::Create(kTermSrvReadyEvent, true, false, vl::ObjectAccess::OthersMayWait);
  ASSERT_NE(ev, nullptr);
  EXPECT_FALSE(ev->IsSignalled());
  ready = true;
  EXPECT_EQ(vl::WaitForSingleObject(ev.get(), 20000), WAIT_OBJECT_0);
  EXPECT_EQ(monitor.Start([](DWORD, DWORD) {}), ERROR_SUCCESS);
  monitor.Stop();
  vl::session::SetReadinessProbe({});
  vl::session::SetReadinessPollMs(250);
}

}  // namespace

// Named mutexes and events between real processes, namespaces and file permissions.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "vlplatform/namedobj.h"
#include "vlplatform/paths.h"
#include "vltest/root.h"

using namespace std::chrono_literals;
using vl::NamedEvent;
using vl::NamedMutex;

namespace {

class NamedObjects : public vltest::RootTest {
 protected:
  void SetUp() override {
    RootTest::SetUp();
    vl::SetSessionIdProvider(nullptr);
    vl::SetNamedMutexRetryMs(10);
  }
  void TearDown() override {
    vl::SetSessionIdProvider(nullptr);
    RootTest::TearDown();
  }
  // Runs body in a child process; its return value is the exit code.
  template <class F>
  pid_t Spawn(F body) {
    pid_t pid = fork();
    if (pid == 0) _exit(body());
    return pid;
  }
  static int ExitCode(pid_t pid) {
    int st = 0;
    if (waitpid(pid, &st, 0) != pid) return -1;
    return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  }
};

TEST_F(NamedObjects, EventSetInOneProcessWakesAWaiterInAnother) {
  auto ev = NamedEvent::Create(u"Global\\VLTest.Started", true, false);
  ASSERT_TRUE(ev);
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  pid_t child = Spawn([&] {
    auto mine = NamedEvent::Open(u"Global\\VLTest.Started", vl::NamedAccess::Wait);
    if (!mine) return 10;
    vl::Event local(true, false);  // one wait over a local and a named object
    vl::Waitable* objs[] = {&local, mine.get()};
    char c = 'r';
    if (write(ready[1], &c, 1) != 1) return 11;
    DWORD r = vl::WaitForMultipleObjects(2, objs, FALSE, 10000);
    return r == WAIT_OBJECT_0 + 1 ? 0 : 12;
  });
  char c;
  ASSERT_EQ(read(ready[0], &c, 1), 1);
  std::this_thread::sleep_for(30ms);  // let the child block in its wait
  ASSERT_TRUE(ev->Set());
  EXPECT_EQ(ExitCode(child), 0);
  close(ready[0]);
  close(ready[1]);
}

TEST_F(NamedObjects, AutoResetEventReleasesOneWaiterAcrossProcesses) {
  auto ev = NamedEvent::Create(u"VLTest.Auto", false, false);
  ASSERT_TRUE(ev);
  EXPECT_FALSE(ev->IsManualReset());
  pid_t a = Spawn([] {
    auto e = NamedEvent::Open(u"VLTest.Auto", vl::NamedAccess::Modify);
    return e && vl::WaitForSingleObject(e.get(), 10000) == WAIT_OBJECT_0 ? 0 : 1;
  });
  std::this_thread::sleep_for(30ms);
  ASSERT_TRUE(ev->Set());
  EXPECT_EQ(ExitCode(a), 0);
  EXPECT_EQ(vl::WaitForSingleObject(ev.get(), 0), WAIT_TIMEOUT);  // the child took it
}

TEST_F(NamedObjects, MutexOfAKilledHolderIsAbandonedToTheNextWaiter) {
  auto mx = NamedMutex::Create(u"Global\\VLTest.Mutex", false);
  ASSERT_TRUE(mx);
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  pid_t holder = Spawn([&] {
    auto m = NamedMutex::Open(u"Global\\VLTest.Mutex");
    if (!m || vl::WaitForSingleObject(m.get(), 5000) != WAIT_OBJECT_0) return 1;
    char c = 'h';
    if (write(ready[1], &c, 1) != 1) return 2;
    pause();
    return 0;
  });
  char c;
  ASSERT_EQ(read(ready[0], &c, 1), 1);
  EXPECT_EQ(vl::WaitForSingleObject(mx.get(), 20), WAIT_TIMEOUT);
  std::thread killer([&] {
    std::this_thread::sleep_for(30ms);
    kill(holder, SIGKILL);
  });
  EXPECT_EQ(vl::WaitForSingleObject(mx.get(), 10000), WAIT_ABANDONED);  // and now owned
  killer.join();
  EXPECT_EQ(ExitCode(holder), 128 + SIGKILL);
  EXPECT_TRUE(mx->Release());

  // An orderly release hands it over as a plain acquisition.
  pid_t polite = Spawn([&] {
    auto m = NamedMutex::Open(u"Global\\VLTest.Mutex");
    if (!m || vl::WaitForSingleObject(m.get(), 5000) != WAIT_OBJECT_0) return 1;
    char c = 'p';
    if (write(ready[1], &c, 1) != 1) return 2;
    std::this_thread::sleep_for(30ms);
    return m->Release() ? 0 : 3;
  });
  ASSERT_EQ(read(ready[0], &c, 1), 1);
  EXPECT_EQ(vl::WaitForSingleObject(mx.get(), 10000), WAIT_OBJECT_0);
  EXPECT_EQ(ExitCode(polite), 0);
  EXPECT_TRUE(mx->Release());
  close(ready[0]);
  close(ready[1]);
}

TEST_F(NamedObjects, MutexIsRecursivePerThreadAndSharedByHandlesOfAProcess) {
  auto a = NamedMutex::Create(u"VLTest.Rec", true);
  ASSERT_TRUE(a);
  EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
  auto b = NamedMutex::Create(u"VLTest.Rec", true);  // exists: not taken again
  ASSERT_TRUE(b);
  EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
  EXPECT_EQ(vl::WaitForSingleObject(b.get(), 0), WAIT_OBJECT_0);  // same owner thread
  std::thread([&] {
    EXPECT_EQ(vl::WaitForSingleObject(b.get(), 0), WAIT_TIMEOUT);
    EXPECT_FALSE(a->Release());
    EXPECT_EQ(GetLastError(), ERROR_NOT_OWNER);
  }).join();
  EXPECT_TRUE(b->Release());
  EXPECT_TRUE(a->Release());
  EXPECT_FALSE(a->Release());
  std::thread([&] {
    EXPECT_EQ(vl::WaitForSingleObject(a.get(), 0), WAIT_OBJECT_0);
    EXPECT_TRUE(a->Release());
  }).join();
}

TEST_F(NamedObjects, NamespacesExistingObjectsAndTypeClashes) {
  auto global = NamedEvent::Create(u"Global\\VLTest.Name", true, true);
  auto local = NamedEvent::Create(u"Local\\VLTest.Name", true, false);
  ASSERT_TRUE(global && local);
  EXPECT_NE(global->Path(), local->Path());
  EXPECT_NE(global->Path().find("/run/veltrane/objects/global/"), std::string::npos);
  EXPECT_NE(local->Path().find("/objects/session-0/"), std::string::npos);
  auto bare = NamedEvent::Open(u"VLTest.Name", vl::NamedAccess::Wait);  // the session's
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->Path(), local->Path());

  vl::SetSessionIdProvider([]() -> DWORD { return 7; });
  EXPECT_FALSE(NamedEvent::Open(u"VLTest.Name", vl::NamedAccess::Wait));
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  EXPECT_TRUE(NamedEvent::Open(u"Global\\VLTest.Name", vl::NamedAccess::Wait));
  vl::SetSessionIdProvider(nullptr);

  // Opening an existing event ignores the requested type and state.
  auto again = NamedEvent::Create(u"Global\\VLTest.Name", false, false);
  ASSERT_TRUE(again);
  EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
  EXPECT_TRUE(again->IsManualReset());
  EXPECT_TRUE(again->IsSignalled());

  EXPECT_FALSE(NamedMutex::Create(u"Global\\VLTest.Name", false));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  EXPECT_FALSE(NamedEvent::Create(u"", true, false));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  // Names with separators and dots stay inside the namespace folder.
  auto odd = NamedEvent::Create(u"Global\\../x/..\\y", true, false);
  ASSERT_TRUE(odd);
  EXPECT_EQ(std::filesystem::path(odd->Path()).parent_path().filename(), "global");
}

TEST_F(NamedObjects, PlantedNamespaceFolderIsRefused) {
  auto ev = NamedEvent::Create(u"Global\\VLTest.Any", true, false);
  ASSERT_TRUE(ev);
  std::string objects = root_ + "/run/veltrane/objects";
  std::string elsewhere = root_ + "/elsewhere";
  ASSERT_EQ(mkdir(elsewhere.c_str(), 0777), 0);
  ASSERT_EQ(symlink(elsewhere.c_str(), (objects + "/session-9").c_str()), 0);
  vl::SetSessionIdProvider([]() -> DWORD { return 9; });
  EXPECT_FALSE(NamedEvent::Create(u"VLTest.Any", true, false));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  EXPECT_FALSE(NamedMutex::Create(u"Local\\VLTest.Any", false));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  EXPECT_TRUE(std::filesystem::is_empty(elsewhere));
}

TEST_F(NamedObjects, LeftOverEventStartsAfreshWhenNoHandleIsOpen) {
  {
    auto e = NamedEvent::Create(u"VLTest.Stale", true, true);
    ASSERT_TRUE(e);
  }
  auto e = NamedEvent::Create(u"VLTest.Stale", false, false);
  ASSERT_TRUE(e);
  EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
  EXPECT_FALSE(e->IsManualReset());
  EXPECT_FALSE(e->IsSignalled());
}

TEST_F(NamedObjects, PermissionsOwnerOnlyAndOthersMayWait) {
  auto priv = NamedEvent::Create(u"Global\\VLTest.Priv", true, false, vl::ObjectAccess::OwnerOnly);
  auto pub = NamedEvent::Create(u"Global\\VLTest.Pub", true, true, vl::ObjectAccess::OthersMayWait);
  ASSERT_TRUE(priv && pub);
  struct stat st{};
  ASSERT_EQ(stat(priv->Path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  ASSERT_EQ(stat(pub->Path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  if (geteuid() != 0) GTEST_SKIP() << "another user's access needs root to switch users";

  chmod(root_.c_str(), 0755);
  for (auto p = std::filesystem::path(priv->Path()).parent_path(); p.string().size() > root_.size(); p = p.parent_path())
    if (p.filename() != "objects" && p.filename() != "global") chmod(p.c_str(), 0755);
  pid_t other = Spawn([] {
    if (setgid(65534) != 0 || setuid(65534) != 0) return 1;
    if (NamedEvent::Open(u"Global\\VLTest.Priv", vl::NamedAccess::Modify) || GetLastError() != ERROR_ACCESS_DENIED)
      return 2;
    if (NamedEvent::Open(u"Global\\VLTest.Priv", vl::NamedAccess::Wait) || GetLastError() != ERROR_ACCESS_DENIED)
      return 3;
    if (NamedEvent::Create(u"Global\\VLTest.Pub", true, false)) return 4;  // full access needed
    if (NamedEvent::Open(u"Global\\VLTest.Pub", vl::NamedAccess::Modify)) return 5;
    auto waiter = NamedEvent::Open(u"Global\\VLTest.Pub", vl::NamedAccess::Wait);
    if (!waiter) return 6;
    if (waiter->Set() || GetLastError() != ERROR_ACCESS_DENIED) return 7;
    if (waiter->Reset()) return 8;
    if (vl::WaitForSingleObject(waiter.get(), 1000) != WAIT_OBJECT_0) return 9;
    return 0;
  });
  EXPECT_EQ(ExitCode(other), 0);
  EXPECT_TRUE(pub->IsSignalled());
}

TEST_F(NamedObjects, AWatchMadeBeforeItsFoldersSeesTheObjectAppear) {
  const std::string global = vl::paths::RunDir() + "/objects/global";
  ASSERT_FALSE(std::filesystem::exists(global));
  auto watch = vl::NamedObjectWatch::Create(u"Global\\VLTest.Later");
  ASSERT_TRUE(watch);
  EXPECT_EQ(watch->TryAcquire(), static_cast<DWORD>(WAIT_TIMEOUT));
  int go[2];
  ASSERT_EQ(pipe(go), 0);
  pid_t child = Spawn([&] {
    char c = 0;
    if (read(go[0], &c, 1) != 1) return 10;
    auto ev = NamedEvent::Create(u"Global\\VLTest.Later", true, true);
    return ev ? 0 : 11;
  });
  ASSERT_EQ(write(go[1], "g", 1), 1);
  // Each wake (folders made on the way count too) is followed by a look for the object;
  // the deadline only turns a lost wake into a failure.
  std::unique_ptr<NamedEvent> ev;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!ev && std::chrono::steady_clock::now() < deadline) {
    ASSERT_EQ(vl::WaitForSingleObject(watch.get(), 10000), static_cast<DWORD>(WAIT_OBJECT_0));
    ev = NamedEvent::Open(u"Global\\VLTest.Later", vl::NamedAccess::Wait);
  }
  EXPECT_EQ(ExitCode(child), 0);
  ASSERT_TRUE(ev);
  EXPECT_TRUE(ev->IsSignalled());
  close(go[0]);
  close(go[1]);
}

}  // namespace

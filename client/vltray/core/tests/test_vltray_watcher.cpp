// The registry-key watcher over the real registry of a private root, and the small
// environment checks beside it.
#include <sys/stat.h>

#include <atomic>
#include <cstdlib>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "vlplatform/registry.h"
#include "vltest/root.h"
#include "vlplatform/text.h"
#include "vltraycore/branding.h"
#include "vltraycore/instance.h"
#include "vltraycore/regwatcher.h"

namespace {

using vltray::CRegKeyWatcher;

// Every test watches this key. SetUp creates it with a Start value, so the Open in StartWatch
// finds it.
constexpr char16_t kKey[] = u"SOFTWARE\\Veltrane\\vlhostproc";

class WatcherTest : public vltest::RootTest {
 protected:
  void SetUp() override {
    RootTest::SetUp();
    setenv("VL_REG_NOSYNC", "1", 1);
    vl::RegKey k;
    ASSERT_EQ(vl::RegKey::Create(vl::HKEY_LOCAL_MACHINE, kKey, vl::KEY_ALL_ACCESS, k), ERROR_SUCCESS);
    ASSERT_EQ(k.SetDword(u"Start", 0), ERROR_SUCCESS);
  }
  std::unique_ptr<CRegKeyWatcher> StartWatch(bool subtree) {
    vl::RegKey k;
    // EXPECT is used here instead of ASSERT because gtest's ASSERT macros return void, and this
    // function returns a pointer.
    EXPECT_EQ(vl::RegKey::Open(vl::HKEY_LOCAL_MACHINE, kKey, vl::KEY_READ | vl::KEY_NOTIFY, k), ERROR_SUCCESS);
    return CRegKeyWatcher::Watch(std::move(k), subtree, [this] {
      std::lock_guard<std::mutex> g(m_);
      ++calls_;
      cv_.notify_all();
    });
  }
  // Waits (bounded) until the callback ran n times in all; the count then.
  int WaitForCalls(int n) {
    std::unique_lock<std::mutex> g(m_);
    // The wait ends when the count reaches n or after 30 seconds. Returning the count instead of a
    // bool lets a caller see both too few and too many calls.
    cv_.wait_for(g, std::chrono::seconds(30), [&] { return calls_ >= n; });
    return calls_;
  }
  int Calls() {
    std::lock_guard<std::mutex> g(m_);
    return calls_;
  }
  static void SetValue(const char16_t* sub, DWORD v) {
    // The Sub path in the first test is never created beforehand, so the test relies on this call
    // creating it.
    ASSERT_EQ(vl::RegSetDword(vl::HKEY_LOCAL_MACHINE, sub, u"WBFDevice", v), ERROR_SUCCESS);
  }

  std::mutex m_;
  std::condition_variable cv_;
  int calls_ = 0;
};

TEST_F(WatcherTest, ValueChangesCallBackAndSubkeysOnlyWithSubtree) {
  auto w = StartWatch(false);
  ASSERT_TRUE(w);
  SetValue(kKey, 1);
  EXPECT_EQ(WaitForCalls(1), 1);
  // A subkey's change is not seen; the next value change of the key itself is seen once.
  SetValue(u"SOFTWARE\\Veltrane\\vlhostproc\\Sub", 1);
  SetValue(kKey, 2);
  EXPECT_EQ(WaitForCalls(2), 2);
  EXPECT_EQ(w->Stop(), S_OK);
  EXPECT_EQ(Calls(), 2);

  // The count is reset only after Stop has returned, so no callback of the first watcher is still
  // running.
  calls_ = 0;
  auto s = StartWatch(true);
  ASSERT_TRUE(s);
  vl::RegKey created;
  ASSERT_EQ(vl::RegKey::Create(vl::HKEY_LOCAL_MACHINE, u"SOFTWARE\\Veltrane\\vlhostproc\\New", vl::KEY_ALL_ACCESS, created),
            ERROR_SUCCESS);
  EXPECT_EQ(WaitForCalls(1), 1);
  SetValue(u"SOFTWARE\\Veltrane\\vlhostproc\\New", 5);
  EXPECT_EQ(WaitForCalls(2), 2);
  // Destroying the watcher stops it as well: the count must not grow afterwards.
  s.reset();
  EXPECT_EQ(Calls(), 2);
}

TEST_F(WatcherTest, StopWhileIdleAndStopTwice) {
  auto w = StartWatch(false);
  ASSERT_TRUE(w);
  EXPECT_EQ(w->Stop(), S_OK);
  // A second Stop answers S_FALSE. A default RegKey is closed, so Watch returns null for it.
  EXPECT_EQ(w->Stop(), S_FALSE);
  EXPECT_EQ(Calls(), 0);
  // A closed key cannot be watched.
  EXPECT_EQ(CRegKeyWatcher::Watch(vl::RegKey(), false, [] {}), nullptr);
}

TEST_F(WatcherTest, StopFromTheCallbackIsRefused) {
  std::unique_ptr<CRegKeyWatcher> w;
  std::atomic<HRESULT> inside{S_OK};
  std::mutex m;
  std::condition_variable cv;
  bool ran = false;
  vl::RegKey k;
  ASSERT_EQ(vl::RegKey::Open(vl::HKEY_LOCAL_MACHINE, kKey, vl::KEY_READ, k), ERROR_SUCCESS);
  std::atomic<CRegKeyWatcher*> self{nullptr};
  w = CRegKeyWatcher::Watch(std::move(k), false, [&] {
    while (!self.load()) std::this_thread::yield();
    // Stop called from inside its own callback must return the error checked below rather than
    // stop the watcher.
    inside = self.load()->Stop();
    std::lock_guard<std::mutex> g(m);
    ran = true;
    cv.notify_all();
  });
  ASSERT_TRUE(w);
  self = w.get();
  SetValue(kKey, 3);
  std::unique_lock<std::mutex> g(m);
  ASSERT_TRUE(cv.wait_for(g, std::chrono::seconds(30), [&] { return ran; }));
  g.unlock();
  EXPECT_EQ(inside.load(), static_cast<HRESULT>(0x8000000E));
  // Once the callback has returned, Stop from the test thread succeeds.
  EXPECT_EQ(w->Stop(), S_OK);
}

TEST_F(WatcherTest, StopRacingABurstOfWrites) {
  std::atomic<bool> done{false};
  std::thread writer([&] {
    DWORD v = 0;
    while (!done) ASSERT_EQ(vl::RegSetDword(vl::HKEY_LOCAL_MACHINE, kKey, u"Burst", ++v), ERROR_SUCCESS);
  });
  // The writer ends also when an assertion below ends the test early.
  struct Join {
    std::atomic<bool>& done;
    std::thread& t;
    ~Join() {
      done = true;
      t.join();
    }
  } join{done, writer};
  // Start and stop 1000 times, alternating subtree and plain watches, while the writer keeps
  // changes arriving, so a Stop often meets a callback in flight. Every Stop must still return
  // S_OK.
  for (int round = 0; round < 1000; ++round) {
    auto w = StartWatch(round % 2 == 0);
    ASSERT_TRUE(w) << "round " << round;
    if (round % 3 == 0) std::this_thread::yield();
    EXPECT_EQ(w->Stop(), S_OK);
  }
}

TEST(EnvironmentChecks, RescueBootIsSafeMode) {
  // Only the exact word "systemd.unit=rescue.target" counts: prefixed or extended forms are
  // rejected, and a trailing newline is allowed.
  EXPECT_TRUE(vltray::IsRescueCommandLine("BOOT_IMAGE=/vmlinuz ro systemd.unit=rescue.target quiet\n"));
  EXPECT_TRUE(vltray::IsRescueCommandLine("systemd.unit=rescue.target"));
  EXPECT_FALSE(vltray::IsRescueCommandLine("ro quiet"));
  EXPECT_FALSE(vltray::IsRescueCommandLine("xsystemd.unit=rescue.target systemd.unit=rescue.targets"));
  // This reads the real command line of the machine running the test.
  EXPECT_FALSE(vltray::CheckSafeMode());  // this machine did not boot to rescue
}

class EnvironmentTest : public vltest::RootTest {
 protected:
  void SetUp() override {
    RootTest::SetUp();
    // The branding caches are cleared so each test reads its own registry contents afresh.
    vltray::ResetBrandingCaches();
  }
};

TEST_F(EnvironmentTest, CompanionsLogonSettingsAndSelfEnrolment) {
  // In an empty root there is no product key, so there is no companion and signalling fails.
  EXPECT_EQ(vltray::CompanionIdentifier(), u"");
  EXPECT_FALSE(vltray::SignalCompanion(vltray::kConsoleCompanion));
  {
    // A running companion holds its session lock in the user's runtime folder.
    const char* saved = std::getenv("XDG_RUNTIME_DIR");
    // The value is copied before setenv runs, since setenv may invalidate the pointer that getenv
    // returned.
    const std::string savedRun = saved ? saved : "";
    const std::string run = root_ + "/xdg-run";
    ASSERT_EQ(mkdir(run.c_str(), 0700), 0);
    setenv("XDG_RUNTIME_DIR", run.c_str(), 1);
    setenv("VL_SESSION_ID", "5", 1);
    vltray::SessionLock companion;
    // The lock is held under the console companion's name for session 5, which matches
    // VL_SESSION_ID. Signalling then succeeds only for that companion, and fails again once the
    // lock is released.
    ASSERT_EQ(companion.Acquire(vl::U8(vltray::kConsoleCompanion), 5), vltray::LockResult::Held);
    EXPECT_TRUE(vltray::SignalCompanion(vltray::kConsoleCompanion));
    EXPECT_FALSE(vltray::SignalCompanion(vltray::kMobileEnrollmentCompanion));
    companion.Release();
    EXPECT_FALSE(vltray::SignalCompanion(vltray::kConsoleCompanion));
    if (saved)
      setenv("XDG_RUNTIME_DIR", savedRun.c_str(), 1);
    else
      unsetenv("XDG_RUNTIME_DIR");
  }

  // The number picks the subkey under Applications\Logon, and a missing value reads as 0, so
  // subkey 4 still gives 0 after 3 is set.
  EXPECT_EQ(vltray::LogonSettings::GetUlong(3, u"ChangePolicy"), 0u);
  ASSERT_EQ(vl::RegSetDword(vl::HKEY_LOCAL_MACHINE, u"SOFTWARE\\Veltrane\\Applications\\Logon\\3", u"ChangePolicy", 0x41),
            ERROR_SUCCESS);
  EXPECT_EQ(vltray::LogonSettings::GetUlong(3, u"ChangePolicy"), 0x41u);
  EXPECT_EQ(vltray::LogonSettings::GetUlong(4, u"ChangePolicy"), 0u);

  // No client API answers here: the read fails, the answer stays true and is read again.
  vltray::CEnvironmentUtils::ResetCache();
  EXPECT_TRUE(vltray::CEnvironmentUtils::IsCredentialsSelfEnrollmentAllowed());
}

TEST_F(EnvironmentTest, CompanionOfTheInstalledProduct) {
  vl::RegKey k;
  // The first product key selects the console companion even though it holds no values. Adding the
  // second product key switches the answer to the enrollment companion.
  ASSERT_EQ(vl::RegKey::Create(vl::HKEY_LOCAL_MACHINE, u"SOFTWARE\\Veltrane\\Products\\Ostrel Workstation",
                               vl::KEY_ALL_ACCESS, k),
            ERROR_SUCCESS);
  EXPECT_EQ(vltray::CompanionIdentifier(), vltray::kConsoleCompanion);
  ASSERT_EQ(vl::RegSetString(vl::HKEY_LOCAL_MACHINE, u"SOFTWARE\\Veltrane\\Products\\Ostrel Mobile Enrollment",
                             u"Version", u"1.0"),
            ERROR_SUCCESS);
  EXPECT_EQ(vltray::CompanionIdentifier(), vltray::kMobileEnrollmentCompanion);
}

}  // namespace

// Power broadcasts through the scripted backend: which windows get them, the setting
// block of a power-setting change, and nothing after the registrations end.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "vlplatform/power.h"
#include "vltest/root.h"

using namespace vl::power;

namespace {

struct Seen {
  std::vector<WPARAM> events;
  std::vector<DWORD> monitor;  // the DWORD of each monitor setting, or 0xEEEE for another length
};

LRESULT Proc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  auto* seen = static_cast<Seen*>(vl::WindowContext(hwnd));
  if (msg != WM_POWERBROADCAST || !seen) return 0;
  seen->events.push_back(wp);
  if (wp == PBT_POWERSETTINGCHANGE) {
    auto* s = reinterpret_cast<const POWERBROADCAST_SETTING*>(lp);
    DWORD v = 0xEEEE;
    if (s->PowerSetting == GUID_MONITOR_POWER_ON && s->DataLength == 4) std::memcpy(&v, s->Data, 4);
    seen->monitor.push_back(v);
  }
  return 1;
}

class PowerTest : public vltest::RootTest {};

TEST_F(PowerTest, BroadcastsReachStartedWindowsOnly) {
  ASSERT_FALSE(LogindBackendChosen());  // a private root
  Seen a, b;
  HWND wa = vl::CreateMessageWindow(&Proc, &a);
  HWND wb = vl::CreateMessageWindow(&Proc, &b);
  PowerWatcher watcher;
  ASSERT_EQ(watcher.Start(wa), ERROR_SUCCESS);
  EXPECT_EQ(watcher.Start(wa), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
  EXPECT_EQ(SimulateBroadcast(PBT_APMSUSPEND), 1);
  EXPECT_EQ(SimulateBroadcast(PBT_APMRESUMEAUTOMATIC), 1);
  EXPECT_EQ(a.events, (std::vector<WPARAM>{PBT_APMSUSPEND, PBT_APMRESUMEAUTOMATIC}));
  EXPECT_TRUE(b.events.empty());
  watcher.Stop();
  EXPECT_EQ(SimulateBroadcast(PBT_APMSUSPEND), 0);
  EXPECT_EQ(a.events.size(), 2u);
  DestroyWindow(wa);
  DestroyWindow(wb);
}

TEST_F(PowerTest, SettingChangesCarryTheirBytesToRegisteredWindows) {
  Seen a;
  HWND w = vl::CreateMessageWindow(&Proc, &a);
  EXPECT_EQ(RegisterPowerSettingNotification(w, nullptr, DEVICE_NOTIFY_WINDOW_HANDLE), nullptr);
  EXPECT_EQ(RegisterPowerSettingNotification(reinterpret_cast<HWND>(0x1234), &GUID_MONITOR_POWER_ON, 0), nullptr);
  HPOWERNOTIFY h = RegisterPowerSettingNotification(w, &GUID_MONITOR_POWER_ON, DEVICE_NOTIFY_WINDOW_HANDLE);
  ASSERT_NE(h, nullptr);
  const DWORD off = 0, on = 1;
  const BYTE odd[2] = {1, 2};
  EXPECT_EQ(SimulatePowerSetting(GUID_MONITOR_POWER_ON, &off, 4), 1);
  EXPECT_EQ(SimulatePowerSetting(GUID_MONITOR_POWER_ON, &on, 4), 1);
  EXPECT_EQ(SimulatePowerSetting(GUID_MONITOR_POWER_ON, odd, 2), 1);
  EXPECT_EQ(SimulatePowerSetting(GUID_NULL, &on, 4), 0);
  EXPECT_EQ(a.monitor, (std::vector<DWORD>{0, 1, 0xEEEE}));
  EXPECT_TRUE(UnregisterPowerSettingNotification(h));
  EXPECT_FALSE(UnregisterPowerSettingNotification(h));
  EXPECT_EQ(SimulatePowerSetting(GUID_MONITOR_POWER_ON, &on, 4), 0);
  DestroyWindow(w);
}

}  // namespace

// Power broadcasts to windows: system sleep and wake, and power-setting changes.
//
// A window gets WM_POWERBROADCAST once a PowerWatcher was started for it (Windows sends
// it to every top-level window; here a window asks). The messages are sent
// (SendMessageW), so the window's thread has handled one when the sender goes on.
//
// Linux choices:
//   logind   systemd-logind over sd-bus (the system bus; DBUS_SYSTEM_BUS_ADDRESS moves
//            it): PrepareForSleep(true) is sent as PBT_APMSUSPEND, PrepareForSleep(false)
//            as PBT_APMRESUMEAUTOMATIC. While awake the watcher holds a "sleep" delay
//            inhibitor; it closes it once the window has handled the suspend, so the
//            machine sleeps only after the readers were put to sleep, and takes a new one
//            after the resume. Used for a system installation, or with
//            VL_POWER_BACKEND=logind; VL_POWER_BACKEND=scripted turns it off.
//   scripted SimulateBroadcast and SimulatePowerSetting, for tests, always available. A
//            Linux service gets no monitor-power signal (the display belongs to the
//            user's session, not to the system), so GUID_MONITOR_POWER_ON changes come
//            from SimulatePowerSetting only.
#pragma once
#include "vlplatform/api.h"
VL_PLATFORM_API_BEGIN
#include <memory>

#include "vlplatform/com.h"
#include "vlplatform/guid.h"
#include "vlplatform/msgqueue.h"
#include "vlplatform/types.h"

constexpr UINT WM_POWERBROADCAST = 0x0218;
constexpr WPARAM PBT_APMSUSPEND = 0x0004;
constexpr WPARAM PBT_APMSTANDBY = 0x0005;
constexpr WPARAM PBT_APMRESUMECRITICAL = 0x0006;
constexpr WPARAM PBT_APMRESUMESUSPEND = 0x0007;
constexpr WPARAM PBT_APMRESUMEAUTOMATIC = 0x0012;
constexpr WPARAM PBT_POWERSETTINGCHANGE = 0x8013;
constexpr DWORD DEVICE_NOTIFY_WINDOW_HANDLE = 0;

// lParam of PBT_POWERSETTINGCHANGE.
struct POWERBROADCAST_SETTING {
  GUID PowerSetting;
  DWORD DataLength;
  BYTE Data[1];
};

inline constexpr GUID GUID_MONITOR_POWER_ON = vl::GuidLiteral("02731015-4510-4526-99E6-E5A17EBD1AEA");

using HPOWERNOTIFY = void*;
// The window gets PBT_POWERSETTINGCHANGE for setting; null and GetLastError() on failure
// (ERROR_INVALID_PARAMETER for a null setting, a window of another process or flags other
// than DEVICE_NOTIFY_WINDOW_HANDLE).
HPOWERNOTIFY RegisterPowerSettingNotification(HWND recipient, const GUID* setting, DWORD flags);
BOOL UnregisterPowerSettingNotification(HPOWERNOTIFY handle);

namespace vl::power {

// Sends WM_POWERBROADCAST(event, 0) to every window a watcher was started for; the number
// of windows reached.
int SimulateBroadcast(WPARAM event);
// Sends PBT_POWERSETTINGCHANGE with a POWERBROADCAST_SETTING of these bytes to every
// window registered for setting; the number reached.
int SimulatePowerSetting(const GUID& setting, const void* data, DWORD length);

// Whether the logind backend is chosen (header comment).
bool LogindBackendChosen();

class PowerWatcher {
 public:
  PowerWatcher();
  ~PowerWatcher();
  PowerWatcher(const PowerWatcher&) = delete;
  PowerWatcher& operator=(const PowerWatcher&) = delete;
  // Registers window for the broadcasts and starts the logind backend when chosen. The
  // window stays registered even when the backend fails (its Win32 error is returned);
  // ERROR_ALREADY_EXISTS when started.
  DWORD Start(HWND window);
  // No message is sent after it returns (not from the window's own thread while a
  // suspend is being sent: that would wait for itself).
  void Stop();
  // The logind backend holds its delay inhibitor now.
  bool HoldsInhibitor() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vl::power

VL_PLATFORM_API_END

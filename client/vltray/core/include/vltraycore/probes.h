// The agent's environment probes, system queries, the Winlogon list and the fast-connect
// launch.
//
// Linux forms:
//   - the OEM image state is HKLM SOFTWARE\Veltrane\OEM\ImageState, value "StateName";
//   - the fast-connect library is libvlrapidor.so and its runner vlrundll, both in the
//     program folder; the runner is started through the platform (vl::process::Start)
//     and gets the parameter text as its one argument;
//   - the Winlogon list is kept as a registry value: nothing on Linux starts programs from
//     it (the agent's start at logon is its autostart entry);
//   - dates are the platform clock's (vl::CurrentClock) in local time;
//   - quiet time is the session notification server's property "Inhibited" (its
//     do-not-disturb switch) on org.freedesktop.Notifications;
//   - every Linux greeter is a welcome screen;
//   - the SMBIOS table is /sys/firmware/dmi/tables/DMI.
// Probes never throw: each turns its failures into its stated answer.
#pragma once
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "vlplatform/registry.h"
#include "vlplatform/types.h"

namespace vltray {

class CVLFPApiWr;

inline constexpr char16_t kSettingsGroup[] = u"ZephAppSettings";
inline constexpr char16_t kImageStateKey[] = u"SOFTWARE\\Veltrane\\OEM\\ImageState";
inline constexpr char16_t kHostProcKey[] = u"SOFTWARE\\Veltrane\\vlhostproc";
inline constexpr char16_t kPasswordResetsKey[] = u"SOFTWARE\\Veltrane\\Applications\\Agent\\PasswordResets";
inline constexpr char16_t kWinlogonKey[] = u"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Winlogon";

// Forgets the process-wide answers (standalone mode, welcome screen).
void ResetProbeCaches();

// The client API the probes use; a fresh binding per call when none is set.
void SetProbeClientApi(std::shared_ptr<CVLFPApiWr> api);

// ---- Fast connect --------------------------------------------------------------------------
namespace RAPIDOR {
// The runner's argument for a library path and an entry point.
std::u16string FastConnectParameters(std::u16string_view library, std::u16string_view entry);
// E_FAIL when the folder, the library or the runner is missing. child: when given, the
// runner's pid for the caller to reap; otherwise it is reaped in the background.
HRESULT LaunchRapidor_ifAvailable(std::u16string_view entry, pid_t* child = nullptr);
}  // namespace RAPIDOR

// ---- Winlogon list -------------------------------------------------------------------------
class userinitkey_t {
 public:
  userinitkey_t();
  bool IsOpen() const { return opened_; }
  void addUniqueValue(std::u16string_view path);
  void removeValue(std::u16string_view path, bool byFileName);

 private:
  std::u16string Read() const;
  vl::RegKey key_;
  bool opened_ = false;
};

// ---- Probes --------------------------------------------------------------------------------
bool IsOstrelStandaloneWksta();
// 0 no OEM image, 1 not complete, 2 complete (or failure).
int IsCVImageReady();
bool IsOOBEPassed();
bool IsMachineConfigured();
bool HasWBFReader();
// Handles a detected password reset of the user given by SID text.
void CheckUserPasswordReset(const std::u16string& userSid);
bool IsNaggingPostponed();
void UpdateNaggingTimestamp();
bool IsThereWorkingFpReader();
// 5 accepts notifications, 6 quiet time.
int CheckQuietTime();

// "%Y-%m-%d" as days since 1970-01-01; false when the text is no such date.
bool ParseDate(std::u16string_view text, int64_t& days);
std::u16string FormatDate(int64_t days);
// Today's local date on the platform clock, as days since 1970-01-01, and the local time
// of day in seconds.
void LocalNow(int64_t& days, int64_t& secondsOfDay);

// ---- System queries ------------------------------------------------------------------------
bool IsLocalSystemAccount();
bool IsUserAdministrator();
bool IsWelcomeScreenEnabled();
bool IsCVTabletPC();
// The OEM tablet test over a raw SMBIOS structure table.
bool IsCVTabletPCTable(const uint8_t* table, size_t size);
// The user name of a kiosk user record of size bytes (kinds 2 and 3), else empty.
std::u16string GetKioskRecordUserName(const void* record, size_t size);

}  // namespace vltray

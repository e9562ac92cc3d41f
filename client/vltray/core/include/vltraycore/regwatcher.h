// The registry-key watcher, the safe-mode test, the companion programs, the cached
// self-enrolment policy and the per-session logon settings.
//
// Linux forms: a watcher waits on the key's RegWatch and on an eventfd of its own; Stop
// sets the stop flag and signals the eventfd, so the key is never closed under the
// watcher thread. Safe mode is a rescue boot ("systemd.unit=rescue.target" on the kernel
// command line). A companion runs while it holds its single-instance lock, the session
// lock named by its identifier (vltraycore/instance.h).
#pragma once
#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "vlplatform/registry.h"
#include "vlplatform/types.h"

namespace vltray {

class CRegKeyWatcher {
 public:
  // Takes over the open key and starts watching at once (every change after the return is
  // seen); null when the watch cannot start.
  static std::unique_ptr<CRegKeyWatcher> Watch(vl::RegKey key, bool watchSubtree, std::function<void()> callback);
  ~CRegKeyWatcher();
  CRegKeyWatcher(const CRegKeyWatcher&) = delete;
  CRegKeyWatcher& operator=(const CRegKeyWatcher&) = delete;

  HRESULT Start();
  // Ends the watch and waits for the thread; 0x8000000E from the watcher thread (so a
  // watcher is never stopped or destroyed by its own callback).
  HRESULT Stop();

 private:
  CRegKeyWatcher(vl::RegKey key, bool watchSubtree, std::function<void()> callback);
  void Run();

  vl::RegKey key_;
  bool subtree_;
  std::function<void()> callback_;
  std::atomic<bool> stop_{false};
  std::unique_ptr<vl::RegWatch> watch_;
  int wake_ = -1;
  std::thread thread_;
};

// Whether the kernel command line asks for a rescue boot (the text given, or /proc/cmdline).
bool CheckSafeMode();
bool IsRescueCommandLine(std::string_view cmdline);

inline constexpr char16_t kMobileEnrollmentCompanion[] = u"CAEEB336-565A-4BDA-A0F4-219177D2C44A";
inline constexpr char16_t kConsoleCompanion[] = u"B32F2FEA-2A1B-47CA-BFED-0A404B9D6A8A";
// The companion of the installed product; empty for none.
std::u16string CompanionIdentifier();
// True while the companion runs in this session; it is then told to come forward: its
// registered message (named by the identifier) is broadcast to the session, wParam and
// lParam 0.
bool SignalCompanion(const std::u16string& identifier);

class CEnvironmentUtils {
 public:
  static bool IsCredentialsSelfEnrollmentAllowed();
  static void ResetCache();
};

namespace LogonSettings {
// The 32-bit value of the session's logon settings; 0 when it cannot be read.
DWORD GetUlong(DWORD sessionId, std::u16string_view name);
}  // namespace LogonSettings

}  // namespace vltray

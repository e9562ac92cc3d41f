// The cleanup at boot: two systemd units in <root>/etc/systemd/system that run the tool
// once more, two minutes after each boot, with "/DeleteFiles" and the trace folders, each
// folder its own quoted argument:
//   vl-trace-cleanup.service  oneshot, ExecStart="<tool>" /DeleteFiles "<folder>" ...
//   vl-trace-cleanup.timer    OnBootSec=2min
// The timer is enabled with systemctl on a system installation only. The run's user is the
// system account (the trace folders are its own).
#pragma once
#include <string>
#include <vector>

#include "tracesettings.h"

namespace vldiag {

inline constexpr char kCleanupService[] = "vl-trace-cleanup.service";
inline constexpr char kCleanupTimer[] = "vl-trace-cleanup.timer";

std::string CleanupUnitDir();

// The 64-bit view's folder when it exists, then the 32-bit view's when it differs and exists.
std::vector<std::string> CleanupFolderList(const TraceSettings& s);

// The service unit's text; empty when an argument cannot be written (a control character).
std::string CleanupServiceText(const std::string& program, const std::vector<std::string>& folders);
std::string CleanupTimerText();

// Writes (replacing) both units and enables the timer; the tool must be trusted
// (CheckTrustedProgram), else nothing is written. S_OK or the first failure.
HRESULT CreateCleanupTask(const std::vector<std::string>& folders);
HRESULT CreateCleanupTask(const std::string& program, const std::vector<std::string>& folders);
// Disables the timer and removes both units; logs "UseName" and the units' owner and mode.
// S_OK, or the failure of the removal.
HRESULT DeleteCleanupTask();

// The cleanup run: argv[1] exactly "/DeleteFiles", then at most two folders. True when
// every file and folder named was deleted, and when argv[1] is not the switch.
bool DeleteTraceFiles(int argc, const char* const* argv);

}  // namespace vldiag

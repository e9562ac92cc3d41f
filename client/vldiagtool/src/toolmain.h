// The support tool's entry: the single-instance guard, the three roles by the prefix of
// the argument string, the elevation rule and the exit code.
//
// Exit codes: 0 done, 1 another instance runs, 2 a failure reached the top, 3 a cleanup run
// left files (its timer runs it again). The guard is an owned named mutex in the session
// namespace: a killed instance never blocks the next start. Elevated is the system
// account; otherwise the guard is released and $VL_DIAG_ELEVATE (default "pkexec") is
// executed with the tool's absolute path and no arguments, replacing this process.
#pragma once

namespace vldiag {

inline constexpr char16_t kGuardName[] = u"906BC945-EFFB-4d10-9257-D65742B131D0";
inline constexpr char16_t kInstanceMessage[] = u"016ED575-15D2-4a78-BFB1-EE0B1930F310";

int ToolMain(int argc, char** argv);

}  // namespace vldiag

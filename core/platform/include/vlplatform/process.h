// Starting programs: a tool the caller waits for, and a program in a terminal session, as
// CreateProcessAsUser does for a service.
//
// RunAndWait runs a program as a child of the caller, with the caller's environment,
// descriptors and account, and waits for it to end.
//
// LaunchInSession:
// Linux choices: the program is an absolute path started with no arguments (argv[0] is
// the path itself), its folder as working directory, stdin, stdout and stderr on
// /dev/null and no other descriptor inherited. It runs either as the system account
// placed in a session (the caller's uid and groups) or as the session's user, whose
// groups (getgrouplist) and account data are resolved before fork; another uid than the
// caller's needs root (else ERROR_PRIVILEGE_NOT_HELD). Between fork and execve only
// async-signal-safe calls are made. The child is a grandchild (the middle process ends at
// once and is reaped), so nothing has to wait for it and no zombie stays behind.
//
// Environment: the caller's, with HOME, USER, LOGNAME and SHELL of the child's account
// (a user instance must not see the service's home), XDG_RUNTIME_DIR when
// /run/user/<uid> exists, DISPLAY when the caller has one, and VL_SESSION_ID with the
// session, which the child's platform layer reads for its own token only.
#pragma once
#include "vlplatform/api.h"
VL_PLATFORM_API_BEGIN
#include <sys/types.h>

#include <string>
#include <vector>

#include "vlplatform/types.h"

namespace vl::process {

// Runs program (an absolute path, no shell) with args as its argument vector (args[0]
// first) and waits for it. 0 once it ran, its wait status in `status` when given; else the
// errno value of the start (ENOENT, EACCES ...).
int RunAndWait(const std::string& program, const std::vector<std::string>& args, int* status = nullptr);

// Starts program (an absolute path, no shell) with args as its argument vector (args[0]
// first), the caller's environment and descriptors, without waiting for it. With child,
// its pid is stored there and the caller waits for it (WaitForChild); without, a thread of
// the platform reaps it, so no zombie stays. 0 or the errno value of the start.
int Start(const std::string& program, const std::vector<std::string>& args, pid_t* child = nullptr);
// Waits for a child that Start handed out; 0 and its wait status, or the errno value.
int WaitForChild(pid_t child, int* status = nullptr);

// Replaces this process with program (looked up in PATH unless it holds a '/'; no
// shell) and args as its argument vector (args[0] first), with the caller's environment
// and descriptors. Returns only when that fails, with the errno value.
int ReplaceProcess(const std::string& program, const std::vector<std::string>& args);

enum class Account { SystemInSession, SessionUser };

struct LaunchResult {
  DWORD error = ERROR_SUCCESS;  // Win32 code; ERROR_SUCCESS once execve ran
  pid_t pid = 0;                // the program's process
};

// Starts program in session: as the system account, or as the user uid (with the
// account's name and groups). ERROR_INVALID_PARAMETER for a relative path;
// ERROR_NO_SUCH_USER for a uid without an account; the errno of a failing execve (as a
// Win32 code) when the program cannot run.
LaunchResult LaunchInSession(const std::string& program, DWORD session, Account account,
                             uid_t uid = static_cast<uid_t>(-1));

// Run: program (an absolute path, no shell) with args after argv[0] (the path itself), as
// the given uid, gid and supplementary groups (-1: this process's own; another identity
// needs root, else ERROR_PRIVILEGE_NOT_HELD), from "/" with this process's environment,
// input on its stdin (then end of file), stdout and stderr on /dev/null, no other
// descriptor inherited. Between fork and execve only async-signal-safe calls are made.
// It is killed (SIGKILL) once timeoutMs have passed and reaped in every case.
struct RunRequest {
  std::string program;
  std::vector<std::string> args;
  uid_t uid = static_cast<uid_t>(-1);
  gid_t gid = static_cast<gid_t>(-1);
  std::vector<gid_t> groups;
  std::string input;
  DWORD timeoutMs = 30000;
};

struct RunResult {
  DWORD error = ERROR_SUCCESS;  // Win32 code of a start that failed; ERROR_TIMEOUT when killed
  int exitCode = -1;            // the exit status; -1 when it did not exit by itself
};

RunResult Run(const RunRequest& request);

}  // namespace vl::process

VL_PLATFORM_API_END

// Terminal sessions: a 32-bit id with console, remote, connected, active, locked and user
// state; the session of a process; the active console session; change notifications as
// the WTS session-change codes.
//
// Two backends, one per process:
//   file    a session table under the run directory, <run>/sessions/table, for tests and
//           headless machines. One session per line, "key=value" words:
//             id=1 console=1 remote=0 connected=1 active=1 locked=0 uid=1000 user=alice name=Console
//           pids=<pid>,<pid>,... lists processes that run in the session.
//           '#' starts a comment; unknown keys are ignored; a line without a valid id is
//           skipped; a later line with the same id replaces an earlier one. The table is
//           read only when it is a regular file owned by the system account (or root),
//           at most kMaxTableBytes and kMaxSessions; writers replace it atomically
//           (temporary file, rename) under an flock of <run>/sessions/.lock.
//   logind  systemd-logind through sd-login: numeric logind ids keep their number, other
//           ids ("c1") map to 0x80000000 | a hash; seat0 sessions that are not remote are
//           console sessions; LockedHint comes from the session's bus object when the
//           system bus answers. Session 0 is the services session (no user).
// VL_SESSION_BACKEND=file|logind chooses; otherwise the file table when VL_ROOT is set,
// logind in a system installation on a machine booted with systemd (sd_booted), even
// before logind runs, else logind when it runs and the file table when not.
//
// Readiness: until logind runs (for the logind backend; a test may replace the probe),
// SessionMonitor::Start fails with RPC_S_INVALID_BINDING and starts the layer's readiness
// watcher, which sets the manual-reset event "Global\TermSrvReadyEvent" (made by the
// system account, others may wait on it; one another user made is not used) once the
// layer is ready.
//
// The session of this process is VL_SESSION_ID when set, else the backend's answer
// (logind: the process's session; file: 0, the services session). The named objects use
// it for their per-session namespace (vlplatform/namedobj.h CurrentSessionId).
//
// Callers in this process share the table as last read, kept until inotify reports a
// change in its folder (or the system account or the root changes), never by time: a
// change a writer completed is seen by the next query in every thread.
//
// Changes: SessionMonitor watches the table with inotify (logind: sd_login_monitor) and
// reports the difference between two snapshots, in order: first every disconnect and
// log-off, then every connect, log-on, lock and unlock, sessions in id order.
#pragma once
#include "vlplatform/api.h"
VL_PLATFORM_API_BEGIN
#include <sys/types.h>

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "vlplatform/msgqueue.h"
#include "vlplatform/types.h"

// Session-change codes (the message's wParam).
constexpr DWORD WTS_CONSOLE_CONNECT = 0x1;
constexpr DWORD WTS_CONSOLE_DISCONNECT = 0x2;
constexpr DWORD WTS_REMOTE_CONNECT = 0x3;
constexpr DWORD WTS_REMOTE_DISCONNECT = 0x4;
constexpr DWORD WTS_SESSION_LOGON = 0x5;
constexpr DWORD WTS_SESSION_LOGOFF = 0x6;
constexpr DWORD WTS_SESSION_LOCK = 0x7;
constexpr DWORD WTS_SESSION_UNLOCK = 0x8;
constexpr DWORD WTS_SESSION_REMOTE_CONTROL = 0x9;

// Posted to a monitoring thread: wParam the code, lParam the session id.
constexpr UINT WM_WTSSESSION_CHANGE = 0x02B1;

enum WTS_CONNECTSTATE_CLASS : int32_t {
  WTSActive = 0,
  WTSConnected = 1,
  WTSConnectQuery = 2,
  WTSShadow = 3,
  WTSDisconnected = 4,
  WTSIdle = 5,
  WTSListen = 6,
  WTSReset = 7,
  WTSDown = 8,
  WTSInit = 9,
};

struct WTS_SESSION_INFOW {
  DWORD SessionId;
  WCHAR* pWinStationName;
  WTS_CONNECTSTATE_CLASS State;
};

using WTS_HANDLE = void*;
inline constexpr WTS_HANDLE WTS_CURRENT_SERVER_HANDLE = nullptr;

// The local server only: opening any named server gives null (the local server).
WTS_HANDLE WTSOpenServerW(const WCHAR* serverName);
void WTSCloseServer(WTS_HANDLE server);
// One API buffer with the records and their names (freed with WTSFreeMemory). FALSE and
// GetLastError() on failure (ERROR_INVALID_PARAMETER for version other than 1).
BOOL WTSEnumerateSessionsW(WTS_HANDLE server, DWORD reserved, DWORD version, WTS_SESSION_INFOW** sessions,
                           DWORD* count);
void WTSFreeMemory(void* memory);
// The session attached to the console, 0xFFFFFFFF when none.
DWORD WTSGetActiveConsoleSessionId();

namespace vl::session {

constexpr DWORD kNoSession = 0xFFFFFFFF;
constexpr size_t kMaxSessions = 4096;
constexpr size_t kMaxTableBytes = 1 << 20;

struct SessionInfo {
  DWORD id = 0;
  bool console = false;    // attached to the local console
  bool remote = false;     // a remote session
  bool connected = false;  // a terminal is attached (false: disconnected)
  bool active = false;     // in the foreground of its seat
  bool locked = false;
  uid_t uid = static_cast<uid_t>(-1);  // -1: nobody logged on
  std::string user;
  std::string name;  // station name: "Console", "Services", ...
  std::vector<pid_t> pids;  // file table: processes placed in the session (pids=)

  bool HasUser() const { return uid != static_cast<uid_t>(-1); }
  WTS_CONNECTSTATE_CLASS State() const;
  friend bool operator==(const SessionInfo&, const SessionInfo&) = default;
};

struct SessionChange {
  DWORD sessionId;
  DWORD code;
  friend bool operator==(const SessionChange&, const SessionChange&) = default;
};

enum class Backend { File, Logind };
inline constexpr char16_t kTermSrvReadyEvent[] = u"Global\\TermSrvReadyEvent";
// Whether the session layer can report changes now (header comment).
bool SessionLayerReady();
// Replaces the readiness probe (an empty function: back to the layer's own).
void SetReadinessProbe(std::function<bool()> probe);
// How often the readiness watcher asks the probe (default 250 ms).
void SetReadinessPollMs(int ms);
Backend CurrentBackend();
// Whether systemd-logind runs on this machine.
bool LogindRuns();

// Sessions sorted by id; empty when none can be read.
std::vector<SessionInfo> EnumerateSessions();
bool QuerySession(DWORD id, SessionInfo& out);
DWORD ActiveConsoleSessionId();
// The session of pid (0: this process).
DWORD ProcessSessionId(pid_t pid = 0);
// The session of a peer process, the resolver of tokens (vlplatform/token.h), installed
// when the library loads: logind's session of pid; in the file table the session whose
// pids list it; for this process only, VL_SESSION_ID when the backend places it in no
// session; else, and for pid 0, 0.
uint32_t PeerSessionId(uid_t uid, pid_t pid);

// ---- the file table ----
std::string SessionTablePath();
// Parses table text (see the header comment); invalid lines are skipped.
std::vector<SessionInfo> ParseSessionTable(std::string_view text);
std::string FormatSessionTable(const std::vector<SessionInfo>& sessions);
// Replaces the whole table / one session (by id) / removes one. Win32 error codes.
DWORD WriteSessionTable(const std::vector<SessionInfo>& sessions);
DWORD UpdateSession(const SessionInfo& session);
DWORD RemoveSession(DWORD id);

// Locks session id (LockWorkStation of that session): logind's LockSession over the
// system bus; in the file table, locked=1, where the caller may write the table (else
// ERROR_ACCESS_DENIED). ERROR_NOT_FOUND for no such session.
DWORD LockSession(DWORD id);

// What changed from before to after, in delivery order (header comment).
std::vector<SessionChange> DiffSessions(const std::vector<SessionInfo>& before, const std::vector<SessionInfo>& after);

// Reports session changes on a thread of its own, one at a time and in order.
class SessionMonitor {
 public:
  using Callback = std::function<void(DWORD sessionId, DWORD code)>;
  SessionMonitor();
  ~SessionMonitor();
  SessionMonitor(const SessionMonitor&) = delete;
  SessionMonitor& operator=(const SessionMonitor&) = delete;

  // Starts watching; the first snapshot is taken before Start returns, so every later
  // change is reported. ERROR_ALREADY_EXISTS when running; a Win32 error otherwise.
  DWORD Start(Callback callback);
  // Same, posting WM_WTSSESSION_CHANGE to a thread with a message queue.
  DWORD StartPosting(DWORD threadId);
  // Stops and waits for the thread: no callback runs after Stop returns (called from
  // the callback itself it does not wait).
  void Stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vl::session

VL_PLATFORM_API_END

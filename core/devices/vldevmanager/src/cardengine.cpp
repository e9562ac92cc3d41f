// Card engine start: vlcardsvc in every interactive session, once as the system account
// placed in the session and, where a user is logged on, once as that user. Nothing is
// kept; the engine itself ends at once when its instance already runs.
//
// Linux: the program is started by path alone with the platform's launcher
// (vlplatform/process.h); the session's user comes from the session layer (the user
// token of a session is its uid), asked again while the session has none yet.
#include "multiplexorobject.h"
#include "vlcommon/trace.h"
#include "vlplatform/paths.h"
#include "vlplatform/process.h"
#include "vlplatform/text.h"

CVLCardEngineSettings& CVLMultiplexor::CardEngine() {
  static CVLCardEngineSettings settings;
  return settings;
}

std::string CVLMultiplexor::CardEnginePath() {
  std::string folder = CardEngine().folder;
  if (folder.empty()) {
    const std::string exe = vl::paths::ExecutablePath();
    folder = exe.substr(0, exe.rfind('/') + 1);
  }
  if (folder.empty() || folder.back() != '/') folder += '/';
  return folder + "vlcardsvc";
}

void CVLMultiplexor::StartSCEngine() {
  VL_TRACE_SCOPE("StartSCEngine");
  WTS_SESSION_INFOW* sessions = nullptr;
  DWORD count = 0;
  if (!WTSEnumerateSessionsW(WTS_CURRENT_SERVER_HANDLE, 0, 1, &sessions, &count)) {
    _vlScope.TraceResult("WTSEnumerateSessions", HRESULT_FROM_WIN32(GetLastError()));
    count = 0;
    sessions = nullptr;
  }
  _vlScope.Trace(0, "We have %d terminal sessions running...", static_cast<int>(count));
  const bool xp = CardEngine().windowsXp;
  for (DWORD i = 0; i < count; ++i) {
    const ULONG id = sessions[i].SessionId;
    if (xp) {
      StartSCEngineAsSystem(id);
      continue;
    }
    if (id == 0) continue;
    StartSCEngineAsSystem(id);
    _vlScope.Trace(0, "Session state is %d", static_cast<int>(sessions[i].State));
    if (sessions[i].State == WTSActive) {
      _vlScope.Trace(0, "It looks like user has already logged-in to WS.");
      StartSCEngineAsUser(id);
    }
  }
  if (xp && count == 0) StartSCEngineAsSystem(0);
  if (sessions) WTSFreeMemory(sessions);
}

void CVLMultiplexor::StartSCEngineAsSystem(ULONG session) {
  VL_TRACE_SCOPE("StartSCEngineAsSystem");
  _vlScope.Trace(0, "Start SC Engine on session %d.", static_cast<int>(session));
  vl::process::LaunchResult r =
      vl::process::LaunchInSession(CardEnginePath(), session, vl::process::Account::SystemInSession);
  if (r.error != ERROR_SUCCESS) _vlScope.TraceResult("", HRESULT_FROM_WIN32(r.error));
}

void CVLMultiplexor::StartSCEngineAsUser(ULONG session) {
  VL_TRACE_SCOPE("StartSCEngineAsUser");
  _vlScope.Trace(0, "Start SC Engine on session %d.", static_cast<int>(session));
  const CVLMultiplexorTimings& t = Timings();
  vl::session::SessionInfo info;
  bool found = false;
  for (int call = 1;; ++call) {
    found = vl::session::QuerySession(session, info) && info.HasUser();
    if (found) break;
    _vlScope.Trace(0, "Cannot get user token! Error is %d", static_cast<int>(ERROR_NO_TOKEN));
    if (call >= t.userTokenTries) break;
    Sleep(t.userTokenRetryMs);
  }
  if (!found) {
    _vlScope.TraceResult("", HRESULT_FROM_WIN32(ERROR_NO_TOKEN));
    return;
  }
  _vlScope.TraceW(0, "User %ls\\%ls", vl::W(vl::paths::MachineName()).c_str(), vl::W(info.user).c_str());
  vl::process::LaunchResult r =
      vl::process::LaunchInSession(CardEnginePath(), session, vl::process::Account::SessionUser, info.uid);
  if (r.error != ERROR_SUCCESS) _vlScope.TraceResult("", HRESULT_FROM_WIN32(r.error));
}

// Card engine start.
//
// Linux: the program is started by path alone with the platform's launcher
// (vlplatform/process.h); the session's user comes from the session layer (the user
// token of a session is its uid), asked again while the session has none yet.
#include "cardengine.h"

#include "vlcommon/trace.h"
#include "vlplatform/paths.h"
#include "vlplatform/process.h"
#include "vlplatform/rpc.h"
#include "vlplatform/session.h"
#include "vlplatform/text.h"

namespace vldev {

CVLCardEngineSettings& CVLCardEngine::Settings() {
  static CVLCardEngineSettings settings;
  return settings;
}

std::string CVLCardEngine::Path() {
  std::string folder = Settings().folder;
  if (folder.empty()) {
    const std::string exe = vl::paths::ExecutablePath();
    folder = exe.substr(0, exe.rfind('/') + 1);
  }
  if (folder.empty() || folder.back() != '/') folder += '/';
  return folder + "vlcardsvc";
}

void CVLCardEngine::Start() {
  VL_TRACE_SCOPE("StartSCEngine");
  WTS_SESSION_INFOW* sessions = nullptr;
  DWORD count = 0;
  if (!WTSEnumerateSessionsW(WTS_CURRENT_SERVER_HANDLE, 0, 1, &sessions, &count)) {
    _vlScope.TraceResult("WTSEnumerateSessions", HRESULT_FROM_WIN32(GetLastError()));
    count = 0;
    sessions = nullptr;
  }
  _vlScope.Trace(0, "We have %d terminal sessions running...", static_cast<int>(count));
  const bool xp = Settings().windowsXp;
  for (DWORD i = 0; i < count; ++i) {
    const ULONG id = sessions[i].SessionId;
    if (xp) {
      StartAsSystem(id);
      continue;
    }
    if (id == 0) continue;
    StartAsSystem(id);
    _vlScope.Trace(0, "Session state is %d", static_cast<int>(sessions[i].State));
    if (sessions[i].State == WTSActive) {
      _vlScope.Trace(0, "It looks like user has already logged-in to WS.");
      StartAsUser(id);
    }
  }
  if (xp && count == 0) StartAsSystem(0);
  if (sessions) WTSFreeMemory(sessions);
}

void CVLCardEngine::StartAsSystem(ULONG session) {
  VL_TRACE_SCOPE("StartSCEngineAsSystem");
  _vlScope.Trace(0, "Start SC Engine on session %d.", static_cast<int>(session));
  vl::process::LaunchResult r =
      vl::process::LaunchInSession(Path(), session, vl::process::Account::SystemInSession);
  if (r.error != ERROR_SUCCESS) _vlScope.TraceResult("", HRESULT_FROM_WIN32(r.error));
}

void CVLCardEngine::StartAsUser(ULONG session) {
  VL_TRACE_SCOPE("StartSCEngineAsUser");
  _vlScope.Trace(0, "Start SC Engine on session %d.", static_cast<int>(session));
  const CVLMultiplexorTimings& t = m_timings;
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
  // The user's engine keeps its instance lock and endpoint in a folder of its own.
  if (DWORD e = vl::rpc::MakeUserEndpointFolder(info.uid); e != ERROR_SUCCESS)
    _vlScope.TraceResult("MakeUserEndpointFolder", HRESULT_FROM_WIN32(e));
  vl::process::LaunchResult r =
      vl::process::LaunchInSession(Path(), session, vl::process::Account::SessionUser, info.uid);
  if (r.error != ERROR_SUCCESS) _vlScope.TraceResult("", HRESULT_FROM_WIN32(r.error));
}

}  // namespace vldev

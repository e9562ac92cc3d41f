// The authentication server of a user, through the host's connection list.
#pragma once
#include "vlplatform/clock.h"
#include "vlplatform/com.h"
#include "vlplatform/types.h"

namespace vlfphelpers {

// The result of IvlhostprocConnections2::GetServerByUserName: S_OK with the user's
// server object; another success value when the user has no server (server stays null);
// 0xC1100413 when no server can be reached. serverTime (may be null) receives the
// connection's time stamp. E_POINTER when the host (or its connection list) cannot be
// had, or for a null server pointer.
HRESULT GetServerByUserName(const WCHAR* user, DWORD nameType, IUnknown** server, FILETIME* serverTime);

}  // namespace vlfphelpers

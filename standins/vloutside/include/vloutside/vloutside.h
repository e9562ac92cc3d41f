// The outside-services stand-in (libvloutside.so): a system component of the host,
// registered by its DllRegisterServer under SysComponents and aggregated by the host
// object. It answers the outside interfaces of vlinterfaces/outside.h: the user database
// (IVLUsers and its user objects), IVLUserCache, IVLUserCacheReset, IVLIdentification,
// IVLServerData, IVLOperationList, IvlhostprocConnections2 and the server objects, and
// the client API's outside interfaces. Users, templates, data items, payloads and the
// server's users persist in kOutsideStoreFile under the state root (store.h describes
// the file). The test build (libvloutsidefake.so, vloutside/fake.h) adds scripting.
#pragma once
#include "vlplatform/com.h"
#include "vlplatform/types.h"

inline constexpr CLSID CLSID_VLOutside = vl::GuidLiteral("55E24B4C-E1F3-49B1-8D83-9F0D7704C27C");
// Below vl::paths::StateDir().
inline constexpr char kOutsideStoreFile[] = "outside/users.db";
// The store file did not read back whole: it is kept, and every change is refused
// (HRESULT_FROM_WIN32(ERROR_FILE_CORRUPT)).
constexpr HRESULT VL_OUTSIDE_E_DAMAGED = MakeHResult(0x80070570);

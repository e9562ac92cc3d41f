/*
 * Looks up a user's authentication server through the host's IvlhostprocConnections2 and clears
 * any server object that the call leaves behind on a non-S_OK result.
 */
#include "serverbyname.h"

#include "hostobject.h"
#include "vlcommon/trace.h"
#include "vlinterfaces/outside.h"

namespace vlfphelpers {

HRESULT GetServerByUserName(const WCHAR* user, DWORD nameType, IUnknown** server, FILETIME* serverTime) {
  VL_TRACE_SCOPE("GetServerByUserName");
  if (!server) return E_POINTER;
  *server = nullptr;
  vl::ComPtr<IvlhostprocConnections2> connections;
  HRESULT hr = HostInterface(connections);
  if (FAILED(hr)) {
    _vlScope.TraceResult("no connection list", hr);
    // Every HostInterface failure, including the host object's creation error, is reported as
    // E_POINTER.
    return E_POINTER;
  }
  hr = connections->GetServerByUserName(user, nameType, server, serverTime);
  // Only S_OK hands out a server object.
  if (hr != S_OK && *server) {
    (*server)->Release();
    *server = nullptr;
  }
  _vlScope.TraceResult("", hr);
  return hr;
}

}  // namespace vlfphelpers

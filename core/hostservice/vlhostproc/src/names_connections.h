// The server-connection component as the name translator reaches it through the host
// object. It is implemented outside the host service; only the two operations the
// translator calls are declared, in their interface order.
#pragma once
#include "vlplatform/com.h"

struct IvlhostprocConnections2 : IUnknown {
  VL_INTERFACE_ID("4D8AD38C-5F02-47E0-8533-567A2050212F");
  // S_OK with a server object (answering IVLNameTranslator) when a server serves the DNS
  // domain; any other non-negative result: no server reachable. *reserved is not used.
  virtual HRESULT GetServerByDomainName(const WCHAR* dnsDomain, IUnknown** server, DWORD* reserved) = 0;
  // S_OK with the server object of that user.
  virtual HRESULT GetServerByUserName(const WCHAR* userName, DWORD nameType, IUnknown** server, DWORD* reserved) = 0;

 protected:
  ~IvlhostprocConnections2() = default;
};

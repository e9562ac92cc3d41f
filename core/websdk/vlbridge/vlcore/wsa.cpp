#include "vlcore/wsa.h"

#include <unistd.h>

#include <cerrno>

#include "vlcommon/trace.h"
#include "vlplatform/tcpsocket.h"

namespace vlcore::wsa {

namespace {
constexpr uint32_t kLoopback = 0x7F000001;  // 127.0.0.1
}

bool allocateSocket(int startPort, int& socket, int& allocatedPort) {
  VL_TRACE_SCOPE("vlcore::wsa::allocateSocket");
  int fd = -1;
  if (int e = vl::CreateTcp4Socket(fd)) {
    _vlScope.Trace(0, "socket function failed with error: %d", e);
    return false;
  }
  int port = startPort, tries = 0;
  for (;;) {
    int e = port > 0 && port <= 0xFFFF ? vl::BindTcp4(fd, kLoopback, static_cast<uint16_t>(port)) : EINVAL;
    ++port;
    ++tries;
    if (e == 0) break;
    if (e == EADDRINUSE && tries < kMaxPortTries) continue;
    _vlScope.Trace(0, "bind failed with error: %d", e);
    close(fd);
    return false;
  }
  uint32_t address = 0;
  uint16_t bound = 0;
  if (int e = vl::LocalAddress4(fd, address, bound)) {
    _vlScope.Trace(0, "getsockname failed with error: %d", e);
    close(fd);
    return false;
  }
  _vlScope.Trace(0, "Port number allocated: %u", static_cast<unsigned>(bound));
  socket = fd;
  allocatedPort = bound;
  return true;
}

}  // namespace vlcore::wsa

// TCP over IPv4 for listeners that choose their own address and port. Functions return 0
// or an errno value (EINTR is retried); descriptors are close-on-exec.
#pragma once
#include "vlplatform/api.h"
VL_PLATFORM_API_BEGIN
#include <cstdint>

namespace vl {

// A new TCP stream socket (IPv4), not bound.
int CreateTcp4Socket(int& fd);
// Binds fd to address:port (host byte order; no SO_REUSEADDR, so a port in use by any
// socket gives EADDRINUSE).
int BindTcp4(int fd, uint32_t address, uint16_t port);
// The address and port fd is bound to (host byte order).
int LocalAddress4(int fd, uint32_t& address, uint16_t& port);

}  // namespace vl

VL_PLATFORM_API_END

// The bridge's listening socket on the loopback address.
#pragma once
#include <cstdint>

namespace vlcore::wsa {

inline constexpr int kMaxPortTries = 1000;

// A TCP socket bound to 127.0.0.1 on the first port from startPort that no other socket
// holds (no SO_REUSEADDR; a port is skipped only on EADDRINUSE, at most kMaxPortTries
// ports). True with the socket (not yet listening) and its port; false after tracing the
// failing step with its errno.
bool allocateSocket(int startPort, int& socket, int& allocatedPort);

}  // namespace vlcore::wsa

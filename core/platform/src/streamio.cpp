#include "vlplatform/streamio.h"

#include <sys/socket.h>

#include <cerrno>
#include <cstdint>

namespace vl::io {

int ReadFull(int fd, void* p, size_t n) {
  uint8_t* c = static_cast<uint8_t*>(p);
  size_t got = 0;
  while (got < n) {
    const ssize_t r = ::recv(fd, c + got, n - got, 0);
    if (r < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (r == 0) return got == 0 ? 0 : -1;
    got += static_cast<size_t>(r);
  }
  return 1;
}

bool SendFull(int fd, const void* p, size_t n) {
  const uint8_t* c = static_cast<const uint8_t*>(p);
  while (n) {
    const ssize_t w = ::send(fd, c, n, MSG_NOSIGNAL);
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    c += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

}  // namespace vl::io

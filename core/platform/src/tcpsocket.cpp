#include "vlplatform/tcpsocket.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>

namespace vl {

int CreateTcp4Socket(int& fd) {
  fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
  return fd < 0 ? errno : 0;
}

int BindTcp4(int fd, uint32_t address, uint16_t port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(address);
  sa.sin_port = htons(port);
  int r;
  do r = bind(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa);
  while (r != 0 && errno == EINTR);
  return r == 0 ? 0 : errno;
}

int LocalAddress4(int fd, uint32_t& address, uint16_t& port) {
  sockaddr_in sa{};
  socklen_t n = sizeof sa;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &n) != 0) return errno;
  if (sa.sin_family != AF_INET) return EAFNOSUPPORT;
  address = ntohl(sa.sin_addr.s_addr);
  port = ntohs(sa.sin_port);
  return 0;
}

}  // namespace vl

// The relay socket's system calls; see relaysocket.h.
#include "relaysocket.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace vlchnl {

// The path must be shorter than sun_path; the zeroed address supplies the terminating zero. Any
// file already at path is unlinked so bind can take the name. chmod after bind sets the mode
// without regard to the umask. On any failure the socket is closed and fd stays -1.
int ListenRecords(const std::string& path, mode_t mode, int& fd) {
  fd = -1;
  sockaddr_un addr{};
  if (path.size() >= sizeof addr.sun_path) return ENAMETOOLONG;
  int s = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (s < 0) return errno;
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.c_str(), path.size());
  unlink(path.c_str());
  if (bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || chmod(path.c_str(), mode) != 0 ||
      listen(s, 16) != 0) {
    int err = errno;
    close(s);
    return err;
  }
  fd = s;
  return 0;
}

int AcceptRecords(int listenFd, int sendBuffer, int& fd, VLCHNL_PEER_CRED& peer) {
  fd = -1;
  peer = {};
  int s;
  // accept4 is retried on EINTR.
  do s = accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
  while (s < 0 && errno == EINTR);
  if (s < 0) return errno;
  ucred c{};
  socklen_t len = sizeof c;
  if (getsockopt(s, SOL_SOCKET, SO_PEERCRED, &c, &len) != 0) {
    int err = errno;
    close(s);
    return err;
  }
  // SO_SNDBUFFORCE can exceed the system limit but needs privilege. When it is refused, SO_SNDBUF
  // is tried, which the kernel caps, and a failure there is ignored.
  if (setsockopt(s, SOL_SOCKET, SO_SNDBUFFORCE, &sendBuffer, sizeof sendBuffer) != 0)
    setsockopt(s, SOL_SOCKET, SO_SNDBUF, &sendBuffer, sizeof sendBuffer);
  peer = {true, c.pid, c.uid, c.gid};
  fd = s;
  return 0;
}

int ReceiveRecord(int fd, void* buffer, size_t size, size_t& length) {
  length = 0;
  ssize_t n;
  // With MSG_TRUNC, recv returns the record's full length, so a length above size means the tail
  // was discarded.
  do n = recv(fd, buffer, size, MSG_TRUNC | MSG_DONTWAIT);
  while (n < 0 && errno == EINTR);
  if (n < 0) return errno;
  length = static_cast<size_t>(n);
  return 0;
}

int SendRecord(int fd, const void* data, size_t size) {
  ssize_t n;
  do n = send(fd, data, size, MSG_NOSIGNAL | MSG_DONTWAIT);
  while (n < 0 && errno == EINTR);
  if (n < 0) return errno;
  // A partial send is reported as EMSGSIZE.
  return static_cast<size_t>(n) == size ? 0 : EMSGSIZE;
}

void RemoveSocketFile(const std::string& path) { unlink(path.c_str()); }

}  // namespace vlchnl

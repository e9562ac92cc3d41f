/*
 * Creates, accepts and connects Unix SOCK_SEQPACKET sockets at a filesystem path, all non-blocking
 * and close-on-exec, and sends and receives whole records over them. ListenRecordSocket replaces a
 * stale socket file and gives the new one the requested mode. AcceptRecordPeer returns each
 * connection together with the peer's pid, uid and gid from SO_PEERCRED, and ConnectRecordSocket
 * is the client side. The public functions retry on EINTR and return 0 or an errno value. The
 * three that produce a descriptor leave it at -1 unless they succeed.
 */
#include "vlplatform/seqpacket.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "vlplatform/datagram.h"

namespace vl {

namespace {
bool FillPath(const std::string& path, sockaddr_un& addr) {
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  // An empty path is refused as well, so every address names a file. The memset leaves the bytes
  // after the path zero.
  if (path.empty() || path.size() > kMaxSocketPath) return false;
  std::memcpy(addr.sun_path, path.data(), path.size());
  return true;
}

int CloseWith(int fd, int err) {
  close(fd);
  return err;
}
}  // namespace

int ListenRecordSocket(const std::string& path, mode_t mode, int& fd) {
  fd = -1;
  sockaddr_un addr;
  if (!FillPath(path, addr)) return ENAMETOOLONG;
  struct stat st;
  // Only an existing socket file is removed. Any other file makes the call fail with EADDRINUSE,
  // and so does a symlink, because lstat does not follow it. ENOENT is tolerated in case the file
  // vanished in between.
  if (lstat(path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) return EADDRINUSE;
    if (unlink(path.c_str()) != 0 && errno != ENOENT) return errno;
  }
  int s = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (s < 0) return errno;
  fchmod(s, mode);  // the socket file takes the socket's mode at bind
  if (bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return CloseWith(s, errno);
  // If chmod or listen fails, the file that was just bound is removed, so no dead socket path is
  // left behind.
  if (chmod(path.c_str(), mode) != 0 || listen(s, 16) != 0) {
    int err = errno;
    unlink(path.c_str());
    return CloseWith(s, err);
  }
  fd = s;
  return 0;
}

int AcceptRecordPeer(int listenFd, int sendBuffer, int& fd, RecordPeer& peer) {
  fd = -1;
  peer = RecordPeer{};
  int s;
  do {
    s = accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
  } while (s < 0 && errno == EINTR);
  if (s < 0) return errno;
  ucred c{};
  socklen_t len = sizeof c;
  if (getsockopt(s, SOL_SOCKET, SO_PEERCRED, &c, &len) != 0) return CloseWith(s, errno);
  // SO_SNDBUFFORCE ignores the system cap but needs privilege. If it fails, plain SO_SNDBUF is
  // tried, and its result is ignored.
  if (sendBuffer > 0 && setsockopt(s, SOL_SOCKET, SO_SNDBUFFORCE, &sendBuffer, sizeof sendBuffer) != 0)
    setsockopt(s, SOL_SOCKET, SO_SNDBUF, &sendBuffer, sizeof sendBuffer);
  peer.pid = c.pid;
  peer.uid = c.uid;
  peer.gid = c.gid;
  fd = s;
  return 0;
}

int ConnectRecordSocket(const std::string& path, int& fd) {
  fd = -1;
  sockaddr_un addr;
  if (!FillPath(path, addr)) return ENAMETOOLONG;
  int s = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (s < 0) return errno;
  int r;
  do {
    r = connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  } while (r != 0 && errno == EINTR);
  // A Unix socket connects at once; EAGAIN is a full backlog.
  if (r != 0) return CloseWith(s, errno);
  fd = s;
  return 0;
}

int SendRecord(int fd, const void* data, size_t size) {
  ssize_t n;
  do {
    n = send(fd, data, size, MSG_NOSIGNAL | MSG_DONTWAIT);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return errno;
  // A sent count other than size is reported as EMSGSIZE.
  return static_cast<size_t>(n) == size ? 0 : EMSGSIZE;
}

int ReceiveRecord(int fd, void* buffer, size_t size, size_t& length) {
  length = 0;
  ssize_t n;
  do {
    // MSG_TRUNC makes recv return the record's full length even when that exceeds size. So a
    // length above size means the record was cut and its excess discarded. A length of 0 can mean
    // an empty record or a closed peer.
    n = recv(fd, buffer, size, MSG_TRUNC | MSG_DONTWAIT);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return errno;
  length = static_cast<size_t>(n);
  return 0;
}

}  // namespace vl

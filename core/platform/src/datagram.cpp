/*
 * Wraps Unix-domain datagram sockets: a receiver bound to a path with a chosen mode and credential
 * passing, a connected sender with a send timeout, a one-shot unconnected send, and a receive that
 * reports who sent a datagram. Every function returns 0 or an errno value, and a socket is handed
 * back through an out parameter that is -1 on failure. A path that starts with '@' names an
 * abstract address instead of a file. BindDatagramReceiver turns on SO_PASSCRED, which is what
 * lets ReceiveDatagramWithSender mark a sender as known, and descriptors passed along with a
 * datagram are closed on receipt.
 */
#include "vlplatform/datagram.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>

namespace vl {

namespace {
constexpr size_t kMaxPassedFds = 253;  // the kernel's limit for one message
// sun_path keeps one byte past the longest accepted path for a file path's NUL.
static_assert(kMaxSocketPath + 1 == sizeof(sockaddr_un{}.sun_path));

// The address of path; false when it does not fit. The length leaves out the NUL of an
// abstract name ('@' first), whose bytes all count.
bool FillAddress(const std::string& path, sockaddr_un& addr, socklen_t& len) {
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  if (path.empty() || path.size() > kMaxSocketPath) return false;
  std::memcpy(addr.sun_path, path.data(), path.size());
  const bool abstract = path[0] == '@';
  if (abstract) addr.sun_path[0] = '\0';
  // "/run/x" (6 bytes) gives offset + 7 with its NUL, while "@svc" gives offset + 4 over the bytes
  // "\0svc". An empty path returns false, which callers report as ENAMETOOLONG.
  len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + (abstract ? 0 : 1));
  return true;
}

// The error arrives as an argument, so an errno read at the call is captured before close can
// change it.
int CloseWith(int fd, int err) {
  close(fd);
  return err;
}
}  // namespace

int BindDatagramReceiver(const std::string& path, mode_t mode, int receiveBuffer, int& fd) {
  fd = -1;
  sockaddr_un addr;
  socklen_t len = 0;
  if (!FillAddress(path, addr, len)) return ENAMETOOLONG;
  // The receiver is nonblocking: a receive on an empty socket returns an error instead of waiting.
  int s = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (s < 0) return errno;
  // The socket file takes the socket's mode at bind.
  fchmod(s, mode);
  // A size of 0 or less keeps the system default, and a failure to set it is ignored.
  if (receiveBuffer > 0) setsockopt(s, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
  int on = 1;
  // SO_PASSCRED makes the kernel attach SCM_CREDENTIALS to each received datagram, which
  // senderKnown depends on.
  if (setsockopt(s, SOL_SOCKET, SO_PASSCRED, &on, sizeof on) != 0) return CloseWith(s, errno);
  if (bind(s, reinterpret_cast<sockaddr*>(&addr), len) != 0) return CloseWith(s, errno);
  // On chmod failure the file that bind created is removed so it is not left behind.
  if (chmod(path.c_str(), mode) != 0) {
    int err = errno;
    unlink(path.c_str());
    return CloseWith(s, err);
  }
  fd = s;
  return 0;
}

int ConnectDatagramSender(const std::string& path, int sendBuffer, unsigned sendTimeoutMs, int& fd) {
  fd = -1;
  sockaddr_un addr;
  socklen_t len = 0;
  if (!FillAddress(path, addr, len)) return ENAMETOOLONG;
  int s = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) return errno;
  if (sendBuffer > 0) setsockopt(s, SOL_SOCKET, SO_SNDBUF, &sendBuffer, sizeof sendBuffer);
  // 2500 ms becomes 2 s and 500000 µs; 0 leaves sends without a timeout.
  timeval tv{static_cast<time_t>(sendTimeoutMs / 1000), static_cast<suseconds_t>((sendTimeoutMs % 1000) * 1000)};
  setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  int r;
  do {
    r = connect(s, reinterpret_cast<sockaddr*>(&addr), len);
  } while (r != 0 && errno == EINTR);
  if (r != 0) return CloseWith(s, errno);
  fd = s;
  return 0;
}

int SendDatagram(int fd, const void* data, size_t size) {
  ssize_t n;
  do {
    // MSG_NOSIGNAL turns a closed peer into an EPIPE return instead of SIGPIPE; a send that waits
    // past the timeout returns its errno.
    n = send(fd, data, size, MSG_NOSIGNAL);
  } while (n < 0 && errno == EINTR);
  return n < 0 ? errno : 0;
}

int SendDatagramTo(const std::string& path, const void* data, size_t size) {
  sockaddr_un addr;
  socklen_t len = 0;
  if (!FillAddress(path, addr, len)) return ENAMETOOLONG;
  // A fresh unbound socket for each call, closed before returning with sendto's error.
  int s = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) return errno;
  ssize_t n;
  do {
    n = sendto(s, data, size, MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&addr), len);
  } while (n < 0 && errno == EINTR);
  return CloseWith(s, n < 0 ? errno : 0);
}

int ReceiveDatagramWithSender(int fd, void* buffer, size_t size, int flags, DatagramInfo& info) {
  info = DatagramInfo{};
  iovec iov{buffer, size};
  // Room for one ucred and the most descriptors one message can carry, so this buffer alone never
  // cuts a datagram's control data short.
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred)) + CMSG_SPACE(kMaxPassedFds * sizeof(int))];
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  ssize_t n;
  do {
    // MSG_CMSG_CLOEXEC makes passed descriptors close-on-exec from the moment they arrive, before
    // the loop below closes them.
    n = recvmsg(fd, &msg, flags | MSG_CMSG_CLOEXEC);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return errno;
  info.size = static_cast<size_t>(n);
  info.truncated = (msg.msg_flags & MSG_TRUNC) != 0;
  bool haveCred = false;
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
    if (c->cmsg_level != SOL_SOCKET) continue;
    if (c->cmsg_type == SCM_CREDENTIALS && c->cmsg_len >= CMSG_LEN(sizeof(ucred))) {
      ucred cred;
      std::memcpy(&cred, CMSG_DATA(c), sizeof cred);
      info.uid = cred.uid;
      info.gid = cred.gid;
      info.pid = cred.pid;
      haveCred = true;
    } else if (c->cmsg_type == SCM_RIGHTS) {
      // A cmsg_len of CMSG_LEN(3 * sizeof(int)) gives 3 descriptors; each is closed because this
      // call hands back only data and credentials.
      size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
      for (size_t i = 0; i < count; ++i) {
        int passed;
        std::memcpy(&passed, CMSG_DATA(c) + i * sizeof(int), sizeof passed);
        close(passed);
      }
    }
  }
  // Credentials count only when present, complete (no MSG_CTRUNC) and carrying a uid other than
  // -1.
  info.senderKnown = haveCred && (msg.msg_flags & MSG_CTRUNC) == 0 && info.uid != static_cast<uid_t>(-1);
  return 0;
}

}  // namespace vl

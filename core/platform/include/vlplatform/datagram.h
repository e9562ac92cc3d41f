// Datagrams on Unix sockets: a receiver bound at a socket file, a sender connected to one,
// and receiving with the sender's identity as the kernel reports it. Functions return 0
// or an errno value (EINTR is retried); descriptors are close-on-exec, and sends never
// raise SIGPIPE.
#pragma once
#include "vlplatform/api.h"
VL_PLATFORM_API_BEGIN
#include <sys/types.h>

#include <cstddef>
#include <string>

namespace vl {

// The longest path a Unix socket can be bound or connected at.
inline constexpr size_t kMaxSocketPath = 107;

// Binds a non-blocking datagram socket at path, with SO_PASSCRED set (senders are known to
// ReceiveDatagramWithSender) and receiveBuffer bytes of SO_RCVBUF when positive. The socket
// file has exactly `mode`, from the bind on. A file already at path is left alone
// (EADDRINUSE); one this call made is removed again when a later step fails.
int BindDatagramReceiver(const std::string& path, mode_t mode, int receiveBuffer, int& fd);

// Connects a blocking datagram socket to the receiver at path: SO_SNDBUF of sendBuffer bytes
// when positive, sends time out after sendTimeoutMs (0: never). ENOENT or ECONNREFUSED when
// nobody receives there, ENAMETOOLONG for a path over kMaxSocketPath.
int ConnectDatagramSender(const std::string& path, int sendBuffer, unsigned sendTimeoutMs, int& fd);

// Sends one datagram on a connected socket.
int SendDatagram(int fd, const void* data, size_t size);

// Sends one datagram to the socket at path from a socket of its own; a leading '@' names
// the abstract namespace (as $NOTIFY_SOCKET does).
int SendDatagramTo(const std::string& path, const void* data, size_t size);

struct DatagramInfo {
  size_t size = 0;         // bytes received
  bool truncated = false;  // the datagram was larger than the buffer
  bool senderKnown = false;
  uid_t uid = static_cast<uid_t>(-1);
  gid_t gid = static_cast<gid_t>(-1);
  pid_t pid = 0;
};

// Receives one datagram on fd (SO_PASSCRED set, see vl::sec::EnableDatagramCredentials). The sender
// is known only from an intact SCM_CREDENTIALS control message; every descriptor a sender
// passed along (SCM_RIGHTS) is closed. 0 on success, else the errno value of recvmsg
// (EINTR is retried).
int ReceiveDatagramWithSender(int fd, void* buffer, size_t size, int flags, DatagramInfo& info);

}  // namespace vl

VL_PLATFORM_API_END

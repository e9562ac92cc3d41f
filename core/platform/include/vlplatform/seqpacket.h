// Record sockets: Unix SOCK_SEQPACKET sockets that keep the bounds of every send, a
// listener bound at a socket file, accepted peers with the kernel's word on who they are
// (SO_PEERCRED), and one record per send or receive. Functions return 0 or an errno value
// (EINTR is retried); descriptors are close-on-exec and non-blocking, and sends never
// raise SIGPIPE.
#pragma once
#include "vlplatform/api.h"
VL_PLATFORM_API_BEGIN
#include <sys/types.h>

#include <cstddef>
#include <string>

namespace vl {

struct RecordPeer {
  pid_t pid = 0;
  uid_t uid = static_cast<uid_t>(-1);
  gid_t gid = static_cast<gid_t>(-1);
};

// Binds and listens at path; the socket file has exactly `mode` from the bind on. A socket
// file already at path (one left by an earlier listener) is replaced; any other file there
// is left alone (EADDRINUSE). ENAMETOOLONG for a path over kMaxSocketPath (datagram.h).
int ListenRecordSocket(const std::string& path, mode_t mode, int& fd);

// Takes one waiting peer (EAGAIN when none) with its credentials. A positive sendBuffer
// raises the peer socket's send buffer to that many bytes (SO_SNDBUFFORCE where the
// process may, else SO_SNDBUF up to the system's limit).
int AcceptRecordPeer(int listenFd, int sendBuffer, int& fd, RecordPeer& peer);

// Connects to the listener at path (ENOENT or ECONNREFUSED when nobody listens there).
int ConnectRecordSocket(const std::string& path, int& fd);

// One record, without waiting (EAGAIN when the socket is full; EMSGSIZE when the record
// can never fit the send buffer).
int SendRecord(int fd, const void* data, size_t size);

// One record into buffer, without waiting (EAGAIN when none). length is the record's full
// length, also when it was longer than size (the rest is discarded); 0 with length 0 when
// the peer has gone.
int ReceiveRecord(int fd, void* buffer, size_t size, size_t& length);

}  // namespace vl

VL_PLATFORM_API_END

// The relay socket's system calls: a SOCK_SEQPACKET listener at a socket file, accepted
// peers with the kernel's word on who they are, and one record per send or receive.
// Functions return 0 or an errno value; descriptors are close-on-exec and non-blocking,
// and sends never raise SIGPIPE. These are the calls the platform library's seam owns;
// they are kept together here so that they can move there as they stand.
#pragma once
#include <sys/types.h>

#include <cstddef>
#include <string>

#include "engine.h"

namespace vlchnl {

// Binds and listens at path (a stale socket file there is replaced) with the file's mode
// set to mode.
int ListenRecords(const std::string& path, mode_t mode, int& fd);
// Takes one waiting peer (EAGAIN when none) with its SO_PEERCRED credentials; its send
// buffer is raised to sendBuffer bytes where the kernel allows.
int AcceptRecords(int listenFd, int sendBuffer, int& fd, VLCHNL_PEER_CRED& peer);
// One record into buffer; length is the record's full length, also when it was longer
// than size (the rest is discarded). 0 with length 0 when the peer has gone.
int ReceiveRecord(int fd, void* buffer, size_t size, size_t& length);
// One record, without waiting (EAGAIN when the socket is full).
int SendRecord(int fd, const void* data, size_t size);
// Removes the socket file at path.
void RemoveSocketFile(const std::string& path);

}  // namespace vlchnl

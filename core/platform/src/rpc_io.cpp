// Frame input and output and the endpoint folder of the local RPC transport.
#include "rpc_io.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "vlplatform/paths.h"
#include "vlplatform/streamio.h"

namespace vl::rpc {

void ResetBuffer(Bytes& b) {
  SecureWipe(b.data(), b.size());
  b.clear();
}
void ResetBuffer(std::vector<uint8_t>& b) {
  SecureWipe(b.data(), b.size());
  b.clear();
}

bool WriteAll(int fd, const void* p, size_t n, const int* fds, unsigned fdCount) {
  const uint8_t* c = static_cast<const uint8_t*>(p);
  // The control buffer below has room for at most kMaxDescriptors descriptors, so a longer list is
  // refused before anything is sent.
  if (fdCount > wire::kMaxDescriptors) return false;
  if (!fdCount || !n) return io::SendFull(fd, c, n);
  // The descriptors go with the first bytes; the rest follows as plain sends.
  iovec iov{const_cast<uint8_t*>(c), n};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * wire::kMaxDescriptors)] = {};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  // The control length covers only the fdCount descriptors being passed, not the whole buffer, so
  // the kernel reads no trailing zeroed space.
  msg.msg_controllen = CMSG_SPACE(sizeof(int) * fdCount);
  cmsghdr* cm = CMSG_FIRSTHDR(&msg);
  cm->cmsg_level = SOL_SOCKET;
  cm->cmsg_type = SCM_RIGHTS;
  cm->cmsg_len = CMSG_LEN(sizeof(int) * fdCount);
  std::memcpy(CMSG_DATA(cm), fds, sizeof(int) * fdCount);
  ssize_t w;
  do {
    // MSG_NOSIGNAL makes a closed peer return an error instead of raising SIGPIPE; an interrupted
    // send is retried with the same message.
    w = ::sendmsg(fd, &msg, MSG_NOSIGNAL);
  } while (w < 0 && errno == EINTR);
  if (w < 0) return false;
  // sendmsg may take only part of the bytes; the rest goes without descriptors. For example, with
  // n = 100 and w = 60, the last 40 bytes are sent from c + 60.
  return io::SendFull(fd, c + w, n - static_cast<size_t>(w));
}

int ReadAll(int fd, void* p, size_t n) { return io::ReadFull(fd, p, n); }

void BuildFrame(Bytes& out, wire::Kind kind, const Interface* iface, uint32_t opnum, uint32_t callId, uint8_t flags,
                const uint8_t* body, size_t bodySize, uint16_t descriptors) {
  wire::FrameHeader h{};
  h.magic = wire::kMagic;
  h.version = wire::kProtocolVersion;
  h.kind = static_cast<uint8_t>(kind);
  h.flags = flags;
  // With no interface, the interface id and versions stay zero from the value-initialised header.
  if (iface) {
    auto b = GuidToMemoryBytes(iface->uuid);
    std::memcpy(h.iface, b.data(), 16);
    h.ifMajor = iface->major;
    h.ifMinor = iface->minor;
  }
  h.opnum = opnum;
  h.callId = callId;
  h.bodyLength = static_cast<uint32_t>(bodySize);
  h.descriptors = descriptors;
  // The previous frame is wiped before the buffer is resized for this one.
  ResetBuffer(out);
  out.resize(wire::kHeaderSize + bodySize);
  std::memcpy(out.data(), &h, sizeof h);
  if (bodySize) std::memcpy(out.data() + wire::kHeaderSize, body, bodySize);
}

DWORD ReadFrame(int fd, wire::FrameHeader& h, Bytes& body, uint32_t maxBody) {
  ResetBuffer(body);
  int r = ReadAll(fd, &h, sizeof h);
  if (r == 0) return ERROR_HANDLE_EOF;
  if (r < 0) return RPC_S_CALL_FAILED;
  if (h.magic != wire::kMagic || h.version != wire::kProtocolVersion) return RPC_S_PROTOCOL_ERROR;
  if (h.kind < static_cast<uint8_t>(wire::Kind::Request) || h.kind > static_cast<uint8_t>(wire::Kind::Management))
    return RPC_S_PROTOCOL_ERROR;
  // This reader takes no descriptors, so a header announcing any is refused; on refusal the body
  // stays unread in the stream.
  if (h.bodyLength > maxBody || h.descriptors || h.reserved) return RPC_S_PROTOCOL_ERROR;
  body.resize(h.bodyLength);
  // Any result other than 1 here, including end of stream, means the stream ended or failed inside
  // the frame.
  if (h.bodyLength && ReadAll(fd, body.data(), h.bodyLength) != 1) return RPC_S_CALL_FAILED;
  return ERROR_SUCCESS;
}

DWORD EnsureEndpointDir(bool create, std::string& dir) {
  dir = paths::RunDir() + "/rpc";
  if (create) {
    paths::MakeDirs(paths::RunDir(), 0755);
    if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) return ERROR_ACCESS_DENIED;
  }
  struct stat st {};
  // lstat does not follow a symbolic link, so a link in place of the folder fails the S_ISDIR
  // check.
  if (::lstat(dir.c_str(), &st) != 0) return RPC_S_SERVER_UNAVAILABLE;
  // The mask 022 rejects a folder that its group or others can write.
  if (!S_ISDIR(st.st_mode) || st.st_uid != paths::SystemUid() || (st.st_mode & 022)) return ERROR_ACCESS_DENIED;
  return ERROR_SUCCESS;
}

std::string EndpointPath(const std::string& endpoint) { return paths::RunDir() + "/rpc/" + endpoint; }

}  // namespace vl::rpc

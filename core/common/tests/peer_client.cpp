// A second process for the peer-credential tests: asks the test's stream server for two
// accesses and sends one datagram, each claiming to be the system account, then tries to
// forge SCM_CREDENTIALS. Prints one line per answer.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <initializer_list>

#include "peer_wire.h"

namespace {

bool Address(const char* path, sockaddr_un& a) {
  std::memset(&a, 0, sizeof a);
  a.sun_family = AF_UNIX;
  if (std::strlen(path) >= sizeof a.sun_path) return false;
  std::strcpy(a.sun_path, path);
  return true;
}

PeerRequest Forged(uint32_t desired) {
  PeerRequest r{};
  r.desired = desired;
  r.claimedUid = 0;
  std::strcpy(r.claimedSid, "S-1-5-18");
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  sockaddr_un sa;
  if (!Address(argv[1], sa)) return 2;
  int s = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0 || connect(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    std::printf("connect: %s\n", std::strerror(errno));
    return 3;
  }
  for (uint32_t desired : {0x80000000u /* GENERIC_READ */, 0x40000000u /* GENERIC_WRITE */}) {
    PeerRequest req = Forged(desired);
    PeerReply rep{};
    if (write(s, &req, sizeof req) != static_cast<ssize_t>(sizeof req) ||
        read(s, &rep, sizeof rep) != static_cast<ssize_t>(sizeof rep))
      return 4;
    std::printf("stream %08X %08X\n", desired, static_cast<uint32_t>(rep.hr));
  }
  close(s);

  sockaddr_un da;
  if (!Address(argv[2], da)) return 2;
  int d = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  PeerRequest req = Forged(0x40000000u);
  if (sendto(d, &req, sizeof req, 0, reinterpret_cast<sockaddr*>(&da), sizeof da) != static_cast<ssize_t>(sizeof req))
    return 5;
  // Credentials of another identity: the kernel must refuse them.
  ucred fake{1, 0, 0};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof fake)] = {};
  iovec iov{&req, sizeof req};
  msghdr msg{};
  msg.msg_name = &da;
  msg.msg_namelen = sizeof da;
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  cmsghdr* c = CMSG_FIRSTHDR(&msg);
  c->cmsg_level = SOL_SOCKET;
  c->cmsg_type = SCM_CREDENTIALS;
  c->cmsg_len = CMSG_LEN(sizeof fake);
  std::memcpy(CMSG_DATA(c), &fake, sizeof fake);
  ssize_t n = sendmsg(d, &msg, 0);
  std::printf("forged %s\n", n < 0 ? std::strerror(errno) : "sent");
  close(d);
  return 0;
}

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>
#include <filesystem>
#include <string>

#include "vlplatform/datagram.h"
#include "vlplatform/token.h"

namespace {

size_t OpenDescriptors() {
  size_t n = 0;
  for (auto& e : std::filesystem::directory_iterator("/proc/self/fd")) (void)e, ++n;
  return n;
}

// Sends text with the given descriptors attached (SCM_RIGHTS).
void SendWithFds(int sock, const char* text, const int* fds, size_t count) {
  iovec iov{const_cast<char*>(text), std::strlen(text)};
  alignas(cmsghdr) char control[CMSG_SPACE(8 * sizeof(int))] = {};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = CMSG_SPACE(count * sizeof(int));
  cmsghdr* c = CMSG_FIRSTHDR(&msg);
  c->cmsg_level = SOL_SOCKET;
  c->cmsg_type = SCM_RIGHTS;
  c->cmsg_len = CMSG_LEN(count * sizeof(int));
  std::memcpy(CMSG_DATA(c), fds, count * sizeof(int));
  ASSERT_EQ(sendmsg(sock, &msg, 0), static_cast<ssize_t>(iov.iov_len));
}

}  // namespace

TEST(Datagram, SenderFromKernelAndPassedDescriptorsClosed) {
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_DGRAM, 0, sv), 0);
  char buf[8];
  vl::DatagramInfo info;

  // Without SO_PASSCRED the sender stays unknown.
  ASSERT_EQ(send(sv[1], "hi", 2, 0), 2);
  ASSERT_EQ(vl::ReceiveDatagramWithSender(sv[0], buf, sizeof buf, 0, info), 0);
  EXPECT_EQ(info.size, 2u);
  EXPECT_FALSE(info.senderKnown);

  ASSERT_EQ(vl::sec::EnableDatagramCredentials(sv[0]), ERROR_SUCCESS);
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  int fds[3] = {p[0], p[1], p[0]};
  SendWithFds(sv[1], "with fds, and too long", fds, 3);
  close(p[0]);
  close(p[1]);
  const size_t before = OpenDescriptors();
  ASSERT_EQ(vl::ReceiveDatagramWithSender(sv[0], buf, sizeof buf, 0, info), 0);
  EXPECT_EQ(OpenDescriptors(), before);
  EXPECT_TRUE(info.senderKnown);
  EXPECT_EQ(info.uid, geteuid());
  EXPECT_EQ(info.pid, getpid());
  EXPECT_TRUE(info.truncated);
  EXPECT_EQ(info.size, sizeof buf);

  // The token form closes them as well.
  ASSERT_EQ(pipe(p), 0);
  SendWithFds(sv[1], "ok", p, 2);
  close(p[0]);
  close(p[1]);
  size_t got = 0;
  vl::sec::TokenPtr sender;
  ASSERT_EQ(vl::sec::ReceiveDatagram(sv[0], buf, sizeof buf, got, sender), ERROR_SUCCESS);
  EXPECT_EQ(OpenDescriptors(), before);
  EXPECT_EQ(sender->pid, getpid());

  EXPECT_EQ(vl::ReceiveDatagramWithSender(sv[0], buf, sizeof buf, MSG_DONTWAIT, info), EAGAIN);
  close(sv[0]);
  close(sv[1]);
}

TEST(Datagram, ReceiverAndSenderAtASocketFile) {
  char tmpl[] = "/tmp/vl-dgram-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl, path = dir + "/slot";
  int rx = -1;
  ASSERT_EQ(vl::BindDatagramReceiver(path, 0600, 1 << 16, rx), 0);
  struct stat st{};
  ASSERT_EQ(lstat(path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  // A file already there is left alone.
  int again = -1;
  EXPECT_EQ(vl::BindDatagramReceiver(path, 0600, 0, again), EADDRINUSE);
  EXPECT_EQ(again, -1);
  EXPECT_EQ(lstat(path.c_str(), &st), 0);

  int tx = -1;
  ASSERT_EQ(vl::ConnectDatagramSender(path, 1 << 16, 1000, tx), 0);
  ASSERT_EQ(vl::SendDatagram(tx, "ping", 4), 0);
  ASSERT_EQ(vl::SendDatagramTo(path, "pong", 4), 0);
  char buf[8];
  vl::DatagramInfo info;
  ASSERT_EQ(vl::ReceiveDatagramWithSender(rx, buf, sizeof buf, 0, info), 0);
  EXPECT_EQ(std::string(buf, info.size), "ping");
  EXPECT_TRUE(info.senderKnown);  // SO_PASSCRED was set
  EXPECT_EQ(info.pid, getpid());
  ASSERT_EQ(vl::ReceiveDatagramWithSender(rx, buf, sizeof buf, 0, info), 0);
  EXPECT_EQ(std::string(buf, info.size), "pong");
  EXPECT_EQ(vl::ReceiveDatagramWithSender(rx, buf, sizeof buf, 0, info), EAGAIN);  // non-blocking

  close(rx);
  EXPECT_EQ(vl::SendDatagram(tx, "gone", 4), ECONNREFUSED);
  close(tx);
  unlink(path.c_str());
  EXPECT_EQ(vl::ConnectDatagramSender(path, 0, 0, tx), ENOENT);
  EXPECT_EQ(vl::ConnectDatagramSender(dir + "/" + std::string(vl::kMaxSocketPath, 'x'), 0, 0, tx), ENAMETOOLONG);
  rmdir(dir.c_str());
}

TEST(Datagram, SendToAnAbstractName) {
  const std::string name = "@vl-dgram-" + std::to_string(getpid());
  int rx = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(rx, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path + 1, name.data() + 1, name.size() - 1);
  const auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size());
  ASSERT_EQ(bind(rx, reinterpret_cast<sockaddr*>(&addr), len), 0);
  ASSERT_EQ(vl::SendDatagramTo(name, "READY=1", 7), 0);
  char buf[16];
  EXPECT_EQ(recv(rx, buf, sizeof buf, 0), 7);
  close(rx);
}

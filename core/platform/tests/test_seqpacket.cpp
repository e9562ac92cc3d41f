#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "vlplatform/seqpacket.h"
#include "vltest/files.h"
#include "vltest/peer.h"

namespace {

class RecordSocket : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/vlseqXXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    chmod(dir_.c_str(), 0755);  // a second uid reaches the socket
    path_ = dir_ + "/s.sock";
  }
  void TearDown() override {
    if (listen_ >= 0) close(listen_);
    std::filesystem::remove_all(dir_);
  }
  // Waits for the listener to have a peer, then accepts it.
  int Accept(vl::RecordPeer& peer) {
    pollfd p{listen_, POLLIN, 0};
    if (poll(&p, 1, 20000) <= 0) return -1;
    int fd = -1;
    EXPECT_EQ(vl::AcceptRecordPeer(listen_, 1 << 20, fd, peer), 0);
    return fd;
  }
  std::string dir_, path_;
  int listen_ = -1;
};

TEST_F(RecordSocket, ListenReplacesOnlyAStaleSocket) {
  const mode_t old = umask(077);
  ASSERT_EQ(vl::ListenRecordSocket(path_, 0666, listen_), 0);
  umask(old);
  EXPECT_EQ(vltest::ModeOf(path_), 0666) << "the mode holds whatever the umask";
  // A second listener replaces the socket file of the first (a stale one after a crash).
  int second = -1;
  ASSERT_EQ(vl::ListenRecordSocket(path_, 0600, second), 0);
  EXPECT_EQ(vltest::ModeOf(path_), 0600);
  int fd = -1;
  ASSERT_EQ(vl::ConnectRecordSocket(path_, fd), 0);
  int accepted = -1;
  vl::RecordPeer peer;
  EXPECT_EQ(vl::AcceptRecordPeer(listen_, 0, accepted, peer), EAGAIN) << "the first listener is unreachable";
  EXPECT_EQ(vl::AcceptRecordPeer(second, 0, accepted, peer), 0);
  close(accepted);
  close(fd);
  close(second);

  // Anything but a socket is left alone.
  const std::string plain = dir_ + "/plain";
  ASSERT_TRUE(vltest::WriteFile(plain, "keep"));
  EXPECT_EQ(vl::ListenRecordSocket(plain, 0666, fd), EADDRINUSE);
  EXPECT_EQ(vltest::ReadFile(plain), "keep");
  EXPECT_EQ(vl::ListenRecordSocket(dir_ + "/" + std::string(120, 'x'), 0666, fd), ENAMETOOLONG);
  EXPECT_EQ(vl::ConnectRecordSocket(dir_ + "/nobody-here", fd), ENOENT);
}

TEST_F(RecordSocket, RecordsKeepTheirBoundsAndThePeerIsTheKernels) {
  ASSERT_EQ(vl::ListenRecordSocket(path_, 0666, listen_), 0);
  int client = -1;
  ASSERT_EQ(vl::ConnectRecordSocket(path_, client), 0);
  vl::RecordPeer peer;
  int server = Accept(peer);
  ASSERT_GE(server, 0);
  EXPECT_EQ(peer.pid, getpid());
  EXPECT_EQ(peer.uid, geteuid());

  char buf[8];
  size_t n = 99;
  EXPECT_EQ(vl::ReceiveRecord(server, buf, sizeof buf, n), EAGAIN);
  ASSERT_EQ(vl::SendRecord(client, "abc", 3), 0);
  ASSERT_EQ(vl::SendRecord(client, "0123456789", 10), 0);
  ASSERT_EQ(vl::SendRecord(client, "z", 1), 0);
  ASSERT_EQ(vl::ReceiveRecord(server, buf, sizeof buf, n), 0);
  EXPECT_EQ(std::string(buf, n), "abc");
  ASSERT_EQ(vl::ReceiveRecord(server, buf, sizeof buf, n), 0);
  EXPECT_EQ(n, 10u) << "the full length of a record longer than the buffer";
  EXPECT_EQ(std::string(buf, sizeof buf), "01234567");
  ASSERT_EQ(vl::ReceiveRecord(server, buf, sizeof buf, n), 0);
  EXPECT_EQ(std::string(buf, n), "z") << "the rest of the long record is gone";

  // A full socket says EAGAIN instead of waiting.
  std::string big(4096, 'b');
  int err = 0;
  for (int i = 0; i < 100000 && err == 0; ++i) err = vl::SendRecord(client, big.data(), big.size());
  EXPECT_EQ(err, EAGAIN);

  close(client);
  // Everything sent is still read, then the end.
  do err = vl::ReceiveRecord(server, buf, sizeof buf, n);
  while (err == 0 && n > 0);
  EXPECT_EQ(err, 0);
  EXPECT_EQ(n, 0u) << "the peer has gone";
  EXPECT_EQ(vl::SendRecord(server, "x", 1), EPIPE) << "and no SIGPIPE ends the process";
  close(server);
}

TEST_F(RecordSocket, APeerOfAnotherUidIsReportedAsThatUid) {
  if (geteuid() != 0) GTEST_SKIP() << "switching to nobody needs root";
  ASSERT_EQ(vl::ListenRecordSocket(path_, 0666, listen_), 0);
  pid_t pid = fork();
  if (pid == 0) {
    if (setresgid(vltest::kNobody, vltest::kNobody, vltest::kNobody) != 0 ||
        setresuid(vltest::kNobody, vltest::kNobody, vltest::kNobody) != 0)
      _exit(4);
    int fd = -1;
    if (vl::ConnectRecordSocket(path_, fd) != 0) _exit(2);
    pollfd p{fd, POLLIN, 0};
    poll(&p, 1, 20000);  // until the test closes its end
    _exit(0);
  }
  vl::RecordPeer peer;
  int server = Accept(peer);
  ASSERT_GE(server, 0);
  EXPECT_EQ(peer.uid, vltest::kNobody);
  EXPECT_EQ(peer.gid, vltest::kNobody);
  EXPECT_EQ(peer.pid, pid);
  close(server);
  int st = 0;
  ASSERT_EQ(waitpid(pid, &st, 0), pid);
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
}

}  // namespace

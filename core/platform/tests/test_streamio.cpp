// Whole-buffer reads and writes on a real socket pair: bytes that arrive in pieces, the
// end of the stream before and inside a buffer, and a write to a closed peer.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <thread>
#include <vector>

#include "vlplatform/streamio.h"

namespace {

struct Pair {
  int fd[2] = {-1, -1};
  Pair() { EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fd), 0); }
  ~Pair() {
    for (int f : fd)
      if (f >= 0) ::close(f);
  }
  void Close(int i) {
    ::close(fd[i]);
    fd[i] = -1;
  }
};

TEST(StreamIo, ReadFullCollectsBytesSentOneByOne) {
  Pair p;
  std::vector<uint8_t> sent(4096);
  for (size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<uint8_t>(i * 13);
  bool sentAll = true;
  std::thread writer([&] {
    for (uint8_t b : sent) sentAll = sentAll && vl::io::SendFull(p.fd[1], &b, 1);
    ::shutdown(p.fd[1], SHUT_WR);  // a reader still waiting then sees the end
  });
  std::vector<uint8_t> got(sent.size());
  EXPECT_EQ(vl::io::ReadFull(p.fd[0], got.data(), got.size()), 1);
  writer.join();
  EXPECT_TRUE(sentAll);
  EXPECT_EQ(got, sent);
}

TEST(StreamIo, TheEndOfTheStreamIsCleanOnlyBeforeTheFirstByte) {
  uint8_t buf[8];
  {
    Pair p;
    p.Close(1);
    EXPECT_EQ(vl::io::ReadFull(p.fd[0], buf, sizeof buf), 0);
  }
  {
    Pair p;
    ASSERT_TRUE(vl::io::SendFull(p.fd[1], "abc", 3));
    p.Close(1);
    EXPECT_EQ(vl::io::ReadFull(p.fd[0], buf, sizeof buf), -1);
  }
  EXPECT_EQ(vl::io::ReadFull(-1, buf, sizeof buf), -1);
}

TEST(StreamIo, SendFullToAClosedPeerFailsWithoutASignal) {
  Pair p;
  p.Close(0);
  // SIGPIPE would end the test process here.
  EXPECT_FALSE(vl::io::SendFull(p.fd[1], "abc", 3));
}

TEST(StreamIo, ABufferLargerThanTheSocketBufferGoesWhole) {
  Pair p;
  std::vector<uint8_t> sent(4 << 20, 0x5A), got(sent.size());
  std::thread reader([&] { EXPECT_EQ(vl::io::ReadFull(p.fd[0], got.data(), got.size()), 1); });
  EXPECT_TRUE(vl::io::SendFull(p.fd[1], sent.data(), sent.size()));
  ::shutdown(p.fd[1], SHUT_WR);
  reader.join();
  EXPECT_EQ(got, sent);
}

}  // namespace

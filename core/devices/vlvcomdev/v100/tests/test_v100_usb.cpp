// The USB transport: 64 KiB pieces on a real SOCK_SEQPACKET pair, the whole exchange against
// a simulated reader's pipe face, open results, the reader's lock, and replies that break.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "usbbed.h"
#include "vlv100/command.h"
#include "vlv100/transport.h"
#include "vltest/root.h"

using namespace vl::v100;

namespace {

// Shortened waits (300, 600 and 200 ms) so that the tests expecting a read or lock to give up
// finish within a second or so.
UsbTimings Quick() {
  UsbTimings t;
  t.piece_wait_ms = 300;
  t.read_limit_ms = 600;
  t.lock_ms = 200;
  return t;
}

// Each send on one end of a SOCK_SEQPACKET pair arrives as a single recv on the other, so the
// sizes of the pieces a write produced can be read back as message sizes.
struct Pair {
  int sv[2] = {-1, -1};
  Pair() { EXPECT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv), 0); }
  ~Pair() {
    for (int f : sv)
      if (f >= 0) ::close(f);
  }
  // The controller's end as a pipe; the far end stays in sv[1].
  std::unique_ptr<IUsbPipe> Near() {
    auto p = std::make_unique<SeqPacketUsbPipe>(sv[0]);
    // Marking the slot -1 makes the destructor skip this descriptor now that the pipe holds it.
    sv[0] = -1;
    return p;
  }
  // Collects the size of each message waiting at the far end without blocking; it stops at the
  // first recv that returns nothing or fails, as it does when the queue is empty.
  std::vector<size_t> Drain() {
    std::vector<size_t> sizes;
    std::vector<uint8_t> buf(1 << 17);
    for (;;) {
      const ssize_t n = ::recv(sv[1], buf.data(), buf.size(), MSG_DONTWAIT);
      if (n <= 0) return sizes;
      sizes.push_back(size_t(n));
    }
  }
};

TEST(UsbPipeIo, WritesSplitIntoPiecesWithPausesBetweenFullOnes) {
  struct Case {
    size_t size;
    std::vector<size_t> pieces;
    size_t pauses;
  };
  // Pieces are at most 65536 bytes, with a pause after each full piece that has another behind it:
  // 131072 gives two pieces and one pause, 65537 gives 65536 and 1 with one pause, and 65536 or 12
  // gives a single piece with none.
  for (const Case& c : {Case{131072, {65536, 65536}, 1}, Case{65536, {65536}, 0}, Case{65537, {65536, 1}, 1},
                        Case{12, {12}, 0}}) {
    Pair pair;
    // A larger receive buffer lets a whole 64 KiB message fit at the far end.
    int big = 1 << 20;
    ::setsockopt(pair.sv[1], SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
    auto pipe = pair.Near();
    UsbPipeIo io(Quick());
    std::vector<unsigned> pauses;
    // Capturing the pause hook lets the test count the pauses and check each length without
    // waiting.
    io.pause = [&](unsigned ms) { pauses.push_back(ms); };
    std::vector<uint8_t> data(c.size, 0x5A);
    std::vector<size_t> got;
    // The far end is read on its own thread so Write can go on sending; the thread stops once
    // c.size bytes have come or recv fails.
    std::thread reader([&] {
      std::vector<uint8_t> buf(1 << 17);
      size_t total = 0;
      while (total < c.size) {
        const ssize_t n = ::recv(pair.sv[1], buf.data(), buf.size(), 0);
        if (n <= 0) break;
        got.push_back(size_t(n));
        total += size_t(n);
      }
    });
    EXPECT_TRUE(io.Write(*pipe, data.data(), data.size())) << c.size;
    reader.join();
    EXPECT_EQ(got, c.pieces) << c.size;
    EXPECT_EQ(pauses.size(), c.pauses) << c.size;
    for (unsigned ms : pauses) EXPECT_EQ(ms, 10u);
  }
}

TEST(UsbPipeIo, AReadSucceedsOnlyWhenEveryPieceArrivesWhole) {
  {
    Pair pair;
    auto pipe = pair.Near();
    std::vector<uint8_t> part(100, 1);
    ASSERT_EQ(::send(pair.sv[1], part.data(), part.size(), 0), 100);
    uint8_t buf[128];
    EXPECT_FALSE(UsbPipeIo(Quick()).Read(*pipe, buf, sizeof buf));  // 100 of 128 bytes
  }
  {
    Pair pair;
    auto pipe = pair.Near();
    // The read must join a full 64 KiB message and a 1-byte one: byte 65535 comes from the first
    // and byte 65536 from the second.
    std::vector<uint8_t> piece(65536, 7), rest(1, 9);
    ASSERT_EQ(::send(pair.sv[1], piece.data(), piece.size(), 0), 65536);
    ASSERT_EQ(::send(pair.sv[1], rest.data(), 1, 0), 1);
    std::vector<uint8_t> buf(65537);
    ASSERT_TRUE(UsbPipeIo(Quick()).Read(*pipe, buf.data(), buf.size()));
    EXPECT_EQ(buf[65535], 7);
    EXPECT_EQ(buf[65536], 9);
  }
  {
    Pair pair;  // nothing comes: the read gives up at its limit
    auto pipe = pair.Near();
    uint8_t buf[12];
    EXPECT_FALSE(UsbPipeIo(Quick()).Read(*pipe, buf, sizeof buf));
  }
}

// Each test starts with two readers in a bed, .../004 at index 0 and .../007 at index 1, since the
// bed lists paths in the order they were added; dev_ is the first.
class UsbTransport : public vltest::RootTest {
 protected:
  void SetUp() override {
    RootTest::SetUp();
    dev_ = &scope_.bed->Add("/dev/bus/usb/001/004");
    scope_.bed->Add("/dev/bus/usb/001/007");
  }
  // Opens reader `index` on a fresh transport.
  int Open(TransportUSB& t, uint32_t index, bool with_entry = true) {
    entry_.device_index = index;
    // The handle is reset on each call so pipes from an earlier open don't carry over; with_entry
    // false leaves the entry null.
    h_ = {};
    h_.entry = with_entry ? &entry_ : nullptr;
    return t.Open(&h_);
  }
  // Builds the request, transacts into a kMaxReply buffer (got is the capacity in and the length
  // out) and parses; any failing step gives nullptr.
  std::unique_ptr<ICmd> Exchange(TransportUSB& t, ICmd& cmd) {
    const uint8_t* req;
    uint32_t n;
    if (!cmd.BuildRequest(&req, &n)) return nullptr;
    std::vector<uint8_t> reply(kMaxReply);
    uint32_t got = kMaxReply;
    if (!t.Transact(&h_, req, n, reply.data(), &got)) return nullptr;
    return ParseReply(reply.data(), got);
  }
  v100test::UsbBedScope scope_;
  v100test::UsbBed::Device* dev_ = nullptr;
  V100DeviceEntry entry_;
  V100DeviceHandle h_;
};

TEST_F(UsbTransport, OpenResults) {
  {
    TransportUSB t(Quick());
    EXPECT_EQ(Open(t, 1), 0);
    EXPECT_NE(h_.write_pipe, 0u);
    EXPECT_NE(h_.selector, 0u);
    char name[2048];
    uint32_t len = sizeof name;
    ASSERT_TRUE(t.GetName(name, &len));
    // Index 1 is .../007, and its name replaces "/dev" with "LUMI".
    EXPECT_STREQ(name, "LUMI/bus/usb/001/007");
    EXPECT_EQ(len, strlen(name) + 1);
    t.Close(&h_);
    EXPECT_EQ(h_.write_pipe, 0u);
    EXPECT_EQ(h_.selector, 0u);
  }
  TransportUSB no_slot(Quick()), past(Quick());
  // A missing entry and an index equal to the reader count both give 2.
  EXPECT_EQ(Open(no_slot, 0, false), 2);
  EXPECT_EQ(Open(past, 2), 2);  // index == number of readers

  // With the read pipe PIPE_0x00 refused the open gives 5; with the write pipe PIPE_0x01 refused
  // it gives 6.
  scope_.bed->Refuse("/dev/bus/usb/001/004", "PIPE_0x00");
  TransportUSB no_read(Quick());
  EXPECT_EQ(Open(no_read, 0), 5);
  scope_.bed->Refuse("/dev/bus/usb/001/007", "PIPE_0x01");
  TransportUSB no_write(Quick());
  const size_t before = scope_.bed->Opened().size();
  EXPECT_EQ(Open(no_write, 1), 6);
  const auto opened = scope_.bed->Opened();
  ASSERT_EQ(opened.size(), before + 1);  // the read pipe is not tried
  EXPECT_EQ(opened.back(), "/dev/bus/usb/001/007 PIPE_0x01");
}

TEST_F(UsbTransport, NoReadersGivesOne) {
  // A second scope installs an empty bed over the fixture's one, so the transport sees no readers.
  v100test::UsbBedScope empty;
  TransportUSB t(Quick());
  EXPECT_EQ(Open(t, 0), 1);
}

TEST(UsbLockName, LumiReplacesTheFirstFourCharacters) {
  // The first four characters are replaced whatever they are, so the four-character prefix of this
  // path becomes "LUMI" just as "/dev" does below.
  EXPECT_EQ(TransportUSB::LockName("\\\\?\\usb#vid_1fae&pid_0021#5&1"), "LUMIusb#vid_1fae&pid_0021#5&1");
  EXPECT_EQ(TransportUSB::LockName("/dev/bus/usb/002/003"), "LUMI/bus/usb/002/003");
  EXPECT_EQ(UsbLock::FileFor("LUMIa"), UsbLock::FileFor("LUMIa"));
  EXPECT_NE(UsbLock::FileFor("LUMIa"), UsbLock::FileFor("LUMIb"));
}

TEST_F(UsbTransport, ExchangesWholePacketsInPieces) {
  TransportUSB t(Quick());
  ASSERT_EQ(Open(t, 0), 0);
  Atomic_Get_Config ask;
  auto reply = Exchange(t, ask);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->GetOpcode(), Atomic_Get_Config::kOpcode);
  // The first exchange reaches the reader as a 12-byte message followed by the request.
  EXPECT_EQ(dev_->face->Received(), (std::vector<size_t>{12, ask.GetRequestSize()}));

  // A 200,000-byte image goes as three full pieces and the rest, each behind its pause.
  std::vector<unsigned> pauses;
  t.io().pause = [&](unsigned ms) { pauses.push_back(ms); };
  Atomic_Set_Composite_Image set;
  std::vector<uint8_t> image(200000, 0x42);
  set.SetPiece(false, 0, image.data(), image.size());
  ASSERT_TRUE(Exchange(t, set));
  const auto got = dev_->face->Received();
  const uint32_t n = set.GetRequestSize();
  // The request is longer than three full pieces, so the last piece carries n - 196608 bytes, for
  // example 3392 bytes of image plus the request's overhead; each full piece has a pause behind
  // it, three in all.
  ASSERT_GT(n, 3u * 65536);
  // The first two entries belong to the first exchange.
  EXPECT_EQ(std::vector<size_t>(got.begin() + 2, got.end()),
            (std::vector<size_t>{12, 65536, 65536, 65536, n - 3 * 65536}));
  EXPECT_EQ(pauses.size(), 3u);

  // The reader's reply of the image, read back in pieces.
  dev_->reader.Touch(std::vector<uint8_t>(400 * 500, 0x11));
  Atomic_Get_Composite_Image get;
  auto img = Exchange(t, get);
  ASSERT_TRUE(img);
  ASSERT_EQ(img->Piece(true, 1).size(), 400u * 500);
  EXPECT_EQ(img->Piece(true, 1)[199999], 0x11);
}

TEST_F(UsbTransport, BrokenRepliesFailTheExchangeWithoutHanging) {
  for (const char* fault : {"announce 2097152", "announce 300", "vanish"}) {
    // Each fault gets a bed of its own, so index 0 is .../003/001.
    v100test::UsbBedScope scope;
    auto& dev = scope.bed->Add("/dev/bus/usb/003/001");
    TransportUSB t(Quick());
    ASSERT_EQ(Open(t, 0), 0);
    ASSERT_EQ(dev.reader.Execute(fault), "OK");
    Atomic_Get_Config ask;  // its reply is 142 bytes
    EXPECT_FALSE(Exchange(t, ask)) << fault;
    if (std::string(fault) == "vanish") {
      // After "vanish" a later exchange fails as well.
      EXPECT_FALSE(Exchange(t, ask)) << "the pipe is gone";
    }
  }
}

TEST_F(UsbTransport, ExchangesOfSeveralThreadsDoNotInterleave) {
  // Default timings here, not Quick.
  TransportUSB t;
  ASSERT_EQ(Open(t, 0), 0);
  dev_->reader.Touch(std::vector<uint8_t>(400 * 500, 0x33));
  std::atomic<int> good{0};
  // Only replies with the thread's own opcode count, so 40 means no exchange picked up another's
  // pieces.
  auto run = [&](uint32_t opcode) {
    for (int i = 0; i < 20; ++i) {
      auto cmd = CreateCommand(opcode);
      auto reply = Exchange(t, *cmd);
      if (reply && reply->GetOpcode() == opcode) ++good;
    }
  };
  // A large reply on one thread, small ones on the other: interleaved pieces would break both.
  std::thread a(run, Atomic_Get_Composite_Image::kOpcode), b(run, Atomic_Get_Config::kOpcode);
  a.join();
  b.join();
  EXPECT_EQ(good.load(), 40);
}

TEST_F(UsbTransport, TheReaderLockSerialisesAndTimesOut) {
  TransportUSB t(Quick());
  ASSERT_EQ(Open(t, 0), 0);
  // Another holder takes the lock under the name of reader 0; while it holds the lock the exchange
  // fails and prints the time-out message.
  UsbLock other("LUMI/bus/usb/001/004");
  ASSERT_TRUE(other.Acquire(100));
  Atomic_Get_Config ask;
  testing::internal::CaptureStdout();
  EXPECT_FALSE(Exchange(t, ask));
  EXPECT_NE(testing::internal::GetCapturedStdout().find("\nMutex timed-out"), std::string::npos);
  other.Release();
  EXPECT_TRUE(Exchange(t, ask));
  // The transport keeps the lock file; a second holder waits for each exchange to end.
  EXPECT_TRUE(other.Acquire(100));
  other.Release();
}

}  // namespace

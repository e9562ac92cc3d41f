/*
 * Tests the XModem sender and receiver and the NX serial transport over a pseudo-terminal. In most
 * tests the peer's bytes are written to the master end before the call, so the port reads them at
 * once. Pending then drains what the port wrote, and the test compares it with the expected frames
 * built by Block. Two tests run a second party on a thread: a sender on a dup of the master, or a
 * peer that answers with the wrong block. The read limit passed to OpenPort sets how long each
 * wait lasts.
 */
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "vlv100/command.h"
#include "vlv100/serial.h"
#include "vlv100sim/reader.h"
#include "ptyline.h"


using namespace vl::v100;
using namespace vl::v100::xmodem;
using Clock = std::chrono::steady_clock;

namespace {

using vltest::Pty;

// Opens the port at 115200 baud and sets the per-read wait in milliseconds. A failure reports the
// port's last error.
void OpenPort(SerialCom& port, const std::string& path, unsigned read_ms) {
  ASSERT_TRUE(port.OpenPort(path)) << port.last_error();
  ASSERT_TRUE(port.ConfigureCOMPort(115200, 8, false, 0, 1)) << port.last_error();
  port.SetReadLimit(read_ms);
}

// Builds an expected block: SOH, the number, its complement, 128 data bytes and the CRC with the
// high byte first. Short data gets one SUB right after it and zeros after that; for 14 bytes,
// d[14] is SUB. Exactly 128 bytes get no SUB.
Bytes Block(uint8_t number, const Bytes& data) {
  Bytes b = {SOH, number, uint8_t(~number)};
  Bytes d(128, 0);
  std::copy(data.begin(), data.end(), d.begin());
  if (data.size() < 128) d[data.size()] = SUB;
  b.insert(b.end(), d.begin(), d.end());
  const uint16_t c = Crc16(d.data(), 128);
  b.push_back(uint8_t(c >> 8));
  b.push_back(uint8_t(c));
  return b;
}

Bytes Seq(size_t n, uint8_t seed) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = uint8_t(seed + i);
  return b;
}

}  // namespace

// 0x31C3 is the standard XModem CRC-16 check value for "123456789".
TEST(V100XModem, CrcIsXmodem) { EXPECT_EQ(Crc16(reinterpret_cast<const uint8_t*>("123456789"), 9), 0x31C3); }

TEST(V100XModem, TransmitVectors) {
  struct Case {
    size_t size;
    int64_t result;
  } cases[] = {{14, 128}, {256, 384}, {0, 128}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    Pty pty;
    SerialCom port;
    OpenPort(port, pty.path, 200);
    const Bytes data = Seq(c.size, 0x40);
    // Data is always followed by at least one more block. 256 bytes give 3 blocks, the last
    // holding only SUB and zeros, and the result is 3 × 128 = 384. Zero bytes give one block.
    const size_t blocks = c.size / 128 + 1;
    Bytes answers = {CRC};
    // The peer's answers are queued in advance: CRC to start, one ACK per block, and one more for
    // EOT.
    answers.insert(answers.end(), blocks + 1, ACK);
    pty.Write(answers);
    EXPECT_EQ(XModem(port).Transmit(data.data(), data.size()), c.result);
    Bytes want;
    for (size_t k = 0; k < blocks; ++k) {
      const size_t off = k * 128;
      const Bytes part(data.begin() + std::min(off, data.size()), data.begin() + std::min(off + 128, data.size()));
      const Bytes b = Block(uint8_t(k + 1), part);
      want.insert(want.end(), b.begin(), b.end());
    }
    want.push_back(EOT);
    EXPECT_EQ(pty.Pending(), want);
  }
}

TEST(V100XModem, ChecksumModeOnNak) {
  Pty pty;
  SerialCom port;
  OpenPort(port, pty.path, 200);
  pty.Write({NAK, ACK, ACK});
  const Bytes data = Seq(14, 1);
  EXPECT_EQ(XModem(port).Transmit(data.data(), data.size()), 128);
  const Bytes out = pty.Pending();
  // A NAK start selects checksum mode: 3 + 128 data bytes + 1 check = 132 bytes for the block,
  // then EOT.
  ASSERT_EQ(out.size(), 132u + 1);
  uint8_t sum = 0;
  // The check is the byte sum of the 128 data bytes, modulo 256.
  for (int i = 0; i < 128; ++i) sum = uint8_t(sum + out[3 + i]);
  EXPECT_EQ(out[131], sum);
}

TEST(V100XModem, SilentSenderFallsBackToNakThenCancels) {
  Pty pty;
  SerialCom port;
  OpenPort(port, pty.path, 15);
  uint8_t buf[256];
  EXPECT_EQ(XModem(port).Receive(buf, sizeof buf), kNoStart);
  // With the 15 ms wait and no sender, the receiver asks with CRC 16 times, then with NAK 16
  // times, then sends three CAN and returns kNoStart.
  Bytes want(16, CRC);
  want.insert(want.end(), 16, NAK);
  want.insert(want.end(), 3, CAN);
  EXPECT_EQ(pty.Pending(), want);
}

TEST(V100XModem, SecondRepeatOfABlockEndsTheTransfer) {
  Pty pty;
  SerialCom port;
  OpenPort(port, pty.path, 100);
  const Bytes b = Block(1, Seq(20, 9));
  for (int i = 0; i < 3; ++i) pty.Write(b);
  uint8_t buf[512] = {};
  EXPECT_EQ(XModem(port).Receive(buf, sizeof buf), kTooManyRepeats);
  // The first copy and the first repeat are both ACKed. The second repeat cancels the transfer,
  // and the data of the first copy stays in buf.
  EXPECT_EQ(pty.Pending(), (Bytes{CRC, ACK, ACK, CAN, CAN, CAN}));
  EXPECT_EQ(Bytes(buf, buf + 20), Seq(20, 9));
  EXPECT_EQ(buf[20], SUB);
}

// Two ports on one line: the sender corrupts its blocks' checks.
TEST(V100XModem, BadCheckIsRetransmittedOrCancels) {
  // With 1 the transfer still completes: 300 bytes sent as 3 blocks, 384 on both sides. With ~0u
  // the sender ends with kNotAcknowledged and the receiver with kCancelled.
  for (unsigned bad : {1u, ~0u}) {
    SCOPED_TRACE(bad);
    Pty pty;
    SerialCom rx, tx;
    OpenPort(rx, pty.path, 100);
    // The sender uses a dup of the master, so both ends of the line run in this process. The
    // receiver runs on the test thread and the sender on its own thread.
    tx.Adopt(::dup(pty.master));
    tx.SetReadLimit(800);
    tx.SetTimeouts(100, 400, 400, 100, 1000);
    const Bytes data = Seq(300, 3);
    int64_t sent = 0;
    std::thread t([&] {
      XModem x(tx);
      x.bad_check = bad;
      sent = x.Transmit(data.data(), data.size());
    });
    Bytes buf(1024);
    const int64_t got = XModem(rx).Receive(buf.data(), buf.size());
    t.join();
    if (bad == 1) {
      EXPECT_EQ(sent, 384);
      EXPECT_EQ(got, 384);
      EXPECT_EQ(Bytes(buf.begin(), buf.begin() + 300), data);
    } else {
      EXPECT_EQ(sent, kNotAcknowledged);
      EXPECT_EQ(got, kCancelled);
    }
  }
}

TEST(V100XModem, BlockOfAnotherNumberFailsAfterRetries) {
  Pty pty;
  SerialCom port;
  OpenPort(port, pty.path, 100);
  std::atomic<bool> done{false};
  std::thread peer([&] {
    // Answers every request for a block with block 5.
    const Bytes b = Block(5, Seq(4, 1));
    // The 50 ms poll lets the thread see done and stop once Receive has returned.
    while (!done) {
      pollfd p{pty.master, POLLIN, 0};
      if (::poll(&p, 1, 50) != 1) continue;
      uint8_t c;
      if (::read(pty.master, &c, 1) != 1) break;
      if (c == CRC || c == NAK) pty.Write(b);
    }
  });
  uint8_t buf[256];
  EXPECT_EQ(XModem(port).Receive(buf, sizeof buf), kTooManyRepeats);
  done = true;
  peer.join();
}

TEST(V100TransportNX, LengthBounds) {
  Pty pty;
  V100DeviceHandle h;
  h.device_path = pty.path;
  // The high bit on the baud rate is set on this handle given to the NX transport.
  h.baud_rate = 115200 | 0x80000000u;
  TransportRS232_NX nx(SerialTimings{200, 1000, 1000});
  ASSERT_EQ(nx.Open(&h), 0);
  Bytes reply(64);
  for (uint32_t size : {0u, kNxMaxLength + 1}) {
    Bytes req(size ? 16 : 0);
    uint32_t n = uint32_t(reply.size());
    // A zero length and one above kNxMaxLength are refused, with n set to 0. Each attempt still
    // leaves two ACK bytes on the line.
    EXPECT_FALSE(nx.Transact(&h, req.data(), size, reply.data(), &n)) << size;
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(pty.Pending(), (Bytes{ACK, ACK})) << size;
  }
  // A reply length of 0, or one above the reply buffer, ends the exchange without reading on.
  for (uint32_t announced : {0u, 65u}) {
    // The reply length is queued as a little-endian u32. 65 is one above the 64-byte reply buffer.
    pty.Write({uint8_t(announced), 0, 0, 0});
    const uint8_t one = 0x42;
    uint32_t n = uint32_t(reply.size());
    EXPECT_FALSE(nx.Transact(&h, &one, 1, reply.data(), &n)) << announced;
    // The port wrote two ACKs, the length 1 and the request byte before it read the announced
    // length.
    EXPECT_EQ(pty.Pending(), (Bytes{ACK, ACK, 1, 0, 0, 0, 0x42}));
  }
  char name[8];
  uint32_t len = 5;
  EXPECT_FALSE(nx.GetName(name, &len));
  // GetName always fails on this transport and sets the length to 0.
  EXPECT_EQ(len, 0u);
}

TEST(V100Transport, PortNames) {
  EXPECT_STREQ(TransportRS232::PortName(12), "COM12");
  EXPECT_EQ(TransportRS232_NX::PortName(12), "COM12");
  // Only in-range numbers have names: 12 gives "COM12", while 0 and 17 give null.
  EXPECT_EQ(TransportRS232::PortName(0), nullptr);
  EXPECT_EQ(TransportRS232::PortName(17), nullptr);
  V100DeviceHandle h;
  h.com_port = 17;
  h.baud_rate = 115200;
  TransportRS232 t;
  // Open fails with 1 when the port number has no name.
  EXPECT_EQ(t.Open(&h), 1);
  EXPECT_EQ(SerialCom::DevicePath("/dev/x"), "/dev/x");
  // A path is passed through as it is, while "COM0" has no device path.
  EXPECT_EQ(SerialCom::DevicePath("COM0"), "");
}

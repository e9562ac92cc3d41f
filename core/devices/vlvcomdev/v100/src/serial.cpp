/*
 * Runs the reader's serial link on a POSIX terminal. SerialCom opens and configures a non-blocking
 * tty and offers byte and block reads and writes, each bounded by poll time-outs. XModem sends and
 * receives blocks with a checksum or CRC over that port, and two transports build on both.
 * TransportRS232 sends each request as an XModem transfer and receives the reply the same way,
 * with NAK handshakes before each. TransportRS232_NX sends a 4-byte length before the request and
 * reads a length-prefixed reply. Open must succeed before Transact, and a line marked broken fails
 * every later read.
 */
#include "vlv100/serial.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

namespace vl::v100 {
namespace {

using Clock = std::chrono::steady_clock;

// Milliseconds since `since` on the monotonic clock, so wall-clock changes do not shift time-outs.
long ElapsedMs(Clock::time_point since) {
  return long(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count());
}

// Any rate not listed gives B0, which ConfigureCOMPort refuses with EINVAL.
speed_t Speed(uint32_t baud) {
  switch (baud) {
    case 1200: return B1200;
    case 2400: return B2400;
    case 4800: return B4800;
    case 9600: return B9600;
    case 19200: return B19200;
    case 38400: return B38400;
    case 57600: return B57600;
    case 115200: return B115200;
    case 230400: return B230400;
    case 460800: return B460800;
    case 921600: return B921600;
    default: return B0;
  }
}

}  // namespace

SerialCom::~SerialCom() { Close(); }

std::string SerialCom::DevicePath(const std::string& name) {
  // An absolute path is used as given. "COMn" with n ≥ 1 becomes /dev/ttyS(n-1) when that node
  // exists, else /dev/ttyUSB(n-1), so COM3 gives /dev/ttyS2 or /dev/ttyUSB2. Any other name, COM0
  // included, gives an empty path.
  if (!name.empty() && name[0] == '/') return name;
  unsigned n = 0;
  if (name.size() > 3 && name.compare(0, 3, "COM") == 0 && std::sscanf(name.c_str() + 3, "%u", &n) == 1 && n >= 1) {
    const std::string s = "/dev/ttyS" + std::to_string(n - 1);
    struct stat st;
    if (::stat(s.c_str(), &st) == 0) return s;
    return "/dev/ttyUSB" + std::to_string(n - 1);
  }
  return {};
}

bool SerialCom::OpenPort(const std::string& name) {
  Close();
  const std::string path = DevicePath(name);
  // Non-blocking, so waiting is done by poll with the time-outs below; an empty path is reported
  // as ENOENT.
  fd_ = path.empty() ? -1 : ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd_ < 0) {
    char text[256];
    std::snprintf(text, sizeof text, "OpenPort Failed for port (%s) with error code (%d)", path.c_str(),
                  path.empty() ? ENOENT : errno);
    last_error_ = text;
    return false;
  }
  broken_ = false;
  return true;
}

// Takes ownership of an open descriptor, which Close will later close, and switches it to
// non-blocking.
void SerialCom::Adopt(int fd) {
  Close();
  fd_ = fd;
  broken_ = false;
  const int fl = ::fcntl(fd_, F_GETFL);
  if (fl >= 0) ::fcntl(fd_, F_SETFL, fl | O_NONBLOCK);
}

bool SerialCom::ConfigureCOMPort(uint32_t baud, int data_bits, bool parity_check, int parity, int stop_bits) {
  termios t;
  char text[256];
  // A failure closes the port, so it must be opened again before retrying.
  if (fd_ < 0 || ::tcgetattr(fd_, &t) != 0) {
    std::snprintf(text, sizeof text, "ConfigureCOMPort Failed, GetCommState returned error code (%d)", errno);
    last_error_ = text;
    Close();
    return false;
  }
  const speed_t speed = Speed(baud);
  ::cfmakeraw(&t);
  // Raw mode, no hardware or software flow control. Parity 1 is odd, 2 even, any other value none;
  // stop_bits 2 gives two stop bits, any other value one.
  t.c_cflag &= ~(CSIZE | PARENB | PARODD | CSTOPB | CRTSCTS);
  t.c_cflag |= CLOCAL | CREAD;
  t.c_cflag |= data_bits == 7 ? CS7 : data_bits == 6 ? CS6 : data_bits == 5 ? CS5 : CS8;
  if (parity == 1 || parity == 2) t.c_cflag |= PARENB | (parity == 1 ? PARODD : 0);
  if (stop_bits == 2) t.c_cflag |= CSTOPB;
  if (parity_check) t.c_iflag |= INPCK;
  t.c_iflag &= ~(IXON | IXOFF | IXANY);
  t.c_cc[VMIN] = 1;  // with O_NONBLOCK: no data is EAGAIN, a hung-up line end of file
  t.c_cc[VTIME] = 0;
  if (speed == B0 || ::cfsetispeed(&t, speed) != 0 || ::cfsetospeed(&t, speed) != 0 ||
      ::tcsetattr(fd_, TCSANOW, &t) != 0) {
    std::snprintf(text, sizeof text, "ConfigureCOMPort Failed, SetCommState returned error code (%d)",
                  speed == B0 ? EINVAL : errno);
    last_error_ = text;
    Close();
    return false;
  }
  // Defaults give a byte wait of 200 ms and a write wait of 230 ms (multiplier plus constant).
  return SetTimeouts(100, 100, 100, 100, 130);
}

bool SerialCom::SetTimeouts(unsigned, unsigned read_multiplier, unsigned read_constant, unsigned write_multiplier,
                            unsigned write_constant) {
  // The first argument is ignored; only a closed port fails.
  if (fd_ < 0) return false;
  read_multiplier_ = read_multiplier;
  read_constant_ = read_constant;
  write_multiplier_ = write_multiplier;
  write_constant_ = write_constant;
  return true;
}

unsigned SerialCom::ByteWait() const {
  // Multiplier plus constant, capped by the read limit: 100 + 100 with a limit of 50 waits at most
  // 50 ms per byte.
  const unsigned w = read_multiplier_ + read_constant_;
  return w < read_limit_ms_ ? w : read_limit_ms_;
}

bool SerialCom::ReadByte(uint8_t* b) {
  if (fd_ < 0 || broken_) return false;
  const auto start = Clock::now();
  for (;;) {
    // The byte wait is one deadline for the whole call, so EINTR and EAGAIN retries do not extend
    // it.
    const long left = long(ByteWait()) - ElapsedMs(start);
    // Running out of time returns false without marking the line broken.
    if (left <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    const int r = ::poll(&p, 1, int(left));
    if (r < 0 && errno == EINTR) continue;
    if (r == 0) return false;
    // Hang-up or error with no data pending means the other end is gone; broken_ then fails every
    // read at once until the port is reopened.
    if (!(p.revents & POLLIN) && (p.revents & (POLLHUP | POLLERR))) {
      broken_ = true;
      return false;
    }
    const ssize_t n = ::read(fd_, b, 1);
    if (n == 1) {
      last_read_ = 1;
      return true;
    }
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    // End of file or a failed read (a hung-up pseudo-terminal gives EIO): the line is gone.
    broken_ = true;
    std::fputs("\nTimeout", stdout);
    return false;
  }
}

bool SerialCom::ReadBytes(uint8_t* buf, size_t n) {
  // Byte by byte in effect; what has already arrived is taken in one read.
  unsigned empty = 0;
  size_t got = 0;
  // empty counts every failed byte wait in the call, not consecutive ones. Five end it, so with a
  // 200 ms byte wait a silent line stalls about a second in total.
  while (got < n && fd_ >= 0 && !broken_) {
    const ssize_t r = ::read(fd_, buf + got, n - got);
    if (r > 0) {
      got += size_t(r);
      continue;
    }
    if (r < 0 && errno != EAGAIN && errno != EINTR) {
      broken_ = true;
      break;
    }
    if (ReadByte(buf + got)) {
      ++got;
      continue;
    }
    if (broken_ || ++empty >= 5) break;
  }
  // last_read_ holds the count even when the read falls short.
  last_read_ = got;
  return got == n;
}

bool SerialCom::WriteByte(uint8_t b) {
  // Up to 40 tries with a 10 ms poll between, about 400 ms, before the byte is given up; any error
  // other than EAGAIN or EINTR fails at once.
  for (int attempt = 0; attempt < 40 && fd_ >= 0; ++attempt) {
    if (::write(fd_, &b, 1) == 1) return true;
    if (errno != EAGAIN && errno != EINTR) return false;
    pollfd p{fd_, POLLOUT, 0};
    ::poll(&p, 1, 10);
  }
  return false;
}

bool SerialCom::WriteBytes(const uint8_t* buf, size_t n) {
  if (fd_ < 0) return false;
  // One write as far as the line takes it: a pseudo-terminal holds a few KiB, so the rest
  // goes as the other end reads, with no progress for the write time-out a failure.
  size_t done = 0;
  while (done < n) {
    const ssize_t w = ::write(fd_, buf + done, n - done);
    if (w > 0) {
      done += size_t(w);
      continue;
    }
    if (w < 0 && errno != EAGAIN && errno != EINTR) break;
    pollfd p{fd_, POLLOUT, 0};
    // Each wait for room is bounded by the write time-out. A poll that times out or reports error
    // or hang-up ends the write with what was sent.
    const int r = ::poll(&p, 1, int(write_multiplier_ + write_constant_));
    if (r == 0 || (r > 0 && (p.revents & (POLLERR | POLLHUP)))) break;
  }
  last_written_ = done;
  return done == n;
}

void SerialCom::Close() {
  // broken_ is left as it is; OpenPort and Adopt clear it.
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

namespace xmodem {
// CRC-16 with polynomial 0x1021 and initial value 0, most significant bit first; blocks carry it
// high byte first.
uint16_t Crc16(const uint8_t* data, size_t n) {
  uint16_t crc = 0;
  for (size_t i = 0; i < n; ++i) {
    crc ^= uint16_t(data[i] << 8);
    for (int k = 0; k < 8; ++k) crc = uint16_t(crc & 0x8000 ? (crc << 1) ^ 0x1021 : crc << 1);
  }
  return crc;
}
}  // namespace xmodem

using namespace xmodem;

void XModem::Flush() {
  uint8_t b;
  // Discards up to 6 pending bytes, each waited for up to one byte wait.
  for (int i = 0; i < 6 && port_.ReadByte(&b); ++i) {
  }
}

void XModem::Cancel() {
  for (int i = 0; i < 3; ++i) port_.WriteByte(CAN);
}

int64_t XModem::Receive(uint8_t* buf, size_t capacity) {
  uint8_t expected = 1;
  size_t stored = 0;
  // start is the byte sent before each read while no block has arrived. It begins as CRC, switches
  // to NAK after 16 fruitless tries, and is -1 once a block arrives, so nothing more is sent.
  int start = CRC;
  bool crc_mode = true, first = true;
  // A new block sets budget to 3 and the ACK path takes one, leaving 2. Two copies in a row of an
  // already stored block therefore end the transfer.
  int budget = 2;
  unsigned bad = 0;  // consecutive blocks refused
  constexpr unsigned kBadLimit = 10;
  uint8_t block[1024 + 4];
  for (;;) {
    size_t len = 0;
    for (int tries = 0; len == 0;) {
      if (start >= 0) port_.WriteByte(uint8_t(start));
      uint8_t c;
      const bool got = port_.ReadByte(&c);
      if (got && c == SOH) len = 128;
      else if (got && c == STX) len = 1024;
      else if (got && c == EOT) {
        port_.WriteByte(ACK);
        return int64_t(stored);
      } else if (got && c == CAN) {
        uint8_t c2;
        if (port_.ReadByte(&c2) && c2 == CAN) {
          Flush();
          port_.WriteByte(ACK);
          return kCancelled;
        }
      } else {
        std::printf("\n Receive:  Requesting new control code.  C = %d", got ? int(c) : -1);
      }
      if (len) break;
      if (port_.broken()) return kNoStart;
      // After 16 tries with CRC the receiver falls back to NAK, i.e. checksum mode, and after 16
      // more it cancels.
      if (++tries >= 16) {
        if (start == CRC) {
          start = NAK;
          tries = 0;
          continue;
        }
        Flush();
        Cancel();
        return kNoStart;
      }
    }
    if (first) {
      // The mode is fixed by whichever start byte drew the first block.
      crc_mode = start == CRC;
      first = false;
    }
    start = -1;
    // Block number, its complement, the data, then a 2-byte CRC or 1-byte sum: a CRC-mode SOH
    // block needs 2 + 128 + 2 = 132 more bytes.
    const size_t rest = 2 + len + (crc_mode ? 2 : 1);
    uint8_t* b = block;
    bool ok = port_.ReadBytes(b, rest) && uint8_t(b[0] ^ b[1]) == 0xFF;
    // Only the expected number or a repeat of the previous one is accepted; numbers wrap at 256
    // through uint8_t.
    const bool known = ok && (b[0] == expected || b[0] == uint8_t(expected - 1));
    if (ok && known) {
      if (crc_mode) ok = Crc16(b + 2, len) == uint16_t(b[2 + len] << 8 | b[3 + len]);
      else {
        uint8_t sum = 0;
        for (size_t i = 0; i < len; ++i) sum = uint8_t(sum + b[2 + i]);
        ok = sum == b[2 + len];
      }
    }
    // While nak is nonzero, a good block is refused anyway and nak counts down by one.
    if (ok && known && nak) {
      --nak;
      ok = false;
    }
    if (!ok || !known) {
      if (port_.broken()) return kNotAcknowledged;
      // A block that never fits (a number neither expected nor repeated, or a line that
      // keeps corrupting) ends the transfer rather than asking for it forever.
      if (++bad >= kBadLimit) {
        Flush();
        Cancel();
        return kTooManyRepeats;
      }
      Flush();
      port_.WriteByte(NAK);
      continue;
    }
    bad = 0;
    // A repeated block is acknowledged without being stored again.
    if (b[0] == expected) {
      // Data beyond capacity is dropped without error; the result counts only the bytes stored.
      const size_t n = stored < capacity ? std::min(len, capacity - stored) : 0;
      std::memcpy(buf + stored, b + 2, n);
      stored += n;
      ++expected;
      budget = 3;
    }
    if (--budget == 0) {
      Flush();
      Cancel();
      return kTooManyRepeats;
    }
    port_.WriteByte(ACK);
  }
}

int64_t XModem::Transmit(const uint8_t* data, size_t size) {
  bool crc_mode = false;
  int tries = 0;
  for (;; ++tries) {
    // Up to 16 reads wait for the receiver's start byte; NAK selects checksum mode and CRC selects
    // CRC mode.
    if (tries >= 16 || port_.broken()) {
      Cancel();
      Flush();
      return kNoStart;
    }
    uint8_t c;
    if (!port_.ReadByte(&c)) continue;
    if (c == NAK || c == CRC) {
      crc_mode = c == CRC;
      break;
    }
    if (c == CAN) {
      uint8_t c2;
      if (port_.ReadByte(&c2) && c2 == CAN) {
        port_.WriteByte(ACK);
        Flush();
        return kCancelled;
      }
    }
  }
  // Always 128-byte SOH blocks, one more than size / 128. 300 bytes give 3 blocks, the last with
  // 44 data bytes; 256 bytes also give 3, the last holding only SUB.
  const size_t blocks = size / 128 + 1;
  uint8_t pkt[133];
  int64_t sent_bytes = 0;
  for (size_t k = 0; k < blocks; ++k) {
    const size_t off = k * 128, n = off < size ? std::min<size_t>(128, size - off) : 0;
    pkt[0] = SOH;
    pkt[1] = uint8_t(k + 1);
    pkt[2] = uint8_t(~pkt[1]);
    std::memset(pkt + 3, 0, 128);
    if (n) std::memcpy(pkt + 3, data + off, n);
    // A short block marks the end of data with SUB and fills the rest with zeros.
    if (n < 128) pkt[3 + n] = SUB;
    size_t total = 131;
    if (crc_mode) {
      const uint16_t crc = Crc16(pkt + 3, 128);
      pkt[131] = uint8_t(crc >> 8);
      pkt[132] = uint8_t(crc);
      total = 133;
    } else {
      uint8_t sum = 0;
      for (int i = 0; i < 128; ++i) sum = uint8_t(sum + pkt[3 + i]);
      pkt[131] = sum;
      total = 132;
    }
    bool acked = false;
    // Each block goes out at most twice; no ACK after the second sending cancels the transfer.
    for (int send = 0; send < 2 && !acked; ++send) {
      uint8_t out[133];
      std::memcpy(out, pkt, total);
      // While bad_check is nonzero, the last check byte of a sending is altered and bad_check
      // counts down.
      if (bad_check) {
        --bad_check;
        out[total - 1] ^= 0x5A;
      }
      size_t len = total;
      // With cut_after at 0 or above, total bytes written never exceed it, and a sending cut short
      // returns kNotAcknowledged.
      if (cut_after >= 0 && sent_bytes + int64_t(len) > cut_after) len = size_t(std::max<int64_t>(0, cut_after - sent_bytes));
      if (!port_.WriteBytes(out, len) || len < total) return kNotAcknowledged;
      sent_bytes += int64_t(len);
      uint8_t c;
      if (!port_.ReadByte(&c)) continue;
      if (c == ACK) acked = true;
      else if (c == CAN) {
        uint8_t c2;
        if (port_.ReadByte(&c2) && c2 == CAN) {
          port_.WriteByte(ACK);
          Flush();
          return kCancelled;
        }
      }
    }
    if (!acked) {
      Cancel();
      Flush();
      return kNotAcknowledged;
    }
  }
  for (int i = 0; i < 10; ++i) {
    port_.WriteByte(EOT);
    uint8_t c;
    // The result is 128 × blocks, so the 300-byte example reports 384.
    if (port_.ReadByte(&c) && c == ACK) return int64_t(128 * blocks);
    if (port_.broken()) break;
  }
  return kNotAcknowledged;
}

int SerialTransport::Close(V100DeviceHandle*) {
  // Releases the port; the handle is not used.
  port_.reset();
  return 0;
}

bool SerialTransport::GetName(char*, uint32_t* length) {
  *length = 0;
  return false;
}

// TransportRS232

const char* TransportRS232::PortName(uint32_t com_port) {
  static const char* const names[16] = {"COM1", "COM2",  "COM3",  "COM4",  "COM5",  "COM6",  "COM7",  "COM8",
                                        "COM9", "COM10", "COM11", "COM12", "COM13", "COM14", "COM15", "COM16"};
  // Only ports 1 to 16 have names; others give nullptr.
  return com_port >= 1 && com_port <= 16 ? names[com_port - 1] : nullptr;
}

int TransportRS232::Open(V100DeviceHandle* h) {
  port_ = std::make_unique<SerialCom>();
  const char* name = TransportRS232::PortName(h->com_port);
  // A device path, when given, wins over the COM number.
  const std::string target = !h->device_path.empty() ? h->device_path : name ? name : "";
  // Returns 1 on any failure and 0 on success; 8 data bits, no parity, one stop bit.
  if (target.empty() || !port_->OpenPort(target) || !port_->ConfigureCOMPort(h->baud_rate, 8, false, 0, 1)) return 1;
  port_->SetReadLimit(timings_.byte_read_ms);
  return 0;
}

bool TransportRS232::WaitTwoNaks() {
  const auto start = Clock::now();
  int naks = 0;
  while (naks < 2) {
    // Bytes other than NAK are skipped. The deadline is checked only between reads, so it can be
    // overrun by up to one byte wait.
    if (ElapsedMs(start) >= long(timings_.nak_wait_ms) || port_->broken()) return false;
    uint8_t c;
    if (port_->ReadByte(&c) && c == xmodem::NAK) ++naks;
  }
  return true;
}

bool TransportRS232::Transact(V100DeviceHandle*, const uint8_t* request, uint32_t size, uint8_t* reply,
                              uint32_t* reply_size) {
  if (!port_ || !port_->is_open()) return false;
  // *reply_size carries the buffer capacity in and the reply length out, 0 on failure.
  const uint32_t capacity = *reply_size;
  *reply_size = 0;
  XModem x(*port_);
  // Two attempts; a retry first drains up to 6 stale bytes.
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (attempt) {
      uint8_t b;
      for (int i = 0; i < 6 && port_->ReadByte(&b); ++i) {
      }
    }
    if (port_->broken()) return false;
    // Two NAKs, the request as an XModem transfer, two NAKs awaited from the reader, then its
    // reply received by XModem.
    port_->WriteByte(xmodem::NAK);
    port_->WriteByte(xmodem::NAK);
    // A successful Transmit reports at least 128 bytes, so less counts as failure; the reply
    // likewise needs at least 128 stored bytes.
    if (x.Transmit(request, size) < 128) continue;
    if (!WaitTwoNaks()) continue;
    const int64_t got = x.Receive(reply, capacity);
    if (got > 127) {
      *reply_size = uint32_t(got);
      return true;
    }
  }
  return false;
}

// TransportRS232_NX

std::string TransportRS232_NX::PortName(uint32_t com_port) { return "COM" + std::to_string(com_port); }

int TransportRS232_NX::Open(V100DeviceHandle* h) {
  port_ = std::make_unique<SerialCom>();
  const std::string target = !h->device_path.empty() ? h->device_path : PortName(h->com_port);
  // Any COM number is accepted here. The top four bits of baud_rate are cleared before
  // configuring, and the write constant is set back to 100 ms.
  if (!port_->OpenPort(target) || !port_->ConfigureCOMPort(h->baud_rate & 0x0FFFFFFF, 8, false, 0, 1) ||
      !port_->SetTimeouts(100, 100, 100, 100, 100))
    return 1;
  port_->SetReadLimit(timings_.byte_read_ms);
  return 0;
}

bool TransportRS232_NX::Transact(V100DeviceHandle*, const uint8_t* request, uint32_t size, uint8_t* reply,
                                 uint32_t* reply_size) {
  if (!port_ || !port_->is_open()) return false;
  const uint32_t capacity = *reply_size;
  *reply_size = 0;
  // Two ACKs, a 4-byte little-endian length, then the request; the reply comes back in the same
  // length-prefixed form.
  port_->WriteByte(xmodem::ACK);
  port_->WriteByte(xmodem::ACK);
  // An out-of-range size is refused before its length goes out, so the reader is never
  // left waiting for a packet that does not follow.
  if (size < 1 || size > kNxMaxLength) return false;
  const uint8_t len[4] = {uint8_t(size), uint8_t(size >> 8), uint8_t(size >> 16), uint8_t(size >> 24)};
  if (!port_->WriteBytes(len, 4) || !port_->WriteBytes(request, size)) return false;
  uint8_t in[4];
  const auto start = Clock::now();
  // The length is read a byte at a time, and all 4 bytes must arrive within nx_length_ms.
  for (int i = 0; i < 4; ++i) {
    if (!port_->ReadBytes(in + i, 1) || ElapsedMs(start) > long(timings_.nx_length_ms)) return false;
  }
  const uint32_t n = in[0] | in[1] << 8 | in[2] << 16 | uint32_t(in[3]) << 24;
  // A reply length of 0, above kNxMaxLength or above the caller's capacity is refused before its
  // body is read.
  if (n < 1 || n > kNxMaxLength || n > capacity) return false;
  if (!port_->ReadBytes(reply, n)) return false;
  *reply_size = n;
  return true;
}

}  // namespace vl::v100

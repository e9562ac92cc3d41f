// Serial transports of V100 packets: a termios port, XMODEM, and the two framings.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace vl::v100 {

// Waits of the serial layer, in ms; tests shorten them.
struct SerialTimings {
  unsigned byte_read_ms = 200;  // the most one byte read waits (the port time-outs give 200)
  unsigned nak_wait_ms = 5000;  // the reader's two NAKs before its reply
  unsigned nx_length_ms = 5000; // the 4-byte reply length of the NX framing
};

// One serial port on termios.
class SerialCom {
 public:
  SerialCom() = default;
  ~SerialCom();
  SerialCom(const SerialCom&) = delete;
  SerialCom& operator=(const SerialCom&) = delete;

  // "COMn" is /dev/ttyS<n-1> (or /dev/ttyUSB<n-1> when that is missing); an absolute
  // path is opened as it stands.
  static std::string DevicePath(const std::string& name);
  bool OpenPort(const std::string& name);
  // Takes an open descriptor (one end of a pseudo-terminal) as the port.
  void Adopt(int fd);
  bool ConfigureCOMPort(uint32_t baud, int data_bits, bool parity_check, int parity, int stop_bits);
  bool SetTimeouts(unsigned read_interval, unsigned read_multiplier, unsigned read_constant,
                   unsigned write_multiplier, unsigned write_constant);
  void SetReadLimit(unsigned ms) { read_limit_ms_ = ms; }
  bool ReadByte(uint8_t* b);
  bool ReadBytes(uint8_t* buf, size_t n);
  bool WriteByte(uint8_t b);
  bool WriteBytes(const uint8_t* buf, size_t n);
  void Close();
  bool is_open() const { return fd_ >= 0; }
  // The last read failed in the system (the line is gone), not by time-out.
  bool broken() const { return broken_; }
  const std::string& last_error() const { return last_error_; }
  int fd() const { return fd_; }

 private:
  unsigned ByteWait() const;
  int fd_ = -1;
  unsigned read_multiplier_ = 100, read_constant_ = 100, write_multiplier_ = 100, write_constant_ = 130;
  unsigned read_limit_ms_ = 200;
  bool broken_ = false;
  size_t last_written_ = 0, last_read_ = 0;
  std::string last_error_;
};

namespace xmodem {
constexpr uint8_t SOH = 0x01, STX = 0x02, EOT = 0x04, ACK = 0x06, NAK = 0x15, CAN = 0x18, SUB = 0x1A, CRC = 'C';
constexpr int kCancelled = 3, kNotAcknowledged = 4, kNoStart = 5, kTooManyRepeats = 6;
uint16_t Crc16(const uint8_t* data, size_t n);
}  // namespace xmodem

class XModem {
 public:
  explicit XModem(SerialCom& port) : port_(port) {}
  // Bytes moved (128 per acknowledged block), or one of the xmodem results 3..6.
  int64_t Transmit(const uint8_t* data, size_t size);
  int64_t Receive(uint8_t* buf, size_t capacity);
  // Faults for the simulated reader: corrupt the check of the next `bad_check` blocks sent;
  // NAK the next `nak` good blocks received.
  unsigned bad_check = 0;
  unsigned nak = 0;
  // Stop sending after this many bytes of blocks (the line vanishes mid-transfer).
  int64_t cut_after = -1;

 private:
  void Flush();
  void Cancel();
  SerialCom& port_;
};

struct V100DeviceEntry;
class ITransport;

// The handle of one reader. Its reader slot holds the reader's entry while it is being
// opened and its transport once it is open; both are empty when it is closed.
struct V100DeviceHandle {
  uint32_t device_number = 0;
  uint64_t selector = 0;  // serial: 0 TransportRS232, 0x80000000 TransportRS232_NX; USB: read pipe
  uint64_t write_pipe = 0;  // USB: write pipe (nonzero while open)
  uint32_t com_port = 0;  // from 1
  uint32_t baud_rate = 0;
  V100DeviceEntry* entry = nullptr;
  ITransport* transport = nullptr;
  std::string device_path;  // from configuration: opened in place of the COM port's device
};

class ITransport {
 public:
  virtual ~ITransport() = default;
  virtual int Open(V100DeviceHandle* handle) = 0;
  virtual int Close(V100DeviceHandle* handle) = 0;
  // reply_size: in, the reply buffer's capacity; out, the bytes received.
  virtual bool Transact(V100DeviceHandle* handle, const uint8_t* request, uint32_t size, uint8_t* reply,
                        uint32_t* reply_size) = 0;
  virtual bool GetName(char* buffer, uint32_t* length) = 0;
};

constexpr uint32_t kNxMaxLength = 0x140000;

// What both serial transports share: the port, the waits, Close and GetName.
class SerialTransport : public ITransport {
 public:
  int Close(V100DeviceHandle* handle) override;
  bool GetName(char* buffer, uint32_t* length) override;  // no lock name: length 0, false
  SerialCom* port() { return port_.get(); }

 protected:
  explicit SerialTransport(SerialTimings t) : timings_(t) {}
  SerialTimings timings_;
  std::unique_ptr<SerialCom> port_;
};

class TransportRS232 : public SerialTransport {
 public:
  explicit TransportRS232(SerialTimings t = {}) : SerialTransport(t) {}
  static const char* PortName(uint32_t com_port);  // "COM1".."COM16", nothing outside
  int Open(V100DeviceHandle* handle) override;
  bool Transact(V100DeviceHandle* handle, const uint8_t* request, uint32_t size, uint8_t* reply,
                uint32_t* reply_size) override;

 private:
  bool WaitTwoNaks();
};

class TransportRS232_NX : public SerialTransport {
 public:
  explicit TransportRS232_NX(SerialTimings t = {}) : SerialTransport(t) {}
  static std::string PortName(uint32_t com_port);
  int Open(V100DeviceHandle* handle) override;
  bool Transact(V100DeviceHandle* handle, const uint8_t* request, uint32_t size, uint8_t* reply,
                uint32_t* reply_size) override;
};

}  // namespace vl::v100

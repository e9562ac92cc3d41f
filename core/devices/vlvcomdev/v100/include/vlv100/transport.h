// The pipe and USB transports of V100 packets: each packet and each reply behind a 12-byte
// prefix {8 zero bytes, u32 length}.
//
// Linux forms:
//   TransportSE   the reader's socket of the device service (vlv100/service.h).
//   TransportUSB  the reader's two bulk pipes behind IUsbPipe: libusb-1.0 on a real
//                 reader (the backend of UsbBackend()), one SOCK_SEQPACKET message per
//                 bulk transfer in tests. The lock "LUMI" + device path is an flock on
//                 <run>/lumidigm/locks/<hash of the name> (folder of the system account,
//                 0755; lock files 0600), taken with a timed retry.
// The libusb backend is built but not driven by the tests: a umockdev test bed gives udev
// nodes, but libusb's URB path would need an ioctl handler in the bed. Tests reach the
// transport at the IUsbPipe seam (SeqPacketUsbPipe against a simulated reader).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "vlv100/serial.h"
#include "vlv100/service.h"

namespace vl::v100 {

constexpr uint32_t kPrefixSize = 12;
constexpr uint32_t kMaxReply = 0x100000;  // the call layer's reply buffer

// Open results of the pipe and USB transports.
constexpr int kOpenNoReader = 1, kOpenNoSlot = 2, kOpenReadPipe = 5, kOpenWritePipe = 6, kOpenServicePipe = 7;

void PutPrefix(uint8_t prefix[kPrefixSize], uint32_t length);
uint32_t PrefixLength(const uint8_t prefix[kPrefixSize]);

// One bulk pipe of a reader.
class IUsbPipe {
 public:
  enum class Status { Ok, Timeout, Error };
  virtual ~IUsbPipe() = default;
  // One transfer of at most n bytes within timeout_ms; *done is what moved.
  virtual Status Write(const uint8_t* data, size_t n, unsigned timeout_ms, size_t* done) = 0;
  virtual Status Read(uint8_t* data, size_t n, unsigned timeout_ms, size_t* done) = 0;
  // Ends a pending transfer (after an error).
  virtual void Cancel() {}
};

// The user-space stand-in of a bulk pipe: one end of a SOCK_SEQPACKET pair, one message
// per transfer (a message longer than asked for is an overflow error).
class SeqPacketUsbPipe : public IUsbPipe {
 public:
  explicit SeqPacketUsbPipe(int fd) : fd_(fd) {}  // takes the descriptor
  ~SeqPacketUsbPipe() override;
  Status Write(const uint8_t* data, size_t n, unsigned timeout_ms, size_t* done) override;
  Status Read(uint8_t* data, size_t n, unsigned timeout_ms, size_t* done) override;

 private:
  int fd_;
};

// Where the USB transport finds readers and opens their pipes.
class IUsbBackend {
 public:
  virtual ~IUsbBackend() = default;
  virtual std::vector<std::string> DevicePaths(bool* ok) = 0;
  // pipe: "PIPE_0x01" (write) or "PIPE_0x00" (read); nothing when it cannot be opened.
  virtual std::unique_ptr<IUsbPipe> OpenPipe(const std::string& device_path, const std::string& pipe) = 0;
};

// The process's backend: libusb unless one was set (tests set theirs; nullptr: back to it).
IUsbBackend& UsbBackend();
void SetUsbBackend(std::shared_ptr<IUsbBackend> backend);
std::unique_ptr<IUsbBackend> MakeLibusbBackend();

// Waits of the USB pipe I/O, in ms; tests shorten them.
struct UsbTimings {
  unsigned piece_wait_ms = 6000;   // one transfer
  unsigned read_limit_ms = 15000;  // an incomplete read is started again until then
  unsigned pause_ms = 10;          // after each full written piece but the last
  unsigned lock_ms = 10000;        // the reader's lock
};

// Moves data in pieces of 65,536 bytes; a piece succeeds only when all of it moved.
class UsbPipeIo {
 public:
  static constexpr size_t kPiece = 65536;
  explicit UsbPipeIo(UsbTimings t = {}) : timings_(t) {}
  bool Write(IUsbPipe& pipe, const uint8_t* data, size_t n);
  bool Read(IUsbPipe& pipe, uint8_t* data, size_t n);
  // The pause between written pieces (tests watch it).
  std::function<void(unsigned ms)> pause;

 private:
  UsbTimings timings_;
};

// The lock of one reader: an flock on a file of the system account's lock folder.
class UsbLock {
 public:
  explicit UsbLock(std::string name) : name_(std::move(name)) {}
  ~UsbLock();
  UsbLock(const UsbLock&) = delete;
  UsbLock& operator=(const UsbLock&) = delete;
  static std::string LockDir();
  static std::string FileFor(const std::string& name);
  // Opens (creating it when this is the system account) and takes the lock within ms.
  bool Acquire(unsigned ms);
  void Release();
  const std::string& name() const { return name_; }

 private:
  bool OpenFile();
  std::string name_;
  int fd_ = -1;
  bool held_ = false;
};

class TransportSE : public ITransport {
 public:
  explicit TransportSE(unsigned read_limit_ms = 5000) : read_limit_ms_(read_limit_ms) {}
  int Open(V100DeviceHandle* handle) override;
  int Close(V100DeviceHandle* handle) override;
  bool Transact(V100DeviceHandle* handle, const uint8_t* request, uint32_t size, uint8_t* reply,
                uint32_t* reply_size) override;
  bool GetName(char* buffer, uint32_t* length) override;  // the empty name

 private:
  NamedPipe pipe_{NamedPipe::Kind::Stream};
  unsigned read_limit_ms_;
};

class TransportUSB : public ITransport {
 public:
  explicit TransportUSB(UsbTimings t = {}) : timings_(t), io_(t) {}
  ~TransportUSB() override;
  // "LUMI" in place of the first four characters of the device path.
  static std::string LockName(const std::string& device_path);
  int Open(V100DeviceHandle* handle) override;
  int Close(V100DeviceHandle* handle) override;
  bool Transact(V100DeviceHandle* handle, const uint8_t* request, uint32_t size, uint8_t* reply,
                uint32_t* reply_size) override;
  bool GetName(char* buffer, uint32_t* length) override;
  UsbPipeIo& io() { return io_; }
  const std::string& device_path() const { return device_path_; }

 private:
  bool Exchange(const uint8_t* request, uint32_t size, uint8_t* reply, uint32_t* reply_size);
  UsbTimings timings_;
  UsbPipeIo io_;
  std::string device_path_;
  std::string lock_name_;
  std::unique_ptr<UsbLock> lock_;
  std::timed_mutex threads_;  // threads of this process that share the transport
  std::unique_ptr<IUsbPipe> write_pipe_, read_pipe_;
};

}  // namespace vl::v100

// The client of the reader maker's device service, and the named pipes it speaks over.
//
// Linux forms:
//   pipes     Unix sockets in the service folder <run>/lumidigm: the main pipe is
//             service.sock (SOCK_SEQPACKET, one message per request and per reply, as the
//             pipe's message mode); each reader's pipe is a SOCK_STREAM socket of the
//             same folder named by the service's reply.
//   trust     a pipe is used only when the folder is a real folder of the service account
//             (root, or the owner of a private root) that no one else may write, the
//             socket file is that account's, and the connected peer's SO_PEERCRED uid is
//             that account. A reply's pipe name must be one path component of
//             [A-Za-z0-9_.-], not "." or "..", at most 64 characters.
//   server    XDClientName (HKLM ...\Session Manager\Environment, then HKCU Environment,
//             which the system account does not read) may only name this machine: "",
//             "." or the host name; another machine is refused (traced) and the local
//             service is used.
//   USB       the reader's device interfaces are libudev "usb_device" nodes of vendor
//             0525 or 1FAE, in sysfs path order; a node's device path is its device node
//             (/dev/bus/usb/BBB/DDD), else its sysfs path.
//   mutexes   LumiDeviceHdlMutex guards only this process's handler: a process-local lock.
//             Gets and releases of the handler are counted, and the last release destroys it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace vl::v100 {

// Results of the device handler.
constexpr int kNoSuchReader = 162;   // 0xA2
constexpr int kServiceBusy = 163;    // 0xA3: service status 2 or 3
constexpr int kReplyNotRead = 164;   // 0xA4: or service status 6
constexpr int kRequestNotSent = 165; // 0xA5: or service status 7, or an untrusted pipe

// Main-pipe wire layouts.
constexpr uint32_t kRequestCount = 0, kRequestDetails = 1, kRequestReader = 2;
constexpr size_t kMainRequestSize = 264;
constexpr size_t kCountReplySize = 264;
constexpr size_t kReaderReplySize = 2356;
constexpr size_t kDetailsReplySize = 520;
constexpr size_t kReaderReplyPath = 32, kReaderReplyStatus = 2352;
constexpr size_t kTextField = 260;
constexpr size_t kMaxPipeName = 64;
constexpr const char* kMainPipeName = "LumiDeviceServiceMainPipe";

// The service folder and its main socket.
std::string ServiceDir();
std::string MainSocketPath();
// uid of the account the device service runs as (the system account).
unsigned ServiceUid();
// The name a reply may give a reader's pipe (see the header comment).
bool ValidPipeName(const std::string& name);
// The socket of a reader's pipe in the service folder.
std::string ReaderSocketPath(const std::string& pipe_name);
// The folder exists as a real folder of the service account that only it may write.
bool TrustedServiceDir(const std::string& dir);
// The path is a socket file of the service account in a trusted service folder.
bool TrustedSocketFile(const std::string& path);

// The machine of the device service: "." (this machine) unless XDClientName names this
// machine by its host name.
std::string ServerName();

// A pipe of the device service: one connected Unix socket.
class NamedPipe {
 public:
  enum class Kind { Message, Stream };
  explicit NamedPipe(Kind kind = Kind::Stream) : kind_(kind) {}
  ~NamedPipe() { Close(); }
  NamedPipe(const NamedPipe&) = delete;
  NamedPipe& operator=(const NamedPipe&) = delete;

  // One attempt; a busy pipe is waited for up to 200 ms and still reported as failure.
  bool OpenOnce(const std::string& path);
  // Up to `attempts` attempts (50); a busy pipe is waited for up to 1,000 ms between them.
  bool Connect(const std::string& path, int attempts = 50);
  // One system call each; true when it succeeded.
  bool Read(void* buffer, size_t n, size_t* got);
  bool Write(const void* buffer, size_t n);
  // Exactly n bytes (Stream) or one message of exactly n bytes (Message) within
  // timeout_ms; on failure the error is printed and false returned.
  bool ReadPipe(void* buffer, size_t n, unsigned timeout_ms);
  bool WritePipe(const void* buffer, size_t n);
  void Close();
  bool is_open() const { return fd_ >= 0; }
  int fd() const { return fd_; }

 private:
  bool TryOpen(const std::string& path, int* err);
  Kind kind_;
  int fd_ = -1;
};

// A reader as the device handler describes it.
struct V100DeviceEntry {
  uint32_t device_index = 0;
  uint32_t access_kind = 0;  // 0 direct USB, 1 the service's pipe for this reader
  std::string pipe_name;
  std::string server_name;
  std::string description;
  uint32_t service_id = 0;
  uint32_t service_kind = 0;
  // A new entry: all zero but the server name, which is looked up.
  static V100DeviceEntry Make();
};

// The main pipe's replies, each a whole message of its stated size (else 164). A reader
// reply gives 0 (the entry's numbers filled, direct access for a kind below 3) or the
// result its status maps to; a details reply gives 0 (access through the pipe it names)
// or 165 when the pipe name is not one the client may use.
int DecodeReaderReply(const uint8_t* reply, size_t size, V100DeviceEntry* out);
int DecodeDetailsReply(const uint8_t* reply, size_t size, V100DeviceEntry* out);

class V100DeviceHandler {
 public:
  static V100DeviceHandler* GetInstance();
  static void ReleaseInstance();

  int GetNumDevices(uint32_t* count);
  int GetDevice(uint32_t index, V100DeviceEntry* entry);
  std::string server_name() const;

 private:
  V100DeviceHandler() = default;
  mutable std::mutex name_lock_;
  std::string server_name_;
};

// Device paths of the present reader interfaces, in enumeration order.
std::vector<std::string> UsbReaderPaths(bool* ok = nullptr);
// Their number, or all bits set when the enumeration failed.
uint32_t CountUsbDevices();

}  // namespace vl::v100

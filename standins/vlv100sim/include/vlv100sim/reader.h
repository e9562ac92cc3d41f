// A simulated V100 reader: answers every opcode of the command table with a well-formed
// reply of its class, and the controller's commands with the reader's own state.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "vlv100/command.h"
#include "vlv100/serial.h"

namespace vl::v100sim {

using vl::v100::Bytes;

struct Faults {
  std::map<uint32_t, uint16_t> fail;  // opcode -> error code of an Atomic_Error reply
  unsigned delay_ms = 0;
  unsigned drop = 0;         // the next this many replies are not sent
  int short_len = -1;        // next reply cut to this many bytes
  bool wrong_class = false;  // next reply carries another opcode
  bool bad_crc = false;      // corrupt the next XMODEM block's CRC or checksum
  bool bad_crc_always = false;
  unsigned nak = 0;          // NAK this many blocks before accepting
  bool vanish = false;       // close the face mid-reply
  int64_t announce = -1;     // next reply's prefix (USB pipe face) announces this length
};

class Reader {
 public:
  Reader();
  // The reply to one request packet; nothing when the request does not parse or the reply
  // is dropped. Applies and clears the one-shot faults that act on the reply bytes.
  std::optional<Bytes> Answer(const uint8_t* request, size_t size);

  // The state the control commands change.
  void Touch(Bytes image);
  void Lift();
  void SetSensor(uint16_t type, uint16_t rev);
  void SetSerial(uint16_t serial);
  // Faults are changed and read under the reader's lock (the control socket and the faces
  // run on threads of their own).
  template <class F>
  void EditFaults(F f) {
    std::lock_guard<std::mutex> l(mu_);
    f(faults_);
  }
  // The faults that act on the framing of the next reply, cleared as they are taken.
  Faults TakeLineFaults();
  std::vector<std::string> History() const;
  // One line of the control language (src/control.cpp); the reply line without newline.
  std::string Execute(const std::string& line);

  static constexpr uint16_t kWidth = 400, kHeight = 500;

 private:
  bool FillReply(vl::v100::ICmd& cmd);
  Bytes config_;
  Bytes settings_;
  Bytes image_;
  bool touched_ = false;
  bool armed_ = false;
  mutable std::mutex mu_;
  Faults faults_;
  std::vector<std::string> history_;
};

enum class Framing { RS232, NX };

// Serves the reader on one end of a serial line (RS232: XMODEM both ways, NX: a length and
// the packet) until `stop` is set or the line goes. Returns false when the face vanished.
bool ServeSerial(Reader& reader, vl::v100::SerialCom& port, Framing framing, const std::atomic<bool>& stop);

// The reader's two USB bulk pipes, on one end of a SOCK_SEQPACKET pair: each message is
// one bulk transfer. A request comes as its 12-byte prefix and the packet in pieces of at
// most 64 KiB; the reply goes back the same way. Serves on a thread of its own.
class UsbPipeFace {
 public:
  explicit UsbPipeFace(Reader& reader) : reader_(reader) {}
  ~UsbPipeFace() { Stop(); }
  UsbPipeFace(const UsbPipeFace&) = delete;
  UsbPipeFace& operator=(const UsbPipeFace&) = delete;
  // Takes the descriptor (closed when the face stops or vanishes).
  void Start(int fd);
  void Stop();
  // The sizes of the transfers received so far.
  std::vector<size_t> Received() const;

 private:
  void Run();
  Reader& reader_;
  int fd_ = -1;
  int wake_[2] = {-1, -1};
  std::thread thread_;
  mutable std::mutex mu_;
  std::vector<size_t> received_;
};

// Well-formed reply pieces for a command of any class (tests and the reader use it).
void FillDefaultReply(vl::v100::ICmd& cmd);

}  // namespace vl::v100sim

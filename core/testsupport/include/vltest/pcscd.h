// A private pcscd with vpcd readers, and our own virtual card for them.
//
//   vltest::Pcscd pcscd(root.Sub("pcscd"));   // folder made when missing
//   ASSERT_TRUE(pcscd.Start());                  // readers "Virtual PCD 00 00" and "... 00 01"
//   vltest::VirtualCard card({0x3B, 0x80, 0x80, 0x01, 0x01});
//   card.SetResponse({0xFF, 0xCA, 0x00, 0x00, 0x00}, {0x01, 0x02, 0x90, 0x00});
//   ASSERT_TRUE(card.Insert(pcscd.Port(0)));
//   ASSERT_TRUE(pcscd.WaitCard(pcscd.Reader(0), true));
//
// The daemon runs as `systemd-socket-activate -l <dir>/pcscd.comm pcscd -f -c <dir>/conf`
// (its socket is the folder's, so it never meets the machine's), and clients find it by
// PCSCLITE_CSOCK_NAME, which Start sets for this process (and the destructor restores).
// Its reader configuration names a free vpcd port pair; pcsc-lite reads it only at start,
// so Restart with another friendly name gives other readers. Stopped by its pid, and
// killed by the kernel when the thread that started it ends (so start it from the
// test's own thread).
//
// VirtualCard speaks vpcd's protocol: 2-byte big-endian length and payload; 0x00 power
// off, 0x01 power on, 0x02 reset (no answer), 0x04 the ATR, anything else an APDU. A
// connection is an inserted card, closing it removes the card.
#pragma once
#include <sys/types.h>

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace vltest {

using Bytes = std::vector<uint8_t>;

class Pcscd {
 public:
  explicit Pcscd(std::string dir);
  ~Pcscd();
  Pcscd(const Pcscd&) = delete;
  Pcscd& operator=(const Pcscd&) = delete;

  // Starts the daemon with one vpcd configuration (two readers) and waits until a client
  // lists both. False (with the reason on stderr) when it does not come up.
  bool Start(const std::string& friendlyName = "Virtual PCD");
  // SIGKILL and reaped: the socket file stays behind.
  void Kill();
  // SIGTERM and reaped.
  void Stop();
  bool Restart(const std::string& friendlyName);
  bool Running() const { return pid_ > 0; }
  pid_t Pid() const { return pid_; }

  const std::string& Socket() const { return socket_; }
  // The vpcd port of slot 0 or 1 and its reader name ("<friendly name> 00 0<slot>").
  int Port(int slot) const { return port_ + slot; }
  std::string Reader(int slot) const;

  // Waits (bounded) until the reader shows a card (present) or none.
  bool WaitCard(const std::string& reader, bool present);
  // The reader names a client lists now (empty on failure).
  std::vector<std::string> ListReaders();

 private:
  bool StartOnce(const std::string& friendlyName);
  bool WaitReady();
  std::string dir_, socket_, name_;
  int port_ = 0;
  pid_t pid_ = -1;
  std::optional<std::string> savedSocketVar_;
  bool varSet_ = false;
};

class VirtualCard {
 public:
  using Handler = std::function<Bytes(const Bytes& apdu)>;

  explicit VirtualCard(Bytes atr);
  ~VirtualCard();
  VirtualCard(const VirtualCard&) = delete;
  VirtualCard& operator=(const VirtualCard&) = delete;

  // Answers for exact APDUs; an APDU in no table and with no handler gets 6D 00.
  void SetResponse(const Bytes& apdu, const Bytes& response);
  void SetHandler(Handler handler);
  void SetAtr(Bytes atr);

  // Connects to vpcd's port (retrying while the daemon brings the reader up, bounded).
  bool Insert(int port);
  // Closes the connection: the card is gone.
  void Remove();
  bool Inserted() const;

  // APDUs received since construction, in order.
  std::vector<Bytes> History() const;
  void ClearHistory();
  // The n-th APDU from now (1-based) closes the connection instead of being answered.
  void DropAtApdu(int n);
  // The n-th APDU from now waits for ReleaseHeld before it is answered (Remove while it
  // waits removes the card without an answer).
  void HoldAtApdu(int n);
  bool WaitHeld();
  void ReleaseHeld();

 private:
  void Serve(int fd);
  Bytes Answer(const Bytes& apdu);

  mutable std::mutex lock_;
  std::condition_variable changed_;
  Bytes atr_;
  std::map<Bytes, Bytes> table_;
  Handler handler_;
  std::vector<Bytes> history_;
  int dropAt_ = 0, holdAt_ = 0, seen_ = 0;
  bool held_ = false, release_ = false, removing_ = false;
  int fd_ = -1;
  int wake_[2] = {-1, -1};
  std::thread thread_;
};

}  // namespace vltest

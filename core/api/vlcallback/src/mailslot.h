// The mailslot channel of the callback transport: one datagram socket per client process
// that receives events, and the writers that service processes use to reach it.
//
// A mailslot is a Unix datagram socket at <run>/mailslot/<name>, where name is a braced
// upper-case GUID ("{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}"); no other name is opened or
// created, so no path can be steered by a peer. The folder is sticky and writable by
// all (any user's client owns one mailslot there); each socket file is 0600, owned by its
// process. The receiver asks the kernel for each datagram's sender credentials
// (SCM_CREDENTIALS) and takes datagrams only from its own user and the system account
// (the system account only, for access kind 3); others are dropped unread by the handler.
//
// The datagram (all integers little-endian):
//   offset 0  4 bytes  message number, random per datagram
//   offset 4  4 bytes  code: 0 delivers on the reader thread, anything else on the pool
//   offset 8  n bytes  payload
// The reader drops a datagram whose number equals the previous one taken (the first
// previous number is 0xFFFFFFFF) and ignores datagrams shorter than 8 bytes.
//
// The reader reads each datagram with one call into a buffer of kMailslotMaxDatagram
// bytes (its pages are used as far as datagrams reach).
// Random numbers (message numbers, callback numbers) come from getrandom, not from an
// OpenSSL context per writer.
// Writers keep one connected socket per client object; a send waits at most
// VLMailslotLimits::sendTimeoutMs for room in the receiver's queue. A process that has
// gone leaves no listener: opening then gives HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND).
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "vlcommon/cipher.h"
#include "vlcommon/cryptblob.h"
#include "vlcommon/ivlevent.h"
#include "vlcommon/threads.h"
#include "transportpool.h"
#include "vlplatform/comobj.h"
#include "vlplatform/types.h"

// The fixed part of a datagram.
struct VL_MAILSLOT_DATAGRAM_HEADER {
  uint32_t messageNumber;
  uint32_t code;
};
static_assert(sizeof(VL_MAILSLOT_DATAGRAM_HEADER) == 8);
static_assert(offsetof(VL_MAILSLOT_DATAGRAM_HEADER, messageNumber) == 0);
static_assert(offsetof(VL_MAILSLOT_DATAGRAM_HEADER, code) == 4);

constexpr ULONG kMailslotCodeReader = 0;       // delivered on the reader thread
constexpr ULONG kMailslotCodePool = 0x87FF;    // what the callback proxy writes for the pool
constexpr uint32_t kMailslotNoMessage = 0xFFFFFFFFu;
// The largest datagram the reader takes; a sender's socket buffer (at most twice the
// system's wmem_max) keeps ours far below it. A larger one is dropped.
constexpr size_t kMailslotMaxDatagram = 32u << 20;

// Access kinds of a mailslot server.
constexpr DWORD kMailslotAccessOpen = 1;    // own user and the system account
constexpr DWORD kMailslotAccessSystem = 3;  // the system account only

struct VLMailslotLimits {
  static inline std::atomic<DWORD> startTimeoutMs{2000};  // reader thread start
  static inline std::atomic<DWORD> sendTimeoutMs{5000};   // room in the receiver's queue
  static inline std::atomic<int> socketBufferBytes{4 << 20};  // asked for both ends
};

namespace vlmailslot {
// True for the form the transport creates: a braced upper-case GUID.
bool IsValidName(std::u16string_view name);
// <run>/mailslot
std::string Folder();
// <run>/mailslot/<name>; empty for a name that is not valid.
std::string PathOf(std::u16string_view name);
// True while the calling thread runs a handler of a mailslot server or an item of the
// in-process handler (such a thread must not destroy the object that runs it).
bool OnTransportThread();
void SetOnTransportThread(bool on);
}  // namespace vlmailslot

class CVLMailslotClient {
 public:
  // Opens the mailslot of name on computer ("" or "." only: the local machine). A failed
  // open is kept as OpenError(); a name that is not a braced GUID gives
  // HRESULT_FROM_WIN32(ERROR_INVALID_NAME), another computer ERROR_BAD_NETPATH.
  CVLMailslotClient(std::u16string_view name, std::u16string_view computer);
  virtual ~CVLMailslotClient();
  CVLMailslotClient(const CVLMailslotClient&) = delete;
  CVLMailslotClient& operator=(const CVLMailslotClient&) = delete;

  bool IsOpen() const { return m_fd >= 0; }
  HRESULT OpenError() const { return m_openError; }
  // One datagram {random number, code, payload}. The open error when not open; otherwise
  // S_OK, E_OUTOFMEMORY or the send error (HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND) when
  // the receiver has gone, ERROR_TIMEOUT when its queue stays full).
  HRESULT SendMessage(ULONG code, const BYTE* payload, ULONG length);
  // Sends a datagram with a chosen number (tests of the receiver's rules).
  HRESULT SendRaw(uint32_t number, ULONG code, const BYTE* payload, ULONG length);

 private:
  int m_fd = -1;
  std::u16string m_computer;
  HRESULT m_openError = S_OK;
  // Message numbers come from the system's random source (getrandom), a batch at a time.
  static constexpr size_t kRandomBatch = 64;
  std::mutex m_randomLock;
  uint32_t m_numbers[kRandomBatch] = {};
  size_t m_randomUsed = kRandomBatch;
};

// Handler of received datagrams: (context, code, payload or null when empty, length).
using PFN_MAILSLOT_HANDLER = void (*)(void* context, ULONG code, const BYTE* payload, ULONG length);

// One datagram on its way to the pool thread.
class CVLMailslotEvent : public vl::ComClass<CVLMailslotEvent, IVLEvent> {
 public:
  // Copies the payload. E_OUTOFMEMORY.
  HRESULT Init(PFN_MAILSLOT_HANDLER handler, void* context, ULONG code, const BYTE* payload, ULONG length);
  // Calls the handler; S_OK, or the HRESULT of an exception.
  HRESULT OnEvent() override;

 private:
  PFN_MAILSLOT_HANDLER m_handler = nullptr;
  void* m_context = nullptr;
  ULONG m_code = 0;
  CHeapBlob m_payload;
};

class CVLMailslotServer {
 public:
  // Creates the pool and the mailslot (see the file comment). A failed creation leaves
  // no socket; StartMessageHandling reports it (CreateError() tells why).
  CVLMailslotServer(std::u16string_view name, ULONG poolThreads, DWORD accessKind);
  virtual ~CVLMailslotServer();
  CVLMailslotServer(const CVLMailslotServer&) = delete;
  CVLMailslotServer& operator=(const CVLMailslotServer&) = delete;

  // S_FALSE when running; E_INVALIDARG for a null handler; E_HANDLE without a socket;
  // HRESULT_FROM_WIN32(ERROR_TOO_MANY_THREADS) when the reader does not start in time.
  HRESULT StartMessageHandling(PFN_MAILSLOT_HANDLER handler, void* context);
  // Stops the reader and drops what waits for the pool.
  void StopMessageHandling();

  bool IsCreated() const { return m_fd >= 0; }
  HRESULT CreateError() const { return m_createError; }
  const std::string& Path() const { return m_path; }
  // Datagrams dropped because of their sender.
  uint64_t RejectedCount() const { return m_rejected.load(); }

 private:
  void MessageHandling();
  // Reads every waiting datagram; false when the socket failed.
  bool ReadMailslot();
  bool SenderAccepted(uid_t uid) const;

  int m_fd = -1;
  int m_stopFd = -1;
  std::string m_path;
  DWORD m_accessKind;
  uid_t m_ownUid;
  uid_t m_systemUid;  // both fixed at creation
  std::unique_ptr<BYTE[]> m_buffer;  // kMailslotMaxDatagram bytes, reader thread only
  HRESULT m_createError = S_OK;
  PFN_MAILSLOT_HANDLER m_handler = nullptr;
  void* m_context = nullptr;
  std::thread m_reader;
  std::atomic<bool> m_running{false};
  uint32_t m_lastNumber = kMailslotNoMessage;  // reader thread only
  std::atomic<uint64_t> m_rejected{0};
  std::unique_ptr<CVLDiscardingPool> m_pool;
};

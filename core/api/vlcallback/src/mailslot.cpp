/*
 * Implements the mailslot transport over Unix datagram sockets, checking each name as a braced
 * upper-case GUID before any path is formed. A client connects once and sends each message as one
 * datagram carrying a random number and a code. A server binds the socket, and its reader thread
 * loops: it drains every waiting datagram without blocking, then polls the socket together with an
 * eventfd that StopMessageHandling writes to end the loop. Each datagram from an accepted sender
 * goes either straight to the handler on the reader thread (code 0) or, copied into a
 * CVLMailslotEvent, to the pool. A per-thread flag marks threads that run handlers.
 */
#include "mailslot.h"

#include <errno.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include "vlcommon/trace.h"
#include "vlplatform/datagram.h"
#include "vlplatform/error.h"
#include "vlplatform/fileio.h"
#include "vlplatform/guid.h"
#include "vlplatform/paths.h"
#include "vlplatform/sync.h"
#include "vlplatform/text.h"
#include "vlplatform/threadslot.h"
#include "vlplatform/token.h"

namespace {

// Given for any computer other than the local one, which this transport does not reach.
constexpr DWORD ERROR_BAD_NETPATH = 53;

// Only this byte's address matters: it is the key of the per-thread slot.
const char kOnTransportThreadKey = 0;  // this thread runs the transport

// Lower-case hex digits fail, so a name that differs only in case is refused.
bool IsUpperHex(char16_t c) { return (c >= u'0' && c <= u'9') || (c >= u'A' && c <= u'F'); }

// Example: bytes 01 02 00 00 read as 0x00000201, that is 513.
uint32_t ReadLe32(const BYTE* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}
void WriteLe32(BYTE* p, uint32_t v) {
  p[0] = static_cast<BYTE>(v);
  p[1] = static_cast<BYTE>(v >> 8);
  p[2] = static_cast<BYTE>(v >> 16);
  p[3] = static_cast<BYTE>(v >> 24);
}

// An empty path (from an invalid name), or one longer than a socket address can hold, is refused
// before any socket call.
bool FitsAddress(const std::string& path) { return !path.empty() && path.size() <= vl::kMaxSocketPath; }

// A receiver that has gone (no file, or a file nobody listens on) reads as "not found".
HRESULT SendError(int err) {
  if (err == ENOENT || err == ECONNREFUSED || err == ENOTCONN) return HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
  // A send that waited out the socket's send timeout on a full receiver queue.
  if (err == EAGAIN || err == EWOULDBLOCK) return HRESULT_FROM_WIN32(ERROR_TIMEOUT);
  return vl::HResultFromErrno(err);
}

// The mailslot folder: sticky and writable by all, like a temporary folder; one that
// another user made is refused.
HRESULT EnsureFolder() {
  if (!vl::paths::MakeDirs(vl::paths::RunDir(), 0755)) return vl::HResultFromErrno(errno);
  if (!vl::paths::MakeSharedDir(vlmailslot::Folder())) return HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED);
  return S_OK;
}

}  // namespace

namespace vlmailslot {

bool IsValidName(std::u16string_view n) {
  // 38 is the 36 GUID characters plus the two braces; dashes sit at 9, 14, 19 and 24, giving
  // groups of 8, 4, 4, 4 and 12 hex digits.
  if (n.size() != 38 || n.front() != u'{' || n.back() != u'}') return false;
  for (size_t i = 1; i < 37; ++i) {
    if (i == 9 || i == 14 || i == 19 || i == 24) {
      if (n[i] != u'-') return false;
    } else if (!IsUpperHex(n[i])) {
      return false;
    }
  }
  return true;
}

std::string Folder() { return vl::paths::MailslotDir(); }

std::string PathOf(std::u16string_view name) {
  // An empty result is what FitsAddress refuses, so callers need no separate check.
  if (!IsValidName(name)) return {};
  return Folder() + "/" + vl::U8(name);
}

bool OnTransportThread() { return vl::ThreadSlot(&kOnTransportThreadKey) != nullptr; }
void SetOnTransportThread(bool on) {
  // The address of this static is the non-null marker; its value is never read.
  static char on_;
  vl::ThreadSlot(&kOnTransportThreadKey) = on ? &on_ : nullptr;
}

}  // namespace vlmailslot

// ---- CVLMailslotClient ----

CVLMailslotClient::CVLMailslotClient(std::u16string_view name, std::u16string_view computer)
    : m_computer(computer.empty() ? u"." : std::u16string(computer)) {
  VL_TRACE_SCOPE("CVLMailslotClient::CVLMailslotClient");
  std::string nameA = vl::U8(name);
  _vlScope.Trace(0, "Mailslot name %s", nameA.c_str());
  if (m_computer != u".") {
    m_openError = HRESULT_FROM_WIN32(ERROR_BAD_NETPATH);
  } else {
    std::string path = vlmailslot::PathOf(name);
    if (!FitsAddress(path)) {
      m_openError = HRESULT_FROM_WIN32(ERROR_INVALID_NAME);
    } else {
      _vlScope.Trace(0, "Create Mailslot with name %s", nameA.c_str());
      int fd = -1;
      // Returns an errno value, 0 on success; the buffer size and send timeout are read once here,
      // so later changes to the limits leave an open client as it is.
      if (int e = vl::ConnectDatagramSender(path, VLMailslotLimits::socketBufferBytes.load(),
                                            VLMailslotLimits::sendTimeoutMs.load(), fd)) {
        m_openError = SendError(e);
      } else {
        m_fd = fd;
        _vlScope.Trace(0, "Mailslot created name %s, Handle 0x%X", nameA.c_str(), static_cast<unsigned>(fd));
      }
    }
  }
  if (m_fd < 0) _vlScope.Trace(0, "Cannot find mailslot %s. Error 0x%X", nameA.c_str(), static_cast<unsigned>(m_openError));
}

CVLMailslotClient::~CVLMailslotClient() {
  if (m_fd >= 0) close(m_fd);
}

HRESULT CVLMailslotClient::SendMessage(ULONG code, const BYTE* payload, ULONG length) {
  // An unopened client sends nothing: SendRaw returns the stored open error.
  if (m_fd < 0) return SendRaw(0, code, payload, length);
  uint32_t number = 0;
  {
    std::lock_guard<std::mutex> g(m_randomLock);
    // m_randomUsed starts at kRandomBatch, so the first send fills the batch, and every 64 numbers
    // after that it is refilled.
    if (m_randomUsed == kRandomBatch) {
      vl::RandomBytes(m_numbers, sizeof m_numbers);
      m_randomUsed = 0;
    }
    // Taken under the lock, so concurrent senders never use the same slot of the batch.
    number = m_numbers[m_randomUsed++];
  }
  return SendRaw(number, code, payload, length);
}

HRESULT CVLMailslotClient::SendRaw(uint32_t number, ULONG code, const BYTE* payload, ULONG length) {
  VL_TRACE_SCOPE_L("CVLMailslotClient::SendMessage", 10);
  if (m_fd < 0) {
    _vlScope.Trace(0, "m_hSlot == INVALID_HANDLE_VALUE");
    return m_openError;
  }
  if (length != 0 && payload == nullptr) return E_POINTER;
  // Caps the length so the 8-byte header plus payload stays below 2^31 bytes.
  if (length > 0x7FFFFFF0u) return E_OUTOFMEMORY;
  std::vector<BYTE> buf;
  try {
    buf.resize(sizeof(VL_MAILSLOT_DATAGRAM_HEADER) + length);
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
  // Header fields are written byte by byte in little-endian order, matching ReadLe32 on the
  // receiver whatever the host byte order.
  WriteLe32(buf.data(), number);
  WriteLe32(buf.data() + 4, code);
  if (length) std::memcpy(buf.data() + 8, payload, length);
  _vlScope.Trace(0, "Writing data to mailslot");
  if (int e = vl::SendDatagram(m_fd, buf.data(), buf.size())) return SendError(e);
  _vlScope.Trace(0, "Data written");
  return S_OK;
}

// ---- CVLMailslotEvent ----

HRESULT CVLMailslotEvent::Init(PFN_MAILSLOT_HANDLER handler, void* context, ULONG code, const BYTE* payload,
                               ULONG length) {
  m_handler = handler;
  m_context = context;
  m_code = code;
  // The payload is copied because the reader reuses its buffer for the next datagram before the
  // pool runs this item.
  return vl::Guard([&] { m_payload.Set(length, payload); });
}

HRESULT CVLMailslotEvent::OnEvent() {
  return vl::Guard([&] {
    if (!m_handler) return;
    vlmailslot::SetOnTransportThread(true);
    // The destructor clears the flag even when the handler throws; Guard then turns the exception
    // into the returned HRESULT.
    struct Reset {
      ~Reset() { vlmailslot::SetOnTransportThread(false); }
    } reset;
    m_handler(m_context, m_code, m_payload.cbData ? m_payload.pbData : nullptr, m_payload.cbData);
  });
}

// ---- CVLMailslotServer ----

CVLMailslotServer::CVLMailslotServer(std::u16string_view name, ULONG poolThreads, DWORD accessKind)
    : m_accessKind(accessKind), m_ownUid(geteuid()), m_systemUid(vl::paths::SystemUid()) {
  VL_TRACE_SCOPE("CVLMailslotServer::CVLMailslotServer");
  m_pool = std::make_unique<CVLDiscardingPool>(poolThreads, u"VL_MAILSLOT_CALLBACK");
  // Non-blocking, so StartMessageHandling can drain it without waiting.
  m_stopFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (m_stopFd < 0) vl::ThrowHr(vl::HResultFromErrno(errno));

  m_path = vlmailslot::PathOf(name);
  // An invalid name leaves no path, so the destructor has no file to remove.
  if (!FitsAddress(m_path)) {
    m_createError = HRESULT_FROM_WIN32(ERROR_INVALID_NAME);
    m_path.clear();
    return;
  }
  m_createError = EnsureFolder();
  if (FAILED(m_createError)) return;
  // Only the owner may write to the socket file.
  int fd = -1;
  if (int e = vl::BindDatagramReceiver(m_path, 0600, VLMailslotLimits::socketBufferBytes.load(), fd)) {
    // The errno from the bind is kept as a Win32 code in CreateError.
    DWORD err = vl::Win32FromErrno(e);
    m_createError = HRESULT_FROM_WIN32(err);
    _vlScope.Trace(0, "Creation of mailslot failed with error %u", static_cast<unsigned>(err));
    return;
  }
  m_fd = fd;
}

CVLMailslotServer::~CVLMailslotServer() {
  // The reader is joined first, so nothing reads the socket or posts to the pool while they are
  // closed.
  StopMessageHandling();
  if (m_fd >= 0) {
    close(m_fd);
    // The socket file is removed only when this object bound it.
    vl::fs::RemoveFile(m_path);
  }
  m_pool.reset();
  // Closed last, because StopMessageHandling writes to it.
  if (m_stopFd >= 0) close(m_stopFd);
}

HRESULT CVLMailslotServer::StartMessageHandling(PFN_MAILSLOT_HANDLER handler, void* context) {
  VL_TRACE_SCOPE("CVLMailslotServer::StartMessageHandling");
  if (m_running.load()) {
    _vlScope.Trace(0, "Server already started...");
    return S_FALSE;
  }
  if (!handler) return E_INVALIDARG;
  if (m_fd < 0) {
    _vlScope.Trace(0, "m_hSlot == INVALID_HANDLE_VALUE");
    return E_HANDLE;
  }
  m_handler = handler;
  m_context = context;
  uint64_t drain;
  // Signals left by an earlier stop are drained; otherwise the new reader would see one at its
  // first poll and end at once.
  while (read(m_stopFd, &drain, sizeof drain) > 0) {
  }
  vl::Event started(true, false);
  try {
    m_reader = std::thread([this, &started] {
      started.Set();
      MessageHandling();
    });
  } catch (const std::system_error&) {
    return HRESULT_FROM_WIN32(ERROR_TOO_MANY_THREADS);
  }
  // Set before the wait, so a timed-out start can go through StopMessageHandling, which stops and
  // joins only a running reader.
  m_running.store(true);
  if (vl::WaitForSingleObject(&started, VLMailslotLimits::startTimeoutMs.load()) != WAIT_OBJECT_0) {
    _vlScope.Trace(0, "Cannot start the thread!!!");
    StopMessageHandling();
    return HRESULT_FROM_WIN32(ERROR_TOO_MANY_THREADS);
  }
  return S_OK;
}

void CVLMailslotServer::StopMessageHandling() {
  VL_TRACE_SCOPE("CVLMailslotServer::StopMessageHandling");
  // exchange turns a second or concurrent call into a no-op.
  if (!m_running.exchange(false)) {
    _vlScope.Trace(0, "Sever already stopped...");
    return;
  }
  // Adds 1 to the eventfd counter, which makes it readable and wakes the reader's poll.
  uint64_t one = 1;
  if (write(m_stopFd, &one, sizeof one) < 0) _vlScope.Trace(0, "Cannot signal the reader: %d", errno);
  // The reader ends at its next wait; a handler still running finishes first.
  if (m_reader.joinable()) m_reader.join();
  // Items already posted but not yet started are released without running.
  if (m_pool) m_pool->DiscardQueued();
}

bool CVLMailslotServer::SenderAccepted(uid_t uid) const {
  // The system account is accepted for every access kind; the own user only when the kind is not
  // kMailslotAccessSystem.
  if (uid == m_systemUid) return true;
  return m_accessKind != kMailslotAccessSystem && uid == m_ownUid;
}

void CVLMailslotServer::MessageHandling() {
  VL_TRACE_SCOPE("CVLMailslotServer::MessageHandling");
  _vlScope.Trace(0, "ThreadID 0x%X", static_cast<unsigned>(GetCurrentThreadId()));
  // Reset each time the reader starts, so a restart does not compare against the last run's
  // number.
  m_lastNumber = kMailslotNoMessage;
  for (;;) {
    // Datagrams already waiting are drained before the first poll and after each wakeup.
    if (!ReadMailslot()) break;
    pollfd p[2] = {{m_fd, POLLIN, 0}, {m_stopFd, POLLIN, 0}};
    // No timeout: only a datagram or the stop eventfd wakes the reader.
    int r = poll(p, 2, -1);
    // An interrupted poll loops back to read again.
    if (r < 0 && errno != EINTR) {
      _vlScope.Trace(0, "Unexpected error in mailslot. Error is %d", errno);
      break;
    }
    // Stop wins even when datagrams are waiting; they stay unread.
    if (p[1].revents) break;
  }
}

bool CVLMailslotServer::ReadMailslot() {
  for (;;) {
    if (!m_buffer) {
      // Allocated once and kept; nothrow, so a failed allocation returns false and ends the reader
      // instead of throwing on its thread.
      m_buffer.reset(new (std::nothrow) BYTE[kMailslotMaxDatagram]);  // pages are touched as used
      if (!m_buffer) return false;
    }
    // The sender's uid comes from the kernel (SCM_CREDENTIALS), never from the datagram.
    // Descriptors are never expected: the receive closes what a sender passed.
    vl::DatagramInfo info;
    if (int e = vl::ReceiveDatagramWithSender(m_fd, m_buffer.get(), kMailslotMaxDatagram, MSG_DONTWAIT, info)) {
      // An empty queue sends the reader back to poll; any other receive error skips to the next
      // datagram.
      if (e == EAGAIN || e == EWOULDBLOCK) return true;
      continue;
    }
    // Datagrams without kernel credentials or from a user that is not accepted are counted in
    // m_rejected and never reach the handler.
    if (!info.senderKnown || !SenderAccepted(info.uid)) {
      m_rejected.fetch_add(1);
      continue;
    }
    size_t got = info.size;
    BYTE* buf = m_buffer.get();
    VL_TRACE_SCOPE_L("CVLMailslotServer::ReadMailslot", 10);
    _vlScope.Trace(0, "Message size %d", static_cast<int>(got));
    // A datagram longer than the buffer arrives cut short, so it is dropped whole.
    if (info.truncated) {
      _vlScope.Trace(0, "Datagram larger than %u bytes dropped.", static_cast<unsigned>(kMailslotMaxDatagram));
      continue;
    }
    if (got < sizeof(VL_MAILSLOT_DATAGRAM_HEADER)) continue;
    uint32_t number = ReadLe32(buf);
    ULONG code = ReadLe32(buf + 4);
    // Only consecutive repeats are dropped: numbers 7, 7, 8, 7 deliver the first 7, the 8 and the
    // last 7.
    if (number == m_lastNumber) {
      _vlScope.Trace(0, "Same ID !!!!!!!!!!!!!!!!!!!!");
      continue;
    }
    m_lastNumber = number;
    // A header-only datagram gives a null payload and length 0.
    const BYTE* payload = got > 8 ? buf + 8 : nullptr;
    ULONG length = static_cast<ULONG>(got - 8);
    try {
      // Code 0 runs synchronously on this thread with the transport flag set; the buffer is reused
      // only after the handler returns.
      if (code == kMailslotCodeReader) {
        vlmailslot::SetOnTransportThread(true);
        struct Reset {
          ~Reset() { vlmailslot::SetOnTransportThread(false); }
        } reset;
        m_handler(m_context, code, payload, length);
      } else {
        // Other codes are copied into an event item and queued, so a slow handler does not hold up
        // reading.
        vl::ComPtr<IVLEvent> item;
        vl::ThrowIfFailed(vl::CreateComInstance<CVLMailslotEvent>(item.ReleaseAndGetAddressOf()));
        vl::ThrowIfFailed(static_cast<CVLMailslotEvent*>(item.Get())->Init(m_handler, m_context, code, payload, length));
        if (!m_pool->Post(item.Get())) _vlScope.Trace(0, "Error processing data.");
      }
    } catch (...) {
      _vlScope.Trace(0, "Error processing data.");
    }
  }
}

// The remote-desktop channel engine over the relay socket; see rdpengine.h.
#include "rdpengine.h"

#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "vlcommon/trace.h"
#include "vlplatform/error.h"
#include "vlplatform/fileio.h"
#include "vlplatform/paths.h"
#include "vlplatform/seqpacket.h"
#include "vlplatform/session.h"

namespace {
// How long SendPacket waits for the relay to drain each time a send finds the socket full. Every
// EAGAIN restarts the wait, so a relay that drains slowly can hold a send for longer than this in
// total.
constexpr int kWriteWaitMs = 5000;
// Room for the largest message as one packet.
constexpr int kRelaySendBuffer = static_cast<int>(kMaxChannelMessage + 65536);

// A piece of work for the engine's delivery thread, ordered with its messages.
class CVLChnlTask : public vl::ComClass<CVLChnlTask, IVLEvent> {
 public:
  HRESULT FinalConstruct() { return S_OK; }
  void FinalRelease() {}
  std::function<void()> fn;
  // Runs fn on the thread that delivers the event. An empty fn makes the task a no-op that still
  // reports S_OK.
  HRESULT OnEvent() override {
    if (fn) fn();
    return S_OK;
  }
};

// Converts errno as it stands at the call, so nothing may touch errno between the failing call and
// this one. SendPacket restores errno after closing its descriptor for this reason.
HRESULT LastError() { return vl::HResultFromErrno(errno); }
}  // namespace

// ---- CVLChnlSignal ----

void CVLChnlSignal::Set() {
  // The flag is set under the mutex, so a waiter cannot check it, miss the notification and then
  // sleep.
  std::lock_guard<std::mutex> g(m_m);
  m_set = true;
  m_cv.notify_all();
}

// The predicate returns at once if the event is already set and copes with spurious wakeups. The
// first waiter to retake the mutex clears the flag, so one Set releases one Wait and the rest keep
// waiting. For example, Set then Wait(0) gives true, and a second Wait(0) gives false.
bool CVLChnlSignal::Wait(ULONG ms) {
  std::unique_lock<std::mutex> g(m_m);
  if (!m_cv.wait_for(g, std::chrono::milliseconds(ms), [&] { return m_set; })) return false;
  m_set = false;
  return true;
}

// ---- CVLVCClient ----

CVLVCClient::CVLVCClient(CVLServerVCEngine& engine, ULONG session) : CVLVCClientBase(engine, session), m_engine(engine) {
  VL_TRACE_SCOPE("CVLVCClient::CVLVCClient");
  _vlScope.Trace(0, "Started....");
}

CVLVCClient::~CVLVCClient() {
  VL_TRACE_SCOPE("CVLVCClient::~CVLVCClient");
  _vlScope.Trace(0, "Close virtual chanels...");
  // A closure still queued or a read in progress finds no client afterwards.
  std::lock_guard<std::mutex> g(m_engine.m_relayLock);
  m_engine.m_live.erase(this);
  auto w = m_engine.m_waiting.find(Session());
  // Entries are cleared only when they point at this client, so an entry for the same session that
  // points at another client stays as it is.
  if (w != m_engine.m_waiting.end() && w->second == this) m_engine.m_waiting.erase(w);
  auto r = m_engine.m_relays.find(Session());
  if (r != m_engine.m_relays.end() && r->second.client == this) r->second.client = nullptr;
  _vlScope.Trace(0, "Done...");
}

// An attached or silent client reports ready at once without queueing anything, and a silent one
// gets no reads. Otherwise AttachClient runs on the worker. It either takes an admitted relay and
// sets m_init, or parks the client until OnAccept admits a relay for the session.
void CVLVCClient::Initialize() {
  {
    std::lock_guard<std::mutex> g(m_fdLock);
    if (m_fd >= 0 || m_silent) {
      // Reads stay armed on the relay while it is attached.
      m_init.Set();
      return;
    }
  }
  // InitClientAPCProc
  m_engine.Queue([engine = &m_engine, self = this] { engine->AttachClient(self); });
}

// Detaching is queued behind any closure queued earlier, such as a pending attach, so the two run
// in order on the worker.
void CVLVCClient::Terminate() {
  // TermClientAPCProc
  m_engine.Queue([engine = &m_engine, self = this] { engine->DetachClient(self, true); });
}

HRESULT CVLVCClient::InitWait(ULONG ms) {
  // Consumes the signal on success, so each Set satisfies one InitWait.
  return m_init.Wait(ms) ? S_OK : HRESULT_FROM_WIN32(WAIT_TIMEOUT);
}

HRESULT CVLVCClient::TermWait(ULONG ms) {
  return m_term.Wait(ms) ? S_OK : HRESULT_FROM_WIN32(WAIT_TIMEOUT);
}

// Called by the engine with m_relayLock held, which keeps the lock order of relay lock before fd
// lock. Clearing m_silent lets the client read again once it has a relay.
void CVLVCClient::Attach(int fd, const VLCHNL_PEER_CRED& peer) {
  std::lock_guard<std::mutex> g(m_fdLock);
  m_fd = fd;
  m_peer = peer;
  m_silent = false;
}

// In both cases m_fd becomes -1 and later sends fail with ENOTCONN; the descriptor is not closed
// here because the engine owns it. When cancelled is false, after a read error or a lost relay,
// the client goes silent, so a later Initialize only signals. When cancelled is true, after
// Terminate, a later Initialize queues a fresh attach.
void CVLVCClient::Detach(bool cancelled) {
  VL_TRACE_SCOPE("CVLVCClient::Terminate");
  bool wasReading;
  {
    std::lock_guard<std::mutex> g(m_fdLock);
    // Captured before m_silent changes. A client that was already silent sets no m_term, so
    // DisconnectClient's TermWait on it times out.
    wasReading = !m_silent;
    m_fd = -1;
    if (!cancelled) m_silent = true;
  }
  if (cancelled) {
    _vlScope.Trace(0, "Close pending Io.");
    // Only a read that was pending completes as cancelled.
    if (wasReading) {
      _vlScope.Trace(0, "Operation aborted by user.");
      m_term.Set();
    }
  }
}

VLCHNL_PEER_CRED CVLVCClient::PeerCredentials() {
  std::lock_guard<std::mutex> g(m_fdLock);
  return m_peer;
}

bool CVLVCClient::SendPacket(const BYTE* data, ULONG length) {
  int fd;
  {
    std::lock_guard<std::mutex> g(m_fdLock);
    // The send uses its own duplicate of the descriptor, so the engine can close its copy in
    // DropRelay while a send is running and the duplicate stays valid until the close below.
    fd = m_fd >= 0 ? dup(m_fd) : -1;
  }
  if (fd < 0) {
    errno = ENOTCONN;
    return false;
  }
  bool ok = false;
  for (;;) {
    int err = vl::SendRecord(fd, data, length);
    if (err == 0) {
      ok = true;
      break;
    }
    // On a full socket, the send waits for room with poll and retries. A poll that fails, times
    // out or reports an error or hangup ends the send with ETIMEDOUT. Any other send error is
    // passed on through errno.
    if (err == EAGAIN) {
      pollfd p{fd, POLLOUT, 0};
      if (poll(&p, 1, kWriteWaitMs) > 0 && !(p.revents & (POLLERR | POLLHUP))) continue;
      err = ETIMEDOUT;
    }
    errno = err;
    break;
  }
  // close may change errno, so it is saved and restored. WriteChannelData then reports the send's
  // own error through LastError.
  int saved = errno;
  close(fd);
  errno = saved;
  return ok;
}

BOOL CVLVCClient::CitrixVirtualChannelWrite(const BYTE* data, ULONG length, ULONG* written) {
  // VlChnlSplit calls SendPacket for each chunk it makes, so each chunk goes out as its own
  // packet. written and the result come from the VlChnlSplitResult, and a null written is allowed.
  VlChnlSplitResult r =
      VlChnlSplit(data, length, [&](const BYTE* chunk, ULONG n) { return SendPacket(chunk, n); });
  if (written) *written = r.written;
  return r.ok ? TRUE : FALSE;
}

HRESULT CVLVCClient::WriteChannelData(const BYTE* data, ULONG length) {
  VL_TRACE_SCOPE("CVLVCClient::WriteChannelData");
  ULONG written = 0;
  BOOL ok;
  // Only peers of the kind checked here get the message in chunks. Every other message goes as a
  // single packet, which kRelaySendBuffer sizes the socket for, so written is either all of length
  // or 0.
  if (ClientInfo().dwKind == VLCHNL_PEER_ICA_CLIENT) {
    ok = CitrixVirtualChannelWrite(data, length, &written);
  } else {
    ok = SendPacket(data, length) ? TRUE : FALSE;
    written = ok ? length : 0;
  }
  _vlScope.Trace(0, "Blob size %d, written %d, result %d", static_cast<int>(length), static_cast<int>(written),
                 static_cast<int>(ok));
  if (!ok) {
    // Gives the send's own error, for example ENOTCONN when no relay is attached or ETIMEDOUT when
    // the relay did not drain in time.
    HRESULT hr = LastError();
    _vlScope.Trace(0, "Error happened... Error is 0x%X", static_cast<unsigned>(hr));
    return hr;
  }
  return S_OK;
}

// ---- CVLServerVCEngine ----

std::string CVLServerVCEngine::DefaultSocketPath() { return vl::paths::RunDir() + "/vlchnl/relay.sock"; }

CVLServerVCEngine::CVLServerVCEngine(IVLChnlEventSink* manager, std::string socketPath)
    : CVLServerVCEngineBase(manager), m_socketPath(socketPath.empty() ? DefaultSocketPath() : std::move(socketPath)) {
  // The epoll set and the eventfd are made before Listen, because Listen needs both. The worker
  // starts even when Listen failed, so queued closures still run; ListenStatus reports the
  // outcome. The eventfd is non-blocking so the drain loop in MessageHandling stops once it is
  // empty.
  m_epoll = epoll_create1(EPOLL_CLOEXEC);
  m_wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (m_epoll >= 0 && m_wake >= 0) {
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = m_wake;
    epoll_ctl(m_epoll, EPOLL_CTL_ADD, m_wake, &ev);
  }
  m_listenStatus = Listen();
  StartMessageHandling();
}

CVLServerVCEngine::~CVLServerVCEngine() {
  VL_TRACE_SCOPE("CVLServerVCEngine::~CVLServerVCEngine");
  {
    CVLChnlLockScope g(*this, VlChnlLockLevel::Engine);
    // Sessions are removed while the worker still runs, with DisconnectClient as the callback.
    // DisconnectClient queues work for the worker and waits for it, which could only time out once
    // the worker had stopped.
    for (ULONG s : Sessions()) RemoveSession(s, true, [&](CVLVCClientBase* c) { DisconnectClient(s, c); });
  }
  _vlScope.Trace(0, "Stop listening thread.");
  StopMessageHandling();
  DeleteAllSessions();
  for (auto& [s, r] : m_relays) close(r.fd);
  if (m_listen >= 0) {
    close(m_listen);
    // The socket file is removed only when this engine made it listen.
    vl::fs::RemoveFile(m_socketPath);
  }
  if (m_wake >= 0) close(m_wake);
  if (m_epoll >= 0) close(m_epoll);
}

HRESULT CVLServerVCEngine::Listen() {
  VL_TRACE_SCOPE("CVLServerVCEngine::Listen");
  if (m_epoll < 0 || m_wake < 0) return LastError();
  // dir is the path up to its last '/', and its parent is made first. For the default path
  // RunDir+"/vlchnl/relay.sock", dir is RunDir+"/vlchnl" and the parent is RunDir. The socket's
  // mode 0666 lets any local process connect; OnAccept decides admission from the peer's
  // credentials.
  const std::string dir = m_socketPath.substr(0, m_socketPath.rfind('/'));
  // Made by the system account, 0755: nobody else can plant the socket or the folder.
  if (!vl::paths::MakeDirs(dir.substr(0, dir.rfind('/')), 0755) || !vl::paths::MakeSharedDir(dir, true)) {
    _vlScope.Trace(0, "Cannot make %s", dir.c_str());
    return E_ACCESSDENIED;
  }
  int err = vl::ListenRecordSocket(m_socketPath, 0666, m_listen);
  if (err != 0) {
    HRESULT hr = vl::HResultFromErrno(err);
    _vlScope.TraceResult("Relay socket", hr);
    return hr;
  }
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.fd = m_listen;
  epoll_ctl(m_epoll, EPOLL_CTL_ADD, m_listen, &ev);
  return S_OK;
}

HRESULT CVLServerVCEngine::StartMessageHandling() {
  VL_TRACE_SCOPE("CVLServerVCEngine::StartMessageHandling");
  // m_running is read and written only by the threads that start and stop the worker, never by the
  // worker itself.
  if (m_running) {
    _vlScope.Trace(0, "Already started...");
    return S_FALSE;
  }
  {
    std::lock_guard<std::mutex> g(m_queueLock);
    m_stop = false;
  }
  m_worker = std::thread([this] { MessageHandling(); });
  m_running = true;
  return S_OK;
}

void CVLServerVCEngine::StopMessageHandling() {
  VL_TRACE_SCOPE("CVLServerVCEngine::StopMessageHandling");
  if (!m_running) {
    _vlScope.Trace(0, "Already stopped...");
    return;
  }
  {
    std::lock_guard<std::mutex> g(m_queueLock);
    // The flag is set before the wake, and the worker reads it together with the queue. Closures
    // queued before Stop still run before the worker returns. join must finish before m_running is
    // cleared.
    m_stop = true;
  }
  uint64_t one = 1;
  if (write(m_wake, &one, sizeof one) < 0) _vlScope.Trace(0, "Cannot wake the worker");
  m_worker.join();
  m_running = false;
}

void CVLServerVCEngine::Queue(std::function<void()> fn) {
  {
    std::lock_guard<std::mutex> g(m_queueLock);
    // Closures run in the order they were queued. Several wakes before the worker runs add up in
    // the eventfd counter and end in one pass that empties the whole queue.
    m_queue.push_back(std::move(fn));
  }
  uint64_t one = 1;
  if (write(m_wake, &one, sizeof one) < 0) {
    VL_TRACE_SCOPE("CVLServerVCEngine::Queue");
    _vlScope.Trace(0, "Cannot wake the worker");
  }
}

void CVLServerVCEngine::MessageHandling() {
  VL_TRACE_SCOPE("CVLServerVCEngine::MessageHandling");
  // The listener, every relay and the queue are all served on this one thread, so OnAccept,
  // OnRelay and queued closures never run at the same time. An epoll_wait failure other than EINTR
  // ends the loop.
  epoll_event events[16];
  for (;;) {
    int n = epoll_wait(m_epoll, events, 16, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      _vlScope.Trace(0, "Unexpected return code %d", errno);
      return;
    }
    for (int i = 0; i < n; ++i) {
      const int fd = events[i].data.fd;
      if (fd == m_wake) {
        uint64_t v;
        // Each non-blocking read takes the whole counter and resets it; the loop ends on EAGAIN.
        while (read(m_wake, &v, sizeof v) > 0) {
        }
        std::deque<std::function<void()>> work;
        bool stop;
        {
          std::lock_guard<std::mutex> g(m_queueLock);
          // The batch is taken out under the lock and run without it, so a closure may call Queue.
          // Such a closure lands in the next batch, woken by its own eventfd write.
          work.swap(m_queue);
          stop = m_stop;
        }
        for (auto& fn : work) {
          // Exceptions are swallowed so one failing closure does not end the worker or the rest of
          // the batch.
          try {
            fn();
          } catch (...) {
          }
        }
        // Stop is honoured only after the batch taken with the flag has run. Other events from the
        // same epoll_wait are then left unhandled.
        if (stop) return;
      } else if (fd == m_listen) {
        OnAccept();
      } else {
        OnRelay(fd, events[i].events);
      }
    }
  }
}

void CVLServerVCEngine::OnAccept() {
  VL_TRACE_SCOPE("CVLServerVCEngine::OnAccept");
  // The listener is non-blocking, so the loop accepts until EAGAIN and one readiness event empties
  // the backlog. Any other accept error ends this round.
  for (;;) {
    int fd = -1;
    vl::RecordPeer rp;
    int err = vl::AcceptRecordPeer(m_listen, kRelaySendBuffer, fd, rp);
    if (err == EAGAIN) return;
    if (err != 0) {
      _vlScope.Trace(0, "Accept failed: %d", err);
      return;
    }
    const VLCHNL_PEER_CRED c{true, rp.pid, rp.uid, rp.gid};
    // The session comes only from the kernel's pid and uid for the peer, never from anything the
    // relay sends.
    const ULONG session = vl::session::PeerSessionId(c.uid, c.pid);
    vl::session::SessionInfo info;
    const char* refusal = nullptr;
    // Checks run in order and the first failure is the one traced. For example, pid in session 3,
    // which is remote and whose user is uid 1000, with the peer at uid 1000 and no relay for
    // session 3, passes every check.
    if (session == 0 || session == vl::session::kNoSession || !vl::session::QuerySession(session, info))
      refusal = "its process is in no session";
    else if (!info.remote)
      refusal = "its session is not remote";
    else if (c.uid != 0 && !vl::paths::IsSystemAccount(c.uid) && c.uid != info.uid)
      refusal = "it is neither root nor the session's user";
    // Taken after the session query, so the query runs without the lock. The lock is released at
    // the end of each pass of the loop.
    std::lock_guard<std::mutex> g(m_relayLock);
    // Checked under the same lock that records the relay, so two peers of one session cannot both
    // be admitted.
    if (!refusal && m_relays.count(session)) refusal = "the session has a relay";
    if (refusal) {
      _vlScope.Trace(0, "Relay of pid %d uid %d for session %d refused: %s", static_cast<int>(c.pid),
                     static_cast<int>(c.uid), static_cast<int>(session), refusal);
      close(fd);
      continue;
    }
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLRDHUP;
    ev.data.fd = fd;
    if (epoll_ctl(m_epoll, EPOLL_CTL_ADD, fd, &ev) != 0) {
      close(fd);
      continue;
    }
    Relay& r = m_relays[session];
    r.fd = fd;
    r.peer = c;
    _vlScope.Trace(0, "Relay of pid %d for session %d", static_cast<int>(c.pid), static_cast<int>(session));
    auto w = m_waiting.find(session);
    // A client parked by AttachClient is attached to this relay now, and setting m_init releases
    // its InitWait.
    if (w != m_waiting.end()) {
      CVLVCClient* client = w->second;
      m_waiting.erase(w);
      r.client = client;
      client->Attach(fd, r.peer);
      client->m_init.Set();
    }
  }
}

bool CVLServerVCEngine::HasRelay(ULONG session) {
  std::lock_guard<std::mutex> g(m_relayLock);
  return m_relays.count(session) != 0;
}

void CVLServerVCEngine::AttachClient(CVLVCClient* client) {
  std::lock_guard<std::mutex> g(m_relayLock);
  // A closure queued before the client was destroyed finds it missing from m_live and does
  // nothing.
  if (!m_live.count(client)) return;
  auto r = m_relays.find(client->Session());
  // With no relay, or with a relay that already serves a client, the client is parked and replaces
  // any client parked for the session before it. Only OnAccept admitting a new relay for the
  // session attaches a parked client.
  if (r == m_relays.end() || r->second.client) {
    m_waiting[client->Session()] = client;
    return;
  }
  r->second.client = client;
  client->Attach(r->second.fd, r->second.peer);
  client->m_init.Set();
}

void CVLServerVCEngine::DetachClient(CVLVCClient* client, bool cancelled) {
  std::lock_guard<std::mutex> g(m_relayLock);
  if (!m_live.count(client)) return;
  auto w = m_waiting.find(client->Session());
  if (w != m_waiting.end() && w->second == client) m_waiting.erase(w);
  auto r = m_relays.find(client->Session());
  // The relay stays open and admitted, so a later client of the same session can take it.
  if (r != m_relays.end() && r->second.client == client) r->second.client = nullptr;
  client->Detach(cancelled);
}

void CVLServerVCEngine::OnRelay(int fd, uint32_t events) {
  VL_TRACE_SCOPE_L("CVLServerVCEngine::OnRelay", 3);
  ULONG lost = 0;
  bool gone = false;
  {
    std::lock_guard<std::mutex> g(m_relayLock);
    auto it = m_relays.begin();
    while (it != m_relays.end() && it->second.fd != fd) ++it;
    if (it == m_relays.end()) return;
    CVLVCClient* client = it->second.client;
    BYTE spare[kChunkBytes];
    // Without a client, the record is read into a stack buffer and discarded. It still leaves the
    // socket, so epoll does not report it again.
    BYTE* buffer = client ? client->ReadBuffer() : spare;
    size_t n = 0;
    int err = vl::ReceiveRecord(fd, buffer, kChunkBytes, n);
    if (err == EAGAIN) return;
    // ReceiveRecord reports a record's full length even when it was cut to kChunkBytes, so n
    // larger than kChunkBytes means bytes were lost.
    if (err == 0 && n > kChunkBytes) {
      _vlScope.Trace(0, "A packet of %d bytes dropped with the message in progress", static_cast<int>(n));
      if (client) client->DropPartialMessage();
      return;
    }
    if (err != 0) {
      _vlScope.Trace(0, "Some error occurred. Error code %d", err);
      if (client) client->Detach(false);
      // The descriptor leaves the epoll set, but the relay entry and its descriptor stay in
      // m_relays.
      epoll_ctl(m_epoll, EPOLL_CTL_DEL, fd, nullptr);
      return;
    }
    // A length of 0 means the peer has gone, so the relay is closed and the session is free for a
    // new one.
    if (n == 0) {
      lost = it->first;
      gone = true;
      if (client) {
        client->DropPartialMessage();
        client->Detach(false);
      }
      DropRelay(it);
    } else if (client) {
      client->ReadVirtualChannel(static_cast<ULONG>(n));
    }
  }
  // ChannelLost is posted to the pool rather than called here. WTSessionChange holds the manager
  // lock while DeleteSession waits on this worker, and calling in here would block the worker on
  // that lock.
  if (gone) {
    _vlScope.Trace(0, "The relay of session %d went away", static_cast<int>(lost));
    IVLChnlEventSink* manager = Manager();
    vl::ComObject<CVLChnlTask>* task = nullptr;
    if (manager && SUCCEEDED(vl::ComObject<CVLChnlTask>::CreateInstance(&task))) {
      vl::ComPtr<IVLEvent> hold(static_cast<IVLEvent*>(task));
      task->fn = [manager, lost] { manager->ChannelLost(lost); };
      Pool().Post(hold.Get());
    }
  }
}

void CVLServerVCEngine::DropRelay(std::map<ULONG, Relay>::iterator it) {
  // Called with m_relayLock held. The descriptor leaves the epoll set before it is closed, and the
  // iterator is invalid afterwards.
  epoll_ctl(m_epoll, EPOLL_CTL_DEL, it->second.fd, nullptr);
  close(it->second.fd);
  m_relays.erase(it);
}

HRESULT CVLServerVCEngine::AddSession(ULONG session) {
  VL_TRACE_SCOPE("CVLServerVCEngine::AddSession");
  HRESULT hr = AddSessionWith(session, [&](CVLVCClientBase*& client) -> HRESULT {
    // The new client goes into m_live before the base class gets it, so closures queued by its
    // Initialize find it live.
    auto* c = new CVLVCClient(*this, session);
    {
      std::lock_guard<std::mutex> g(m_relayLock);
      m_live.insert(c);
    }
    client = c;
    return S_OK;
  });
  _vlScope.TraceResult("", hr);
  return hr;
}

bool CVLServerVCEngine::DeleteSession(ULONG session) {
  // The result says whether the session existed; StopEngine reports readers gone only when it did.
  return RemoveSession(session, true, [&](CVLVCClientBase* client) { DisconnectClient(session, client); });
}

void CVLServerVCEngine::DisconnectClient(ULONG, CVLVCClientBase* client) {
  VL_TRACE_SCOPE("CVLServerVCEngine::DisconnectClient");
  auto* c = static_cast<CVLVCClient*>(client);
  // Waits up to 1000 ms for Detach to set m_term. The wait times out for a client that was already
  // silent or when the worker is not running, and a timeout is only traced.
  c->Terminate();
  HRESULT hr = c->TermWait(1000);
  if (FAILED(hr)) _vlScope.Trace(0, "Some error waiting channel ready event. Output is0x%X", static_cast<unsigned>(hr));
}

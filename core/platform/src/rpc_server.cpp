// RPC server: endpoint socket, interface registry, and the threads that serve calls.
//
// One dispatcher thread accepts connections and reads requests as their bytes arrive
// (epoll, one-shot, non-blocking sockets): an idle or half-sent connection holds no
// thread. A whole request goes to a worker, which runs the manager under the caller's
// token and writes the reply, then hands the connection back. Workers are started on
// demand up to the maximum of concurrent calls and end after a while without work (the
// minimum stays); a request over the maximum is answered RPC_S_SERVER_TOO_BUSY by the
// dispatcher.
//
// What one local account can hold: connections (maxConnectionsPerUid; more are closed at
// once), request bytes of unfinished frames (maxBufferedPerUid; the frame that would
// pass it closes its connection), and time: a request not whole frameTimeoutMs after it
// began closes its connection. A body is allocated as its bytes arrive, and is bounded by
// its procedure: a procedure with only fixed-size in parameters takes exactly their size,
// more is read and dropped and answered RPC_X_BAD_STUB_DATA. The system account is not
// limited.
//
// Descriptors come with the bytes they were sent with; a connection holds at most those
// its request announces and its procedure takes (before the header is whole: the
// protocol's maximum). Any others, and all of a refused frame, are closed as they arrive;
// the call's are handed to the manager and what it leaves is closed before the reply.
#include <fcntl.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <list>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "rpc_io.h"
#include "vlplatform/rpc.h"
#include "vlplatform/error.h"
#include "vlplatform/fileio.h"
#include "vlplatform/paths.h"
#include "vlplatform/token.h"

namespace vl::rpc {

namespace {

using Clock = std::chrono::steady_clock;

struct Conn {
  int fd = -1;
  sec::TokenPtr token;
  uid_t uid = 0;
  bool limited = true;  // counted against its uid's limits
  // The request being read.
  wire::FrameHeader h{};
  size_t headerGot = 0;
  Bytes body;
  size_t bodyGot = 0;
  size_t charged = 0;     // bytes of body charged to the uid
  bool discard = false;   // the body is read and dropped; the request is answered with fault
  DWORD fault = 0;
  std::vector<int> fds;   // descriptors that came with the request
  bool fdsBad = false;    // more descriptors arrived than the request may bring
  bool timed = false;     // in the server's deadline list
  std::list<std::pair<Clock::time_point, Conn*>>::iterator timer;
};

struct UidUse {
  unsigned conns = 0;
  size_t bytes = 0;
};

// The server binding handed to a manager.
struct ServerCall {
  Conn* conn;
};

struct Registered {
  DispatchTable table;
  std::vector<uint32_t> bound;  // largest request body of each procedure
};

constexpr int kLingerMs = 10;
constexpr size_t kBodyStep = 64 * 1024;    // first allocation of a body, and the least growth
constexpr size_t kReadTurn = 1024 * 1024;  // bytes read from one connection before the others get a turn

enum class Got { More, Frame, Closed };

bool Interrupted() { return errno == EINTR; }

void CloseAll(std::vector<int>& fds) {
  for (int fd : fds) ::close(fd);
  fds.clear();
}

// The descriptors of the call in progress on this thread.
thread_local std::vector<int>* t_callFds = nullptr;

}  // namespace

struct Server::Impl {
  ServerOptions opt;
  std::string path;
  int listenFd = -1;
  int spareFd = -1;  // given up to take and close a connection when descriptors run out
  vl::fs::FileLock endpointLock;  // held while this server owns the endpoint
  int epollFd = -1;
  int wakeFd = -1;
  uid_t systemUid = 0;

  mutable std::mutex m;
  std::condition_variable cv;      // workers: ready work or stop
  std::condition_variable doneCv;  // calls ended, workers ended
  std::list<Registered> tables;
  std::deque<Conn*> ready;
  std::unordered_set<Conn*> conns;
  std::unordered_map<uid_t, UidUse> use;
  std::list<std::pair<Clock::time_point, Conn*>> deadlines;  // by time: every frame gets the same time-out
  unsigned active = 0;  // calls handed to workers and not finished
  unsigned idleWorkers = 0;
  unsigned liveWorkers = 0;
  bool listening = false;
  bool everListened = false;
  bool stopping = false;
  std::thread dispatcher;
  std::list<std::thread> workers;
  std::vector<std::thread> ended;  // workers that left, to be joined

  ~Impl() { Shutdown(); }

  // -- connections ------------------------------------------------------------------------
  // Hands c back to epoll (m held); a request begun starts its time-out. False when c
  // could not be watched (it is then to be dropped).
  bool ParkLocked(Conn* c) {
    if (c->headerGot && !c->timed) {
      c->timed = true;
      c->timer = deadlines.insert(deadlines.end(), {Clock::now() + std::chrono::milliseconds(opt.frameTimeoutMs), c});
    }
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLONESHOT | EPOLLRDHUP;
    ev.data.ptr = c;
    return epoll_ctl(epollFd, EPOLL_CTL_MOD, c->fd, &ev) == 0;
  }
  void Park(Conn* c) {
    bool ok;
    {
      std::lock_guard<std::mutex> g(m);
      ok = ParkLocked(c);
    }
    if (!ok) Drop(c);
  }
  void UntimeLocked(Conn* c) {
    if (c->timed) deadlines.erase(c->timer);
    c->timed = false;
  }
  void UnchargeLocked(Conn* c) {
    if (c->charged) use[c->uid].bytes -= c->charged;
    c->charged = 0;
  }
  void Drop(Conn* c) {
    CloseAll(c->fds);
    {
      std::lock_guard<std::mutex> g(m);
      conns.erase(c);
      UntimeLocked(c);
      UnchargeLocked(c);
      if (c->limited) {
        auto it = use.find(c->uid);
        if (it != use.end() && --it->second.conns == 0 && it->second.bytes == 0) use.erase(it);
      }
    }
    ::close(c->fd);
    delete c;
  }
  // Ready for the next request: the body goes (a large one is given back).
  void EndFrame(Conn* c) {
    if (c->body.capacity() > kBodyStep) {
      ResetBuffer(c->body);
      Bytes().swap(c->body);
    } else {
      ResetBuffer(c->body);
    }
    CloseAll(c->fds);
    c->fdsBad = false;
    c->headerGot = c->bodyGot = 0;
    c->discard = false;
    c->fault = 0;
    if (c->charged) {
      std::lock_guard<std::mutex> g(m);
      UnchargeLocked(c);
    }
  }

  // The largest body a request of h may have; 0 with fault when it is to be dropped.
  uint32_t BoundOf(const wire::FrameHeader& h, DWORD& fault, unsigned& descriptors) {
    descriptors = 0;
    GUID id = GuidFromMemoryBytes(h.iface);
    std::lock_guard<std::mutex> g(m);
    for (auto& r : tables) {
      const Interface& i = *r.table.iface;
      if (i.uuid != id || i.major != h.ifMajor || h.ifMinor > i.minor) continue;
      if (h.opnum >= i.procCount) break;
      fault = 0;
      descriptors = DescriptorsOf(i.procs[h.opnum].flags);
      return std::min(r.bound[h.opnum], opt.maxBody);
    }
    fault = FindLocked(h) ? RPC_S_PROCNUM_OUT_OF_RANGE : RPC_S_UNKNOWN_IF;
    return 0;
  }

  // Makes room for the next bytes of c's body, charged to its uid.
  bool Grow(Conn* c) {
    size_t want = std::min<size_t>(c->h.bodyLength, std::max(c->body.size() * 2, c->body.size() + kBodyStep));
    size_t delta = want - c->body.size();
    {
      std::lock_guard<std::mutex> g(m);
      UidUse& u = use[c->uid];
      if (c->limited && u.bytes + delta > opt.maxBufferedPerUid) return false;
      u.bytes += delta;
      c->charged += delta;
    }
    c->body.resize(want);
    return true;
  }

  // Reads what has arrived of c's request without waiting.
  Got Pump(Conn* c) {
    size_t turn = 0;
    uint8_t scratch[4096];
    for (;;) {
      uint8_t* dst;
      size_t room;
      if (c->headerGot < wire::kHeaderSize) {
        dst = reinterpret_cast<uint8_t*>(&c->h) + c->headerGot;
        room = wire::kHeaderSize - c->headerGot;
      } else if (c->bodyGot == c->h.bodyLength) {
        if (!c->discard && (c->fdsBad || c->fds.size() != c->h.descriptors)) {
          // Announced descriptors that did not come, or more than announced.
          CloseAll(c->fds);
          c->fault = RPC_X_BAD_STUB_DATA;
          c->discard = true;
        }
        return Got::Frame;
      } else if (c->discard) {
        dst = scratch;
        room = std::min<size_t>(sizeof scratch, c->h.bodyLength - c->bodyGot);
      } else {
        if (c->bodyGot == c->body.size() && !Grow(c)) return Got::Closed;
        dst = c->body.data() + c->bodyGot;
        room = c->body.size() - c->bodyGot;
      }
      if (turn >= kReadTurn) return Got::More;
      ssize_t r = Receive(c, dst, room);
      if (r < 0 && Interrupted()) continue;
      if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return Got::More;
      if (r <= 0) return Got::Closed;
      turn += static_cast<size_t>(r);
      if (c->headerGot < wire::kHeaderSize) {
        c->headerGot += static_cast<size_t>(r);
        if (c->headerGot == wire::kHeaderSize && !Begin(c)) return Got::Closed;
      } else {
        c->bodyGot += static_cast<size_t>(r);
      }
    }
  }

  // Reads into dst; descriptors that come along are kept on c while its request may
  // bring them, else closed.
  ssize_t Receive(Conn* c, uint8_t* dst, size_t room) {
    iovec iov{dst, room};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * wire::kMaxDescriptors)];
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    ssize_t r = ::recvmsg(c->fd, &msg, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
    if (r < 0) return r;
    const bool whole = c->headerGot == wire::kHeaderSize;
    const size_t may = c->discard ? 0 : whole ? c->h.descriptors : wire::kMaxDescriptors;
    if (msg.msg_flags & MSG_CTRUNC) c->fdsBad = true;  // the kernel dropped some
    for (cmsghdr* cm = CMSG_FIRSTHDR(&msg); cm; cm = CMSG_NXTHDR(&msg, cm)) {
      if (cm->cmsg_level != SOL_SOCKET || cm->cmsg_type != SCM_RIGHTS) continue;
      size_t n = (cm->cmsg_len - CMSG_LEN(0)) / sizeof(int);
      for (size_t k = 0; k < n; ++k) {
        int fd;
        std::memcpy(&fd, CMSG_DATA(cm) + k * sizeof(int), sizeof fd);
        if (c->fdsBad || c->fds.size() >= may) {
          ::close(fd);
          if (!c->discard) c->fdsBad = true;
        } else {
          c->fds.push_back(fd);
        }
      }
    }
    if (c->fdsBad) CloseAll(c->fds);
    return r;
  }

  // A whole header: false when it breaks the framing.
  bool Begin(Conn* c) {
    const wire::FrameHeader& h = c->h;
    if (h.magic != wire::kMagic || h.version != wire::kProtocolVersion || h.bodyLength > opt.maxBody ||
        h.reserved)
      return false;
    if (h.kind == static_cast<uint8_t>(wire::Kind::Management)) {
      CloseAll(c->fds);
      c->discard = true;
      return h.descriptors == 0;
    }
    if (h.kind != static_cast<uint8_t>(wire::Kind::Request)) return false;
    unsigned takes = 0;
    uint32_t bound = BoundOf(h, c->fault, takes);
    if (!c->fault && (h.bodyLength > bound || h.descriptors > takes || c->fds.size() > h.descriptors))
      c->fault = RPC_X_BAD_STUB_DATA;
    c->discard = c->fault != 0;
    if (c->discard) CloseAll(c->fds);
    return true;
  }

  void Accept() {
    for (;;) {
      int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (fd < 0) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        if ((errno == EMFILE || errno == ENFILE) && spareFd >= 0) {
          // Out of descriptors: the connection is taken and closed, or it would keep the
          // listener readable and this loop spinning.
          ::close(spareFd);
          fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
          if (fd >= 0) ::close(fd);
          spareFd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
          if (fd >= 0) continue;
        }
        return;  // EAGAIN
      }
      auto* c = new Conn;
      c->fd = fd;
      if (sec::TokenFromPeerSocket(fd, c->token) != ERROR_SUCCESS) {
        ::close(fd);
        delete c;
        continue;
      }
      c->uid = c->token->uid;
      c->limited = c->uid != systemUid;
      {
        std::lock_guard<std::mutex> g(m);
        if (c->limited) {
          UidUse& u = use[c->uid];
          if (u.conns >= opt.maxConnectionsPerUid) {
            if (u.conns == 0 && u.bytes == 0) use.erase(c->uid);
            ::close(fd);
            delete c;
            continue;
          }
          ++u.conns;
        }
        conns.insert(c);
      }
      epoll_event ev{};
      ev.events = EPOLLIN | EPOLLONESHOT | EPOLLRDHUP;
      ev.data.ptr = c;
      if (epoll_ctl(epollFd, EPOLL_CTL_ADD, fd, &ev) != 0) Drop(c);
    }
  }

  // Closes the connections whose request is overdue; the time to wait for the next one.
  int Expire() {
    std::vector<Conn*> late;
    int wait = -1;
    {
      std::lock_guard<std::mutex> g(m);
      auto now = Clock::now();
      while (!deadlines.empty() && deadlines.front().first <= now) {
        late.push_back(deadlines.front().second);
        UntimeLocked(late.back());
      }
      if (!deadlines.empty()) {
        auto ms = std::chrono::ceil<std::chrono::milliseconds>(deadlines.front().first - now).count();
        wait = static_cast<int>(std::min<decltype(ms)>(ms, 60000));
      }
    }
    for (Conn* c : late) Drop(c);
    return wait;
  }

  void JoinEnded() {
    std::vector<std::thread> done;
    {
      std::lock_guard<std::mutex> g(m);
      done.swap(ended);
    }
    for (auto& t : done) t.join();
  }

  // Starts a worker (m held); false when no thread could be made.
  bool SpawnLocked() {
    auto it = workers.emplace(workers.end());
    try {
      *it = std::thread(&Impl::Work, this, it);
    } catch (...) {
      workers.erase(it);
      return false;
    }
    ++liveWorkers;
    ++idleWorkers;  // counted idle until it takes an item
    return true;
  }

  void Dispatch() {
    epoll_event evs[64];
    for (;;) {
      int wait = Expire();
      int n = epoll_wait(epollFd, evs, 64, wait);
      if (n < 0) {
        if (errno == EINTR) continue;
        return;
      }
      for (int i = 0; i < n; ++i) {
        void* p = evs[i].data.ptr;
        if (p == &wakeFd) {
          {
            std::lock_guard<std::mutex> g(m);
            if (stopping) return;
          }
          uint64_t v;
          (void)!::read(wakeFd, &v, sizeof v);
          JoinEnded();
          continue;
        }
        if (p == &listenFd) {
          Accept();
          continue;
        }
        Conn* c = static_cast<Conn*>(p);
        Got got = Pump(c);
        if (got == Got::Closed) {
          Drop(c);
          continue;
        }
        if (got == Got::More) {
          Park(c);
          continue;
        }
        std::unique_lock<std::mutex> g(m);
        UntimeLocked(c);
        if (!listening) {
          g.unlock();
          Drop(c);  // new calls are refused once listening stopped
          continue;
        }
        if (active >= opt.maxCalls) {
          g.unlock();
          Bytes out;
          bool sent = c->h.kind == static_cast<uint8_t>(wire::Kind::Request) &&
                      SendFault(c->fd, c->h, RPC_S_SERVER_TOO_BUSY, out, 0);
          EndFrame(c);
          if (sent) {
            Park(c);
          } else {
            Drop(c);
          }
          continue;
        }
        ++active;
        ready.push_back(c);
        if (idleWorkers < ready.size()) SpawnLocked();
        cv.notify_one();
      }
    }
  }

  void Work(std::list<std::thread>::iterator self) {
    std::unique_lock<std::mutex> g(m);
    const unsigned keep = std::max(1u, opt.minThreads) - (opt.minThreads > 1 ? 1 : 0);
    for (;;) {
      bool work = cv.wait_for(g, std::chrono::milliseconds(opt.workerIdleMs), [&] { return stopping || !ready.empty(); });
      if (stopping) break;
      if (!work) {
        if (liveWorkers <= keep) continue;
        // Idle after a burst: this worker ends; the dispatcher joins it.
        --idleWorkers;
        --liveWorkers;
        ended.push_back(std::move(*self));
        workers.erase(self);
        g.unlock();
        uint64_t one = 1;
        (void)!::write(wakeFd, &one, sizeof one);
        return;
      }
      Conn* c = ready.front();
      ready.pop_front();
      --idleWorkers;
      g.unlock();
      bool keepConn = Serve(c);
      // A client's next call usually follows at once: wait for it here a little while,
      // without holding a call slot, before handing the connection back to the
      // dispatcher (which saves a thread switch per call).
      for (;;) {
        EndFrame(c);
        g.lock();
        --active;
        doneCv.notify_all();
        g.unlock();
        if (!keepConn) break;
        pollfd p{c->fd, POLLIN, 0};
        if (::poll(&p, 1, kLingerMs) != 1 || (p.revents & ~POLLIN)) break;
        Got got = Pump(c);
        if (got == Got::Closed) {
          keepConn = false;
          break;
        }
        if (got == Got::More) break;  // parked below, with its time-out
        g.lock();
        const bool live = listening && !stopping;
        const bool take = live && active < opt.maxCalls;
        if (take) ++active;
        g.unlock();
        if (take) {
          keepConn = Serve(c);
          continue;
        }
        // Over the maximum, or no longer listening.
        Bytes out;
        keepConn = live && SendFault(c->fd, c->h, RPC_S_SERVER_TOO_BUSY, out, opt.ioTimeoutMs);
        EndFrame(c);
        break;
      }
      if (keepConn) {
        Park(c);
      } else {
        Drop(c);
      }
      g.lock();
      ++idleWorkers;
    }
    --idleWorkers;
    --liveWorkers;
  }

  // Writes a whole frame within ms (0: only what the socket takes at once).
  static bool Send(int fd, const Bytes& out, unsigned ms) {
    const uint8_t* p = out.data();
    size_t n = out.size();
    const auto until = Clock::now() + std::chrono::milliseconds(ms);
    while (n) {
      ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (w > 0) {
        p += w;
        n -= static_cast<size_t>(w);
        continue;
      }
      if (w < 0 && Interrupted()) continue;
      if (w < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return false;
      auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now()).count();
      if (left <= 0) return false;
      pollfd pf{fd, POLLOUT, 0};
      if (::poll(&pf, 1, static_cast<int>(left)) < 0 && !Interrupted()) return false;
    }
    return true;
  }

  static bool SendFault(int fd, const wire::FrameHeader& req, DWORD code, Bytes& out, unsigned ms) {
    uint8_t b[4];
    std::memcpy(b, &code, 4);
    BuildFrame(out, wire::Kind::Fault, nullptr, req.opnum, req.callId, 0, b, 4);
    std::memcpy(out.data() + offsetof(wire::FrameHeader, iface), req.iface, 16);
    return Send(fd, out, ms);
  }

  const Registered* FindLocked(const wire::FrameHeader& h) {
    GUID id = GuidFromMemoryBytes(h.iface);
    for (auto& r : tables)
      if (r.table.iface->uuid == id && r.table.iface->major == h.ifMajor && h.ifMinor <= r.table.iface->minor) return &r;
    return nullptr;
  }

  // The request read into c; false when the connection is to be closed.
  bool Serve(Conn* c) {
    const wire::FrameHeader& h = c->h;
    Bytes out;
    if (h.kind == static_cast<uint8_t>(wire::Kind::Management)) {
      DWORD st = h.opnum == 0 ? (IsListening() ? RPC_S_OK : RPC_S_NOT_LISTENING) : RPC_S_PROCNUM_OUT_OF_RANGE;
      uint8_t b[4];
      std::memcpy(b, &st, 4);
      BuildFrame(out, wire::Kind::Reply, nullptr, h.opnum, h.callId, 0, b, 4);
      return Send(c->fd, out, opt.ioTimeoutMs);
    }
    if (c->fault) return SendFault(c->fd, h, c->fault, out, opt.ioTimeoutMs);
    DispatchTable t{};
    {
      std::lock_guard<std::mutex> g(m);
      const Registered* r = FindLocked(h);
      if (r) t = r->table;
    }
    if (!t.iface) return SendFault(c->fd, h, RPC_S_UNKNOWN_IF, out, opt.ioTimeoutMs);
    if (h.opnum >= t.iface->procCount) return SendFault(c->fd, h, RPC_S_PROCNUM_OUT_OF_RANGE, out, opt.ioTimeoutMs);
    const Procedure& proc = t.iface->procs[h.opnum];
    RequestFrame frame;
    DWORD err = frame.Decode(*t.iface, proc, c->body.data(), c->bodyGot);
    std::vector<int> fds;
    fds.swap(c->fds);
    EndFrame(c);
    if (err != ERROR_SUCCESS) {
      CloseAll(fds);
      return SendFault(c->fd, h, err, out, opt.ioTimeoutMs);
    }
    error_status_t status = 0;
    DWORD fault = 0;
    {
      ServerCall call{c};
      sec::CallerTokenScope scope(c->token, sec::CallKind::Rpc);
      t_callFds = &fds;
      try {
        status = t.invokers[h.opnum](&call, frame.Slots());
      } catch (const RpcException& e) {
        fault = e.Code() ? e.Code() : RPC_S_CALL_FAILED;
      } catch (...) {
        fault = RPC_S_CALL_FAILED;
      }
      t_callFds = nullptr;
      sec::RevertToSelf();
    }
    // Closed before the reply: a caller that has its answer sees them gone.
    for (int fd : fds)
      if (fd >= 0) ::close(fd);
    fds.clear();
    if (fault) {
      frame.Release();
      return SendFault(c->fd, h, fault, out, opt.ioTimeoutMs);
    }
    std::vector<uint8_t> reply;
    try {
      frame.EncodeReply(status, reply);
    } catch (const RpcException& e) {
      frame.Release();
      return SendFault(c->fd, h, e.Code(), out, opt.ioTimeoutMs);
    }
    BuildFrame(out, wire::Kind::Reply, t.iface, h.opnum, h.callId, 0, reply.data(), reply.size());
    ResetBuffer(reply);
    return Send(c->fd, out, opt.ioTimeoutMs);
  }

  bool IsListening() const {
    std::lock_guard<std::mutex> g(m);
    return listening;
  }

  void StopListening() {
    std::lock_guard<std::mutex> g(m);
    if (!listening) return;
    listening = false;
    // Closed, not only left unserved: a new connection is refused at once.
    if (listenFd >= 0) {
      epoll_ctl(epollFd, EPOLL_CTL_DEL, listenFd, nullptr);
      ::close(listenFd);
      listenFd = -1;
    }
    doneCv.notify_all();
  }

  void WaitCalls() {
    std::unique_lock<std::mutex> g(m);
    doneCv.wait(g, [&] { return !listening && active == 0 && ready.empty(); });
  }

  void Shutdown() {
    StopListening();
    WaitCalls();
    {
      std::lock_guard<std::mutex> g(m);
      stopping = true;
    }
    cv.notify_all();
    if (wakeFd >= 0) {
      uint64_t one = 1;
      (void)!::write(wakeFd, &one, sizeof one);
    }
    if (dispatcher.joinable()) dispatcher.join();
    for (auto& t : workers) t.join();  // no worker is started once stopping is set
    workers.clear();
    JoinEnded();
    {
      std::lock_guard<std::mutex> g(m);
      for (Conn* c : conns) {
        CloseAll(c->fds);
        ::close(c->fd);
        delete c;
      }
      conns.clear();
      deadlines.clear();
      use.clear();
    }
    if (listenFd >= 0) ::close(listenFd);
    listenFd = -1;
    if (spareFd >= 0) ::close(spareFd);
    spareFd = -1;
    if (endpointLock.Held()) ::unlink(path.c_str());
    endpointLock.Unlock();
    if (epollFd >= 0) ::close(epollFd);
    if (wakeFd >= 0) ::close(wakeFd);
    epollFd = wakeFd = -1;
  }
};

Server::Server(ServerOptions options) : impl_(new Impl) {
  impl_->opt = options;
  if (impl_->opt.maxCalls == 0) impl_->opt.maxCalls = 1;
}

Server::~Server() { delete impl_; }

namespace {

bool ValidEndpoint(const std::string& e) {
  if (e.empty() || e == "." || e == ".." || e.size() > 64) return false;
  for (char ch : e)
    if (!(isalnum(static_cast<unsigned char>(ch)) || ch == '_' || ch == '-' || ch == '.')) return false;
  return true;
}

// The largest request body of each procedure: the size of its in parameters when all
// have a fixed size, else no bound of its own.
std::vector<uint32_t> RequestBounds(const Interface& iface) {
  std::vector<uint32_t> r(iface.procCount, UINT32_MAX);
  for (uint32_t i = 0; i < iface.procCount; ++i) {
    const Procedure& p = iface.procs[i];
    uint32_t n = 0;
    bool fixed = true;
    for (uint32_t k = 0; k < p.paramCount && fixed; ++k) {
      if (p.params[k].dir == Dir::Out) continue;
      if (p.params[k].kind == ParamKind::U32) {
        n += 4;
      } else if (p.params[k].kind == ParamKind::Guid) {
        n += 16;
      } else {
        fixed = false;
      }
    }
    if (fixed) r[i] = n;
  }
  return r;
}

// Enough descriptors for every connection the maximum of calls needs.
void RaiseDescriptorLimit(unsigned maxCalls) {
  rlimit rl{};
  if (getrlimit(RLIMIT_NOFILE, &rl) != 0) return;
  rlim_t want = static_cast<rlim_t>(maxCalls) * (2 + wire::kMaxDescriptors) + 256;
  if (rl.rlim_cur >= want) return;
  rl.rlim_cur = std::min(want, rl.rlim_max);
  setrlimit(RLIMIT_NOFILE, &rl);
}

}  // namespace

DWORD Server::UseEndpoint(const std::string& endpoint) {
  Impl& s = *impl_;
  const size_t slash = endpoint.find('/');
  const std::string leaf = slash == std::string::npos ? endpoint : endpoint.substr(slash + 1);
  if (!ValidEndpoint(leaf)) return RPC_S_INVALID_ENDPOINT_FORMAT;
  if (s.endpointLock.Held()) return RPC_S_DUPLICATE_ENDPOINT;
  std::string dir;
  DWORD err = EnsureEndpointDir(true, dir);
  if (err != ERROR_SUCCESS) return err;
  if (slash != std::string::npos) {
    if (err = UserEndpointFolder(endpoint, dir); err != ERROR_SUCCESS) return err;
  }
  std::string path = dir + "/" + leaf;
  vl::fs::FileLock lock;
  vl::fs::FileLock::Options once;
  once.timeoutMs = 0;
  if (int e = lock.Lock(path + ".lock", once); e != 0) return e == EWOULDBLOCK ? RPC_S_DUPLICATE_ENDPOINT : ERROR_ACCESS_DENIED;
  ::unlink(path.c_str());  // the socket of a server that is gone
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  if (fd < 0 || path.size() >= sizeof sa.sun_path) {
    if (fd >= 0) ::close(fd);
    return RPC_S_INVALID_ENDPOINT_FORMAT;
  }
  std::memcpy(sa.sun_path, path.c_str(), path.size() + 1);
  RaiseDescriptorLimit(s.opt.maxCalls);
  int backlog = static_cast<int>(std::max<unsigned>(SOMAXCONN, s.opt.maxCalls + 64));
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::chmod(path.c_str(), 0666) != 0 ||
      ::listen(fd, backlog) != 0) {
    DWORD e = Win32FromErrno(errno);
    ::close(fd);
    ::unlink(path.c_str());
    return e;
  }
  s.listenFd = fd;
  s.endpointLock = std::move(lock);
  s.path = path;
  return ERROR_SUCCESS;
}

DWORD Server::RegisterInterface(const DispatchTable& table) {
  if (!table.iface || !table.invokers) return ERROR_INVALID_PARAMETER;
  DWORD err = ValidateInterface(*table.iface);
  if (err != ERROR_SUCCESS) return err;
  Registered r{table, RequestBounds(*table.iface)};
  std::lock_guard<std::mutex> g(impl_->m);
  for (auto& t : impl_->tables)
    if (t.table.iface->uuid == table.iface->uuid && t.table.iface->major == table.iface->major)
      return RPC_S_ALREADY_REGISTERED;
  impl_->tables.push_back(std::move(r));
  return ERROR_SUCCESS;
}

DWORD Server::UnregisterInterface(const Interface& iface) {
  std::lock_guard<std::mutex> g(impl_->m);
  auto& v = impl_->tables;
  auto it = std::find_if(v.begin(), v.end(), [&](const Registered& t) { return t.table.iface == &iface; });
  if (it == v.end()) return RPC_S_UNKNOWN_IF;
  v.erase(it);
  return ERROR_SUCCESS;
}

DWORD Server::Listen() {
  Impl& s = *impl_;
  std::lock_guard<std::mutex> g(s.m);
  if (s.listening) return RPC_S_ALREADY_LISTENING;
  if (s.listenFd < 0) return RPC_S_NO_PROTSEQS_REGISTERED;
  if (s.epollFd < 0) {
    s.epollFd = epoll_create1(EPOLL_CLOEXEC);
    s.wakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (s.epollFd < 0 || s.wakeFd < 0) return Win32FromErrno(errno);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.ptr = &s.wakeFd;
    epoll_ctl(s.epollFd, EPOLL_CTL_ADD, s.wakeFd, &ev);
  }
  if (s.stopping) return RPC_S_NOT_LISTENING;
  s.systemUid = paths::SystemUid();
  if (s.spareFd < 0) s.spareFd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.ptr = &s.listenFd;
  if (epoll_ctl(s.epollFd, EPOLL_CTL_ADD, s.listenFd, &ev) != 0) return Win32FromErrno(errno);
  s.listening = true;
  s.everListened = true;
  if (!s.dispatcher.joinable()) {
    s.dispatcher = std::thread(&Impl::Dispatch, &s);
    for (unsigned i = 1; i < std::min(s.opt.minThreads, s.opt.maxCalls); ++i) s.SpawnLocked();
  }
  return ERROR_SUCCESS;
}

DWORD Server::StopListening() {
  impl_->StopListening();
  return ERROR_SUCCESS;
}

DWORD Server::WaitListen() {
  {
    std::lock_guard<std::mutex> g(impl_->m);
    if (!impl_->everListened) return RPC_S_NOT_LISTENING;
  }
  impl_->WaitCalls();
  return ERROR_SUCCESS;
}

bool Server::IsListening() const { return impl_->IsListening(); }

unsigned Server::ActiveCalls() const {
  std::lock_guard<std::mutex> g(impl_->m);
  return impl_->active;
}

RPC_STATUS ImpersonateClient(handle_t) {
  sec::TokenPtr caller = sec::CurrentCaller();
  if (!caller) return static_cast<RPC_STATUS>(RPC_S_NO_CALL_ACTIVE);
  sec::ImpersonateToken(std::move(caller));
  return RPC_S_OK;
}

RPC_STATUS RevertToSelf(handle_t) {
  sec::RevertToSelf();
  return RPC_S_OK;
}

int TakeCallDescriptor(unsigned i) {
  if (!t_callFds || i >= t_callFds->size()) return -1;
  return std::exchange((*t_callFds)[i], -1);
}

}  // namespace vl::rpc

RPC_STATUS RpcImpersonateClient(RPC_BINDING_HANDLE binding) { return vl::rpc::ImpersonateClient(binding); }
RPC_STATUS RpcRevertToSelf() { return vl::rpc::RevertToSelf(nullptr); }

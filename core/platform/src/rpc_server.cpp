// RPC server: endpoint socket, interface registry, and the threads that serve calls.
//
// One dispatcher thread accepts connections and waits (epoll, one-shot) for a request on
// each idle connection; a connection with a request goes to a worker, which reads the
// request, runs the manager under the caller's token and writes the reply, then hands
// the connection back. Workers are started on demand up to the maximum of concurrent
// calls and stay until the server ends (minThreads are started with the listener). A request over the maximum goes to a single refusal
// thread that answers RPC_S_SERVER_TOO_BUSY.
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
#include <mutex>
#include <thread>
#include <unordered_set>

#include "rpc_io.h"
#include "vlplatform/rpc.h"
#include "vlplatform/error.h"
#include "vlplatform/fileio.h"
#include "vlplatform/token.h"

namespace vl::rpc {

namespace {

struct Conn {
  int fd = -1;
  sec::TokenPtr token;
};

// The server binding handed to a manager.
struct ServerCall {
  Conn* conn;
};

constexpr int kLingerMs = 10;

}  // namespace

struct Server::Impl {
  ServerOptions opt;
  std::string path;
  int listenFd = -1;
  vl::fs::FileLock endpointLock;  // held while this server owns the endpoint
  int epollFd = -1;
  int wakeFd = -1;

  mutable std::mutex m;
  std::condition_variable cv;      // workers: ready work or stop
  std::condition_variable refuseCv;  // the refusal thread: work or stop
  std::condition_variable doneCv;  // calls ended, workers ended
  std::vector<DispatchTable> tables;
  std::deque<Conn*> ready;
  std::deque<Conn*> refuse;
  std::unordered_set<Conn*> conns;
  unsigned active = 0;  // calls handed to workers and not finished
  unsigned idleWorkers = 0;
  unsigned liveWorkers = 0;
  bool listening = false;
  bool everListened = false;
  bool stopping = false;
  std::thread dispatcher;
  std::thread refuser;
  std::vector<std::thread> workers;  // they end with the server

  ~Impl() { Shutdown(); }

  void Arm(Conn* c) {
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLONESHOT | EPOLLRDHUP;
    ev.data.ptr = c;
    if (epoll_ctl(epollFd, EPOLL_CTL_MOD, c->fd, &ev) != 0) Drop(c);
  }
  void Drop(Conn* c) {
    {
      std::lock_guard<std::mutex> g(m);
      conns.erase(c);
    }
    ::close(c->fd);
    delete c;
  }

  void Accept() {
    for (;;) {
      int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        if (errno == EINTR) continue;
        return;  // EAGAIN, or out of descriptors: the rest wait in the backlog
      }
      auto* c = new Conn;
      c->fd = fd;
      if (sec::TokenFromPeerSocket(fd, c->token) != ERROR_SUCCESS) {
        ::close(fd);
        delete c;
        continue;
      }
      timeval tv{static_cast<time_t>(opt.ioTimeoutMs / 1000), static_cast<suseconds_t>((opt.ioTimeoutMs % 1000) * 1000)};
      setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
      {
        std::lock_guard<std::mutex> g(m);
        conns.insert(c);
      }
      epoll_event ev{};
      ev.events = EPOLLIN | EPOLLONESHOT | EPOLLRDHUP;
      ev.data.ptr = c;
      if (epoll_ctl(epollFd, EPOLL_CTL_ADD, fd, &ev) != 0) Drop(c);
    }
  }

  void Dispatch() {
    epoll_event evs[64];
    for (;;) {
      int n = epoll_wait(epollFd, evs, 64, -1);
      if (n < 0) {
        if (errno == EINTR) continue;
        return;
      }
      for (int i = 0; i < n; ++i) {
        void* p = evs[i].data.ptr;
        if (p == &wakeFd) {
          std::lock_guard<std::mutex> g(m);
          if (stopping) return;
          uint64_t v;
          (void)!::read(wakeFd, &v, sizeof v);
          continue;
        }
        if (p == &listenFd) {
          Accept();
          continue;
        }
        Conn* c = static_cast<Conn*>(p);
        std::unique_lock<std::mutex> g(m);
        if (!listening) {
          g.unlock();
          Drop(c);  // new calls are refused once listening stopped
          continue;
        }
        if (active >= opt.maxCalls) {
          refuse.push_back(c);
          refuseCv.notify_one();
          continue;
        }
        ++active;
        ready.push_back(c);
        if (idleWorkers < ready.size()) {
          ++liveWorkers;
          ++idleWorkers;  // counted idle until it takes the item
          try {
            workers.emplace_back(&Impl::Work, this);
          } catch (...) {
            --liveWorkers;
            --idleWorkers;
          }
        }
        cv.notify_one();
      }
    }
  }

  void Work() {
    std::unique_lock<std::mutex> g(m);
    for (;;) {
      cv.wait(g, [&] { return stopping || !ready.empty(); });
      if (stopping) break;
      Conn* c = ready.front();
      ready.pop_front();
      --idleWorkers;
      g.unlock();
      bool keep = Serve(c);
      // A client's next call usually follows at once: wait for it here a little while,
      // without holding a call slot, before handing the connection back to the
      // dispatcher (which saves a thread switch per call).
      for (;;) {
        g.lock();
        --active;
        doneCv.notify_all();
        g.unlock();
        if (!keep) break;
        pollfd p{c->fd, POLLIN, 0};
        if (::poll(&p, 1, kLingerMs) != 1 || (p.revents & ~POLLIN)) break;
        g.lock();
        bool take = listening && !stopping && active < opt.maxCalls;
        if (take) ++active;
        g.unlock();
        if (!take) break;
        keep = Serve(c);
      }
      if (keep) {
        Arm(c);
      } else {
        Drop(c);
      }
      g.lock();
      ++idleWorkers;
    }
    --idleWorkers;
    --liveWorkers;
  }

  void Refuse() {
    std::unique_lock<std::mutex> g(m);
    for (;;) {
      refuseCv.wait(g, [&] { return stopping || !refuse.empty(); });
      if (stopping) return;
      Conn* c = refuse.front();
      refuse.pop_front();
      g.unlock();
      wire::FrameHeader h{};
      Bytes body, out;
      bool keep = ReadFrame(c->fd, h, body, opt.maxBody) == ERROR_SUCCESS && h.kind == static_cast<uint8_t>(wire::Kind::Request);
      if (keep) keep = SendFault(c->fd, h, RPC_S_SERVER_TOO_BUSY, out);
      if (keep) {
        Arm(c);
      } else {
        Drop(c);
      }
      g.lock();
    }
  }

  static bool SendFault(int fd, const wire::FrameHeader& req, DWORD code, Bytes& out) {
    uint8_t b[4];
    std::memcpy(b, &code, 4);
    BuildFrame(out, wire::Kind::Fault, nullptr, req.opnum, req.callId, 0, b, 4);
    std::memcpy(out.data() + offsetof(wire::FrameHeader, iface), req.iface, 16);
    return WriteAll(fd, out.data(), out.size());
  }

  const DispatchTable* Find(const wire::FrameHeader& h) {
    GUID id = GuidFromMemoryBytes(h.iface);
    std::lock_guard<std::mutex> g(m);
    for (auto& t : tables)
      if (t.iface->uuid == id && t.iface->major == h.ifMajor && h.ifMinor <= t.iface->minor) return &t;
    return nullptr;
  }

  // One request on c; false when the connection is to be closed.
  bool Serve(Conn* c) {
    wire::FrameHeader h{};
    Bytes body, out;
    DWORD err = ReadFrame(c->fd, h, body, opt.maxBody);
    if (err != ERROR_SUCCESS) return false;
    if (h.kind == static_cast<uint8_t>(wire::Kind::Management)) {
      DWORD st = h.opnum == 0 ? (IsListening() ? RPC_S_OK : RPC_S_NOT_LISTENING) : RPC_S_PROCNUM_OUT_OF_RANGE;
      uint8_t b[4];
      std::memcpy(b, &st, 4);
      BuildFrame(out, wire::Kind::Reply, nullptr, h.opnum, h.callId, 0, b, 4);
      return WriteAll(c->fd, out.data(), out.size());
    }
    if (h.kind != static_cast<uint8_t>(wire::Kind::Request)) return false;
    const DispatchTable* t = Find(h);
    if (!t) return SendFault(c->fd, h, RPC_S_UNKNOWN_IF, out);
    if (h.opnum >= t->iface->procCount) return SendFault(c->fd, h, RPC_S_PROCNUM_OUT_OF_RANGE, out);
    const Procedure& proc = t->iface->procs[h.opnum];
    RequestFrame frame;
    err = frame.Decode(*t->iface, proc, body.data(), body.size());
    ResetBuffer(body);
    if (err != ERROR_SUCCESS) return SendFault(c->fd, h, err, out);
    error_status_t status = 0;
    DWORD fault = 0;
    {
      ServerCall call{c};
      sec::CallerTokenScope scope(c->token, sec::CallKind::Rpc);
      try {
        status = t->invokers[h.opnum](&call, frame.Slots());
      } catch (const RpcException& e) {
        fault = e.Code() ? e.Code() : RPC_S_CALL_FAILED;
      } catch (...) {
        fault = RPC_S_CALL_FAILED;
      }
      sec::RevertToSelf();
    }
    if (fault) {
      frame.Release();
      return SendFault(c->fd, h, fault, out);
    }
    std::vector<uint8_t> reply;
    try {
      frame.EncodeReply(status, reply);
    } catch (const RpcException& e) {
      frame.Release();
      return SendFault(c->fd, h, e.Code(), out);
    }
    BuildFrame(out, wire::Kind::Reply, t->iface, h.opnum, h.callId, 0, reply.data(), reply.size());
    ResetBuffer(reply);
    return WriteAll(c->fd, out.data(), out.size());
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
    refuseCv.notify_all();
    if (wakeFd >= 0) {
      uint64_t one = 1;
      (void)!::write(wakeFd, &one, sizeof one);
    }
    if (dispatcher.joinable()) dispatcher.join();
    if (refuser.joinable()) refuser.join();
    for (auto& t : workers) t.join();  // no worker is started once stopping is set
    workers.clear();
    {
      std::lock_guard<std::mutex> g(m);
      for (Conn* c : conns) {
        ::close(c->fd);
        delete c;
      }
      conns.clear();
      refuse.clear();
    }
    if (listenFd >= 0) ::close(listenFd);
    listenFd = -1;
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

// Enough descriptors for every connection the maximum of calls needs.
void RaiseDescriptorLimit(unsigned maxCalls) {
  rlimit rl{};
  if (getrlimit(RLIMIT_NOFILE, &rl) != 0) return;
  rlim_t want = static_cast<rlim_t>(maxCalls) * 2 + 256;
  if (rl.rlim_cur >= want) return;
  rl.rlim_cur = std::min(want, rl.rlim_max);
  setrlimit(RLIMIT_NOFILE, &rl);
}

}  // namespace

DWORD Server::UseEndpoint(const std::string& endpoint) {
  Impl& s = *impl_;
  if (!ValidEndpoint(endpoint)) return RPC_S_INVALID_ENDPOINT_FORMAT;
  if (s.endpointLock.Held()) return RPC_S_DUPLICATE_ENDPOINT;
  std::string dir;
  DWORD err = EnsureEndpointDir(true, dir);
  if (err != ERROR_SUCCESS) return err;
  std::string path = dir + "/" + endpoint;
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
  std::lock_guard<std::mutex> g(impl_->m);
  for (auto& t : impl_->tables)
    if (t.iface->uuid == table.iface->uuid && t.iface->major == table.iface->major) return RPC_S_ALREADY_REGISTERED;
  impl_->tables.push_back(table);
  return ERROR_SUCCESS;
}

DWORD Server::UnregisterInterface(const Interface& iface) {
  std::lock_guard<std::mutex> g(impl_->m);
  auto& v = impl_->tables;
  auto it = std::find_if(v.begin(), v.end(), [&](const DispatchTable& t) { return t.iface == &iface; });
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
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.ptr = &s.listenFd;
  if (epoll_ctl(s.epollFd, EPOLL_CTL_ADD, s.listenFd, &ev) != 0) return Win32FromErrno(errno);
  s.listening = true;
  s.everListened = true;
  if (!s.dispatcher.joinable()) {
    s.dispatcher = std::thread(&Impl::Dispatch, &s);
    s.refuser = std::thread(&Impl::Refuse, &s);
    for (unsigned i = 1; i < s.opt.minThreads; ++i) {
      ++s.liveWorkers;
      ++s.idleWorkers;
      s.workers.emplace_back(&Impl::Work, &s);
    }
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

}  // namespace vl::rpc

RPC_STATUS RpcImpersonateClient(RPC_BINDING_HANDLE binding) { return vl::rpc::ImpersonateClient(binding); }
RPC_STATUS RpcRevertToSelf() { return vl::rpc::RevertToSelf(nullptr); }

// vllumisvc: the device service of V100 readers, simulated.
//   vllumisvc --control SOCK --reader kind=K[,packet=SOCK][,pipe=NAME][,desc=TEXT][,index=N] ...
// Listens on the main socket of the service folder (<run>/lumidigm/service.sock, one
// SOCK_SEQPACKET message per request and reply) and lists the readers in the order given:
// service id 100 + i, device index i unless index= says otherwise. A reader of kind 3 or
// more gets a stream socket in the same folder (pipe=NAME, default v100-<i>) that relays
// each prefixed packet to the vlv100sim packet socket given by packet=, or to a simulated
// reader of this process when none is given. Prints "READY" when listening and serves until
// SIGTERM or SIGINT.
// Control lines (one per connection, peers of this uid only):
//   status I S        code-2 replies for reader I carry status S
//   count N | count off   code-0 replies announce N readers
//   drop | short | long   the next main-pipe request gets no reply (the connection
//                         closes) / a reply one byte short / one byte long
//   bad-name NAME     the next details reply names the pipe NAME
//   unterminated      the next details reply's pipe name fills its field without a zero
//   vanish            the next relayed reply is cut in half and its connection closed
//   reader I LINE     LINE to the simulated reader I (vlv100sim's control language)
//   history           the main-pipe requests so far ("code:index" ;-separated)
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "vlplatform/paths.h"
#include "vlplatform/streamio.h"
#include "vlstandin/controlserver.h"
#include "vlv100/service.h"
#include "vlv100sim/reader.h"

namespace {

using vl::io::ReadFull;
using vl::io::SendFull;

using namespace vl::v100;

std::atomic<bool> g_stop{false};

struct ReaderSpec {
  uint32_t kind = 3;
  uint32_t index = 0;
  uint32_t status = 0;
  std::string packet, pipe, desc;
  std::unique_ptr<vl::v100sim::Reader> sim;
  int listen = -1;
};

struct State {
  std::mutex mu;
  std::vector<std::unique_ptr<ReaderSpec>> readers;
  int64_t count = -1;
  bool drop = false, shorter = false, longer = false, unterminated = false, vanish = false;
  std::string bad_name;
  bool has_bad_name = false;
  std::vector<std::string> history;
};
State g;

void Put32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
}
uint32_t Get32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | uint32_t(p[3]) << 24; }

int Listen(const std::string& path, int type) {
  sockaddr_un addr{};
  if (path.size() >= sizeof addr.sun_path) return -1;
  const int fd = ::socket(AF_UNIX, type | SOCK_CLOEXEC, 0);
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.c_str(), path.size());
  ::unlink(path.c_str());
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::chmod(path.c_str(), 0666) != 0 ||
      ::listen(fd, 16) != 0) {
    std::perror(("vllumisvc: " + path).c_str());
    if (fd >= 0) ::close(fd);
    return -1;
  }
  return fd;
}


// The prefix and the bytes after it in one call.
bool SendPrefixed(int fd, const uint8_t prefix[12], const uint8_t* p, size_t n) {
  iovec v[2] = {{const_cast<uint8_t*>(prefix), 12}, {const_cast<uint8_t*>(p), n}};
  msghdr m{};
  m.msg_iov = v;
  m.msg_iovlen = 2;
  const ssize_t r = ::sendmsg(fd, &m, MSG_NOSIGNAL);
  if (r < 0) return false;
  const size_t sent = size_t(r);
  if (sent < 12) return SendFull(fd, prefix + sent, 12 - sent) && SendFull(fd, p, n);
  return SendFull(fd, p + (sent - 12), n - (sent - 12));
}

int ConnectStream(const std::string& path) {
  sockaddr_un addr{};
  if (path.size() >= sizeof addr.sun_path) return -1;
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.c_str(), path.size());
  if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return fd;
  if (fd >= 0) ::close(fd);
  return -1;
}

void Reply(int c, std::vector<uint8_t> r) {
  bool drop, shorter, longer;
  {
    std::lock_guard<std::mutex> l(g.mu);
    drop = std::exchange(g.drop, false);
    shorter = std::exchange(g.shorter, false);
    longer = std::exchange(g.longer, false);
  }
  if (drop) {
    ::shutdown(c, SHUT_RDWR);
    return;
  }
  if (shorter) r.pop_back();
  if (longer) r.push_back(0);
  ::send(c, r.data(), r.size(), MSG_NOSIGNAL);
}

void ServeMain(int c) {
  uint8_t req[kMainRequestSize + 1];
  for (;;) {
    const ssize_t n = ::recv(c, req, sizeof req, 0);
    if (n != ssize_t(kMainRequestSize)) return;
    const uint32_t code = Get32(req), index = Get32(req + 4);
    std::unique_lock<std::mutex> l(g.mu);
    g.history.push_back(std::to_string(code) + ":" + std::to_string(index));
    if (code == kRequestCount) {
      std::vector<uint8_t> r(kCountReplySize);
      Put32(&r[4], g.count >= 0 ? uint32_t(g.count) : uint32_t(g.readers.size()));
      l.unlock();
      Reply(c, std::move(r));
    } else if (code == kRequestReader) {
      std::vector<uint8_t> r(kReaderReplySize);
      if (index >= g.readers.size()) {
        Put32(&r[kReaderReplyStatus], 1);
      } else {
        const ReaderSpec& s = *g.readers[index];
        Put32(&r[0], 100 + index);
        Put32(&r[4], s.index);
        Put32(&r[8], s.kind);
        Put32(&r[12], 4242 + index);
        std::snprintf(reinterpret_cast<char*>(&r[kReaderReplyPath]), kTextField,
                      "\\\\?\\usb#vid_1fae&pid_0021#%u#{06b62f68-e35e-4f57-8be2-a5bc6cccc708}", index);
        Put32(&r[kReaderReplyStatus], s.status);
      }
      l.unlock();
      Reply(c, std::move(r));
    } else if (code == kRequestDetails) {
      std::vector<uint8_t> r(kDetailsReplySize);
      const uint32_t i = index - 100;
      if (i < g.readers.size()) {
        const ReaderSpec& s = *g.readers[i];
        std::snprintf(reinterpret_cast<char*>(&r[0]), kTextField, "%s", s.desc.c_str());
        std::string name = std::exchange(g.has_bad_name, false) ? g.bad_name : s.pipe;
        if (std::exchange(g.unterminated, false)) name.assign(kTextField, 'p');
        std::memcpy(&r[kTextField], name.data(), std::min(name.size(), kTextField));
      }
      l.unlock();
      Reply(c, std::move(r));
    } else {
      return;
    }
  }
}

// One connection to a reader's socket: prefixed packets in, prefixed replies out.
void ServeReader(ReaderSpec& s, int c) {
  int relay = -1;
  std::vector<uint8_t> buf;
  for (;;) {
    uint8_t prefix[12];
    if (ReadFull(c, prefix, 12) != 1) break;
    const uint32_t n = Get32(prefix + 8);
    if (n > (1u << 20)) break;
    buf.resize(n);
    if (ReadFull(c, buf.data(), n) != 1) break;
    std::vector<uint8_t> reply;
    if (s.sim) {
      auto r = s.sim->Answer(buf.data(), n);
      if (!r) continue;
      reply = std::move(*r);
    } else {
      if (relay < 0) relay = ConnectStream(s.packet);
      uint8_t back[12];
      if (relay < 0 || !SendFull(relay, prefix, 12) || !SendFull(relay, buf.data(), n) ||
          ReadFull(relay, back, 12) != 1)
        break;
      const uint32_t m = Get32(back + 8);
      if (m > (1u << 20)) break;
      reply.resize(m);
      if (ReadFull(relay, reply.data(), m) != 1) break;
    }
    bool vanish;
    {
      std::lock_guard<std::mutex> l(g.mu);
      vanish = std::exchange(g.vanish, false);
    }
    uint8_t out[12] = {};
    Put32(out + 8, uint32_t(reply.size()));
    if (!SendPrefixed(c, out, reply.data(), vanish ? reply.size() / 2 : reply.size()) || vanish) break;
  }
  if (relay >= 0) ::close(relay);
}

std::string Control(const std::string& line) {
  std::istringstream in(line);
  std::vector<std::string> w;
  for (std::string s; in >> s;) w.push_back(s);
  if (w.empty()) return "ERR empty command";
  std::lock_guard<std::mutex> l(g.mu);
  const auto num = [](const std::string& t, unsigned long* v) {
    char* end = nullptr;
    *v = std::strtoul(t.c_str(), &end, 0);
    return !t.empty() && *end == 0 && t[0] != '-';
  };
  unsigned long a = 0, b = 0;
  if (w[0] == "status" && w.size() == 3 && num(w[1], &a) && num(w[2], &b) && a < g.readers.size()) {
    g.readers[a]->status = uint32_t(b);
    return "OK";
  }
  if (w[0] == "count" && w.size() == 2) {
    if (w[1] == "off") g.count = -1;
    else if (num(w[1], &a)) g.count = int64_t(uint32_t(a));
    else return "ERR count N | off";
    return "OK";
  }
  if (w.size() == 1 && (w[0] == "drop" || w[0] == "short" || w[0] == "long" || w[0] == "vanish" || w[0] == "unterminated")) {
    (w[0] == "drop" ? g.drop : w[0] == "short" ? g.shorter : w[0] == "long" ? g.longer : w[0] == "vanish" ? g.vanish
                                                                                                          : g.unterminated) = true;
    return "OK";
  }
  if (w[0] == "bad-name" && w.size() == 2) {
    g.bad_name = w[1];
    g.has_bad_name = true;
    return "OK";
  }
  if (w[0] == "reader" && w.size() >= 3 && num(w[1], &a) && a < g.readers.size() && g.readers[a]->sim) {
    const size_t at = line.find(w[2], line.find(w[1]) + w[1].size());
    return g.readers[a]->sim->Execute(line.substr(at));
  }
  if (w[0] == "history" && w.size() == 1) {
    std::string out = "OK ";
    for (const std::string& h : g.history) out += h + ";";
    if (out.back() == ';') out.pop_back();
    return out;
  }
  return "ERR unknown command";
}

bool ParseReader(const std::string& spec, size_t i, ReaderSpec& s) {
  std::stringstream in(spec);
  s.index = uint32_t(i);
  s.pipe = "v100-" + std::to_string(i);
  s.desc = "V100 reader vid_1fae&pid_0021 #" + std::to_string(i);
  for (std::string kv; std::getline(in, kv, ',');) {
    const size_t eq = kv.find('=');
    if (eq == std::string::npos) return false;
    const std::string k = kv.substr(0, eq), v = kv.substr(eq + 1);
    if (k == "kind") s.kind = uint32_t(std::strtoul(v.c_str(), nullptr, 0));
    else if (k == "index") s.index = uint32_t(std::strtoul(v.c_str(), nullptr, 0));
    else if (k == "packet") s.packet = v;
    else if (k == "pipe") s.pipe = v;
    else if (k == "desc") s.desc = v;
    else return false;
  }
  if (s.packet.empty()) s.sim = std::make_unique<vl::v100sim::Reader>();
  return true;
}

void OnSignal(int) { g_stop = true; }

}  // namespace

int main(int argc, char** argv) {
  std::string control;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--control" && i + 1 < argc) {
      control = argv[++i];
    } else if (a == "--reader" && i + 1 < argc) {
      auto s = std::make_unique<ReaderSpec>();
      if (!ParseReader(argv[++i], g.readers.size(), *s)) {
        std::fprintf(stderr, "vllumisvc: bad reader %s\n", argv[i]);
        return 2;
      }
      g.readers.push_back(std::move(s));
    } else {
      std::fprintf(stderr, "usage: vllumisvc --control SOCK --reader kind=K[,packet=SOCK][,pipe=NAME][,desc=TEXT][,index=N] ...\n");
      return 2;
    }
  }
  if (control.empty()) {
    std::fprintf(stderr, "vllumisvc: --control is needed\n");
    return 2;
  }
  struct sigaction sa{};
  sa.sa_handler = OnSignal;
  ::sigaction(SIGTERM, &sa, nullptr);
  ::sigaction(SIGINT, &sa, nullptr);
  ::signal(SIGPIPE, SIG_IGN);

  const std::string dir = ServiceDir();
  vl::paths::MakeDirs(vl::paths::RunDir(), 0755);
  if (!vl::paths::MakeSharedDir(dir, true)) {
    std::fprintf(stderr, "vllumisvc: cannot make the service folder %s\n", dir.c_str());
    return 1;
  }
  vl::standin::ControlServer ctl;
  if (!ctl.Start(control.substr(0, control.rfind('/')), control, Control)) {
    std::fprintf(stderr, "vllumisvc: cannot listen on %s\n", control.c_str());
    return 1;
  }
  const int main_fd = Listen(MainSocketPath(), SOCK_SEQPACKET);
  if (main_fd < 0) return 1;
  for (auto& s : g.readers) {
    if (s->kind >= 3 && (s->listen = Listen(ReaderSocketPath(s->pipe), SOCK_STREAM)) < 0) return 1;
  }
  std::printf("READY\n");
  std::fflush(stdout);

  std::mutex conn_mu;
  std::vector<int> conns;
  std::vector<std::thread> threads;
  while (!g_stop) {
    std::vector<pollfd> p{{main_fd, POLLIN, 0}};
    for (auto& s : g.readers)
      if (s->listen >= 0) p.push_back({s->listen, POLLIN, 0});
    if (::poll(p.data(), p.size(), 100) <= 0) continue;
    for (size_t i = 0; i < p.size(); ++i) {
      if (!(p[i].revents & POLLIN)) continue;
      const int c = ::accept4(p[i].fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      {
        std::lock_guard<std::mutex> l(conn_mu);
        conns.push_back(c);
      }
      ReaderSpec* reader = nullptr;
      for (auto& s : g.readers)
        if (s->listen == p[i].fd) reader = s.get();
      threads.emplace_back([c, reader, &conn_mu, &conns] {
        if (reader) ServeReader(*reader, c);
        else ServeMain(c);
        std::lock_guard<std::mutex> l(conn_mu);
        ::shutdown(c, SHUT_RDWR);
      });
    }
  }
  {
    std::lock_guard<std::mutex> l(conn_mu);
    for (int c : conns) ::shutdown(c, SHUT_RDWR);
  }
  for (auto& t : threads) t.join();
  for (int c : conns) ::close(c);
  ctl.Stop();
  ::unlink(MainSocketPath().c_str());
  for (auto& s : g.readers)
    if (s->listen >= 0) ::unlink(ReaderSocketPath(s->pipe).c_str());
  return 0;
}

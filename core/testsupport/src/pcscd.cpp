// A private pcscd with vpcd readers, and the virtual card; see vltest/pcscd.h.
#include "vltest/pcscd.h"

#include <PCSC/winscard.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>

namespace vltest {

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kBound = std::chrono::seconds(30);

// pcsc-lite's client reads PCSCLITE_CSOCK_NAME once per process, so every daemon of this
// process listens at the same path: a folder made on first use and removed at exit.
std::string ProcessSocketDir() {
  static const std::string dir = [] {
    char tmpl[] = "/tmp/vlpcscd.XXXXXX";
    const char* d = mkdtemp(tmpl);
    std::string out = d ? d : "/tmp";
    static std::string keep = out;
    atexit([] {
      unlink((keep + "/pcscd.comm").c_str());
      rmdir(keep.c_str());
    });
    return out;
  }();
  return dir;
}

bool PortFree(int port) {
  const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  const bool ok = bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(s);
  return ok;
}

int FreePortPair() {
  std::mt19937 rng(static_cast<unsigned>(getpid()) ^ static_cast<unsigned>(Clock::now().time_since_epoch().count()));
  // Below the kernel's ephemeral ports, so that no client socket takes the pair meanwhile.
  std::uniform_int_distribution<int> pick(20000, 32000);
  for (int i = 0; i < 200; ++i) {
    const int p = pick(rng);
    if (PortFree(p) && PortFree(p + 1)) return p;
  }
  return 0;
}

bool Exists(const std::string& path) {
  struct stat st{};
  return stat(path.c_str(), &st) == 0;
}

std::vector<std::string> SplitMulti(const char* p, size_t n) {
  std::vector<std::string> out;
  size_t pos = 0;
  while (pos < n && p[pos]) {
    const size_t len = strnlen(p + pos, n - pos);
    out.emplace_back(p + pos, len);
    pos += len + 1;
  }
  return out;
}

bool SendAll(int fd, const uint8_t* p, size_t n) {
  while (n) {
    const ssize_t w = send(fd, p, n, MSG_NOSIGNAL);
    if (w <= 0) return false;
    p += w;
    n -= size_t(w);
  }
  return true;
}

// Reads n bytes, also watching the wake pipe: false when the peer closed or we were woken.
bool RecvAll(int fd, int wake, uint8_t* p, size_t n) {
  while (n) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {wake, POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (fds[1].revents) return false;
    const int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_QUICKACK, &one, sizeof one);
    const ssize_t r = recv(fd, p, n, 0);
    if (r <= 0) return false;
    p += r;
    n -= size_t(r);
  }
  return true;
}

}  // namespace

// ---- Pcscd -----------------------------------------------------------------------------

Pcscd::Pcscd(std::string dir) : dir_(std::move(dir)) {
  mkdir(dir_.c_str(), 0755);
  socket_ = ProcessSocketDir() + "/pcscd.comm";
}

Pcscd::~Pcscd() {
  Stop();
  if (varSet_) {
    if (savedSocketVar_)
      setenv("PCSCLITE_CSOCK_NAME", savedSocketVar_->c_str(), 1);
    else
      unsetenv("PCSCLITE_CSOCK_NAME");
  }
}

std::string Pcscd::Reader(int slot) const { return name_ + " 00 0" + std::to_string(slot); }

bool Pcscd::Start(const std::string& friendlyName) {
  // A port pair that another process took in between fails the start: another pair then.
  for (int attempt = 0; attempt < 3; ++attempt) {
    if (StartOnce(friendlyName)) return true;
    port_ = 0;
  }
  return false;
}

bool Pcscd::StartOnce(const std::string& friendlyName) {
  if (pid_ > 0) return false;
  name_ = friendlyName;
  if (!port_) port_ = FreePortPair();
  if (!port_) {
    fprintf(stderr, "pcscd fixture: no free port pair\n");
    return false;
  }
  const std::string conf = dir_ + "/conf";
  mkdir(conf.c_str(), 0755);
  {
    std::ofstream f(conf + "/vpcd", std::ios::trunc);
    char port[16];
    snprintf(port, sizeof port, "0x%X", port_);
    f << "FRIENDLYNAME \"" << friendlyName << "\"\nDEVICENAME   /dev/null:" << port
      << "\nLIBPATH      /usr/lib/pcsc/drivers/serial/libifdvpcd.so\nCHANNELID    " << port << "\n";
  }
  unlink(socket_.c_str());
  if (!varSet_) {
    const char* old = getenv("PCSCLITE_CSOCK_NAME");
    if (old) savedSocketVar_ = old;
    varSet_ = true;
  }
  setenv("PCSCLITE_CSOCK_NAME", socket_.c_str(), 1);

  const std::string log = dir_ + "/pcscd.log";
  std::string sock = socket_;
  std::vector<std::string> args = {"systemd-socket-activate", "-l", sock, "/usr/sbin/pcscd", "-f", "-c", conf};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::string tool;
  for (const char* t : {"/usr/bin/systemd-socket-activate", "/bin/systemd-socket-activate"})
    if (tool.empty() && access(t, X_OK) == 0) tool = t;
  if (tool.empty()) {
    fprintf(stderr, "pcscd fixture: no systemd-socket-activate\n");
    return false;
  }
  const int in = open("/dev/null", O_RDONLY | O_CLOEXEC);
  const int out = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  const pid_t parent = getpid();
  pid_ = fork();
  if (pid_ == 0) {
    // The daemon dies with the test (a test killed by its time-out leaves none behind).
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) _exit(127);
    if (in >= 0) dup2(in, 0);
    if (out >= 0) {
      dup2(out, 1);
      dup2(out, 2);
    }
    execv(tool.c_str(), argv.data());
    _exit(127);
  }
  if (in >= 0) close(in);
  if (out >= 0) close(out);
  if (pid_ < 0) {
    fprintf(stderr, "pcscd fixture: cannot start systemd-socket-activate: %s\n", strerror(errno));
    pid_ = -1;
    return false;
  }
  if (!WaitReady()) {
    fprintf(stderr, "pcscd fixture: the daemon did not come up (log %s)\n", log.c_str());
    Stop();
    return false;
  }
  return true;
}

bool Pcscd::WaitReady() {
  const auto deadline = Clock::now() + kBound;
  while (!Exists(socket_)) {
    if (Clock::now() > deadline || waitpid(pid_, nullptr, WNOHANG) == pid_) return false;
    usleep(2000);
  }
  while (Clock::now() < deadline) {
    const auto names = ListReaders();
    bool both = false;
    for (const auto& n : names)
      if (n == Reader(1)) both = true;
    if (both) return true;
    usleep(5000);
  }
  return false;
}

std::vector<std::string> Pcscd::ListReaders() {
  std::vector<std::string> out;
  SCARDCONTEXT c = 0;
  if (SCardEstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, &c) != SCARD_S_SUCCESS) return out;
  char buf[2048];
  DWORD n = sizeof buf;
  if (SCardListReaders(c, nullptr, buf, &n) == SCARD_S_SUCCESS) out = SplitMulti(buf, n);
  SCardReleaseContext(c);
  return out;
}

bool Pcscd::WaitCard(const std::string& reader, bool present) {
  SCARDCONTEXT c = 0;
  if (SCardEstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, &c) != SCARD_S_SUCCESS) return false;
  SCARD_READERSTATE st{};
  st.szReader = reader.c_str();
  st.dwCurrentState = SCARD_STATE_UNAWARE;
  const auto deadline = Clock::now() + kBound;
  bool ok = false;
  while (Clock::now() < deadline) {
    const LONG rv = SCardGetStatusChange(c, 1000, &st, 1);
    if (rv != SCARD_S_SUCCESS && rv != SCARD_E_TIMEOUT) break;
    const bool has = (st.dwEventState & SCARD_STATE_PRESENT) != 0;
    // A card counts once it answered its ATR (not mute).
    if (has == present && (!present || !(st.dwEventState & SCARD_STATE_MUTE))) {
      ok = true;
      break;
    }
    st.dwCurrentState = st.dwEventState & ~SCARD_STATE_CHANGED;
  }
  SCardReleaseContext(c);
  return ok;
}

void Pcscd::Kill() {
  if (pid_ <= 0) return;
  kill(pid_, SIGKILL);
  waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

void Pcscd::Stop() {
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  waitpid(pid_, nullptr, 0);
  pid_ = -1;
  unlink(socket_.c_str());
}

bool Pcscd::Restart(const std::string& friendlyName) {
  Stop();
  return Start(friendlyName);
}

// ---- VirtualCard -----------------------------------------------------------------------

VirtualCard::VirtualCard(Bytes atr) : atr_(std::move(atr)) {}

VirtualCard::~VirtualCard() { Remove(); }

void VirtualCard::SetResponse(const Bytes& apdu, const Bytes& response) {
  std::lock_guard<std::mutex> g(lock_);
  table_[apdu] = response;
}

void VirtualCard::SetHandler(Handler handler) {
  std::lock_guard<std::mutex> g(lock_);
  handler_ = std::move(handler);
}

void VirtualCard::SetAtr(Bytes atr) {
  std::lock_guard<std::mutex> g(lock_);
  atr_ = std::move(atr);
}

bool VirtualCard::Insert(int port) {
  Remove();
  const auto deadline = Clock::now() + kBound;
  while (Clock::now() < deadline) {
    const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0) return false;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
      const int one = 1;
      setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      if (pipe2(wake_, O_CLOEXEC) != 0) {
        close(s);
        return false;
      }
      {
        std::lock_guard<std::mutex> g(lock_);
        fd_ = s;
      }
      thread_ = std::thread([this, s] { Serve(s); });
      return true;
    }
    close(s);
    usleep(5000);  // the reader is not listening yet
  }
  return false;
}

void VirtualCard::Remove() {
  if (thread_.joinable()) {
    if (wake_[1] >= 0) (void)!write(wake_[1], "x", 1);
    {
      std::lock_guard<std::mutex> g(lock_);
      removing_ = true;
      release_ = true;
    }
    changed_.notify_all();
    thread_.join();
  }
  for (int& f : wake_) {
    if (f >= 0) close(f);
    f = -1;
  }
  std::lock_guard<std::mutex> g(lock_);
  release_ = false;
  held_ = false;
  removing_ = false;
}

bool VirtualCard::Inserted() const {
  std::lock_guard<std::mutex> g(lock_);
  return fd_ >= 0;
}

std::vector<Bytes> VirtualCard::History() const {
  std::lock_guard<std::mutex> g(lock_);
  return history_;
}

void VirtualCard::ClearHistory() {
  std::lock_guard<std::mutex> g(lock_);
  history_.clear();
}

void VirtualCard::DropAtApdu(int n) {
  std::lock_guard<std::mutex> g(lock_);
  dropAt_ = seen_ + n;
}

void VirtualCard::HoldAtApdu(int n) {
  std::lock_guard<std::mutex> g(lock_);
  holdAt_ = seen_ + n;
}

bool VirtualCard::WaitHeld() {
  std::unique_lock<std::mutex> g(lock_);
  return changed_.wait_for(g, kBound, [this] { return held_; });
}

void VirtualCard::ReleaseHeld() {
  {
    std::lock_guard<std::mutex> g(lock_);
    release_ = true;
  }
  changed_.notify_all();
}

Bytes VirtualCard::Answer(const Bytes& apdu) {
  auto it = table_.find(apdu);
  if (it != table_.end()) return it->second;
  if (handler_) return handler_(apdu);
  return {0x6D, 0x00};
}

void VirtualCard::Serve(int fd) {
  while (true) {
    uint8_t head[2];
    if (!RecvAll(fd, wake_[0], head, 2)) break;
    const size_t n = size_t(head[0]) << 8 | head[1];
    Bytes msg(n);
    if (n && !RecvAll(fd, wake_[0], msg.data(), n)) break;
    Bytes reply;
    bool answer = false;
    if (n == 1 && msg[0] <= 0x02) {
      continue;  // power off, power on, reset
    } else if (n == 1 && msg[0] == 0x04) {
      std::lock_guard<std::mutex> g(lock_);
      reply = atr_;
      answer = true;
    } else {
      std::unique_lock<std::mutex> g(lock_);
      history_.push_back(msg);
      ++seen_;
      if (dropAt_ && seen_ == dropAt_) {
        dropAt_ = 0;
        break;
      }
      if (holdAt_ && seen_ == holdAt_) {
        holdAt_ = 0;
        held_ = true;
        changed_.notify_all();
        changed_.wait(g, [this] { return release_; });
        held_ = false;
        release_ = false;
        if (removing_) break;  // removed while the answer was held: never answered
      }
      reply = Answer(msg);
      answer = true;
    }
    if (answer) {
      uint8_t len[2] = {uint8_t(reply.size() >> 8), uint8_t(reply.size())};
      if (!SendAll(fd, len, 2) || !SendAll(fd, reply.data(), reply.size())) break;
    }
  }
  std::lock_guard<std::mutex> g(lock_);
  close(fd);
  fd_ = -1;
}

}  // namespace vltest

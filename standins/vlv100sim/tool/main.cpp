// vlv100sim: one simulated V100 reader on a serial line, commanded on a control socket.
//   vlv100sim --control SOCK (--serial PATH | --openpty) [--framing rs232|nx] [--packet SOCK]
// The control socket's folder must be 0700 and this uid's; the socket is made 0600 and
// answers only peers of this uid, one line in, one reply line out. --openpty makes the
// line itself and serves its master end. --packet also serves packets on a Unix socket:
// each packet behind 8 zero bytes and its u32 length, each reply the same way.
// When ready it prints "READY serial=<path>" and serves until SIGTERM or SIGINT.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "vlplatform/streamio.h"
#include "vlv100sim/reader.h"

namespace {

using vl::io::ReadFull;

// Set by OnSignal and polled by both accept loops and the serial loop.
std::atomic<bool> g_stop{false};
constexpr size_t kMaxLine = 4096;

int Listen(const std::string& path, bool folder_private) {
  // The path must leave room in sun_path for the terminating NUL, which the zeroed addr supplies.
  if (path.size() >= sizeof(sockaddr_un{}.sun_path)) return -1;
  // The folder is everything before the last '/'; a bare name gives an empty folder and fails the
  // private check.
  const std::string folder = path.substr(0, path.rfind('/') == std::string::npos ? 0 : path.rfind('/'));
  struct stat st;
  // lstat does not follow a symlink, so the folder must be a real directory owned by this euid
  // with mode exactly 0700.
  if (folder_private && (folder.empty() || ::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) ||
                         st.st_uid != ::geteuid() || (st.st_mode & 0777) != 0700)) {
    std::fprintf(stderr, "vlv100sim: %s must be in a folder of this uid with mode 0700\n", path.c_str());
    return -1;
  }
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.c_str(), path.size());
  ::unlink(path.c_str());
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::chmod(path.c_str(), 0600) != 0 || ::listen(fd, 8) != 0) {
    std::perror("vlv100sim: socket");
    if (fd >= 0) ::close(fd);
    return -1;
  }
  return fd;
}

bool SameUid(int c) {
  ucred cred{};
  socklen_t len = sizeof cred;
  // SO_PEERCRED reports the uid of the connecting process.
  return ::getsockopt(c, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && cred.uid == ::geteuid();
}

// Accepts connections until stopped, handing each to serve().
template <class F>
void AcceptLoop(int listen_fd, F serve) {
  // Connections are served one at a time on this thread, so one client can hold the loop for up to
  // the 2 s timeouts.
  while (!g_stop) {
    pollfd p{listen_fd, POLLIN, 0};
    // A 100 ms poll bounds how long the loop takes to notice g_stop.
    if (::poll(&p, 1, 100) != 1) continue;
    const int c = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) continue;
    timeval tv{2, 0};
    ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(c, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    serve(c);
    ::close(c);
  }
}

void ServeControl(vl::v100sim::Reader& reader, int c) {
  std::string reply;
  if (!SameUid(c)) {
    reply = "ERR access denied";
  } else {
    std::string line;
    bool done = false;
    char buf[512];
    // Reads up to the first newline; bytes after it in the same read are discarded, so each
    // connection carries exactly one command.
    while (!done && line.size() <= kMaxLine) {
      const ssize_t n = ::read(c, buf, sizeof buf);
      if (n <= 0) break;
      for (ssize_t i = 0; i < n && !done; ++i) {
        if (buf[i] == '\n') done = true;
        else line += buf[i];
      }
    }
    // A trailing CR is dropped so CRLF lines work.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    reply = line.size() > kMaxLine ? "ERR line too long" : !done ? "ERR no complete line" : reader.Execute(line);
  }
  reply += "\n";
  ::send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
}


// Uses the same prefix framing as the USB face, but over a stream and without TakeLineFaults, so
// announce and vanish never act here; the faults handled in Answer still do.
void ServePackets(vl::v100sim::Reader& reader, int c) {
  if (!SameUid(c)) return;
  std::vector<uint8_t> buf;
  for (;;) {
    uint8_t prefix[12];
    // Any result other than 1 from ReadFull ends the connection.
    if (ReadFull(c, prefix, 12) != 1) return;
    const uint32_t n = prefix[8] | prefix[9] << 8 | prefix[10] << 16 | uint32_t(prefix[11]) << 24;
    if (n > (1u << 20)) return;
    buf.resize(n);
    if (ReadFull(c, buf.data(), n) != 1) return;
    auto reply = reader.Answer(buf.data(), n);
    // A dropped reply sends nothing, and the next request is read.
    if (!reply) continue;
    uint8_t out[12] = {};
    const uint32_t m = uint32_t(reply->size());
    for (int i = 0; i < 4; ++i) out[8 + i] = uint8_t(m >> (8 * i));
    if (::send(c, out, 12, MSG_NOSIGNAL) != 12 ||
        ::send(c, reply->data(), reply->size(), MSG_NOSIGNAL) != ssize_t(reply->size()))
      return;
  }
}

void OnSignal(int) { g_stop = true; }

}  // namespace

int main(int argc, char** argv) {
  std::string control, serial, packet, framing = "rs232";
  bool make_pty = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    const bool has = i + 1 < argc;
    if (a == "--control" && has) control = argv[++i];
    else if (a == "--serial" && has) serial = argv[++i];
    else if (a == "--packet" && has) packet = argv[++i];
    else if (a == "--framing" && has) framing = argv[++i];
    else if (a == "--openpty") make_pty = true;
    else {
      std::fprintf(stderr,
                   "usage: vlv100sim --control SOCK (--serial PATH | --openpty) [--framing rs232|nx] [--packet SOCK]\n");
      return 2;
    }
  }
  // serial.empty() == !make_pty is true when both --serial and --openpty are given and when
  // neither is, so exactly one is required.
  if (control.empty() || serial.empty() == !make_pty || (framing != "rs232" && framing != "nx")) {
    std::fprintf(stderr, "vlv100sim: --control and one of --serial or --openpty are needed; framing rs232 or nx\n");
    return 2;
  }
  struct sigaction sa{};
  sa.sa_handler = OnSignal;
  ::sigaction(SIGTERM, &sa, nullptr);
  ::sigaction(SIGINT, &sa, nullptr);
  ::signal(SIGPIPE, SIG_IGN);

  vl::v100sim::Reader reader;
  vl::v100::SerialCom port;
  int slave = -1;
  if (make_pty) {
    int master;
    char name[128];
    // The slave end stays open until exit, so the master does not see a hangup while no controller
    // has the line open.
    if (::openpty(&master, &slave, name, nullptr, nullptr) != 0) {
      std::perror("vlv100sim: openpty");
      return 1;
    }
    termios t;
    // Raw mode passes bytes through without translation or echo.
    if (::tcgetattr(slave, &t) == 0) {
      ::cfmakeraw(&t);
      ::tcsetattr(slave, TCSANOW, &t);
    }
    port.Adopt(master);
    serial = name;
  } else if (!port.OpenPort(serial) || !port.ConfigureCOMPort(115200, 8, false, 0, 1)) {
    std::fprintf(stderr, "vlv100sim: %s\n", port.last_error().c_str());
    return 1;
  }
  const int control_fd = Listen(control, true);
  const int packet_fd = packet.empty() ? -1 : Listen(packet, true);
  if (control_fd < 0 || (!packet.empty() && packet_fd < 0)) return 1;

  std::thread control_thread([&] { AcceptLoop(control_fd, [&](int c) { ServeControl(reader, c); }); });
  std::thread packet_thread;
  if (packet_fd >= 0)
    packet_thread = std::thread([&] { AcceptLoop(packet_fd, [&](int c) { ServePackets(reader, c); }); });
  // READY is printed only once the sockets listen and their threads run, so a waiting caller can
  // connect at once.
  std::printf("READY serial=%s\n", serial.c_str());
  std::fflush(stdout);
  const auto f = framing == "nx" ? vl::v100sim::Framing::NX : vl::v100sim::Framing::RS232;
  // ServeSerial returning true means it stopped without the line breaking, so serving starts
  // again; false (vanished or broken) leaves the loop.
  while (!g_stop && vl::v100sim::ServeSerial(reader, port, f, g_stop)) {
  }
  // A vanished face: the control socket still answers until the process is stopped.
  while (!g_stop) ::poll(nullptr, 0, 100);
  // Both accept loops see g_stop within their 100 ms poll, so the joins return promptly.
  control_thread.join();
  if (packet_thread.joinable()) packet_thread.join();
  ::unlink(control.c_str());
  if (!packet.empty()) ::unlink(packet.c_str());
  if (slave >= 0) ::close(slave);
  return 0;
}

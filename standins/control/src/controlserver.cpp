#include "vlstandin/controlserver.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "vlplatform/paths.h"

namespace vl::standin {

bool ControlServer::Start(const std::string& folder, const std::string& path, Handler execute) {
  if (m_thread.joinable() || path.size() >= sizeof(sockaddr_un{}.sun_path)) return false;
  vl::paths::MakeDirs(vl::paths::RunDir(), 0755);
  if (mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return false;
  struct stat st;
  if (lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid()) return false;
  if ((st.st_mode & 0777) != 0700 && chmod(folder.c_str(), 0700) != 0) return false;
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.c_str(), path.size());
  unlink(path.c_str());
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || chmod(path.c_str(), 0600) != 0 ||
      listen(fd, 8) != 0 || pipe2(m_wake, O_CLOEXEC) != 0) {
    close(fd);
    return false;
  }
  m_execute = std::move(execute);
  m_listen = fd;
  m_path = path;
  m_thread = std::thread([this] { Run(); });
  return true;
}

void ControlServer::Stop() {
  if (!m_thread.joinable()) return;
  char c = 0;
  ssize_t w = write(m_wake[1], &c, 1);
  (void)w;
  m_thread.join();
  close(m_listen);
  close(m_wake[0]);
  close(m_wake[1]);
  m_listen = m_wake[0] = m_wake[1] = -1;
  unlink(m_path.c_str());
}

void ControlServer::Run() {
  for (;;) {
    pollfd fds[2] = {{m_listen, POLLIN, 0}, {m_wake[0], POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents) return;
    if (!(fds[0].revents & POLLIN)) continue;
    int c = accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) continue;
    Serve(c);
    close(c);
  }
}

void ControlServer::Serve(int c) {
  timeval tv{2, 0};
  setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(c, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  std::string reply;
  ucred cred{};
  socklen_t len = sizeof cred;
  if (getsockopt(c, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != geteuid()) {
    reply = "ERR access denied";
  } else {
    std::string line;
    char buf[512];
    bool done = false;
    while (!done && line.size() <= kMaxLine) {
      ssize_t n = read(c, buf, sizeof buf);
      if (n <= 0) break;
      for (ssize_t i = 0; i < n && !done; ++i) {
        if (buf[i] == '\n') done = true;
        else line += buf[i];
      }
    }
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!done) reply = line.size() > kMaxLine ? "ERR line too long" : "ERR no complete line";
    else reply = m_execute(line);
  }
  reply += "\n";
  ssize_t w = send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
  (void)w;
  // Unread input would reset the connection before the peer reads the reply.
  char drain[512];
  while (recv(c, drain, sizeof drain, MSG_DONTWAIT) > 0) {
  }
}

void RunScript(const std::string& path, const ControlServer::Handler& execute) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  std::string text;
  char buf[4096];
  for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0 && text.size() < (1u << 20);) text.append(buf, size_t(n));
  close(fd);
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    std::string line = text.substr(at, end == std::string::npos ? std::string::npos : end - at);
    at = end == std::string::npos ? text.size() : end + 1;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    size_t first = line.find_first_not_of(" \t");
    if (first == std::string::npos || line[first] == '#') continue;
    execute(line);
  }
}

int AnswerControl(const std::string& answer, char* reply, uint32_t replySize) {
  if (reply && replySize) {
    size_t n = answer.size() < replySize - 1 ? answer.size() : replySize - 1;
    std::memcpy(reply, answer.data(), n);
    reply[n] = 0;
  }
  return answer.rfind("OK", 0) == 0 ? 0 : 1;
}

}  // namespace vl::standin

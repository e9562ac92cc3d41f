// Drives libfprint's virtual test devices over their sockets.
#pragma once
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace vlwbftest {

inline bool SendToSocket(const std::string& path, const void* data, size_t size) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  const auto* p = static_cast<const uint8_t*>(data);
  while (ok && size) {
    ssize_t n = write(fd, p, size);
    if (n <= 0) ok = false;
    else {
      p += n;
      size -= size_t(n);
    }
  }
  // The device reads one command per connection up to its end and then closes it; a
  // connection made before that replaces the unread one. Wait for the device's close.
  if (ok) {
    shutdown(fd, SHUT_WR);
    pollfd p{fd, POLLIN, 0};
    char c;
    while (poll(&p, 1, 30000) == 1 && read(fd, &c, 1) > 0) {
    }
  }
  close(fd);
  return ok;
}

// The virtual image device takes <i32 width><i32 height> and the 8-bit pixels.
inline bool SendImage(const std::string& path, int32_t w, int32_t h, const std::vector<uint8_t>& pixels) {
  std::vector<uint8_t> msg(8);
  std::memcpy(msg.data(), &w, 4);
  std::memcpy(msg.data() + 4, &h, 4);
  msg.insert(msg.end(), pixels.begin(), pixels.end());
  return SendToSocket(path, msg.data(), msg.size());
}

// One command of the virtual storage device ("SCAN <id>", ...).
inline bool SendCommand(const std::string& path, const std::string& command) {
  return SendToSocket(path, command.data(), command.size());
}

}  // namespace vlwbftest

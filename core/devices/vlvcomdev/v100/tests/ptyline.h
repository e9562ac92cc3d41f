// Test helper: a pseudo-terminal pair from openpty.
#pragma once

#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <unistd.h>

#include <string>

#include "vlv100/command.h"

namespace vltest {

using vl::v100::Bytes;

// A pseudo-terminal: the test or the simulated reader on the master, the port under test
// opened by its path.
struct Pty {
  int master = -1, slave = -1;
  std::string path;
  Pty() {
    char name[128];
    if (::openpty(&master, &slave, name, nullptr, nullptr) == 0) path = name;
  }
  ~Pty() {
    if (master >= 0) ::close(master);
    if (slave >= 0) ::close(slave);
  }
  void Write(const Bytes& b) const { ASSERT_EQ(::write(master, b.data(), b.size()), ssize_t(b.size())); }
  // What the port has written so far (its writes are complete when its call returned).
  Bytes Pending() const {
    Bytes out;
    uint8_t buf[4096];
    for (;;) {
      pollfd p{master, POLLIN, 0};
      if (::poll(&p, 1, 0) != 1 || !(p.revents & POLLIN)) return out;
      const ssize_t n = ::read(master, buf, sizeof buf);
      if (n <= 0) return out;
      out.insert(out.end(), buf, buf + n);
    }
  }
};

}  // namespace vltest

// A second process for the device-service tests, often run as another uid:
//   listen PATH   a stream socket at PATH (0777) that counts the bytes sent to it: "listening"
//   got           "got N": the bytes received so far
//   lock NAME     "lock held" or "lock refused": the USB reader lock of that name
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "vltest/peerline.h"
#include "vlv100/transport.h"

int main() {
  std::atomic<size_t> got{0};
  std::vector<std::thread> threads;
  std::atomic<bool> stop{false};
  std::unique_ptr<vl::v100::UsbLock> lock;
  vltest::peer::Serve([&](const std::string& cmd, std::istringstream& args) {
    std::string arg;
    args >> arg;
    if (cmd == "listen") {
      sockaddr_un addr{};
      addr.sun_family = AF_UNIX;
      std::strncpy(addr.sun_path, arg.c_str(), sizeof addr.sun_path - 1);
      ::unlink(arg.c_str());
      const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 8) != 0) {
        vltest::peer::Say("listen failed");
        return;
      }
      ::chmod(arg.c_str(), 0777);
      threads.emplace_back([fd, &got, &stop] {
        while (!stop) {
          const int c = ::accept(fd, nullptr, nullptr);
          if (c < 0) return;
          char buf[4096];
          for (ssize_t n; (n = ::read(c, buf, sizeof buf)) > 0;) got += size_t(n);
          ::close(c);
        }
      });
      threads.back().detach();
      vltest::peer::Say("listening");
    } else if (cmd == "got") {
      vltest::peer::Say("got " + std::to_string(got.load()));
    } else if (cmd == "lock") {
      lock = std::make_unique<vl::v100::UsbLock>(arg);
      vltest::peer::Say(lock->Acquire(100) ? "lock held" : "lock refused");
    } else {
      vltest::peer::Say("unknown");
    }
  });
  stop = true;
  return 0;
}

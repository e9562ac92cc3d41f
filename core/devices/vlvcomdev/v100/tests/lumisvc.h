// The device-service stand-in vllumisvc as a process of a test, with its control socket.
#pragma once
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "vltest/peer.h"

namespace v100test {

class LumiService {
 public:
  // readers: the --reader specs; control lives in its own 0700 folder below dir.
  LumiService(const std::string& dir, const std::vector<std::string>& readers) : control_(dir + "/svcctl/ctl.sock") {
    std::vector<std::string> args{"--control", control_};
    for (const auto& r : readers) {
      args.push_back("--reader");
      args.push_back(r);
    }
    peer_ = std::make_unique<vltest::PeerProcess>(VL_LUMISVC, args);
    ready_ = peer_->Expect("READY") != "<none>";
  }
  ~LumiService() { Stop(); }
  // SIGTERM and its exit code (0 when it stopped cleanly).
  int Stop() {
    if (!peer_ || peer_->Pid() <= 0) return 0;
    ::kill(peer_->Pid(), SIGTERM);
    const int rc = peer_->Wait(10000);
    peer_.reset();
    return rc;
  }
  bool ready() const { return ready_; }
  std::string Control(const std::string& line) const {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, control_.c_str(), sizeof addr.sun_path - 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(fd);
      return "connect failed";
    }
    const std::string out = line + "\n";
    if (::write(fd, out.data(), out.size()) != ssize_t(out.size())) return "write failed";
    std::string reply;
    char c;
    while (::read(fd, &c, 1) == 1 && c != '\n') reply += c;
    ::close(fd);
    return reply;
  }

 private:
  std::string control_;
  std::unique_ptr<vltest::PeerProcess> peer_;
  bool ready_ = false;
};

}  // namespace v100test

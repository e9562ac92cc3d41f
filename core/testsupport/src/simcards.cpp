#include "vltest/simcards.h"

#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <vector>

#include "vlplatform/datagram.h"
#include "vlplatform/paths.h"

namespace vltest {

SimCardsRemote::SimCardsRemote(pid_t pid) {
  static std::atomic<int> n{0};
  const std::string run = vl::paths::RunDir();
  control_ = run + "/simcards-" + std::to_string(pid) + ".sock";
  reply_ = run + "/simclient-" + std::to_string(getpid()) + "-" + std::to_string(++n) + ".sock";
  vl::BindDatagramReceiver(reply_, 0600, 0, fd_);
}

SimCardsRemote::~SimCardsRemote() {
  if (fd_ >= 0) close(fd_);
  unlink(reply_.c_str());
}

bool SimCardsRemote::Ready() const {
  struct stat st {};
  return stat(control_.c_str(), &st) == 0;
}

std::string SimCardsRemote::Do(const std::string& json, int ms) {
  if (fd_ < 0 || json.empty() || json.front() != '{') return "";
  std::string body = json;
  const size_t close = body.rfind('}');
  if (close == std::string::npos) return "";
  body.erase(close);
  body += std::string(body.size() > 1 ? "," : "") + "\"reply\":\"" + reply_ + "\"}";
  if (vl::SendDatagramTo(control_, body.data(), body.size()) != 0) return "";
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  std::vector<char> buf(1 << 16);
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return "";
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    vl::DatagramInfo info;
    if (vl::ReceiveDatagramWithSender(fd_, buf.data(), buf.size(), 0, info) != 0) continue;
    if (!info.senderKnown || info.uid != geteuid() || info.truncated) continue;
    return std::string(buf.data(), info.size);
  }
}

}  // namespace vltest

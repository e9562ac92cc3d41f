#include "vltest/peerline.h"

#include <cstdio>
#include <iostream>
#include <mutex>

namespace vltest::peer {

void Say(const std::string& line) {
  static std::mutex m;
  std::lock_guard<std::mutex> g(m);
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

void Serve(const std::function<void(const std::string& cmd, std::istringstream& args)>& handler) {
  for (std::string line; std::getline(std::cin, line);) {
    std::istringstream args(line);
    std::string cmd;
    args >> cmd;
    if (cmd == "quit") return;
    handler(cmd, args);
  }
}

std::string Hr(int32_t hr) {
  char b[16];
  std::snprintf(b, sizeof b, "%08X", static_cast<unsigned>(hr));
  return b;
}

}  // namespace vltest::peer

// The road's touch tool for libfprint's virtual image device: vlwbf_toucher SOCKET WORDS.
//   wait-capture [timeout=MS]   the device's socket exists (its capture reads the next image)
//   touch gen=FINGER,IMPRESSION lays a 400 x 500 fpsynth impression on the device and
//                               returns once the device has read it
// Anything else exits 2. Exit 0 on success, 1 on failure.
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "fpsynth/fpsynth.h"
#include "vlwinbio/tests/virtualdev.h"

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  const std::string socket = argv[1], cmd = argv[2];
  const std::string arg = argc > 3 ? argv[3] : "";
  if (cmd == "wait-capture") {
    long ms = 20000;
    if (arg.rfind("timeout=", 0) == 0) ms = std::strtol(arg.c_str() + 8, nullptr, 10);
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    struct stat st;
    while (stat(socket.c_str(), &st) != 0) {
      if (std::chrono::steady_clock::now() > end) return 1;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return 0;
  }
  if (cmd == "touch" && arg.rfind("gen=", 0) == 0) {
    const std::string v = arg.substr(4);
    const size_t comma = v.find(',');
    if (comma == std::string::npos) return 2;
    const uint64_t finger = std::strtoull(v.substr(0, comma).c_str(), nullptr, 10);
    const uint64_t impression = std::strtoull(v.substr(comma + 1).c_str(), nullptr, 10);
    fpsynth::ImpressionOptions o;
    o.width = 400;
    o.height = 500;
    fpsynth::Image img = fpsynth::ImpressionImage(finger, impression, o, [&]() -> const fpsynth::Master& {
      static fpsynth::Master master = fpsynth::MakeMaster(finger);
      return master;
    });
    if (!vlwbftest::SendImage(socket, img.width, img.height, img.pixels)) return 1;
    std::printf("OK\n");
    return 0;
  }
  return 2;
}

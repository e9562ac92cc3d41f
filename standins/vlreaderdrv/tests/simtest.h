// What the simulated-driver tests share: the driver loaded by its absolute path (one
// fresh instance per test, since each test unloads it), its control call, and PGM files.
#pragma once
#include <dlfcn.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include "vlreaderdrv/vlreaderdrv.h"

namespace vltest {

class SimDriver {
 public:
  explicit SimDriver(const std::string& path) { handle_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL); }
  ~SimDriver() {
    if (handle_) dlclose(handle_);
  }
  SimDriver(const SimDriver&) = delete;
  SimDriver& operator=(const SimDriver&) = delete;

  explicit operator bool() const { return handle_ != nullptr; }
  template <class Fn>
  Fn Get(const char* name) const {
    return reinterpret_cast<Fn>(dlsym(handle_, name));
  }
  // The reply line of one command.
  std::string Control(const std::string& command) const {
    auto fn = Get<PFN_vlsimdrv_control>("vlsimdrv_control");
    if (!fn) return "<no vlsimdrv_control>";
    char reply[8192];
    fn(command.c_str(), reply, sizeof reply);
    return reply;
  }

 private:
  void* handle_ = nullptr;
};

// An 8-bit binary PGM with a comment line; pixels (x * 7 + y * 3 + seed) mod 256.
inline std::vector<uint8_t> WritePgm(const std::string& path, uint32_t width, uint32_t height, unsigned seed = 0) {
  std::vector<uint8_t> pixels(static_cast<size_t>(width) * height);
  for (uint32_t y = 0; y < height; ++y)
    for (uint32_t x = 0; x < width; ++x) pixels[y * width + x] = static_cast<uint8_t>(x * 7 + y * 3 + seed);
  std::ofstream f(path, std::ios::binary);
  f << "P5\n# test image\n" << width << " " << height << "\n255\n";
  f.write(reinterpret_cast<const char*>(pixels.data()), static_cast<std::streamsize>(pixels.size()));
  return pixels;
}

inline std::string BinDir() {
  const char* d = getenv("VL_BIN_DIR");
  return d ? d : "bin";
}

}  // namespace vltest

// Shared fixture of the driver-binding and manager tests: a fresh root with tracing on,
// the library folder pointed where a test wants it, the simulated driver's start-up
// script, and the simulated driver reached through the module the wrapper loaded.
#pragma once
#include <dlfcn.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "fwtest.h"
#include "vldevfw/readerdrvwrapper.h"
#include "vlplatform/paths.h"
#include "vlreaderdrv/tests/simtest.h"

namespace vltest {

namespace fs = std::filesystem;

inline std::string Folder(const std::string& file) { return file.substr(0, file.rfind('/')); }

class DriverTest : public TraceFixture {
 protected:
  void SetUp() override {
    TraceFixture::SetUp();
    TraceOn();
    if (const char* m = getenv("VL_MODULE_DIR")) savedModuleDir_ = m;
    UseModuleDir(Folder(VL_SIMDRIVER_5000));
    vl::paths::MakeDirs(vl::paths::StateDir() + "/simreader", 0700);
  }
  void TearDown() override {
    if (savedModuleDir_)
      setenv("VL_MODULE_DIR", savedModuleDir_->c_str(), 1);
    else
      unsetenv("VL_MODULE_DIR");
    TraceFixture::TearDown();
  }

  static void UseModuleDir(const std::string& dir) { setenv("VL_MODULE_DIR", dir.c_str(), 1); }
  // A new empty folder in the root.
  std::string EmptyDir(const std::string& name) {
    std::string d = root_ + "/" + name;
    fs::create_directories(d);
    return d;
  }
  // Lines run by the driver before it answers its first call.
  static void Script(const std::string& lines, const char* library = "vlreaderdrv5000") {
    std::ofstream(vl::paths::StateDir() + "/simreader/" + library + ".script") << lines;
  }
  // The control call of the module the wrapper loaded (no reference of our own).
  static std::string Control(CDeviceVlreaderdrvDLLWrapper& w, const std::string& command) {
    void* h = dlopen(w.LoadedPath().c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (!h) return "<not loaded>";
    auto fn = reinterpret_cast<PFN_vlsimdrv_control>(dlsym(h, "vlsimdrv_control"));
    char reply[8192] = "<no control>";
    if (fn) fn(command.c_str(), reply, sizeof reply);
    dlclose(h);
    return reply;
  }
  // Every trace text of this module, one per line.
  std::string TraceText() {
    std::string all;
    for (const std::string& t : Texts(ReadTrace())) all += t + "\n";
    return all;
  }
  static size_t Occurrences(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
  }
  // Whether a file of that name is mapped into this process.
  static bool Mapped(const std::string& fileName) {
    std::ifstream maps("/proc/self/maps");
    for (std::string line; std::getline(maps, line);)
      if (line.find("/" + fileName) != std::string::npos) return true;
    return false;
  }

  std::optional<std::string> savedModuleDir_;
};

}  // namespace vltest

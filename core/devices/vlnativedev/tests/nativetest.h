// Shared parts of the native controller tests: a fresh root with tracing on, the library
// folder pointed at the simulated native driver (or one of its variants), the driver's
// start-up script and the driver reached through the library the binding loaded (the
// recording event sink is vltest/eventsink.h).
#pragma once
#include <dlfcn.h>
#include <stdlib.h>

#include <condition_variable>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "common/tests/trace_fixture.h"
#include "vlnativedev/src/fdwrapper.h"
#include "vlnativedev/src/nativedev.h"
#include "vlcommon/datacallback.h"
#include "vlcommon/operevent.h"
#include "vlplatform/paths.h"
#include "vltest/eventsink.h"

namespace vltest {

inline std::string FolderOf(const std::string& file) { return file.substr(0, file.rfind('/')); }

class NativeTest : public TraceFixture {
 protected:
  void SetUp() override {
    TraceFixture::SetUp();
    TraceOn();
    if (const char* m = getenv("VL_MODULE_DIR")) savedModuleDir_ = m;
    UseDriver(VL_NATIVEDRV);
    vl::paths::MakeDirs(vl::paths::StateDir() + "/simreader", 0700);
    VLNativeLimits::settleMs = 1;
  }
  void TearDown() override {
    FDDriver().Unload();
    VLNativeLimits::settleMs = 1000;
    if (savedModuleDir_)
      setenv("VL_MODULE_DIR", savedModuleDir_->c_str(), 1);
    else
      unsetenv("VL_MODULE_DIR");
    TraceFixture::TearDown();
  }
  // The library folder of that control library (and its data library).
  static void UseDriver(const std::string& controlLibrary) {
    setenv("VL_MODULE_DIR", FolderOf(controlLibrary).c_str(), 1);
  }
  // Lines the driver runs when its device manager opens.
  static void Script(const std::string& lines) {
    std::ofstream(vl::paths::StateDir() + "/simreader/vlnativedrv.script") << lines;
  }
  // One command to the driver the binding loaded ("<not loaded>" when none).
  static std::string Sim(const std::string& command) {
    const std::string path = FDDriver().ControlPath();
    void* h = path.empty() ? nullptr : dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (!h) return "<not loaded>";
    auto fn = reinterpret_cast<PFN_vlnativedrv_control>(dlsym(h, "vlnativedrv_control"));
    char reply[16384] = "<no control>";
    if (fn) fn(command.c_str(), reply, sizeof reply);
    dlclose(h);
    return reply;
  }
  // The driver's calls so far.
  static std::vector<std::string> History() {
    std::string h = Sim("history");
    std::vector<std::string> out;
    if (h.rfind("OK ", 0) != 0) return out;
    std::stringstream ss(h.substr(3));
    for (std::string e; std::getline(ss, e, ';');) out.push_back(e);
    return out;
  }
  static std::vector<std::string> Calls(const std::string& entry) {
    std::vector<std::string> out;
    for (const std::string& e : History())
      if (e == entry || e.rfind(entry + " ", 0) == 0) out.push_back(e);
    return out;
  }
  // Every trace text of this module so far, one per line.
  std::string TraceText() {
    std::string all;
    for (const std::string& t : Texts(ReadTrace())) all += t + "\n";
    return all;
  }
  // Whether a driver library of that folder is mapped into this process.
  static bool MappedFrom(const std::string& folder) {
    std::ifstream maps("/proc/self/maps");
    for (std::string line; std::getline(maps, line);)
      if (line.find(folder + "/libvlDevCtlx64.so") != std::string::npos ||
          line.find(folder + "/libvlDevDatx64.so") != std::string::npos)
        return true;
    return false;
  }

  std::optional<std::string> savedModuleDir_;
};

}  // namespace vltest

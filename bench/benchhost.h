// The host of a bench, started as the road tests start it: a fresh VL_ROOT configured
// from scripts/road-config.reg (tracing as scripts/run.sh sets it, or switched off),
// vlhostproc -RegServer, the system components registered by vlregsvr in the host's load
// order, an active console session of this user whose pids are the client processes, a
// simulated reader, and vlhostproc -Foreground as a child. The previous VL_ROOT comes back
// when the host goes.
#pragma once
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "vlhostproc/tests/hostchild.h"
#include "vlplatform/desktop.h"
#include "vlplatform/paths.h"
#include "vlplatform/session.h"
#include "vltest/peer.h"

namespace vlbench {

class BenchHost {
 public:
  // extraReg: further vlreg commands run on the fresh root before the host starts;
  // extraModules: further system components of the module folder.
  explicit BenchHost(bool tracing, const std::vector<std::vector<std::string>>& extraReg = {},
                     const std::vector<std::string>& extraModules = {}) {
    const char* old = getenv("VL_ROOT");
    if (old) savedRoot_ = old;
    std::string tmpl = "/tmp/vlbenchhost.XXXXXX";
    if (!mkdtemp(tmpl.data())) return;
    root_ = tmpl;
    setenv("VL_ROOT", root_.c_str(), 1);
    setenv("VL_BIN_DIR", VL_BENCH_BIN_DIR, 1);
    setenv("VL_MODULE_DIR", VL_BENCH_MODULE_DIR, 1);
    ok_ = Configure(tracing);
    for (size_t i = 0; ok_ && i < extraReg.size(); ++i) ok_ = Tool("vlreg", extraReg[i]);
    for (size_t i = 0; ok_ && i < extraModules.size(); ++i)
      ok_ = Tool("vlregsvr", {std::string(VL_BENCH_MODULE_DIR) + "/" + extraModules[i]});
    ok_ = ok_ && Start();
  }
  ~BenchHost() {
    if (host_) {
      host_->Terminate();
      int status = 0;
      for (int i = 0; i < 6000 && !host_->Exited(&status); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      host_.reset();
    }
    if (!root_.empty()) {
      std::error_code ec;
      std::filesystem::remove_all(root_, ec);
    }
    if (savedRoot_.empty()) {
      unsetenv("VL_ROOT");
    } else {
      setenv("VL_ROOT", savedRoot_.c_str(), 1);
    }
  }
  BenchHost(const BenchHost&) = delete;
  BenchHost& operator=(const BenchHost&) = delete;

  bool Ok() const { return ok_; }
  const std::string& Error() const { return error_; }

  // The console session with these client processes in it.
  bool PlaceClients(const std::vector<pid_t>& pids) {
    vl::session::SessionInfo console;
    console.id = kSession;
    console.console = console.connected = console.active = true;
    console.uid = getuid();
    console.user = "u" + std::to_string(getuid());
    console.name = "Console";
    console.pids = pids;
    return vl::session::WriteSessionTable({console}) == ERROR_SUCCESS;
  }

  static constexpr DWORD kSession = 1;

 private:
  static std::string Bin(const std::string& tool) { return std::string(VL_BENCH_BIN_DIR) + "/" + tool; }
  bool Tool(const std::string& tool, const std::vector<std::string>& args) {
    vltest::PeerOptions o;
    o.pipeStderr = true;
    vltest::PeerProcess p(Bin(tool), args, o);
    auto r = p.Communicate("", 60000);
    if (r.rc != 0) error_ = tool + ": " + r.out + r.err;
    return r.rc == 0;
  }

  bool Configure(bool tracing) {
    const std::string logs = root_ + "/var/log/veltrane";
    if (!Tool("vlreg", {"import", VL_BENCH_ROAD_CONFIG})) return false;
    if (!Tool("vlreg", {"set", "HKLM\\SOFTWARE\\Veltrane\\Tracing", "/v", "TracePath", "/t", "REG_SZ", "/d", logs}))
      return false;
    if (!tracing && !Tool("vlreg", {"set", "HKLM\\SOFTWARE\\Veltrane\\Tracing", "/v", "DoTrace", "/t", "REG_DWORD",
                                    "/d", "0"}))
      return false;
    if (!Tool("vlhostproc", {"-RegServer"})) return false;
    for (const char* m : {"libvlclient.so", "libvldevmanager.so", "libvlserverinfo.so", "libvlfingerops.so",
                          "libvlmatcher.so", "libvlcredstore.so", "libvloutside.so", "libvlcallback.so",
                          "libvlsdkdev.so"})
      if (!Tool("vlregsvr", {std::string(VL_BENCH_MODULE_DIR) + "/" + m})) return false;
    if (!PlaceClients({})) return error_ = "session table", false;
    if (!vl::paths::MakeDirs(vl::paths::RunDir(), 0755)) return error_ = "run folder", false;
    for (const std::string& d : {vl::paths::RunDir() + "/desktop", vl::desktop::TableDir(kSession)}) {
      mkdir(d.c_str(), 01777);
      chmod(d.c_str(), 01777);
    }
    return Tool("vlsimreader", {"attach", "serial={5C0FFEE0-0001-4ABC-8DEF-0123456789AB}"});
  }

  bool Start() {
    host_.emplace(root_ + "/host-stderr.txt");
    if (!host_->Start()) return error_ = "host start", false;
    int status = 0;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!vltest::HostChild::Serving()) {
      if (host_->Exited(&status) || std::chrono::steady_clock::now() > until) return error_ = host_->Stderr(), false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    while (!Tool("vlsimreader", {"describe"})) {
      if (std::chrono::steady_clock::now() > until) return error_ = "reader: " + host_->Stderr(), false;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    error_.clear();
    return true;
  }

  std::string root_, savedRoot_, error_;
  bool ok_ = false;
  std::optional<vltest::HostChild> host_;
};

}  // namespace vlbench

// One event through the event-log client to a reading datagram socket.
//
//   BM_EventLog: CVLLog::Log of one event with two inserts: the service module loaded from
//   its registration, a new service object, the level query (registry source), the syslog
//   record and its datagram.
//   BM_BareSocket: the bare limit, a datagram socket connected, the same bytes sent, closed.
//   Goal: BM_EventLog within 3x of BM_BareSocket.
#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>

#include "benchroot.h"
#include "vlcommon/eventlog.h"
#include "vlplatform/datagram.h"
#include "vlplatform/registry.h"
#include "vlplatform/text.h"

namespace {

// A private root with the service registered and a receiver that reads every datagram.
class Sink {
 public:
  Sink() : root_("vlbench-eventlog") {
    if (!root_.Ok()) return;
    std::string nolib = root_.Path() + "/nolib";
    mkdir(nolib.c_str(), 0755);
    setenv("VL_MODULE_DIR", nolib.c_str(), 1);  // no client API: the registry level source
    void* h = dlopen(VL_EVENTLOG_MODULE, RTLD_NOW | RTLD_NODELETE);
    auto reg = h ? reinterpret_cast<HRESULT (*)()>(dlsym(h, "DllRegisterServer")) : nullptr;
    if (!reg || reg() != S_OK) return;
    path_ = root_.Path() + "/log.sock";
    if (vl::BindDatagramReceiver(path_, 0600, 1 << 20, fd_) != 0) return;
    vl::RegKey k;
    vl::RegKey::Create(vl::HKEY_LOCAL_MACHINE, kEventLogKey, vl::KEY_ALL_ACCESS, k);
    k.SetString(u"SyslogSocket", vl::W(path_));
    reader_ = std::thread([this] {
      std::string buf(65536, '\0');
      while (!stop_) {
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, 50) != 1) continue;
        ssize_t n = recv(fd_, buf.data(), buf.size(), 0);
        if (n > 0) {
          std::lock_guard<std::mutex> g(m_);
          if (first_.empty()) first_.assign(buf.data(), static_cast<size_t>(n));
        }
      }
    });
    ok_ = true;
  }
  ~Sink() {
    stop_ = true;
    if (reader_.joinable()) reader_.join();
    if (fd_ >= 0) close(fd_);
  }
  bool Ok() const { return ok_; }
  const std::string& Path() const { return path_; }
  std::string First() {
    std::lock_guard<std::mutex> g(m_);
    return first_;
  }

 private:
  vlbench::BenchRoot root_;
  std::string path_;
  int fd_ = -1;
  std::thread reader_;
  std::atomic<bool> stop_{false};
  std::mutex m_;
  std::string first_;
  bool ok_ = false;
};

HRESULT LogOne() {
  const WCHAR* inserts[] = {u"DOMAIN", u"user"};
  return CVLLog().Log(1, 4, 0x1600, 0x41101031, 2, inserts, 0, nullptr, GUID_NULL);
}

void BM_EventLog(benchmark::State& state) {
  Sink sink;
  if (!sink.Ok()) return state.SkipWithError("no service");
  for (auto _ : state)
    if (LogOne() != S_OK) return state.SkipWithError("LogEvent failed");
}
BENCHMARK(BM_EventLog)->Unit(benchmark::kMicrosecond);

void BM_BareSocket(benchmark::State& state) {
  Sink sink;
  if (!sink.Ok() || LogOne() != S_OK) return state.SkipWithError("no service");
  std::string bytes;
  for (int i = 0; i < 1000 && bytes.empty(); ++i) {
    bytes = sink.First();
    if (bytes.empty()) std::this_thread::yield();
  }
  if (bytes.empty()) bytes.assign(220, 'x');
  for (auto _ : state) {
    int fd = -1;
    if (vl::ConnectDatagramSender(sink.Path(), 0, 1000, fd) != 0 ||
        vl::SendDatagram(fd, bytes.data(), bytes.size()) != 0)
      return state.SkipWithError("send failed");
    close(fd);
  }
}
BENCHMARK(BM_BareSocket)->Unit(benchmark::kMicrosecond);

}  // namespace
BENCHMARK_MAIN();

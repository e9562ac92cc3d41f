// A call of the client API's RPC interface between two processes, against a bare Unix
// stream ping-pong of the same sizes between the same two kinds of process, in the
// same run.
//
//   RpcCall/<n>/<pinned>: procedure 78 with a 32-bit value in and n bytes out.
//   Bare/<n>/<pinned>: a 4-byte request, n bytes back, on one connection.
//   Pinned runs put both processes on CPU 0.
//   FreshBinding: a new binding (and connection) for every call.
//   Burst1234: 1,234 threads of this process call at once; one iteration is the burst.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <barrier>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "benchroot.h"
#include "vlclient/rpcvlclient.h"
#include "vlcommon/cryptblob.h"
#include "vlplatform/paths.h"

namespace rpc = vlclient::rpc;

namespace {

// The helper process; it inherits this process's CPU set.
class Child {
 public:
  explicit Child(std::vector<std::string> args) {
    signal(SIGPIPE, SIG_IGN);
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return;
    std::string exe = VL_RPC_PEER;
    std::vector<char*> argv{exe.data()};
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_ = fork();
    if (pid_ == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      execv(exe.c_str(), argv.data());
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    in_ = in[1];
    out_ = out[0];
    char line[64] = {};
    size_t n = 0;
    while (n < sizeof line - 1 && read(out_, line + n, 1) == 1 && line[n] != '\n') ++n;
    ready_ = std::string(line, n) == "ready 0";
  }
  ~Child() {
    close(in_);
    int st;
    waitpid(pid_, &st, 0);
    close(out_);
  }
  bool Ready() const { return ready_; }

 private:
  pid_t pid_ = -1;
  int in_ = -1, out_ = -1;
  bool ready_ = false;
};

class Pin {
 public:
  explicit Pin(bool on) : on_(on) {
    if (!on_) return;
    sched_getaffinity(0, sizeof saved_, &saved_);
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(0, &one);
    sched_setaffinity(0, sizeof one, &one);
  }
  ~Pin() {
    if (on_) sched_setaffinity(0, sizeof saved_, &saved_);
  }

 private:
  bool on_;
  cpu_set_t saved_;
};

RPC_BINDING_HANDLE Bind() {
  RPC_BINDING_HANDLE h = nullptr;
  RpcBindingFromStringBindingW(u"ncalrpc:[vlhostproc]", &h);
  RpcBindingSetAuthInfoW(h, nullptr, RPC_C_AUTHN_LEVEL_PKT_PRIVACY, RPC_C_AUTHN_WINNT, nullptr, 0);
  vl::rpc::BindingRequireServerUid(h, vl::paths::SystemUid());
  return h;
}

bool Call(RPC_BINDING_HANDLE h, ULONG n) {
  ULONG got = 0;
  BYTE* out = nullptr;
  BYTE none = 0;
  error_status_t st = rpc::AuthenticateContinuously(h, n, 0, &none, &got, &out);
  _vlfp_allocator::Free(out);
  return st == rpc::WireFromHResult(S_OK) && got == n;
}

void RpcCall(benchmark::State& state) {
  ULONG n = static_cast<ULONG>(state.range(0));
  Pin pin(state.range(1) != 0);
  Child server({"server"});
  if (!server.Ready()) return state.SkipWithError("no server");
  RPC_BINDING_HANDLE h = Bind();
  if (!Call(h, n)) return state.SkipWithError("call failed");
  for (auto _ : state) {
    if (!Call(h, n)) return state.SkipWithError("call failed");
  }
  RpcBindingFree(&h);
}
BENCHMARK(RpcCall)->ArgsProduct({{128, 4096}, {1, 0}})->ArgNames({"bytes", "pinned"});

void Bare(benchmark::State& state) {
  uint32_t n = static_cast<uint32_t>(state.range(0));
  Pin pin(state.range(1) != 0);
  std::string path = vl::paths::RunDir() + "/bare";
  Child echo({"echo", path});
  if (!echo.Ready()) return state.SkipWithError("no echo");
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  std::strncpy(sa.sun_path, path.c_str(), sizeof sa.sun_path - 1);
  if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) return state.SkipWithError("connect");
  std::vector<uint8_t> buf(n);
  for (auto _ : state) {
    if (send(fd, &n, 4, MSG_NOSIGNAL) != 4 || recv(fd, buf.data(), n, MSG_WAITALL) != static_cast<ssize_t>(n))
      return state.SkipWithError("echo failed");
  }
  close(fd);
}
BENCHMARK(Bare)->ArgsProduct({{128, 4096}, {1, 0}})->ArgNames({"bytes", "pinned"});

void FreshBinding(benchmark::State& state) {
  Child server({"server"});
  if (!server.Ready()) return state.SkipWithError("no server");
  for (auto _ : state) {
    RPC_BINDING_HANDLE h = Bind();
    bool ok = Call(h, 128);
    RpcBindingFree(&h);
    if (!ok) return state.SkipWithError("call failed");
  }
}
BENCHMARK(FreshBinding);

void Burst1234(benchmark::State& state) {
  Child server({"server"});
  if (!server.Ready()) return state.SkipWithError("no server");
  RPC_BINDING_HANDLE h = Bind();
  constexpr int kCalls = 1234;
  std::atomic<int> bad{0};
  for (auto _ : state) {
    std::vector<std::thread> threads;
    threads.reserve(kCalls);
    for (int i = 0; i < kCalls; ++i)
      threads.emplace_back([&] {
        try {
          if (!Call(h, 128)) bad++;
        } catch (...) {
          bad++;
        }
      });
    for (auto& t : threads) t.join();
  }
  if (bad) state.SkipWithError("calls failed");
  RpcBindingFree(&h);
}
BENCHMARK(Burst1234)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  vlbench::BenchRoot root("vlbenchrpc");
  if (!root.Ok()) return 1;
  vl::paths::MakeDirs(vl::paths::RunDir(), 0755);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}

// A call of the client API's RPC interface between two processes, against a bare Unix
// stream ping-pong of the same sizes between the same two kinds of process, in the
// same run.
//
//   RpcCall/<n>/<pinned>: procedure 78 with a 32-bit value in and n bytes out.
//   Bare/<n>/<pinned>: a 4-byte request, n bytes back, on one connection.
//   Pinned runs put both processes on CPU 0.
//   FreshBinding: a new binding (and connection) for every call.
//   Burst1234: 1,234 threads of this process call at once; one iteration is the burst.
//   HostEnumerate/<tracing>: VLFPEnumerateDevices from a client process through a real
//     host started as the road tests start it (bench/benchhost.h); the client times its
//     own calls, so the pipe that drives it is not counted.
//   HostThroughput/8 against BareThroughput/8: calls per second of 8 client processes,
//     the real host against the bare echo server.
//   HostBurst1234: 1,234 client API calls at once from 64 processes; one iteration is
//     the burst.
//   HostTokenIsEnrolled: VLFPTokenIsEnrolled of the fingerprint token for the client's own
//     user from a client process through the real host, whose outside services host the
//     real token (against Bare/128: a request of about the same size, a short answer).
//   HostPolicy16 against PreparedPolicy16: VLFPGetPolicySettingsEx of 16 DWORD names from
//     a client process, through the real host's policy provider against the same
//     procedure served by the interface's helper process with a prepared reply of the
//     same bytes.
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
#include <chrono>
#include <dlfcn.h>
#include <memory>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>
#include <functional>
#include <cstdio>

#include "benchhost.h"
#include "benchroot.h"
#include "vlclient/rpcvlclient.h"
#include "vlcommon/cryptblob.h"
#include "vlplatform/paths.h"
#include "vlplatform/text.h"
#include "vlinterfaces/serverinfo.h"
#include "vlplatform/token.h"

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


// ---- Client processes: this program run as "--client host|bare [path]" ----
// It answers "ready <pid>" and then, for each line "<n>", makes n calls and answers
// "ok <nanoseconds>" (or "bad").

constexpr int kPolicyNames = 16;

int ClientMain(int argc, char** argv) {
  if (argc < 3) return 2;
  const std::string mode = argv[2];
  using Clock = std::chrono::steady_clock;
  std::function<bool()> call;
  int fd = -1;
  std::vector<uint8_t> buf(128);
  if (mode == "host" || mode == "policy" || mode == "token") {
    void* lib = dlopen((std::string(VL_BENCH_MODULE_DIR) + "/libvlclient.so").c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!lib) return 3;
    auto init = reinterpret_cast<HRESULT (*)()>(dlsym(lib, "VLFPInit"));
    auto enumerate = reinterpret_cast<HRESULT (*)(ULONG*, GUID**)>(dlsym(lib, "VLFPEnumerateDevices"));
    auto freeBuffer = reinterpret_cast<void (*)(void*)>(dlsym(lib, "VLFPBufferFree"));
    auto policy = reinterpret_cast<HRESULT (*)(ULONG, VL_SERVER_INFO_EX*)>(dlsym(lib, "VLFPGetPolicySettingsEx"));
    auto enrolled =
        reinterpret_cast<HRESULT (*)(const GUID*, const WCHAR*, ULONG)>(dlsym(lib, "VLFPTokenIsEnrolled"));
    if (!init || !enumerate || !freeBuffer || !policy || !enrolled) return 3;
    std::printf("ready %d\n", static_cast<int>(getpid()));
    std::fflush(stdout);
    // The first line comes once the session lists this process.
    char line[64];
    if (!std::fgets(line, sizeof line, stdin)) return 0;
    if (FAILED(init())) {
      std::printf("bad\n");
      std::fflush(stdout);
      return 4;
    }
    if (mode == "token") {
      auto sid = std::make_shared<std::u16string>(vl::W(vl::sec::TokenForUnixIdentity(getuid(), getgid(), getpid())->user.ToString()));
      call = [=] {
        static constexpr GUID kFingerprintToken = vl::GuidLiteral("13646B11-6C11-42AD-990F-5737E38F41D8");
        return SUCCEEDED(enrolled(&kFingerprintToken, sid->c_str(), 8));
      };
    } else if (mode == "host") {
      call = [=] {
        ULONG n = 0;
        GUID* devices = nullptr;
        HRESULT hr = enumerate(&n, &devices);
        freeBuffer(devices);
        return SUCCEEDED(hr) && n == 1;
      };
    } else {
      auto names = std::make_shared<std::vector<std::u16string>>();
      for (int i = 0; i < kPolicyNames; ++i) names->push_back(u"BenchValue" + vl::W(std::to_string(i)));
      call = [=] {
        VL_SERVER_INFO_EX items[kPolicyNames] = {};
        for (int i = 0; i < kPolicyNames; ++i) items[i].name = (*names)[i].c_str();
        if (FAILED(policy(kPolicyNames, items))) return false;
        for (int i = 0; i < kPolicyNames; ++i)
          if (items[i].hr != S_FALSE || items[i].value.type != VL_VALUE_DWORD || items[i].value.dwValue != DWORD(i))
            return false;
        return true;
      };
    }
    std::printf("ok 0\n");
    std::fflush(stdout);
  } else if (mode == "bare" && argc > 3) {
    fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    std::strncpy(sa.sun_path, argv[3], sizeof sa.sun_path - 1);
    if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) return 3;
    call = [&] {
      uint32_t n = 128;
      return send(fd, &n, 4, MSG_NOSIGNAL) == 4 && recv(fd, buf.data(), n, MSG_WAITALL) == 128;
    };
    std::printf("ready %d\n", static_cast<int>(getpid()));
    std::fflush(stdout);
  } else {
    return 2;
  }
  char line[64];
  while (std::fgets(line, sizeof line, stdin)) {
    long n = std::atol(line);
    bool ok = true;
    auto start = Clock::now();
    for (long i = 0; i < n && ok; ++i) ok = call();
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count();
    if (ok) {
      std::printf("ok %lld\n", static_cast<long long>(ns));
    } else {
      std::printf("bad\n");
    }
    std::fflush(stdout);
  }
  if (fd >= 0) close(fd);
  return 0;
}

std::string g_self;

// Client processes of one kind; Round makes each of them call counts[i] times at once.
class Clients {
 public:
  Clients(size_t count, const std::vector<std::string>& args) {
    for (size_t i = 0; i < count; ++i) {
      std::vector<std::string> a = {"--client"};
      a.insert(a.end(), args.begin(), args.end());
      auto p = std::make_unique<vltest::PeerProcess>(g_self, a);
      std::string pid = p->Expect("ready ", 60000);
      if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos) return;
      pids_.push_back(static_cast<pid_t>(std::stol(pid)));
      peers_.push_back(std::move(p));
    }
    ok_ = true;
  }
  bool Ok() const { return ok_; }
  const std::vector<pid_t>& Pids() const { return pids_; }
  // The host clients, after the session lists them: each initialises the client API.
  bool Init() {
    for (auto& p : peers_) p->Say("init");
    for (auto& p : peers_)
      if (p->Line(60000) != "ok 0") return false;
    return true;
  }
  // Each client makes counts(i) calls; the largest time one of them took, -1 on failure.
  template <class F>
  long long Round(F counts) {
    for (size_t i = 0; i < peers_.size(); ++i) peers_[i]->Say(std::to_string(counts(i)));
    long long worst = 0;
    for (auto& p : peers_) {
      std::string l = p->Line(120000);
      if (l.rfind("ok ", 0) != 0) return -1;
      worst = std::max(worst, std::stoll(l.substr(3)));
    }
    return worst;
  }

 private:
  std::vector<std::unique_ptr<vltest::PeerProcess>> peers_;
  std::vector<pid_t> pids_;
  bool ok_ = false;
};

// A real host and n client API processes in its console session.
struct HostAndClients {
  vlbench::BenchHost host;
  Clients clients;
  HostAndClients(bool tracing, size_t n, const std::string& mode = "host",
                 const std::vector<std::vector<std::string>>& extraReg = {},
                 const std::vector<std::string>& extraModules = {})
      : host(tracing, extraReg, extraModules), clients(n, {mode}) {}
  bool Ready(benchmark::State& state) {
    if (!host.Ok()) return state.SkipWithError(("no host: " + host.Error()).c_str()), false;
    if (!clients.Ok() || !host.PlaceClients(clients.Pids()) || !clients.Init())
      return state.SkipWithError("no clients"), false;
    return true;
  }
};

constexpr long kBatch = 100;

// One iteration stands for one call: the batch's time over its calls (after a warm-up).
void TimeBatches(benchmark::State& state, Clients& clients) {
  if (clients.Round([](size_t) { return kBatch; }) < 0) return state.SkipWithError("calls failed");  // warm-up
  for (auto _ : state) {
    long long ns = clients.Round([](size_t) { return kBatch; });
    if (ns < 0) return state.SkipWithError("calls failed");
    state.SetIterationTime(static_cast<double>(ns) / 1e9 / kBatch);
  }
}

void HostEnumerate(benchmark::State& state) {
  HostAndClients hc(state.range(0) != 0, 1);
  if (!hc.Ready(state)) return;
  TimeBatches(state, hc.clients);
}
BENCHMARK(HostEnumerate)->Arg(0)->Arg(1)->ArgName("tracing")->UseManualTime()->Iterations(300);

constexpr long kRound = 500;

template <class Make>
void Throughput(benchmark::State& state, Make&& make) {
  const size_t n = static_cast<size_t>(state.range(0));
  auto setup = make(n);
  if (!setup) return;
  Clients& clients = *setup;
  if (clients.Round([](size_t) { return 50; }) < 0) return state.SkipWithError("calls failed");
  for (auto _ : state) {
    if (clients.Round([](size_t) { return kRound; }) < 0) return state.SkipWithError("calls failed");
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kRound * static_cast<int64_t>(n));
}

void HostThroughput(benchmark::State& state) {
  std::unique_ptr<HostAndClients> hc;
  Throughput(state, [&](size_t n) -> Clients* {
    hc = std::make_unique<HostAndClients>(false, n);
    return hc->Ready(state) ? &hc->clients : nullptr;
  });
}
BENCHMARK(HostThroughput)->Arg(8)->ArgName("clients")->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(10);

void BareThroughput(benchmark::State& state) {
  std::string path = vl::paths::RunDir() + "/bare-tp";
  Child echo({"echo", path});
  std::unique_ptr<Clients> clients;
  Throughput(state, [&](size_t n) -> Clients* {
    if (!echo.Ready()) return state.SkipWithError("no echo"), nullptr;
    clients = std::make_unique<Clients>(n, std::vector<std::string>{"bare", path});
    if (!clients->Ok()) return state.SkipWithError("no clients"), nullptr;
    return clients.get();
  });
}
BENCHMARK(BareThroughput)->Arg(8)->ArgName("clients")->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(10);

void HostBurst1234(benchmark::State& state) {
  constexpr size_t kProcesses = 64, kCalls = 1234;
  HostAndClients hc(false, kProcesses);
  if (!hc.Ready(state)) return;
  auto share = [](size_t i) { return static_cast<long>(kCalls / kProcesses + (i < kCalls % kProcesses ? 1 : 0)); };
  if (hc.clients.Round(share) < 0) return state.SkipWithError("calls failed");
  for (auto _ : state) {
    if (hc.clients.Round(share) < 0) return state.SkipWithError("calls failed");
  }
}
BENCHMARK(HostBurst1234)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);

void HostTokenIsEnrolled(benchmark::State& state) {
  HostAndClients hc(false, 1, "token");
  if (!hc.Ready(state)) return;
  TimeBatches(state, hc.clients);
}
BENCHMARK(HostTokenIsEnrolled)->UseManualTime()->Iterations(300);

void HostPolicy16(benchmark::State& state) {
  std::vector<std::vector<std::string>> values;
  for (int i = 0; i < kPolicyNames; ++i)
    values.push_back({"set", "HKLM\\SOFTWARE\\Veltrane\\Policies", "/v", "BenchValue" + std::to_string(i), "/t",
                      "REG_DWORD", "/d", std::to_string(i)});
  HostAndClients hc(false, 1, "policy", values, {"libvlpolicysettings.so"});
  if (!hc.Ready(state)) return;
  TimeBatches(state, hc.clients);
}
BENCHMARK(HostPolicy16)->UseManualTime()->Iterations(300);

void PreparedPolicy16(benchmark::State& state) {
  Child server({"server", "policy=" + std::to_string(kPolicyNames)});
  if (!server.Ready()) return state.SkipWithError("no server");
  Clients clients(1, {"policy"});
  if (!clients.Ok() || !clients.Init()) return state.SkipWithError("no clients");
  TimeBatches(state, clients);
}
BENCHMARK(PreparedPolicy16)->UseManualTime()->Iterations(300);

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "--client") == 0) return ClientMain(argc, argv);
  g_self = vl::paths::ExecutablePath();
  vlbench::BenchRoot root("vlbenchrpc");
  if (!root.Ok()) return 1;
  vl::paths::MakeDirs(vl::paths::RunDir(), 0755);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}

// A cached 64-byte card data read ("CardID") of the smart-card RPC interface from this
// process against a real card engine child with the simulated providers, beside the bare
// Unix stream ping-pong of the same reply size between two processes, in the same run.
//
//   CardGetData: SCE_GetData of a cached "CardID" (64 bytes back).
//   Bare/64: a 4-byte request, 64 bytes back, on one connection (the echo helper of
//     bench_rpc).
//   CardInfo/library:0: the raw GetCardInfo stub call; CardInfo/library:1: VLSCGetCardInfo
//     of libvlcardclient.so (loaded in this process) for the same card.
#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "benchroot.h"
#include "vlcardclient/rpcvlcardclient.h"
#include "vlcardclient/vlcardclient.h"
#include "vlcommon/cryptblob.h"
#include "vlinterfaces/cards.h"
#include "vlplatform/module.h"
#include "vlplatform/namedobj.h"
#include "vlplatform/paths.h"
#include "vlplatform/text.h"
#include "vltest/peer.h"
#include "vltest/root.h"
#include "vltest/simcards.h"
#include "vltest/wait.h"

namespace rpc = vlcardclient::rpc;

namespace {

constexpr int kSession = 7;

bool Registered(const std::string& program, const std::vector<std::string>& args) {
  vltest::PeerProcess p(program, args);
  return p.Wait(30000) == 0;
}

// A card engine child with the simulated providers and a card in reader "R", and a
// binding to it from this process. Ok() false: the reason is in Error().
class CardEngine {
 public:
  explicit CardEngine(const char* rootName) : root_(rootName) {
    setenv("VL_SESSION_ID", std::to_string(kSession).c_str(), 1);
    vltest::ResetProcessCaches();
    if (!Registered(VL_CARDSVC, {"/RegServer"}) || !Registered(VL_REGSVR, {VL_CARDCLIENT})) {
      error_ = "registration failed";
      return;
    }
    {
      vl::Module sim;
      void* reg = nullptr;
      if (vl::LoadModule(VL_SIMCARDS, sim) != S_OK || sim.GetProc("DllRegisterServer", &reg) != S_OK ||
          reinterpret_cast<PFN_DllRegisterServer>(reg)() != S_OK) {
        error_ = "simulated providers";
        return;
      }
    }
    vltest::ResetProcessCaches();
    engine_.emplace(VL_CARDSVC, std::vector<std::string>{});
    const std::string base = "vlcardsvcSystem" + std::to_string(kSession);
    if (!vltest::WaitFor([&] {
          auto ev = vl::NamedEvent::Open(vl::W(base + "_StartEvent"), vl::NamedAccess::Wait);
          return ev && ev->IsSignalled();
        })) {
      error_ = "engine did not start";
      return;
    }
    vltest::SimCardsRemote sim(engine_->Pid());
    if (!sim.Ready()) {
      error_ = "no control socket";
      return;
    }
    sim.Do(R"({"op":"card","name":"Sim Smart Card","attrs":2,"uid":"0102030405060708"})");
    sim.Do(R"({"op":"fire","event":1,"reader":"R"})");
    sim.Do(R"({"op":"fire","event":3,"reader":"R","card":"Sim Smart Card"})");
    sim.Do(R"({"op":"drain"})");
    RpcBindingFromStringBindingW(vl::W("ncalrpc:[" + base + "]").c_str(), &h_);
    vl::rpc::BindingRequireServerUid(h_, geteuid());
  }
  ~CardEngine() {
    if (h_) RpcBindingFree(&h_);
    if (engine_) {
      kill(engine_->Pid(), SIGTERM);
      engine_->Wait(30000);
    }
    unsetenv("VL_SESSION_ID");
  }
  bool Ok() const { return error_.empty(); }
  const char* Error() const { return error_.c_str(); }
  handle_t Binding() const { return h_; }

 private:
  vlbench::BenchRoot root_;
  std::optional<vltest::PeerProcess> engine_;
  RPC_BINDING_HANDLE h_ = nullptr;
  std::string error_;
};

void CardGetData(benchmark::State& state) {
  CardEngine engine("vlbench-cardrpc");
  if (!engine.Ok()) return state.SkipWithError(engine.Error());
  handle_t h = engine.Binding();
  auto call = [&] {
    ULONG cb = 0;
    BYTE* pb = nullptr;
    const error_status_t st = rpc::SCE_GetData(h, u"R", u"", 0, 0, &cb, &pb, u"CardID");
    _rpc_allocator::Free(pb, true);
    return st == rpc::StatusFromHResult(S_OK) && cb == VL_CARD_UID_SIZE;
  };
  if (!call()) {
    state.SkipWithError("call failed");
  } else {
    for (auto _ : state)
      if (!call()) return state.SkipWithError("call failed");
  }
}
BENCHMARK(CardGetData);

void CardInfo(benchmark::State& state) {
  const bool library = state.range(0) != 0;
  CardEngine engine("vlbench-cardinfo");
  if (!engine.Ok()) return state.SkipWithError(engine.Error());
  handle_t h = engine.Binding();
  // The library binds its own way; it finds the callback transport beside itself.
  void* lib = library ? dlopen(VL_CARDCLIENT, RTLD_NOW | RTLD_LOCAL) : nullptr;
  using Init = HRESULT (*)(VLSC_WINDOW_SUBSCRIPTION*);
  using Info = HRESULT (*)(const WCHAR*, BSTR*, VL_CARDINFO*);
  using Term = void (*)();
  auto init = lib ? reinterpret_cast<Init>(dlsym(lib, "VLSCInit")) : nullptr;
  auto info = lib ? reinterpret_cast<Info>(dlsym(lib, "VLSCGetCardInfo")) : nullptr;
  auto term = lib ? reinterpret_cast<Term>(dlsym(lib, "VLSCTerm")) : nullptr;
  if (library && (!init || !info || !term || init(nullptr) != S_FALSE)) return state.SkipWithError("library");
  auto call = [&] {
    if (library) {
      VL_CARDINFO ci{};
      ci.ulVersion = VL_CARDINFO_VERSION_2;
      BSTR name = nullptr;
      const HRESULT hr = info(u"R", &name, &ci);
      SysFreeString(name);
      return hr == S_OK;
    }
    ULONG cb = 0;
    BYTE* pb = nullptr;
    const error_status_t st = rpc::GetCardInfo(h, u"R", VL_CARDINFO_VERSION_2, &cb, &pb);
    _rpc_allocator::Free(pb, true);
    return st == rpc::StatusFromHResult(S_OK) && cb > sizeof(VL_CARDINFO);
  };
  if (!call()) {
    state.SkipWithError("call failed");
  } else {
    for (auto _ : state)
      if (!call()) return state.SkipWithError("call failed");
  }
  if (term) term();
}
BENCHMARK(CardInfo)->Arg(0)->Arg(1)->ArgName("library");

void Bare(benchmark::State& state) {
  vlbench::BenchRoot root("vlbench-cardbare");
  uint32_t n = static_cast<uint32_t>(state.range(0));
  const std::string path = root.Path() + "/bare";
  vltest::PeerOptions opts;
  opts.pipeStderr = true;
  vltest::PeerProcess echo(VL_RPC_PEER, {"echo", path}, opts);
  if (echo.Line().rfind("ready", 0) != 0) return state.SkipWithError("no echo");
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
BENCHMARK(Bare)->Arg(64)->ArgName("bytes");

}  // namespace

BENCHMARK_MAIN();

// Event delivery of the callback transport between two processes, against the bare
// datagram exchange on the same machine in the same run.
//
//   Proxy*: this process is both ends of the transport: a proxy built from the peer's
//   packet sends each event to the peer's callback object, which sends it straight back
//   through a proxy built from this process's packet (encode, datagram, reader,
//   dispatch, decode, InternalOnEvent, both ways). Status: group 4 (reader threads);
//   Pool: group 3 (pool threads). Each returned ping is sent on from the thread that
//   delivered it, so "round_trip" is the time of one round trip of the transport.
//   Throughput: a batch of group 3 events, one answer.
//   Bare*: the same exchanges with plain datagrams of the same size between two
//   sockets, echoed by the same helper program.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <semaphore>
#include <string>
#include <vector>

#include "benchroot.h"
#include "vlcallback/src/proxy.h"
#include "vlcallback/tests/sendevent.h"
#include "vlcommon/callbackinit.h"
#include "vlcommon/datacallback.h"
#include "vltest/files.h"
#include "vltest/peer.h"

namespace {

// The helper program in one of its modes, with longer waits for its lines.
std::unique_ptr<vltest::PeerProcess> Helper(std::vector<std::string> args) {
  vltest::PeerOptions o;
  o.waitMs = 10000;
  return std::make_unique<vltest::PeerProcess>(VL_CALLBACK_PEER, args, o);
}

class CBenchCallback : public CVLDataCallback {
 public:
  // A returned ping with p0 > 1 is sent on at once, from the delivering thread: a chain
  // of round trips that only the transport carries.
  HRESULT InternalOnEvent(const VL_OPER_EVENT* h, ULONG count, const VL_EVPARAM* params) override {
    ULONG left = count && params ? params[0].EvValue.ulVal : 0;
    if (h && h->uType == 1 && left > 1) {
      VL_EVPARAM p{};
      p.EvParamID = PRMID_QUALITY;
      p.EvValue.SetULong(left - 1);
      if (SUCCEEDED(toPeer->OnEvent(h, 1, &p))) return S_OK;
    }
    answers.release();
    return S_OK;
  }
  IVLDataCallback* toPeer = nullptr;
  HRESULT StartListening() override { return vlcallback::SubscribeToOutprocEvents(this); }
  HRESULT StopListening() override { return vlcallback::UnsubscribeFromOutprocEvents(this); }
  std::counting_semaphore<1 << 20> answers{0};
};

struct Transport {
  vlbench::BenchRoot root{"vlcbbench"};
  CBenchCallback* self = nullptr;
  vl::ComPtr<IVLDataCallback> selfRef;
  vl::ComPtr<IVLDataCallback> toPeer;
  std::unique_ptr<vltest::PeerProcess> peer;
  size_t datagramSize = 0;
  bool ok = false;

  Transport() {
    if (!root.Ok()) return;
    if (!getenv("VL_MODULE_DIR")) setenv("VL_MODULE_DIR", VL_CALLBACK_LIBDIR, 1);
    if (FAILED(vlcallback::InitOutprocCallback())) return;
    vl::CreateComInstance<CBenchCallback>(selfRef.ReleaseAndGetAddressOf());
    self = static_cast<CBenchCallback*>(selfRef.Get());
    vlcallback::RegisterCallback(self);
    self->StartListening();
    CHeapBlob mine;
    if (FAILED(self->MarshalInterface(mine, IID_IVLDataCallback, MSHCTX_LOCAL))) return;
    peer = Helper({"echo"});
    const std::string hex = peer->Expect("packet ");
    if (hex == "<none>") return;
    auto bytes = vltest::Hex(hex);
    CRYPTOAPI_BLOB packet{static_cast<DWORD>(bytes.size()), bytes.data()};
    vl::ComPtr<IVLCallbackInit> init;
    vl::CreateComInstance<CVLCallbackProxy>(init.ReleaseAndGetAddressOf());
    if (FAILED(init->Init(&packet))) return;
    init.As(&toPeer);
    self->toPeer = toPeer.Get();
    ok = peer->Ask("target " + vltest::ToHex(mine.pbData, mine.cbData, ""), "ready ") == "00000000";
    // The size of one event datagram, for the bare exchange.
    VL_OPER_EVENT h{};
    VL_EVPARAM p{};
    p.EvValue.SetULong(1);
    CVLOperEvent e(&h, 1, &p);
    CHeapBlob enc;
    e.Encode(&enc);
    datagramSize = 8 + enc.cbData + 10;
  }
  ~Transport() {
    if (self) self->toPeer = nullptr;
    peer.reset();
    toPeer.Reset();
    if (self) {
      self->StopListening();
      vlcallback::UnregisterCallback(self);
    }
    selfRef.Reset();
    vlcallback::TermOutprocCallback();
  }

  HRESULT Send(ULONG group, ULONG type, ULONG p0) { return cbtest::Send(toPeer.Get(), group, type, p0); }
};

Transport& T() {
  static Transport t;
  return t;
}

// One iteration: a chain of kChain round trips; the counter gives the time of one.
constexpr ULONG kChain = 100;
void ProxyRoundTrip(benchmark::State& state, ULONG group) {
  Transport& t = T();
  if (!t.ok) {
    state.SkipWithError("transport did not start");
    return;
  }
  for (auto _ : state) {
    if (FAILED(t.Send(group, 1, kChain))) {
      state.SkipWithError("send failed");
      return;
    }
    t.self->answers.acquire();
  }
  state.counters["round_trip"] = benchmark::Counter(static_cast<double>(state.iterations()) * kChain,
                                                    benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
void BM_ProxyRoundTripStatus(benchmark::State& s) { ProxyRoundTrip(s, 4); }
void BM_ProxyRoundTripPool(benchmark::State& s) { ProxyRoundTrip(s, 3); }

void BM_ProxyThroughput(benchmark::State& state) {
  Transport& t = T();
  if (!t.ok) {
    state.SkipWithError("transport did not start");
    return;
  }
  const ULONG batch = static_cast<ULONG>(state.range(0));
  for (auto _ : state) {
    for (ULONG i = 0; i < batch; ++i) t.Send(3, 2, batch);
    t.self->answers.acquire();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * batch);
}

struct Bare {
  int fd = -1;
  sockaddr_un peerAddr{};
  std::unique_ptr<vltest::PeerProcess> child;
  std::string dir;
  Bare() {
    dir = T().root.Path() + "/bare";
    std::filesystem::create_directories(dir);
    std::string mine = dir + "/bench", theirs = dir + "/peer";
    fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un me{};
    me.sun_family = peerAddr.sun_family = AF_UNIX;
    std::strncpy(me.sun_path, mine.c_str(), sizeof me.sun_path - 1);
    std::strncpy(peerAddr.sun_path, theirs.c_str(), sizeof peerAddr.sun_path - 1);
    unlink(mine.c_str());
    if (bind(fd, reinterpret_cast<sockaddr*>(&me), sizeof me) != 0) std::perror("bind");
    child = Helper({"bare", theirs, mine});
    child->Line();
  }
  ~Bare() {
    BYTE stop = 0;
    sendto(fd, &stop, 1, 0, reinterpret_cast<sockaddr*>(&peerAddr), sizeof peerAddr);
    child.reset();
    close(fd);
    unlink((dir + "/bench").c_str());
  }
  void Send(std::vector<BYTE>& buf) {
    sendto(fd, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&peerAddr), sizeof peerAddr);
  }
};

void BM_BareRoundTrip(benchmark::State& state) {
  Bare b;
  std::vector<BYTE> buf(T().datagramSize ? T().datagramSize : 128, 0x55), in(65536);
  buf[0] = 1;
  for (auto _ : state) {
    for (ULONG i = 0; i < kChain; ++i) {
      b.Send(buf);
      recv(b.fd, in.data(), in.size(), 0);
    }
  }
  state.counters["bytes"] = static_cast<double>(buf.size());
  state.counters["round_trip"] = benchmark::Counter(static_cast<double>(state.iterations()) * kChain,
                                                    benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_BareThroughput(benchmark::State& state) {
  Bare b;
  const uint32_t batch = static_cast<uint32_t>(state.range(0));
  std::vector<BYTE> buf(T().datagramSize ? T().datagramSize : 128, 0x55), in(65536);
  buf[0] = 2;
  std::memcpy(buf.data() + 4, &batch, 4);
  for (auto _ : state) {
    for (uint32_t i = 0; i < batch; ++i) b.Send(buf);
    recv(b.fd, in.data(), in.size(), 0);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * batch);
}

}  // namespace

BENCHMARK(BM_BareRoundTrip)->UseRealTime();
BENCHMARK(BM_ProxyRoundTripStatus)->UseRealTime();
BENCHMARK(BM_ProxyRoundTripPool)->UseRealTime();
BENCHMARK(BM_BareThroughput)->Arg(1000)->UseRealTime();
BENCHMARK(BM_ProxyThroughput)->Arg(1000)->UseRealTime();
BENCHMARK_MAIN();

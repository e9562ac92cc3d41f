// The remote-desktop channel's host path: a 1000-message ping through the relay socket
// and the engine (this thread plays the relay; the engine's delivery thread answers each
// event with a message back), against the bare transports in the same run: a ping over a
// SOCK_SEQPACKET socketpair with an echo thread, and a loopback TCP round trip. A
// 200,000-byte server message with a small reply is measured on the same path. A ping
// iteration is 1000 round trips, so its time in ms is the round trip in µs.
//
// Over FreeRDP (as root, in this process's own network and mount namespaces): Xvfb,
// vlrdpshadow and xfreerdp with the ping add-in, which times each round of 1000 round
// trips itself. BM_FreeRdpRelayEngine: the relay carries each ping to the engine here,
// which answers; BM_FreeRdpBareChannel: the relay answers inside the server process (the
// floor: the channel alone).
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <sstream>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "benchroot.h"
#include "remote/vlremotedev/tests/freerdpenv.h"
#include "remote/vlremotedev/src/rdpengine.h"
#include "vlcommon/operevent.h"
#include "vlplatform/session.h"
#include "vltest/peer.h"

namespace {

using Bytes = std::vector<BYTE>;
constexpr ULONG kSession = 3;
constexpr int kPings = 1000;

Bytes EventMessage(size_t blob) {
  VL_OPER_EVENT h{};
  h.uGroup = 2;
  h.uType = 4;
  Bytes data(blob, 0x33);
  VL_EVPARAM p{};
  p.EvValue.SetBlob(static_cast<DWORD>(data.size()), data.data());
  CVLOperEvent ev(&h, blob ? 1 : 0, &p);
  CHeapBlob enc, msg;
  ev.Encode(&enc);
  VlChnlBuildMessage(VLCHNL_MSG_EVENT, &enc, msg);
  return Bytes(msg.pbData, msg.pbData + msg.cbData);
}

Bytes Chunk(const Bytes& msg) {
  Bytes out;
  VlChnlSplit(msg.data(), static_cast<ULONG>(msg.size()), [&](const BYTE* c, ULONG n) {
    out.assign(c, c + n);
    return true;
  });
  return out;
}

// Answers every event with a 2-byte message back over the channel.
class Answering : public IVLChnlEventSink {
 public:
  HRESULT NotifyDeviceManger(const VL_OPER_EVENT*, ULONG, const VL_EVPARAM*) override {
    static const BYTE reply[2] = {0x30, 0x00};
    return engine ? engine->WriteChannelData(kSession, reply, 2) : E_FAIL;
  }
  CVLServerVCEngine* engine = nullptr;
};

struct RelaySetup {
  vlbench::BenchRoot root{"vlchnlrdp"};
  Answering sink;
  std::unique_ptr<CVLServerVCEngine> engine;
  int relay = -1;
  bool ok = false;

  RelaySetup() {
    vl::session::SessionInfo s;
    s.id = kSession;
    s.remote = s.connected = s.active = true;
    s.uid = getuid();
    s.user = "bench";
    s.pids = {getpid()};
    if (vl::session::WriteSessionTable({s}) != ERROR_SUCCESS) return;
    engine = std::make_unique<CVLServerVCEngine>(&sink);
    sink.engine = engine.get();
    relay = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, engine->SocketPath().c_str(), sizeof a.sun_path - 1);
    if (connect(relay, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return;
    if (engine->AddSession(kSession) != S_OK) return;
    Bytes b(kChunkBytes);
    ok = recv(relay, b.data(), b.size(), 0) > 0;  // the connection request
  }
  ~RelaySetup() {
    if (engine) engine->DeleteSession(kSession);
    engine.reset();
    if (relay >= 0) close(relay);
  }
};

void BM_RelayEnginePing(benchmark::State& state) {
  RelaySetup s;
  if (!s.ok) return state.SkipWithError("relay setup failed");
  const Bytes ping = Chunk(EventMessage(16));
  Bytes in(kChunkBytes);
  for (auto _ : state) {
    for (int i = 0; i < kPings; ++i) {
      if (send(s.relay, ping.data(), ping.size(), 0) != static_cast<ssize_t>(ping.size()) ||
          recv(s.relay, in.data(), in.size(), 0) <= 0)
        return state.SkipWithError("relay lost");
    }
  }
}

void BM_RelayEngineLargeMessage(benchmark::State& state) {
  RelaySetup s;
  if (!s.ok) return state.SkipWithError("relay setup failed");
  const Bytes big = EventMessage(200000);
  const Bytes reply = Chunk(EventMessage(0));
  Bytes in(kMaxChannelMessage);
  for (auto _ : state) {
    // Server to relay in one packet, then the relay's short event and the answer.
    if (s.engine->WriteChannelData(kSession, big.data(), static_cast<ULONG>(big.size())) != S_OK ||
        recv(s.relay, in.data(), in.size(), 0) != static_cast<ssize_t>(big.size()) ||
        send(s.relay, reply.data(), reply.size(), 0) != static_cast<ssize_t>(reply.size()) ||
        recv(s.relay, in.data(), in.size(), 0) <= 0)
      return state.SkipWithError("relay lost");
  }
}

// An echo thread on the other end of fd pair[1]; ends when the socket closes.
void Echo(int fd, size_t max) {
  Bytes b(max);
  for (;;) {
    ssize_t n = recv(fd, b.data(), b.size(), 0);
    if (n <= 0 || send(fd, b.data(), n, MSG_NOSIGNAL) != n) return;
  }
}

void PingOver(benchmark::State& state, int fd, size_t size) {
  Bytes out(size, 1), in(kChunkBytes);
  for (auto _ : state) {
    for (int i = 0; i < kPings; ++i) {
      if (send(fd, out.data(), out.size(), 0) != static_cast<ssize_t>(out.size())) return state.SkipWithError("send");
      size_t got = 0;
      while (got < size) {
        ssize_t n = recv(fd, in.data(), in.size(), 0);
        if (n <= 0) return state.SkipWithError("recv");
        got += n;
      }
    }
  }
}

void BM_BareSeqpacketPing(benchmark::State& state) {
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv) != 0) return state.SkipWithError("socketpair");
  std::thread echo(Echo, sv[1], kChunkBytes);
  PingOver(state, sv[0], Chunk(EventMessage(16)).size());
  shutdown(sv[0], SHUT_RDWR);
  echo.join();
  close(sv[0]);
  close(sv[1]);
}

void BM_BareTcpPing(benchmark::State& state) {
  int ls = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (bind(ls, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(ls, 1) != 0 ||
      getsockname(ls, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    close(ls);
    return state.SkipWithError("listen");
  }
  int c = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(c);
    close(ls);
    return state.SkipWithError("connect");
  }
  int srv = accept(ls, nullptr, nullptr);
  int one = 1;
  setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  setsockopt(srv, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  std::thread echo(Echo, srv, kChunkBytes);
  PingOver(state, c, Chunk(EventMessage(16)).size());
  shutdown(c, SHUT_RDWR);
  echo.join();
  close(c);
  close(srv);
  close(ls);
}

// ---- over FreeRDP ----

const bool g_freerdp = vlchnltest::EnterFreeRdpNamespaces(VL_SCRIPT_ADDIN);
constexpr int kRounds = 3;
constexpr int kFreeRdpPort = 33891;

// Runs the server and the client until the add-in has timed its rounds; the round times in
// seconds (and the slowest round trip in maxRoundTrip), or the error.
std::vector<double> FreeRdpRounds(bool echo, std::string& error, double& maxRoundTrip) {
  vlbench::BenchRoot root("vlchnlfrdp");
  const std::string dir = root.Path(), home = dir + "/home", log = dir + "/addin.log";
  mkdir(home.c_str(), 0700);
  std::string script;
  vlchnltest::AppendRecord(script, EventMessage(16));
  if (!vltest::WriteFile(dir + "/script.bin", script)) return error = "script", std::vector<double>{};
  Answering sink;
  std::unique_ptr<CVLServerVCEngine> engine;
  if (!echo) {
    engine = std::make_unique<CVLServerVCEngine>(&sink);
    sink.engine = engine.get();
  }
  vltest::PeerOptions xo;
  xo.env = {{"HOME", home}};
  vltest::PeerProcess xvfb("/usr/bin/Xvfb", {"-displayfd", "1", "-nolisten", "tcp", "-screen", "0", "320x240x24"}, xo);
  const std::string display = ":" + xvfb.Line(20000);
  if (display == ":") return error = "Xvfb", std::vector<double>{};
  vltest::PeerOptions po;
  po.env = {{"DISPLAY", display}, {"HOME", home}, {"VL_ROOT", dir}, {"WLOG_LEVEL", "ERROR"},
            {"VLCHNL_ADDIN_SCRIPT", dir + "/script.bin"}, {"VLCHNL_ADDIN_LOG", log},
            {"VLCHNL_ADDIN_PINGS", std::to_string(kPings)}, {"VLCHNL_ADDIN_ROUNDS", std::to_string(kRounds)}};
  std::vector<std::string> args = {"/bind-address:127.0.0.1", "/port:" + std::to_string(kFreeRdpPort), "-auth",
                                   "/sec:tls"};
  if (echo) args.push_back("/vlchnl-echo");
  vltest::PeerProcess server(VL_RDPSHADOW, args, po);
  if (server.Expect("vlrdpshadow: listening on port ", 30000) != std::to_string(kFreeRdpPort))
    return error = "vlrdpshadow", std::vector<double>{};
  vl::session::SessionInfo s;
  s.id = kSession;
  s.remote = s.connected = s.active = true;
  s.uid = getuid();
  s.user = "bench";
  s.pids = {server.Pid()};
  if (vl::session::WriteSessionTable({s}) != ERROR_SUCCESS) return error = "session table", std::vector<double>{};
  vltest::PeerProcess client("/usr/bin/xfreerdp",
                             {"/v:127.0.0.1:" + std::to_string(kFreeRdpPort), "/cert:ignore", "/sec:tls", "/u:bench",
                              "/p:unused", "/vc:vlchnl", "/size:320x240", "-gfx"},
                             po);
  if (!vlchnltest::WaitForLine(log, "open")) return error = "the client's channel", std::vector<double>{};
  if (engine) {
    bool relay = false;
    for (int i = 0; i < 3000 && !(relay = engine->HasRelay(kSession)); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (!relay || engine->AddSession(kSession) != S_OK) return error = "relay", std::vector<double>{};
  }
  std::vector<double> rounds;
  if (!vlchnltest::WaitForLine(log, "pinged")) return error = "pings", rounds;
  std::istringstream in(vltest::ReadFile(log));
  for (std::string l; std::getline(in, l);)
    if (l.rfind("round ", 0) == 0) {
      long long total = 0, slowest = 0;
      if (std::sscanf(l.c_str(), "round %lld max %lld", &total, &slowest) != 2) continue;
      rounds.push_back(total / 1e9);
      maxRoundTrip = std::max(maxRoundTrip, slowest / 1e9);
    }
  if (engine) engine->DeleteSession(kSession);
  client.Kill();
  server.Kill();
  xvfb.Kill();
  return rounds;
}

void FreeRdpPing(benchmark::State& state, bool echo) {
  if (!g_freerdp) return state.SkipWithError(("no private namespaces: " + vlchnltest::NamespaceProblem()).c_str());
  std::string error;
  double slowest = 0;
  std::vector<double> rounds = FreeRdpRounds(echo, error, slowest);
  if (rounds.size() < static_cast<size_t>(kRounds)) return state.SkipWithError(("FreeRDP run: " + error).c_str());
  size_t i = 0;
  for (auto _ : state) state.SetIterationTime(rounds[i++ % rounds.size()]);
  state.counters["slowest_round_trip_ms"] = slowest * 1e3;
}

void BM_FreeRdpRelayEngine(benchmark::State& state) { FreeRdpPing(state, false); }
void BM_FreeRdpBareChannel(benchmark::State& state) { FreeRdpPing(state, true); }

}  // namespace

BENCHMARK(BM_FreeRdpBareChannel)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(kRounds);
BENCHMARK(BM_FreeRdpRelayEngine)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(kRounds);
BENCHMARK(BM_RelayEnginePing)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_BareSeqpacketPing)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_BareTcpPing)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_RelayEngineLargeMessage)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK_MAIN();

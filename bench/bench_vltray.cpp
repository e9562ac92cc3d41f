// The agent's loop: a post through the Qt queue pump against a bare PostMessageW/GetMessageW
// round on the same thread, and the CPU time a ready agent (a real child against a real
// host) spends over 10 s idle, against those 10 s.
#include <sys/stat.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QEventLoop>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>

#include <benchmark/benchmark.h>

#include "benchhost.h"
#include "vlplatform/msgqueue.h"
#include "vlqtsupport/queuepump.h"
#include "vltest/peer.h"

namespace {

constexpr UINT kPing = WM_USER + 1;
int g_seen = 0;
LRESULT Window(HWND, UINT msg, WPARAM, LPARAM) {
  if (msg == kPing) ++g_seen;
  return 0;
}

void BM_BarePostGet(benchmark::State& state) {
  HWND hwnd = vl::CreateMessageWindow(&Window);
  MSG msg{};
  for (auto _ : state) {
    PostMessageW(hwnd, kPing, 0, 0);
    GetMessageW(&msg, nullptr, 0, 0);
    DispatchMessageW(&msg);
  }
  DestroyWindow(hwnd);
}
BENCHMARK(BM_BarePostGet);

void BM_PumpPost(benchmark::State& state) {
  int argc = 1;
  char name[] = "bench";
  char* argv[] = {name, nullptr};
  QCoreApplication app(argc, argv);
  vl::qt::QtQueuePump pump;
  HWND hwnd = vl::CreateMessageWindow(&Window);
  QCoreApplication::processEvents();
  for (auto _ : state) {
    const int before = g_seen;
    PostMessageW(hwnd, kPing, 0, 0);
    while (g_seen == before) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
  }
  DestroyWindow(hwnd);
}
BENCHMARK(BM_PumpPost);

// The CPU time of each thread of a process so far, in seconds (the scheduler's nanosecond
// count, /proc/<pid>/task/<tid>/schedstat).
std::map<std::string, double> ThreadCpu(pid_t pid) {
  std::map<std::string, double> out;
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream in(task.path() / "schedstat");
    unsigned long long ns = 0;
    if (in >> ns) out[task.path().filename().string()] = static_cast<double>(ns) / 1e9;
  }
  return out;
}

// What the threads alive at the end ran between the two counts (a thread that ended in
// between is not counted; /proc/<pid>/stat counts it, in clock ticks: the counter "ticks").
double CpuBetween(const std::map<std::string, double>& before, const std::map<std::string, double>& after) {
  double total = 0;
  for (const auto& [tid, t] : after) {
    auto it = before.find(tid);
    total += t - (it == before.end() ? 0 : it->second);
  }
  return total;
}

long StatTicks(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  size_t close = text.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream rest(text.substr(close + 2));
  std::string field;
  long ticks = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i)
    if (i == 14 || i == 15) ticks += std::stol(field);
  return ticks;
}

constexpr double kIdleSeconds = 10.0;

void BM_AgentIdle(benchmark::State& state) {
  vlbench::BenchHost host(false);
  if (!host.Ok()) return state.SkipWithError(("host: " + host.Error()).c_str());
  const std::string runtime = std::string(getenv("VL_ROOT")) + "/xdg-run";
  mkdir(runtime.c_str(), 0700);
  vltest::PeerOptions o;
  o.env = {{"XDG_RUNTIME_DIR", runtime}, {"VL_SESSION_ID", "1"}};
  vltest::PeerProcess agent(VL_BENCH_AGENT, {}, o);
  if (agent.Expect("vltray: agent ready", 60000) != "") return state.SkipWithError("the agent did not get ready");
  for (auto _ : state) {
    const auto before = ThreadCpu(agent.Pid());
    const long ticks = StatTicks(agent.Pid());
    std::this_thread::sleep_for(std::chrono::duration<double>(kIdleSeconds));
    state.SetIterationTime(CpuBetween(before, ThreadCpu(agent.Pid())));
    state.counters["ticks"] = static_cast<double>(StatTicks(agent.Pid()) - ticks);
  }
  kill(agent.Pid(), SIGTERM);
  agent.Wait(30000);
}
BENCHMARK(BM_AgentIdle)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

// The anchor of the idle row: the wall time it was measured over.
void BM_IdleWall(benchmark::State& state) {
  for (auto _ : state) state.SetIterationTime(kIdleSeconds);
}
BENCHMARK(BM_IdleWall)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
